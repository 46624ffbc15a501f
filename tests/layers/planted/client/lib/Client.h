#pragma once
#include "platform/Facility.h"
#include "protocol/UlvexHelperProtocol.h"
#include "protocol/HelperInterface.h"
#include "service/UlvexHelperConstants.h"
#include "platform/fs.h"

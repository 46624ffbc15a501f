#pragma once
#include "protocol/UlvexHelperProtocol.h"
#include "service/Service.h"

#pragma once
#include "service/UlvexHelperConstants.h"
#include "service/Service.h"

#pragma once
#include "netconfig/Validators.h"
#include "service/UlvexHelperConstants.h"
#include "app/Main.h"

#pragma once
#include "BuildSettings.h"
#include "platform/Facility.h"
#include "service/Service.h"

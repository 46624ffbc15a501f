#pragma once
#include "platform/Facility.h"
#include "pf/Rules.h"

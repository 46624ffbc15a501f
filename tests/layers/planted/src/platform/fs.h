#pragma once
#include "platform/Facility.h"
#include "platform/expected.h"

#pragma once
#include "platform/Facility.h"

#include "platform/Facility.h"

#pragma once
#include "protocol/HelperInterface.h"
#include "pf/Rules.h"

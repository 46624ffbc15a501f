#pragma once
#include "netconfig/Validators.h"

#pragma once
#include <vector>
#include "service/Service.h"

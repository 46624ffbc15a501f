#pragma once
#include <vector>
#include "service/Service.h"
#include "platform/fs.h"

#pragma once
#include "BuildSettings.h"

#include "pf/Model.h"
#include "service/UlvexHelperConstants.h"
#include "pf/Rules.h"

#include "netconfig/Validators.h"
#include "pf/Rules.h"

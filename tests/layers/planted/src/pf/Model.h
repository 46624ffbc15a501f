#pragma once
// The helper's own pf/Model.h: sim/pf/Pfctl.cpp must find sim/pf/Model.h first.

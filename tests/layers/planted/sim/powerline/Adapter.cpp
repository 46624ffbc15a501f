#include "powerline/HomePlugAV.h"
#include "powerline/LinkLayer.h"

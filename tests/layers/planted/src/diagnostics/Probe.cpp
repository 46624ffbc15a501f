// #include "app/Main.h" is only mentioned here
/* and here:
#include "app/Main.h"
*/
#include "diagnostics/Missing.h"

/* taint.cpp: taint checks.
 *
 * Under taint checks, data that came from outside the program may not
 * reach anything that changes the world outside it until it has been
 * checked. VK_tainted marks the value being computed; it is cleared at
 * every statement, so it never outlives the expression that set it. */
#include "vesk.h"

bool VK_tainting = false;
bool VK_tainted = false;

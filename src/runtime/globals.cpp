/* globals.cpp: storage for the interpreter's VK_ globals that no single
 * unit owns. */
#include "vesk.h"

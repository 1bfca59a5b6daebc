/* The sdbm engine's pair unit, compiled into this test program: the
 * engine uses nothing of the interpreter. */
#include "../../ext/SimpleTie/pair.cpp"

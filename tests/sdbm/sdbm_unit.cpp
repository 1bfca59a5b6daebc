/* The sdbm engine's sdbm unit, compiled into this test program: the
 * engine uses nothing of the interpreter. */
#include "../../ext/SimpleTie/sdbm.cpp"

/* The sdbm engine's hash unit, compiled into this test program: the
 * engine uses nothing of the interpreter. */
#include "../../ext/SimpleTie/hash.cpp"

/* re_comp.cpp: the tracing engine's compiler, the interpreter's own unit
 * built again with the trace hooks on (VESK_RE_TRACING). */
#include "regcomp.cpp"

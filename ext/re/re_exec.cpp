/* re_exec.cpp: the tracing engine's matcher, the interpreter's own unit
 * built again with the trace hooks on (VESK_RE_TRACING). */
#include "regexec.cpp"

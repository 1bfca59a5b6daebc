/* deb.cpp: the debug-trace entry points.
 *
 * This system is built without debug tracing (there is no -D switch), so
 * these exist only for extensions that call them: they write nothing,
 * except that the stack listing prints its empty lead-in. */
#include "vesk.h"
#include "dump.h"

void Vesk_deb(const char* pat, ...) {}
void Vesk_vdeb(const char* pat, va_list* args) {}
I32  Vesk_debstackptrs(void) { return 0; }
void Vesk_deb_stack_all(void) {}

I32 Vesk_debstack(void) {
    if (VK_curcop && CopSTASH(VK_curcop) == VK_debstash && !(VK_debug & DEBUG_BIT_DB_OPS))
        return 0;
    VeskIO_printf(Vesk_VeskIO_stderr(), "    =>  ");
    return 0;
}

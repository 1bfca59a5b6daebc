/* Weak stand-ins for the few services of other units that the container
 * tests reach before those units land (message building into a value,
 * formatting into a value, collation). The real definitions replace them
 * at link time as soon as they exist. */
#include <cstdio>
#include <cstdlib>

#include "support.h"

#define STANDIN extern "C" __attribute__((weak))

STANDIN void Vesk_sv_setpvf(SV* sv, const char* pat, ...) {
    char buf[512];
    va_list args;
    va_start(args, pat);
    int n = vsnprintf(buf, sizeof buf, pat, args);
    va_end(args);
    Vesk_sv_setpvn(sv, buf, (STRLEN)n);
}

STANDIN SV* Vesk_mess(const char* pat, ...) { return Vesk_newSVpv(pat, 0); }

STANDIN char* Vesk_mem_collxfrm(const char* s, STRLEN len, STRLEN* xlen) {
    *xlen = 0;
    return nullptr;
}

extern "C" {
__attribute__((weak)) U32 VK_collation_ix = 0;
__attribute__((weak)) bool VK_collation_standard = true;
}

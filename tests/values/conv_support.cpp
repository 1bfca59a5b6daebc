/* conv_support.cpp: stand-ins for the message entry points, so that the
 * conversion units can be tested before the message machinery is linked
 * in. They are weak: the real definitions replace them as soon as the core
 * provides them. Every category counts as enabled. */
#include "conv_support.h"

#include <cstdio>
#include <cstdlib>

std::vector<conv_warning>& conv_warnings() {
    static std::vector<conv_warning> list;
    return list;
}

static void S_record(U32 err, const char* pat, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, pat, ap);
    conv_warnings().push_back({err, buf});
}

extern "C" {
__attribute__((weak)) void Vesk_warner(U32 err, const char* pat, ...) {
    va_list ap;
    va_start(ap, pat);
    S_record(err, pat, ap);
    va_end(ap);
}
__attribute__((weak)) void Vesk_ck_warner(U32 err, const char* pat, ...) {
    va_list ap;
    va_start(ap, pat);
    S_record(err, pat, ap);
    va_end(ap);
}
__attribute__((weak)) void Vesk_ck_warner_d(U32 err, const char* pat, ...) {
    va_list ap;
    va_start(ap, pat);
    S_record(err, pat, ap);
    va_end(ap);
}
__attribute__((weak)) bool Vesk_ckwarn(U32) { return true; }
__attribute__((weak)) bool Vesk_ckwarn_d(U32) { return true; }
}

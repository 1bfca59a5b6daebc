/* Stand-ins for the message and memory services, until their units land:
 * warnings are recorded for the tests to inspect, a croak throws. */
#include "utf8_test.h"

#include <cstdio>
#include <cstdlib>

std::vector<std::string> g_warnings;
bool g_utf8_warnings_on = true;

static std::string S_vformat(const char* pat, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, pat, ap);
    return buf;
}

extern "C" {
void* Vesk_safesysmalloc(MEM_SIZE size) {
    void* p = malloc(size ? size : 1);
    if (!p)
        abort();
    return p;
}
void Vesk_safesysfree(void* where) { free(where); }
bool Vesk_ckwarn(U32 err) { return g_utf8_warnings_on; }
bool Vesk_ckwarn_d(U32 err) { return g_utf8_warnings_on; }
void Vesk_warner(U32 err, const char* pat, ...) {
    va_list ap;
    va_start(ap, pat);
    g_warnings.push_back(S_vformat(pat, ap));
    va_end(ap);
}
void Vesk_ck_warner_d(U32 err, const char* pat, ...) {
    if (!Vesk_ckwarn_d(err))
        return;
    va_list ap;
    va_start(ap, pat);
    g_warnings.push_back(S_vformat(pat, ap));
    va_end(ap);
}
void Vesk_croak(const char* pat, ...) {
    va_list ap;
    va_start(ap, pat);
    std::string msg = S_vformat(pat, ap);
    va_end(ap);
    throw croaked{msg};
}
}

/* hash.cpp: the sdbm key hash, which places every key on its page.
 *
 * h = h * 65599 + byte for each byte of the key, the byte read as a signed
 * 8-bit value, modulo 2^64. The format depends on every bit of it: a
 * different hash would look for existing keys on the wrong pages. */
#include "sdbm.h"

/* h * 65599 as shifts: 65599 = 2^16 + 2^6 - 1. */
#define SDBM_STEP(h, c) ((h) = (uint64_t)(int64_t)(signed char)(c) + ((h) << 6) + ((h) << 16) - (h))

uint64_t sdbm_hash(const char* s, int32_t len) {
    uint64_t h = 0;
    if (len <= 0)
        return 0;
    int32_t n = len;
    /* Eight bytes per round while eight are left, then the rest. */
    while (n >= 8) {
        SDBM_STEP(h, s[0]); SDBM_STEP(h, s[1]); SDBM_STEP(h, s[2]); SDBM_STEP(h, s[3]);
        SDBM_STEP(h, s[4]); SDBM_STEP(h, s[5]); SDBM_STEP(h, s[6]); SDBM_STEP(h, s[7]);
        s += 8;
        n -= 8;
    }
    while (n-- > 0) {
        SDBM_STEP(h, *s);
        s++;
    }
    return h;
}

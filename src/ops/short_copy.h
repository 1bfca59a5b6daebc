/* short_copy.h: copying the short runs of bytes that strings are mostly
 * built from (a separator, a newline, a character, a word).
 *
 * A run of up to 16 bytes is moved by fixed-size loads and stores, which
 * the compiler makes into a few instructions, instead of a call of the C
 * library's memcpy; a longer one goes to memcpy. The source and the
 * destination must not overlap. */
#pragma once

#include <cstring>

/* The longest run copied without a call. */
inline constexpr size_t VK_SHORT_COPY_MAX = 16;

/* The copy made in line wherever it is written: for the bodies that
 * must call nothing on their common way. */
[[gnu::always_inline]] static inline void Vesk_copy_short_in_line(char* d, const char* s, size_t n) {
    if (n > VK_SHORT_COPY_MAX) {
        memcpy(d, s, n);
    } else if (n >= 8) {
        memcpy(d, s, 8);
        memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        memcpy(d, s, 4);
        memcpy(d + n - 4, s + n - 4, 4);
    } else if (n) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

/* The copy, left to the compiler to make in line or call. */
static inline void Vesk_copy_short(char* d, const char* s, size_t n) {
    Vesk_copy_short_in_line(d, s, n);
}

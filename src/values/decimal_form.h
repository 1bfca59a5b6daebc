/* decimal_form.h: the decimal digits of integers, written backwards from
 * the end of their place, and the cached decimal form of an integer whose
 * string buffer already has room. Here rather than in sv.cpp so that the
 * ops that read numbers as strings most often convert them in line. */
#pragma once

#include "vesk.h"
#include <cstring>

/* Two decimal digits per table entry halve the divisions. */
inline constexpr char VK_digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* Powers of ten that a UV holds: 10^0 to 10^19. */
inline constexpr UV VK_pow10[20] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
    100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
    10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
    100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL};
/* 1233 / 4096 is just above log10(2): bits x 1233 >> 12 gives the number
 * of decimal digits of a value of that many bits, or one less. */
inline constexpr unsigned VK_LOG10_2_NUM = 1233;
inline constexpr unsigned VK_LOG10_2_SHIFT = 12;

/* Number of decimal digits of v, without a loop: integers of every width
 * come through here, and a data-dependent loop would mispredict. Setting
 * the low bit never changes the digit count (powers of ten are even) and
 * makes 0 count as one digit. */
inline unsigned Vesk_decimal_digits(UV v) {
    const UV w = v | 1;
    const unsigned bits = 64 - unsigned(__builtin_clzll(w));
    const unsigned t = (bits * VK_LOG10_2_NUM) >> VK_LOG10_2_SHIFT;
    return t + (w >= VK_pow10[t]);
}

/* Writes the digits of uv so that they end just before end; returns the
 * first digit. */
inline char* Vesk_digits_backwards(char* end, UV uv) {
    char* p = end;
    while (uv >= 100) {
        const UV q = uv / 100;
        p -= 2;
        memcpy(p, VK_digit_pairs + unsigned(uv - q * 100) * 2, 2);
        uv = q;
    }
    if (uv >= 10) {
        const unsigned pair = unsigned(uv) * 2;
        *--p = VK_digit_pairs[pair + 1];
        *--p = VK_digit_pairs[pair];
    } else {
        *--p = char('0' + uv);
    }
    return p;
}

/* The magnitude of an integer form and whether it is negative. */
inline UV Vesk_integer_magnitude(IV iv, UV uv, bool is_uv, bool* negative) {
    *negative = !is_uv && iv < 0;
    return is_uv ? uv : *negative ? UV(0) - UV(iv) : UV(iv);
}

/* Ends the cached decimal form of an integer written into s. */
inline char* Vesk_iv_2pv_finish(SV* sv, STRLEN* lp, char* s, STRLEN len, UV mag, bool negative) {
    Vesk_digits_backwards(s + len, mag);
    if (negative)
        *s = '-';
    s[len] = '\0';
    SvCUR_set(sv, len);
    (void)SvPOK_on(sv);
    if (lp)
        *lp = len;
    return s;
}

/* The cached decimal form of an integer (a plain one: no magic, not a
 * reference or read-only, its integer form first) written into the
 * buffer it has; null when the value needs a bigger body or buffer. A
 * loop variable taking one number after another converts here. */
inline char* Vesk_iv_2pv_in_place(SV* sv, STRLEN* lp) {
    if (SvTYPE(sv) < SVt_PVIV)
        return nullptr;
    bool negative;
    const UV mag = Vesk_integer_magnitude(SvIVX(sv), SvUVX(sv), SvIsUV(sv), &negative);
    const STRLEN len = Vesk_decimal_digits(mag) + negative;
    if (VK_UNLIKELY(SvLEN(sv) <= len))
        return nullptr;
    return Vesk_iv_2pv_finish(sv, lp, SvPVX(sv), len, mag, negative);
}

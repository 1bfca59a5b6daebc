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

/* Digits written forwards when their count is known, for values that fit
 * 32 bits: up to eight digits the value is scaled once to a 32.32
 * fixed-point fraction of its leading power of a hundred, and each
 * multiplication of the fraction by 100 then brings the next two digits
 * into the integer part, with no division; nine or ten digits are the
 * one or two above 10^8, then eight. The scales are the smallest that
 * give every value of their widths exactly (the unit tests check every
 * value below 10^8); a value of 7 or 8 digits needs 15 more bits than the
 * fraction keeps, and one unit added after they are dropped, so that the
 * fraction is never below the value's. */
inline constexpr UV VK_DIGITS_KNOWN_LIMIT = 1ULL << 32;
inline constexpr U64 VK_FRACTION_OF_100 = 42949673;    /* 2^32 / 10^2, rounded up */
inline constexpr U64 VK_FRACTION_OF_10000 = 429497;    /* 2^32 / 10^4, rounded up */
inline constexpr U64 VK_FRACTION_OF_10_6 = 140737489;  /* 2^47 / 10^6, rounded up */
inline constexpr unsigned VK_FRACTION_OF_10_6_SHIFT = 15;
inline constexpr U32 VK_TEN_TO_THE_8 = 100000000;

/* The leading digit, or pair of digits, of a scaled value at d. */
[[gnu::always_inline]] inline void Vesk_lead_digit(char* d, U64 y) {
    *d = char('0' + unsigned(y >> 32));
}
[[gnu::always_inline]] inline void Vesk_lead_pair(char* d, U64 y) {
    memcpy(d, VK_digit_pairs + unsigned(y >> 32) * 2, 2);
}

/* The next two digits of a scaled value at d; returns the value scaled
 * on for the two after them. */
[[gnu::always_inline]] inline U64 Vesk_next_pair(char* d, U64 y) {
    y = U64(U32(y)) * 100;
    Vesk_lead_pair(d, y);
    return y;
}

/* v (below 10^8) scaled to the fraction of 10^6. */
[[gnu::always_inline]] inline U64 Vesk_scaled_by_10_6(U32 v) {
    return ((U64(v) * VK_FRACTION_OF_10_6) >> VK_FRACTION_OF_10_6_SHIFT) + 1;
}

/* The eight digits of v (below 10^8), leading zeros included, at d. */
[[gnu::always_inline]] inline void Vesk_eight_digits(char* d, U32 v) {
    const U64 y = Vesk_scaled_by_10_6(v);
    Vesk_lead_pair(d, y);
    Vesk_next_pair(d + 6, Vesk_next_pair(d + 4, Vesk_next_pair(d + 2, y)));
}

/* Writes the len decimal digits of uv (len being Vesk_decimal_digits(uv))
 * at d onwards. One straight run of code per width, chosen by one jump. */
[[gnu::always_inline]] inline void Vesk_digits_known(char* d, UV uv, unsigned len) {
    if (VK_UNLIKELY(uv >= VK_DIGITS_KNOWN_LIMIT)) {
        Vesk_digits_backwards(d + len, uv);
        return;
    }
    const U32 v = U32(uv);
    U64 y;
    switch (len) {
    case 1:
        *d = char('0' + v);
        return;
    case 2:
        memcpy(d, VK_digit_pairs + v * 2, 2);
        return;
    case 3:
        y = U64(v) * VK_FRACTION_OF_100;
        Vesk_lead_digit(d, y);
        Vesk_next_pair(d + 1, y);
        return;
    case 4:
        y = U64(v) * VK_FRACTION_OF_100;
        Vesk_lead_pair(d, y);
        Vesk_next_pair(d + 2, y);
        return;
    case 5:
        y = U64(v) * VK_FRACTION_OF_10000;
        Vesk_lead_digit(d, y);
        Vesk_next_pair(d + 3, Vesk_next_pair(d + 1, y));
        return;
    case 6:
        y = U64(v) * VK_FRACTION_OF_10000;
        Vesk_lead_pair(d, y);
        Vesk_next_pair(d + 4, Vesk_next_pair(d + 2, y));
        return;
    case 7:
        y = Vesk_scaled_by_10_6(v);
        Vesk_lead_digit(d, y);
        Vesk_next_pair(d + 5, Vesk_next_pair(d + 3, Vesk_next_pair(d + 1, y)));
        return;
    case 8:
        Vesk_eight_digits(d, v);
        return;
    case 9:
        *d = char('0' + v / VK_TEN_TO_THE_8);
        Vesk_eight_digits(d + 1, v % VK_TEN_TO_THE_8);
        return;
    default:
        memcpy(d, VK_digit_pairs + (v / VK_TEN_TO_THE_8) * 2, 2);
        Vesk_eight_digits(d + 2, v % VK_TEN_TO_THE_8);
        return;
    }
}

/* The magnitude of an integer form and whether it is negative. */
inline UV Vesk_integer_magnitude(IV iv, UV uv, bool is_uv, bool* negative) {
    *negative = !is_uv && iv < 0;
    return is_uv ? uv : *negative ? UV(0) - UV(iv) : UV(iv);
}

/* Ends the cached decimal form of an integer written into s. In line
 * where it is called (three places), so that the conversion of a plain
 * integer, the hottest of all, makes no call. */
[[gnu::always_inline]] inline char* Vesk_iv_2pv_finish(SV* sv, STRLEN* lp, char* s, STRLEN len, UV mag, bool negative) {
    if (negative)
        *s = '-';
    Vesk_digits_known(s + negative, mag, unsigned(len - negative));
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

/* numeric.cpp: number parsing and conversion.
 *
 * Every string-to-number conversion of the interpreter comes through here:
 * Vesk_grok_number classifies text (and reads its integer digits), the
 * grok_bin/oct/hex family reads digits of a power-of-two base, and
 * Vesk_my_atof2 turns decimal text into a double with a fixed algorithm
 * (17 significant digits, round half to even on the 18th), so results do
 * not depend on the C library; strtod is used only for the words Inf and NaN.
 *
 * Invariant: nothing here has undefined behaviour on any input. Integer
 * accumulators are checked before they could overflow, exponents saturate,
 * and the double-to-integer casts test the range before converting (an
 * out-of-range floating conversion is undefined in C++).
 */
#include "vesk.h"

#include <clocale>
#include <locale.h>

#include <cmath>
#include <cstdlib>

/* Warning categories used by the parsers. */
static constexpr U32 S_WARN_OVERFLOW = 15;  /* integer overflow; on by default */
static constexpr U32 S_WARN_PORTABLE = 17;  /* value needs more than 32 bits */
static constexpr U32 S_WARN_DIGIT    = 31;  /* illegal digit */

/* Largest UV that can still take one more decimal digit, and the last digit
 * that may then follow it: 1844674407370955161 * 10 + 5 == UV_MAX. */
static constexpr UV S_UV_MAX_DIV_10 = UV_MAX / 10;
static constexpr int S_UV_MAX_LAST_DIGIT = int(UV_MAX % 10);


/* Results wider than 32 bits draw the "non-portable" warning. */
static constexpr UV S_PORTABLE_MAX = 0xffffffffUL;

extern "C" const char VK_hexdigit[] = "0123456789abcdef0123456789ABCDEF";

static inline bool S_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
static inline bool S_is_digit(char c) { return c >= '0' && c <= '9'; }
static inline bool S_lc_eq(char c, char lower) { return (c | 0x20) == lower; }

/* Hint bit of the locale pragma. */
static constexpr U32 S_HINT_LOCALE = 0x00000004;

/* Whether the code being run (or, while compiling, compiled) is under the
 * locale pragma. */
static inline bool S_in_locale() {
    const U32 hints = VK_curcop == &VK_compiling ? VK_hints : VK_curcop->hints;
    return (hints & S_HINT_LOCALE) != 0;
}

/* The locale's decimal point when it is not "." and the running statement
 * is under the locale pragma; null otherwise. */
static inline const char* S_locale_radix(STRLEN* lenp) {
    *lenp = 0;
    if (!VK_numeric_radix_sv || !VK_curcop || !S_in_locale())
        return nullptr;
    return SvPV_flags_const(VK_numeric_radix_sv, *lenp, 0);
}

/* Whether the program's numeric locale is in force and the running
 * statement is under the locale pragma. */
static inline bool S_numeric_local_in_force() {
    return VK_numeric_local && VK_curcop && S_in_locale();
}

/* Runs f with the "C" numeric locale switched in, then switches back. */
template <class F> static inline void S_with_standard_numeric(F&& f) {
    Vesk_set_numeric_standard();
    f();
    Vesk_set_numeric_local();
}

/* ====================================================================== */
/* Classification                                                         */
/* ====================================================================== */

extern "C" bool Vesk_grok_numeric_radix(const char** sp, const char* send) {
    STRLEN rlen;
    if (const char* radix = S_locale_radix(&rlen)) {
        if (*sp + rlen <= send && std::memcmp(*sp, radix, rlen) == 0) {
            *sp += rlen;
            return true;
        }
    }
    if (*sp < send && **sp == '.') {
        ++*sp;
        return true;
    }
    return false;
}

/* Matches "inf", "infinity" or "nan" in any case at s; returns the bytes
 * matched and the kind, or 0. */
static STRLEN S_grok_infnan(const char* s, const char* send, int* kind) {
    STRLEN avail = STRLEN(send - s);
    if (avail >= 3 && S_lc_eq(s[0], 'i') && S_lc_eq(s[1], 'n') && S_lc_eq(s[2], 'f')) {
        *kind = NUMTYPE_INFINITY;
        static const char tail[] = "inity";
        if (avail >= 8) {
            STRLEN i = 0;
            while (i < 5 && S_lc_eq(s[3 + i], tail[i]))
                ++i;
            if (i == 5)
                return 8;
        }
        return 3;
    }
    if (avail >= 3 && S_lc_eq(s[0], 'n') && S_lc_eq(s[1], 'a') && S_lc_eq(s[2], 'n')) {
        *kind = NUMTYPE_NAN;
        return 3;
    }
    return 0;
}

extern "C" int Vesk_grok_number(const char* pv, STRLEN len, UV* valuep) {
    static const char but_true[] = "0 but true";
    const char* s = pv;
    const char* const send = pv + len;
    int numtype = 0;

    while (s < send && S_is_blank(*s))
        ++s;
    if (s == send)
        return 0;
    if (*s == '-') {
        ++s;
        numtype = NUMTYPE_NEG;
    } else if (*s == '+') {
        ++s;
    }
    if (s == send)
        return 0;

    if (S_is_digit(*s)) {
        UV value = 0;
        bool above = false;
        while (s < send && S_is_digit(*s)) {
            int digit = *s - '0';
            if (value < S_UV_MAX_DIV_10 ||
                (value == S_UV_MAX_DIV_10 && digit <= S_UV_MAX_LAST_DIGIT)) {
                value = value * 10 + UV(digit);
                ++s;
                continue;
            }
            above = true;
            while (s < send && S_is_digit(*s))
                ++s;
        }
        if (above) {
            numtype |= NUMTYPE_ABOVE_UV;
        } else {
            numtype |= NUMTYPE_IN_UV;
            if (valuep)
                *valuep = value;
        }
        if (Vesk_grok_numeric_radix(&s, send)) {
            numtype |= NUMTYPE_NOT_INT;
            while (s < send && S_is_digit(*s))
                ++s;
        }
    } else if (Vesk_grok_numeric_radix(&s, send)) {
        if (s < send && S_is_digit(*s)) {
            numtype |= NUMTYPE_NOT_INT | NUMTYPE_IN_UV;
            if (valuep)
                *valuep = 0;
            while (s < send && S_is_digit(*s))
                ++s;
        } else {
            return 0;
        }
    } else {
        int kind = 0;
        STRLEN used = S_grok_infnan(s, send, &kind);
        if (!used)
            return 0;
        s += used;
        numtype &= NUMTYPE_NEG;
        numtype |= kind | NUMTYPE_NOT_INT;
        goto trailing;
    }

    if (s < send && (*s == 'e' || *s == 'E')) {
        ++s;
        if (s < send && (*s == '-' || *s == '+'))
            ++s;
        if (s < send && S_is_digit(*s)) {
            do
                ++s;
            while (s < send && S_is_digit(*s));
        } else {
            return 0;
        }
        numtype &= NUMTYPE_NEG;
        numtype |= NUMTYPE_NOT_INT;
    }

trailing:
    while (s < send && S_is_blank(*s))
        ++s;
    if (s >= send)
        return numtype;
    if (len == sizeof but_true - 1 && std::memcmp(pv, but_true, len) == 0) {
        if (valuep)
            *valuep = 0;
        return NUMTYPE_IN_UV;
    }
    return 0;
}

/* ====================================================================== */
/* Binary, octal and hexadecimal digits                                   */
/* ====================================================================== */

/* What differs between the three digit parsers. */
struct S_radix_info {
    unsigned shift;          /* bits per digit */
    char prefix;             /* 'b', 'x', or 0 for none */
    const char* overflow;    /* category 15 message */
    const char* illegal;     /* category 31 message with one %c */
    const char* nonportable; /* category 17 message */
};

static constexpr S_radix_info S_bin_info = {
    1, 'b', "Integer overflow in binary number", "Illegal binary digit '%c' ignored",
    "Binary number > 0b11111111111111111111111111111111 non-portable"};
static constexpr S_radix_info S_oct_info = {
    3, 0, "Integer overflow in octal number", "Illegal octal digit '%c' ignored",
    "Octal number > 037777777777 non-portable"};
static constexpr S_radix_info S_hex_info = {
    4, 'x', "Integer overflow in hexadecimal number", "Illegal hexadecimal digit '%c' ignored",
    "Hexadecimal number > 0xffffffff non-portable"};

/* The digit's value in base 2^shift, or -1. */
static inline int S_digit_value(char c, unsigned shift) {
    switch (shift) {
    case 1:
        return (c == '0' || c == '1') ? c - '0' : -1;
    case 3:
        return (c >= '0' && c <= '7') ? c - '0' : -1;
    default:
        if (S_is_digit(c))
            return c - '0';
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            return (c | 0x20) - 'a' + 10;
        return -1;
    }
}

/* The common shape of Vesk_grok_bin/oct/hex. The value is shifted in while
 * it fits; from the first digit that would push bits out it goes on in a
 * double, so the caller still learns the magnitude. */
static UV S_grok_radix(const S_radix_info& info, const char* start, STRLEN* len_p,
                       I32* flags, NV* result) {
    const char* s = start;
    STRLEN len = *len_p;
    const UV max_before_shift = UV_MAX >> info.shift;
    const NV base = NV(1u << info.shift);
    const bool underscores = *flags & SCAN_UNDERSCORES;
    UV value = 0;
    NV value_nv = 0;
    bool overflowed = false;

    if (info.prefix && !(*flags & SCAN_NO_PREFIX) && len >= 1) {
        if (s[0] == info.prefix) {
            ++s;
            --len;
        } else if (len >= 2 && s[0] == '0' && s[1] == info.prefix) {
            s += 2;
            len -= 2;
        }
    }

    for (; len-- && *s; ++s) {
        int digit = S_digit_value(*s, info.shift);
        /* An "_" between digits is skipped; in octal only before 1 to 7, so
         * that "_0" ends an octal number (binary and hex take "_0"). */
        if (digit < 0 && *s == '_' && len && underscores &&
            S_digit_value(s[1], info.shift) >= (info.shift == 3 ? 1 : 0)) {
            --len;
            ++s;
            digit = S_digit_value(*s, info.shift);
        }
        if (digit >= 0) {
            if (!overflowed) {
                if (value <= max_before_shift) {
                    value = (value << info.shift) | UV(digit);
                    continue;
                }
                Vesk_ck_warner_d(S_WARN_OVERFLOW, "%s", info.overflow);
                overflowed = true;
                value_nv = NV(value);
            }
            value_nv = value_nv * base + NV(digit);
            continue;
        }
        /* Octal complains only about the decimal digits it cannot use; any
         * other byte just ends an octal number (as in "0755 "). */
        bool complain = !(*flags & SCAN_SILENT_ILLDIGIT) &&
                        (info.shift != 3 || *s == '8' || *s == '9');
        if (complain)
            Vesk_ck_warner(S_WARN_DIGIT, info.illegal, *s);
        break;
    }

    if ((overflowed && value_nv > NV(S_PORTABLE_MAX)) || (!overflowed && value > S_PORTABLE_MAX))
        Vesk_ck_warner(S_WARN_PORTABLE, "%s", info.nonportable);

    *len_p = STRLEN(s - start);
    if (!overflowed) {
        *flags = 0;
        return value;
    }
    *flags = SCAN_ABOVE_UV;
    if (result)
        *result = value_nv;
    return UV_MAX;
}

extern "C" UV Vesk_grok_bin(const char* start, STRLEN* len_p, I32* flags, NV* result) {
    return S_grok_radix(S_bin_info, start, len_p, flags, result);
}
extern "C" UV Vesk_grok_oct(const char* start, STRLEN* len_p, I32* flags, NV* result) {
    return S_grok_radix(S_oct_info, start, len_p, flags, result);
}
extern "C" UV Vesk_grok_hex(const char* start, STRLEN* len_p, I32* flags, NV* result) {
    return S_grok_radix(S_hex_info, start, len_p, flags, result);
}

/* The scan_ forms: underscores allowed when *retlen is non-zero on entry;
 * the result is a double so that an overflowed value keeps its magnitude. */
static NV S_scan_radix(const S_radix_info& info, const char* start, STRLEN len,
                       STRLEN* retlen) {
    I32 flags = *retlen ? SCAN_UNDERSCORES : 0;
    NV rnv = 0;
    STRLEN used = len;
    UV rv = S_grok_radix(info, start, &used, &flags, &rnv);
    *retlen = used;
    return (flags & SCAN_ABOVE_UV) ? rnv : NV(rv);
}

extern "C" NV Vesk_scan_bin(const char* start, STRLEN len, STRLEN* retlen) {
    return S_scan_radix(S_bin_info, start, len, retlen);
}
extern "C" NV Vesk_scan_oct(const char* start, STRLEN len, STRLEN* retlen) {
    return S_scan_radix(S_oct_info, start, len, retlen);
}
extern "C" NV Vesk_scan_hex(const char* start, STRLEN len, STRLEN* retlen) {
    return S_scan_radix(S_hex_info, start, len, retlen);
}

/* ====================================================================== */
/* Decimal text to double                                                 */
/* ====================================================================== */

/* Up to 15 decimal digits are an integer a double holds exactly, and so
 * is every power of ten up to 10^22. */
static constexpr int S_EXACT_DIGITS = 15;
static constexpr int S_EXACT_POWERS = 22;
static constexpr NV S_exact_power10[S_EXACT_POWERS + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/* The double nearest the number in [start, end) (sign, digits, one
 * decimal point at radix_at, exponent), correctly rounded: the text is
 * copied with "." for the decimal point and read in the C locale, so a
 * number at the edge of the range (1.7976931348623157e308, the smallest
 * normal) reads back exactly as it was written. */
static NV S_correctly_rounded(const char* start, const char* end, const char* radix_at,
                              size_t radix_len) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    char small[128];
    const size_t len = (size_t)(end - start);
    char* const buf = len < sizeof small ? small : (char*)Vesk_safesysmalloc(len + 1);
    char* d = buf;
    for (const char* p = start; p < end;) {
        if (p == radix_at) {
            *d++ = '.';
            p += radix_len;
        } else {
            *d++ = *p++;
        }
    }
    *d = '\0';
    const NV r = strtod_l(buf, nullptr, c_locale);
    if (buf != small)
        Vesk_safesysfree(buf);
    return r;
}

extern "C" char* Vesk_my_atof2(const char* orig, NV* value) {
    const char* s = orig;
    const char* const end = orig + std::strlen(orig);
    /* The decimal point is looked for before the text's last byte. */
    const char* const radix_end = end > orig ? end - 1 : end;

    while (S_is_blank(*s))
        ++s;
    const char* const sign = s;
    if (*s == '-' || *s == '+')
        ++s;

    if (S_lc_eq(*s, 'n') || S_lc_eq(*s, 'i')) {
        char* stop = nullptr;
        NV r = std::strtod(sign, &stop);
        if (stop && stop != sign) {
            *value = r;
            return stop;
        }
    }

    /* The number's extent: digits, one decimal point, digits, and an
     * exponent only after a digit. */
    const char* radix_at = nullptr;  /* where the decimal point was, and its bytes */
    size_t radix_len = 0;
    bool seen_digit = false;
    /* The digits as one integer while it stays exact, and how many of
     * them follow the decimal point. */
    UV mantissa = 0;
    int digits = 0;
    int fraction_digits = 0;
    for (;;) {
        if (S_is_digit(*s)) {
            seen_digit = true;
            if (mantissa || *s != '0')
                ++digits;
            if (digits <= S_EXACT_DIGITS) {
                mantissa = mantissa * 10 + UV(*s - '0');
                if (radix_at)
                    ++fraction_digits;
            }
            ++s;
        } else if (const char* before = s;
                   !radix_at && Vesk_grok_numeric_radix(&s, radix_end)) {
            radix_at = before;
            radix_len = (size_t)(s - before);
        } else {
            break;
        }
    }
    int exponent = 0;
    bool exponent_small = true;
    if (seen_digit && (*s == 'e' || *s == 'E')) {
        const char* e = s + 1;
        const bool expnegative = *e == '-';
        if (*e == '-' || *e == '+')
            ++e;
        while (S_is_digit(*e)) {
            if (exponent < S_EXACT_POWERS)
                exponent = exponent * 10 + (*e - '0');
            else
                exponent_small = false;
            ++e;
        }
        if (expnegative)
            exponent = -exponent;
        s = e;
    }
    if (!seen_digit) {
        *value = *sign == '-' ? -0.0 : 0.0;
        return const_cast<char*>(s);
    }
    /* Few digits and a small power of ten: the product of two exact
     * doubles, rounded once, is the nearest double already. */
    const int scale = exponent - fraction_digits;
    if (digits <= S_EXACT_DIGITS && exponent_small && scale >= -S_EXACT_POWERS &&
        scale <= S_EXACT_POWERS) {
        const NV m = NV(mantissa);
        NV r = scale >= 0 ? m * S_exact_power10[scale] : m / S_exact_power10[-scale];
        *value = *sign == '-' ? -r : r;
        return const_cast<char*>(s);
    }
    *value = S_correctly_rounded(sign, s, radix_at, radix_len);
    if (!seen_digit && *sign == '-')
        *value = -0.0;
    return const_cast<char*>(s);
}

extern "C" NV Vesk_my_atof(const char* s) {
    NV x = 0.0;
    Vesk_my_atof2(s, &x);
    if (!S_numeric_local_in_force())
        return x;
    /* Under the locale pragma the text may use either decimal point: parse
     * again with "." in force and keep the reading that took more of it. */
    NV y = 0.0;
    S_with_standard_numeric([&] { Vesk_my_atof2(s, &y); });
    if ((y < 0 && y < x) || (y > 0 && y > x))
        return y;
    return x;
}

/* ====================================================================== */
/* Saturating casts from double                                           */
/* ====================================================================== */
/* Each cast compares against powers of two that doubles hold exactly, so
 * the C++ conversion only ever sees values inside its target's range. */

static constexpr NV S_TWO_31 = 2147483648.0;
static constexpr NV S_TWO_32 = 4294967296.0;
static constexpr NV S_TWO_63 = 9223372036854775808.0;
static constexpr NV S_TWO_64 = 18446744073709551616.0;

extern "C" IV Vesk_cast_iv(NV f) {
    if (f != f)
        return 0;
    if (f < -S_TWO_63)
        return IV_MIN;
    if (f < S_TWO_63)
        return IV(f);
    if (f < S_TWO_64)
        return IV(UV(f));
    return IV(UV_MAX);
}

extern "C" UV Vesk_cast_uv(NV f) {
    if (f != f)
        return 0;
    if (f < 0.0)
        return f < -S_TWO_63 ? UV(IV_MIN) : UV(IV(f));
    if (f < S_TWO_64)
        return UV(f);
    return UV_MAX;
}

extern "C" I32 Vesk_cast_i32(NV f) {
    if (f != f)
        return 0;
    if (f < -S_TWO_31)
        return I32_MIN;
    if (f < S_TWO_31)
        return I32(f);
    if (f < S_TWO_32)
        return I32(U32(f));
    return I32(U32_MAX);
}

extern "C" U32 Vesk_cast_ulong(NV f) {
    if (f != f)
        return 0;
    if (f < 0.0)
        return f < -S_TWO_31 ? U32(I32_MIN) : U32(I32(f));
    if (f < S_TWO_32)
        return U32(f);
    return U32_MAX;
}

extern "C" bool Vesk_signbit(NV f) { return f < 0.0; }

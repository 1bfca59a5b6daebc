/* Plain directives agree with glibc's snprintf over a generated table. */
#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include "fmt_support.h"

using namespace fmt_test;

namespace {

// Runs the engine in list mode: it gets the va_list, and the value array is null with a count of
// 0. The caller must pass the type that the directive reads, int for %d and long for %ld, since
// nothing checks it.
std::string ours(const char* pat, ...) {
    Target tg;
    va_list ap;
    va_start(ap, pat);
    Vesk_fmt_vcatpvfn(&tg.t, pat, strlen(pat), &ap, nullptr, 0, ops());
    va_end(ap);
    return tg.str();
}

template <class T> std::string theirs(const std::string& pat, T v) {
    char buf[512];
    // snprintf returns the full length even when it cuts, so 512 bytes must hold every result. The
    // longest here, -1e300 in %f form, needs some 330. A negative return becomes an empty string.
    int n = snprintf(buf, sizeof buf, pat.c_str(), v);
    return std::string(buf, n > 0 ? (size_t)n : 0);
}

/* Flags that C defines for each conversion (the others are undefined
 * there, so nothing can be compared). */
const char* flags_for(char conv) {
    switch (conv) {
    case 'd': case 'i': return "-+ 0";
    case 'u': return "-0";
    case 'o': case 'x': case 'X': return "-0#";
    case 'c': case 's': return "-";
    // The floating conversions take all five flags.
    default: return "-+ 0#";
    }
}

TEST(SprintfGlibc, PlainDirectivesMatchSnprintf) {
    std::mt19937_64 rng(12345);
    const char convs[] = "diuoxXeEfgGcs";
    const char* words[] = {"", "a", "hello", "with space", "0123456789abcdef"};
    const double specials[] = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 1e-300, 1e300, 123456789.125,
                               4503599627370497.0, 1e15, 1e16, 0.1, -1.0 / 3, HUGE_VAL, -HUGE_VAL, NAN};
    int compared = 0;
    for (int n = 0; n < 4000; ++n) {
        // The subtraction keeps the terminating NUL of `convs` from being drawn.
        const char conv = convs[rng() % (sizeof convs - 1)];
        std::string pat = "%";
        const char* fl = flags_for(conv);
        for (const char* f = fl; *f; ++f)
            if (rng() % 4 == 0)
                pat += *f;
        // Widths run from 1 to 25; a 0 would be read as the fill flag and not as a width.
        if (rng() % 2)
            pat += std::to_string(rng() % 25 + 1);
        // C leaves a precision on %c undefined, so there would be nothing to compare.
        const bool precision_ok = conv != 'c';
        if (precision_ok && rng() % 2) {
            pat += '.';
            // One time in four the dot stands alone, which means precision 0.
            if (rng() % 4)
                pat += std::to_string(rng() % 18);
        }
        std::string got, want;
        switch (conv) {
        case 'd': case 'i': {
            if (rng() % 2) {
                // Two thirds of the values lie within -1000 to 1000, where width, sign and
                // precision interact; the rest span the whole int range.
                const int v = (int)(rng() % 3 ? (I64)(rng() % 2001) - 1000 : (I64)(int32_t)rng());
                got = ours((pat + conv).c_str(), v);
                want = theirs(pat + conv, v);
            } else {
                // The random shift spreads values over all bit lengths; a plain 64-bit draw would
                // nearly always have 18 to 20 digits.
                const long v = (long)rng() >> (rng() % 64);
                got = ours((pat + 'l' + conv).c_str(), v);
                want = theirs(pat + 'l' + conv, v);
            }
            break;
        }
        case 'u': case 'o': case 'x': case 'X': {
            if (rng() % 2) {
                const unsigned v = (unsigned)(rng() % 3 ? rng() % 1000 : rng());
                got = ours((pat + conv).c_str(), v);
                want = theirs(pat + conv, v);
            } else {
                const unsigned long v = (unsigned long)(rng() >> (rng() % 64));
                got = ours((pat + 'l' + conv).c_str(), v);
                want = theirs(pat + 'l' + conv, v);
            }
            break;
        }
        case 'c': {
            // Printable ASCII, 32 to 126.
            const int v = 32 + (int)(rng() % 95);
            got = ours((pat + conv).c_str(), v);
            want = theirs(pat + conv, v);
            break;
        }
        case 's': {
            const char* v = words[rng() % 5];
            got = ours((pat + conv).c_str(), v);
            want = theirs(pat + conv, v);
            break;
        }
        default: {
            double v;
            switch (rng() % 3) {
            case 0: v = specials[rng() % (sizeof specials / sizeof *specials)]; break;
            // Eighths are exact in binary, so true ties occur: 0.125 at two decimals lies halfway
            // between 0.12 and 0.13.
            case 1: v = (double)((I64)(rng() % 200001) - 100000) / 8; break;
            // Scales by 2 to the power of -60 up to 59, so %g has to choose between its two
            // notations.
            default: v = std::ldexp((double)(rng() % 1000000) - 500000, (int)(rng() % 120) - 60); break;
            }
            got = ours((pat + conv).c_str(), v);
            want = theirs(pat + conv, v);
            break;
        }
        }
        EXPECT_EQ(got, want) << "pattern " << pat << conv;
        ++compared;
        // EXPECT keeps going after a mismatch, so a broad failure would otherwise report thousands
        // of lines.
        if (HasFailure() && compared > 50)
            break;   /* enough to see the pattern of a fault */
    }
}

/* %.Nf alone (no flags or width) is written without snprintf: from the
 * mantissa where the digits fit, else by the standard library's exact
 * conversion. Both must round as glibc does, ties included. */
TEST(SprintfGlibc, BareFixedPrecisionMatchesSnprintf) {
    std::mt19937_64 rng(2026);
    const double specials[] = {0.125, 0.375, 0.045, -0.001, -0.0, 0.0, 2.5e-20, 5e-324, -5e-324,
                               4503599627370495.5, 9007199254740993.0, 1e22, 1e300, 2047.9999999,
                               9.995, -1.005, 1e15 + 0.125};
    // Counts every mismatch but reports the first five; the check at the end fails on the total.
    int bad = 0;
    auto check = [&](double v, int precis) {
        const std::string pat = "%." + std::to_string(precis) + "f";
        const std::string got = ours(pat.c_str(), v);
        const std::string want = theirs(pat, v);
        if (got != want && bad++ < 5)
            ADD_FAILURE() << pat << " of " << v << ": " << got << " != " << want;
    };
    // Starts at precision 1, so %.0f is not covered here. Going up to 25 takes the specials past
    // the digits that fit the mantissa route.
    for (double v : specials)
        for (int p = 1; p <= 25; p++)
            check(v, p);
    for (int n = 0; n < 200000; ++n) {
        // Random bit patterns reach all exponents, subnormals included; the filter below drops
        // NaN, infinities and values with very long integer parts.
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v) && std::fabs(v) < 1e30)
            check(v, 1 + (int)(rng() % 22));
        // The unsigned subtraction wraps and the cast to int64_t turns it into -1e9 to 1e9.
        // Dividing by a power of two is exact, so many of these values are ties at low precisions.
        const double scaled = (double)(int64_t)(rng() % 2000000001 - 1000000000) /
                              (double)(uint64_t(1) << (rng() % 40));
        check(scaled, 1 + (int)(rng() % 8));
        // Sevenths do not end in binary, so these fall off the ties and test ordinary rounding
        // with up to 20 decimals.
        check(scaled / 7, 1 + (int)(rng() % 20));
    }
    EXPECT_EQ(bad, 0);
}

}  // namespace

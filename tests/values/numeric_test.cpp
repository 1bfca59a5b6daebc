/* Number parsing: classification, digit parsers, the decimal parser and
 * the saturating casts. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "conv_support.h"

namespace {

// Pins down how text becomes a number and how a double becomes an integer, using fixed tables,
// limits worked out by hand and the C library as a reference. The digit parsers take length and
// flags by pointer: they go in as limit and options and come back as bytes used and result, so
// what one call leaves is input to the next. Tests that look at warnings or at the current
// statement run on ConvTest, which records the former and owns the latter; the others need no
// fixture.
struct grok_case {
    const char* text;
    int flags;
    UV value;  /* checked when NUMTYPE_IN_UV is set */
};

// A result of 0 means the text is not a number. The sign lives only in the flags, so "-7" stores 7
// with NUMTYPE_NEG. A fraction still yields its integer part, 1 for "1.5", while an exponent
// yields no integer at all. "0 but true" is accepted only as that exact text, without even a
// trailing blank.
const grok_case grok_cases[] = {
    {" \t12\n ", NUMTYPE_IN_UV, 12},
    {"+5", NUMTYPE_IN_UV, 5},
    {"-7", NUMTYPE_IN_UV | NUMTYPE_NEG, 7},
    {"-0.5e3", NUMTYPE_NEG | NUMTYPE_NOT_INT, 0},
    {"1.5", NUMTYPE_IN_UV | NUMTYPE_NOT_INT, 1},
    {"1.", NUMTYPE_IN_UV | NUMTYPE_NOT_INT, 1},
    {".5", NUMTYPE_IN_UV | NUMTYPE_NOT_INT, 0},
    {".", 0, 0},
    {"1e", 0, 0},
    {"1e+", 0, 0},
    {"1E+5", NUMTYPE_NOT_INT, 0},
    {"18446744073709551615", NUMTYPE_IN_UV, UV_MAX},
    {"18446744073709551616", NUMTYPE_ABOVE_UV, 0},
    {"99999999999999999999.5", NUMTYPE_ABOVE_UV | NUMTYPE_NOT_INT, 0},
    {"-Infinity", NUMTYPE_NEG | NUMTYPE_INFINITY | NUMTYPE_NOT_INT, 0},
    {"INF", NUMTYPE_INFINITY | NUMTYPE_NOT_INT, 0},
    {"infinit", 0, 0},
    {"nan", NUMTYPE_NAN | NUMTYPE_NOT_INT, 0},
    {"NaN ", NUMTYPE_NAN | NUMTYPE_NOT_INT, 0},
    {"0 but true", NUMTYPE_IN_UV, 0},
    {"0 but true ", 0, 0},
    {"1 but true", 0, 0},
    {"42abc", 0, 0},
    {"", 0, 0},
    {"   ", 0, 0},
    {"-", 0, 0},
    {"\v1", 0, 0},  /* vertical tab is not a blank here */
    {"0x10", 0, 0},
};

TEST(NumberParsing, ClassifiesTableOfTexts) {
    for (const grok_case& c : grok_cases) {
        // A marker value: if it is still there after a NUMTYPE_ABOVE_UV result, the parser stored
        // nothing.
        UV value = 12345;
        int got = Vesk_grok_number(c.text, std::strlen(c.text), &value);
        EXPECT_EQ(got, c.flags) << '"' << c.text << '"';
        if (got & NUMTYPE_IN_UV) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        } else if (got & NUMTYPE_ABOVE_UV) {
            EXPECT_EQ(value, 12345u) << "value stored for \"" << c.text << '"';
        }
    }
}

// With the full length this text would be rejected, as "42abc" is in the table above. The null
// pointer asks for the classification alone.
TEST(NumberParsing, ClassificationStopsAtGivenLength) {
    /* Only the first two bytes are the number; the rest must not be read. */
    EXPECT_EQ(Vesk_grok_number("12junk", 2, nullptr), NUMTYPE_IN_UV);
}

using DigitParsing = ConvTest;

// The length that comes back covers prefix and underscores: "0x1_F" is 1 * 16 + 15 = 31 with all 5
// bytes used. The option bit is gone from flags afterwards, so it must be set again for another
// call.
TEST_F(DigitParsing, HexSkipsPrefixAndUnderscores) {
    I32 flags = SCAN_UNDERSCORES;
    STRLEN len = 5;
    EXPECT_EQ(Vesk_grok_hex("0x1_F", &len, &flags, nullptr), 31u);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(flags, 0);
    EXPECT_TRUE(warnings().empty());

    flags = 0;
    len = 3;
    EXPECT_EQ(Vesk_grok_hex("x10", &len, &flags, nullptr), 16u);

    // With the prefix refused, 'x' is itself the first non-digit, so nothing is consumed and the
    // value is 0.
    flags = SCAN_NO_PREFIX;
    len = 3;
    EXPECT_EQ(Vesk_grok_hex("x10", &len, &flags, nullptr), 0u);
    EXPECT_EQ(len, 0u);
}

// Without SCAN_UNDERSCORES the underscore counts as an illegal digit: parsing ends after "1" and
// reports one byte used.
TEST_F(DigitParsing, HexUnderscoreNeedsOption) {
    I32 flags = 0;
    STRLEN len = 4;
    EXPECT_EQ(Vesk_grok_hex("1_FF", &len, &flags, nullptr), 1u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(only_warning(), "Illegal hexadecimal digit '_' ignored");
}

TEST_F(DigitParsing, HexWarnsAboutIllegalDigit) {
    I32 flags = 0;
    STRLEN len = 4;
    EXPECT_EQ(Vesk_grok_hex("0x1g", &len, &flags, nullptr), 1u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(only_warning(), "Illegal hexadecimal digit 'g' ignored");

    // only_warning counts everything recorded since the last clear, so the earlier message has to
    // go before the silent case is checked.
    clear_warnings();
    flags = SCAN_SILENT_ILLDIGIT;
    len = 4;
    EXPECT_EQ(Vesk_grok_hex("0x1g", &len, &flags, nullptr), 1u);
    EXPECT_TRUE(warnings().empty());
}

// On overflow the return value is pinned to UV_MAX, SCAN_ABOVE_UV is set and the real magnitude
// goes to nv. Here that is 16^17 - 1 = 2^68 - 1, which a double can hold only rounded. The
// overflow warning comes before the portability one.
TEST_F(DigitParsing, HexOverflowGoesOnInDouble) {
    const char* text = "fffffffffffffffff"; /* 17 digits: 68 bits */
    I32 flags = 0;
    STRLEN len = 17;
    NV nv = 0;
    EXPECT_EQ(Vesk_grok_hex(text, &len, &flags, &nv), UV_MAX);
    EXPECT_EQ(flags, SCAN_ABOVE_UV);
    EXPECT_EQ(len, 17u);
    EXPECT_DOUBLE_EQ(nv, std::ldexp(1.0, 68) - 1);
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings()[0], "Integer overflow in hexadecimal number");
    EXPECT_EQ(warnings()[1], "Hexadecimal number > 0xffffffff non-portable");
}

// 16 digits of 4 bits fill 64 bits exactly. UV_MAX is a true value here, and only the clear flags
// tell it from the overflow result.
TEST_F(DigitParsing, SixteenHexDigitsFitWithoutOverflow) {
    I32 flags = 0;
    STRLEN len = 16;
    EXPECT_EQ(Vesk_grok_hex("ffffffffffffffff", &len, &flags, nullptr), UV_MAX);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(only_warning(), "Hexadecimal number > 0xffffffff non-portable");
}

// The portability limit is 2^32 - 1: eight f digits pass silently, and 0x100000000, one more, is
// the first value to warn.
TEST_F(DigitParsing, ThirtyTwoBitsArePortable) {
    I32 flags = 0;
    STRLEN len = 8;
    EXPECT_EQ(Vesk_grok_hex("ffffffff", &len, &flags, nullptr), 0xffffffffu);
    EXPECT_TRUE(warnings().empty());
    len = 9;
    EXPECT_EQ(Vesk_grok_hex("100000000", &len, &flags, nullptr), 0x100000000u);
    EXPECT_EQ(only_warning(), "Hexadecimal number > 0xffffffff non-portable");
}

TEST_F(DigitParsing, ParsingStopsAtNul) {
    I32 flags = 0;
    STRLEN len = 4;
    // The literal is split because "\023" would be read as a single octal escape instead of a NUL
    // followed by "23".
    EXPECT_EQ(Vesk_grok_hex("1\0" "23", &len, &flags, nullptr), 1u);
    EXPECT_EQ(len, 1u);
    EXPECT_TRUE(warnings().empty());
}

// In octal an underscore is skipped only before a digit other than zero, so "1_0" stops after one
// byte. "7_5_5_1" passes whole: 7 * 512 + 5 * 64 + 5 * 8 + 1 = 3945, which is 07551.
TEST_F(DigitParsing, OctalUnderscoreBeforeZeroEndsTheNumber) {
    I32 flags = SCAN_UNDERSCORES;
    STRLEN len = 3;
    EXPECT_EQ(Vesk_grok_oct("1_0", &len, &flags, nullptr), 1u);
    EXPECT_EQ(len, 1u);
    flags = SCAN_UNDERSCORES;
    len = 7;
    EXPECT_EQ(Vesk_grok_oct("7_5_5_1", &len, &flags, nullptr), 07551u);
    EXPECT_EQ(len, 7u);
    flags = SCAN_UNDERSCORES;
    len = 5;
    EXPECT_EQ(Vesk_grok_hex("0x1_0", &len, &flags, nullptr), 16u) << "hex takes _0";
    EXPECT_TRUE(warnings().empty());
}

// 8 and 9 look like digits meant for the number, so they draw a warning; another character such as
// 'x' just ends it quietly.
TEST_F(DigitParsing, OctalComplainsOnlyAboutEightAndNine) {
    I32 flags = 0;
    STRLEN len = 2;
    EXPECT_EQ(Vesk_grok_oct("19", &len, &flags, nullptr), 1u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(only_warning(), "Illegal octal digit '9' ignored");

    clear_warnings();
    len = 2;
    EXPECT_EQ(Vesk_grok_oct("1x", &len, &flags, nullptr), 1u);
    EXPECT_TRUE(warnings().empty());

    /* Octal has no prefix: a leading "0" is just a digit. */
    len = 4;
    EXPECT_EQ(Vesk_grok_oct("0755", &len, &flags, nullptr), 0755u);
}

// 23 digits of 3 bits make 2^69 - 1. That needs more than the 53 bits of a double's significand,
// so the expected value is 2^69.
TEST_F(DigitParsing, OctalOverflow) {
    std::string text(23, '7'); /* 69 bits */
    I32 flags = 0;
    STRLEN len = text.size();
    NV nv = 0;
    EXPECT_EQ(Vesk_grok_oct(text.c_str(), &len, &flags, &nv), UV_MAX);
    EXPECT_EQ(flags, SCAN_ABOVE_UV);
    EXPECT_DOUBLE_EQ(nv, std::ldexp(1.0, 69));
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings()[0], "Integer overflow in octal number");
    EXPECT_EQ(warnings()[1], "Octal number > 037777777777 non-portable");
}

// Both "0b" and a bare "b" count as prefix. "102" stops at the '2', leaving binary 10 = 2, and 65
// ones overflow by a single bit.
TEST_F(DigitParsing, BinaryPrefixesDigitsAndOverflow) {
    I32 flags = 0;
    STRLEN len = 5;
    EXPECT_EQ(Vesk_grok_bin("0b101", &len, &flags, nullptr), 5u);
    flags = SCAN_UNDERSCORES;
    len = 4;
    EXPECT_EQ(Vesk_grok_bin("b1_0", &len, &flags, nullptr), 2u);
    EXPECT_EQ(len, 4u);
    EXPECT_TRUE(warnings().empty());

    flags = 0;
    len = 3;
    EXPECT_EQ(Vesk_grok_bin("102", &len, &flags, nullptr), 2u);
    EXPECT_EQ(only_warning(), "Illegal binary digit '2' ignored");

    clear_warnings();
    std::string ones(65, '1');
    len = ones.size();
    NV nv = 0;
    EXPECT_EQ(Vesk_grok_bin(ones.c_str(), &len, &flags, &nv), UV_MAX);
    EXPECT_EQ(flags, SCAN_ABOVE_UV);
    EXPECT_DOUBLE_EQ(nv, std::ldexp(1.0, 65) - 1);
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings()[0], "Integer overflow in binary number");
    EXPECT_EQ(warnings()[1],
              "Binary number > 0b11111111111111111111111111111111 non-portable");
}

// The text can trigger three messages: overflow, illegal digit and non-portable size. Under
// WARNINGS_STD with VK_dowarn at 0 only the overflow is reported, and WARNINGS_NONE silences that
// too.
TEST_F(DigitParsing, OverflowWarnsByDefaultIllegalDigitOnlyWhenAsked) {
    /* No lexical warnings and no -w: only the default-on category speaks. */
    set_warnings(WARNINGS_STD);
    // The fixture does not save VK_dowarn, so the test must put it back itself before it ends.
    const U8 saved = VK_dowarn;
    VK_dowarn = 0;
    std::string text = std::string(17, 'f') + "g";
    I32 flags = 0;
    STRLEN len = text.size();
    NV nv;
    Vesk_grok_hex(text.c_str(), &len, &flags, &nv);
    EXPECT_EQ(only_warning(), "Integer overflow in hexadecimal number");
    clear_warnings();
    set_warnings(WARNINGS_NONE);
    // The first call cut len to the 17 valid digits, so it is set again to include the 'g'.
    len = text.size();
    Vesk_grok_hex(text.c_str(), &len, &flags, &nv);
    EXPECT_TRUE(warnings().empty());
    VK_dowarn = saved;
}

// retlen works both ways: non-zero on entry allows underscores, and on return it holds the bytes
// used. The result is a double, so 1 followed by 16 hex zeros gives 16^16 = 2^64, which no UV can
// hold.
TEST_F(DigitParsing, ScanFormsReturnDoubleAndBytesUsed) {
    STRLEN retlen = 1; /* non-zero: underscores allowed */
    EXPECT_EQ(Vesk_scan_hex("f_f", 3, &retlen), 255.0);
    EXPECT_EQ(retlen, 3u);
    retlen = 0;
    EXPECT_EQ(Vesk_scan_oct("17", 2, &retlen), 15.0);
    EXPECT_EQ(retlen, 2u);
    retlen = 0;
    EXPECT_DOUBLE_EQ(Vesk_scan_hex("10000000000000000", 17, &retlen), std::ldexp(1.0, 64));
    retlen = 0;
    EXPECT_EQ(Vesk_scan_bin("0b11", 4, &retlen), 3.0);
}

using LocaleRadix = ConvTest;

// The comma is rejected until the statement's hint bit is set, and '.' still works after that.
// VK_curcop points at cop_, so changing the field takes effect at once.
TEST_F(LocaleRadix, LocaleDecimalPointCountsOnlyUnderTheLocalePragma) {
    SV* const saved = VK_numeric_radix_sv;
    VK_numeric_radix_sv = Vesk_newSVpvn(",", 1);
    UV value = 0;
    EXPECT_EQ(Vesk_grok_number("1,5", 3, &value), 0);
    cop_.hints |= 0x4;
    EXPECT_EQ(Vesk_grok_number("1,5", 3, &value), NUMTYPE_IN_UV | NUMTYPE_NOT_INT);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(Vesk_grok_number("1.5", 3, &value), NUMTYPE_IN_UV | NUMTYPE_NOT_INT);
    NV v = 0;
    Vesk_my_atof2("2,25", &v);
    EXPECT_EQ(v, 2.25);
    // The radix scalar is global and outlives the fixture, so the test frees its own and restores
    // the saved one.
    SvREFCNT_dec(VK_numeric_radix_sv);
    VK_numeric_radix_sv = saved;
}

// Results must equal strtod bit for bit. 9007199254740993 is 2^53 + 1, halfway between two
// doubles, so it also checks the rounding of a tie.
TEST(DecimalParsing, ShortDecimalsAreNearest) {
    const char* texts[] = {"0.1", "1.5", "-2.25", "3.14159", "1e3", "2.5E-3", "  +7",
                           "0.000001", "123456789012345", "1e22", "9007199254740993"};
    for (const char* t : texts) {
        NV v = -1;
        Vesk_my_atof2(t, &v);
        EXPECT_EQ(v, std::strtod(t, nullptr)) << t;
    }
}

// Seventeen significant digits are kept and the rest rounds them. In the first text the 18th digit
// is 8, so ...567 becomes ...568, and the three dropped digits return as a factor of 1000.
TEST(DecimalParsing, RoundsAtEighteenthDigitHalfToEven) {
    NV v;
    Vesk_my_atof2("12345678901234567890", &v);
    EXPECT_EQ(v, NV(12345678901234568ULL) * 1000.0);
    Vesk_my_atof2("123456789012345665", &v); /* 6 is even: stays */
    EXPECT_EQ(v, NV(12345678901234566ULL) * 10.0);
    Vesk_my_atof2("123456789012345675", &v); /* 7 is odd: rounds up */
    EXPECT_EQ(v, NV(12345678901234568ULL) * 10.0);
    // Five zeros and 18 digits follow the point. Rounding drops the last digit, leaving 5 + 17 =
    // 22 places, hence the division by 1e22, a power of ten that a double holds exactly.
    Vesk_my_atof2("0.00000123456789012345678", &v); /* leading zeros do not count */
    EXPECT_EQ(v, NV(12345678901234568ULL) / 1e22);
}

// The returned pointer is the first byte not consumed. In "12e" the 'e' is consumed although no
// exponent follows, and the value stays 12; Vesk_grok_number rejects such a text outright.
TEST(DecimalParsing, ReturnsPositionAfterNumber) {
    NV v;
    const char* t = "1.5e3xyz";
    EXPECT_EQ(Vesk_my_atof2(t, &v), t + 5);
    EXPECT_EQ(v, 1500.0);
    t = "12e";
    EXPECT_EQ(Vesk_my_atof2(t, &v), t + 3);
    EXPECT_EQ(v, 12.0);
    t = "abc";
    Vesk_my_atof2(t, &v);
    EXPECT_EQ(v, 0.0);
    t = "";
    EXPECT_EQ(Vesk_my_atof2(t, &v), t);
    EXPECT_EQ(v, 0.0);
}

TEST(DecimalParsing, InfinityAndNanGoThroughWords) {
    NV v;
    const char* t = "-inf";
    EXPECT_EQ(Vesk_my_atof2(t, &v), t + 4);
    EXPECT_EQ(v, -std::numeric_limits<NV>::infinity());
    // The leading blank counts toward the position: 1 + 8 letters = 9, which leaves the '!'
    // unread.
    t = " Infinity!";
    EXPECT_EQ(Vesk_my_atof2(t, &v), t + 9);
    EXPECT_EQ(v, std::numeric_limits<NV>::infinity());
    Vesk_my_atof2("NaN", &v);
    EXPECT_TRUE(std::isnan(v));
    Vesk_my_atof2("in", &v);
    EXPECT_EQ(v, 0.0);
}

// The 20-digit exponents do not fit a 64-bit integer, so accumulating them must not wrap around
// and turn a huge number into a small one. The last text reaches 1e400 through digits alone,
// without an exponent.
TEST(DecimalParsing, HugeExponentsSaturate) {
    NV v;
    Vesk_my_atof2("1e99999999999999999999", &v);
    EXPECT_EQ(v, std::numeric_limits<NV>::infinity());
    Vesk_my_atof2("1e-99999999999999999999", &v);
    EXPECT_EQ(v, 0.0);
    Vesk_my_atof2("-1e400", &v);
    EXPECT_EQ(v, -std::numeric_limits<NV>::infinity());
    std::string long_int = "1" + std::string(400, '0');
    Vesk_my_atof2(long_int.c_str(), &v);
    EXPECT_EQ(v, std::numeric_limits<NV>::infinity());
}

TEST(DecimalParsing, AgreesWithCLibraryWithinAnUlp) {
    // A fixed seed makes each run test the same texts, so a failure can be repeated.
    std::mt19937_64 rng(20261221);
    for (int i = 0; i < 2000; ++i) {
        char buf[64];
        // Below 10^15 the digits stay under 2^53 and fit a double exactly, so differences come
        // from scaling by the power of ten.
        unsigned long long mant = rng() % 1000000000000000ULL;
        int point = int(rng() % 16);
        int exp = int(rng() % 60) - 30;
        std::string digits = std::to_string(mant);
        if (point < int(digits.size()))
            digits.insert(digits.size() - point, ".");
        std::snprintf(buf, sizeof buf, "%se%d", digits.c_str(), exp);
        NV mine;
        Vesk_my_atof2(buf, &mine);
        NV libc = std::strtod(buf, nullptr);
        // The allowance is twice the gap from the library's result toward zero. For a zero result
        // that gap is 0, so the parser must return exactly 0 as well.
        EXPECT_LE(std::fabs(mine - libc), 2 * std::fabs(std::nextafter(libc, 0.0) - libc))
            << buf;
    }
}

TEST(DecimalParsing, RandomTextNeverReadsPastItsEnd) {
    /* Texts built from the characters numbers are made of, run under the
     * sanitizers: every parse stays inside the text and defined. */
    static const char alphabet[] = "0123456789.eE+- \tinfaINFAxX_";
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        for (size_t n = rng() % 40; n; --n)
            t += alphabet[rng() % (sizeof alphabet - 1)];
        NV v;
        const char* end = Vesk_my_atof2(t.c_str(), &v);
        EXPECT_GE(end, t.c_str());
        EXPECT_LE(end, t.c_str() + t.size());
        UV value;
        const int flags = Vesk_grok_number(t.data(), t.size(), &value);
        // The two parsers are checked against each other: a text classified as a finite number
        // must not parse to NaN.
        if (flags && !(flags & (NUMTYPE_INFINITY | NUMTYPE_NAN))) {
            EXPECT_FALSE(std::isnan(v)) << t;
        }
    }
}

// One input with the result expected from each of the four casts; negative inputs appear in the
// unsigned fields as their wrapped bit patterns.
struct cast_case {
    NV in;
    IV iv;
    UV uv;
    I32 i32;
    U32 u32;
};

TEST(SaturatingCasts, OutOfRangeDoublesHaveDefinedResults) {
    const NV inf = std::numeric_limits<NV>::infinity();
    const NV two63 = std::ldexp(1.0, 63);
    const NV two64 = std::ldexp(1.0, 64);
    // NaN gives 0, and values too large give all bits set, which reads as -1 in the signed types.
    // From 2^63 up to 2^64 the IV result is the UV bit pattern reread as signed, so 2^63 gives
    // IV_MIN. The 32-bit casts do the same from 2^31 up to 2^32. Fractions are cut toward zero, so
    // -3.9 gives -3, and negative values stop at the signed minimum.
    const cast_case cases[] = {
        {std::nan(""), 0, 0, 0, 0},
        {inf, -1, UV_MAX, -1, U32_MAX},
        {-inf, IV_MIN, UV(IV_MIN), I32_MIN, U32(I32_MIN)},
        {1e30, -1, UV_MAX, -1, U32_MAX},
        {-1e30, IV_MIN, UV(IV_MIN), I32_MIN, U32(I32_MIN)},
        {two63, IV_MIN, UV(1) << 63, -1, U32_MAX},
        {two64, -1, UV_MAX, -1, U32_MAX},
        {-two63, IV_MIN, UV(IV_MIN), I32_MIN, U32(I32_MIN)},
        {1e19, IV(10000000000000000000ULL), 10000000000000000000ULL, -1, U32_MAX},
        {1e20, -1, UV_MAX, -1, U32_MAX},
        {-1.0, -1, UV_MAX, -1, U32_MAX},
        {3.9, 3, 3, 3, 3},
        {-3.9, -3, UV(-3), -3, U32(-3)},
        {2147483648.0, 2147483648LL, 2147483648ULL, I32_MIN, 2147483648U},
        {4294967295.0, 4294967295LL, 4294967295ULL, -1, 4294967295U},
        {4294967296.0, 4294967296LL, 4294967296ULL, -1, U32_MAX},
        {-2147483649.0, -2147483649LL, UV(-2147483649LL), I32_MIN, U32(I32_MIN)},
    };
    for (const cast_case& c : cases) {
        EXPECT_EQ(Vesk_cast_iv(c.in), c.iv) << c.in;
        EXPECT_EQ(Vesk_cast_uv(c.in), c.uv) << c.in;
        EXPECT_EQ(Vesk_cast_i32(c.in), c.i32) << c.in;
        EXPECT_EQ(Vesk_cast_ulong(c.in), c.u32) << c.in;
    }
}

// The test is value < 0, unlike std::signbit: negative zero counts as not negative, and so does
// NaN.
TEST(SaturatingCasts, SignbitIsBelowZero) {
    EXPECT_TRUE(Vesk_signbit(-1.0));
    EXPECT_FALSE(Vesk_signbit(-0.0));
    EXPECT_FALSE(Vesk_signbit(std::nan("")));
    EXPECT_FALSE(Vesk_signbit(0.0));
}

TEST(HexDigitTable, IndexModSixteenIsValue) {
    for (int i = 0; i < 32; ++i) {
        char c = VK_hexdigit[i];
        // Setting bit 0x20 folds letters to lower case, so 'A' and 'a' both give 10. The table
        // holds the sixteen digits twice, and either half yields the same values.
        int v = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) - 'a' + 10);
        EXPECT_EQ(v, i % 16);
    }
}

} // namespace

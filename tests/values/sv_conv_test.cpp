/* Value conversions: the numeric caches and their flags, the string form,
 * truth, the UTF-8 form, character lengths and the offset cache,
 * comparison and ++/--. */
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "conv_support.h"

namespace {

// Public and private flag bits of all three value forms. Comparing the whole mask catches a form
// that was cached by mistake as well as one that is missing.
constexpr U32 ALL_OK = SVf_IOK | SVf_NOK | SVf_POK | SVp_IOK | SVp_NOK | SVp_POK;

class Conv : public ConvTest {
protected:
    /* A new string value, freed with the test. */
    SV* str(const std::string& s, bool utf8 = false) {
        SV* sv = Vesk_sv_2mortal(Vesk_newSVpvn(s.data(), s.size()));
        if (utf8)
            SvUTF8_on(sv);
        return sv;
    }
    // The number builders start from an undefined mortal and go through the public setters, so a
    // test begins with exactly the flags that setter leaves and no earlier string or number form.
    SV* undef() { return Vesk_sv_2mortal(Vesk_newSV(0)); }
    SV* iv(IV i) {
        SV* sv = undef();
        Vesk_sv_setiv(sv, i);
        return sv;
    }
    SV* uv(UV u) {
        SV* sv = undef();
        Vesk_sv_setuv(sv, u);
        return sv;
    }
    SV* nv(NV n) {
        SV* sv = undef();
        Vesk_sv_setnv(sv, n);
        return sv;
    }
    static U32 ok_flags(SV* sv) { return SvFLAGS(sv) & ALL_OK; }
    // Runs the real string conversion, get magic included, and may therefore change the flags of
    // the value. The string is built from the returned length, so embedded NUL bytes survive. Use
    // pv() to look at a buffer without converting it.
    static std::string text(SV* sv) {
        STRLEN len;
        const char* s = Vesk_sv_2pv_flags(sv, &len, SV_OPT_GMAGIC);
        return std::string(s, len);
    }
    // Reads the buffer as it stands, so the value must already have a string form.
    static std::string pv(SV* sv) { return std::string(SvPVX(sv), SvCUR(sv)); }
    /* Random offsets into random UTF-8 texts against a plain walk. */
    void walk_random_offsets();
    // Copied into VK_utf8cache by walk_random_offsets; the parameterized suite sets it before the
    // call.
    I8 cache_mode = 1;
};

/* ---- numbers from strings ------------------------------------------- */

TEST_F(Conv, IntegerStringCachesExactIntegerOnly) {
    SV* sv = str("42");
    EXPECT_EQ(Vesk_sv_2iv_flags(sv, 0), 42);
    // The absence of both double bits matters here: an integer read of "42" must not cache a
    // double on the way. The Vesk_sv_2nv call below is what adds it.
    EXPECT_EQ(ok_flags(sv), SVf_IOK | SVp_IOK | SVf_POK | SVp_POK);
    EXPECT_GE(SvTYPE(sv), SVt_PVIV);
    EXPECT_EQ(Vesk_sv_2nv(sv), 42.0);
    EXPECT_TRUE(SvNOK(sv));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(Conv, FractionKeepsPrivateIntegerAndExactDouble) {
    SV* sv = str("1.5");
    EXPECT_EQ(Vesk_sv_2iv_flags(sv, 0), 1);
    EXPECT_EQ(SvTYPE(sv), SVt_PVNV);
    // Truncating 1.5 to 1 loses the fraction, so the integer gets only its private flag, while the
    // double represents the text exactly and gets both.
    EXPECT_EQ(ok_flags(sv) & (SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK), SVp_IOK | SVf_NOK | SVp_NOK);
    EXPECT_EQ(SvNVX(sv), 1.5);
}

TEST_F(Conv, NonNumericStringWarnsOncePerValue) {
    SV* sv = str("42abc");
    EXPECT_EQ(Vesk_sv_2iv_flags(sv, 0), 42);
    // Only the prefix "42" was numeric, so neither number may claim to stand for the string: both
    // are cached with private flags alone. Those private flags are still enough for the three
    // reads below to skip the parse and its warning.
    EXPECT_EQ(ok_flags(sv) & (SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK), SVp_IOK | SVp_NOK);
    EXPECT_EQ(only_warning(), "Argument \"42abc\" isn't numeric");
    EXPECT_EQ(Vesk_sv_2iv_flags(sv, 0), 42);
    EXPECT_EQ(Vesk_sv_2nv(sv), 42.0);
    EXPECT_EQ(Vesk_sv_2uv_flags(sv, 0), 42u);
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(Conv, NonNumericWarningNeedsItsCategory) {
    set_warnings(WARNINGS_NONE);
    EXPECT_EQ(Vesk_sv_2nv(str("abc")), 0.0);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(Conv, NonNumericTextIsQuotedPrintably) {
    // The explicit length 5 keeps the trailing NUL in the value. Expected spelling, byte by byte:
    // 0x01 as ^A, z as itself, newline as \n, the backslash doubled, and NUL as \0.
    Vesk_sv_2iv_flags(str(std::string("\x01z\n\\\0", 5)), 0);
    EXPECT_EQ(only_warning(), "Argument \"^Az\\n\\\\\\0\" isn't numeric");
    clear_warnings();
    // A byte with the high bit set is shown as M- followed by its low seven bits: 0xC1 less 0x80
    // is 0x41, the letter A. The delete byte 0x7f becomes ^?.
    Vesk_sv_2iv_flags(str("\xC1" "\x7f"), 0);
    EXPECT_EQ(only_warning(), "Argument \"M-A^?\" isn't numeric");
    clear_warnings();
    Vesk_sv_2iv_flags(str(std::string(100, 'x')), 0);
    const std::string w = only_warning();
    // Long text is cut: of the 100 characters 56 are shown before the dots. The second search
    // proves that a 57th is not.
    EXPECT_NE(w.find(std::string(56, 'x') + "...\""), std::string::npos) << w;
    EXPECT_EQ(w.find(std::string(57, 'x')), std::string::npos) << w;
}

TEST_F(Conv, MessagesNameTheRunningOp) {
    // The first string is the short name and the second the description; the messages here use the
    // description. VK_curop_names is a global pointer, so the test has to set it back to null or
    // later messages would name this op too.
    static const vesk_curop_names add = {"add", "addition (+)", 0};
    VK_curop_names = &add;
    Vesk_sv_2nv(str("x"));
    Vesk_sv_2nv(undef());
    EXPECT_THROW(Vesk_sv_utf8_downgrade(str("\xC4\x80", true), false), conv_croaked);
    VK_curop_names = nullptr;
    // The refused downgrade is reported by throwing, so it adds nothing to the two conversion
    // warnings.
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings()[0], "Argument \"x\" isn't numeric in addition (+)");
    EXPECT_EQ(warnings()[1], "Use of uninitialized value in addition (+)");
    try {
        VK_curop_names = &add;
        Vesk_sv_utf8_downgrade(str("\xC4\x80", true), false);
    } catch (const conv_croaked& e) {
        EXPECT_EQ(e.message, "Wide character in addition (+)");
    }
    VK_curop_names = nullptr;
}

TEST_F(Conv, NonNumericUtf8TextIsShownAsCodePoints) {
    /* Without display options every character shows as \x{...}. */
    Vesk_sv_2nv(str("\xC4\x80z", true));
    EXPECT_EQ(only_warning(), "Argument \"\\x{100}\\x{7a}\" isn't numeric");
}

TEST_F(Conv, SpecialNumericStringsDoNotWarn) {
    EXPECT_EQ(Vesk_sv_2iv_flags(str("0 but true"), 0), 0);
    EXPECT_TRUE(Vesk_sv_2bool(str("0 but true")));
    EXPECT_EQ(Vesk_sv_2nv(str("Inf")), std::numeric_limits<NV>::infinity());
    EXPECT_EQ(Vesk_sv_2nv(str("-infinity")), -std::numeric_limits<NV>::infinity());
    EXPECT_TRUE(std::isnan(Vesk_sv_2nv(str("NaN"))));
    // Infinity saturates at UV_MAX, but that integer does not equal the value, so the public
    // integer flag must stay off.
    SV* inf = str("inf");
    EXPECT_EQ(Vesk_sv_2uv_flags(inf, 0), UV_MAX);
    EXPECT_FALSE(SvIOK(inf));
    EXPECT_EQ(Vesk_sv_2iv_flags(str(" 12 "), 0), 12);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(Conv, LargestUnsignedStringIsExact) {
    // This is 2^64 - 1, which a double could only round to 2^64. The public flag together with
    // SvIsUV shows the digits were kept as an unsigned integer.
    SV* sv = str("18446744073709551615");
    EXPECT_EQ(Vesk_sv_2uv_flags(sv, 0), UV_MAX);
    EXPECT_TRUE(SvIOK(sv));
    EXPECT_TRUE(SvIsUV(sv));
}

TEST_F(Conv, TooNegativeStringKeepsDouble) {
    // One below IV_MIN. The integer saturates and is marked private only, while the double is
    // marked public even though it has rounded to -2^63.
    SV* sv = str("-9223372036854775809");
    EXPECT_EQ(Vesk_sv_2iv_flags(sv, 0), IV_MIN);
    EXPECT_TRUE(SvNOK(sv));
    EXPECT_FALSE(SvIOK(sv));
    EXPECT_TRUE(SvIOKp(sv));
    EXPECT_EQ(SvNVX(sv), -9223372036854775808.0);
}

TEST_F(Conv, DoubleOfLongIntegerStringKeepsExactInteger) {
    // 2^53 + 1, the first positive integer a double cannot hold: it rounds to 2^53. The flags
    // therefore swap roles compared with a fraction, with the integer public and the double
    // private.
    SV* sv = str("9007199254740993");
    EXPECT_EQ(Vesk_sv_2nv(sv), 9007199254740992.0);
    EXPECT_TRUE(SvNOKp(sv));
    EXPECT_FALSE(SvNOK(sv));
    EXPECT_TRUE(SvIOK(sv));
    EXPECT_EQ(SvIVX(sv), 9007199254740993);
}

TEST_F(Conv, DoubleFirstOfTooNegativeStringKeepsItsSign) {
    /* The digits exceed 2^63 while the double rounds to -2^63: the cached
     * integer saturates at IV_MIN instead of wrapping to a positive. */
    SV* sv = str("-9223372036854775809");
    // Unlike the earlier test of this text, the double is asked for first, so the cached integer
    // is a by-product of Vesk_sv_2nv and takes another path.
    EXPECT_EQ(Vesk_sv_2nv(sv), -9223372036854775808.0);
    EXPECT_TRUE(SvIOKp(sv));
    EXPECT_EQ(SvIVX(sv), IV_MIN);
}

TEST_F(Conv, MagicalStringOfIvMaxReadsIvMax) {
    /* A magical value converts afresh each time; the largest IV must not
     * go through the double (which rounds it to 2^63). */
    SV* sv = str("9223372036854775807");
    Vesk_sv_upgrade(sv, SVt_PVMG);
    // Clearing the public string flag leaves the private one, the state of a magical value whose
    // text has been fetched. The magic bit is set by hand with no MAGIC attached, and is taken off
    // again before the value is freed.
    SvFLAGS(sv) = (SvFLAGS(sv) & ~SVf_POK) | SVs_GMG;
    EXPECT_EQ(Vesk_sv_2iv_flags(sv, 0), IV_MAX);
    EXPECT_FALSE(SvIOKp(sv)); /* nothing cached */
    SV* neg = str("-9223372036854775808");
    Vesk_sv_upgrade(neg, SVt_PVMG);
    SvFLAGS(neg) = (SvFLAGS(neg) & ~SVf_POK) | SVs_GMG;
    EXPECT_EQ(Vesk_sv_2iv_flags(neg, 0), IV_MIN);
    SvFLAGS(sv) &= ~SVs_GMG;
    SvFLAGS(neg) &= ~SVs_GMG;
}

TEST_F(Conv, HugeDoubleSaturatesIntegerPrivately) {
    // 1e20 is above UV_MAX, about 1.8e19, so the integer is only the nearest bound and must not be
    // flagged as exact.
    SV* sv = nv(1e20);
    EXPECT_EQ(Vesk_sv_2uv_flags(sv, 0), UV_MAX);
    EXPECT_TRUE(SvIsUV(sv));
    EXPECT_TRUE(SvIOKp(sv));
    EXPECT_FALSE(SvIOK(sv));
}

TEST_F(Conv, DoublesOutsideIntegerRangeConvertWithoutOverflow) {
    const NV inf = std::numeric_limits<NV>::infinity();
    // Positive doubles too big for an IV go through the unsigned range and come back as its bit
    // pattern. So 2^63 fits a UV and reads as IV_MIN, while 2^64, 1e30 and infinity saturate at
    // UV_MAX and read as -1. Negative ones stop at IV_MIN, and NaN gives 0.
    struct { NV in; IV iv; } cases[] = {
        {std::nan(""), 0}, {inf, -1}, {-inf, IV_MIN}, {1e30, -1}, {-1e30, IV_MIN},
        {9223372036854775808.0, IV_MIN}, {18446744073709551616.0, -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(Vesk_sv_2iv_flags(nv(c.in), 0), c.iv) << c.in;
}

TEST_F(Conv, TwoToThe63FromTextReadsUnsigned) {
    /* 2^63 is beyond IV_MAX: it must read back as the unsigned 2^63, never
     * as the bit pattern of IV_MIN. */
    SV* sv = str("9.223372036854775808e18");
    // The text equals 2^63 exactly and a double holds that power of two without loss, which is why
    // the public integer flag is expected even though the text is in exponent form.
    EXPECT_EQ(Vesk_sv_2uv_flags(sv, 0), UV(1) << 63);
    EXPECT_TRUE(SvIsUV(sv));
    EXPECT_TRUE(SvIOK(sv));
}

TEST_F(Conv, SetUnsignedAboveIvMaxIsUnsigned) {
    SV* sv = uv(UV(1) << 63);
    EXPECT_TRUE(SvIOK(sv));
    EXPECT_TRUE(SvIsUV(sv));
    EXPECT_EQ(SvUVX(sv), UV(1) << 63);
    // A small unsigned number fits an IV and is stored as a signed one, so SvIsUV says that a
    // value exceeds IV_MAX, not which setter was called. DecrementCases has to force the flag for
    // this reason.
    SV* small = uv(7);
    EXPECT_FALSE(SvIsUV(small));
}

TEST_F(Conv, SettingNumbersDropsOtherForms) {
    // Starts with a flagged string so that the first setter has both a string form and a UTF-8
    // mark to drop; the second setter then has a double to drop.
    SV* sv = str("abc", true);
    Vesk_sv_setnv(sv, 2.5);
    EXPECT_EQ(ok_flags(sv), SVf_NOK | SVp_NOK);
    EXPECT_FALSE(SvUTF8(sv));
    Vesk_sv_setiv(sv, -3);
    EXPECT_EQ(ok_flags(sv), SVf_IOK | SVp_IOK);
    EXPECT_EQ(SvIVX(sv), -3);
}

TEST_F(Conv, ContainersRefuseNumbers) {
    // The two names differ on purpose: the integer setter reports the description and the double
    // setter the short name, and equal strings would hide a mix-up between them.
    static const vesk_curop_names op = {"i_add", "integer addition (+)", 0};
    SV* av = Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVAV));
    VK_curop_names = &op;
    try {
        Vesk_sv_setiv(av, 1);
        ADD_FAILURE() << "no croak";
    } catch (const conv_croaked& e) {
        EXPECT_EQ(e.message, "Can't coerce ARRAY to integer in integer addition (+)");
    }
    try {
        Vesk_sv_setnv(av, 1.0);
        ADD_FAILURE() << "no croak";
    } catch (const conv_croaked& e) {
        EXPECT_EQ(e.message, "Can't coerce ARRAY to number in i_add");
    }
    VK_curop_names = nullptr;
}

TEST_F(Conv, NumericFormOfPlainValueIsItself) {
    SV* sv = iv(3);
    EXPECT_EQ(Vesk_sv_2num(sv), sv);
}

TEST_F(Conv, ByteAndUtf8StringForms) {
    SV* sv = str("\xC3\xA9", true);
    STRLEN len;
    // The order matters: the byte form is taken first, and asking for the UTF-8 form afterwards
    // must still bring back both bytes and leave the flag on.
    EXPECT_EQ(std::string(Vesk_sv_2pvbyte(sv, &len)), "\xE9");
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(std::string(Vesk_sv_2pvutf8(sv, &len)), "\xC3\xA9");
    EXPECT_EQ(len, 2u);
    EXPECT_TRUE(SvUTF8(sv));
}

TEST_F(Conv, UndefinedNumberWarnsAndIsZero) {
    EXPECT_EQ(Vesk_sv_2iv_flags(undef(), 0), 0);
    EXPECT_EQ(only_warning(), "Use of uninitialized value");
    clear_warnings();
    EXPECT_EQ(Vesk_sv_2nv(undef()), 0.0);
    EXPECT_EQ(only_warning(), "Use of uninitialized value");
}

TEST_F(Conv, LooksLikeNumber) {
    EXPECT_TRUE(Vesk_looks_like_number(str(" 12 ")));
    EXPECT_FALSE(Vesk_looks_like_number(str("12abc")));
    EXPECT_TRUE(Vesk_looks_like_number(iv(3)));
    EXPECT_FALSE(Vesk_looks_like_number(undef()));
}

/* ---- string form ---------------------------------------------------- */

TEST_F(Conv, NumbersPrintInTheirShortestForms) {
    // Doubles print with at most 15 significant digits. 123456789012345 has exactly 15 and stays
    // plain, while 1e15 would need 16 and switches to an exponent. At the small end 0.0001 is the
    // last plain power of ten, and 0.00001 becomes 1e-05.
    struct { SV* sv; const char* text; } cases[] = {
        {iv(-5), "-5"},
        {iv(0), "0"},
        {iv(IV_MIN), "-9223372036854775808"},
        {iv(IV_MAX), "9223372036854775807"},
        {uv(UV_MAX), "18446744073709551615"},
        {nv(0.1), "0.1"},
        {nv(1e21), "1e+21"},
        {nv(1.0 / 3), "0.333333333333333"},
        {nv(1e15), "1e+15"},
        {nv(123456789012345.0), "123456789012345"},
        {nv(-0.0), "-0"},
        {nv(0.0001), "0.0001"},
        {nv(0.00001), "1e-05"},
        {nv(2.5), "2.5"},
        {nv(-1.5e-300), "-1.5e-300"},
        {nv(std::numeric_limits<NV>::infinity()), "inf"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(text(c.sv), c.text);
        EXPECT_TRUE(SvPOK(c.sv)) << c.text;
    }
}

TEST_F(Conv, DoubleTextMatchesFifteenDigitG) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 500; ++i) {
        // Random bit patterns rather than random numbers, so that exponents over the whole range,
        // both signs and subnormals can turn up. NaNs are skipped because the C standard leaves
        // their printed text partly to the implementation.
        U64 bits = rng();
        NV d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isnan(d))
            continue;
        char want[64];
        std::snprintf(want, sizeof want, "%.15g", d);
        EXPECT_EQ(text(nv(d)), want);
    }
}

TEST_F(Conv, IntegerTextMatchesDecimalFormatting) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 500; ++i) {
        // The random shift spreads the magnitudes: unshifted values mostly have 18 or 19 digits,
        // while a shift by 60 leaves only -8 to 7. Without it short numbers would hardly ever be
        // tried.
        IV v = IV(rng()) >> (rng() % 64);
        EXPECT_EQ(text(iv(v)), std::to_string(v));
    }
    /* Around every power of ten, where the digit count changes. */
    for (UV p = 1; p <= UV(1e19); p *= 10) {
        for (UV u : {p - 1, p, p + 1}) {
            EXPECT_EQ(text(uv(u)), std::to_string(u));
            // Beyond IV_MAX the value has no negative counterpart to test through iv(), so 10^19
            // and its neighbours are checked as unsigned only.
            if (u <= UV(IV_MAX)) {
                EXPECT_EQ(text(iv(-IV(u))), std::to_string(-IV(u)));
            }
        }
        // Leaves before the multiplication can wrap. 10^18 is still below UV_MAX / 10 and steps on
        // to 10^19; 10^19 is above it, and ten times that does not fit in 64 bits.
        if (p > UV_MAX / 10)
            break;
    }
}

TEST_F(Conv, UndefinedStringIsEmptyOrNull) {
    // Starts at 99 so that the zero below proves the conversion wrote the length even though it
    // returned null.
    STRLEN len = 99;
    EXPECT_EQ(Vesk_sv_2pv_flags(undef(), &len, SV_OPT_UNDEF_NULL), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(warnings().empty());
    EXPECT_STREQ(Vesk_sv_2pv_flags(undef(), &len, 0), "");
    EXPECT_EQ(only_warning(), "Use of uninitialized value");
}

TEST_F(Conv, ReferencePrintsTypeAndAddress) {
    SV* target = undef();
    SV* ref = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_sv_upgrade(ref, SVt_IV);
    // The reference is put together by hand and takes no count on its target. It must be detached
    // at the end of the test, or freeing it would drop a count that belongs to the mortal target.
    SvRV_set(ref, target);
    SvROK_on(ref);
    char want[64];
    std::snprintf(want, sizeof want, "SCALAR(0x%lx)", (unsigned long)(uintptr_t)target);
    EXPECT_EQ(text(ref), want);
    EXPECT_FALSE(SvPOK(ref));
    /* The text is not cached: a reference stays a reference. */
    EXPECT_TRUE(SvROK(ref));
    /* Numerically a reference is its referent's address. */
    EXPECT_EQ(Vesk_sv_2uv_flags(ref, 0), UV((uintptr_t)target));
    SvROK_off(ref);
    SvRV_set(ref, nullptr);
}

TEST_F(Conv, AnonymousPackagePrintsAnon) {
    SV* target = undef();
    Vesk_sv_upgrade(target, SVt_PVMG);
    // A stash that was never given a name, which is what makes the text say __ANON__. Like the
    // reference, it is linked without taking a count, so the object flag and the stash pointer are
    // undone before the mortals go.
    SV* stash = Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVHV));
    SvSTASH_set(target, (HV*)stash);
    SvOBJECT_on(target);
    SV* ref = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_sv_upgrade(ref, SVt_IV);
    SvRV_set(ref, target);
    SvROK_on(ref);
    SvUTF8_on(ref);
    char want[80];
    std::snprintf(want, sizeof want, "__ANON__=SCALAR(0x%lx)", (unsigned long)(uintptr_t)target);
    EXPECT_EQ(text(ref), want);
    EXPECT_TRUE(SvUTF8(ref)); /* left as it was */
    SvOBJECT_off(target);
    SvSTASH_set(target, nullptr);
    SvROK_off(ref);
    SvRV_set(ref, nullptr);
}

/* A get hook that counts: each read of the value sees the next integer. */
IV magic_counter = 0;
// Sits in the first slot of the table, the get hook. It stores an integer, which drops the text
// formatted by the previous read.
int count_up(SV* sv, MAGIC*) {
    Vesk_sv_setiv(sv, ++magic_counter);
    return 0;
}
MGVTBL counting_vtbl = {count_up, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(Conv, MagicalValueFormatsAfreshOnEveryRead) {
    SV* sv = undef();
    Vesk_sv_magicext(sv, nullptr, '~', &counting_vtbl, nullptr, 0);
    // The first read increments before it stores, so it gives 7. The four conversions below then
    // see 7, 8, 9 and 10, which proves that each runs the hook exactly once.
    magic_counter = 6;
    EXPECT_EQ(text(sv), "7");
    // The text is marked private only. With the public flag on, a later read could take it for the
    // current value and miss the hook.
    EXPECT_TRUE(SvPOKp(sv));
    EXPECT_FALSE(SvPOK(sv));
    EXPECT_EQ(text(sv), "8");
    // The integer conversion runs the hook only when asked by flag; Vesk_sv_2nv takes no flags and
    // runs it by itself.
    EXPECT_EQ(Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC), 9);
    EXPECT_EQ(Vesk_sv_2nv(sv), 10.0);
}

TEST_F(Conv, CopypvCarriesUtf8Flag) {
    SV* dst = undef();
    Vesk_sv_copypv(dst, str("\xC3\xA9", true));
    EXPECT_EQ(pv(dst), "\xC3\xA9");
    EXPECT_TRUE(SvUTF8(dst));
    // The destination still carries the UTF-8 mark of the first copy, so this one has to clear it,
    // not merely refrain from setting it.
    Vesk_sv_copypv(dst, iv(12));
    EXPECT_EQ(pv(dst), "12");
    EXPECT_FALSE(SvUTF8(dst));
}

/* ---- truth ---------------------------------------------------------- */

TEST_F(Conv, TruthTable) {
    // Among strings only the empty one and exactly "0" are false. "00", "0.0" and "0E0" are true
    // although they equal zero as numbers, so truth of a string must not be decided by its numeric
    // value.
    struct { SV* sv; bool truth; const char* what; } cases[] = {
        {str(""), false, "empty"},
        {str("0"), false, "0"},
        {str("00"), true, "00"},
        {str("0.0"), true, "0.0"},
        {str("0E0"), true, "0E0"},
        {str(" "), true, "blank"},
        {str("a"), true, "a"},
        {iv(0), false, "integer 0"},
        {iv(-1), true, "integer -1"},
        {nv(0.0), false, "double 0"},
        {nv(-0.0), false, "double -0"},
        {nv(0.5), true, "double 0.5"},
        {undef(), false, "undef"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Vesk_sv_2bool(c.sv), c.truth) << c.what;
    EXPECT_TRUE(warnings().empty());
}

/* ---- UTF-8 form ----------------------------------------------------- */

TEST_F(Conv, UpgradeEncodesHighBytes) {
    SV* sv = str("A\xE9");
    // The result is the new length in bytes: A stays one byte and 0xE9 becomes two. The terminator
    // has to move along with the end, hence the check at index 3.
    EXPECT_EQ(Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC, 0), 3u);
    EXPECT_EQ(pv(sv), "A\xC3\xA9");
    EXPECT_TRUE(SvUTF8(sv));
    EXPECT_EQ(SvPVX(sv)[3], '\0');
}

TEST_F(Conv, UpgradeInPlaceWhenBufferIsLargeEnough) {
    SV* sv = str("\xFFx\x80");
    // The text grows from 3 to 5 bytes, 0xFF and 0x80 each becoming two. With 64 bytes reserved
    // there is no need for a new buffer, so the pointer must not change.
    Vesk_sv_grow(sv, 64);
    const char* before = SvPVX(sv);
    Vesk_sv_utf8_upgrade_flags_grow(sv, 0, 0);
    EXPECT_EQ(SvPVX(sv), before);
    EXPECT_EQ(pv(sv), "\xC3\xBFx\xC2\x80");
}

TEST_F(Conv, UpgradeOfAsciiOnlySetsFlagAndLeavesExtraRoom) {
    SV* sv = str("abc");
    EXPECT_EQ(Vesk_sv_utf8_upgrade_flags_grow(sv, 0, 0), 3u);
    EXPECT_TRUE(SvUTF8(sv));
    // The last argument asks for spare room beyond the encoded text, counted from the length after
    // the upgrade.
    SV* with_room = str("\xE9");
    Vesk_sv_utf8_upgrade_flags_grow(with_room, 0, 100);
    EXPECT_GE(SvLEN(with_room), SvCUR(with_room) + 100);
}

TEST_F(Conv, UpgradeOfNumberStringifiesFirst) {
    SV* sv = iv(255);
    Vesk_sv_utf8_upgrade_flags_grow(sv, 0, 0);
    EXPECT_EQ(pv(sv), "255");
    EXPECT_TRUE(SvUTF8(sv));
}

TEST_F(Conv, DowngradeRoundTripsAndRefusesWideCharacters) {
    SV* sv = str("A\xC3\xA9", true);
    EXPECT_TRUE(Vesk_sv_utf8_downgrade(sv, false));
    EXPECT_EQ(pv(sv), "A\xE9");
    EXPECT_FALSE(SvUTF8(sv));

    SV* wide = str("x\xC4\x80", true); /* U+0100 */
    // U+0100 does not fit in a byte. With true the refusal is only a return value, and the string
    // must come out untouched, since the same value is used again below to see the croak.
    EXPECT_FALSE(Vesk_sv_utf8_downgrade(wide, true));
    EXPECT_EQ(pv(wide), "x\xC4\x80");
    EXPECT_TRUE(SvUTF8(wide));
    try {
        Vesk_sv_utf8_downgrade(wide, false);
        ADD_FAILURE() << "no croak";
    } catch (const conv_croaked& e) {
        EXPECT_EQ(e.message, "Wide character");
    }
}

TEST_F(Conv, DecodeChecksAndFlags) {
    SV* sv = str("\xC3\xA9");
    EXPECT_TRUE(Vesk_sv_utf8_decode(sv));
    EXPECT_TRUE(SvUTF8(sv));
    // Pure ASCII is valid but reads the same either way, so decoding succeeds without setting the
    // flag. A lone lead byte, as in the last case, is refused.
    SV* ascii = str("abc");
    EXPECT_TRUE(Vesk_sv_utf8_decode(ascii));
    EXPECT_FALSE(SvUTF8(ascii));
    EXPECT_FALSE(Vesk_sv_utf8_decode(str("\xC3")));
}

TEST_F(Conv, EncodeKeepsBytesAsBytes) {
    SV* sv = str("\xE9");
    Vesk_sv_utf8_encode(sv);
    EXPECT_EQ(pv(sv), "\xC3\xA9");
    // Same bytes as an upgrade but without the flag: the value now holds two one-byte characters
    // instead of one encoded character.
    EXPECT_FALSE(SvUTF8(sv));
    SV* ro = str("x");
    SvREADONLY_on(ro);
    EXPECT_THROW(Vesk_sv_utf8_encode(ro), conv_croaked);
    SvREADONLY_off(ro);
}

/* ---- lengths and the offset cache ----------------------------------- */

/* Character i of a random UTF-8 text is 1 to 4 bytes long. */
std::string random_utf8(std::mt19937& rng, size_t chars) {
    static const char* forms[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string s;
    for (size_t i = 0; i < chars; ++i)
        s += forms[rng() % 4];
    return s;
}

/* The byte offset of character n by a plain walk, clamped at the end. */
STRLEN naive_u2b(const std::string& s, STRLEN n) {
    STRLEN pos = 0;
    while (n-- && pos < s.size())
        pos += VK_utf8skip[U8(s[pos])];
    return pos < s.size() ? pos : s.size();
}

// Counts the characters that start before byte b, so b should be a character boundary inside s.
// For a two-byte character followed by a three-byte one, b = 2 gives 1 and b = 5 gives 2, but b =
// 3, in the middle of the second, also gives 2.
STRLEN naive_b2u(const std::string& s, STRLEN b) {
    STRLEN chars = 0;
    for (STRLEN pos = 0; pos < b; pos += VK_utf8skip[U8(s[pos])])
        ++chars;
    return chars;
}

// Returns a view into the buffer owned by the cache magic, or null if the string has none. It
// holds two pairs, the larger offset first; the test below reads elements 1 and 3 on ASCII text,
// where byte and character offsets are equal.
const STRLEN* cache_pairs(SV* sv) {
    MAGIC* mg = Vesk_mg_find(sv, 'w');
    return mg ? (const STRLEN*)mg->mg_ptr : nullptr;
}

TEST_F(Conv, ByteAndCharacterLengths) {
    SV* sv = str("\xC3\xA9\xC3\xA9\xC3\xA9", true);
    EXPECT_EQ(Vesk_sv_len(sv), 6u);
    EXPECT_EQ(Vesk_sv_len_utf8(sv), 3u);
    MAGIC* mg = Vesk_mg_find(sv, 'w');
    ASSERT_NE(mg, nullptr);
    EXPECT_EQ(mg->mg_len, 3);
    /* The second answer comes from the cache: make the cache say 7 and
     * see it answer 7. */
    mg->mg_len = 7;
    EXPECT_EQ(Vesk_sv_len_utf8(sv), 7u);
    /* Assignment empties the cache. */
    Vesk_sv_setpvn(sv, "\xC3\xA9", 2);
    SvUTF8_on(sv);
    SvSETMAGIC(sv);
    EXPECT_EQ(Vesk_sv_len_utf8(sv), 1u);
    EXPECT_EQ(Vesk_sv_len(nullptr), 0u);
    EXPECT_EQ(Vesk_sv_len_utf8(nullptr), 0u);
}

TEST_F(Conv, ReadOnlyStringsGetNoCache) {
    SV* sv = str("\xC3\xA9x", true);
    SvREADONLY_on(sv);
    EXPECT_EQ(Vesk_sv_len_utf8(sv), 2u);
    // Both arguments are rewritten in place from characters to bytes: skipping the two-byte
    // character gives offset 2, and the x after it has length 1. The answers must be right
    // although nothing may be attached to the value.
    I32 off = 1, len = 1;
    Vesk_sv_pos_u2b(sv, &off, &len);
    EXPECT_EQ(off, 2);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(Vesk_mg_find(sv, 'w'), nullptr);
    SvREADONLY_off(sv);
}

TEST_F(Conv, OffsetsOfEmptyAndPastTheEnd) {
    I32 off = 3, len = 2;
    Vesk_sv_pos_u2b(str("", true), &off, &len);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(len, 0);

    SV* sv = str("\xC3\xA9\xC3\xA9", true);
    EXPECT_EQ(Vesk_sv_pos_u2b_flags(sv, 10, nullptr, SV_OPT_FETCH), 4u);
    /* The clamped offset is no point of the string: the end still reads
     * back as the character length. */
    I32 b = 4;
    Vesk_sv_pos_b2u(sv, &b);
    EXPECT_EQ(b, 2);
    // A byte offset past the end is an error, not clamped as a character offset is: the string has
    // 4 bytes and 5 croaks.
    I32 bad = 5;
    EXPECT_THROW(Vesk_sv_pos_b2u(sv, &bad), conv_croaked);
}

TEST_F(Conv, CacheKeepsTheMostEvenPairs) {
    // A pair of offsets is scored by the sum of the squares of the three gaps it leaves in the 100
    // bytes, lower being better. Offsets 10 and 20 leave 10, 10 and 80, so 100 + 100 + 6400 =
    // 6600.
    SV* sv = str(std::string(100, 'a'), true);
    Vesk_sv_pos_u2b_flags(sv, 10, nullptr, SV_OPT_FETCH);
    Vesk_sv_pos_u2b_flags(sv, 20, nullptr, SV_OPT_FETCH);
    const STRLEN* c = cache_pairs(sv);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[1], 20u);
    EXPECT_EQ(c[3], 10u);
    // Keeping 15 and 20 would leave gaps of 15, 5 and 80, which is 6650, and 10 with 15 is worse
    // still at 7350, so the old pairs stay.
    Vesk_sv_pos_u2b_flags(sv, 15, nullptr, SV_OPT_FETCH); /* 6650 is no better than 6600 */
    EXPECT_EQ(c[1], 20u);
    EXPECT_EQ(c[3], 10u);
    // Offsets 20 and 60 leave 20, 40 and 40, which is 3600; 10 and 60 would give 4200. So 10 is
    // the one dropped.
    Vesk_sv_pos_u2b_flags(sv, 60, nullptr, SV_OPT_FETCH); /* 3600 beats 6600 and 4200 */
    EXPECT_EQ(c[1], 60u);
    EXPECT_EQ(c[3], 20u);
}

/* Random UTF-8 texts, random character and byte offsets, every answer
 * checked against a plain walk; run with the cache on and with the
 * cache's own self-check on (which croaks on any disagreement). */
class ConvCacheModes : public Conv, public ::testing::WithParamInterface<int> {};

TEST_P(ConvCacheModes, CachedOffsetsAgreeWithNaiveWalk) {
    cache_mode = I8(GetParam());
    // In self-check mode a disagreement arrives as a croak, not as a wrong number, so it is caught
    // here and reported with its message.
    try {
        walk_random_offsets();
    } catch (const conv_croaked& e) {
        ADD_FAILURE() << e.message;
    }
}

void Conv::walk_random_offsets() {
    ENTER;
    // Must come before the assignment: it records the old mode, which LEAVE puts back after the
    // last round.
    Vesk_save_I8(&VK_utf8cache);
    VK_utf8cache = cache_mode;
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        const size_t chars = 1 + rng() % 200;
        const std::string s = random_utf8(rng, chars);
        SV* sv = str(s, true);
        if (round % 2)
            Vesk_sv_len_utf8(sv); /* half the runs know the length */
        for (int q = 0; q < 60; ++q) {
            // Reaches up to two characters past the end, so that clamping is tested together with
            // the cache.
            const STRLEN u = rng() % (chars + 3);
            STRLEN len = rng() % 5;
            // The length goes in as characters and comes back as bytes. Taking the difference of
            // two clamped walks also covers a range that starts inside the text and runs over its
            // end, where only the remaining bytes count.
            const STRLEN want_len = naive_u2b(s, u + len) - naive_u2b(s, u);
            EXPECT_EQ(Vesk_sv_pos_u2b_flags(sv, u, &len, SV_OPT_FETCH), naive_u2b(s, u));
            EXPECT_EQ(len, want_len);
            /* A byte offset at a character boundary. */
            const STRLEN b = naive_u2b(s, rng() % (chars + 1));
            I32 off = I32(b);
            Vesk_sv_pos_b2u(sv, &off);
            EXPECT_EQ(STRLEN(off), naive_b2u(s, b)) << "round " << round << " byte " << b;
        }
        EXPECT_EQ(Vesk_sv_len_utf8(sv), chars);
    }
    LEAVE;
}

INSTANTIATE_TEST_SUITE_P(CacheOnAndSelfChecked, ConvCacheModes, ::testing::Values(1, -1));

TEST_F(Conv, SelfCheckCatchesCorruptCache) {
    SV* sv = str("\xC3\xA9\xC3\xA9\xC3\xA9", true);
    Vesk_sv_len_utf8(sv);
    // Plants a wrong length where the true one is 3; only the self-check mode compares the cached
    // number with a fresh count.
    Vesk_mg_find(sv, 'w')->mg_len = 5;
    ENTER;
    VK_utf8cache = -1;
    try {
        Vesk_sv_len_utf8(sv);
        ADD_FAILURE() << "no panic";
    } catch (const conv_croaked& e) {
        // Searching backwards from position 0 succeeds only if the message starts with this text;
        // what follows it is left open.
        EXPECT_EQ(e.message.rfind("panic: sv_len_utf8 cache 5 real 3 for ", 0), 0u) << e.message;
    }
    EXPECT_EQ(VK_utf8cache, 0); /* off for the rest of the scope */
    // Leaving the scope brings back the mode that held before the panic, here -1. That mode was
    // assigned directly, not saved, so the test itself has to return to 1 for the tests that
    // follow.
    LEAVE;
    EXPECT_EQ(VK_utf8cache, -1);
    VK_utf8cache = 1;
}

TEST_F(Conv, CacheOffGivesWalkedAnswers) {
    VK_utf8cache = 0;
    SV* sv = str("\xC3\xA9z", true);
    EXPECT_EQ(Vesk_sv_len_utf8(sv), 2u);
    EXPECT_EQ(Vesk_sv_pos_u2b_flags(sv, 1, nullptr, SV_OPT_FETCH), 2u);
    EXPECT_EQ(Vesk_mg_find(sv, 'w'), nullptr);
    VK_utf8cache = 1;
}

/* ---- comparison ----------------------------------------------------- */

TEST_F(Conv, EqualityAcrossEncodings) {
    EXPECT_TRUE(Vesk_sv_eq(str("\xE9"), str("\xC3\xA9", true)));
    EXPECT_TRUE(Vesk_sv_eq(str("\xC3\xA9", true), str("\xE9")));
    // The bytes are identical, but the flagged string is one character and the other is two.
    EXPECT_FALSE(Vesk_sv_eq(str("\xC4\x80", true), str("\xC4\x80")));
    EXPECT_TRUE(Vesk_sv_eq(str("abc"), str("abc")));
    EXPECT_FALSE(Vesk_sv_eq(str("abc"), str("abd")));
    // A null pointer counts as an empty string here, and in the ordering test below it sorts
    // before any non-empty one.
    EXPECT_TRUE(Vesk_sv_eq(nullptr, str("")));
    EXPECT_TRUE(Vesk_sv_eq(iv(10), str("10")));
}

TEST_F(Conv, CmpOrdersBytesThenLength) {
    EXPECT_EQ(Vesk_sv_cmp(str("a"), str("ab")), -1);
    EXPECT_EQ(Vesk_sv_cmp(str("ab"), str("a")), 1);
    EXPECT_EQ(Vesk_sv_cmp(str(""), str("a")), -1);
    EXPECT_EQ(Vesk_sv_cmp(str(""), str("")), 0);
    EXPECT_EQ(Vesk_sv_cmp(str("\xFF"), str("a")), 1); /* unsigned bytes */
    EXPECT_EQ(Vesk_sv_cmp(nullptr, str("x")), -1);
    /* Latin-1 e-acute against UTF-8 U+0100: compared as characters. */
    EXPECT_EQ(Vesk_sv_cmp(str("\xE9"), str("\xC4\x80", true)), -1);
    EXPECT_EQ(Vesk_sv_cmp(str("\xE9"), str("\xC3\xA9", true)), 0);
}

/* Gives the value a cached collation key of the current generation. */
void plant_key(SV* sv, const std::string& key) {
    MAGIC* mg = Vesk_sv_magicext(sv, nullptr, 'o', &VK_vtbl_collxfrm, nullptr, 0);
    char* buf = (char*)Vesk_safesysmalloc(sizeof(U32) + key.size() + 1);
    std::memcpy(buf, &VK_collation_ix, sizeof(U32));
    std::memcpy(buf + sizeof(U32), key.c_str(), key.size() + 1);
    mg->mg_ptr = buf;
    mg->mg_len = I32(key.size());
}

TEST_F(Conv, LocaleCmpOrdersByKeysThenBytes) {
    const bool saved = VK_collation_standard;
    VK_collation_standard = false;
    SV* b = str("b");
    SV* a = str("a");
    plant_key(b, "k");
    plant_key(a, "k");
    /* Keys that collate equal are ordered by their bytes. */
    EXPECT_EQ(Vesk_sv_cmp_locale(b, a), 1);
    EXPECT_EQ(Vesk_sv_cmp_locale(a, b), -1);
    // The keys run against the bytes: "z" gets the lower key and "a" the higher one. Only then
    // does -1 prove that the keys were used, and the last comparison, with the keys switched off,
    // turns round to 1.
    SV* z = str("z");
    SV* y = str("a");
    plant_key(z, "a");
    plant_key(y, "b");
    EXPECT_EQ(Vesk_sv_cmp_locale(z, y), -1); /* the keys decide */
    STRLEN len = 0;
    const char* planted = Vesk_sv_collxfrm(z, &len);
    EXPECT_EQ(std::string(planted, len), "a");
    /* A key of another generation is made again. */
    ++VK_collation_ix;
    const char* key = Vesk_sv_collxfrm(z, &len);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(Vesk_sv_collxfrm(z, &len), key); /* and then cached */
    VK_collation_standard = true;
    EXPECT_EQ(Vesk_sv_cmp_locale(z, y), 1); /* the standard locale compares bytes */
    VK_collation_standard = saved;
}

/* ---- ++ and -- ------------------------------------------------------- */

TEST_F(Conv, MagicIncrementOfLettersAndDigits) {
    // Works from the right with a carry: z wraps to a, Z to A and 9 to 0, each keeping its kind. A
    // carry out of the first character adds one more of that kind, so "zz99" turns into "aa00"
    // with an extra a in front, and "Zz" gains a capital.
    struct { const char* from; const char* to; } cases[] = {
        {"az", "ba"}, {"Az", "Ba"}, {"zz", "aaa"}, {"a9", "b0"}, {"Zz", "AAa"},
        {"zz99", "aaa00"}, {"99", "100"}, {"a", "b"}, {"Zz9", "AAa0"},
    };
    for (auto& c : cases) {
        SV* sv = str(c.from);
        Vesk_sv_inc(sv);
        EXPECT_EQ(pv(sv), c.to) << c.from;
        EXPECT_TRUE(SvPOK(sv));
    }
}

TEST_F(Conv, IncrementOfOtherStringsIsNumeric) {
    // Not letters followed by digits, so the text increment does not apply: the numeric value 0 is
    // used and the result is a double.
    SV* sv = str("a-1");
    Vesk_sv_inc(sv);
    EXPECT_TRUE(SvNOK(sv));
    EXPECT_EQ(SvNVX(sv), 1.0);

    SV* num = str("-41");
    Vesk_sv_inc(num);
    EXPECT_TRUE(SvIOK(num));
    EXPECT_EQ(SvIVX(num), -40);

    SV* frac = str("1.5");
    Vesk_sv_inc(frac);
    EXPECT_EQ(SvNVX(frac), 2.5);

    // Incrementing an empty string gives an integer, while decrementing one, tested further down,
    // gives a double.
    SV* empty = str("");
    Vesk_sv_inc(empty);
    EXPECT_EQ(ok_flags(empty), SVf_IOK | SVp_IOK);
    EXPECT_EQ(SvIVX(empty), 1);

    SV* u = undef();
    Vesk_sv_inc(u);
    EXPECT_EQ(SvIVX(u), 1);
    EXPECT_TRUE(SvIOK(u));
}

TEST_F(Conv, IncrementAtIntegerEdges) {
    // The climb goes through three representations: past IV_MAX the number carries on as unsigned,
    // and past UV_MAX as a double, here exactly 2^64.
    SV* sv = iv(IV_MAX);
    Vesk_sv_inc(sv);
    EXPECT_TRUE(SvIsUV(sv));
    EXPECT_EQ(SvUVX(sv), UV(1) << 63);
    SV* top = uv(UV_MAX);
    Vesk_sv_inc(top);
    EXPECT_TRUE(SvNOK(top));
    EXPECT_EQ(SvNVX(top), 18446744073709551616.0);

    // At 2^53 adding 1 falls halfway between two doubles and rounds back to the same value, so the
    // increment changes nothing and the warning is the only sign of it.
    SV* big = nv(9007199254740992.0);
    Vesk_sv_inc(big);
    EXPECT_EQ(SvNVX(big), 9007199254740992.0);
    EXPECT_EQ(only_warning(), "Lost precision when incrementing 9007199254740992.000000 by 1");
}

TEST_F(Conv, DoubleOneIncrementsAsIntegerButDecrementsAsDouble) {
    SV* a = nv(1.0);
    Vesk_sv_inc(a);
    EXPECT_TRUE(SvIOK(a));
    EXPECT_EQ(SvIVX(a), 2);
    SV* b = nv(1.0);
    Vesk_sv_dec(b);
    EXPECT_TRUE(SvNOK(b));
    EXPECT_FALSE(SvIOK(b));
    EXPECT_EQ(SvNVX(b), 0.0);
}

TEST_F(Conv, DecrementCases) {
    // There is no text decrement to mirror the increment: "aa" counts as 0 and becomes -1.0. The
    // warnings are cleared so that they do not mix with those of the later cases.
    SV* aa = str("aa");
    Vesk_sv_dec(aa);
    EXPECT_TRUE(SvNOK(aa));
    EXPECT_EQ(SvNVX(aa), -1.0);
    clear_warnings();

    SV* empty = str("");
    Vesk_sv_dec(empty);
    EXPECT_TRUE(SvNOK(empty));
    EXPECT_EQ(SvNVX(empty), -1.0);

    SV* u = undef();
    Vesk_sv_dec(u);
    EXPECT_TRUE(SvIOK(u));
    EXPECT_EQ(SvIVX(u), -1);

    SV* zero = uv(0);
    // uv(0) is stored as signed, so the flag is forced to reach the unsigned branch. Taking 1 from
    // an unsigned zero must switch to a signed -1 instead of wrapping round to UV_MAX.
    SvIsUV_on(zero);
    Vesk_sv_dec(zero);
    EXPECT_FALSE(SvIsUV(zero));
    EXPECT_EQ(SvIVX(zero), -1);

    SV* big = uv(UV_MAX);
    Vesk_sv_dec(big);
    EXPECT_TRUE(SvIsUV(big));
    EXPECT_EQ(SvUVX(big), UV_MAX - 1);

    clear_warnings();
    // There is no integer below IV_MIN, so the result moves to a double. Beyond -2^63 doubles lie
    // 2048 apart, so the subtracted 1 is lost and the warning says so.
    SV* min = iv(IV_MIN);
    Vesk_sv_dec(min);
    EXPECT_TRUE(SvNOK(min));
    EXPECT_EQ(SvNVX(min), -9223372036854775808.0);
    EXPECT_EQ(only_warning(),
              "Lost precision when decrementing -9223372036854775808.000000 by 1");
}

TEST_F(Conv, IncrementOfPlainReferenceCountsOnFromTheAddress) {
    SV* target = Vesk_newSV(0);
    // The reference takes over the only count on target, which is why target is not mortal. The
    // address is noted before the increment because the value stops being a reference there;
    // afterwards it serves only as a number.
    SV* ref = Vesk_sv_2mortal(Vesk_newRV_noinc(target));
    const IV address = IV(reinterpret_cast<uintptr_t>(target));
    Vesk_sv_inc(ref);
    EXPECT_FALSE(SvROK(ref));
    EXPECT_TRUE(SvIOK(ref));
    EXPECT_EQ(SvIVX(ref), address + 1);
}

TEST_F(Conv, IncrementOfReadOnlyDies) {
    SV* sv = iv(1);
    SvREADONLY_on(sv);
    try {
        Vesk_sv_inc(sv);
        ADD_FAILURE() << "no croak";
    } catch (const conv_croaked& e) {
        EXPECT_EQ(e.message, "Modification of a read-only value attempted");
    }
    EXPECT_THROW(Vesk_sv_dec(sv), conv_croaked);
    SvREADONLY_off(sv);
    // Neither refused call may have changed the number before it croaked.
    EXPECT_EQ(SvIVX(sv), 1);
}

} // namespace

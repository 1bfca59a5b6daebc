/* The formatting engine: directives, flags, vectors, indexes, UTF-8. */
#include <random>
#include "fmt_fixture.h"

using namespace fmt_test;

namespace {

// One pattern with its arguments and the output alone. Warnings are left out because the table
// mixes valid directives with invalid ones and ones short of arguments.
struct Case {
    const char* pat;
    std::vector<Val*> args;
    std::string want;
};

class Sprintf : public FmtEnv {};

// Plain directives take arguments in order, so "%-*.*s|" reads width 6, precision 2 and then the
// string. An explicit index does not move that position: "%2$s %s" prints the second argument and
// then the first. A width of -5 from an argument means '-' with width 5, and a negative precision
// counts as none given.
TEST_F(Sprintf, DirectiveTableInValueArrayMode) {
    // The h size keeps 16 bits: 70000 - 65536 = 4464, and 65537 gives 1. An integer precision
    // switches the zero fill off, so "%05.2d" of 3 is "   03", and '-' beats '0' as well. Strings
    // do take the zero fill. -0.0 is not below zero and prints "0", while -0.4 rounds to "-0".
    const Case cases[] = {
        /* %.0f rounds exact halves to even, keeps the sign of a negative */
        {"%.0f", {N(0.5)}, "0"}, {"%.0f", {N(1.5)}, "2"}, {"%.0f", {N(2.5)}, "2"},
        {"%.0f", {N(-0.4)}, "-0"}, {"%.0f", {N(-0.0)}, "0"},
        {"%.0f", {N(4503599627370497.0)}, "4503599627370497"},
        {"%.0f", {N(18014398509481988.0)}, "18014398509481988"},
        /* %% takes width, '-', fill and a precision */
        {"%5%", {}, "    %"}, {"%-3%|", {}, "%  |"}, {"%.0%", {}, ""}, {"%05%", {}, "0000%"},
        /* integer conversions and the alternate form */
        {"%#x", {I(0)}, "0"}, {"%#x", {I(255)}, "0xff"}, {"%#X", {I(255)}, "0XFF"},
        {"%#o", {I(8)}, "010"}, {"%#o", {I(0)}, "0"}, {"%#.0o", {I(0)}, "0"},
        {"%.0d", {I(0)}, ""}, {"%.0x", {I(0)}, ""}, {"%#b", {I(5)}, "0b101"}, {"%#B", {I(5)}, "0B101"},
        {"%b", {I(0)}, "0"}, {"%o", {I(8)}, "10"}, {"%x", {I(-1)}, "ffffffffffffffff"},
        {"%u", {I(-1)}, "18446744073709551615"}, {"%d", {I(IV_MIN)}, "-9223372036854775808"},
        {"%i", {I(42)}, "42"}, {"%D", {I(-7)}, "-7"}, {"%U", {I(7)}, "7"}, {"%O", {I(8)}, "10"},
        {"%hd", {I(70000)}, "4464"}, {"%hu", {I(65537)}, "1"}, {"%ld", {I(1LL << 40)}, "1099511627776"},
        {"%qd", {I(5)}, "5"}, {"%lld", {I(5)}, "5"}, {"%Vd", {I(5)}, "5"},
        /* sign, fill and justification */
        {"%05d", {I(-3)}, "-0003"}, {"%-5d|", {I(-3)}, "-3   |"}, {"% +d", {I(3)}, "+3"},
        {"%+ d", {I(3)}, "+3"}, {"% d", {I(3)}, " 3"}, {"%05.2d", {I(3)}, "   03"},
        {"%.3d", {I(-5)}, "-005"}, {"%+.3d", {I(5)}, "+005"}, {"%-05d|", {I(7)}, "7    |"},
        {"%#08x", {I(255)}, "0x0000ff"}, {"%+u", {I(3)}, "3"},
        /* strings and characters */
        {"%s", {S("abc")}, "abc"}, {"%5s", {S("ab")}, "   ab"}, {"%-5s|", {S("ab")}, "ab   |"},
        {"%.1s", {S("ab")}, "a"}, {"%05s", {S("ab")}, "000ab"}, {"%c", {I(65)}, "A"},
        {"%3c", {I(65)}, "  A"}, {"[%s]", {S("")}, "[]"},
        /* floating conversions */
        {"%e", {N(1234.5)}, "1.234500e+03"}, {"%E", {N(1234.5)}, "1.234500E+03"},
        {"%f", {N(1.5)}, "1.500000"}, {"%F", {N(1.5)}, "1.500000"}, {"%g", {N(0.0001)}, "0.0001"},
        {"%G", {N(1e-10)}, "1E-10"}, {"%.3g", {N(3.14159)}, "3.14"}, {"%10.3f|", {N(3.14159)}, "     3.142|"},
        {"%-10.3e|", {N(1.0)}, "1.000e+00 |"}, {"%+.1f", {N(2.0)}, "+2.0"}, {"%#.0f", {N(2.0)}, "2."},
        {"%.15g", {N(0.1)}, "0.1"}, {"%.2f", {N(1.005)}, "1.00"}, {"%lf", {N(0.5)}, "0.500000"},
        /* widths and precisions from arguments */
        {"%*d", {I(5), I(42)}, "   42"}, {"%-*d|", {I(5), I(42)}, "42   |"}, {"%*d|", {I(-5), I(42)}, "42   |"},
        {"%.*f", {I(2), N(3.14159)}, "3.14"}, {"%.*d", {I(-1), I(5)}, "5"}, {"%.*s", {I(2), S("abcd")}, "ab"},
        {"%*3$d", {I(42), S("x"), I(6)}, "    42"}, {"%2$*1$d", {I(5), I(42)}, "   42"},
        {"%-*.*s|", {I(6), I(2), S("abcd")}, "ab    |"},
        /* explicit indexes */
        {"%2$s %1$s", {S("a"), S("b")}, "b a"}, {"%1$s%1$s", {S("ab")}, "abab"},
        {"%2$s %s", {S("a"), S("b")}, "b a"},
        /* invalid directives come out verbatim and take no argument */
        {"%z", {}, "%z"}, {"abc%", {}, "abc%"}, {"%vs", {S("x")}, "%vs"}, {"%hf", {N(1)}, "%hf"},
        {"%y%d", {I(4)}, "%y4"}, {"%#p", {I(1)}, "%#p"}, {"%vvd", {S("a")}, "%vvd"},
        {"%.*3$d", {I(1), I(2), I(3)}, "%.*3$d"}, {"%v%", {}, "%v%"}, {"%*2d", {I(1)}, "%*2d"},
        /* fast paths */
        {"%s", {}, ""}, {"%.3g", {}, ""}, {"%.0f", {}, ""}, {"%.10g", {N(1.0 / 3)}, "0.3333333333"},
    };
    for (const auto& c : cases) {
        // Invalid and missing-argument rows warn; capturing keeps that out of the test log. The
        // captured text must be fetched each round before a new capture can start.
        testing::internal::CaptureStderr();
        std::string got = vfmt(c.pat, c.args);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << "pattern " << c.pat;
    }
}

TEST_F(Sprintf, VectorsJoinCharacterCodes) {
    // A vector prints the code of each character, not the digits of a version: "1.22.333" as plain
    // text starts with 49, the code of '1'. With the UTF-8 mark, C5 8D is one character, 5 * 64 +
    // 13 = 333. A '*' before the 'v' takes the joining string from an argument. Width, sign and
    // prefix apply to each element, so "%v3d" of 1 and 2 is "  1.  2", and a zero element gets no
    // "0x".
    const Case cases[] = {
        {"%vd", {S("\x01\x16\xC5\x8D", true)}, "1.22.333"},
        {"%vd", {S("1.22.333")}, "49.46.50.50.46.51.51.51"},
        {"%v02x", {S("\x01\x02\x03")}, "01.02.03"},
        {"%*vX", {S(":"), S("ab")}, "61:62"},
        {"%vd", {S("")}, ""}, {"%v5d", {S("")}, ""},
        {"%5vd", {S("\x01")}, "%5vd"},   /* a leading width ends the flags: 'v' is the conversion */
        {"%+vd", {S("\x01\x02")}, "+1.2"},
        {"%#vx", {S(std::string("\x0a\x00\x0b", 3))}, "0xa.0.0xb"},
        {"%v3d|", {S("\x01\x02")}, "  1.  2|"},
        {"%-v3d|", {S("\x01\x02")}, "1  .2  |"},
        {"%2$vd %1$s", {S("x"), S("\x05\x06")}, "5.6 x"},
        {"%*2$vd", {S("\x01\x02"), S("--")}, "1--2"},
        {"%vd", {S("\xF0\x9F\x98\x80", true)}, "128512"},
    };
    for (const auto& c : cases) {
        std::string got;
        // The "%5vd" row is an invalid directive and warns, so STDERR is captured and dropped.
        stderr_of([&] { got = vfmt(c.pat, c.args); });
        EXPECT_EQ(got, c.want) << "pattern " << c.pat;
    }
}

TEST_F(Sprintf, VectorOfAnAlphaVersionIsInvalidAndWarns) {
    Val* ver = S("1.2_3");
    // This mark, not the text "1.2_3", makes the engine refuse the vector. Two warnings follow in
    // a fixed order, first the reason and then the directive, which also comes out verbatim.
    ver->alpha_version = true;
    std::string out;
    std::string err = stderr_of([&] { out = vfmt("%vd", {ver}); });
    EXPECT_EQ(out, "%vd");
    EXPECT_EQ(err, "vector argument not supported with alpha versions.\n"
                   "Invalid conversion in sprintf: \"%vd\".\n");
}

TEST_F(Sprintf, PercentNStoresBytesAppendedByThisCall) {
    Val* n = I(0);
    Target tg(false, "prefix");
    EXPECT_EQ(vfmt(tg, "ab%ncd", {n}), "prefixabcd");
    EXPECT_TRUE(n->set);
    // The count is 2 for "ab": the six bytes of "prefix" were there before the call and do not
    // count.
    EXPECT_EQ(n->set_to, 2u);
}

TEST_F(Sprintf, CharacterAbove255MakesTheResultUtf8) {
    Target tg;
    // 256 is the first code that needs more than a byte, so it is encoded as C4 80 and the target
    // is marked UTF-8.
    EXPECT_EQ(vfmt(tg, "%c", {I(256)}), "\xC4\x80");
    EXPECT_TRUE(tg.t.utf8);
    Target big;
    // A code this far beyond Unicode takes an extended form of 13 bytes, so a buffer sized for
    // four-byte characters would be too small.
    EXPECT_EQ(vfmt(big, "%c", {I((IV)1 << 40)}).size(), 13u);
    Target latin;
    EXPECT_EQ(vfmt(latin, "%c", {I(0xE9)}), "\xE9");
    EXPECT_FALSE(latin.t.utf8);
    Target already(true);
    // 0xE9 stays one byte in a byte target, as above, but must be encoded as two when the target
    // is already UTF-8.
    EXPECT_EQ(vfmt(already, "%c", {I(0xE9)}), "\xC3\xA9");
}

TEST_F(Sprintf, BytesPragmaKeepsCharactersAsBytes) {
    cop_.hints = HINT_BYTES;
    Target tg;
    EXPECT_EQ(vfmt(tg, "%c", {I(0x141)}), "\x41");
    EXPECT_FALSE(tg.t.utf8);
}

TEST_F(Sprintf, Utf8StringsCountWidthAndPrecisionInCharacters) {
    Val* ee = S("\xC3\xA9\xC3\xA9", true);   /* two characters, four bytes */
    // Width 3 less two characters leaves one space; counting the four bytes would leave none. A
    // precision of 1 likewise keeps both bytes of the first character.
    EXPECT_EQ(vfmt("%-3s|", {ee}), "\xC3\xA9\xC3\xA9 |");
    EXPECT_EQ(vfmt("%3s", {ee}), " \xC3\xA9\xC3\xA9");
    EXPECT_EQ(vfmt("%.1s", {ee}), "\xC3\xA9");
    EXPECT_EQ(vfmt("%4.1s|", {ee}), "   \xC3\xA9|");
}

TEST_F(Sprintf, MixingByteAndUtf8PiecesUpgradesTheBytes) {
    Target tg(false, "\xE9:");
    // The UTF-8 piece comes last, so everything before it has to be converted: the target's old
    // text, the byte argument and the literal 0xE8.
    EXPECT_EQ(vfmt(tg, "%s-\xE8-%s", {S("\xE9"), S("\xC4\x80", true)}),
              "\xC3\xA9:\xC3\xA9-\xC3\xA8-\xC4\x80");
    EXPECT_TRUE(tg.t.utf8);
    /* once the result is UTF-8 a byte piece grows, and so does its width */
    Target w;
    // The 0xE9 takes two bytes after conversion but is one character, so width 3 still adds two
    // spaces.
    EXPECT_EQ(vfmt(w, "%s%3s|", {S("\xC4\x80", true), S("\xE9")}), "\xC4\x80  \xC3\xA9|");
}

TEST_F(Sprintf, FirstUtf8ArgumentMakesLiteralTextUtf8) {
    Target tg;
    // The literal byte comes before the argument that turns the result UTF-8, so it too must end
    // up as C3 A9.
    EXPECT_EQ(vfmt(tg, "\xE9%s", {S("\xC4\x80", true)}), "\xC3\xA9\xC4\x80");
    EXPECT_TRUE(tg.t.utf8);
}

TEST_F(Sprintf, PointerPrintsTheAddressInHex) {
    Val* v = S("x");
    char want[32];
    snprintf(want, sizeof want, "%lx", (unsigned long)(uintptr_t)v);
    // In value-array mode %p prints the address of the value itself; in list mode it prints the
    // pointer passed in. Neither form has a "0x" prefix.
    EXPECT_EQ(vfmt("%p", {v}), want);
    EXPECT_EQ(lfmt("%p", (void*)0x1234), "1234");
}

TEST_F(Sprintf, ListModeTakesNativeArguments) {
    // Tried alone and inside other text, because a bare "%s" takes a shortcut past the general
    // parser.
    EXPECT_EQ(lfmt("%s", (const char*)nullptr), "(null)");
    EXPECT_EQ(lfmt("[%s]", (const char*)nullptr), "[(null)]");
    EXPECT_EQ(lfmt("%d %s %c", 5, "x", 'y'), "5 x y");
    EXPECT_EQ(lfmt("%ld %lu", (long)-1, (unsigned long)UV_MAX), "-1 18446744073709551615");
    EXPECT_EQ(lfmt("%hd", 70000), "4464");
    EXPECT_EQ(lfmt("%lld", (long long)1 << 40), "1099511627776");
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would be
    // passed with a wider type than %d reads.
    EXPECT_EQ(lfmt("%d", -2147483647 - 1), "-2147483648");
    EXPECT_EQ(lfmt("%u", 4294967295u), "4294967295");
    EXPECT_EQ(lfmt("%Lf", (long double)1.5), "1.500000");
    EXPECT_EQ(lfmt("%.2f|%5.1f", 3.14159, 2.0), "3.14|  2.0");
    EXPECT_EQ(lfmt("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |");
    int n = -1;
    // The directive writes through the pointer and prints nothing; 3 counts "abc". Starting from
    // -1 shows that the store took place.
    EXPECT_EQ(lfmt("abc%n!", &n), "abc!");
    EXPECT_EQ(n, 3);
    I64 n64 = -1;
    // The l size writes 64 bits, so the target variable must be that wide.
    EXPECT_EQ(lfmt("ab%ln", &n64), "ab");
    EXPECT_EQ(n64, 2);
}

TEST_F(Sprintf, LongDoubleBeyondTheRangeOfADoubleGetsAllItsDigits) {
    // Far above the largest double, about 1.8e308, so passing through a double on the way would
    // print infinity. The 401 integer digits fit easily in `want`.
    const long double big = 1e400L;
    char want[1024];
    snprintf(want, sizeof want, "%.2Lf", big);
    EXPECT_EQ(lfmt("%.2Lf", big), want);
    snprintf(want, sizeof want, "%Lg|%Le", big, big);
    EXPECT_EQ(lfmt("%Lg|%Le", big, big), want);
}

TEST_F(Sprintf, ListModePrecisionStringNeedNotBeTerminated) {
    /* a counted buffer with no NUL after it: under ASan a read past the
     * count is a failure */
    char* counted = static_cast<char*>(malloc(3));
    memcpy(counted, "abc", 3);
    EXPECT_EQ(lfmt("[%.*s]", 2, counted), "[ab]");
    // The precision equals the allocation, so looking just one byte further for a NUL would
    // already leave the buffer.
    EXPECT_EQ(lfmt("[%.3s]", counted), "[abc]");
    free(counted);
}

TEST_F(Sprintf, ListModeValueDirectiveAppendsAValue) {
    // The '-' turns %p into a directive that appends the text of a value. A number after it limits
    // that text, so "%-2p" keeps "va".
    EXPECT_EQ(lfmt("%-p", as_sv(S("val"))), "val");
    EXPECT_EQ(lfmt("<%-p>", as_sv(S("val"))), "<val>");
    EXPECT_EQ(lfmt("<%-2p>", as_sv(S("val"))), "<va>");
}

TEST_F(Sprintf, NumberedPointerDirectiveWarnsAndParsesAgain) {
    std::string out;
    // A number without the '-' warns, and then the directive is read again as a plain pointer with
    // width 5: three spaces and "ab".
    std::string err = stderr_of([&] { out = lfmt("%5p", (void*)0xab); });
    EXPECT_EQ(out, "   ab");
    EXPECT_EQ(err, "internal %5p might conflict with future printf extensions.\n");
}

TEST_F(Sprintf, PatternIsAppendedToExistingText) {
    Target tg(false, "x=");
    EXPECT_EQ(vfmt(tg, "%d", {I(1)}), "x=1");
    // An empty pattern leaves the target as it was, and the unused argument does no harm.
    EXPECT_EQ(vfmt(tg, "", {I(2)}), "x=1");
}

TEST_F(Sprintf, EmbeddedNulIsLiteralText) {
    // The length is explicit because the pattern contains a NUL. The expected literal is split
    // because "\07" would be a single octal escape.
    const std::string pat("a\0%d", 4);
    EXPECT_EQ(vfmt(pat, {I(7)}), std::string("a\0" "7", 3));
}

TEST_F(Sprintf, ArgumentsAreReadOncePerUse) {
    Val* v = I(3);
    vfmt("%d", {v});
    // One directive must fetch its value once; a first look at the type followed by a second fetch
    // would show as 2.
    EXPECT_EQ(v->reads, 1);
}

}  // namespace

namespace {

class SprintfFuzz : public FmtEnv {};

/* Random directive soup: whatever the pattern, the engine stays inside
 * it, takes no argument that is not there and either formats or raises
 * one of its own errors. */
TEST_F(SprintfFuzz, RandomPatternsFormatOrRaiseCleanly) {
    std::mt19937 rng(2024);
    // '%' is listed four times so that most patterns contain a directive; a control byte and a
    // byte above 127 are in the mix as well.
    const char alphabet[] = "%%%%-+ 0#*v.12$hlqLVcsdiuoxXeEfgGnpbBDUOFz\x01\xE9";
    for (int round = 0; round < 3000; ++round) {
        std::string pat;
        // With at most nine bytes a literal width has no more than seven digits before its
        // conversion, as in "%2222222d", which bounds the output.
        const size_t n = 1 + rng() % 9;
        for (size_t i = 0; i < n; ++i)
            pat += alphabet[rng() % (sizeof alphabet - 1)];
        std::vector<Val*> args;
        // Zero to three arguments, so many patterns ask for more than there are.
        for (size_t i = rng() % 4; i > 0; --i) {
            switch (rng() % 4) {
            case 0: args.push_back(I((IV)(rng() % 600) - 300)); break;
            case 1: args.push_back(N((double)(rng() % 10000) / 7)); break;
            // Marked UTF-8: the two characters are 1 and 256, so strings, vectors and conversion
            // to UTF-8 all get a share.
            case 2: args.push_back(S("\x01\xC4\x80", true)); break;
            default: args.push_back(S("ab")); break;
            }
        }
        stderr_of([&] {
            // Cleared each round so that the text checked below belongs to this pattern.
            last_error().clear();
            int code = catching([&] { vfmt(pat, args); });
            // Code 0 means that the pattern was formatted, whatever it printed. Any other outcome
            // must be error code 3 with one of the two messages below, and `rfind(text, 0) == 0`
            // tests for a prefix.
            if (code) {
                EXPECT_EQ(code, 3) << pat;
                EXPECT_TRUE(last_error().rfind("Integer overflow in format string", 0) == 0 ||
                            last_error().rfind("panic: memory wrap", 0) == 0)
                    << pat << ": " << last_error();
            }
        });
    }
}

}  // namespace

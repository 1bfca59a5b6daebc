/* Warnings and errors the formatting engine raises. */
#include "fmt_fixture.h"

using namespace fmt_test;

namespace {

// Pairs the formatted text with what the engine wrote to STDERR, so one comparison checks both.
// The tests steer the warnings through `cop_.warnings`, `VK_dowarn` and `VK_curop_names`; the last
// supplies the operator named in the message.
class FmtWarnings : public FmtEnv {
protected:
    /* Formats in value-array mode and returns (output, STDERR). */
    std::pair<std::string, std::string> run(const char* pat, std::vector<Val*> args) {
        std::string out;
        // `args` is moved into the call, so the lambda can run just once per run().
        std::string err = stderr_of([&] { out = vfmt(pat, std::move(args)); });
        return {out, err};
    }
};

TEST_F(FmtWarnings, MissingArgumentWarnsExceptForTheBarePercentS) {
    // A pattern that is nothing but "%s" or "%.3g" yields empty text in silence; one trailing
    // space, as in "%s ", is enough to bring the warning.
    EXPECT_EQ(run("%s", {}), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(run("%.3g", {}), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(run("%s ", {}), (std::pair<std::string, std::string>{" ", "Missing argument in sprintf.\n"}));
    // The second %d finds no argument and formats 0, so "1" and "0" join to "10".
    EXPECT_EQ(run("%d%d", {I(1)}), (std::pair<std::string, std::string>{"10", "Missing argument in sprintf.\n"}));
    EXPECT_EQ(run("%2$s", {S("a")}), (std::pair<std::string, std::string>{"", "Missing argument in sprintf.\n"}));
}

TEST_F(FmtWarnings, MissingWidthArgumentIsZeroWithoutWarning) {
    EXPECT_EQ(run("%*s|", {}).second, "Missing argument in sprintf.\n");   /* only for the string */
    // Index 3 lies past the single argument, so the width is 0, while the value still comes from
    // argument 1.
    EXPECT_EQ(run("%*3$d|", {I(1)}), (std::pair<std::string, std::string>{"1|", ""}));
}

TEST_F(FmtWarnings, MissingArgumentNamesTheEngineWhenNoOpRuns) {
    VK_curop_names = nullptr;
    EXPECT_EQ(run("%d", {}).second, "Missing argument in sv_vcatpvfn().\n");
}

TEST_F(FmtWarnings, MissingArgumentIsSilentWithoutWarnings) {
    VK_dowarn = 0;
    EXPECT_EQ(run("%s ", {}).second, "");
    // `VK_dowarn` is still 0 here: the statement's own setting outranks the global flag, and
    // WARNINGS_NONE below outranks G_WARN_ON in the same way.
    cop_.warnings = WARNINGS_ALL;
    EXPECT_EQ(run("%s ", {}).second, "Missing argument in sprintf.\n");
    cop_.warnings = WARNINGS_NONE;
    VK_dowarn = G_WARN_ON;
    EXPECT_EQ(run("%s ", {}).second, "");
}

TEST_F(FmtWarnings, InvalidConversionShowsTheDirective) {
    EXPECT_EQ(run("%z", {}).second, "Invalid conversion in sprintf: \"%z\".\n");
    EXPECT_EQ(run("abc%", {}).second, "Invalid conversion in sprintf: end of string.\n");
    EXPECT_EQ(run("%-08.3k", {}).second, "Invalid conversion in sprintf: \"%-08.3k\".\n");
    // Bytes that are not printable ASCII appear as a backslash and three octal digits: 0xE9 is 351
    // in octal.
    EXPECT_EQ(run("%\x01", {}).second, "Invalid conversion in sprintf: \"%\\001\".\n");
    EXPECT_EQ(run("%\xE9", {}).second, "Invalid conversion in sprintf: \"%\\351\".\n");
    VK_curop_names = printf_op();
    EXPECT_EQ(run("%z", {}).second, "Invalid conversion in printf: \"%z\".\n");
}

TEST_F(FmtWarnings, InvalidConversionWarnsOnlyUnderPrintfOps) {
    VK_curop_names = nullptr;
    EXPECT_EQ(run("%z", {}), (std::pair<std::string, std::string>{"%z", ""}));
    VK_curop_names = sprintf_op();
    std::string err = stderr_of([] { lfmt("%z"); });   /* list mode never warns */
    EXPECT_EQ(err, "");
}

/* A bit field with the given categories enabled, and fatal when asked. */
STRLEN* warnings_with(std::initializer_list<std::pair<unsigned, bool>> cats) {
    // Two bits per category, enabled low and fatal high, four categories to a byte. {34, true}
    // lands in byte 34 / 4 = 8, shifted by 2 * (34 % 4) = 4, which gives 0x30.
    char bits[WARNsize] = {};
    for (auto [c, fatal] : cats)
        bits[c / 4] |= (char)((1 | (fatal ? 2 : 0)) << (2 * (c % 4)));
    return Vesk_new_warnings_bitfield(WARNINGS_STD, bits, WARNsize);
}

TEST_F(FmtWarnings, InvalidConversionBecomesAnErrorWhenFatal) {
    cop_.warnings = warnings_with({{34, true}});
    Target tg;
    int code = catching([&] { vfmt(tg, "ab%zcd", {}); });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(last_error(), "Invalid conversion in sprintf: \"%z\".\n");
    EXPECT_EQ(tg.str(), "ab");   /* the text appended before the error stays */
}

TEST_F(FmtWarnings, HugeNumbersInADirectiveCroak) {
    // 2147483648 is one above the limit, tried as width, index, width index, precision and
    // precision index; the 20-digit number would not fit in 64 bits either.
    const char* pats[] = {"%2147483648d", "%2147483648$d", "%*2147483648$d", "%.2147483648f",
                          "%.99999999999999999999d", "%.*2147483648$d"};
    for (const char* pat : pats) {
        last_error().clear();
        Target tg(false, "kept");
        int code = catching([&] { vfmt(tg, pat, {I(1), I(2)}); });
        EXPECT_EQ(code, 3) << pat;
        EXPECT_EQ(last_error(), "Integer overflow in format string for sprintf.\n") << pat;
        EXPECT_EQ(tg.str(), "kept") << pat;
    }
    VK_curop_names = nullptr;
    catching([] { vfmt("%9999999999s", {}); });
    // Without a running op this error names the engine without the "()" that the missing-argument
    // warning carries.
    EXPECT_EQ(last_error(), "Integer overflow in format string for sv_vcatpvfn.\n");
}

TEST_F(FmtWarnings, LargestPrecisionThatFitsIsAccepted) {
    /* 2147483647 is the limit; as a string precision it only cuts */
    EXPECT_EQ(vfmt("%.2147483647s", {S("abc")}), "abc");
    // Leading zeros do not count towards the limit: ".000003" is a precision of 3.
    EXPECT_EQ(vfmt("%.000003s", {S("abcdef")}), "abc");
}

}  // namespace

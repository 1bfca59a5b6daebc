/* The engine's trace support, read by a tracing engine: the colours from
 * VESK_RE_COLORS and the property table and texts behind a class node. */
#include <gtest/gtest.h>
#include <cstdlib>
#include "support.h"
#include "../../src/regex/regcomp.h"

using namespace retest;

TEST(RegexTraceSupport, ColoursComeFromTheEnvironmentSplitAtTabs) {
    unsetenv("VESK_RE_COLORS");
    VK_colorset = 0;
    Vesk_reginitcolors();
    EXPECT_EQ(VK_colorset, 1);
    for (int i = 0; i < REG_COLOR_COUNT; i++) EXPECT_STREQ(VK_colors[i], "") << i;
    // Two adjacent tabs make an empty field, so this gives "<b>", "</b>", "" and "<u>", and the
    // entries past the last field come out empty. The second call reads the environment again
    // although VK_colorset is already 1.
    setenv("VESK_RE_COLORS", "<b>\t</b>\t\t<u>", 1);
    Vesk_reginitcolors();
    const char* want[REG_COLOR_COUNT] = {"<b>", "</b>", "", "<u>", "", ""};
    for (int i = 0; i < REG_COLOR_COUNT; i++) EXPECT_STREQ(VK_colors[i], want[i]) << i;
    unsetenv("VESK_RE_COLORS");
}

/* A pattern's first class node, with a scope for the temporaries the
 * class texts come in. */
struct ClassNode : ::testing::Test {
    REGEXP* rx = nullptr;
    regnode* cls = nullptr;
    void use(const char* pat, U32 flags) {
        rx = compile(pat, flags);
        ASSERT_TRUE(rx);
        // The walk starts one node past the head of the program and stops at the first ANYOF, or
        // at null when the pattern has none. The node lies inside rx's program, so it is valid
        // only until rx is freed.
        for (cls = RX_PROG(rx)->program + 1; cls && cls->type != ANYOF;) cls = Vesk_regnext(cls);
        ASSERT_TRUE(cls);
    }
    void SetUp() override {
        // ENTER and SAVETMPS need the interpreter's stacks, which are created once and then shared
        // by later tests.
        if (!VK_savestack) Vesk_init_stacks();
        ENTER;
        SAVETMPS;
    }
    void TearDown() override {
        // Temporaries go before the scope that SAVETMPS opened is left; rx is still null if
        // compiling failed.
        FREETMPS;
        LEAVE;
        if (rx) Vesk_pregfree(rx);
    }
};

TEST_F(ClassNode, TableIsBuiltOnlyWhenAskedFor) {
    use("[\\p{Lu}x]\\x{100}", VESK_RE_UTF8);
    SV* list = nullptr;
    SV* folds = nullptr;
    // With building off the result is null, yet the list text is still handed back.
    EXPECT_EQ(Vesk_regclass_swash(RX_PROG(rx), cls, false, &list, &folds), nullptr) << "a trace never builds it";
    ASSERT_TRUE(list);
    EXPECT_NE(std::string(SvPVX(list), SvCUR(list)).find("+utf8::Lu\n"), std::string::npos);
    EXPECT_EQ(folds, nullptr);
    SV* table = Vesk_regclass_swash(RX_PROG(rx), cls, true, nullptr, nullptr);
    ASSERT_TRUE(table);
    EXPECT_EQ(Vesk_regclass_swash(RX_PROG(rx), cls, false, nullptr, nullptr), table) << "built once, then kept";
}

TEST_F(ClassNode, GivesItsMultiCharacterFolds) {
    use("[\xC3\x9F\xEF\xAC\x80]", VESK_RE_UTF8 | RXf_PMf_FOLD);   /* sharp s, ff ligature */
    SV* folds = nullptr;
    Vesk_regclass_swash(RX_PROG(rx), cls, false, nullptr, &folds);
    ASSERT_TRUE(folds && SvROK(folds));
    // The folds come as a reference to an array, and AvFILLp is its last index, not its count,
    // hence the <= below.
    AV* av = reinterpret_cast<AV*>(SvRV(folds));
    std::vector<std::string> got;
    for (SSize_t i = 0; i <= AvFILLp(av); i++) got.emplace_back(SvPVX(AvARRAY(av)[i]), SvCUR(AvARRAY(av)[i]));
    EXPECT_EQ(got, (std::vector<std::string>{"ss", "ff"}));
}

TEST(RegexTraceSupport, BuiltInEngineDumpsAndDescribesNothing) {
    REGEXP* rx = compile("a+b");
    ASSERT_TRUE(rx);
    // Known text in the buffer shows that Vesk_regprop neither appends to it nor clears it.
    SV* sv = Vesk_newSVpvn("keep", 4);
    Vesk_regdump(rx);
    Vesk_regprop(rx, sv, RX_PROG(rx)->program + 1);
    EXPECT_EQ(std::string(SvPVX(sv), SvCUR(sv)), "keep");
    SvREFCNT_dec(sv);
    Vesk_pregfree(rx);
}

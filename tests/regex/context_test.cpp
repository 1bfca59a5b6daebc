/* What a match leaves for its readers besides the offsets: the locale
 * dependence of the result, and the group variables of an outer match
 * kept safe around a nested one. */
#include <gtest/gtest.h>
#include "support.h"

using namespace retest;

namespace {

struct TaintCase {
    const char* pat;
    U32 flags;
    const char* subj;
    bool tainted;
};

}  // namespace

TEST(RegexContext, OnlyStepsDecidedByTheLocaleTaintTheResult) {
    constexpr U32 L = RXf_PMf_LOCALE;
    constexpr U32 LI = RXf_PMf_LOCALE | RXf_PMf_FOLD;
    const TaintCase cases[] = {
        {"\\w+", L, "abc", true},
        {"\\w+", 0, "abc", false},
        {"\\W", L, "-", true},
        {"\\s", L, " ", true},
        {"\\S", L, "x", true},
        {"\\d", L, "7", false},  /* digits are 0-9 in every locale */
        {"\\D", L, "x", false},
        {"\\bx", L, "x", true},
        {"\\Bx", L, "yx", true},
        {"abc", L, "abc", false},
        {"abc", LI, "ABC", true},
        {"(a)\\1", LI, "aA", true},
        {"(a)\\1", L, "aa", false},
        {"[[:alpha:]]", L, "q", true},
        {"[a-z]", LI, "Q", true},
        {"[a-z]", L, "q", false},
        {"[a-z]", RXf_PMf_FOLD, "Q", false},
    };
    for (const TaintCase& c : cases) {
        REGEXP* rx = compile(c.pat, c.flags);
        ASSERT_TRUE(rx) << c.pat;
        ASSERT_TRUE(match(rx, c.subj)) << c.pat << " on " << c.subj;
        EXPECT_EQ(bool(RX_BODY(rx)->extflags & RXf_TAINTED_SEEN), c.tainted) << c.pat << " flags " << c.flags;
        Vesk_pregfree(rx);
    }
}

TEST(RegexContext, EachMatchDecidesTaintAfresh) {
    REGEXP* rx = compile("x|\\s", RXf_PMf_LOCALE);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(match(rx, " "));
    EXPECT_TRUE(RX_BODY(rx)->extflags & RXf_TAINTED_SEEN);
    ASSERT_TRUE(match(rx, "x"));
    EXPECT_FALSE(RX_BODY(rx)->extflags & RXf_TAINTED_SEEN) << "a match that took no locale step is clean";
    ASSERT_TRUE(match(rx, " "));
    /* A failed match leaves the last result's mark alone. */
    EXPECT_FALSE(match(rx, "-"));
    EXPECT_TRUE(RX_BODY(rx)->extflags & RXf_TAINTED_SEEN);
    Vesk_pregfree(rx);
}

TEST(RegexContext, NestedMatchContextLocalisesTheOuterGroupVariables) {
    if (!VK_savestack) Vesk_init_stacks();
    HV* saved_defstash = VK_defstash;
    PMOP* saved_curpm = VK_curpm;
    VK_defstash = reinterpret_cast<HV*>(Vesk_newSV_type(SVt_PVHV));
    SV* g = Vesk_newSV(0);
    Vesk_gv_init(reinterpret_cast<GV*>(g), VK_defstash, "1", 1, 0);
    hv_store(VK_defstash, "1", 1, g, 0);
    GV* gv = reinterpret_cast<GV*>(g);
    Vesk_sv_setpv(GvSVn(gv), "outer");
    SV* outer = GvSV(gv);
    /* A name that is not a glob is passed over. */
    hv_store(VK_defstash, "3", 1, Vesk_newSViv(3), 0);

    REGEXP* rx = compile("(a)(b)(c)");
    ASSERT_TRUE(rx);
    PMOP pm{};
    pm.pmregexp = rx;
    VK_curpm = &pm;
    ENTER;
    Vesk_save_re_context();
    EXPECT_NE(GvSV(gv), outer) << "$1 is a fresh scalar inside";
    Vesk_sv_setpv(GvSVn(gv), "inner");
    EXPECT_FALSE(hv_exists(VK_defstash, "2", 1)) << "no glob is made for a group variable nobody used";
    LEAVE;
    EXPECT_EQ(GvSV(gv), outer);
    EXPECT_STREQ(SvPV_nolen(GvSV(gv)), "outer");

    /* Without a current match nothing is localised. */
    VK_curpm = nullptr;
    ENTER;
    Vesk_save_re_context();
    EXPECT_EQ(GvSV(gv), outer);
    LEAVE;

    VK_curpm = saved_curpm;
    Vesk_pregfree(rx);
    SvREFCNT_dec(reinterpret_cast<SV*>(VK_defstash));
    VK_defstash = saved_defstash;
}

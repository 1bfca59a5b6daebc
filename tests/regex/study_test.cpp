/* The optimiser's results: minimum lengths, required literals with their
 * offsets, the chosen check literal and the anchoring flags. */
#include <gtest/gtest.h>
#include "support.h"

using namespace retest;

namespace {

struct Facts {
    I32 minlen;
    std::string anchored;
    I32 anch_off;
    std::string floating;
    I32 float_min, float_max;
    std::string check;
    U32 ext;
    U32 eng;
};

Facts facts(const char* pat, U32 flags = 0) {
    Facts f{};
    REGEXP* rx = compile(pat, flags);
    if (!rx) return f;
    check_substr_set* cs = RX_CHECK(rx);
    f.minlen = RX_BODY(rx)->minlen;
    if (cs->anchored.lit) { f.anchored = cs->anchored.lit; f.anch_off = cs->anchored.min_offset; }
    if (cs->floating.lit) { f.floating = cs->floating.lit; f.float_min = cs->floating.min_offset; f.float_max = cs->floating.max_offset; }
    if (cs->check.lit) f.check = cs->check.lit;
    f.ext = RX_BODY(rx)->extflags;
    f.eng = RX_BODY(rx)->engine_flags;
    Vesk_pregfree(rx);
    return f;
}

}  // namespace

TEST(RegexStudy, LiteralsOffsetsAndMinimumLengths) {
    struct Case { const char* pat; I32 minlen; const char* anch; I32 aoff; const char* flt; I32 fmin; I32 fmax; const char* check; };
    const Case cases[] = {
        {"abc", 3, "abc", 0, "", 0, 0, "abc"},
        {"ab(c)d", 4, "abcd", 0, "", 0, 0, "abcd"},
        // A repeat's operand is in every match as often as the repeat must
        // run; the last repetition's text goes on with what follows.
        {"a+bc", 3, "a", 0, "abc", 0, REG_INFTY_LEN, "abc"},
        {"x(?:ab){1,3}c", 4, "xab", 0, "abc", 1, 5, "abc"},   // a tie goes to the floating one
        {"(a)+", 1, "a", 0, "", 0, 0, "a"},
        {"(?:ab){3}c", 7, "abababc", 0, "", 0, 0, "abababc"},
        {"(?:ab){2,3}c", 5, "abab", 0, "abc", 2, 4, "abab"},
        {"a{3}b", 4, "aaab", 0, "", 0, 0, "aaab"},
        {"x(?:ab)+", 3, "xab", 0, "ab", 1, REG_INFTY_LEN, "xab"},
        // Text that only part of a repetition holds: the last mandatory
        // repetition's copy, at its own offsets.
        {"q(?:\\dab){3}c", 11, "abc", 8, "", 0, 0, "abc"},
        {"(?:\\d+ab){2}c", 7, "", 0, "abc", 4, REG_INFTY_LEN, "abc"},
        {"(?:a\\d|b)+c", 2, "", 0, "c", 1, REG_INFTY_LEN, "c"},
        {"(?:ab)?c", 1, "", 0, "c", 0, 2, "c"},
        {"(?:ab){0,2}cd", 2, "", 0, "cd", 0, 4, "cd"},
        {"ab.cd", 5, "ab", 0, "", 0, 0, "ab"},
        {"a.bcd", 5, "bcd", 2, "", 0, 0, "bcd"},
        {"foo$", 3, "foo", 0, "", 0, 0, "foo"},
        {"\\d+foo", 4, "", 0, "foo", 1, REG_INFTY_LEN, "foo"},
        {"a|b", 1, "", 0, "", 0, 0, ""},
        {"(?:ab|cd)ef", 4, "ef", 2, "", 0, 0, "ef"},
        {"(?:ab|c)ef", 3, "", 0, "ef", 1, 2, "ef"},
        {"a?", 0, "", 0, "", 0, 0, ""},
        {"(a)\\1", 1, "a", 0, "", 0, 0, "a"},
    };
    for (const Case& c : cases) {
        Facts f = facts(c.pat);
        EXPECT_EQ(f.minlen, c.minlen) << c.pat;
        EXPECT_EQ(f.anchored, c.anch) << c.pat;
        if (*c.anch) {
            EXPECT_EQ(f.anch_off, c.aoff) << c.pat;
        }
        EXPECT_EQ(f.floating, c.flt) << c.pat;
        if (*c.flt) { EXPECT_EQ(f.float_min, c.fmin) << c.pat; EXPECT_EQ(f.float_max, c.fmax) << c.pat; }
        EXPECT_EQ(f.check, c.check) << c.pat;
    }
}

TEST(RegexStudy, AnchoringFlags) {
    EXPECT_TRUE(facts("^abc").ext & RXf_ANCH_BOL);
    EXPECT_TRUE(facts("^abc", RXf_PMf_MULTILINE).ext & RXf_ANCH_MBOL);
    EXPECT_TRUE(facts("\\Aabc").ext & RXf_ANCH_SBOL);
    EXPECT_TRUE(facts("\\Gabc").ext & RXf_ANCH_GPOS);
    Facts dotstar = facts(".*foo");
    EXPECT_TRUE(dotstar.ext & RXf_ANCH_MBOL);
    EXPECT_TRUE(dotstar.eng & ENG_IMPLICIT);
    EXPECT_TRUE(facts(".*foo", RXf_PMf_SINGLELINE).ext & RXf_ANCH_SBOL);
    EXPECT_FALSE(facts("(.*)foo\\1").ext & RXf_ANCH);
    EXPECT_TRUE(facts("a+b").ext & RXf_USE_INTUIT_NOML);
}

// Whether finding the check literal decides the match (the literal is the
// whole match), and whether the anchored literal needs no scan because the
// subject's start (not each line's) fixes where it is.
TEST(RegexStudy, WholeLiteralAndNoScanFlags) {
    struct Case { const char* pat; U32 flags; bool all; bool noscan; };
    const Case cases[] = {
        {"abc", 0, true, false},
        {"a{3}", 0, true, false},
        {"foo$", 0, true, false},                     // a final $ is no test of its own
        {"foo$", RXf_PMf_MULTILINE, true, false},
        {"^foo", 0, false, false},                    // a leading ^ is one
        {"^foo", RXf_PMf_MULTILINE, false, false},
        {"^foo$", 0, false, false},
        {"\\Afoo", 0, false, true},
        {"\\Gfoo", 0, true, true},
        {"\\A.foo", 0, false, true},                 // the literal need not start the match
        {"foo\\z", 0, false, false},
        {"foo\\Z", 0, false, false},
        {"foo$\n", RXf_PMf_MULTILINE, false, false}, // a $ inside the pattern tests
        {"foo(?m)$", 0, false, false},                // a line end the search cannot check
        {"a\\bc", 0, false, false},
        {"ab(c)d", 0, false, false},
        {"abc+", 0, false, false},
        {"a.c", 0, false, false},
        {"abc.", 0, false, false},
        {"x\\d", 0, false, false},
        {"abc", RXf_PMf_FOLD, false, false},
        {"abc(*PRUNE)", 0, false, false},
        {"abc|abd", 0, false, false},
        {"a\\Gb", 0, false, true},                     // anchored at the \G, which splits the literal
    };
    for (const Case& c : cases) {
        const Facts f = facts(c.pat, c.flags);
        EXPECT_EQ(bool(f.ext & RXf_CHECK_ALL), c.all) << c.pat << " /" << c.flags;
        EXPECT_EQ(bool(f.ext & RXf_NOSCAN), c.noscan) << c.pat << " /" << c.flags;
    }
}

// An alternation that became one trie is the pattern's single top-level
// item: the literal every word starts with is collected like any other.
TEST(RegexStudy, WholeAlternationTrieIsStudiedAsOneItem) {
    const Facts split = facts("xac|xbd");
    EXPECT_EQ(split.anchored, "x");
    EXPECT_EQ(split.check, "x");
    EXPECT_EQ(split.minlen, 3);
    // Alternatives left outside a trie keep the alternation's study.
    EXPECT_EQ(facts("xac|x\\d").check, "");
}

TEST(RegexStudy, GposAfterTheStartAnchorsAtItsDistanceOrFloats) {
    struct Case { const char* pat; bool anch; bool flt; U32 gofs; };
    const Case cases[] = {
        {"\\Gab", true, false, 0},
        {"ab\\Gc", true, false, 2},
        {"a.\\G\\d", true, false, 2},
        {"a+\\Gb", false, true, 0},
        {"(?:z|yy)\\Ga", false, true, 0},
    };
    for (const Case& c : cases) {
        REGEXP* rx = compile(c.pat);
        ASSERT_TRUE(rx) << c.pat;
        const U32 ext = RX_BODY(rx)->extflags;
        EXPECT_EQ(bool(ext & RXf_ANCH_GPOS), c.anch) << c.pat;
        EXPECT_EQ(bool(ext & RXf_GPOS_FLOAT), c.flt) << c.pat;
        EXPECT_EQ(RX_BODY(rx)->gpos_offset, c.gofs) << c.pat;
        Vesk_pregfree(rx);
    }
}

TEST(RegexStudy, LookbehindLengthsAreStored) {
    REGEXP* rx = compile("(?<=a{255})x");
    ASSERT_TRUE(rx);
    EXPECT_NE(dump(rx).find("IFMATCH[-255]"), std::string::npos) << dump(rx);
    Vesk_pregfree(rx);
}

TEST(RegexStudy, CheckLiteralIsAValueInThePatternsEncoding) {
    REGEXP* rx = compile("x+abc");
    ASSERT_TRUE(rx);
    SV* v = Vesk_re_intuit_string(rx);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::string(SvPVX(v), SvCUR(v)), "xabc");
    EXPECT_FALSE(SvUTF8(v));
    REGEXP* copy = Vesk_reg_temp_copy(nullptr, rx);
    EXPECT_EQ(Vesk_re_intuit_string(copy), v);
    Vesk_pregfree(copy);
    Vesk_pregfree(rx);
    rx = compile("\\x{100}+abc");
    ASSERT_TRUE(rx);
    v = Vesk_re_intuit_string(rx);
    ASSERT_TRUE(v);
    EXPECT_TRUE(SvUTF8(v));
    Vesk_pregfree(rx);
}

TEST(RegexStudy, FloatingCheckFoundAtTheStartIsDroppedAfterItsCreditRunsOut) {
    REGEXP* rx = compile("\\d+foo");
    ASSERT_TRUE(rx);
    SV* hit = Vesk_newSVpvs("1foo");
    SV* miss = Vesk_newSVpvs("1bar");
    auto intuit = [&](SV* s) { return Vesk_re_intuit_start(rx, s, SvPVX(s), SvEND(s), 0, nullptr); };
    EXPECT_EQ(intuit(miss), nullptr);  // a miss earns credit
    for (int i = 0; i < REG_CHECK_USEFUL + REG_CHECK_MISS; i++) {
        ASSERT_TRUE(Vesk_re_intuit_string(rx)) << "dropped after " << i;
        EXPECT_EQ(intuit(hit), SvPVX(hit));
    }
    EXPECT_TRUE(Vesk_re_intuit_string(rx));
    EXPECT_EQ(intuit(hit), SvPVX(hit));
    EXPECT_FALSE(Vesk_re_intuit_string(rx));
    EXPECT_FALSE(RX_BODY(rx)->extflags & RXf_USE_INTUIT);
    // Without it every start is a candidate, and the matcher decides.
    EXPECT_EQ(intuit(miss), SvPVX(miss));
    EXPECT_TRUE(match(rx, "12foo"));
    EXPECT_FALSE(match(rx, "12fo"));
    SvREFCNT_dec(hit);
    SvREFCNT_dec(miss);
    Vesk_pregfree(rx);
}

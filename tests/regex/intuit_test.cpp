/* The check-substring prefilter on its own: the first start it allows for
 * a subject, the literal values it searches with, and the search over a
 * studied subject. A start it gives may be too early (the matcher
 * decides), never later than the first real match: every case also runs
 * the match and checks that. */
#include <gtest/gtest.h>
#include <vector>
#include "../../src/regex/regcomp.h"
#include "support.h"

using namespace retest;

namespace {

/* The prefilter's answer for subject from offset start, -1 for none. */
long intuit_at(REGEXP* rx, SV* sv, size_t start = 0, U32 flags = 0, scream_record* sr = nullptr) {
    char* const b = SvPVX(sv);
    char* r = Vesk_re_intuit_start(rx, sv, b + start, SvEND(sv), flags, sr);
    return r ? long(r - b) : -1;
}

SV* subject(const std::string& s, bool utf8) {
    SV* sv = Vesk_newSVpvn(s.data(), s.size());
    if (utf8) SvUTF8_on(sv);
    return sv;
}

}  // namespace

TEST(RegexIntuit, FirstAllowedStartNeverPassesTheMatch) {
    struct Case { const char* pat; U32 flags; const char* subj; bool utf8; long want; };
    const Case cases[] = {
        // The anchored literal is searched; the floating one must then
        // lie within its range, else the search goes on.
        {"abc\\d{1,3}de", 0, "abc1234de abc12de", false, 10},
        {"abc\\d{1,3}de", 0, "abc1234de", false, -1},
        // The floating literal is searched; the anchored one must sit at
        // its offset before it.
        {"x.\\d+qrst", 0, "qrst x12qrst", false, 5},
        {"x.\\d+qrst", 0, "qrst ab1qrst", false, -1},
        // Fixed offset from the subject's start: one comparison.
        {"\\A..foo", 0, "abfoo", false, 0},
        {"\\A..foo", 0, "abcfoo", false, -1},
        // End-anchored literals end the subject, or stand before a final
        // newline; under /m before any newline.
        {"foo$", 0, "afoo\n", false, 1},
        {"foo$", 0, "foo\nbar", false, -1},
        {"\\Afoo$", RXf_PMf_MULTILINE, "foo\nbar", false, 0},
        {"foo$", RXf_PMf_MULTILINE, "xfoo\nbar", false, 1},
        // Line starts: the candidate moves to the start of the literal's
        // line.
        {"^\\d+abc", RXf_PMf_MULTILINE, "x12abc\n12abc", false, 7},
        {"^ab", RXf_PMf_MULTILINE, "xab\nzab", false, -1},
        // The start class moves the candidate within the literal's range.
        {"\\d+foo", 0, "abc 12foo", false, 4},
        {"\\d+foo", 0, "abc foo", false, -1},
        {"[xy]+abc", 0, "..yabc", false, 2},
        {"\\bfoo", 0, "afoo foo", false, 5},
        {"(?i:k)elvin", 0, "xKelvin", false, 1},
        // UTF-8 subjects: every candidate is a character start (the
        // offsets here count bytes).
        {"[xy]+abc", 0, "\xc4\x80\xe2\x98\x83xxabc", true, 5},
        {"a\\d{1,3}\\x{e9}z", 0, "\xce\xb1""a1\xc3\xa9z", true, 2},
        {"\\d+foo", 0, "\xc4\x80 12foo", true, 3},
        // A literal with a character above 0xFF cannot occur in bytes.
        {"x*a\\x{100}b", 0, "xab", false, -1},
    };
    for (const Case& c : cases) {
        REGEXP* rx = compile(c.pat, c.flags);
        ASSERT_TRUE(rx) << c.pat;
        SV* sv = subject(c.subj, c.utf8);
        const long got = intuit_at(rx, sv);
        const bool matched = Vesk_regexec_flags(rx, SvPVX(sv), SvEND(sv), SvPVX(sv), 0, sv, nullptr, 0) != 0;
        if (c.want < 0) {
            EXPECT_EQ(got, -1) << c.pat << " on " << c.subj;
            EXPECT_FALSE(matched) << c.pat << " on " << c.subj;
        } else {
            EXPECT_EQ(got, c.want) << c.pat << " on " << c.subj;
            ASSERT_TRUE(matched) << c.pat << " on " << c.subj;
            const long at = RX_OFFS(rx)[0].start;
            EXPECT_LE(got, at) << c.pat << " on " << c.subj << " (match at " << at << ")";
        }
        SvREFCNT_dec(sv);
        Vesk_pregfree(rx);
    }
}

TEST(RegexIntuit, LaterStartsAreSearchedAgain) {
    REGEXP* rx = compile("a\\d{2}bc");
    ASSERT_TRUE(rx);
    SV* sv = subject("a12bc a1bc a34bc", false);
    EXPECT_EQ(intuit_at(rx, sv, 0), 0);
    // The literal's place allows a start at 5, which the start class
    // {a} refuses; past it, the next place is 11.
    EXPECT_EQ(intuit_at(rx, sv, 1), 11);
    EXPECT_EQ(intuit_at(rx, sv, 6), 11);
    EXPECT_EQ(intuit_at(rx, sv, 12), -1);
    SvREFCNT_dec(sv);
    Vesk_pregfree(rx);
}

TEST(RegexIntuit, LiteralValuesAreCompiledForTheSearch) {
    REGEXP* rx = compile("x+abc$");
    ASSERT_TRUE(rx);
    SV* v = Vesk_re_intuit_string(rx);
    ASSERT_TRUE(v);
    EXPECT_TRUE(SvVALID(v));
    EXPECT_TRUE(SvTAIL(v));
    EXPECT_EQ(std::string(SvPVX(v), SvCUR(v)), "xabc\n");
    EXPECT_TRUE(RX_BODY(rx)->extflags & RXf_INTUIT_TAIL);
    // The UTF-8 form made for a UTF-8 subject keeps the end anchor.
    SV* sv = subject("\xc4\x80xabc\nz", true);
    EXPECT_EQ(intuit_at(rx, sv), -1);
    SvREFCNT_dec(sv);
    sv = subject("\xc4\x80xabc\n", true);
    EXPECT_EQ(intuit_at(rx, sv), 2);
    SV* u = RX_CHECK(rx)->check.utf8;
    ASSERT_TRUE(u);
    EXPECT_TRUE(SvTAIL(u));
    EXPECT_EQ(std::string(SvPVX(u), SvCUR(u)), "xabc\n");
    SvREFCNT_dec(sv);
    Vesk_pregfree(rx);
    // A multi-line anchor in a pattern that is not /m as a whole marks
    // nothing.
    rx = compile("x+(?m:abc$)");
    ASSERT_TRUE(rx);
    EXPECT_FALSE(SvTAIL(Vesk_re_intuit_string(rx)));
    sv = subject("xabc\nz", false);
    EXPECT_EQ(intuit_at(rx, sv), 0);
    SvREFCNT_dec(sv);
    Vesk_pregfree(rx);
}

namespace {

/* Index a value's string the way study does: each byte's first position,
 * and for each position the distance to the same byte's next one (at
 * the last one minus the position, so that the sum is 0). */
struct Studied {
    std::vector<I32> first = std::vector<I32>(256, -1);
    std::vector<I32> next;
    SV* sv;
    explicit Studied(SV* s) : next(SvCUR(s) + 1, 0), sv(s) {
        const U8* p = reinterpret_cast<const U8*>(SvPVX(s));
        for (I32 i = I32(SvCUR(s)) - 1; i >= 0; --i) {
            next[i] = first[p[i]] >= 0 ? first[p[i]] - i : -i;
            first[p[i]] = i;
        }
        VK_screamfirst = first.data();
        VK_screamnext = next.data();
        VK_lastscream = s;
        SvFLAGS(s) |= SVp_SCREAM;
    }
    ~Studied() {
        VK_screamfirst = nullptr;
        VK_screamnext = nullptr;
        VK_lastscream = nullptr;
        SvFLAGS(sv) &= ~SVp_SCREAM;
    }
};

}  // namespace

TEST(RegexIntuit, StudiedSubjectsAreSearchedThroughTheStudyTables) {
    REGEXP* rx = compile("x\\d+abc");
    ASSERT_TRUE(rx);
    SV* sv = subject("abc x1ab x12abc abc zzzzz", false);
    {
        Studied st(sv);
        char* found = nullptr;
        I32 pos = -1;
        scream_record sr{&found, &pos};
        // "abc" at 12 (2 after the start at the earliest) gives the x at
        // 4 as the first start that fits; the matcher then decides.
        EXPECT_EQ(intuit_at(rx, sv, 0, EXEC_STUDIED, &sr), 4);
        ASSERT_TRUE(found);
        EXPECT_EQ(found - SvPVX(sv), 12);
        // "abc" at 16 has no x before it within reach, and the search
        // retried after it runs off the end of the chain of its bytes.
        pos = -1;
        EXPECT_EQ(intuit_at(rx, sv, 13, EXEC_STUDIED, &sr), -1);
        EXPECT_EQ(found, nullptr);
        // A byte the subject lacks decides at once.
        REGEXP* none = compile("q\\d+vvv");
        pos = -1;
        EXPECT_EQ(intuit_at(none, sv, 0, EXEC_STUDIED, &sr), -1);
        Vesk_pregfree(none);
    }
    // Without the tables the same answers come from the plain search.
    EXPECT_EQ(intuit_at(rx, sv, 0, EXEC_STUDIED), 4);
    SvREFCNT_dec(sv);
    Vesk_pregfree(rx);
}

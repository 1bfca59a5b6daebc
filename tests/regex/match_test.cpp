/* Match-side behaviour beyond the differential test: pathological repeats,
 * verbs, recursion, conditionals, named captures, capture bookkeeping. */
#include <gtest/gtest.h>
#include <chrono>
#include "support.h"

using namespace retest;

namespace {

/* "-" for no match, else the spans of groups 0..n, "s,e" joined by ";". */
std::string run(const std::string& pat, const std::string& subj, U32 flags = 0) {
    // Failures come back as text too, "error: " from compiling and "croak: " from matching, so a
    // table row can expect them like any span list. The program is freed on each path that
    // compiled one.
    std::string err;
    REGEXP* rx = compile(pat, flags, &err);
    if (!rx) return "error: " + err;
    std::vector<std::pair<int, int>> sp;
    std::string out;
    bool ok;
    try {
        ok = match(rx, subj, &sp);
    } catch (const croak_error& e) {
        Vesk_pregfree(rx);
        return "croak: " + e.msg;
    }
    if (!ok) out = "-";
    else
        for (size_t i = 0; i < sp.size(); i++)
            out += (i ? ";" : "") + std::to_string(sp[i].first) + "," + std::to_string(sp[i].second);
    Vesk_pregfree(rx);
    return out;
}

struct Case {
    const char* pat;
    const char* subj;
    const char* want;
};

// Rows are run without flags, so a case that needs some writes them inline as (?i) or calls run
// directly.
void run_table(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; i++) EXPECT_EQ(run(cases[i].pat, cases[i].subj), cases[i].want) << cases[i].pat << " on " << cases[i].subj;
}

}  // namespace

TEST(RegexMatch, PathologicalRepeatsFinishQuickly) {
    auto t0 = std::chrono::steady_clock::now();
    std::string a40(40, 'a');
    // Forty a's can be cut into pieces of one and two in 165,580,141 ways, and plain backtracking
    // would try them all from the first start alone before giving up. The time limit below covers
    // all five runs together.
    EXPECT_EQ(run("(a|aa)*b", a40), "-");
    EXPECT_EQ(run("(a*)*b", a40), "-");
    EXPECT_EQ(run("(x+x+)+y", std::string(40, 'x')), "-");
    EXPECT_EQ(run("(?:a|aa)*c", std::string(5000, 'a')), "-");
    // The first alternative is preferred in every round, so each round takes a single a; the last
    // is at 39 to 40, and the b ends the match at 41.
    EXPECT_EQ(run("(a|aa)*b", a40 + "b"), "0,41;39,40");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 3000);
}

TEST(RegexMatch, RepeatCacheDoesNotChangeResults) {
    const char* pats[] = {"(a|ab)*c", "(a|b)*?b", "((a)|b)*ab", "(?:(a)|(b))+c", "(a*)+b", "(?:x|xy)*y"};
    const char* subjs[] = {"ababc", "aab", "abab", "abac", "aaab", "xxyxy", "xxx", ""};
    for (const char* p : pats)
        for (const char* s : subjs) {
            // The cache switch outlives a single run, so it is set before each one and left on
            // afterwards for the tests that follow. Comparing the two results shows a cache that
            // wrongly rules out a path, for instance one that differs only in its captures.
            Vesk_reg_set_cache_enabled(true);
            std::string with = run(p, s);
            Vesk_reg_set_cache_enabled(false);
            std::string without = run(p, s);
            Vesk_reg_set_cache_enabled(true);
            EXPECT_EQ(with, without) << p << " on " << s;
        }
}

TEST(RegexMatch, ConditionalsRecursionAndBranchReset) {
    // Spans of -1,-1 mark groups that took no part. With (?|(a)|(b)(c))(d) both branches number
    // from 1 and the group after them follows the longer branch, so d is group 3 even when "ad"
    // leaves group 2 unset. An inline (?i) inside a group ends with that group, which is why
    // (a(?i)b)c takes "aBc" but not "aBC".
    const Case cases[] = {
        {"(a)?(?(1)b|c)", "ab", "0,2;0,1"},
        {"(a)?(?(1)b|c)", "c", "0,1;-1,-1"},
        {"^(?(?=a)ab|cd)$", "cd", "0,2"},
        {"^(?(?!a)cd|ab)$", "ab", "0,2"},
        {"(?<q>x)?(?(<q>)y|z)", "xy", "0,2;0,1"},
        {"^(\\((?:[^()]|(?1))*\\))$", "((a)(b(c)))", "0,11;0,11"},
        {"^(\\((?:[^()]|(?1))*\\))$", "((a)(b(c))", "-"},
        {"^(?<p>a(?&p)?b)$", "aaabbb", "0,6;0,6"},
        {"(?|(a)|(b)(c))(d)", "bcd", "0,3;0,1;1,2;2,3"},
        {"(?|(a)|(b)(c))(d)", "ad", "0,2;0,1;-1,-1;1,2"},
        {"(?(DEFINE)(?<d>[0-9]))(?&d)+", "x42", "1,3;-1,-1"},
        {"a(?R)?b", "aabb", "0,4"},
        {"foo\\Kbar", "foobar", "3,6"},
        {"(?i)ab(?-i:c)d", "ABcD", "0,4"},
        {"(?i)ab(?-i:c)d", "ABCD", "-"},
        {"(a(?i)b)c", "aBc", "0,3;0,2"},
        {"(a(?i)b)c", "aBC", "-"},
        {"(?<=\\d{3})x", "12x345x", "6,7"},
        {"(?<!a)b", "abcb", "3,4"},
        {"(?>a+)b", "aaab", "0,4"},
        {"(?>a+)a", "aaaa", "-"},
        {"a++a", "aaaa", "-"},
        {"\\N{U+41.42}", "xAB", "1,3"},
        {"a\\N{3}", "a\nbcd", "-"},
        {"a\\N{3}", "abcd", "0,4"},
        {"\\R", "x\r\ny", "1,3"},
        {"\\h+", "a \t b", "1,4"},
        {"\\v", "a\x0b", "1,2"},
        {"(\\w+)\\s+\\1", "hello hello", "0,11;0,5"},
        {"(?i)(ab)\\1", "abAB", "0,4;0,2"},
        {"(?<x>a)|(?<x>b)", "b", "0,1;-1,-1;0,1"},
        {"(?<x>.)\\k<x>", "abcc", "2,4;2,3"},
        {"\\g{-1}", "a", "error: Reference to nonexistent or unclosed group in regex; marked by <-- HERE in m/\\g{-1 <-- HERE }/"},
        {"(a)\\g{-1}", "aa", "0,2;0,1"},
        {"(a)\\g1", "aa", "0,2;0,1"},
        {"(?:a|ab|abc)c", "abcc", "0,3"},
        {"(?:abc|ab|a)(c)", "abcc", "0,4;3,4"},
        {"(?:a|ab|abc)$", "abc", "0,3"},
        {"x(?:foo|bar|baz)+y", "xbazfoobary", "0,11"},
    };
    // Order of alternatives decides between matches at one start: on "abcc", (?:a|ab|abc)c fails
    // after a, succeeds after ab and ends at 3, while (?:abc|ab|a)(c) takes abc first and ends at
    // 4.
    run_table(cases, sizeof cases / sizeof cases[0]);
}

TEST(RegexMatch, InfiniteRecursionIsRefused) {
    // On "b" the first alternative fails and (?1) enters the group again at the same position,
    // having consumed nothing, so it could go on forever. On "ab" the a matches at once and the
    // recursion is never reached.
    EXPECT_EQ(run("(a|(?1)b)", "b"), "croak: Infinite recursion in regex");
    EXPECT_EQ(run("(a|(?1)b)", "ab"), "0,1;0,1");
}

TEST(RegexMatch, BacktrackingVerbs) {
    // The verbs differ in where the search goes on. After aaa in "aaab", (*PRUNE) gives up only
    // the start at 0, so a+b matches from 1; (*SKIP) moves on to 3, where only b is left. In the
    // last row (*SKIP:M) returns to the mark at 1, so the second alternative is not tried at 0,
    // and the same happens to the later ab.
    const Case cases[] = {
        {"a+(*COMMIT)b", "aaac aaab", "-"},
        {"a+(*PRUNE)b", "aaac aaab", "5,9"},
        {"a+(*SKIP)b", "aaac aaab", "5,9"},
        {"aaa(*SKIP)x|a+b", "aaab", "-"},
        {"aaa(*PRUNE)x|a+b", "aaab", "1,4"},
        {"(*FAIL)|a", "a", "0,1"},
        {"a(*F)|b", "ab", "1,2"},
        {"a(*ACCEPT)b", "ac", "0,1"},
        {"(a(*ACCEPT)b)c", "ac", "0,1;0,1"},
        {"a(?:b(*THEN)c|bd)", "abd", "0,3"},
        {"(?:a|a.)(*THEN)d|z", "abd", "-"},
        {"(?:a(*THEN)b|a.)d", "acd", "0,3"},
        {"a(*:M)b(*SKIP:M)c|ab", "abx ab", "-"},
    };
    run_table(cases, sizeof cases / sizeof cases[0]);
}

TEST(RegexMatch, VerbNamesAreReported) {
    REGEXP* rx = compile("(*MARK:one)a|(*MARK:two)b");
    ASSERT_TRUE(rx);
    EXPECT_TRUE(match(rx, "b"));
    ASSERT_TRUE(Vesk_reg_last_mark());
    EXPECT_STREQ(Vesk_reg_last_mark(), "two");
    // Marks are passed on the way to this failure too, but none is reported once the match as a
    // whole has failed.
    EXPECT_FALSE(match(rx, "c"));
    EXPECT_EQ(Vesk_reg_last_mark(), nullptr);
    Vesk_pregfree(rx);
    rx = compile("a(*COMMIT:stop)b");
    ASSERT_TRUE(rx);
    EXPECT_FALSE(match(rx, "ac"));
    // After a failure the verb's name is found through the error call instead, here the argument
    // of the (*COMMIT) that stopped the search.
    ASSERT_TRUE(Vesk_reg_last_error());
    EXPECT_STREQ(Vesk_reg_last_error(), "stop");
    Vesk_pregfree(rx);
}

TEST(RegexMatch, NamedCapturesPickTheFirstSetGroup) {
    REGEXP* rx = compile("(?<x>a)|(?<x>b)");
    ASSERT_TRUE(rx);
    ASSERT_TRUE(match(rx, "b"));
    // Groups 1 and 2 share the name x. The lookup returns the first of them that is set, so the
    // answer changes with each match; -1 means no group was found for the name.
    EXPECT_EQ(Vesk_reg_named_first_set(rx, "x", 1), 2);
    ASSERT_TRUE(match(rx, "a"));
    EXPECT_EQ(Vesk_reg_named_first_set(rx, "x", 1), 1);
    EXPECT_EQ(Vesk_reg_named_first_set(rx, "y", 1), -1);
    Vesk_pregfree(rx);
}

TEST(RegexMatch, FailedMatchKeepsEarlierCaptures) {
    REGEXP* rx = compile("(\\d+)");
    ASSERT_TRUE(rx);
    std::vector<std::pair<int, int>> sp;
    ASSERT_TRUE(match(rx, "ab12", &sp));
    EXPECT_FALSE(match(rx, "none"));
    I32 s, e;
    // The span still comes from "ab12": the digits at 2 to 4. Code that reads groups after a
    // failed match relies on the failure not clearing them.
    ASSERT_TRUE(Vesk_reg_group_span(rx, 1, &s, &e));
    EXPECT_EQ(s, 2);
    EXPECT_EQ(e, 4);
    Vesk_pregfree(rx);
}

TEST(RegexMatch, CopySubjectAndStartOffsets) {
    REGEXP* rx = compile("b+");
    ASSERT_TRUE(rx);
    std::string subj = "abbcbb";
    char* b = subj.data();
    // The search starts at 3, but offsets are counted from the fourth argument, the beginning of
    // the string, so the match is reported at 4 and not at 1.
    ASSERT_EQ(Vesk_regexec_flags(rx, b + 3, b + subj.size(), b, 0, nullptr, nullptr, EXEC_COPY_SUBJECT), 1);
    EXPECT_EQ(RX_OFFS(rx)[0].start, 4);
    EXPECT_EQ(RX_OFFS(rx)[0].end, 6);
    EXPECT_TRUE(RX_BODY(rx)->extflags & RXf_COPY_DONE);
    // The kept subject must be a separate buffer, so that captures can still be read after the
    // caller changes or frees its own string.
    EXPECT_NE(RX_BODY(rx)->subbeg, b);
    EXPECT_EQ(std::string(RX_BODY(rx)->subbeg, size_t(RX_BODY(rx)->sublen)), subj);
    /* The minimum end: a match must reach 2 bytes past the start. */
    ASSERT_EQ(Vesk_regexec_flags(rx, b, b + subj.size(), b, 4, nullptr, nullptr, 0), 1);
    // The run at 1 to 3 ends before offset 4, the minimum passed in, and so does its tail from 2.
    // The run at 4 to 6 is the first that reaches far enough.
    EXPECT_EQ(RX_OFFS(rx)[0].start, 4);
    Vesk_pregfree(rx);
}

TEST(RegexMatch, AnchorsAtLineAndStringEnds) {
    // $ and \Z also match just before a final newline, hence the empty match at 2 in "ab\n", while
    // \z accepts only the very end. The dot stops at a newline, so .*b cannot begin on the first
    // line and matches from 3.
    const Case cases[] = {
        {"^b", "a\nb", "-"},
        {"$", "ab\n", "2,2"},
        {"a\\z", "a\n", "-"},
        {"a\\Z", "a\n", "0,1"},
        {"\\Aa", "ba", "-"},
        {".*b", "aa\nab", "3,5"},
        {"\\bfoo\\b", "a foo.", "2,5"},
    };
    run_table(cases, sizeof cases / sizeof cases[0]);
    EXPECT_EQ(run("^b", "a\nb", RXf_PMf_MULTILINE), "2,3");
    EXPECT_EQ(run("a$", "a\nb", RXf_PMf_MULTILINE), "0,1");
    EXPECT_EQ(run("a.b", "a\nb", RXf_PMf_SINGLELINE), "0,3");
}

TEST(RegexMatch, Utf8SubjectsStepByCharacter) {
    REGEXP* rx = compile("a.c");
    ASSERT_TRUE(rx);
    std::string subj = "xa\xC4\x80" "c";
    char* b = subj.data();
    // No SV is passed, so the flag alone says that the subject is UTF-8. The dot takes both bytes
    // of U+0100, and offsets stay byte offsets: a at 1, the character at 2 and 3, c at 4, end at
    // 5.
    ASSERT_EQ(Vesk_regexec_flags(rx, b, b + subj.size(), b, 0, nullptr, nullptr, EXEC_SUBJECT_UTF8), 1);
    EXPECT_EQ(RX_OFFS(rx)[0].start, 1);
    EXPECT_EQ(RX_OFFS(rx)[0].end, 5);
    Vesk_pregfree(rx);
    rx = compile("[\\x{100}-\\x{200}]+");
    ASSERT_TRUE(rx);
    subj = "a\xC4\x80\xC4\x81z";
    b = subj.data();
    ASSERT_EQ(Vesk_regexec_flags(rx, b, b + subj.size(), b, 0, nullptr, nullptr, EXEC_SUBJECT_UTF8), 1);
    EXPECT_EQ(RX_OFFS(rx)[0].start, 1);
    EXPECT_EQ(RX_OFFS(rx)[0].end, 5);
    Vesk_pregfree(rx);
}

TEST(RegexMatch, TemporaryCopySharesTheProgram) {
    REGEXP* rx = compile("(a)(b)?");
    ASSERT_TRUE(rx);
    REGEXP* copy = Vesk_reg_temp_copy(nullptr, rx);
    // Freeing the original before the copy is used shows that the copy keeps the shared program
    // alive by itself.
    Vesk_pregfree(rx);   /* the copy still holds the parent */
    EXPECT_TRUE(match(copy, "xab"));
    EXPECT_EQ(RX_OFFS(copy)[2].start, 2);
    // The copy also carries the pattern's text form, in which the group prefix names the flags
    // that are off.
    EXPECT_EQ(std::string(SvPVX(copy)), "(?-xism:(a)(b)?)");
    Vesk_pregfree(copy);
}

TEST(RegexMatch, GposStandsForTheGivenOffset) {
    REGEXP* rx = compile("\\Gb");
    ASSERT_TRUE(rx);
    EXPECT_TRUE(RX_BODY(rx)->extflags & RXf_ANCH_GPOS);
    std::string subj = "abab";
    char* b = subj.data();
    // The offset for \G travels as an integer in the pointer argument. With 1 the b there matches;
    // with 2 the byte is an a, and the anchor keeps the b at 3 from being tried.
    EXPECT_EQ(Vesk_regexec_flags(rx, b, b + 4, b, 0, nullptr, reinterpret_cast<void*>(uintptr_t(1)), 0), 1);
    EXPECT_EQ(RX_OFFS(rx)[0].start, 1);
    EXPECT_EQ(Vesk_regexec_flags(rx, b, b + 4, b, 0, nullptr, reinterpret_cast<void*>(uintptr_t(2)), 0), 0);
    Vesk_pregfree(rx);
    rx = compile("a\\Gb");
    ASSERT_TRUE(rx);
    // Here \G stands one character into the pattern, so the match has to begin before the given
    // offset: for 3 it starts at 2.
    EXPECT_EQ(Vesk_regexec_flags(rx, b, b + 4, b, 0, nullptr, reinterpret_cast<void*>(uintptr_t(3)), 0), 1);
    EXPECT_EQ(RX_OFFS(rx)[0].start, 2);
    Vesk_pregfree(rx);
}

namespace {
/* The first match of pat in a UTF-8 subject, as byte offsets. */
std::string run_utf8(const std::string& pat, const std::string& subj) {
    REGEXP* rx = compile(pat);
    if (!rx) return "error";
    // The matcher takes a plain char pointer, so the const of the string is cast away. Only the
    // span of the whole match is returned, and a croak is not caught here.
    char* b = const_cast<char*>(subj.data());
    std::string out = "-";
    if (Vesk_regexec_flags(rx, b, b + subj.size(), b, 0, nullptr, nullptr, EXEC_SUBJECT_UTF8))
        out = std::to_string(RX_OFFS(rx)[0].start) + "," + std::to_string(RX_OFFS(rx)[0].end);
    Vesk_pregfree(rx);
    return out;
}
}  // namespace

TEST(RegexMatch, UnicodePropertiesAndClassesOnUtf8Subjects) {
    const std::string alpha_beta = "\xCE\xB1\xCE\xB2";  /* Greek small alpha, beta */
    // Each Greek letter takes two bytes, so the pair after "12" covers 2 to 6. The offsets below
    // also show that a character is skipped whole: [\V] passes the three bytes of the line
    // separator and matches at 3.
    EXPECT_EQ(run_utf8("\\p{L}+", "12" + alpha_beta + "3"), "2,6");
    EXPECT_EQ(run_utf8("\\P{L}+", alpha_beta + "12"), "4,6");
    EXPECT_EQ(run_utf8("[\\p{Greek}x]+", "ab" + alpha_beta + "x"), "2,7");
    EXPECT_EQ(run_utf8("[^\\p{Greek}]", alpha_beta + "q"), "4,5");
    EXPECT_EQ(run_utf8("\\pL", "1" + alpha_beta), "1,3");
    EXPECT_EQ(run_utf8("\\w+", "-caf\xC3\xA9-"), "1,6");
    EXPECT_EQ(run_utf8("\\d", "x\xD9\xA3"), "1,3");     /* Arabic-Indic digit three */
    EXPECT_EQ(run_utf8("\\s", "x\xE2\x80\x80"), "1,4");  /* en quad */
    EXPECT_EQ(run_utf8("[\\w]+", "-\xCE\xB1\xCE\xB2-"), "1,5");
    EXPECT_EQ(run_utf8("[\\W]", "\xCE\xB1\xE3\x80\x80"), "2,5");
    EXPECT_EQ(run_utf8("[\\h]", "x\xE3\x80\x80"), "1,4");      /* ideographic space */
    EXPECT_EQ(run_utf8("[\\V]", "\xE2\x80\xA8" "a"), "3,4");   /* line separator */
    EXPECT_EQ(run("[\\w]", "\xE9"), "-");
    /* A byte subject is ASCII-only: 0xE9 is no word character there. */
    EXPECT_EQ(run("\\w+", "caf\xE9"), "0,3");
    EXPECT_EQ(run("\\p{L}", "1a"), "1,2");
}

TEST(RegexMatch, UnknownPropertyDiesWhenFirstNeeded) {
    REGEXP* rx = compile("\\p{NoSuchProperty}");
    // An unknown property does not stop compilation. The name becomes an error only when a match
    // has to test a character against it, so callers must expect a croak from matching too.
    ASSERT_TRUE(rx);
    std::string subj = "a";
    char* b = subj.data();
    bool died = false;
    try {
        Vesk_regexec_flags(rx, b, b + 1, b, 0, nullptr, nullptr, 0);
    } catch (const croak_error& e) {
        died = true;
    }
    EXPECT_TRUE(died);
    Vesk_pregfree(rx);
}

namespace {
std::string str_of(SV* sv) {
    // An undefined value gets a text of its own, so that an unset group cannot be confused with
    // one that matched the empty string.
    if (!SvOK(sv)) return "<undef>";
    STRLEN l;
    const char* p = SvPV_flags(sv, l, 0);
    return std::string(p, l);
}
}  // namespace

TEST(RegexMatch, CaptureSlotsReadTheLastMatch) {
    REGEXP* rx = compile("(b+)(x)?");
    ASSERT_TRUE(rx);
    std::string subj = "abbc";
    char* b = subj.data();
    ASSERT_EQ(Vesk_regexec_flags(rx, b, b + 4, b, 0, nullptr, nullptr, EXEC_COPY_SUBJECT), 1);
    SV* v = Vesk_newSV(0);
    // The match covers 1 to 3 of "abbc", leaving "a" before it and "c" after it. Group 2 exists
    // but took no part and group 3 does not exist; both read as undefined.
    const struct { I32 idx; const char* want; } cases[] = {
        {0, "bb"}, {1, "bb"}, {2, "<undef>"}, {RX_BUFF_IDX_PREMATCH, "a"}, {RX_BUFF_IDX_POSTMATCH, "c"}, {3, "<undef>"}};
    for (auto& c : cases) {
        // The same value is filled again for each slot, so the undefined slots also show that a
        // fetch clears what the one before it left there.
        RX_BODY(rx)->engine->numbered_buff_fetch(rx, c.idx, v);
        EXPECT_EQ(str_of(v), c.want) << c.idx;
    }
    EXPECT_EQ(Vesk_reg_numbered_buff_length(rx, v, 1), 2);
    EXPECT_EQ(Vesk_reg_numbered_buff_length(rx, v, RX_BUFF_IDX_POSTMATCH), 1);
    bool died = false;
    try {
        Vesk_reg_numbered_buff_store(rx, 1, v);
    } catch (const croak_error& e) {
        // Captures cannot be assigned to; the store call has to croak with the usual read-only
        // message instead of quietly doing nothing.
        died = e.msg == "Modification of a read-only value attempted";
    }
    EXPECT_TRUE(died);
    SvREFCNT_dec(v);
    Vesk_pregfree(rx);
}

TEST(RegexMatch, NamedCaptureViewsOfPlusAndMinus) {
    REGEXP* rx = compile("(?<x>a)|(?<x>b)");
    ASSERT_TRUE(rx);
    std::string subj = "a";
    char* b = subj.data();
    ASSERT_EQ(Vesk_regexec_flags(rx, b, b + 1, b, 0, nullptr, nullptr, EXEC_COPY_SUBJECT), 1);
    SV* key = Vesk_newSVpvn("x", 1);
    // NAMED_ONE yields the first group of that name that is set, NAMED_ALL a reference to an array
    // with one entry per group, undefined where the group is unset. The caller owns the values
    // fetched and releases them.
    SV* one = Vesk_reg_named_buff(rx, key, nullptr, NAMED_FETCH | NAMED_ONE);
    ASSERT_TRUE(one);
    EXPECT_EQ(str_of(one), "a");
    SvREFCNT_dec(one);
    SV* all = Vesk_reg_named_buff(rx, key, nullptr, NAMED_FETCH | NAMED_ALL);
    ASSERT_TRUE(all && SvROK(all));
    AV* av = reinterpret_cast<AV*>(SvRV(all));
    ASSERT_EQ(AvFILLp(av), 1);
    EXPECT_EQ(str_of(AvARRAY(av)[0]), "a");
    EXPECT_EQ(str_of(AvARRAY(av)[1]), "<undef>");
    SvREFCNT_dec(all);
    // Existence is answered with the shared yes and no values, which are compared by address and
    // not released here. A fetch of an unknown name gives null instead.
    EXPECT_EQ(Vesk_reg_named_buff(rx, key, nullptr, NAMED_EXISTS | NAMED_ONE), &VK_sv_yes);
    SV* nokey = Vesk_newSVpvn("y", 1);
    EXPECT_EQ(Vesk_reg_named_buff(rx, nokey, nullptr, NAMED_FETCH | NAMED_ONE), nullptr);
    EXPECT_EQ(Vesk_reg_named_buff(rx, nokey, nullptr, NAMED_EXISTS | NAMED_ALL), &VK_sv_no);
    SV* first = Vesk_reg_named_buff_iter(rx, nullptr, NAMED_FIRSTKEY | NAMED_ONE);
    ASSERT_TRUE(first);
    EXPECT_EQ(str_of(first), "x");
    // The iterator is handed the previous key and returns null at the end. Two groups are called
    // x, yet the name is listed only once.
    EXPECT_EQ(Vesk_reg_named_buff_iter(rx, first, NAMED_NEXTKEY | NAMED_ONE), nullptr);
    SvREFCNT_dec(first);
    SvREFCNT_dec(key);
    SvREFCNT_dec(nokey);
    Vesk_pregfree(rx);
}

TEST(RegexMatch, PatternAndSubjectOfDifferentEncodings) {
    /* A byte pattern with a Latin-1 literal meets a UTF-8 subject. */
    EXPECT_EQ(run_utf8("caf\xE9+", "un caf\xC3\xA9\xC3\xA9!"), "3,10");
    EXPECT_EQ(run_utf8("(?i)CAF\xE9", "caf\xC3\xA9"), "0,5");
    /* A UTF-8 pattern meets a byte subject whose bytes are characters. */
    REGEXP* rx = compile("(\\x{100}|\xE9)(.)");
    ASSERT_TRUE(rx);
    std::vector<std::pair<int, int>> sp;
    ASSERT_TRUE(match(rx, "ab\xE9z", &sp));
    // Offsets refer to the subject as it was given: the byte 0xE9 counts as one, from 2 to 3,
    // although the same character takes two bytes in UTF-8.
    EXPECT_EQ(sp[0], std::make_pair(2, 4));
    EXPECT_EQ(sp[1], std::make_pair(2, 3));
    EXPECT_EQ(sp[2], std::make_pair(3, 4));
    // 0xC4 is the first byte of U+0100 in UTF-8. In a byte subject it is a character of its own
    // and must not be taken for the start of the encoded alternative.
    EXPECT_FALSE(match(rx, "ab\xC4z"));
    Vesk_pregfree(rx);
}

TEST(RegexMatch, CaseInsensitiveUtf8UsesFullFolds) {
    EXPECT_EQ(run_utf8("(?i)\\x{100}b", "x\xC4\x81" "B"), "1,4");          /* a-macron */
    EXPECT_EQ(run_utf8("(?i)\\x{100}b", "x\xC4\x80" "b"), "1,4");
    // Capital, small and final sigma all fold to the same character, so any of them matches any
    // other. U+0101 and U+0102 are neighbours but different letters, so the last case fails.
    EXPECT_EQ(run_utf8("(?i)x\\x{3A3}", "X\xCF\x82"), "0,3");               /* final sigma */
    EXPECT_EQ(run_utf8("(?i)\\x{3A3}+", "\xCE\xA3\xCF\x83\xCF\x82."), "0,6");
    EXPECT_EQ(run_utf8("(?i)\\x{101}", "\xC4\x82"), "-");
}

TEST(RegexMatch, CaseInsensitiveClassesBeyondAscii) {
    EXPECT_EQ(run_utf8("(?i)[\\x{100}]", "x\xC4\x81"), "1,3");
    EXPECT_EQ(run_utf8("(?i)[\\x{101}]", "x\xC4\x80"), "1,3");
    EXPECT_EQ(run_utf8("(?i)[\\x{100}\xE9]+", "\xC3\x89\xC4\x81."), "0,4");
    // A negated class must leave out the case partner as well: U+0101 folds to the same character
    // as U+0100, so the match moves on to the a at 2. Without i the partner is no member, as the
    // last case shows.
    EXPECT_EQ(run_utf8("(?i)[^\\x{100}]", "\xC4\x81" "a"), "2,3");
    EXPECT_EQ(run_utf8("[\\x{100}]", "\xC4\x81"), "-");
}

TEST(RegexMatch, SavedMatchStateComesBackAtScopeExit) {
    if (!VK_savestack) Vesk_init_stacks();
    char outer[] = "outer";
    VK_reg_state.subject_start = outer;
    // The block must come from malloc because the test hands it to free at the end; its address
    // also serves to recognise the outer state.
    U8* outer_cache = static_cast<U8*>(malloc(4));
    VK_reg_state.cache = outer_cache;
    VK_reg_state.cache_size = 4;
    ENTER;
    Vesk_save_re_context();
    // Saving has to detach the buffer as well as remember it, otherwise the inner match would
    // write into the outer match's cache or replace it.
    EXPECT_EQ(VK_reg_state.cache, nullptr);
    EXPECT_EQ(VK_reg_state.cache_size, 0u);
    /* An inner match runs and leaves its own state and buffers. */
    REGEXP* rx = compile("(a|b)+c");
    ASSERT_TRUE(rx);
    EXPECT_TRUE(match(rx, "xxababc"));
    EXPECT_NE(VK_reg_state.subject_start, outer);
    // Nothing in the test frees this block, so dropping the inner buffer is left to scope exit,
    // which puts the outer one back.
    VK_reg_state.cache = static_cast<U8*>(malloc(8));
    LEAVE;
    EXPECT_EQ(VK_reg_state.subject_start, outer);
    EXPECT_EQ(VK_reg_state.cache, outer_cache);
    EXPECT_EQ(VK_reg_state.cache_size, 4u);
    free(outer_cache);
    // The fields are cleared by hand, since they would otherwise point to freed memory and to a
    // local array that ends with this test.
    VK_reg_state.cache = nullptr;
    VK_reg_state.cache_size = 0;
    VK_reg_state.subject_start = nullptr;
    Vesk_pregfree(rx);
}

TEST(RegexMatch, LeadingRunIsTriedOncePerRun) {
    REGEXP* rx = compile("x+y");
    ASSERT_TRUE(rx);
    EXPECT_TRUE(RX_BODY(rx)->engine_flags & ENG_SKIP);
    auto t0 = std::chrono::steady_clock::now();
    // If x+ finds no y after a run, starting further inside that run cannot help. Trying every
    // start would rescan the rest of the run each time, about five billion steps for 100,000 x's.
    EXPECT_FALSE(match(rx, std::string(100000, 'x') + "z"));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 2000);
    std::vector<std::pair<int, int>> sp;
    ASSERT_TRUE(match(rx, "xxz xxxy", &sp));
    // Skipping must end with the run: the first one, at 0 to 2, fails at z, and the next, at 4,
    // still has to be tried.
    EXPECT_EQ(sp[0], std::make_pair(4, 8));
    Vesk_pregfree(rx);
    /* Inside a group the run is not skipped: a later start can capture less. */
    rx = compile("(x+)z\\1");
    ASSERT_TRUE(rx);
    EXPECT_FALSE(RX_BODY(rx)->engine_flags & ENG_SKIP);
    ASSERT_TRUE(match(rx, "xxzx", &sp));
    // From 0 the group takes "xx" and \1 finds only one x after the z; with a shorter group the z
    // does not follow. From 1 the group is "x" and the match succeeds, which skipping the run
    // would have missed.
    EXPECT_EQ(sp[0], std::make_pair(1, 4));
    Vesk_pregfree(rx);
}

TEST(RegexMatch, SubjectValueDecidesTheEncoding) {
    REGEXP* rx = compile("^.$");
    ASSERT_TRUE(rx);
    SV* sv = Vesk_newSVpvn_flags("\xC4\x80", 2, SVf_UTF8);
    char* b = SvPVX(sv);
    EXPECT_EQ(Vesk_regexec_flags(rx, b, b + 2, b, 0, sv, nullptr, 0), 1);
    // With the flag the two bytes are one character and ^.$ matches. Once it is cleared they are
    // two, and the same compiled pattern fails, so the encoding is read from the value at each
    // match.
    SvFLAGS(sv) &= ~SVf_UTF8;   /* the same bytes as two characters */
    EXPECT_EQ(Vesk_regexec_flags(rx, b, b + 2, b, 0, sv, nullptr, 0), 0);
    SvREFCNT_dec(sv);
    Vesk_pregfree(rx);
}

TEST(RegexMatch, BracketedClassMembers) {
    // Each byte of in must match when it is the whole subject, and each byte of out must fail. The
    // loops stop at a NUL, so the \0 member of one class cannot be listed.
    struct Cls { const char* pat; const char* in; const char* out; };
    const Cls cases[] = {
        {"[]a]", "]a", "b["},
        {"[^]a]", "b[", "]a"},
        {"[a-]", "a-", "b"},
        {"[-a]", "a-", "b"},
        {"[a-c]", "abc", "d`"},
        {"[[:alpha:]]", "aZ", "1_"},
        {"[[:^digit:]x]", "ax", "5"},
        {"[[:alpha]", "[:ah", "b"},        /* the [ is a member; the class ends at the first ] */
        {"[\\w-z]", "a-z_", "!"},
        {"[a-\\d]", "a-5", "b"},
        {"[\\x41-\\x43]", "ABC", "D"},
        {"[\\0\\n\\t]", "\n\t", "n"},
        {"[\\cA]", "\x01", "A"},
        {"[.]", ".", "a"},
        {"[\\s]", " \t\n\r\f", "\x0b"},
        {"[[:space:]]", "\x0b ", "a"},
        {"[[:blank:]]", " \t", "\n"},
    };
    for (const Cls& c : cases) {
        REGEXP* rx = compile(std::string("^") + c.pat + "$");
        ASSERT_TRUE(rx) << c.pat;
        for (const char* p = c.in; *p; p++) EXPECT_TRUE(match(rx, std::string(1, *p))) << c.pat << " should hold " << int(*p);
        for (const char* p = c.out; *p; p++) EXPECT_FALSE(match(rx, std::string(1, *p))) << c.pat << " should not hold " << int(*p);
        Vesk_pregfree(rx);
    }
    /* Under i the bitmap alone decides ASCII partners. */
    REGEXP* rx = compile("^[A]$", RXf_PMf_FOLD);
    ASSERT_TRUE(rx);
    EXPECT_TRUE(match(rx, "a"));
    Vesk_pregfree(rx);
    EXPECT_EQ(compile_error("[[=a=]]"), "POSIX syntax [= =] is reserved for future extensions in regex; marked by <-- HERE in m/[[=a=] <-- HERE ]/");
    /* At the start of a class too; the class's data goes with the error
     * (the leak check at exit sees it). */
    EXPECT_NE(compile_error("[.a.]").find("POSIX syntax [. .] is reserved"), std::string::npos);
    // Warnings pile up across compiles, so the list is emptied first to make the count below
    // belong to this pattern alone.
    warnings.clear();
    rx = compile("[:alpha:]");
    ASSERT_TRUE(rx);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "POSIX syntax [: :] belongs inside character classes in regex; marked by <-- HERE in m/[:alpha:] <-- HERE /");
    // The warning does not change the meaning: the brackets hold a plain set of the characters : a
    // l p h, so h matches and b does not.
    EXPECT_TRUE(match(rx, "h"));
    EXPECT_FALSE(match(rx, "b"));
    Vesk_pregfree(rx);
}

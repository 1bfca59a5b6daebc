/* Compile-side behaviour: wrapped pattern texts, the error table with its
 * exact messages and "<-- HERE" marker, warnings, node programs of small
 * patterns, limits. */
#include <gtest/gtest.h>
#include "support.h"

using namespace retest;

namespace {

// Frees the compiled pattern when the test body is left, which a failing ASSERT does early by
// returning; tests without it free the pattern by hand. Null is skipped because compile gives null
// for a refused pattern.
struct Freer {
    REGEXP* rx;
    ~Freer() { if (rx) Vesk_pregfree(rx); }
};

// The text is copied out with its length before the pattern that holds it is freed. A refused
// pattern gives a word that no wrapped text equals, so the comparison reports it.
std::string wrapped(const std::string& pat, U32 flags) {
    REGEXP* rx = compile(pat, flags);
    if (!rx) return "<error>";
    std::string w(SvPVX(rx), SvCUR(rx));
    Vesk_pregfree(rx);
    return w;
}

}  // namespace

// Set modifiers come first, in the order m, s, i, x, then a minus and the unset ones in the
// reverse order; with all four set the minus goes too. A set p stands in front, and an unset p is
// not listed.
TEST(RegexCompile, WrappedTextNamesSetAndUnsetModifiers) {
    EXPECT_EQ(wrapped("abc", RXf_PMf_FOLD), "(?i-xsm:abc)");
    EXPECT_EQ(wrapped("abc", 0), "(?-xism:abc)");
    EXPECT_EQ(wrapped("abc", RXf_PMf_MULTILINE | RXf_PMf_SINGLELINE | RXf_PMf_FOLD | RXf_PMf_EXTENDED), "(?msix:abc)");
    EXPECT_EQ(wrapped("abc", RXf_PMf_FOLD | RXf_PMf_KEEPCOPY), "(?pi-xsm:abc)");
    // Under x the pattern's comment would run on over the closing parenthesis, so a newline is put
    // in before it.
    EXPECT_EQ(wrapped("x # comment", RXf_PMf_EXTENDED), "(?x-ism:x # comment\n)");
    REGEXP* rx = compile("abc", RXf_PMf_FOLD);
    Freer f{rx};
    // The prefix is what stands before the pattern's own text: "(?i-xsm:" has 8 characters.
    EXPECT_EQ(RX_BODY(rx)->prefix_len, 8u);
}

TEST(RegexCompile, ErrorsUseMarkedAndWholePatternForms) {
    struct Case { const char* pat; const char* msg; };
    // An error with a known place splits the pattern there and prints the marker between the
    // halves; one without a place quotes the whole pattern. The place need not be where parsing
    // stopped: an unclosed "(" is marked right after the parenthesis, and the count in a{32767}
    // before its brace.
    const Case cases[] = {
        {"a**", "Nested quantifiers in regex; marked by <-- HERE in m/a** <-- HERE /"},
        {"a{2,1}", "Can't do {n,m} with n > m in regex; marked by <-- HERE in m/a{2,1} <-- HERE /"},
        {"a{32767}", "Quantifier in {,} bigger than 32766 in regex; marked by <-- HERE in m/a <-- HERE {32767}/"},
        {"(*MARK)", "Verb pattern 'MARK' has a mandatory argument in regex; marked by <-- HERE in m/(*MARK <-- HERE )/"},
        {"(*FAIL:x)", "Verb pattern 'FAIL' may not have an argument in regex; marked by <-- HERE in m/(*FAIL:x <-- HERE )/"},
        {"(*FOO)", "Unknown verb pattern 'FOO' in regex; marked by <-- HERE in m/(*FOO) <-- HERE /"},
        {"(?-1)", "Reference to nonexistent group in regex; marked by <-- HERE in m/(?-1) <-- HERE /"},
        {"(?2)(a)", "Reference to nonexistent group in regex; marked by <-- HERE in m/(?2) <-- HERE (a)/"},
        {"(?(1)a|b|c)", "Switch (?(condition)... contains too many branches in regex; marked by <-- HERE in m/(?(1)a|b| <-- HERE c)/"},
        {"(?(DEFINE)a|b)", "(?(DEFINE)....) does not allow branches in regex; marked by <-- HERE in m/(?(DEFINE)a| <-- HERE b)/"},
        {"(ab", "Unmatched ( in regex; marked by <-- HERE in m/( <-- HERE ab/"},
        {"ab)", "Unmatched ) in regex; marked by <-- HERE in m/ab) <-- HERE /"},
        {"[ab", "Unmatched [ in regex; marked by <-- HERE in m/[ <-- HERE ab/"},
        {"*a", "Quantifier follows nothing in regex; marked by <-- HERE in m/* <-- HERE a/"},
        {"[z-a]", "Invalid [] range \"z-a\" in regex; marked by <-- HERE in m/[z-a <-- HERE ]/"},
        {"[[:foo:]]", "POSIX class [:foo:] unknown in regex; marked by <-- HERE in m/[[:foo:] <-- HERE ]/"},
        {"\\g0", "Reference to invalid group 0 in regex; marked by <-- HERE in m/\\g0 <-- HERE /"},
        {"\\k<x>", "Reference to nonexistent named group in regex; marked by <-- HERE in m/\\k<x <-- HERE >/"},
        {"a\\", "Trailing \\ in regex m/a\\/"},
        {"(?#abc", "Sequence (?#... not terminated in regex m/(?#abc/"},
        {"(?<=ab|c)x", "Variable length lookbehind not implemented in regex m/(?<=ab|c)x/"},
        {"(?<=a{256})x", "Lookbehind longer than 255 not implemented in regex m/(?<=a{256})x/"},
        {"(?$)", "Sequence (?$...) not implemented in regex; marked by <-- HERE in m/(?$ <-- HERE )/"},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.pat), c.msg) << c.pat;
}

TEST(RegexCompile, LongPatternsAreCutInTheWholePatternForm) {
    std::string pat(130, 'a');
    pat += "\\";
    std::string msg = compile_error(pat);
    // The pattern has 131 characters. The quoted part is 117 of them and three dots, 120 in all,
    // so the backslash that caused the error is no longer shown.
    EXPECT_EQ(msg, "Trailing \\ in regex m/" + std::string(117, 'a') + ".../");
}

TEST(RegexCompile, MarkedMessagesAreCutTo511Characters) {
    std::string pat = std::string(600, 'a') + "(" + std::string(10, 'b');
    std::string msg = compile_error(pat);
    EXPECT_EQ(msg.size(), 511u);
    // The marker would stand 601 characters into the pattern, past the cut, so only the start is
    // compared: 46 characters of fixed text and 4 of the pattern.
    EXPECT_EQ(msg.substr(0, 50), "Unmatched ( in regex; marked by <-- HERE in m/aaaa");
}

TEST(RegexCompile, CodeBlocksOfRunTimePatternsAreRefused) {
    /* No statement is being compiled: the text counts as built at run
     * time, and it brought no code blocks along. */
    EXPECT_EQ(compile_error("a(?{ 1 })b"), "Eval-group not allowed at runtime, use re 'eval' in regex m/a(?{ 1 })b/");
    EXPECT_EQ(compile_error("(??{ 'x' })"), "Eval-group not allowed at runtime, use re 'eval' in regex m/(??{ 'x' })/");
    // Two braces open and one closes, so the block has no end. That error wins over the refusal of
    // run-time code, and its marker stands just after the opening "(?{".
    EXPECT_EQ(compile_error("a(?{ {1 })b"),
              "Sequence (?{...}) not terminated or not {}-balanced in regex; marked by <-- HERE in m/a(?{ <-- HERE  {1 })b/");
    EXPECT_EQ(compile_error("\\p{"), "Missing right brace on \\p{} in regex; marked by <-- HERE in m/\\p{ <-- HERE /");
}

TEST(RegexCompile, AcceptedSyntax) {
    // Several of these sit just inside a limit of the error table: 32766 is the largest count and
    // 255 the longest lookbehind. (?2)(a)(b) names a group that opens later, so whether a group
    // exists can be judged only once the whole pattern has been read. A "]" that comes first in a
    // class is a member.
    const char* ok[] = {"a*?", "a*+", "a{1,32766}", "(?2)(a)(b)", "(?+1)(a)", "(?<=a{255})x", "(?|(a)|(b))",
                        "(?i)ab(?-i:c)d", "a{,3}", "(?(DEFINE)(?<d>x))", "(*ACCEPT)", "(?<n>a)\\k<n>", "[]a]", "[^]a]"};
    for (const char* p : ok) EXPECT_EQ(compile_error(p), "") << p;
}

TEST(RegexCompile, DeepNestingFailsWithAMessage) {
    std::string pat(100000, '(');
    pat += std::string(100000, ')');
    std::string msg = compile_error(pat);
    // Only the text is checked, not the exact limit, which these two depths place somewhere from
    // 500 up to 100000.
    EXPECT_NE(msg.find("Too many nested open parens"), std::string::npos) << msg.substr(0, 80);
    /* A nesting the limit allows still compiles and matches. */
    std::string ok = std::string(500, '(') + "a" + std::string(500, ')');
    REGEXP* rx = compile(ok);
    ASSERT_TRUE(rx);
    Freer f{rx};
    EXPECT_TRUE(match(rx, "xa"));
}

// A dump line gives the node's position, its name and operand, and in parentheses the position of
// the next node, or 0 for none. A literal takes one unit plus its text in units of four bytes,
// rounded up: <a> at 1 leads to 3, and the five bytes of <a{,3}> lead to 4. A changed node size
// therefore shifts the expected numbers.
TEST(RegexCompile, NodeProgramsOfSmallPatterns) {
    struct Case { const char* pat; U32 flags; const char* dump; };
    // A repeat binds to the last character, so abc* splits into <ab> and a STAR over <c>. The open
    // end of + is stored as 32767, which is why a written count stops at 32766. With no tenth
    // group, \10 is octal for the byte 8.
    const Case cases[] = {
        {"a", 0, "1:EXACT <a> (3)\n3:END (0)\n"},
        {"abc*", 0, "1:EXACT <ab> (3)\n3:STAR (6)\n4:EXACT <c> (0)\n6:END (0)\n"},
        {"a|b*", 0, "1:BRANCH (4)\n2:EXACT <a> (8)\n4:BRANCH (8)\n5:STAR (8)\n6:EXACT <b> (0)\n8:END (0)\n"},
        {"(a)", 0, "1:OPEN1 (3)\n3:EXACT <a> (5)\n5:CLOSE1 (7)\n7:END (0)\n"},
        {"(?!)", 0, "1:OPFAIL (2)\n2:END (0)\n"},
        {"(*F)", 0, "1:OPFAIL (2)\n2:END (0)\n"},
        {"[a]", 0, "1:EXACT <a> (3)\n3:END (0)\n"},
        {"[a]", RXf_PMf_FOLD, "1:EXACTF <a> (3)\n3:END (0)\n"},
        {"\\xE9+", 0, "1:CURLYM {1,32767} (6)\n3:EXACT <\xE9> (5)\n5:SUCCEED (0)\n6:NOTHING (7)\n7:END (0)\n"},
        {"a{2,3}", 0, "1:CURLY {2,3} (5)\n3:EXACT <a> (0)\n5:END (0)\n"},
        {"\\N{U+41.42}", 0, "1:EXACT <AB> (3)\n3:END (0)\n"},
        {"a{,3}", 0, "1:EXACT <a{,3}> (4)\n4:END (0)\n"},
        {"\xDF", RXf_PMf_FOLD, "1:FOLDCHAR <df> (3)\n3:END (0)\n"},
        {"a\xDF" "b", RXf_PMf_FOLD, "1:EXACTF <a> (3)\n3:FOLDCHAR <df> (5)\n5:EXACTF <b> (7)\n7:END (0)\n"},
        {"\\10", 0, "1:EXACT <\x08> (3)\n3:END (0)\n"},
    };
    for (const Case& c : cases) {
        REGEXP* rx = compile(c.pat, c.flags);
        ASSERT_TRUE(rx) << c.pat;
        EXPECT_EQ(dump(rx), c.dump) << c.pat;
        Vesk_pregfree(rx);
    }
}

TEST(RegexCompile, LongLiteralRunsSplitAt127Bytes) {
    REGEXP* rx = compile(std::string(200, 'x'));
    ASSERT_TRUE(rx);
    Freer f{rx};
    std::string d = dump(rx);
    // 127 bytes fill 32 units and the node adds one, so the next node is at 1 + 33 = 34. The
    // remaining 73 bytes need 19 + 1 units, which gives 54.
    EXPECT_NE(d.find("1:EXACT <" + std::string(127, 'x') + "> (34)"), std::string::npos);
    EXPECT_NE(d.find("34:EXACT <" + std::string(73, 'x') + "> (54)"), std::string::npos);
}

TEST(RegexCompile, NonUtf8PatternWithWideCharacterRestartsAsUtf8) {
    REGEXP* rx = compile("a\\x{100}b");
    ASSERT_TRUE(rx);
    Freer f{rx};
    EXPECT_TRUE(SvFLAGS(rx) & SVf_UTF8);
    // U+0100 takes two bytes in UTF-8, so the text is four bytes and fits one unit. The literal is
    // written in two pieces because b is a hexadecimal digit and would be read as part of the \x80
    // escape.
    EXPECT_EQ(dump(rx), "1:EXACT <a\xC4\x80" "b> (3)\n3:END (0)\n");
}

TEST(RegexCompile, WarningsAreIssuedOncePerCompile) {
    struct Case { const char* pat; const char* msg; };
    const Case cases[] = {
        {"(?ig)", "Useless (?g) - use /g modifier in regex; marked by <-- HERE in m/(?ig <-- HERE )/"},
        {"(?-o)", "Useless (?-o) - don't use /o modifier in regex; marked by <-- HERE in m/(?-o <-- HERE )/"},
        {"\\q", "Unrecognized escape \\q passed through in regex; marked by <-- HERE in m/\\q <-- HERE /"},
        {"[\\w-z]", "False [] range \"\\w-\" in regex; marked by <-- HERE in m/[\\w- <-- HERE z]/"},
        {"(?:)*", "(?:)* matches null string many times in regex; marked by <-- HERE in m/(?:)* <-- HERE /"},
        {"\\400", "Use of octal value above 377 is deprecated in regex; marked by <-- HERE in m/\\400 <-- HERE /"},
    };
    for (const Case& c : cases) {
        // The list is shared and keeps what earlier compiles reported, so it is emptied before
        // each case.
        warnings.clear();
        REGEXP* rx = compile(c.pat);
        ASSERT_TRUE(rx) << c.pat;
        Vesk_pregfree(rx);
        // The pattern still compiles, and the count must be exactly one: a warning repeated by a
        // second pass over the pattern would fail here.
        ASSERT_EQ(warnings.size(), 1u) << c.pat;
        EXPECT_EQ(warnings[0], c.msg);
    }
}

TEST(RegexCompile, SpecialShapesAreFlagged) {
    struct Case { const char* pat; U32 flags; U32 want; };
    const Case cases[] = {
        {" ", RXf_SPLIT, RXf_SKIPWHITE | RXf_WHITE},
        {"\\s+", 0, RXf_WHITE},
        {"^", 0, RXf_START_ONLY},
        {"", 0, RXf_NULL},
    };
    for (const Case& c : cases) {
        REGEXP* rx = compile(c.pat, c.flags);
        ASSERT_TRUE(rx);
        // Only the wanted bits are compared; the pattern may carry other flags as well.
        EXPECT_EQ(RX_BODY(rx)->extflags & c.want, c.want) << c.pat;
        Vesk_pregfree(rx);
    }
}

TEST(RegexCompile, NamedGroupsListTheirNumbers) {
    REGEXP* rx = compile("(?<n>a)(?<n>b)(?<m>c)");
    ASSERT_TRUE(rx);
    const I32* nums;
    // The call returns how many groups bear the name and points nums at their numbers. The next
    // call moves nums, so each list is read before it.
    ASSERT_EQ(Vesk_reg_named_groups(rx, "n", 1, &nums), 2);
    EXPECT_EQ(nums[0], 1);
    EXPECT_EQ(nums[1], 2);
    EXPECT_EQ(Vesk_reg_named_groups(rx, "m", 1, &nums), 1);
    EXPECT_EQ(nums[0], 3);
    /* The pattern's name map holds the same lists. */
    HV* names = RX_BODY(rx)->xrx_mg.xiv_u.xivu_paren_names;
    ASSERT_TRUE(names);
    SV** n = hv_fetch(names, "n", 1, 0);
    ASSERT_TRUE(n && *n);
    // The map's value is both a number and a string: the number counts the groups, and the
    // string's bytes are the raw I32 list, here 2 * 4 = 8 bytes.
    EXPECT_EQ(SvIVX(*n), 2);
    ASSERT_EQ(SvCUR(*n), 8u);
    const I32* list = reinterpret_cast<const I32*>(SvPVX(*n));
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 2);
    Vesk_pregfree(rx);
    // Inside (?|...) each alternative numbers its groups from the same start. Both n groups are
    // number 1, so the list holds 1 once and the pattern has one group.
    rx = compile("(?|(?<n>a)|(?<n>b))");
    ASSERT_TRUE(rx);
    ASSERT_EQ(Vesk_reg_named_groups(rx, "n", 1, &nums), 1);
    EXPECT_EQ(nums[0], 1);
    EXPECT_EQ(RX_BODY(rx)->paren_count, 1u);
    Vesk_pregfree(rx);
}

TEST(RegexCompile, LiteralAlternativesBecomeTries) {
    struct Case { const char* pat; U32 flags; const char* dump; };
    // States are the root plus one for each distinct prefix: foo adds 3, bar 3 and baz only its z,
    // so 1 + 3 + 3 + 1 = 8. Two equal words stay plain branches.
    const Case cases[] = {
        {"foo|bar|baz", 0, "1:TRIE-EXACT <words=3 states=8> (10)\n10:END (0)\n"},
        {"(?:get|set)Value", 0, "1:TRIE-EXACT <words=2 states=7> (7)\n7:TAIL (8)\n8:EXACT <Value> (11)\n11:END (0)\n"},
        {"foo|BAR", RXf_PMf_FOLD, "1:TRIE-EXACTF <words=2 states=7> (7)\n7:END (0)\n"},
        {"abc|abc", 0, "1:BRANCH (4)\n2:EXACT <abc> (7)\n4:BRANCH (7)\n5:EXACT <abc> (7)\n7:END (0)\n"},
        /* A run inside the alternation: its first BRANCH stays in front. */
        {"a+|b|c", 0, "1:BRANCH (5)\n2:PLUS (11)\n3:EXACT <a> (0)\n5:BRANCH (11)\n6:TRIE-EXACT <words=2 states=3> (11)\n11:END (0)\n"},
    };
    for (const Case& c : cases) {
        REGEXP* rx = compile(c.pat, c.flags);
        ASSERT_TRUE(rx) << c.pat;
        EXPECT_EQ(dump(rx), c.dump) << c.pat;
        Vesk_pregfree(rx);
    }
}

TEST(RegexCompile, TrieThatWouldOverflowItsCountersIsNotBuilt) {
    /* 8000 pseudo-random twelve-letter words need about 80000 states, more
     * than a 16-bit state number holds: the alternation stays plain and
     * still matches every word. */
    std::string pat;
    std::vector<std::string> words;
    // A fixed seed gives the same words on each run, so the number of states does not vary.
    U32 seed = 12345;
    for (int i = 0; i < 8000; i++) {
        std::string w;
        for (int j = 0; j < 12; j++) {
            seed = seed * 1103515245u + 12345u;
            // The letter comes from the upper bits, since the low bits of such a generator repeat
            // after a short cycle.
            w += char('a' + (seed >> 16) % 26);
        }
        words.push_back(w);
        if (i) pat += "|";
        pat += w;
    }
    REGEXP* rx = compile(pat);
    ASSERT_TRUE(rx);
    EXPECT_EQ(dump(rx).find("TRIE"), std::string::npos);
    // The last word is tried because it is reached only after all the other alternatives; the
    // digits below occur in no word.
    EXPECT_TRUE(match(rx, "xx" + words[7999] + "yy"));
    EXPECT_TRUE(match(rx, words[3]));
    EXPECT_FALSE(match(rx, "0123456789"));
    Vesk_pregfree(rx);
    /* Below the limit the same shape is a trie. */
    std::string small = words[0];
    // 500 words of 12 letters need at most 6001 states, well within 16 bits.
    for (int i = 1; i < 500; i++) small += "|" + words[size_t(i)];
    rx = compile(small);
    ASSERT_TRUE(rx);
    EXPECT_NE(dump(rx).find("TRIE"), std::string::npos);
    EXPECT_TRUE(match(rx, "--" + words[499]));
    Vesk_pregfree(rx);
}

namespace {
int other_engine_calls;
// It counts the call and hands the work to the built-in compiler, so both engines give the same
// pattern and only the counter tells which one was chosen.
REGEXP* S_other_comp(SV* pattern, U32 flags) {
    other_engine_calls++;
    return Vesk_re_compile(pattern, flags);
}
}  // namespace

TEST(RegexCompile, HintsHashChoosesTheEngine) {
    GV* saved = VK_hintgv;
    SV* g = Vesk_newSV(0);
    Vesk_gv_init(reinterpret_cast<GV*>(g), nullptr, "\x08", 1, 0);
    // The test puts its own glob and hash in place of the interpreter's, and the saved one goes
    // back at the end.
    VK_hintgv = reinterpret_cast<GV*>(g);
    GvHV(VK_hintgv) = reinterpret_cast<HV*>(Vesk_newSV_type(SVt_PVHV));
    /* Registered tables stay registered: this one lives as long as the process. */
    static regexp_engine other = VK_core_reg_engine;
    other.comp = S_other_comp;
    SV* pat = Vesk_newSVpvn("ab+", 3);
    const IV address = IV(reinterpret_cast<uintptr_t>(&other));
    struct Case { SV* value; bool registered; int calls; };
    // The order matters, because registration lasts: the table's address is tried unregistered
    // first, and the cases that register it come last. Address + 8 shows that only the exact start
    // of a table counts.
    const Case cases[] = {
        {nullptr, false, 0},                          /* no key */
        {Vesk_newSViv(0), false, 0},                  /* zero: built-in */
        {Vesk_newSVpvn("engine", 6), false, 0},       /* a string: built-in */
        {Vesk_newSViv(42), false, 0},                 /* a stray number: built-in */
        {Vesk_newSViv(address), false, 0},            /* a table nobody registered: built-in */
        {Vesk_newSViv(address + 8), true, 0},         /* inside a registered table: built-in */
        {Vesk_newSViv(address), true, 1},             /* a registered table */
    };
    for (const Case& c : cases) {
        // The last two cases both register the same table, so a repeated registration must leave
        // it usable.
        if (c.registered) Vesk_reg_engine_register(&other);
        // Each value replaces the one before it under the same key; the first case stores nothing
        // and so tests a hash without the key.
        if (c.value) hv_store(GvHV(VK_hintgv), "regcomp", 7, c.value, 0);
        other_engine_calls = 0;
        REGEXP* rx = Vesk_pregcomp(pat, 0);
        ASSERT_TRUE(rx);
        EXPECT_EQ(other_engine_calls, c.calls);
        // Whatever the hint holds, the compile must succeed with the same wrapped text; a bad
        // value is passed over without an error.
        EXPECT_EQ(std::string(SvPVX(rx), SvCUR(rx)), "(?-xism:ab+)");
        Vesk_pregfree(rx);
    }
    SvREFCNT_dec(pat);
    SvREFCNT_dec(reinterpret_cast<SV*>(VK_hintgv));
    VK_hintgv = saved;
}

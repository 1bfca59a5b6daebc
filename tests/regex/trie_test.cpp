/* Program rewrites that must not change results: the automaton built
 * over a trie that starts the pattern (its failure links, and that its
 * scan finds exactly what a position-by-position search finds), and the
 * counted form of a repeated one-character group. */
#include <gtest/gtest.h>
#include "../../src/regex/regcomp.h"
#include "support.h"

using namespace retest;

namespace {

// Returns the automaton the start scan would use, or null when the program has no start node or
// one of another type. A null result is therefore how the tests check that no automaton was built.
// The pointer leads into the program's own data slots and is valid only until the program is
// freed.
const reg_aho* aho_of(REGEXP* rx) {
    regexp_program* prog = RX_PROG(rx);
    if (!prog->start_class || (prog->start_class->type != AHOCORASICK && prog->start_class->type != AHOCORASICKC))
        return nullptr;
    return static_cast<const reg_aho*>(prog->data->slots[ARG(prog->start_class)]);
}

/* The spans of a match from start, or "-". */
std::string spans(REGEXP* rx, const std::string& subj, size_t start = 0) {
    // There is no parameter for execution flags here, so tests with UTF-8 subjects call match
    // directly.
    std::vector<std::pair<int, int>> sp;
    if (!match(rx, subj, &sp, start)) return "-";
    std::string out;
    // Entry 0 is the whole match and the later entries are the groups in order. A group that took
    // no part shows as -1,-1, so "0,4;-1,-1;2,3" is a match of four bytes in which only group 2 is
    // set.
    for (size_t i = 0; i < sp.size(); i++) out += (i ? ";" : "") + std::to_string(sp[i].first) + "," + std::to_string(sp[i].second);
    return out;
}

}  // namespace

// Checks the automaton's tables state by state. The expected arrays depend on states being
// numbered in the order the words are inserted, so reordering the pattern's words changes all
// three.
TEST(RegexTrie, FailureLinksOfTheClassicWordSet) {
    REGEXP* rx = compile("he|she|his|hers");
    ASSERT_TRUE(rx);
    const reg_aho* a = aho_of(rx);
    ASSERT_TRUE(a) << dump(rx);
    /* States from 1 (the root) in insertion order: h e | s h e | i s | r s.
     * A failure in the root leaves the automaton (0). */
    ASSERT_EQ(a->statecount, 11u);
    // The states spell 2 h, 3 he, 4 s, 5 sh, 6 she, 7 hi, 8 his, 9 her, 10 hers. Each link goes to
    // the longest proper suffix that is also a path from the root: sh (5) falls back to h (2), she
    // (6) to he (3), and his (8) and hers (10) to s (4). Where no suffix fits, the link is the
    // root, 1.
    const U32 fail[] = {0, 0, 1, 1, 1, 2, 3, 1, 4, 1, 4};
    const U16 word[] = {0, 0, 0, 1, 0, 0, 2, 0, 3, 0, 4};
    // The length of the longest word ending in the state. At state 6 both she and he end, and the
    // entry is 3, not 2.
    const U16 olen[] = {0, 0, 0, 2, 0, 0, 3, 0, 3, 0, 4};
    for (int s = 0; s < 11; s++) {
        EXPECT_EQ(a->fail[s], fail[s]) << "state " << s;
        EXPECT_EQ(a->states[s].wordnum, word[s]) << "state " << s;
        EXPECT_EQ(a->out_len[s], olen[s]) << "state " << s;
    }
    // The longest word is hers.
    EXPECT_EQ(a->maxlen, 4u);
    EXPECT_EQ(RX_PROG(rx)->start_class->flags, EXACT);
    EXPECT_EQ(RX_PROG(rx)->start_class->type, AHOCORASICKC) << "a copy of the TRIEC node";
    // The automaton belongs to the program, so `a` must not be used after this.
    Vesk_pregfree(rx);
}

// Pins the packed transition table entry by entry. States share one array, so each entry records
// which state owns it in `check`; a lookup that ignored the owner would follow another state's
// transition.
TEST(RegexTrie, TransitionsArePackedWithTheirOwner) {
    REGEXP* rx = compile("foo|bar|baz");
    ASSERT_TRUE(rx);
    regexp_program* prog = RX_PROG(rx);
    ASSERT_EQ(prog->program[1].type, TRIE) << dump(rx);
    EXPECT_EQ(prog->program[1].flags, EXACT);
    const auto* t = static_cast<const reg_trie_data*>(prog->data->slots[ARG(&prog->program[1])]);
    // A trie takes two neighbouring data slots: the tables, marked t, and the map for characters
    // above 255, marked u. The second slot exists even when it holds null.
    EXPECT_EQ(prog->data->kinds[ARG(&prog->program[1])], 't');
    EXPECT_EQ(prog->data->kinds[ARG(&prog->program[1]) + 1], 'u');
    EXPECT_EQ(prog->data->slots[ARG(&prog->program[1]) + 1], nullptr) << "no wide characters";
    /* Columns in order of first appearance, states in order of creation. */
    EXPECT_EQ(t->uniquecharcount, 6);
    const char* chars = "fobarz";
    // Columns count from 1, which leaves 0 to mean that no word contains the character, as for x
    // below.
    for (int i = 0; i < 6; i++) EXPECT_EQ(t->charmap[U8(chars[i])], i + 1) << chars[i];
    EXPECT_EQ(t->charmap[U8('x')], 0);
    // Index 0 is not a real state but the "no transition" result, so the count is one more than
    // the eight states in use: the root, three for foo, and b, ba, bar, baz.
    EXPECT_EQ(t->statecount, 9u);
    EXPECT_EQ(t->wordcount, 3u);
    EXPECT_EQ(t->startstate, 1u);
    EXPECT_EQ(t->minlen, 3u);
    EXPECT_EQ(t->maxlen, 3u);
    EXPECT_EQ(t->jump, nullptr);
    EXPECT_EQ(t->nextword, nullptr);
    /* Several transitions take their span at the end of the array; one
     * transition takes the first hole. */
    const U32 base[] = {0, 6, 6, 8, 0, 7, 7, 0, 0};
    // The entry for a column is base + column - 1 - 6, with 6 the number of columns. State 3 (fo)
    // has base 8, so o, column 2, lands in entry 3. State 6 (ba) has base 7, so r and z, columns 5
    // and 6, land in entries 5 and 6.
    for (int s = 1; s < 9; s++) EXPECT_EQ(t->states[s].base, base[s]) << "state " << s;
    // Each pair is the next state and the owning state. Entry 2, {5, 1}, is the root's step on b
    // to state 5; the last pair is an unused entry.
    const reg_trie_trans trans[] = {{2, 1}, {3, 2}, {5, 1}, {4, 3}, {6, 5}, {7, 6}, {8, 6}, {0, 0}};
    ASSERT_EQ(t->lasttrans, 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(t->trans[i].next, trans[i].next) << "entry " << i;
        EXPECT_EQ(t->trans[i].check, trans[i].check) << "entry " << i;
    }
    /* The owner check: state 2 has no transition on b although entry
     * base + 3 - 1 - 6 = 2 is in use (by the root). */
    EXPECT_EQ(S_trie_next(t, 1, 3), 5u);
    EXPECT_EQ(S_trie_next(t, 2, 3), 0u);
    // From ba on z: 7 + 6 - 1 - 6 = 6, an entry owned by state 6, which leads to state 8.
    EXPECT_EQ(S_trie_next(t, 6, 6), 8u);
    EXPECT_EQ(t->states[4].wordnum, 1);
    EXPECT_EQ(t->states[7].wordnum, 2);
    EXPECT_EQ(t->states[8].wordnum, 3);
    for (int w = 0; w < 3; w++) EXPECT_EQ(t->wordlen[w], 3u);
    Vesk_pregfree(rx);

    /* A word written twice: the later one is chained after the first. */
    rx = compile("ab|cd|ab");
    ASSERT_TRUE(rx);
    // The earlier prog and t pointed into the program just freed, so both are fetched again from
    // the new one.
    prog = RX_PROG(rx);
    ASSERT_EQ(prog->program[1].type, TRIE) << dump(rx);
    t = static_cast<const reg_trie_data*>(prog->data->slots[ARG(&prog->program[1])]);
    ASSERT_TRUE(t->nextword);
    // Words are numbered from 1 and 0 ends the chain: the state for ab holds word 1, which leads
    // on to word 3.
    EXPECT_EQ(t->nextword[1], 3);
    EXPECT_EQ(t->nextword[3], 0);
    // The duplicate must not disturb the search: cd at 1 starts before ab at 3 and wins.
    EXPECT_EQ(spans(rx, "xcdab"), "1,3");
    Vesk_pregfree(rx);
}

TEST(RegexTrie, LongAlternationCarriesItsFirstByteSet) {
    struct Golden {
        const char* pat;
        U32 flags;
        const char* prog;
    };
    const Golden cases[] = {
        {"foo|bar|baz|qux", 0, "1:TRIEC-EXACT <words=4 states=11>[bfq] (13)\n13:END (0)\n"},
        {"foo|bar|baz|QUX", RXf_PMf_FOLD, "1:TRIEC-EXACTF <words=4 states=11>[BFQbfq] (13)\n13:END (0)\n"},
        /* Too short for the set: a plain TRIE. */
        {"foo|bar|baz", 0, "1:TRIE-EXACT <words=3 states=8> (10)\n10:END (0)\n"},
    };
    // The dump counts real states only. Four words give 11: the root, three for foo, four for b,
    // ba, bar and baz, and three for qux.
    for (const Golden& g : cases) {
        REGEXP* rx = compile(g.pat, g.flags);
        ASSERT_TRUE(rx) << g.pat;
        EXPECT_EQ(dump(rx), g.prog) << g.pat;
        regexp_program* prog = RX_PROG(rx);
        if (prog->program[1].type == TRIEC) {
            const auto* t = static_cast<const reg_trie_data*>(prog->data->slots[ARG(&prog->program[1])]);
            EXPECT_EQ(t->bitmap, nullptr) << "the set moved into the node";
            ASSERT_TRUE(aho_of(rx));
            EXPECT_EQ(prog->start_class->type, AHOCORASICKC);
            // The set is 32 bytes, one bit for each byte value, and begins two units after its
            // node: program[3] for the node at 1, start_class + 2 for the copy.
            EXPECT_EQ(memcmp(prog->start_class + 2, &prog->program[3], 32), 0) << "the start node copies the set";
        }
        Vesk_pregfree(rx);
    }
    struct Case {
        const char* pat;
        U32 flags;
        const char* subj;
        const char* want;
    };
    const Case runs[] = {
        {"foo|bar|baz|qux", 0, "xxquxfoo", "2,5"},
        {"foo|bar|baz|qux", 0, "xxqu", "-"},
        {"(?:foo|bar|baz|qux)!", 0, "bar baz!", "4,8"},
        {"foo|bar|baz|QUX", RXf_PMf_FOLD, "-- Qux", "3,6"},
        {"x(?:foo|bar|baz|qux)", 0, "xbaz", "0,4"},
    };
    // In "bar baz!" the scan stops first at bar, where the ! does not follow. The search has to
    // resume after that failed start and find baz! at 4.
    for (const Case& c : runs) {
        REGEXP* r = compile(c.pat, c.flags);
        ASSERT_TRUE(r) << c.pat;
        EXPECT_EQ(spans(r, c.subj), c.want) << c.pat << " on " << c.subj;
        Vesk_pregfree(r);
    }
}

TEST(RegexTrie, WordsOverWideCharactersMatchUtf8Subjects) {
    /* alpha beta | gamma delta | alpha x: three words over characters
     * above 255 (and one below) in a UTF-8 pattern. */
    const char* pat = "\xCE\xB1\xCE\xB2|\xCE\xB3\xCE\xB4|\xCE\xB1x";
    REGEXP* rx = compile(pat, VESK_RE_UTF8);
    ASSERT_TRUE(rx);
    regexp_program* prog = RX_PROG(rx);
    // Either node type will do, since both keep the tables and the wide map in the same two slots.
    ASSERT_EQ(prog->program[1].type == TRIE || prog->program[1].type == TRIEC, true) << dump(rx);
    const auto* t = static_cast<const reg_trie_data*>(prog->data->slots[ARG(&prog->program[1])]);
    HV* wide = static_cast<HV*>(prog->data->slots[ARG(&prog->program[1]) + 1]);
    ASSERT_TRUE(wide) << "characters above 255 have their columns in the map";
    EXPECT_EQ(S_trie_wide_column(wide, 0x3B1), 1u);
    EXPECT_EQ(S_trie_wide_column(wide, 0x3B4), 4u);
    EXPECT_EQ(S_trie_wide_column(wide, 0x3B5), 0u);
    EXPECT_EQ(t->charmap[U8('x')], 5);
    // In bytes the shortest word, alpha x, would be 3 long.
    EXPECT_EQ(t->minlen, 2u) << "lengths count characters";
    ASSERT_TRUE(aho_of(rx));
    EXPECT_EQ(aho_of(rx)->delta, nullptr) << "a trie over characters scans through its failure links";
    struct Case {
        const char* subj;
        U32 xflags;
        const char* want;
    };
    // The wanted spans are byte offsets although the trie counts characters: gamma delta after zz
    // is two characters but covers bytes 2 to 6.
    const Case cases[] = {
        {"zz\xCE\xB3\xCE\xB4", EXEC_SUBJECT_UTF8, "2,6"},
        {"\xCE\xB1\xCE\xB1x", EXEC_SUBJECT_UTF8, "2,5"},
        {"\xCE\xB1\xCE\xB2", EXEC_SUBJECT_UTF8, "0,4"},
        {"\xCE\xB1\xCE\xB3", EXEC_SUBJECT_UTF8, "-"},
        /* The bytes of a wide character inside another character (U+0571
         * is D5 B1) never start a word. */
        {"\xD5\xB1\xCE\xB2", EXEC_SUBJECT_UTF8, "-"},
        {"abc", 0, "-"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, int>> sp;
        std::string got = "-";
        if (match(rx, c.subj, &sp, 0, c.xflags)) got = std::to_string(sp[0].first) + "," + std::to_string(sp[0].second);
        EXPECT_EQ(got, c.want) << c.subj;
    }
    Vesk_pregfree(rx);
}

// Runs each search twice, with the start scan on and off, and requires the same span. The plain
// search is the reference, so no expected offsets need to be written down.
TEST(RegexTrie, CharacterScanOverWideWordsFindsWhatAPlainSearchFinds) {
    const char* pats[] = {"\xCE\xB1\xCE\xB2|\xCE\xB2\xCE\xB3|\xCE\xB3", "\xCE\xB1x|x\xCE\xB1|\xC3\xA9\xCE\xB1",
                          "(?:\xCE\xB1|\xCE\xB2\xCE\xB2)\xCE\xB3", "\xCE\xB1\xCE\xB1\xCE\xB1|\xCE\xB1\xCE\xB1"};
    const char* subjs[] = {"\xCE\xB1\xCE\xB2\xCE\xB3", "x\xCE\xB1x\xCE\xB1", "\xC3\xA9\xCE\xB1 \xCE\xB2\xCE\xB2\xCE\xB3",
                           "\xD5\xB1\xCE\xB2\xCE\xB3", "\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1\xCE\xB1", "plain", ""};
    for (const char* pat : pats) {
        REGEXP* rx = compile(pat, VESK_RE_UTF8);
        ASSERT_TRUE(rx) << pat;
        for (const char* s : subjs) {
            // The end of the subject is included as a start, which also gives the empty subject
            // one run.
            for (size_t start = 0; start <= strlen(s); start++) {
                if ((U8(s[start]) & 0xC0) == 0x80) continue;   /* starts are character boundaries */
                std::vector<std::pair<int, int>> sp;
                std::string fast = match(rx, s, &sp, start, EXEC_SUBJECT_UTF8) ? std::to_string(sp[0].first) + "," + std::to_string(sp[0].second) : "-";
                // The switch is global and affects matching, not compiling, so one program serves
                // both runs. It must be back on before the next iteration; otherwise both runs
                // would be plain searches and the comparison would prove nothing.
                Vesk_reg_set_start_optimised(false);
                std::string slow = match(rx, s, &sp, start, EXEC_SUBJECT_UTF8) ? std::to_string(sp[0].first) + "," + std::to_string(sp[0].second) : "-";
                Vesk_reg_set_start_optimised(true);
                EXPECT_EQ(fast, slow) << pat << " on \"" << s << "\" from " << start;
            }
        }
        Vesk_pregfree(rx);
    }
}

TEST(RegexTrie, CharacterScanFindsTheEarliestStartNotTheFirstWordEnd) {
    /* Reading "abcz" finds the word c (ending at 3) first; bczz, which
     * starts earlier, is only complete one character later. The scan goes
     * on until no word could start before the best start seen. (The wide
     * word makes the scan go by characters.) */
    REGEXP* rx = compile("bczz|c|abcd|\xCE\xB1", VESK_RE_UTF8);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(aho_of(rx));
    // Without this check the test could pass through the byte table and leave the character scan
    // untried.
    ASSERT_EQ(aho_of(rx)->delta, nullptr);
    std::vector<std::pair<int, int>> sp;
    ASSERT_TRUE(match(rx, "abczz", &sp, 0, EXEC_SUBJECT_UTF8));
    // abcd, which starts earlier still, fails on the z after abc, so bczz from 1 to 5 is the best
    // start.
    EXPECT_EQ(sp[0], std::make_pair(1, 5));
    Vesk_pregfree(rx);
}

// Checks when the automaton is built and when it is left out. A scan for words helps only if every
// match must begin with one of at least one character; the empty word would allow a match at a
// position the scan passes over.
TEST(RegexTrie, OnlyALeadingTrieOfNonEmptyWordsGetsTheAutomaton) {
    struct Want {
        const char* pat;
        U32 flags;
        bool aho;
    };
    const Want cases[] = {
        {"foo|bar|baz", 0, true},
        {"agggtaaa|tttaccct", RXf_PMf_FOLD, true},
        {"^(?:foo|bar)", 0, false},       /* anchored: nothing to scan for */
        {"x(?:foo|bar)", 0, false},       /* the trie is not first */
        {"foo|bar|", 0, false},           /* the empty word matches anywhere */
        {"foo", 0, false},
    };
    for (const Want& w : cases) {
        REGEXP* rx = compile(w.pat, w.flags);
        ASSERT_TRUE(rx) << w.pat;
        EXPECT_EQ(aho_of(rx) != nullptr, w.aho) << w.pat << "\n" << dump(rx);
        Vesk_pregfree(rx);
    }
    REGEXP* rx = compile("AB|cd", RXf_PMf_FOLD);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(aho_of(rx));
    // The start node carries the folding kind, so the scan compares as the trie itself does.
    EXPECT_EQ(RX_PROG(rx)->start_class->flags, EXACTF);
    Vesk_pregfree(rx);
}

TEST(RegexTrie, AutomatonScanFindsWhatAPlainSearchFinds) {
    struct Case {
        const char* pat;
        U32 flags;
    };
    // The patterns mix words that contain, overlap or begin one another with continuations that
    // can fail after the word is found. The verbs make the start position matter: for y(*SKIP)q|yz
    // from 4 in "xyq yz", q fails against z and the search resumes at 5, so yz at 4 is not tried.
    // The scan has to preserve that.
    const Case pats[] = {
        {"he|she|his|hers", 0}, {"abcd|bc", 0}, {"bc|abcd", 0}, {"abcd|bcx", 0}, {"aaa|aa", 0},
        {"(?:ab|cd)e", 0},      {"AB|cd", RXf_PMf_FOLD},      {"agggtaaa|tttaccct", RXf_PMf_FOLD},
        {"foo|bar(?=z)", 0},    {"ab|b(*COMMIT)c|bd", 0},     {"xy|y(*SKIP)q|yz", 0},
    };
    const char* subjs[] = {"ushers", "xabcd", "abcx abcd", "xbcxabcd", "aaaa", "xabcde cde", "xxABcD",
                           "aTTTaCCCt", "foo bar barz", "abd bd bc", "xyq yz", "", "a"};
    /* Each pattern as bytes (the byte table), and as UTF-8 against UTF-8
     * subjects (characters through the failure links). */
    for (const Case& c : pats) {
        // The mode changes both the compile flags and, below, the execution flags; pattern and
        // subject are switched to UTF-8 together.
        for (U32 mode : {0u, U32(VESK_RE_UTF8)}) {
            REGEXP* rx = compile(c.pat, c.flags | mode);
            ASSERT_TRUE(rx) << c.pat;
            for (const char* s : subjs) {
                for (size_t start = 0; start <= strlen(s); start++) {
                    std::vector<std::pair<int, int>> sp;
                    U32 x = mode ? EXEC_SUBJECT_UTF8 : 0;
                    std::string fast = match(rx, s, &sp, start, x) ? std::to_string(sp[0].first) + "," + std::to_string(sp[0].second) : "-";
                    Vesk_reg_set_start_optimised(false);
                    std::string slow = match(rx, s, &sp, start, x) ? std::to_string(sp[0].first) + "," + std::to_string(sp[0].second) : "-";
                    Vesk_reg_set_start_optimised(true);
                    EXPECT_EQ(fast, slow) << c.pat << (mode ? " (UTF-8)" : "") << " on \"" << s << "\" from " << start;
                }
            }
            Vesk_pregfree(rx);
        }
    }
    /* The earliest-starting word wins even when another ends first. */
    REGEXP* rx = compile("abcd|bc");
    ASSERT_TRUE(rx);
    // bc ends at 4 and abcd only at 5, but abcd starts at 1 and bc at 2.
    EXPECT_EQ(spans(rx, "xabcd"), "1,5");
    Vesk_pregfree(rx);
}

// Checks by dump that a repeated group of one character becomes a CURLYN, and that two near
// relatives do not.
TEST(RegexRepeat, OneCharacterGroupRepeatBecomesCurlyn) {
    struct Golden {
        const char* pat;
        const char* prog;
    };
    // The number in brackets is the group the node sets, and an open-ended count shows as 32767.
    // The CURLYN links straight to 10; the nodes from 3 to 9 keep their places, so offsets in the
    // rest of the program stay as they were.
    const Golden cases[] = {
        {"(a)+b",
         "1:CURLYN[1] {1,32767} (10)\n3:NOTHING (5)\n4:OPTIMIZED (0)\n5:EXACT <a> (7)\n7:CLOSE1 (9)\n9:WHILEM (0)\n"
         "10:NOTHING (11)\n11:EXACT <b> (13)\n13:END (0)\n"},
    };
    for (const Golden& g : cases) {
        REGEXP* rx = compile(g.pat);
        ASSERT_TRUE(rx) << g.pat;
        EXPECT_EQ(dump(rx), g.prog) << g.pat;
        Vesk_pregfree(rx);
    }
    // A group that the pattern also calls with (?1) must remain a group that can be entered on its
    // own, and a count of zero has no repetition to run.
    for (const char* pat : {"(a)+(?1)", "(a){0}b"}) {
        REGEXP* rx = compile(pat);
        ASSERT_TRUE(rx) << pat;
        EXPECT_EQ(dump(rx).find("CURLYN"), std::string::npos) << pat << "\n" << dump(rx);
        Vesk_pregfree(rx);
    }
}

TEST(RegexRepeat, FixedLengthItemRepeatBecomesCurlym) {
    struct Golden {
        const char* pat;
        const char* prog;
    };
    // A group number appears only where the repeat captures, so (?:ab){2,5} has none. A lazy
    // repeat is marked by a MINMOD node in front, which moves the CURLYM to 2.
    const Golden cases[] = {
        /* The enclosing group's OPEN and CLOSE are dead; the item links
         * straight to the SUCCEED that ends one repetition. */
        {"(ab)+",
         "1:CURLYM[1] {1,32767} (10)\n3:OPTIMIZED (5)\n4:OPTIMIZED (0)\n5:EXACT <ab> (9)\n7:OPTIMIZED (9)\n"
         "8:OPTIMIZED (0)\n9:SUCCEED (0)\n10:NOTHING (11)\n11:END (0)\n"},
        {"(?:ab){2,5}", "1:CURLYM {2,5} (6)\n3:EXACT <ab> (5)\n5:SUCCEED (0)\n6:NOTHING (7)\n7:END (0)\n"},
        {"(?:a.c)*?d",
         "1:MINMOD (2)\n2:CURLYM {0,32767} (10)\n4:EXACT <a> (6)\n6:REG_ANY (7)\n7:EXACT <c> (9)\n9:SUCCEED (0)\n"
         "10:NOTHING (11)\n11:EXACT <d> (13)\n13:END (0)\n"},
    };
    for (const Golden& g : cases) {
        REGEXP* rx = compile(g.pat);
        ASSERT_TRUE(rx) << g.pat;
        EXPECT_EQ(dump(rx), g.prog) << g.pat;
        Vesk_pregfree(rx);
    }
    /* Items of varying length, with a group that does not enclose all of
     * them or with two groups, and groups the pattern calls keep the loop. */
    for (const char* pat : {"(?:a|bc)+", "(?:(a)b)+", "(?:(a)(b))+", "(?:a*b)+", "(ab)+(?1)", "(?:a\\1)+(b)"}) {
        REGEXP* rx = compile(pat);
        ASSERT_TRUE(rx) << pat;
        EXPECT_EQ(dump(rx).find("CURLYM"), std::string::npos) << pat << "\n" << dump(rx);
        // Requiring CURLYX as well shows that the general loop was kept, not that some other short
        // form was chosen.
        EXPECT_NE(dump(rx).find("CURLYX"), std::string::npos) << pat << "\n" << dump(rx);
        Vesk_pregfree(rx);
    }
    // Alternatives of equal length, a fixed repeat nested in another, and folded ASCII letters all
    // still count as items of fixed length.
    for (const char* pat : {"(a|b){3}", "(ab)*c", "(?:(?:ab){2}c){2}", "(?i)(?:ab)+"}) {
        REGEXP* rx = compile(pat);
        ASSERT_TRUE(rx) << pat;
        EXPECT_NE(dump(rx).find("CURLYM"), std::string::npos) << pat << "\n" << dump(rx);
        Vesk_pregfree(rx);
    }
}

// Compares programs compiled with the switch on and off over every pattern and subject. All groups
// are compared, not just the whole match, because a shortened loop could find the right span and
// still leave a wrong capture.
TEST(RegexRepeat, CountedGroupRepeatGivesTheLoopsResults) {
    const char* pats[] = {"(a)+b", "(a)*", "(a)*?b", "(\\w){2,3}", "(\\d)+?5", "(?:(a)+|b)+c", "x(a)*y(a)+",
                          "(a){2}", "([ab])*b", "(.){1,2}c", "(a)+\\1", "(?i)(a)+B", "((a)*b)+",
                          /* fixed-length items */
                          "(?:ab){2,5}", "(ab)*c", "(a|b){3}", "(?:ab)+?b", "(ab){2,}?", "(?i)(ab)+", "(..)*$",
                          "(?:a.){1,3}c", "x(ab)*ab", "(?:(ab)*c)+", "(ab|ba){0,2}b", "(?:(?:ab){2}c){2}",
                          "(?:a(?=b)b)+", "(\\w\\d)+", "(?:ab)*(ab)"};
    const char* subjs[] = {"aaab", "b", "ab", "abc1", "12345", "aabac", "xyaa", "aaa", "abab", "xyzc", "aaaa",
                           "AAb", "abaab", "", "ababab", "ababc", "abbaab", "xababab", "ABaB", "ababcababc", "a1b2c",
                           "ababababab", "axayazc"};
    for (const char* pat : pats) {
        REGEXP* fast = compile(pat);
        // The switch is off only for the second compile and both programs are matched after it is
        // on again, so any difference comes from the compiled form. Leaving it off would make the
        // next `fast` a second `slow`.
        Vesk_reg_set_curlyn(false);
        REGEXP* slow = compile(pat);
        Vesk_reg_set_curlyn(true);
        ASSERT_TRUE(fast && slow) << pat;
        for (const char* s : subjs) EXPECT_EQ(spans(fast, s), spans(slow, s)) << pat << " on \"" << s << "\"";
        Vesk_pregfree(fast);
        Vesk_pregfree(slow);
    }
    /* A repeated fixed-length group holds its last repetition, counted in
     * characters in a UTF-8 subject, and is the last group closed. */
    {
        REGEXP* r = compile("(.b)+b");
        ASSERT_TRUE(r);
        ASSERT_NE(dump(r).find("CURLYM[1]"), std::string::npos) << dump(r);
        std::vector<std::pair<int, int>> sp;
        // The literal is split because b is a hex digit and would be read as part of the escape
        // before it. The repetitions are e-acute b at 1 to 4, ab at 4 to 6 and e-acute b at 6 to
        // 9; the final b is byte 9.
        ASSERT_TRUE(match(r, "x\xC3\xA9" "bab\xC3\xA9" "bb", &sp, 0, EXEC_SUBJECT_UTF8));
        EXPECT_EQ(sp[0], std::make_pair(1, 10));
        EXPECT_EQ(sp[1], std::make_pair(6, 9)) << "the last repetition is three bytes";
        EXPECT_EQ(RX_BODY(r)->lastcloseparen, 1u);
        EXPECT_EQ(RX_BODY(r)->lastparen, 1u);
        Vesk_pregfree(r);
    }
    /* The group holds the last character, also after giving some back. */
    REGEXP* rx = compile("(a)+ab");
    ASSERT_TRUE(rx);
    // The repeat first takes the three a's, then gives one back so that ab can match at 2. The
    // group must move back with it, from 2,3 to 1,2.
    EXPECT_EQ(spans(rx, "aaab"), "0,4;1,2");
    Vesk_pregfree(rx);
    rx = compile("(.)+$");
    ASSERT_TRUE(rx);
    // Makes sure that the capture below is really set by the CURLYN.
    ASSERT_NE(dump(rx).find("CURLYN"), std::string::npos);
    std::vector<std::pair<int, int>> sp;
    ASSERT_TRUE(match(rx, "x\xC3\xA9\xC3\xA9", &sp, 0, EXEC_SUBJECT_UTF8));
    EXPECT_EQ(sp[1], std::make_pair(3, 5)) << "the last character is two bytes";
    Vesk_pregfree(rx);
}

// Checks that a prefix common to all words is taken out of the trie and matched as an ordinary
// literal, and that the trie's tables agree with the shortened words.
TEST(RegexTrie, SharedPrefixIsALiteralInFrontOfTheTrie) {
    REGEXP* rx = compile("foobar|foobaz");
    ASSERT_TRUE(rx);
    // The eight states are the root, five for f, o, o, b, a, and one each for r and z.
    EXPECT_EQ(dump(rx), "1:EXACT <fooba> (4)\n4:TRIE-EXACT <words=2 states=8> (9)\n9:END (0)\n");
    {
        /* The trie keeps the prefix's states and starts after them. */
        regexp_program* prog = RX_PROG(rx);
        const auto* t = static_cast<const reg_trie_data*>(prog->data->slots[ARG(&prog->program[4])]);
        // State 6 is reached after fooba. Matching begins there because the EXACT node has already
        // read the prefix, and the lengths below count only what is left.
        EXPECT_EQ(t->startstate, 6u);
        EXPECT_EQ(t->minlen, 1u);
        EXPECT_EQ(t->maxlen, 1u);
        ASSERT_TRUE(t->bitmap);
        // Byte b has bit b & 7 of set byte b >> 3: r is 114, so bit 2 of byte 14. The set
        // describes the first byte after the prefix, so f is not in it.
        for (unsigned b = 0; b < 256; b++)
            EXPECT_EQ(bool(t->bitmap[b >> 3] & (1u << (b & 7))), b == 'r' || b == 'z') << "byte " << b;
    }
    ASSERT_TRUE(RX_CHECK(rx)->check.lit);
    EXPECT_STREQ(RX_CHECK(rx)->check.lit, "fooba") << "the prefix is a required literal";
    Vesk_pregfree(rx);
    struct Case {
        const char* pat;
        U32 flags;
        const char* subj;
        const char* want;
    };
    // With abc|abd|ab only a can move out; taking ab would leave the third word empty. In
    // (foo1|foo2)x the group still starts at 0, so the prefix must stay inside the capture.
    const Case cases[] = {
        {"foobar|foobaz", 0, "xfoobaz", "1,7"},
        {"FOObar|foobaz", RXf_PMf_FOLD, "xFOOBAZ", "1,7"},
        {"abc|abd|ab", 0, "abx", "0,2"},           /* every word keeps a character */
        {"abc|abd|ab", 0, "abd", "0,3"},
        {"(?:foo1|foo2)x", 0, "foo1 foo2x", "5,10"},
        {"(foo1|foo2)x", 0, "foo2x", "0,5;0,4"},
        {"foobar|foobaz", 0, "fooba", "-"},
    };
    for (const Case& c : cases) {
        REGEXP* r = compile(c.pat, c.flags);
        ASSERT_TRUE(r) << c.pat;
        EXPECT_EQ(spans(r, c.subj), c.want) << c.pat << " on " << c.subj;
        Vesk_pregfree(r);
    }
    /* In a UTF-8 pattern the split falls between characters: e-acute and
     * e-grave share their first byte only. */
    rx = compile("\xC3\xA9" "a|\xC3\xA8" "a", VESK_RE_UTF8);
    ASSERT_TRUE(rx);
    // The two letters are C3 A9 and C3 A8, so a split by bytes would leave a literal holding half
    // a character.
    EXPECT_EQ(dump(rx).find("EXACT <\xC3>"), std::string::npos) << dump(rx);
    std::vector<std::pair<int, int>> sp;
    ASSERT_TRUE(match(rx, "x\xC3\xA8" "a", &sp, 0, EXEC_SUBJECT_UTF8));
    EXPECT_EQ(sp[0], std::make_pair(1, 4));
    Vesk_pregfree(rx);
}

// Checks the offsets in the jump table and the matching that depends on them. Entries are indexed
// by word number, and each is a distance from the trie node, not a position in the program.
TEST(RegexTrie, WordsThatGoOnDifferentlyContinueThroughTheJumpTable) {
    /* The literals become the trie; what follows each stays in the
     * program, reached through the jump table. */
    REGEXP* rx = compile("ab\\d|cd\\s");
    ASSERT_TRUE(rx);
    EXPECT_EQ(dump(rx), "1:TRIE-EXACT <words=2 states=5> (9)\n4:DIGIT (9)\n8:SPACE (9)\n9:END (0)\n");
    regexp_program* prog = RX_PROG(rx);
    const auto* t = static_cast<const reg_trie_data*>(prog->data->slots[ARG(&prog->program[1])]);
    ASSERT_TRUE(t->jump);
    // The trie is at 1 and DIGIT at 4, so the entry is 3; SPACE at 8 gives 7 and END at 9 gives 8.
    EXPECT_EQ(t->jump[1], 3) << "DIGIT is 3 units after the trie";
    EXPECT_EQ(t->jump[2], 7);
    EXPECT_EQ(t->jump[0], 8) << "the node after the alternation";
    Vesk_pregfree(rx);
    /* A word that ends where the alternation ends has no entry. */
    rx = compile("foo\\d+|bar|bazz\\w\\w");
    ASSERT_TRUE(rx);
    prog = RX_PROG(rx);
    t = static_cast<const reg_trie_data*>(prog->data->slots[ARG(&prog->program[1])]);
    ASSERT_TRUE(t->jump);
    // Zero stands for no continuation of its own: after bar, matching goes on at the node after
    // the alternation.
    EXPECT_EQ(t->jump[2], 0);
    EXPECT_NE(t->jump[3], 0);
    Vesk_pregfree(rx);

    struct Case {
        const char* pat;
        const char* subj;
        const char* want;
    };
    const Case cases[] = {
        {"ab\\d|cd\\s", "abx cd ab1", "4,7"},
        {"ab\\d|cd\\s", "cdx ab", "-"},
        {"(?:ab(\\d)|cd(\\s)|ef)x", "ab1 cd x efx", "4,8;-1,-1;6,7"},
        {"(?:ab(\\d)|cd(\\s)|ef)x", "ab1x", "0,4;2,3;-1,-1"},
        /* The earlier alternative wins; a failing continuation gives way
         * to the next word, and its captures are undone. */
        {"(?:a(b)|ab(c)|abc)d", "abcd", "0,4;-1,-1;2,3"},
        {"(?:a(b)x|ab)c", "abc", "0,3;-1,-1"},
        {"foo\\d+|bar|bazz\\w\\w", "bazz1 foo12 bazzxy", "6,11"},
        {"a(?:b(*THEN)c|bd)", "abd", "0,3"},
        {"x(?:ab|a(*THEN)z|ac)", "xac", "0,3"},
    };
    // In x(?:ab|a(*THEN)z|ac) on xac, z fails against c and backing into the verb drops that
    // alternative only. The third, ac, must still be tried, which gives 0,3.
    for (const Case& c : cases) {
        REGEXP* r = compile(c.pat);
        ASSERT_TRUE(r) << c.pat;
        EXPECT_NE(dump(r).find("TRIE"), std::string::npos) << c.pat << "\n" << dump(r);
        EXPECT_EQ(spans(r, c.subj), c.want) << c.pat << " on " << c.subj;
        Vesk_pregfree(r);
    }
}

// Checks that tries are also built from part of an alternation, and that an empty alternative may
// be one of a trie's words.
TEST(RegexTrie, RunsInsideAnAlternationAndEmptyWordsBecomeTries) {
    struct Golden {
        const char* pat;
        const char* prog;
    };
    const Golden cases[] = {
        /* Two runs, each behind the BRANCH of its first alternative. */
        {"(?:\\d|ab|cd|\\s|ef|gh)",
         "1:BRANCH (3)\n2:DIGIT (17)\n3:BRANCH (9)\n4:TRIE-EXACT <words=2 states=5> (17)\n9:BRANCH (11)\n10:SPACE (17)\n"
         "11:BRANCH (17)\n12:TRIE-EXACT <words=2 states=5> (17)\n17:TAIL (18)\n18:END (0)\n"},
        /* The empty word ends in the start state: never a TRIEC. */
        {"(?:|ab|cd|ef|gh)x", "1:TRIE-EXACT <words=5 states=9> (15)\n15:TAIL (16)\n16:EXACT <x> (18)\n18:END (0)\n"},
    };
    for (const Golden& g : cases) {
        REGEXP* rx = compile(g.pat);
        ASSERT_TRUE(rx) << g.pat;
        EXPECT_EQ(dump(rx), g.prog) << g.pat;
        Vesk_pregfree(rx);
    }
    REGEXP* rx = compile("x(?:ab|cd|)");
    ASSERT_TRUE(rx);
    regexp_program* prog = RX_PROG(rx);
    ASSERT_EQ(prog->program[3].type, TRIE) << dump(rx);
    const auto* t = static_cast<const reg_trie_data*>(prog->data->slots[ARG(&prog->program[3])]);
    EXPECT_EQ(t->minlen, 0u);
    // The start state itself accepts the empty word. Its number keeps its place in the pattern, so
    // ab and cd are still preferred.
    EXPECT_EQ(t->states[1].wordnum, 3) << "the empty word is the third";
    // Only the x is required, since the trie can add nothing.
    EXPECT_EQ(RX_BODY(rx)->minlen, 1);
    Vesk_pregfree(rx);
    struct Case {
        const char* pat;
        const char* subj;
        const char* want;
    };
    // In the pattern with the empty word first, "abx" tries it at 0, fails to find x there and
    // goes on to ab, giving 0,3. In "zx" the empty word serves at 1, giving 1,2. The last case
    // crosses both tries and the \d branch in one loop, and the group holds the final d at 4,5.
    const Case runs[] = {
        {"(?:\\d|ab|cd|\\s|ef|gh)", "xx gh", "2,3"},
        {"(?:\\d|ab|cd|\\s|ef|gh)", "xxgh", "2,4"},
        {"(?:|ab|cd|ef|gh)x", "abx", "0,3"},
        {"(?:|ab|cd|ef|gh)x", "zx", "1,2"},
        {"x(?:ab|cd|)", "xcd", "0,3"},
        {"x(?:ab|cd|)", "xz", "0,1"},
        {"(?:ab|)(?:cd|)e", "abe cde", "0,3"},
        {"a+|b|c", "xxc", "2,3"},
        {"(a|b|\\d|c|d)+e", "ab1cde", "0,6;4,5"},
    };
    for (const Case& c : runs) {
        REGEXP* r = compile(c.pat);
        ASSERT_TRUE(r) << c.pat;
        EXPECT_EQ(spans(r, c.subj), c.want) << c.pat << " on " << c.subj;
        Vesk_pregfree(r);
    }
}

// Covers the variable that limits trie building: one without an integer is filled in with the
// default by the compile, and a negative one turns tries off while matching stays the same.
TEST(RegexTrie, NegativeTrieBufferSwitchesTriesOff) {
    HV* saved = VK_defstash;
    // A temporary symbol table keeps the setting away from the other tests. The saved pointer has
    // to be put back, since the variable is looked up through VK_defstash.
    VK_defstash = reinterpret_cast<HV*>(Vesk_newSV_type(SVt_PVHV));
    Vesk_hv_name_set(VK_defstash, "main", 4, 0);
    // The octal escape takes three digits, so the name is one control character followed by
    // E_TRIE_MAXBUF.
    SV* maxbuf = Vesk_get_sv("\022E_TRIE_MAXBUF", GVFETCH_ADD);
    ASSERT_TRUE(maxbuf);
    REGEXP* rx = compile("foo|bar|baz");
    ASSERT_TRUE(rx);
    EXPECT_NE(dump(rx).find("TRIE"), std::string::npos);
    EXPECT_TRUE(SvIOK(maxbuf) && SvIV(maxbuf) == 65536) << "a value without an integer gets the default";
    Vesk_pregfree(rx);
    Vesk_sv_setiv(maxbuf, -1);
    rx = compile("foo|bar|baz");
    ASSERT_TRUE(rx);
    EXPECT_EQ(dump(rx).find("TRIE"), std::string::npos) << dump(rx);
    EXPECT_EQ(spans(rx, "xbaz"), "1,4");
    Vesk_pregfree(rx);
    SvREFCNT_dec(reinterpret_cast<SV*>(VK_defstash));
    VK_defstash = saved;
}

namespace {
/* Compiles with tries switched off through a negative trie buffer size. */
REGEXP* compile_without_tries(const char* pat, U32 flags) {
    HV* saved = VK_defstash;
    VK_defstash = reinterpret_cast<HV*>(Vesk_newSV_type(SVt_PVHV));
    Vesk_hv_name_set(VK_defstash, "main", 4, 0);
    Vesk_sv_setiv(Vesk_get_sv("\022E_TRIE_MAXBUF", GVFETCH_ADD), -1);
    REGEXP* rx = compile(pat, flags);
    SvREFCNT_dec(reinterpret_cast<SV*>(VK_defstash));
    VK_defstash = saved;
    return rx;
}
}  // namespace

// Uses the untouched alternation as the reference for a folding trie over UTF-8. The dumps are
// checked first, so that two programs of the same form are not compared by mistake.
TEST(RegexTrie, FoldingTrieOfAUtf8PatternMatchesAsTheAlternationDoes) {
    /* Words are stored as full folds; the subject's characters are folded
     * as they are read, and a word ends only after a whole character. */
    /* (Sharp s compiles to its own node, so its alternatives stay.) */
    const char* pats[] = {"\xCE\xB1\xCE\xB2|\xCE\xB3\xCE\xB4", "\xC3\x9F|x|y", "s|\xC3\x9F" "a|t|u", "(?:AB|\xC3\xA9t\xC3\xA9)c",
                          "k|\xC3\xA9|\xCE\xA3", "s|t", "ss|t"};
    // The subjects include both small sigmas, CF 83 and CF 82, which fold to the same character as
    // the capital in the pattern, and sharp s beside SS, where one character folds to two. A
    // literal is split where a hex digit such as A or C follows an escape.
    const char* subjs[] = {"\xCE\x91\xCE\x92", "x\xCE\x93\xCE\xB4", "\xC3\x9F", "SS", "Sa", "s", "\xC3\x9F" "A", "abC",
                           "\xC3\x89T\xC3\x89" "C", "K", "\xC3\x89", "\xCF\x83", "\xCF\x82", "zz"};
    for (const char* pat : pats) {
        REGEXP* with = compile(pat, RXf_PMf_FOLD | VESK_RE_UTF8);
        REGEXP* without = compile_without_tries(pat, RXf_PMf_FOLD | VESK_RE_UTF8);
        ASSERT_TRUE(with && without) << pat;
        EXPECT_NE(dump(with).find("TRIE-EXACTF"), std::string::npos) << pat << "\n" << dump(with);
        EXPECT_EQ(dump(without).find("TRIE"), std::string::npos) << pat;
        for (const char* s : subjs) {
            std::vector<std::pair<int, int>> a, b;
            bool ma = match(with, s, &a, 0, EXEC_SUBJECT_UTF8), mb = match(without, s, &b, 0, EXEC_SUBJECT_UTF8);
            EXPECT_EQ(ma, mb) << pat << " on " << s;
            // The spans, groups included, are compared only when both programs matched; a
            // disagreement about matching at all is reported just above.
            if (ma && mb) {
                EXPECT_EQ(a, b) << pat << " on " << s;
            }
        }
        Vesk_pregfree(with);
        Vesk_pregfree(without);
    }
}

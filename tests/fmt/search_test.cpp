/* String search: delimiter copy, naive and Boyer-Moore search, caseless
 * compare. */
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "vesk.h"

namespace {

/* A text compiled as the value layer compiles it: "\n" appended for a
 * tail, a skip table for more than two bytes. */
struct Compiled {
    // Owns the text and the skip table that `bm` points into. A copied or moved object would keep
    // pointers into the old one, so each instance is used where it was built.
    std::string text;
    U8 table[FBM_TABLE_SIZE];
    vesk_bm bm{};
    Compiled(std::string t, U32 flags = 0) : text(std::move(t)) {
        if (flags & FBMcf_TAIL_mask)
            text += '\n';
        // The pointer is taken after the newline went in, because appending may move the buffer.
        bm.text = (const U8*)text.data();
        bm.len = text.size();
        bm.tail = (flags & FBMcf_TAIL_mask) != 0;
        bm.flags = (U8)flags;
        // The appended newline counts: "ab" with a tail is three bytes and gets a table, "a" with
        // a tail is two and does not.
        if (text.size() > 2) {
            Vesk_bm_fill_table(bm.text, bm.len, table);
            bm.table = table;
        }
    }
    /* Index of the match in `hay`, -1 for none. */
    long find(std::string hay, U32 flags = 0) const {
        // `hay` is a private copy that dies on return, so the hit is turned into an index before
        // that.
        U8* b = (U8*)hay.data();
        char* hit = Vesk_bm_instr(b, b + hay.size(), &bm, flags);
        return hit ? hit - (char*)b : -1;
    }
};

// Reference result for the comparisons, with npos mapped to -1 as find() reports it.
long naive(const std::string& hay, const std::string& needle) {
    size_t at = hay.find(needle);
    return at == std::string::npos ? -1 : (long)at;
}

TEST(Search, BoyerMooreAgreesWithNaiveSearchOnRandomData) {
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        const int alphabet = 2 + (int)(rng() % 4);   /* small alphabets make many near-misses */
        // Every tenth round draws needles of up to 300 bytes. These can exceed the 255-byte reach
        // of the table and also the haystack, which stays below 200.
        std::string hay(rng() % 200, 'a'), needle(1 + rng() % (round % 10 == 0 ? 300 : 12), 'a');
        for (char& c : hay) c = (char)('a' + rng() % alphabet);
        for (char& c : needle) c = (char)('a' + rng() % alphabet);
        // Plants a real match in about a third of the rounds. The strict size test keeps the
        // modulus above zero and the needle inside the haystack.
        if (rng() % 3 == 0 && hay.size() > needle.size()) {
            size_t at = rng() % (hay.size() - needle.size());
            hay.replace(at, needle.size(), needle);
        }
        Compiled c(needle);
        ASSERT_EQ(c.find(hay), naive(hay, needle)) << "needle " << needle << " in " << hay;
    }
}

TEST(Search, BinaryBytesAndLongTextsUseTheWholeTable) {
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        // The haystack has at least 1000 bytes and the needle at most 402, so the modulus below is
        // positive and the planted needle fits.
        std::string hay(1000 + rng() % 1000, '\0'), needle(3 + rng() % 400, '\0');
        // Covers NUL and bytes above 127, so neither a terminator nor a signed index may creep
        // into the search.
        for (char& c : hay) c = (char)(rng() % 256);
        for (char& c : needle) c = (char)(rng() % 256);
        size_t at = rng() % (hay.size() - needle.size());
        hay.replace(at, needle.size(), needle);
        Compiled c(needle);
        ASSERT_EQ(c.find(hay), naive(hay, needle));
    }
}

TEST(Search, SkipTableCoversOnlyTheLast255Bytes) {
    std::string text(300, 'x');
    text[0] = 'a';          /* outside the last 255 bytes: not entered */
    text[299] = 'z';
    text[298] = 'y';
    U8 table[FBM_TABLE_SIZE];
    Vesk_bm_fill_table((const U8*)text.data(), text.size(), table);
    // An entry is the distance of the byte's last occurrence from the end of the text: 'z' at 299
    // gives 0, 'y' at 298 gives 1, 'x' at 297 gives 2. The 'a' would be 299 away and keeps the
    // default of 255.
    EXPECT_EQ(table['z'], 0);
    EXPECT_EQ(table['y'], 1);
    EXPECT_EQ(table['x'], 2);
    EXPECT_EQ(table['a'], 255);
    for (int b = 0; b < 256; ++b)
        EXPECT_LE(table[b], 255);
    Vesk_bm_fill_table((const U8*)"abca", 4, table);
    // A repeated byte keeps its smallest distance: 'a' stands at 0 and 3, so it gets 0 and not 3.
    // A byte that is absent gets the text length, here 4.
    EXPECT_EQ(table['a'], 0);
    EXPECT_EQ(table['c'], 1);
    EXPECT_EQ(table['b'], 2);
    EXPECT_EQ(table['q'], 4);
}

TEST(Search, RarestByteIsTheFirstOfLowestRank) {
    EXPECT_EQ(Vesk_bm_rarest((const U8*)"hello", 5), 0u);   /* 'e' is the commonest byte */
    EXPECT_EQ(Vesk_bm_rarest((const U8*)"ex", 2), 1u);
    // Two bytes share the lowest rank and the first, at index 1, wins. The literal is split
    // because "\x01b" would be read as one longer hex escape.
    EXPECT_EQ(Vesk_bm_rarest((const U8*)"a\x01" "b\x01", 4), 1u);
    EXPECT_LT(VK_freq[0], VK_freq[' ']);
}

// `text` is given without the newline that Compiled appends; `want` is the index of the match, or
// -1.
struct TailCase { const char* text; U32 search; std::string hay; long want; };

TEST(Search, TailMatchesAtTheEndWithOrWithoutTheNewline) {
    // Without FBMrf_MULTILINE a match must end at the end of `hay` or just before its final
    // newline, so "ab" misses in "ab\nx" but is found at 0 once the flag is given. An empty text
    // matches at that same spot: index 3 in "abc", 2 in "ab\n".
    const TailCase cases[] = {
        {"ab", 0, "xxab", 2}, {"ab", 0, "xxab\n", 2}, {"ab", 0, "xabx", -1}, {"ab", 0, "ab\nx", -1},
        {"ab", FBMrf_MULTILINE, "ab\nx", 0}, {"ab", FBMrf_MULTILINE, "xxab", 2},
        {"a", 0, "xa", 1}, {"a", 0, "xa\n", 1}, {"a", 0, "ax", -1}, {"a", FBMrf_MULTILINE, "a\nb", 0},
        {"", 0, "abc", 3}, {"", 0, "ab\n", 2}, {"", FBMrf_MULTILINE, "a\nb", 1},
        {"abc", 0, "ab", -1}, {"abc", 0, "abc", 0}, {"abcd", FBMrf_MULTILINE, "zzabcd", 2},
        {"abcd", FBMrf_MULTILINE, "abcd\nzz", 0},
    };
    for (const auto& c : cases) {
        // The 1 requests the tail, so these lengths fall on both sides of the limit for a skip
        // table.
        Compiled p(c.text, 1);
        EXPECT_EQ(p.find(c.hay, c.search), c.want) << c.text << " in " << c.hay;
    }
}

TEST(Search, ShortTextsWithoutTail) {
    // None of these is longer than two bytes, so no table is built and the short-text paths are
    // tested.
    Compiled one("b"), two("bc"), none("");
    EXPECT_EQ(one.find("abc"), 1);
    EXPECT_EQ(one.find("xyz"), -1);
    EXPECT_EQ(two.find("abbc"), 2);
    EXPECT_EQ(two.find("abbb"), -1);
    Compiled same("bb");
    // The lone 'b' at 1 and at 3 must each be rejected before the pair at 5.
    EXPECT_EQ(same.find("abab bb"), 5);
    EXPECT_EQ(none.find("abc"), 0);
    EXPECT_EQ(two.find("b"), -1);
}

TEST(Search, UncompiledTextFallsBackToNaiveSearch) {
    Compiled p("abc", 1);
    // With no table the search must still honour the tail: the first text is followed by a
    // newline, the second ends with the haystack.
    p.bm.table = nullptr;
    EXPECT_EQ(p.find("zabc\nq", FBMrf_MULTILINE), 1);
    EXPECT_EQ(p.find("zzabc", FBMrf_MULTILINE), 2);
}

TEST(Search, DelimcpyStopsAtAnUnescapedDelimiter) {
    char buf[16];
    I32 n = -1;
    const char src[] = "a\\/b/rest";
    // The source reads a\/b/rest. The backslash before the delimiter is dropped, so three bytes
    // are stored, and the result points at the unescaped slash at index 4, not past it.
    char* at = Vesk_delimcpy(buf, buf + sizeof buf, src, src + strlen(src), '/', &n);
    EXPECT_EQ(std::string(buf), "a/b");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(at, src + 4);
    const char src2[] = "a\\/b";
    // With no unescaped delimiter the result is the end of the range.
    at = Vesk_delimcpy(buf, buf + sizeof buf, src2, src2 + 4, '/', &n);
    EXPECT_EQ(std::string(buf), "a/b");
    EXPECT_EQ(at, src2 + 4);
    const char src3[] = "x\\ny";   /* other escapes keep their backslash */
    Vesk_delimcpy(buf, buf + sizeof buf, src3, src3 + 4, '/', &n);
    EXPECT_EQ(std::string(buf), "x\\ny");
    EXPECT_EQ(n, 4);
}

TEST(Search, DelimcpyCountsWhatAFullDestinationCouldNotHold) {
    char buf[2] = {'#', '#'};
    I32 n = -1;
    const char src[] = "abcdef";
    Vesk_delimcpy(buf, buf + 2, src, src + 6, '/', &n);
    // The count covers all six source bytes although two were stored, so a caller detects a cut by
    // comparing it with its buffer size.
    EXPECT_EQ(n, 6);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 'b');   /* no room left for the NUL */
}

TEST(Search, DelimcpyDoesNotReadPastARangeEndingInABackslash) {
    /* The byte after the range is a delimiter that must not be seen. */
    const char src[] = "ab\\/";
    char buf[8];
    I32 n = -1;
    // The range stops right after the backslash, which is therefore copied as an ordinary byte and
    // counted.
    char* at = Vesk_delimcpy(buf, buf + sizeof buf, src, src + 3, '/', &n);
    EXPECT_EQ(std::string(buf), "ab\\");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(at, src + 3);
}

TEST(Search, InstrFindsTheFirstMatch) {
    const char* hay = "abcabc";
    EXPECT_EQ(Vesk_instr(hay, "ca"), hay + 2);
    EXPECT_EQ(Vesk_instr(hay, ""), hay);
    EXPECT_EQ(Vesk_instr(hay, nullptr), hay);
    // 'c' matches at 2 and 5, then 'a' or the terminator disagrees with 'x'. "bcd" gets as far as
    // the terminator at the last "bc".
    EXPECT_EQ(Vesk_instr(hay, "cx"), nullptr);
    EXPECT_EQ(Vesk_instr(hay, "bcd"), nullptr);
}

TEST(Search, NinstrAndRninstrSearchBothWays) {
    const char hay[] = "ab\0ab\0ab";
    // The eight bytes contain NULs, so both ranges are given by their ends; strlen() would stop at
    // 2.
    const char* end = hay + 8;
    const char nd[] = "b\0a";
    EXPECT_EQ(Vesk_ninstr(hay, end, nd, nd + 3), hay + 1);
    EXPECT_EQ(Vesk_rninstr(hay, end, nd, nd + 3), hay + 4);
    // An empty needle matches at once from whichever side the search begins: at the start going
    // forwards, at `end` going backwards.
    EXPECT_EQ(Vesk_ninstr(hay, end, nd, nd), hay);
    EXPECT_EQ(Vesk_rninstr(hay, end, nd, nd), end);
    EXPECT_EQ(Vesk_ninstr(hay, hay + 2, "abc", "abc" + 3), nullptr);
    EXPECT_EQ(Vesk_rninstr(hay, end, "ab", "ab" + 2), hay + 6);
    EXPECT_EQ(Vesk_rninstr(hay, end, "zz", "zz" + 2), nullptr);
    EXPECT_EQ(Vesk_rninstr(hay, end, "a", "a" + 1), hay + 6);
    EXPECT_EQ(Vesk_rninstr(hay, hay + 2, "ab", "ab" + 2), hay);
}

TEST(Search, IbcmpFoldsOnlyAsciiLetters) {
    EXPECT_EQ(Vesk_ibcmp("ABC", "abc", 3), 0);
    EXPECT_EQ(Vesk_ibcmp("abc", "ABC", 3), 0);
    // '[' and '{' differ by 0x20 just as upper and lower case do, so folding by that bit alone
    // would call them equal. The same goes for 0xC9 and 0xE9 in the next check.
    EXPECT_EQ(Vesk_ibcmp("A[", "a{", 2), 1);
    EXPECT_EQ(Vesk_ibcmp("\xC9", "\xE9", 1), 1);
    EXPECT_EQ(Vesk_ibcmp("a", "b", 0), 0);
    // A negative length compares nothing and counts as equal, like zero.
    EXPECT_EQ(Vesk_ibcmp("a", "b", -1), 0);
    EXPECT_EQ(Vesk_ibcmp_locale("Zz", "zZ", 2), 0);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(VK_fold_locale[b], VK_fold[b]);
}

}  // namespace

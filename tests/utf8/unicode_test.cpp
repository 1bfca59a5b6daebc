/* Swashes, character classes and case mapping on the generated Unicode
 * tables, checked by hand on known characters and against Python's
 * unicodedata on a sample of the characters Unicode 5.2 assigned. */
#include "utf8_test.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace {

/* Where the build read the Unicode data (the generator's default). */
constexpr const char* UCD_DIR = "/usr/share/unicode";

// The flags let surrogates, non-characters and code points above 0x10FFFF through, since the tests
// look these up on purpose. The length comes from the end pointer, so U+0000 gives a string of one
// byte and not an empty one.
std::string enc(UV cp) {
    U8 buf[UTF8_MAXBYTES + 1];
    U8* e = Vesk_uvuni_to_utf8_flags(buf, cp, UNI_OK_SURROGATE | UNI_OK_FFFE | UNI_OK_FDD0 |
                                                  UNI_OK_SUPER);
    return std::string((char*)buf, (STRLEN)(e - buf));
}

// Any nonzero value counts as membership, which suits the one-bit swashes passed here; a mapping
// swash is read through Vesk_swash_fetch directly.
bool in(SV* sw, UV cp) {
    const std::string s = enc(cp);
    return Vesk_swash_fetch(sw, (const U8*)s.data(), true) != 0;
}

// Decodes one character at a time and joins the code points with dots: the bytes CA BC 4E give
// "2bc.4e". The loop moves on only by the length the decoder stores in n.
std::string hexlist(const U8* s, STRLEN len) {
    std::string out;
    for (const U8* e = s + len; s < e;) {
        STRLEN n;
        const UV cp = Vesk_utf8n_to_uvuni(s, (STRLEN)(e - s), &n, UTF8_OK_ANY);
        char b[24];
        snprintf(b, sizeof b, "%s%lx", out.empty() ? "" : ".", (unsigned long)cp);
        out += b;
        s += n;
    }
    return out;
}

/* A swash of a property, with an extra list given as text (null: none). */
SV* swash(const char* name, const char* list, I32 minbits, I32 none) {
    // The undef value is a shared global that this function does not own, which is why both
    // releases below are guarded by the list pointer.
    SV* listsv = list ? Vesk_newSVpvn(list, strlen(list)) : &VK_sv_undef;
    SV* sw = nullptr;
    // A croak arrives as a C++ exception, so the list is released here and the exception passed on
    // for croak_of to catch.
    try {
        sw = Vesk_swash_init("utf8", name, listsv, minbits, none);
    } catch (...) {
        if (list)
            SvREFCNT_dec(listsv);
        throw;
    }
    // The list text is parsed later, when a block is built, yet the caller's reference can go now:
    // the swash has to keep what it needs.
    if (list)
        SvREFCNT_dec(listsv);
    return sw;
}

// Gives the croak's message, or a fixed text when the call returns normally, so one string compare
// covers both outcomes. Exceptions of other types pass through.
template <class F> std::string croak_of(F&& f) {
    try {
        f();
    } catch (const croaked& c) {
        return c.message;
    }
    return "(no croak)";
}

}  // namespace

TEST_F(Utf8Test, SwashListSetsTheBitsOfEachRange) {
    // A line holds the first and last code point in hex, both included. With one bit per character
    // the swash is a plain set.
    SV* sw = swash("", "0041\t005A\n", 1, 0);
    for (UV c = 0; c < 0x80; c++)
        EXPECT_EQ(in(sw, c), c >= 'A' && c <= 'Z') << c;
    // 0xC1 is 'A' (0x41) with the high bit set, so a lookup that ignored that bit would wrongly
    // find it.
    EXPECT_FALSE(in(sw, 0xC1));
    SvREFCNT_dec(sw);
}

TEST_F(Utf8Test, SwashMappingAdvancesTheValueAcrossARange) {
    SV* sw = swash("ToUpper", nullptr, 4, 0);
    EXPECT_EQ(Vesk_swash_fetch(sw, (const U8*)"q", true), (UV)'Q');
    EXPECT_EQ(Vesk_swash_fetch(sw, (const U8*)"Q", true), 0u);  /* no entry */
    /* bytes above 0x7F are read as their two-byte form */
    const U8 e_acute = 0xE9;
    EXPECT_EQ(Vesk_swash_fetch(sw, &e_acute, false), 0xC9u);
    SvREFCNT_dec(sw);

    // The third field is the value of the first character, and later ones count up from it: 'c' is
    // 2 past 0x61 and gives 0x41 + 2, or 'C'; 'z' is 25 past and gives 0x5A.
    SV* own = swash("", "0061 007A 0041\n", 32, 0);
    EXPECT_EQ(Vesk_swash_fetch(own, (const U8*)"c", true), (UV)'C');
    EXPECT_EQ(Vesk_swash_fetch(own, (const U8*)"z", true), (UV)'Z');
    SvREFCNT_dec(own);
    /* a NONE value fills the block, and a value at NONE stops advancing */
    SV* none = swash("", "0061 0062 0041\n0070 0072 FFFF\n", 16, 0xFFFF);
    EXPECT_EQ(Vesk_swash_fetch(none, (const U8*)"b", true), (UV)'B');
    EXPECT_EQ(Vesk_swash_fetch(none, (const U8*)"c", true), 0xFFFFu);
    // 'r' is 2 past the start of its range, so a value that went on advancing would reach 0x10001
    // and no longer fit in 16 bits.
    EXPECT_EQ(Vesk_swash_fetch(none, (const U8*)"r", true), 0xFFFFu);
    SvREFCNT_dec(none);
}

TEST_F(Utf8Test, SwashMappingLineWithoutValueDies) {
    EXPECT_EQ(croak_of([] { SvREFCNT_dec(swash("ToUpper", "0100 0101 zz\n",
                                                             4, 0)); }),
              "(no croak)");  /* lines are read only when a block is built */
    SV* sw = swash("ToUpper", "0100 0101 zz\n", 4, 0);
    // The character looked up, 'a', lies far from the faulty range 0100 to 0101. It still croaks,
    // because building a block reads that line too.
    EXPECT_EQ(croak_of([&] { Vesk_swash_fetch(sw, (const U8*)"a", true); }),
              "ToUpper: illegal mapping 'zz'");
    SvREFCNT_dec(sw);
}

TEST_F(Utf8Test, SwashExtrasCombineNamedProperties) {
    /* "!" adds everything the other lacks; "-" takes away what it has. */
    SV* notdigit = swash("", "!IsDigit\n", 1, 0);
    EXPECT_FALSE(in(notdigit, '5'));
    EXPECT_FALSE(in(notdigit, 0x0663));  /* ARABIC-INDIC DIGIT THREE */
    EXPECT_TRUE(in(notdigit, 'a'));
    EXPECT_TRUE(in(notdigit, 0x263A));
    SvREFCNT_dec(notdigit);

    // The range 41 to 7A also takes in the signs between 'Z' and 'a'. Removing the capitals
    // therefore leaves '_' (0x5F) in.
    SV* lowerish = swash("", "0041\t007A\n-IsUpper\n", 1, 0);
    EXPECT_TRUE(in(lowerish, 'q'));
    EXPECT_TRUE(in(lowerish, '_'));
    EXPECT_FALSE(in(lowerish, 'Q'));
    SvREFCNT_dec(lowerish);

    // The lines apply in order: "+" adds all Greek characters, then "&" keeps those that are upper
    // case as well. Small alpha fails the second step, and 'A' was never added by the first.
    SV* both = swash("", "+IsGreek\n&IsUpper\n", 1, 0);
    EXPECT_TRUE(in(both, 0x0391));   /* GREEK CAPITAL ALPHA */
    EXPECT_FALSE(in(both, 0x03B1));  /* small alpha */
    EXPECT_FALSE(in(both, 'A'));
    SvREFCNT_dec(both);
}

TEST_F(Utf8Test, LookupOfSurrogatesAndWideCharactersUsesTheirOwnBlock) {
    /* Read as malformed, these would decode to 0 and answer for U+0000
     * and its neighbours. */
    SV* cs = swash("Cs", nullptr, 1, 0);
    EXPECT_TRUE(in(cs, 0xD800));
    EXPECT_TRUE(in(cs, 0xDFFF));
    EXPECT_FALSE(in(cs, 0xE000));
    SvREFCNT_dec(cs);
    SV* digit = swash("Nd", nullptr, 1, 0);
    // Cut to 32 bits this code point would be '5' itself, so a narrowed lookup would answer true.
    // The next line does the same for a value cut to 31 bits.
    EXPECT_FALSE(in(digit, ((UV)1 << 40) + '5'));
    EXPECT_FALSE(in(digit, 0x80000000 + '5'));
    EXPECT_TRUE(in(digit, '5'));
    /* a stray continuation byte is no character */
    EXPECT_EQ(Vesk_swash_fetch(digit, (const U8*)"\xBF", true), 0u);
    SvREFCNT_dec(digit);
    U8 buf[UTF8_MAXBYTES_CASE + 1];
    STRLEN len;
    const UV wide = ((UV)1 << 40) + 'a';
    U8 src[UTF8_MAXBYTES + 1];
    Vesk_uvuni_to_utf8_flags(src, wide, 0);
    // A character without a mapping is returned unchanged and still written to the buffer, here in
    // its thirteen-byte form.
    EXPECT_EQ(Vesk_to_utf8_upper(src, buf, &len), wide);
    EXPECT_EQ(len, 13u);
    Vesk_uvuni_to_utf8_flags(src, 0xD800, UNI_OK_SURROGATE);
    EXPECT_EQ(Vesk_to_utf8_lower(src, buf, &len), 0xD800u);
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(Utf8Test, UnknownPropertyNameDies) {
    EXPECT_EQ(croak_of([] { swash("NoSuchProperty", nullptr, 1, 0); }),
              "Can't find Unicode property definition \"NoSuchProperty\"");
    // The name comes from an extra line this time, and the message carries it without the leading
    // "+".
    EXPECT_EQ(croak_of([] { swash("", "+Bogus\n", 1, 0); }),
              "Can't find Unicode property definition \"Bogus\"");
}

TEST_F(Utf8Test, SwashCachesTheLastBlockAndKeysBlocksByLeadingBytes) {
    SV* sw = swash("IsAlpha", nullptr, 1, 0);
    EXPECT_TRUE(in(sw, 'a'));
    EXPECT_EQ(VK_last_swash_hv, (HV*)SvRV(sw));
    // The key is made of all bytes but the last, so a one-byte character has an empty key and all
    // of ASCII shares one block.
    EXPECT_EQ(VK_last_swash_klen, 0);
    EXPECT_EQ(VK_last_swash_slen, 16u);  /* 128 bits */
    // 0xE9 is encoded as C3 A9, which makes C3 the key. The last byte can take 64 values, hence a
    // block of 64 bits or 8 bytes.
    EXPECT_TRUE(in(sw, 0xE9));
    EXPECT_EQ(VK_last_swash_klen, 1);
    EXPECT_EQ(VK_last_swash_key[0], 0xC3);
    EXPECT_EQ(VK_last_swash_slen, 8u);   /* 64 bits: U+00C0..U+00FF */
    // Kept to show that 0xD7 (C3 97), which has the same key, is answered from the very same
    // block.
    const U8* tmps = VK_last_swash_tmps;
    EXPECT_FALSE(in(sw, 0xD7));          /* MULTIPLICATION SIGN, same block */
    EXPECT_EQ(VK_last_swash_tmps, tmps);
    /* A thirteen-byte character has a twelve-byte key; the cache holds it. */
    EXPECT_FALSE(in(sw, (UV)1 << 40));
    EXPECT_EQ(VK_last_swash_klen, 12);
    // Differs from the character before only in its last byte, so its twelve-byte key is the same.
    EXPECT_FALSE(in(sw, ((UV)1 << 40) + 1));
    EXPECT_EQ(VK_last_swash_klen, 12);
    // A later swash could be allocated at the same address, and a cache that outlived this one
    // would then match it by mistake.
    SvREFCNT_dec(sw);
    EXPECT_EQ(VK_last_swash_hv, nullptr);  /* freeing forgets the cache */
}

TEST_F(Utf8Test, PropertyNamesMatchLooselyWithPrefixes) {
    // Each row gives a spelling, a code point inside the property and one outside. Several rows
    // tell close relatives apart: U+0663 is in Nd but not in IsPosixDigit, and 0x0B is in
    // PosixSpace but not in IsSpaceVesk.
    const struct {
        const char* name;
        UV yes, no;
    } cases[] = {
        {"Lu", 'A', 'a'},
        {"gc=Lu", 0x0391, 0x03B1},
        {"Uppercase Letter", 'Z', '1'},
        {"IsLu", 'A', 'a'},
        {"L&", 0x01C5, 0x02B0},
        {"Latin", 'a', 0x0391},
        {"sc=Grek", 0x03B1, 'a'},
        {"Script=Cyrillic", 0x0416, 'a'},
        {"InBasicLatin", 0x7F, 0x80},
        {"Block=Greek and Coptic", 0x0370, 0x0400},
        {"ID_Start", 'a', '1'},
        {"White_Space", 0x3000, 'x'},
        {"utf8::IsSpaceVesk", 0x2028, 0x0B},
        {"IsVeskSpace", ' ', 0xA0},
        {"IsVeskWord", '_', 0xE9},
        {"IsWord", 0x0300, '-'},
        {"IsXDigit", 0xFF21, 'g'},
        {"IsPosixDigit", '7', 0x0663},
        {"Nd", 0x0663, 'a'},
        {"IsM", 0x0301, 'a'},
        {"Hex_Digit", 'f', 'g'},
        {"Any", 0x10FFFF, 0x110000},
        {"Title", 0x01C5, 0x01C4},
        {"Assigned", 0x263A, 0xFDD0},  /* a non-character is not assigned */
        {"PosixPunct", '~', 0xA1},
        {"PosixSpace", 0x0B, 0xA0},
        {"PosixAlnum", 'z', 0xE9},
    };
    for (const auto& c : cases) {
        // The checks below are shared by all rows, so the trace is what tells which name failed.
        SCOPED_TRACE(c.name);
        SV* sw = swash(c.name, nullptr, 1, 0);
        EXPECT_TRUE(in(sw, c.yes));
        EXPECT_FALSE(in(sw, c.no));
        SvREFCNT_dec(sw);
    }
}

TEST_F(Utf8Test, TablesStopAtUnicode52) {
    /* Characters assigned after 5.2 are unassigned here. */
    SV* sc = swash("Sc", nullptr, 1, 0);
    EXPECT_TRUE(in(sc, 0x20B5));   /* CEDI SIGN, 3.2 */
    EXPECT_FALSE(in(sc, 0x20B9));  /* INDIAN RUPEE SIGN, 6.0 */
    SvREFCNT_dec(sc);
    // Cn is the category of unassigned code points, so here a true answer shows that the tables do
    // not know the character.
    SV* cn = swash("Cn", nullptr, 1, 0);
    EXPECT_TRUE(in(cn, 0x1F600));  /* an emoji of 6.1 */
    EXPECT_FALSE(in(cn, 0x1F100)); /* enclosed digit of 5.2 */
    SvREFCNT_dec(cn);
    EXPECT_FALSE(Vesk_is_uni_alpha(0x0620));  /* KASHMIRI YEH, 6.0 */
    EXPECT_TRUE(Vesk_is_uni_alpha(0x0621));
    /* lower-case Georgian gained capitals in 11.0; here it has none */
    U8 buf[UTF8_MAXBYTES_CASE + 1];
    STRLEN len;
    EXPECT_EQ(Vesk_to_uni_upper(0x10D0, buf, &len), 0x10D0u);
}

TEST_F(Utf8Test, ClassTestsAnswerFromTheTables) {
    // Many of the values sit on the edge of a class: the Roman numeral 0x2160 is alphabetic and
    // upper case but no digit, the combining mark 0x0345 is alphabetic, and '+' is a symbol and
    // not punctuation.
    struct Case {
        bool (*test)(UV);
        const char* what;
        std::vector<UV> yes, no;
    } cases[] = {
        {Vesk_is_uni_alpha, "alpha", {'A', 0xAA, 0x0345, 0x2160, 0x4E00}, {'1', 0xD7, '_'}},
        {Vesk_is_uni_alnum, "alnum", {'A', '7', '_', 0x0300, 0x0663}, {'-', ' ', 0x2028}},
        {Vesk_is_uni_space, "space", {' ', '\t', 0x85, 0xA0, 0x2028, 0x3000}, {0x0B, 'a', 0x200B}},
        {Vesk_is_uni_digit, "digit", {'0', 0x0663, 0x1D7CE}, {'a', 0x2160, 0xBD}},
        {Vesk_is_uni_upper, "upper", {'A', 0xC0, 0x2160, 0x24B6}, {'a', 0x01C5 + 1, '1'}},
        {Vesk_is_uni_lower, "lower", {'a', 0xDF, 0xAA, 0x2170}, {'A', '1'}},
        {Vesk_is_uni_cntrl, "cntrl", {0x00, 0x1F, 0x7F, 0x9F}, {' ', 0xAD}},
        {Vesk_is_uni_graph, "graph", {'!', 'a', 0xA1, 0x4E00}, {' ', '\n', 0xA0, 0x0378}},
        {Vesk_is_uni_print, "print", {' ', 'a', 0xA0, 0x3000}, {'\n', 0x7F, 0x0378}},
        {Vesk_is_uni_punct, "punct", {'!', 0xA1, 0x2014, 0x3001}, {'+', 'a', 0x20AC}},
        {Vesk_is_uni_xdigit, "xdigit", {'0', 'F', 'f', 0xFF10, 0xFF46}, {'g', 0x0663}},
        {Vesk_is_uni_ascii, "ascii", {0, 0x7F}, {0x80, 0x263A}},
        {Vesk_is_uni_idfirst, "idfirst", {'a', '_', 0x4E00}, {'1', '-'}},
    };
    for (const auto& c : cases) {
        for (UV y : c.yes)
            EXPECT_TRUE(c.test(y)) << c.what << " " << std::hex << y;
        for (UV n : c.no)
            EXPECT_FALSE(c.test(n)) << c.what << " " << std::hex << n;
    }
    EXPECT_TRUE(Vesk_is_uni_alpha_lc(0x4E00));
    // None of the code points above is a surrogate, the kind that would leave a warning here.
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(Utf8Test, GraphemePiecesFollowTheClusterBreakClasses) {
    // L, V and T are the leading, vowel and trailing Hangul letters. U+AC00 is a syllable ending
    // in its vowel (LV) and U+AC01 the same with a trailing consonant (LVT), so each serves as the
    // counterexample of the other.
    const struct {
        bool (*test)(const U8*);
        const char* what;
        UV yes, no;
    } cases[] = {
        {Vesk_is_utf8_X_L, "L", 0x1100, 0x1161},
        {Vesk_is_utf8_X_V, "V", 0x1161, 0x11A8},
        {Vesk_is_utf8_X_T, "T", 0x11A8, 0x1100},
        {Vesk_is_utf8_X_LV, "LV", 0xAC00, 0xAC01},
        {Vesk_is_utf8_X_LVT, "LVT", 0xAC01, 0xAC00},
        {Vesk_is_utf8_X_LV_LVT_V, "LV_LVT_V", 0x1161, 0x1100},
        {Vesk_is_utf8_X_non_hangul, "non-hangul", 'a', 0xAC00},
        {Vesk_is_utf8_X_extend, "extend", 0x0300, 'a'},
        {Vesk_is_utf8_X_begin, "begin", 'a', 0x0300},
        {Vesk_is_utf8_X_prepend, "prepend", 0x0E40, 0x0600},  /* THAI SARA E; ARABIC NUMBER SIGN */
        {Vesk_is_utf8_mark, "mark", 0x0903, 'a'},
    };
    for (const auto& c : cases) {
        // The string made by enc is a temporary that lives until the end of the whole statement,
        // so the pointer stays valid during the test call.
        EXPECT_TRUE(c.test((const U8*)enc(c.yes).c_str())) << c.what;
        EXPECT_FALSE(c.test((const U8*)enc(c.no).c_str())) << c.what;
    }
    EXPECT_FALSE(Vesk_is_utf8_X_begin((const U8*)"\n"));
    /* the Arabic number signs are format (Control) characters in 5.2 */
    EXPECT_FALSE(Vesk_is_utf8_X_begin((const U8*)enc(0x0600).c_str()));
    // This character also passes as prepend in the table above, so the two classes overlap.
    EXPECT_TRUE(Vesk_is_utf8_X_begin((const U8*)enc(0x0E40).c_str()));
}

TEST_F(Utf8Test, UnderscoreIsAnIdentifierCharacterWithoutLoadingATable) {
    EXPECT_TRUE(Vesk_is_utf8_idfirst((const U8*)"_"));
    EXPECT_TRUE(Vesk_is_utf8_idcont((const U8*)"_"));
    // Still null after both calls, so '_' was answered before any table was needed. This holds
    // only if the test starts with both pointers null.
    EXPECT_EQ(VK_utf8_idstart, nullptr);
    EXPECT_EQ(VK_utf8_idcont, nullptr);
    // A digit has to be looked up, which loads the table on first use.
    EXPECT_TRUE(Vesk_is_utf8_idcont((const U8*)"7"));
    EXPECT_NE(VK_utf8_idcont, nullptr);
}

TEST_F(Utf8Test, MalformedCharacterIsInNoClassAndLoadsNothing) {
    // Among these are a stray continuation byte, an overlong form of U+0000 and a three-byte
    // character cut after two bytes, where the string's NUL stands in place of the third.
    const char* bad[] = {"\x80", "\xFE\x82\x80\x80\x80\x80\x80", "\xC0\x80", "\xE2\x98"};
    for (const char* b : bad) {
        EXPECT_FALSE(Vesk_is_utf8_alpha((const U8*)b));
        EXPECT_FALSE(Vesk_is_utf8_print((const U8*)b));
    }
    EXPECT_EQ(VK_utf8_alpha, nullptr);
    EXPECT_EQ(VK_utf8_print, nullptr);
}

TEST_F(Utf8Test, CodePointClassTestOfASurrogateWarnsFirst) {
    EXPECT_FALSE(Vesk_is_uni_alnum(0xD800));
    // Comparing the whole list also requires that this is the only warning.
    EXPECT_EQ(g_warnings, std::vector<std::string>{"UTF-16 surrogate 0xd800"});
}

TEST_F(Utf8Test, CaseMapsUseSpecialFormsAboveLatin1AndForSharpS) {
    U8 buf[UTF8_MAXBYTES_CASE + 1];
    STRLEN len = 0;
    const struct {
        UV (*map)(UV, U8*, STRLEN*);
        UV from;
        const char* to;  /* dot-joined hex */
    } cases[] = {
        {Vesk_to_uni_upper, 'a', "41"},
        {Vesk_to_uni_upper, 0xDF, "53.53"},
        {Vesk_to_uni_upper, 0xE9, "c9"},
        {Vesk_to_uni_upper, 0xFF, "178"},
        {Vesk_to_uni_upper, 0xB5, "39c"},
        {Vesk_to_uni_upper, 0x0149, "2bc.4e"},
        {Vesk_to_uni_upper, 0x1F80, "1f08.399"},
        {Vesk_to_uni_title, 0x01C6, "1c5"},
        {Vesk_to_uni_title, 0xDF, "53.73"},
        {Vesk_to_uni_lower, 0x0130, "69.307"},
        {Vesk_to_uni_lower, 0x0391, "3b1"},
        {Vesk_to_uni_fold, 0x1E9E, "73.73"},
        {Vesk_to_uni_fold, 0xDF, "73.73"},
        {Vesk_to_uni_fold, 0x03C2, "3c3"},
        {Vesk_to_uni_fold, 'K', "6b"},
        {Vesk_to_uni_upper, 0x263A, "263a"},   /* no mapping: itself */
        {Vesk_to_uni_upper, 0x10400 + 0x28, "10400"},
    };
    for (const auto& c : cases) {
        const UV first = c.map(c.from, buf, &len);
        EXPECT_EQ(hexlist(buf, len), c.to) << std::hex << c.from;
        // stoul stops at the dot, so "53.53" reads as 0x53: the map returns just the first
        // character of the result, while the buffer holds all of it.
        EXPECT_EQ(first, std::stoul(c.to, nullptr, 16)) << std::hex << c.from;
    }
    EXPECT_EQ(Vesk_to_uni_upper(0x263A, buf, &len), 0x263Au);
    EXPECT_EQ(len, 3u);
    // This form has no buffer, so of the two letters "SS" only the first comes back.
    EXPECT_EQ(Vesk_to_uni_upper_lc(0xDF), (U32)'S');
    EXPECT_EQ(Vesk_to_uni_lower_lc('Q'), (U32)'q');
    EXPECT_EQ(Vesk_to_uni_title_lc(0x01C4), 0x01C5u);
    const U8 src[] = "\xC3\xA9";
    EXPECT_EQ(Vesk_to_utf8_upper(src, buf, &len), 0xC9u);
    EXPECT_EQ(len, 2u);
}

/* Python gives the categories and case maps; the binary properties come
 * from the data files by a separate reader. */
TEST_F(Utf8Test, ClassesAndCaseMapsAgreeWithPythonUnicodedata) {
    const std::string cmd = std::string("python3 ") + VESK_TEST_DATA + "/unicode_sample.py " + UCD_DIR;
    // popen succeeds once a shell has started, even if the script cannot run; that failure shows
    // only in the status from pclose.
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    int checked = 0, mismatches = 0;
    U8 buf[UTF8_MAXBYTES_CASE + 1];
    // The order has to match both the names below and the columns read into m[0] to m[3].
    UV (*const maps[4])(UV, U8*, STRLEN*) = {Vesk_to_uni_upper, Vesk_to_uni_lower,
                                             Vesk_to_uni_title, Vesk_to_uni_fold};
    const char* names[4] = {"upper", "lower", "title", "fold"};
    // Holds one swash for each category met, built on first use and released after the loop.
    std::map<std::string, SV*> gc;
    while (fgets(line, sizeof line, f)) {
        // The trailing underscore keeps the helper in() visible, which the loop calls further
        // down.
        std::istringstream in_(line);
        std::string cphex, cat, m[4], bin;
        // The last column is a string of letters, one for each binary property the character has.
        // If it is missing, bin stays empty and has() answers false for every letter.
        in_ >> cphex >> cat >> m[0] >> m[1] >> m[2] >> m[3] >> bin;
        auto has = [&](char letter) { return bin.find(letter) != std::string::npos; };
        const UV cp = std::stoul(cphex, nullptr, 16);
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const std::string s = enc(cp);
        const U8* p = (const U8*)s.data();
        auto expect = [&](bool got, bool want, const char* what) {
            // The counter moves only on a mismatch. All mismatches are counted, but only the first
            // 20 are printed, a limit shared with the case maps below.
            if (got != want && ++mismatches <= 20)
                ADD_FAILURE() << what << " of " << cphex << " (" << cat << "): " << got;
        };
        expect(Vesk_is_utf8_digit(p), cat == "Nd", "digit");
        expect(Vesk_is_utf8_cntrl(p), cat == "Cc", "cntrl");
        expect(Vesk_is_utf8_mark(p), cat[0] == 'M', "mark");
        expect(Vesk_is_utf8_punct(p), cat[0] == 'P', "punct");
        expect(Vesk_is_utf8_alpha(p), has('A'), "alpha");
        // The vertical tab has the White_Space property but is not in this space class, so it is
        // taken out of the expected value.
        expect(Vesk_is_utf8_space(p), has('W') && cp != 0x0B, "space");
        expect(Vesk_is_utf8_upper(p), has('U'), "upper");
        expect(Vesk_is_utf8_lower(p), has('L'), "lower");
        expect(Vesk_is_utf8_idfirst(p), has('S') || cp == '_', "idfirst");
        expect(Vesk_is_utf8_idcont(p), has('C') || cp == '_', "idcont");
        expect(Vesk_is_utf8_xdigit(p), has('X'), "xdigit");
        // The word class is wider than letters and digits: it also takes marks and connector
        // punctuation (Pc), which is where '_' comes in.
        expect(Vesk_is_utf8_alnum(p), has('A') || cat == "Nd" || cat[0] == 'M' || cat == "Pc",
               "word");
        // The reference points into the map, which inserts a null pointer for a new category, so
        // the assignment below stores the swash for later lines.
        SV*& sw = gc[cat];
        if (!sw)
            sw = swash(cat.c_str(), nullptr, 1, 0);
        expect(in(sw, cp), true, "own category");
        for (int i = 0; i < 4; i++) {
            // A dash means that the script gives no expected value for this map.
            if (m[i] == "-")
                continue;
            STRLEN len;
            maps[i](cp, buf, &len);
            const std::string got = hexlist(buf, len);
            if (got != m[i] && ++mismatches <= 20)
                ADD_FAILURE() << names[i] << " of " << cphex << ": " << got << " want " << m[i];
        }
        checked++;
    }
    // A nonzero status means the script failed, and the lines read so far may then be only part of
    // the sample.
    ASSERT_EQ(pclose(f), 0);
    for (auto& kv : gc)
        SvREFCNT_dec(kv.second);
    // Without this an empty or very short sample would pass, since no lines means no mismatches.
    EXPECT_GT(checked, 3000);
    EXPECT_EQ(mismatches, 0);
}

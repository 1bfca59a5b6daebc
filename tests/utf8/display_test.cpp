/* Printable display of UTF-8 text and the caseless compare by folds. */
#include "utf8_test.h"

#include <memory>

namespace {

/* The display of raw bytes, read back from the destination value. */
std::string display(const U8* p, STRLEN len, STRLEN pvlim, UV flags) {
    // The destination starts with text in it, so a display that appended instead of replacing
    // would return something beginning with "stale".
    SV* dsv = Vesk_newSVpvn("stale", 5);
    const char* pv = Vesk_pv_uni_display(dsv, p, len, pvlim, flags);
    // The returned pointer has to be the destination's own buffer, so the text is copied out
    // before the reference is dropped.
    EXPECT_EQ(pv, SvPVX(dsv));
    EXPECT_FALSE(SvUTF8(dsv));
    std::string out(pv, SvCUR(dsv));
    SvREFCNT_dec(dsv);
    return out;
}

std::string display(const std::string& s, STRLEN pvlim, UV flags) {
    return display((const U8*)s.data(), s.size(), pvlim, flags);
}

}  // namespace

TEST_F(Utf8Test, DisplayShowsEscapesPrintablesAndHexCodePoints) {
    const std::string text = "a\xE2\x98\xBA\n";
    EXPECT_EQ(display(text, 0, UNI_SHOW_PRINTABLE | UNI_SHOW_ESCAPES), "a\\x{263a}\\n");
    // With no flags even a plain letter is spelled as hex: 'a' is 0x61 and gives \x{61}.
    EXPECT_EQ(display(text, 0, 0), "\\x{61}\\x{263a}\\x{a}");
    EXPECT_EQ(display("\\", 0, 3), "\\\\");
    EXPECT_EQ(display("\\", 0, UNI_SHOW_PRINTABLE), "\\");
    // Escape (0x1b) gets no letter of its own and falls back to hex, although escapes are on.
    EXPECT_EQ(display("\t\r\f\a\x1b", 0, UNI_SHOW_ESCAPES), "\\t\\r\\f\\a\\x{1b}");
    EXPECT_EQ(display("\xC3\xA9~ ", 0, UNI_SHOW_PRINTABLE), "\\x{e9}~ ");
}

TEST_F(Utf8Test, DisplayStopsAtTheLimitOnACharacterBoundary) {
    EXPECT_EQ(display("abcdefgh", 5, 1), "abcde...");
    // The limit is checked between characters: "ab" is 2 bytes, below 5, so the eight bytes of
    // \x{263a} go out whole, and only then do the dots replace the rest.
    EXPECT_EQ(display("ab\xE2\x98\xBA" "cdef", 5, 1), "ab\\x{263a}...");
    EXPECT_EQ(display("abc", 5, 1), "abc");
}

TEST_F(Utf8Test, DisplayOfTextCutInsideACharacterReadsNoFurther) {
    const std::string s = "a\xE2\x98";
    // The heap copy is exactly three bytes with no terminating NUL, so a read past the cut
    // character would leave the allocation.
    std::unique_ptr<U8[]> p(new U8[s.size()]);
    memcpy(p.get(), s.data(), s.size());
    warnings_off();
    EXPECT_EQ(display(p.get(), s.size(), 0, 1).substr(0, 1), "a");
}

TEST_F(Utf8Test, ValueDisplayUsesTheSourceBufferAsItStands) {
    SV* src = Vesk_newSVpvn("x\xE2\x98\xBAy", 5);
    SV* dsv = Vesk_newSV(0);
    EXPECT_STREQ(Vesk_sv_uni_display(dsv, src, 0, UNI_SHOW_PRINTABLE), "x\\x{263a}y");
    SvREFCNT_dec(src);
    SvREFCNT_dec(dsv);
}

TEST_F(Utf8Test, CaselessCompareMatchesByFullFolds) {
    const char* sharp = "\xC3\x9F";
    // 0 means a match and 1 a mismatch. Sharp s folds to "ss", so one two-byte character equals
    // two plain letters, on either side.
    EXPECT_EQ(Vesk_ibcmp_utf8(sharp, nullptr, 2, true, "ss", nullptr, 2, false), 0);
    EXPECT_EQ(Vesk_ibcmp_utf8("SS", nullptr, 2, false, sharp, nullptr, 2, true), 0);
    /* a fold only partly matched is a mismatch */
    EXPECT_EQ(Vesk_ibcmp_utf8(sharp, nullptr, 2, true, "ss", nullptr, 1, false), 1);
    /* final and ordinary sigma fold alike */
    EXPECT_EQ(Vesk_ibcmp_utf8("\xCF\x82", nullptr, 2, true, "\xCE\xA3", nullptr, 2, true), 0);
    EXPECT_EQ(Vesk_ibcmp_utf8("abc", nullptr, 3, false, "abd", nullptr, 3, true), 1);
    EXPECT_EQ(Vesk_ibcmp_utf8("abc", nullptr, 3, false, "ab", nullptr, 2, true), 1);
}

TEST_F(Utf8Test, CaselessCompareStoresWhereBothSidesEnded) {
    const char* a = "ABCxyz";
    const char* b = "abc";
    char* pe1 = nullptr;
    char* pe2 = nullptr;
    EXPECT_EQ(Vesk_ibcmp_utf8(a, &pe1, 3, false, b, &pe2, 3, true), 0);
    EXPECT_EQ(pe1, a + 3);
    EXPECT_EQ(pe2, b + 3);
    /* a side bounded only by its end pointer runs to it */
    char* end2 = (char*)b + 3;
    // Cleared because the call above left it at a + 3, and this side is to be bounded by its
    // length alone.
    pe1 = nullptr;
    EXPECT_EQ(Vesk_ibcmp_utf8(a, &pe1, 3, false, b, &end2, 0, true), 0);
    EXPECT_EQ(end2, b + 3);
}

TEST_F(Utf8Test, CaselessCompareNeedsALengthOnAtLeastOneSide) {
    const char* a = "abc";
    char* e1 = (char*)a + 3;
    char* e2 = (char*)a + 3;
    // Identical text still gives 1, so the result comes from the two zero lengths and not from the
    // characters.
    EXPECT_EQ(Vesk_ibcmp_utf8(a, &e1, 0, false, a, &e2, 0, false), 1);
}

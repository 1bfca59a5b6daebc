/* Transliteration from the table builder to the engines: a trans op is
 * made the way the lexer makes it (a zero-filled table, the modifier bits),
 * its lists are handed to the table builder as const ops, and the op then
 * runs over strings. Lists are written as the lexer delivers them: byte
 * ranges already expanded, UTF-8 ranges as first, 0xFF, last. */
#include <string>
#include <vector>

#include "support/interp_fixture.h"

namespace {

// Sizes are counted in shorts, not bytes. The plain table has one entry for each byte value. The
// complement table has two more: entry 256 holds how many replacements are left over and entry 257
// the first of them.
constexpr size_t TABLE = 256;
constexpr size_t TABLE_COMPLEMENT = 258;

// The counter is wider than a byte on purpose: with hi = 255 an unsigned char would wrap from 255
// to 0 and the loop would not end. When lo is above hi the result is empty.
std::string bytes_range(unsigned char lo, unsigned char hi) {
    std::string s;
    for (unsigned c = lo; c <= hi; c++)
        s += (char)c;
    return s;
}

/* UTF-8 text of one code point. */
std::string u(UV cp) {
    U8 buf[UTF8_MAXBYTES + 1];
    U8* e = Vesk_uvuni_to_utf8_flags(buf, cp, 0);
    return std::string((const char*)buf, (size_t)(e - buf));
}

// The raw 0xFF cannot be confused with part of an end point used here: in the extended encoding it
// only starts the thirteen-byte form, for values from 2 to the power 36 up.
std::string urange(UV lo, UV hi) { return u(lo) + "\xFF" + u(hi); }

// The flag decides how the same text is read: B("\xE9") is one byte, while U(u(0xE9)) is the same
// character written in two bytes.
struct List {
    std::string text;
    bool utf8 = false;
};
List B(const std::string& s) { return {s, false}; }
List U(const std::string& s) { return {s, true}; }

// The fixture owns one op at a time, in op_, and gives the interpreter a private current cop, so a
// test can switch warnings without touching VK_compiling.
class Trans : public skel_test::Interp {
protected:
    void SetUp() override {
        Interp::SetUp();
        saved_cop_ = VK_curcop;
        // The copy has to follow Interp::SetUp, which constructs the interpreter, so that it
        // starts from the constructed state.
        runcop_ = VK_compiling;
        VK_curcop = &runcop_;
    }
    void TearDown() override {
        // VK_op may still name op_ after a run, so it is cleared before the op is freed. The op
        // goes while the interpreter is still up, and VK_curcop stops pointing into this object
        // before the base class destructs the interpreter.
        VK_op = nullptr;
        if (op_)
            Vesk_op_free(op_);
        VK_curcop = saved_cop_;
        Interp::TearDown();
    }
    // The new value is not released here; it stays with the const op that is built around it.
    static OP* konst(const List& l) {
        SV* sv = Vesk_newSVpvn(l.text.data(), l.text.size());
        if (l.utf8)
            SvUTF8_on(sv);
        return Vesk_newSVOP(OP_CONST, 0, sv);
    }
    /* A trans op built from the two lists with the modifier bits `mods`. */
    void build(const List& t, const List& r, U8 mods) {
        // Zero filling leaves the links and flags that are not set below null. The modifiers must
        // be in private_ before Vesk_pmtrans is called, because nothing else passes them to it.
        op_ = (OP*)Vesk_safesyscalloc(1, sizeof(PVOP));
        op_->type = OP_TRANS;
        op_->ppaddr = VK_ppaddr[OP_TRANS];
        op_->private_ = mods;
        // Only a complement without delete needs room for leftover replacements: C asks for 258
        // shorts, C | D for 256.
        const bool big = (mods & OPpTRANS_COMPLEMENT) && !(mods & OPpTRANS_DELETE);
        cPVOPx(op_)->pv = (char*)Vesk_safesyscalloc(big ? TABLE_COMPLEMENT : TABLE, sizeof(short));
        // What the op holds afterwards depends on the lists. Byte lists leave a table, read
        // through cPVOPx; a wide list leaves a reference to a hash, read through cSVOPx. Take
        // either pointer only after this call.
        op_ = Vesk_pmtrans(op_, konst(t), konst(r));
    }
    /* Runs the op over `in`; the resulting string and whether it is UTF-8. */
    I32 run(const List& in, std::string* out, bool* out_utf8 = nullptr) {
        SV* sv = Vesk_newSVpvn(in.text.data(), in.text.size());
        if (in.utf8)
            SvUTF8_on(sv);
        // Vesk_do_trans is given only the string, so the op to run has to be set here first.
        VK_op = op_;
        // If the call raises an error, n keeps -1, which no case expects as a count.
        I32 n = -1;
        int ret = skel_test::catching([&] { n = Vesk_do_trans(sv); });
        EXPECT_EQ(ret, 0) << skel_test::last_error();
        STRLEN len;
        const char* p = SvPV(sv, len);
        // The bytes are copied out because p points into sv, which is released below.
        out->assign(p, len);
        if (out_utf8)
            *out_utf8 = SvUTF8(sv) != 0;
        SvREFCNT_dec(sv);
        return n;
    }
    // Null, or an op this fixture must free. build() overwrites the pointer without freeing, so a
    // test that builds again frees the old op first.
    OP* op_ = nullptr;
    COP runcop_{};
    COP* saved_cop_ = nullptr;
};

constexpr U8 C = OPpTRANS_COMPLEMENT, D = OPpTRANS_DELETE, S = OPpTRANS_SQUASH;

// The count is of characters matched, not of characters changed or written: a list with an empty
// replacement still counts, and a deleted character counts too. The output is compared as raw
// bytes, so out_utf8 is checked separately.
struct Case {
    const char* name;
    List t, r;
    U8 mods;
    List in;
    std::string out;
    I32 count;
    bool out_utf8;
};

TEST_F(Trans, ByteTablesMapCountDeleteAndSquash) {
    const std::string az = bytes_range('a', 'z'), AZ = bytes_range('A', 'Z');
    // Squash compares what was written last. In "aba" with S | D, a gives x, b is deleted without
    // ending the run, and the second a gives x again and is dropped: "x" with a count of 3. In
    // "axa" the middle x is not matched, so it ends the run and all three stay.
    const Case cases[] = {
        {"upper-cases a range", B(az), B(AZ), 0, B("Hello, World"), "HELLO, WORLD", 8, false},
        {"maps a-c and counts", B("abc"), B("ABC"), 0, B("aabbxx"), "AABBxx", 4, false},
        {"empty replacement only counts", B(az), B(""), 0, B("abc12d"), "abc12d", 4, false},
        {"short replacement repeats its last", B("abc"), B("xy"), 0, B("abcabc"), "xyyxyy", 6,
         false},
        {"first occurrence wins", B("aa"), B("xy"), 0, B("aa"), "xx", 2, false},
        {"delete drops beyond the replacement", B("abc"), B("xy"), D, B("abcabc"), "xyxy", 6,
         false},
        {"delete with empty replacement", B("b"), B(""), D, B("abc"), "ac", 1, false},
        {"squash collapses a run", B("abc"), B("xxx"), S, B("aabbcc"), "x", 6, false},
        {"squash: an unmatched byte ends a run", B("a"), B("x"), S, B("axa"), "xxx", 2, false},
        {"squash: a deleted byte keeps the run", B("ab"), B("x"), S | D, B("aba"), "x", 3, false},
        {"squash alone counts and squeezes", B("a"), B(""), S, B("aaba"), "aba", 3, false},
        {"complement maps the rest", B(az), B("_"), C, B("ab-c d"), "ab_c_d", 2, false},
        {"complement with delete", B(az), B(""), C | D, B("a1b2c"), "abc", 2, false},
        {"complement counts", B(az), B(""), C, B("a1b2"), "a1b2", 2, false},
        {"empty string counts nothing", B("a"), B("b"), 0, B(""), "", 0, false},
        {"high replacement on a UTF-8 subject", B("a"), B("\xE9"), 0, U("a" + u(0x100)),
         u(0xE9) + u(0x100), 1, true},
        {"UTF-8 subject: wide characters stay", B("a"), B("b"), 0, U("a" + u(0x263A) + "a"),
         "b" + u(0x263A) + "b", 2, true},
        {"UTF-8 subject: complement counts wide characters", B("a"), B(""), C,
         U("a" + u(0x263A) + "b"), "a" + u(0x263A) + "b", 2, true},
        {"UTF-8 subject: complement replaces wide characters", B("a"), B("_"), C,
         U("a" + u(0x263A)), "a_", 1, true},
        {"UTF-8 subject: complement deletes wide characters", B("a"), B(""), C | D,
         U("a" + u(0x263A) + "b"), "a", 2, true},
        {"UTF-8 subject: complement without replacements keeps wide characters", B("a"), B(""),
         C | S, U("a" + u(0x263A) + u(0x263A) + "bb"), "a" + u(0x263A) + "b", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Frees the op of the case before; on the first pass there is none. Clearing the pointer
        // keeps TearDown from freeing it again should build() not get as far as setting a new one.
        if (op_)
            Vesk_op_free(op_);
        op_ = nullptr;
        build(c.t, c.r, c.mods);
        std::string out;
        bool utf8 = false;
        const I32 n = run(c.in, &out, &utf8);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(utf8, c.out_utf8);
    }
}

TEST_F(Trans, ByteTableFlags) {
    const std::string az = bytes_range('a', 'z');
    // The bits in set must all be on and the bits in clear all off; a 0 in either column makes
    // that check pass trivially. Growth is about UTF-8 length: "a" takes one byte and 0xE9 two, so
    // only the mapping from "a" to 0xE9 grows.
    struct F {
        const char* name;
        List t, r;
        U8 mods;
        U8 set, clear;
    } cases[] = {
        {"empty replacement is identical", B(az), B(""), 0, OPpTRANS_IDENTICAL, 0},
        {"same lists are identical", B("abc"), B("abc"), 0, OPpTRANS_IDENTICAL, 0},
        {"squash is never identical", B(az), B(""), S, 0, OPpTRANS_IDENTICAL},
        {"delete is never identical", B(az), B(""), D, 0, OPpTRANS_IDENTICAL},
        {"a high replacement for a low byte grows", B("a"), B("\xE9"), 0, OPpTRANS_GROWS, 0},
        {"a low replacement does not grow", B("\xE9"), B("a"), 0, 0, OPpTRANS_GROWS},
    };
    for (const F& c : cases) {
        SCOPED_TRACE(c.name);
        if (op_)
            Vesk_op_free(op_);
        op_ = nullptr;
        build(c.t, c.r, c.mods);
        EXPECT_EQ(op_->private_ & c.set, c.set);
        EXPECT_EQ(op_->private_ & c.clear, 0);
        // Two byte lists must select the table engine, whatever the modifiers are.
        EXPECT_FALSE(op_->private_ & (OPpTRANS_FROM_UTF | OPpTRANS_TO_UTF));
    }
}

TEST_F(Trans, ComplementKeepsLeftoverReplacementsAfterEntry256) {
    /* 255 bytes are not in the search list; a 257-byte replacement leaves
     * two over, for the characters 256 and 257; later ones take the last. */
    std::string r = bytes_range(0, 255) + "\x01\x02";
    // The replacement is 257 bytes long: 0 to 254 go to the 255 bytes other than "z", which leaves
    // X and Y.
    r = r.substr(0, 255) + "XY";
    build(B("z"), B(r), C);
    // The table is read from the op after the build, since entry 258 lies past the 258 shorts that
    // build() allocated.
    const short* tbl = (const short*)cPVOPx(op_)->pv;
    EXPECT_EQ(tbl[256], 2);
    EXPECT_EQ(tbl[257], 'X');
    EXPECT_EQ(tbl[258], 'Y');
    std::string out;
    // The "z" is in the search list, so the complement leaves it alone and does not count it.
    // 0x100 takes X, 0x101 takes Y, and 0x300 is past the leftovers and repeats Y, giving a count
    // of 3.
    EXPECT_EQ(run(U("z" + u(0x100) + u(0x101) + u(0x300)), &out), 3);
    EXPECT_EQ(out, "zXYY");
}

TEST_F(Trans, ByteTableWarnings) {
    struct W {
        const char* name;
        List t, r;
        U8 mods;
        const char* warning;
    } cases[] = {
        {"useless /d", B("a"), B("b"), D, "Useless use of /d modifier in transliteration operator"},
        {"long replacement", B("ab"), B("xyz"), 0, "Replacement list is longer than search list"},
        {"short replacement with /d is quiet", B("abc"), B("xy"), D, nullptr},
    };
    for (const W& c : cases) {
        SCOPED_TRACE(c.name);
        if (op_)
            Vesk_op_free(op_);
        op_ = nullptr;
        // The builder is what warns, so warnings are fully on just around build() and go back to
        // the standard setting before the checks.
        runcop_.warnings = WARNINGS_ALL;
        std::string err;
        testing::internal::CaptureStderr();
        build(c.t, c.r, c.mods);
        err = testing::internal::GetCapturedStderr();
        runcop_.warnings = WARNINGS_STD;
        // An expected warning is looked for as a part of the output, so text around it does not
        // matter; a quiet case must leave nothing at all on stderr.
        if (c.warning)
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

TEST_F(Trans, CharacterMapsForWideLists) {
    // In the unsorted case 0x200 maps to x and 0x100 to y, so the input 0x100, 0x200 gives "yx".
    // In the FINAL cases 0x900 uses up the single replacement and a, b and c all take 0x800, so
    // "abc" goes from three bytes to nine. With squash, all six matches of "abcabc" are counted
    // but one character is written.
    const Case cases[] = {
        {"byte subject maps to a wide character", B("a"), U(u(0x100)), 0, B("banana"),
         "b" + u(0x100) + "n" + u(0x100) + "n" + u(0x100), 3, true},
        {"wide search list", U(u(0x100) + u(0x101)), B("ab"), 0, U(u(0x100) + "x" + u(0x101)),
         "axb", 2, true},
        {"wide range onto a range", U(urange(0x391, 0x3A9)), U(urange(0x3B1, 0x3C9)), 0,
         U(u(0x391) + u(0x392) + "!"), u(0x3B1) + u(0x3B2) + "!", 2, true},
        {"unsorted search list", U(u(0x200) + u(0x100)), B("xy"), 0, U(u(0x100) + u(0x200)), "yx",
         2, true},
        {"first occurrence wins", U(u(0x100) + u(0x100)), B("xy"), 0, U(u(0x100)), "x", 1, true},
        {"short replacement repeats its last", U(u(0x100) + u(0x101) + u(0x102)), B("xy"), 0,
         U(u(0x102) + u(0x100)), "yx", 2, true},
        {"delete beyond the replacement", U(u(0x100) + u(0x101)), B("x"), D,
         U(u(0x101) + "a" + u(0x100)), "ax", 2, true},
        {"squash", U(u(0x100) + u(0x101)), B("xx"), S, U(u(0x100) + u(0x101) + "a" + u(0x100)),
         "xax", 3, true},
        {"complement", U(urange(0x100, 0x1FF)), B("?"), C, U("a" + u(0x150) + u(0x263A)),
         "?" + u(0x150) + "?", 2, true},
        {"complement with delete", U(u(0x100)), B(""), C | D, U("ab" + u(0x100)), u(0x100), 2,
         true},
        {"complement squash keeps the character itself", U(u(0x100)), B(""), C | S,
         U("aab" + u(0x100)), "ab" + u(0x100), 3, true},
        {"counting only", U(u(0x100)), B(""), 0, U(u(0x100) + "a" + u(0x100)),
         u(0x100) + "a" + u(0x100), 2, true},
        {"characters past the replacement grow into FINAL", U(u(0x900) + "abc"), U(u(0x800)), 0,
         B("abc"), u(0x800) + u(0x800) + u(0x800), 3, true},
        {"squashed into a longer FINAL", U(u(0x900) + "abc"), U(u(0x800)), S, B("abcabc"),
         u(0x800), 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (op_)
            Vesk_op_free(op_);
        op_ = nullptr;
        build(c.t, c.r, c.mods);
        // Each case has at least one wide list, and either flag is enough to show that the
        // character map was chosen over the byte table.
        EXPECT_TRUE(op_->private_ & (OPpTRANS_FROM_UTF | OPpTRANS_TO_UTF));
        std::string out;
        bool utf8 = false;
        EXPECT_EQ(run(c.in, &out, &utf8), c.count);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(utf8, c.out_utf8);
    }
}

TEST_F(Trans, CharacterMapValueWidthAndFinal) {
    // Only a has a replacement of its own; b and c take FINAL, which is the same 0x100. That value
    // does not fit in 8 bits, so the map uses 16, and one byte growing to two sets the grows flag.
    build(U(urange('a', 'c')), U(u(0x100)), 0);
    // The hash belongs to the op, so hv is good only until that op is freed and is taken afresh
    // after each build.
    HV* hv = (HV*)SvRV(cSVOPx(op_)->sv);
    SV** bits = hv_fetch(hv, "BITS", 4, 0);
    ASSERT_TRUE(bits);
    EXPECT_EQ(SvIV(*bits), 16);
    SV** fin = hv_fetch(hv, "FINAL", 5, 0);
    ASSERT_TRUE(fin);
    EXPECT_EQ(SvUV(*fin), 0x100u);
    EXPECT_TRUE(op_->private_ & OPpTRANS_GROWS);
    Vesk_op_free(op_);
    op_ = nullptr;

    /* With /d nothing takes FINAL: the surplus is deleted. */
    build(U(urange('a', 'c')), U(u(0x100)), D);
    hv = (HV*)SvRV(cSVOPx(op_)->sv);
    EXPECT_FALSE(hv_fetch(hv, "FINAL", 5, 0));
    Vesk_op_free(op_);
    op_ = nullptr;

    // The width follows the replacement and not the search character: 0x10000 needs more than 16
    // bits, but "a" fits in 8. Four bytes shrinking to one must not set the grows flag.
    build(U(u(0x10000)), B("a"), 0);
    hv = (HV*)SvRV(cSVOPx(op_)->sv);
    EXPECT_EQ(SvIV(*hv_fetch(hv, "BITS", 4, 0)), 8);
    EXPECT_FALSE(op_->private_ & OPpTRANS_GROWS);
}

TEST_F(Trans, ReadOnlyValues) {
    build(B("a"), B("b"), 0);
    SV* sv = Vesk_newSVpvn("abc", 3);
    SvREADONLY_on(sv);
    VK_op = op_;
    // The op would change "abc", so the call ends in the catch frame instead of returning a count.
    EXPECT_EQ(skel_test::catching([&] { Vesk_do_trans(sv); }), JMPENV_CAUGHT);
    EXPECT_NE(skel_test::last_error().find("Modification of a read-only value attempted"),
              std::string::npos);
    SV* empty = Vesk_newSVpvn("", 0);
    SvREADONLY_on(empty);
    skel_test::last_error().clear();
    EXPECT_EQ(skel_test::catching([&] { Vesk_do_trans(empty); }), JMPENV_CAUGHT)
        << "the read-only check comes before the empty-string shortcut";
    Vesk_op_free(op_);
    op_ = nullptr;

    // An empty replacement makes the op identical, so it only counts and has nothing to write. The
    // same read-only "abc" is now accepted and its one "a" counted.
    build(B("a"), B(""), 0);
    VK_op = op_;
    I32 n = -1;
    EXPECT_EQ(skel_test::catching([&] { n = Vesk_do_trans(sv); }), 0);
    EXPECT_EQ(n, 1) << "counting works on read-only values";
    SvREADONLY_off(sv);
    SvREADONLY_off(empty);
    SvREFCNT_dec(sv);
    SvREFCNT_dec(empty);
}

TEST_F(Trans, NumbersBecomeStrings) {
    build(B("1"), B("9"), 0);
    // The number is turned into "121" first; both 1s become 9, giving "929" and a count of 2.
    SV* sv = Vesk_newSViv(121);
    VK_op = op_;
    I32 n = -1;
    EXPECT_EQ(skel_test::catching([&] { n = Vesk_do_trans(sv); }), 0);
    EXPECT_EQ(n, 2);
    // The integer flag has to go: otherwise numeric use would still see 121 while the string says
    // "929".
    EXPECT_FALSE(SvIOK(sv));
    EXPECT_TRUE(SvPOK(sv));
    STRLEN len;
    EXPECT_EQ(std::string(SvPV(sv, len)), "929");
    SvREFCNT_dec(sv);
}

TEST_F(Trans, MalformedSubjectsStayInsideTheirBuffer) {
    /* a UTF-8 value cut inside its last character: every engine stops at
     * the end of the string */
    const std::string cut = "a\xE2\x98";
    // The last lead byte, 0xE2, calls for three bytes and only two are there. The six entries pair
    // the table and the map with their simple, complex and counting forms, so each loop meets the
    // cut character.
    struct M {
        const char* name;
        List t, r;
        U8 mods;
    } cases[] = {
        {"byte table", B("a"), B("b"), 0},
        {"byte table, complex", B("a"), B("b"), D},
        {"byte table, count", B("a"), B(""), 0},
        {"map", U(u(0x263A)), B("x"), 0},
        {"map, complex", U(u(0x263A)), B("x"), S},
        {"map, count", U(u(0x263A)), B(""), 0},
    };
    for (const M& c : cases) {
        SCOPED_TRACE(c.name);
        if (op_)
            Vesk_op_free(op_);
        op_ = nullptr;
        build(c.t, c.r, c.mods);
        std::string out;
        const I32 n = run(U(cut), &out);
        EXPECT_GE(n, 0);
        // Only the first byte is pinned, not what becomes of the cut character. It is still "a"
        // when the op only counts or when the map searches for 0x263A, and "b" when the byte table
        // maps a to b.
        EXPECT_EQ(out.substr(0, 1), c.r.text.empty() ? "a" : (c.t.utf8 ? "a" : "b"));
    }
}

}  // namespace

/* Escaped strings, value descriptions, and the value and op dumps. */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/interp_fixture.h"
#include "dump.h"

namespace {
using namespace skel_test;

// The length comes from SvCUR, not from a terminating NUL, so a NUL inside the text is kept. The
// result is a copy that later writes to the same scalar do not change.
std::string str(SV* sv) { return std::string(SvPVX(sv), SvCUR(sv)); }

// Formats an address the way the dumps print theirs, so expected texts can be built from live
// pointers and compared byte for byte.
std::string hex(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%lx", (unsigned long)(uintptr_t)p);
    return buf;
}

/* Collects what a dump writes to a handle. */
class Capture {
public:
    // The file loses its name at once and lives on through its descriptors alone, so nothing is
    // left in /tmp however a test ends. The handle gets a duplicate descriptor, because closing
    // the handle must leave fd_ open for reading back.
    Capture() {
        char name[] = "/tmp/vesk-dump-XXXXXX";
        fd_ = mkstemp(name);
        unlink(name);
        file_ = VeskIO_fdopen(dup(fd_), "w");
    }
    ~Capture() {
        // text() closes the handle and clears file_, so this closes it only when the output was
        // never asked for.
        if (file_)
            Vesk_VeskIO_close(file_);
        close(fd_);
    }
    VeskIO* file() { return file_; }
    // Ends the capture: closing the handle pushes its buffered output to the file, and only then
    // is the file read. Call it once, after the last dump, since file() returns null from here on.
    std::string text() {
        Vesk_VeskIO_close(file_);
        file_ = nullptr;
        std::string out;
        char buf[4096];
        ssize_t n;
        // The duplicated descriptor shares its file position with fd_, which therefore stands at
        // the end of what was written.
        lseek(fd_, 0, SEEK_SET);
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
private:
    int fd_ = -1;
    VeskIO* file_ = nullptr;
};

class Dump : public Interp {
protected:
    void SetUp() override {
        Interp::SetUp();
        // Made after the base set-up and released before the base tear-down, so the scalar lives
        // wholly within the life of the base fixture.
        out_ = Vesk_newSVpvn("", 0);
    }
    void TearDown() override {
        SvREFCNT_dec(out_);
        Interp::TearDown();
    }
    // Escapes into the shared scalar and returns a copy. Without PV_SHOW_APPEND each call replaces
    // the previous text, so the table cases do not affect one another. A max of 0 means no limit.
    std::string escape(const std::string& in, U32 flags, STRLEN max = 0) {
        Vesk_pv_escape(out_, in.data(), in.size(), max, nullptr, flags);
        return str(out_);
    }
    SV* out_ = nullptr;
};

TEST_F(Dump, EscapingTable) {
    // Some literals below are split because a hex escape in C++ takes every hex digit that
    // follows: "\x01" "7" is two characters, "\x017" would be one. The limit counts output, not
    // input: "abcd\n" with limit 5 has four characters out, the two of \n would make six, so the
    // result stays "abcd".
    struct Case {
        const char* what;
        std::string in;
        U32 flags;
        STRLEN max;
        std::string expect;
    } cases[] = {
        {"octal before a digit takes three digits", std::string("a\x01" "7"), 0, 0, "a\\0017"},
        {"octal before a letter is short", std::string("a\x01x"), 0, 0, "a\\1x"},
        {"quote escaped when quoting", "say \"hi\"", PV_SHOW_QUOTED, 0, "say \\\"hi\\\""},
        {"quote plain otherwise", "say \"hi\"", 0, 0, "say \"hi\""},
        {"tab always escaped", "a\tb", 0, 0, "a\\tb"},
        {"backslash doubled", "a\\b", 0, 0, "a\\\\b"},
        {"percent mode doubles percent", "5%\\", PV_SHOW_PERCENT, 0, "5%%\\"},
        {"percent mode tab", "\t", PV_SHOW_PERCENT, 0, "%t"},
        {"high byte in octal", "\xE9", 0, 0, "\\351"},
        {"character mode hex", "\xE2\x98\xBA", PV_SHOW_UTF8, 0, "\\x{263a}"},
        {"auto character mode on valid text", "\xE2\x98\xBA", PV_SHOW_UTF8_AUTO, 0, "\\x{263a}"},
        {"auto mode on bytes", "\xE2\x98", PV_SHOW_UTF8_AUTO, 0, "\\342\\230"},
        {"first only, bare hex", "\xE2\x98\xBA" "abc", PV_SHOW_UTF8 | PV_SHOW_FIRST_ONLY, 0,
         "263a"},
        {"all hex", "A\n", PV_SHOW_ALL_HEX, 0, "\\x{41}\\x{a}"},
        {"raw copies control bytes", "a\tb", PV_SHOW_RAW, 0, "a\tb"},
        {"limit cuts", "abcdefgh", 0, 5, "abcde"},
        {"an escape crossing the limit is left out whole", "abcd\n", 0, 5, "abcd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escape(c.in, c.flags, c.max), c.expect) << c.what;
}

TEST_F(Dump, EscapeReportsTheInputConsumedAndAppendsOnRequest) {
    STRLEN used = 0;
    // Text already in the scalar shows that appending keeps it. The limit of 3 applies to the new
    // text alone: "x=" stays and "abc" is added, five characters in all.
    Vesk_sv_setpvn(out_, "x=", 2);
    Vesk_pv_escape(out_, "abcdefgh", 8, 3, &used, PV_SHOW_APPEND);
    EXPECT_EQ(str(out_), "x=abc");
    EXPECT_EQ(used, 3u);
}

TEST_F(Dump, PrettyAndDisplayWrapTheEscapedText) {
    // The limit of 5 covers the escaped text only; the quotes and the dots come on top of it.
    Vesk_pv_pretty(out_, "abcdefgh", 8, 5, nullptr, nullptr, PV_SHOW_QUOTED | PV_SHOW_ELLIPSIS);
    EXPECT_EQ(str(out_), "\"abcde\"...");
    // The given delimiters go inside the angle brackets.
    Vesk_pv_pretty(out_, "ab", 2, 0, "[", "]", PV_SHOW_ANGLES | PV_SHOW_ELLIPSIS);
    EXPECT_EQ(str(out_), "<[ab]>") << "nothing cut, no ellipsis";
    const char buf[] = "abc";
    // Three bytes of text in a buffer of four: the byte at index 3 is the literal's NUL and
    // belongs to the buffer, so the marker follows the closing quote.
    Vesk_pv_display(out_, buf, 3, 4, 0);
    EXPECT_EQ(str(out_), "\"abc\"\\0");
    Vesk_pv_display(out_, buf, 3, 3, 0);
    EXPECT_EQ(str(out_), "\"abc\"") << "no NUL marker when the NUL is outside the buffer";
}

TEST_F(Dump, PeekDescribesValuesOnOneLine) {
    EXPECT_STREQ(Vesk_sv_peek(nullptr), "VOID");
    // This address belongs to no value, so it has to be recognised by the pointer itself before
    // anything is read through it.
    EXPECT_STREQ(Vesk_sv_peek((SV*)(uintptr_t)0x55555555), "WILD");
    EXPECT_STREQ(Vesk_sv_peek(&VK_sv_yes), "SV_YES");
    EXPECT_STREQ(Vesk_sv_peek(&VK_sv_no), "SV_NO");
    EXPECT_STREQ(Vesk_sv_peek(&VK_sv_undef), "SV_UNDEF");

    SV* abc = Vesk_newSVpvn("abc", 3);
    SV* r1 = Vesk_newRV(abc);
    SV* r2 = Vesk_newRV(r1);
    // One backslash for each reference followed, two here, then the description of the string with
    // its NUL marker.
    EXPECT_STREQ(Vesk_sv_peek(r2), "\\\\PV(\"abc\"\\0)");

    // One more than the largest signed 64-bit integer, so the expected digits appear only if the
    // value is printed as unsigned.
    SV* uv = Vesk_newSVuv((UV)1 << 63);
    EXPECT_STREQ(Vesk_sv_peek(uv), "IV(9223372036854775808)");
    SV* neg = Vesk_newSViv(-3);
    EXPECT_STREQ(Vesk_sv_peek(neg), "IV(-3)");
    SV* nv = Vesk_newSVnv(1.5);
    EXPECT_STREQ(Vesk_sv_peek(nv), "NV(1.5)");
    SV* undef = Vesk_newSV(0);
    EXPECT_STREQ(Vesk_sv_peek(undef), "UNDEF");

    // Vesk_newRV takes a count of its own on its target, so the string and both references are
    // each released here.
    for (SV* sv : {r2, r1, abc, uv, neg, nv, undef})
        SvREFCNT_dec(sv);
}

TEST_F(Dump, PeekOfAChangedImmortalShowsItsContents) {
    SvFLAGS(&VK_sv_no) |= SVs_SMG;
    // The text is copied and the flag cleared before the check, because VK_sv_no is shared and
    // would otherwise stay changed for later code.
    const std::string got = Vesk_sv_peek(&VK_sv_no);
    SvFLAGS(&VK_sv_no) &= ~SVs_SMG;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the contents after it are left open.
    EXPECT_EQ(got.rfind("SV_NO:PVNV(", 0), 0u) << got;
}

TEST_F(Dump, PeekCutsLongReferenceChains) {
    // Builds n references around an integer. Each new reference takes over the only count on the
    // one inside it, so releasing the outermost frees the whole chain.
    const auto chain = [](int n) {
        SV* sv = Vesk_newSViv(7);
        for (int i = 0; i < n; i++)
            sv = Vesk_newRV_noinc(sv);
        return sv;
    };
    SV* ten = chain(10);
    // Ten is the longest chain shown in full; with eleven, three backslashes and dots stand in for
    // the rest, value included.
    EXPECT_EQ(std::string(Vesk_sv_peek(ten)), std::string(10, '\\') + "IV(7)");
    SV* eleven = chain(11);
    EXPECT_STREQ(Vesk_sv_peek(eleven), "\\\\\\...");
    SvREFCNT_dec(ten);
    SvREFCNT_dec(eleven);
}

TEST_F(Dump, PeekMarksAValueWithoutReferences) {
    SV* five = Vesk_newSViv(5);
    // The count is set by hand, which frees nothing, and must be 1 again before the release so
    // that the value is freed in the normal way.
    SvREFCNT(five) = 0;
    EXPECT_STREQ(Vesk_sv_peek(five), "(IV(5))");
    SvREFCNT(five) = 1;
    SvREFCNT_dec(five);
}

TEST_F(Dump, ValueDumpOfAString) {
    SV* sv = Vesk_newSVpvn("abc", 3);
    Capture cap;
    Vesk_do_sv_dump(0, cap.file(), sv, 0, 0, false, 0);
    // The whole text is compared. The first address is the value's body, the second its head, and
    // LEN is read from the value because the allocated size may exceed the four bytes needed.
    const std::string expect = "SV = PV(" + hex(SvANY(sv)) + ") at " + hex(sv) +
                               "\n  REFCNT = 1\n  FLAGS = (POK,pPOK)\n  PV = " + hex(SvPVX(sv)) +
                               " \"abc\"\\0\n  CUR = 3\n  LEN = " + std::to_string(SvLEN(sv)) +
                               "\n";
    EXPECT_EQ(cap.text(), expect);
    SvREFCNT_dec(sv);
}

TEST_F(Dump, ValueDumpIndentsEveryLineOfALevel) {
    SV* sv = Vesk_newSViv(-4);
    Capture cap;
    Vesk_do_sv_dump(2, cap.file(), sv, 0, 0, false, 0);
    // Each level indents by four spaces and the fields by two more: level 2 gives 8 for the first
    // line and 10 for the rest.
    const std::string expect = "        SV = IV(" + hex(SvANY(sv)) + ") at " + hex(sv) +
                               "\n          REFCNT = 1\n          FLAGS = (IOK,pIOK)\n"
                               "          IV = -4\n";
    EXPECT_EQ(cap.text(), expect);
    SvREFCNT_dec(sv);
}

TEST_F(Dump, ValueDumpFlagNamesByKind) {
    SV* uv = Vesk_newSVuv((UV)1 << 63);
    SV* utf = Vesk_newSVpvn("\xE2\x98\xBA", 3);
    SvUTF8_on(utf);
    SV* target = Vesk_newSVnv(2.5);
    SV* ref = Vesk_newRV(target);
    Capture cap;
    // A nesting limit of 1 lets the dump follow the reference to its target, but no further.
    for (SV* sv : {uv, utf, ref})
        Vesk_do_sv_dump(0, cap.file(), sv, 0, 1, false, 0);
    const std::string text = cap.text();
    EXPECT_NE(text.find("FLAGS = (IOK,pIOK,IsUV)\n  UV = 9223372036854775808\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("FLAGS = (POK,pPOK,UTF8)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [UTF8 \"\\x{263a}\"]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FLAGS = (ROK)\n  RV = " + hex(target) + "\n    SV = NV("),
              std::string::npos) << "the target one level deeper:\n" << text;
    EXPECT_NE(text.find("    NV = 2.5\n"), std::string::npos) << text;
    for (SV* sv : {uv, utf, ref, target})
        SvREFCNT_dec(sv);
}

TEST_F(Dump, ArrayDumpListsElementsUpToTheNestingLimit) {
    AV* av = Vesk_newAV();
    for (int i = 0; i < 10; i++)
        Vesk_av_store(av, i, Vesk_newSViv(i));
    Capture cap;
    // The limit of 4 also caps the elements listed: numbers 0 to 3 of the ten appear, while FILL
    // still gives the highest index, 9.
    Vesk_do_sv_dump(0, cap.file(), (SV*)av, 0, 4, false, 0);
    const std::string text = cap.text();
    EXPECT_NE(text.find("  FILL = 9\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  FLAGS = (REAL)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    Elt No. 3\n    SV = IV("), std::string::npos) << text;
    EXPECT_EQ(text.find("Elt No. 4"), std::string::npos) << text;
    SvREFCNT_dec((SV*)av);
}

TEST_F(Dump, HashDumpShowsChainsAndEntries) {
    HV* hv = Vesk_newHV();
    hv_store(hv, "k", 1, Vesk_newSVpvn("v", 1), 0);
    Capture cap;
    Vesk_do_sv_dump(0, cap.file(), (SV*)hv, 0, 1, false, 0);
    const std::string text = cap.text();
    EXPECT_NE(text.find("  KEYS = 1\n"), std::string::npos) << text;
    /* One key: quality is 1 + 0 over a sum of 1. */
    EXPECT_NE(text.find("  hash quality = 100.0%"), std::string::npos) << text;
    // Only the start of the hash is matched, so the test does not depend on its value.
    EXPECT_NE(text.find("    Elt \"k\" HASH = 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\"v\"\\0"), std::string::npos) << text;
    SvREFCNT_dec((SV*)hv);
}

/* The ops of `print 1` as the compiler lays them out:
 * leave(enter, nextstate, print(pushmark, const)), run order
 * enter nextstate pushmark const print leave. */
struct PrintOne {
    OP* enter;
    COP* nextstate;
    OP* pushmark;
    SVOP* konst;
    LISTOP* print;
    LISTOP* leave;
    HV* stash;
    // The memory is zeroed, so every link and field not set later is null or 0. The casts to OP*
    // need T to begin with the same fields as OP.
    template <class T> static T* make(unsigned type, U8 flags = 0) {
        T* o = (T*)Vesk_safesyscalloc(1, sizeof(T));
        o->type = type;
        o->flags = flags;
        return o;
    }
    PrintOne() {
        enter = make<OP>(OP_ENTER);
        nextstate = make<COP>(OP_NEXTSTATE, OPf_WANT_VOID);
        nextstate->line = 1;
        stash = Vesk_newHV();
        Vesk_hv_name_set(stash, "main", 4, 0);
        nextstate->stash = stash;
        pushmark = make<OP>(OP_PUSHMARK, OPf_WANT_SCALAR);
        konst = make<SVOP>(OP_CONST, OPf_WANT_SCALAR);
        konst->sv = Vesk_newSViv(1);
        SvREADONLY_on(konst->sv);
        print = make<LISTOP>(OP_PRINT, OPf_WANT_VOID | OPf_KIDS);
        leave = make<LISTOP>(OP_LEAVE, OPf_WANT_VOID | OPf_KIDS | OPf_PARENS);
        // The next links give the run order. leave keeps a null next, which the dump shows as
        // DONE.
        enter->next = (OP*)nextstate;
        nextstate->next = pushmark;
        pushmark->next = (OP*)konst;
        konst->next = (OP*)print;
        print->next = (OP*)leave;
        // The first, sibling and last links give the tree, which decides the nesting of the dump
        // independently of the run order.
        print->first = pushmark;
        pushmark->sibling = (OP*)konst;
        print->last = (OP*)konst;
        leave->first = enter;
        enter->sibling = (OP*)nextstate;
        nextstate->sibling = (OP*)print;
        leave->last = (OP*)print;
    }
    ~PrintOne() {
        // The read-only mark set in the constructor is taken off before the value is released.
        SvREADONLY_off(konst->sv);
        SvREFCNT_dec(konst->sv);
        SvREFCNT_dec((SV*)stash);
        // The ops are freed from the members, not by following links, so a test may relink or
        // retype them freely.
        for (void* o : {(void*)enter, (void*)nextstate, (void*)pushmark, (void*)konst,
                        (void*)print, (void*)leave})
            Vesk_safesysfree(o);
    }
};

TEST_F(Dump, OpDumpNumbersInRunOrderFromTheDumpedOp) {
    PrintOne tree;
    Capture cap;
    Vesk_do_op_dump(0, cap.file(), (OP*)tree.leave);
    // The dumped op takes number 1 and the others follow in run order from enter. print is
    // therefore 6 although it is printed before its children 4 and 5, and it points on to 1, which
    // is leave.
    const std::string expect =
        "{\n"
        "1   TYPE = leave  ===> DONE\n"
        "    FLAGS = (VOID,KIDS,PARENS)\n"
        "    {\n"
        "2       TYPE = enter  ===> 3\n"
        "    }\n"
        "    {\n"
        "3       TYPE = nextstate  ===> 4\n"
        "        FLAGS = (VOID)\n"
        "        LINE = 1\n"
        "        PACKAGE = \"main\"\n"
        "    }\n"
        "    {\n"
        "6       TYPE = print  ===> 1\n"
        "        FLAGS = (VOID,KIDS)\n"
        "        {\n"
        "4           TYPE = pushmark  ===> 5\n"
        "            FLAGS = (SCALAR)\n"
        "        }\n"
        "        {\n"
        "5           TYPE = const  ===> 6\n"
        "            FLAGS = (SCALAR)\n"
        "            SV = IV(1)\n"
        "        }\n"
        "    }\n"
        "}\n";
    EXPECT_EQ(cap.text(), expect);

    /* The const's value is read-only, as the value dump shows. */
    Capture vcap;
    Vesk_do_sv_dump(0, vcap.file(), tree.konst->sv, 0, 0, false, 0);
    EXPECT_NE(vcap.text().find("FLAGS = (IOK,READONLY,pIOK)"), std::string::npos);

    /* A second dump shows the same numbers. */
    Capture again;
    Vesk_do_op_dump(0, again.file(), (OP*)tree.leave);
    EXPECT_EQ(again.text(), expect);
}

TEST_F(Dump, OpDumpOfUnnumberedAndNulledOps) {
    PrintOne tree;
    /* Null out the statement as the optimiser does: it keeps its former
     * type in targ and the run chain passes it by. */
    tree.nextstate->type = OP_NULL;
    tree.nextstate->targ = OP_NEXTSTATE;
    // With the statement passed by, pushmark moves up to number 3. The nulled op still has its own
    // next link to pushmark, and the dump shows that target in parentheses, as (3).
    tree.enter->next = tree.pushmark;
    Capture cap;
    Vesk_do_op_dump(0, cap.file(), (OP*)tree.leave);
    const std::string text = cap.text();
    EXPECT_NE(text.find("2       TYPE = enter  ===> 3\n"), std::string::npos)
        << "the null op gets no number:\n" << text;
    EXPECT_NE(text.find("\n        TYPE = null  ===> (3)\n"
                        "          (was nextstate)\n"
                        "        LINE = 1\n"
                        "        PACKAGE = \"main\"\n"
                        "        FLAGS = (VOID)\n"), std::string::npos) << text;
}

TEST_F(Dump, OpDumpPrivateNames) {
    PrintOne tree;
    tree.konst->private_ = 0x40;  /* a bareword */
    tree.print->private_ = 0x04;  /* no names on print */
    Capture cap;
    Vesk_do_op_dump(0, cap.file(), (OP*)tree.leave);
    const std::string text = cap.text();
    EXPECT_NE(text.find("            PRIVATE = (BARE)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("FT_STACKED"), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE = ()"), std::string::npos) << "an empty text prints no line";
}

TEST_F(Dump, PatternOpDumpWithoutACompiledPattern) {
    // Zeroed memory leaves pmregexp null, which the dump reports as (RUNTIME).
    PMOP* pm = (PMOP*)Vesk_safesyscalloc(1, sizeof(PMOP));
    pm->type = OP_MATCH;
    pm->pmflags = PMf_USED;
    Capture cap;
    Vesk_do_pmop_dump(0, cap.file(), pm);
    EXPECT_EQ(cap.text(), "{\n    PMf_PRE (RUNTIME)\n    PMFLAGS = (USED)\n}\n");
    Capture none;
    // A null op still prints an empty pair of braces, indented for level 1.
    Vesk_do_pmop_dump(1, none.file(), nullptr);
    EXPECT_EQ(none.text(), "    {}\n");
    Vesk_safesysfree(pm);
}

}  // namespace

namespace {
using namespace skel_test;

TEST_F(Dump, PatternOpDumpOfAMatchOnceShowsItsDelimitersAndFlags) {
    PMOP* pm = (PMOP*)Vesk_safesyscalloc(1, sizeof(PMOP));
    pm->type = OP_MATCH;
    pm->pmflags = PMf_ONCE;
    pm->pmregexp = Vesk_re_compile_pvn("x", 1, 0);
    // Stops the test here if compiling failed, as the dump and the release below need a pattern.
    ASSERT_NE(pm->pmregexp, nullptr);
    Capture cap;
    Vesk_do_pmop_dump(0, cap.file(), pm);
    const std::string text = cap.text();
    // PMf_ONCE turns the delimiters into question marks. Only the opening one and the pattern's
    // start are fixed here; the closing one is looked for separately.
    EXPECT_EQ(text.rfind("{\n    PMf_PRE ?x", 0), 0u) << text;
    EXPECT_NE(text.find("?\n"), std::string::npos) << text;
    // The bracket is left open because further flag names may follow.
    EXPECT_NE(text.find("    PMFLAGS = (ONCE"), std::string::npos) << text;
    SvREFCNT_dec((SV*)pm->pmregexp);
    Vesk_safesysfree(pm);
}

}  // namespace

namespace {
using namespace skel_test;

TEST_F(Dump, ValueDumpShowsTheMagicChain) {
    SV* sv = Vesk_newSViv(1);
    Vesk_sv_magic(sv, nullptr, '~', "ab", 2);
    Capture cap;
    Vesk_do_sv_dump(0, cap.file(), sv, 0, 0, false, 0);
    const std::string text = cap.text();
    // The value began as a plain integer; attaching magic has changed its type to one that can
    // carry the chain.
    EXPECT_NE(text.find("SV = PVMG("), std::string::npos) << text;
    EXPECT_NE(text.find("  MAGIC = 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("    MG_TYPE = VESK_MAGIC_ext(~)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    MG_LEN = 2\n    MG_PTR = 0x"), std::string::npos) << text;
    // The two bytes are shown by their length, without the NUL marker that a string value gets.
    EXPECT_NE(text.find(" \"ab\"\n"), std::string::npos) << text;
    SvREFCNT_dec(sv);
}

}  // namespace

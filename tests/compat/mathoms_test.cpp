/* The old entry points against the current calls they stand for: the
 * fixed options they add (get and set magic, key sharing), the hash forms
 * with signed key lengths, the glob name prefix, the list save, and the
 * old op body names running the body their op shares. */
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>

#include "mathoms.h"
#include "ops/op_fixture.h"

namespace {
using namespace skel_test;
using namespace ops_test;

/* Magic that counts how often a value's get and set hooks run. */
int g_gets = 0, g_sets = 0;
I32 S_count_get(IV, SV*) { g_gets++; return 0; }
I32 S_count_set(IV, SV*) { g_sets++; return 0; }
// The table is shared by all values made with counted(), so the counts add up over them; zero both
// counters just before the call to be measured.
struct ufuncs g_counter = {S_count_get, S_count_set, 0};

class Compat : public OneOp<BINOP> {
protected:
    // The counters are globals and outlive a test, so they are cleared here and no test starts
    // with another's counts.
    void SetUp() override {
        OneOp::SetUp();
        set_up_main_package();
        g_gets = g_sets = 0;
    }
    /* A string value whose get and set hooks are counted. */
    SV* counted(const char* text) {
        SV* sv = pv(text);
        // The hook table itself travels in the name argument, cast to bytes, with its size as the
        // length.
        Vesk_sv_magic(sv, nullptr, VESK_MAGIC_uvar, (const char*)&g_counter, sizeof g_counter);
        return sv;
    }
};

/* Which hooks an old call runs: the options it fixes, seen from outside. */
struct HookCase {
    const char* name;
    void (*call)(SV* sv);
    // Exact number of get hook runs expected from one call, so a hook that runs twice fails just
    // like one that is skipped.
    int gets;
    int sets;
};

TEST_F(Compat, ConversionsAndAppendsRunTheMagicTheirOptionsName) {
    // Plain conversions read the value, hence 1, 0; plain appends read the old text but leave the
    // set hook to the caller, also 1, 0. The _mg appends run both. sv_usepvn replaces the value
    // without reading it, so even its _mg form has no get.
    const HookCase cases[] = {
        {"sv_2iv", [](SV* sv) { (void)Vesk_sv_2iv(sv); }, 1, 0},
        {"sv_2uv", [](SV* sv) { (void)Vesk_sv_2uv(sv); }, 1, 0},
        {"sv_2pv", [](SV* sv) { STRLEN l; (void)Vesk_sv_2pv(sv, &l); }, 1, 0},
        {"sv_2pv_nolen", [](SV* sv) { (void)Vesk_sv_2pv_nolen(sv); }, 1, 0},
        {"sv_pvn", [](SV* sv) { STRLEN l; (void)Vesk_sv_pvn(sv, &l); }, 1, 0},
        {"sv_pvn_nomg", [](SV* sv) { STRLEN l; (void)Vesk_sv_pvn_nomg(sv, &l); }, 0, 0},
        {"sv_pv", [](SV* sv) { (void)Vesk_sv_pv(sv); }, 1, 0},
        {"sv_iv", [](SV* sv) { (void)Vesk_sv_iv(sv); }, 1, 0},
        {"sv_catpvn", [](SV* sv) { Vesk_sv_catpvn(sv, "x", 1); }, 1, 0},
        {"sv_catpvn_mg", [](SV* sv) { Vesk_sv_catpvn_mg(sv, "x", 1); }, 1, 1},
        {"sv_catsv", [](SV* sv) { Vesk_sv_catsv(sv, &VK_sv_yes); }, 1, 0},
        {"sv_catsv_mg", [](SV* sv) { Vesk_sv_catsv_mg(sv, &VK_sv_yes); }, 1, 1},
        {"sv_usepvn", [](SV* sv) {
             // The buffer is a fresh heap copy because the call takes it over; nothing here frees
             // it. The length 2 leaves out the terminating null.
             Vesk_sv_usepvn(sv, Vesk_savepvn("ab", 2), 2); }, 0, 0},
        {"sv_usepvn_mg", [](SV* sv) {
             Vesk_sv_usepvn_mg(sv, Vesk_savepvn("ab", 2), 2); }, 0, 1},
        {"sv_insert", [](SV* sv) { Vesk_sv_insert(sv, 0, 0, "x", 1); }, 1, 1},
        {"sv_nolocking", [](SV* sv) { Vesk_sv_nolocking(sv); }, 0, 0},
    };
    // A new value per case keeps one call's append or replacement from reaching the next. The text
    // "12" works as a number and as a string, so one value suits all the conversions.
    for (const HookCase& c : cases) {
        SV* sv = counted("12");
        // Zeroed after counted() so that hooks run while the value is being set up are not charged
        // to the call.
        g_gets = g_sets = 0;
        c.call(sv);
        EXPECT_EQ(g_gets, c.gets) << c.name << ": get hook runs";
        EXPECT_EQ(g_sets, c.sets) << c.name << ": set hook runs";
    }
}

TEST_F(Compat, ConversionsGiveWhatTheCurrentCallsGive) {
    SV* num = pv("42");
    EXPECT_EQ(Vesk_sv_2iv(num), 42);
    // The text is 2^64 - 1, the largest 64-bit unsigned value; it would not fit if the conversion
    // went through a signed integer.
    EXPECT_EQ(Vesk_sv_2uv(pv("18446744073709551615")), UV_MAX);
    STRLEN len = 0;
    EXPECT_STREQ(Vesk_sv_2pv(iv(-7), &len), "-7");
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(Vesk_sv_nv(pv("2.5")), 2.5);
    /* the integer slot is read as it is, whether or not it is unsigned */
    SV* big = keep(Vesk_newSVuv(UV_MAX));
    EXPECT_EQ(Vesk_sv_uv(big), UV_MAX);
    // UV_MAX has all bits set, and the same bits read as signed are -1; the value is not clamped
    // to the largest signed integer.
    EXPECT_EQ(Vesk_sv_iv(big), -1);
    /* the UTF-8 forms upgrade and downgrade the value itself */
    SV* latin = pv("\xe9");
    // The steps on this value depend on their order. The single byte e9 becomes the two bytes c3
    // a9, then goes back to one, and each check relies on the form the previous call left behind.
    EXPECT_STREQ(Vesk_sv_pvutf8(latin), "\xc3\xa9");
    EXPECT_TRUE(SvUTF8(latin));
    EXPECT_STREQ(Vesk_sv_pvbyten(latin, &len), "\xe9");
    EXPECT_EQ(len, 1u);
    EXPECT_FALSE(SvUTF8(latin));
    // The result is the length in bytes after the upgrade, 2 for this one character. It also
    // leaves the value in UTF-8 form, so the byte call that follows has something to downgrade.
    EXPECT_EQ(Vesk_sv_utf8_upgrade(latin), 2u);
    EXPECT_STREQ(Vesk_sv_2pvbyte_nolen(latin), "\xe9");
    EXPECT_STREQ(Vesk_sv_2pvutf8_nolen(latin), "\xc3\xa9");
    SV* n = iv(5);
    EXPECT_STREQ(Vesk_sv_pvn_force(n, &len), "5");
    EXPECT_TRUE(SvPOK(n)) << "a forced string form is the value's own";
}

TEST_F(Compat, SetsvCopiesASharedKeyStringThatAnAssignmentWouldShare) {
    SV* key = keep(Vesk_newSVpvn_share("sharedkey", 9, 0));
    ASSERT_TRUE(SvIsCOW_shared_hash(key));
    SV* old_style = undef();
    Vesk_sv_setsv(old_style, key);
    EXPECT_EQ(str(old_style), "sharedkey");
    EXPECT_FALSE(SvIsCOW_shared_hash(old_style));
    // Different buffers prove a real copy; equal text alone would also hold for a shared key.
    EXPECT_NE(SvPVX(old_style), SvPVX(key));
    SV* assigned = undef();
    Vesk_sv_setsv_flags(assigned, key, SV_OPT_ASSIGN);
    EXPECT_TRUE(SvIsCOW_shared_hash(assigned));
    EXPECT_EQ(SvPVX(assigned), SvPVX(key));
}

TEST_F(Compat, SmallValueCallsMatchTheirCurrentForms) {
    SV* target = iv(1);
    SV* ref = keep(Vesk_newRV(target));
    Vesk_sv_unref(ref);
    EXPECT_FALSE(SvROK(ref));
    // The count goes from 1 to 2 while the reference exists and back to 1 once it is dropped, so
    // the target survives.
    EXPECT_EQ(SvREFCNT(target), 1u);

    SV* t = pv("dirty");
    Vesk_sv_taint(t);
    EXPECT_TRUE(Vesk_sv_tainted(t));

    SV* ro = keep(Vesk_newSVpvn_share("k", 1, 0));
    Vesk_sv_force_normal(ro);
    EXPECT_FALSE(SvIsCOW_shared_hash(ro));
    EXPECT_EQ(str(ro), "k");

    // Parentheses around a name stop a function-like macro of that name from expanding, so those
    // rows reach the function itself, while the plain spelling takes whatever the header makes of
    // it.
    const struct { SV* sv; svtype type; } made[] = {
        {(SV*)Vesk_newAV(), SVt_PVAV}, {(SV*)(Vesk_newAV)(), SVt_PVAV},
        {(SV*)(Vesk_newHV)(), SVt_PVHV}, {(SV*)Vesk_newIO(), SVt_PVIO},
    };
    for (const auto& m : made) {
        EXPECT_EQ(SvTYPE(m.sv), m.type);
        // These values were not handed to keep(), so the test drops its own reference.
        SvREFCNT_dec(m.sv);
    }
    EXPECT_TRUE(std::isinf(Vesk_huge()) && Vesk_huge() > 0);
}

TEST_F(Compat, HashKeyFormsReadANegativeLengthAsUtf8) {
    HV* hv = (HV*)keep(Vesk_newSV_type(SVt_PVHV));
    const char euro[] = "\xe2\x82\xac";
    // A length of -3 means three bytes holding UTF-8, here one character; +3 means three separate
    // one-byte characters. The bytes are identical, so only the sign tells the two keys apart.
    ASSERT_NE(Vesk_hv_store(hv, euro, -3, Vesk_newSViv(1), 0), nullptr);
    ASSERT_NE(Vesk_hv_store(hv, euro, 3, Vesk_newSViv(2), 0), nullptr);
    EXPECT_EQ(HvKEYS(hv), 2u) << "the UTF-8 key and the three bytes are two keys";
    SV** as_utf8 = Vesk_hv_fetch(hv, euro, -3, 0);
    SV** as_bytes = Vesk_hv_fetch(hv, euro, 3, 0);
    ASSERT_TRUE(as_utf8 && as_bytes);
    EXPECT_EQ(SvIV(*as_utf8), 1);
    EXPECT_EQ(SvIV(*as_bytes), 2);
    /* the same through the current call with an explicit key flag */
    SV** flagged = (SV**)Vesk_hv_common(hv, nullptr, euro, 3, HEKf_UTF8, HVa_VALSLOT, nullptr, 0);
    // Comparing slot addresses rather than values shows that both calls found the same entry.
    EXPECT_EQ(flagged, as_utf8);

    EXPECT_TRUE(Vesk_hv_exists(hv, euro, -3));
    EXPECT_FALSE(Vesk_hv_exists(hv, "zz", 2));
    EXPECT_EQ(Vesk_hv_fetch(hv, "new", 3, 0), nullptr);
    SV** made = Vesk_hv_fetch(hv, "new", 3, 1);
    ASSERT_NE(made, nullptr) << "an lvalue fetch creates the entry";
    EXPECT_FALSE(SvOK(*made));

    SV* gone = Vesk_hv_delete(hv, euro, -3, 0);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(SvIV(gone), 1);
    // With G_DISCARD the value is dropped rather than returned, so null is the expected result
    // even though the key existed; the exists check after it confirms the removal.
    EXPECT_EQ(Vesk_hv_delete(hv, euro, 3, G_DISCARD), nullptr);
    EXPECT_FALSE(Vesk_hv_exists(hv, euro, 3));

    // Both keys for these bytes are gone by now, so the entry is new. The flag marks the key as
    // UTF-8 while the length stays positive, and the fetch with -3 must land on the same slot.
    SV** slot = Vesk_hv_store_flags(hv, euro, 3, Vesk_newSViv(3), 0, HEKf_UTF8);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(Vesk_hv_fetch(hv, euro, -3, 0), slot);
}

TEST_F(Compat, HashEntryFormsAnswerLikeTheCurrentCall) {
    HV* hv = (HV*)keep(Vesk_newSV_type(SVt_PVHV));
    SV* key = pv("name");
    HE* he = Vesk_hv_store_ent(hv, key, Vesk_newSVpvs("v"), 0);
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(Vesk_hv_fetch_ent(hv, key, 0, 0), he);
    const bool yes = Vesk_hv_exists_ent(hv, key, 0);
    const bool no = Vesk_hv_exists_ent(hv, pv("other"), 0);
    EXPECT_TRUE(yes);
    EXPECT_FALSE(no);
    EXPECT_EQ(Vesk_hv_fetch_ent(hv, pv("other"), 0, 0), nullptr);
    // The third argument asks for creation. The entry stays in the hash and is the second one
    // counted by the iteration below; the failed lookups of "other" must add none.
    EXPECT_NE(Vesk_hv_fetch_ent(hv, pv("made"), 1, 0), nullptr);

    Vesk_hv_iterinit(hv);
    int seen = 0;
    while (Vesk_hv_iternext(hv))
        seen++;
    EXPECT_EQ(seen, 2);

    SV* v = Vesk_hv_delete_ent(hv, key, 0, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(str(v), "v");
    EXPECT_FALSE(Vesk_hv_exists_ent(hv, key, 0));
}

TEST_F(Compat, GlobNameFormsKeepMainAndTakeTheirPrefix) {
    GV* gv = Vesk_gv_fetchpv("main::thing", GVFETCH_ADD, SVt_PV);
    SV* out = undef();
    Vesk_gv_fullname(out, gv);
    EXPECT_EQ(str(out), "main::thing");
    Vesk_gv_efullname(out, gv);
    EXPECT_EQ(str(out), "main::thing");
    Vesk_gv_fullname3(out, gv, "&");
    EXPECT_EQ(str(out), "&main::thing");
    // A null prefix adds nothing, and the "&" left in the output by the previous call is replaced,
    // not appended to.
    Vesk_gv_efullname3(out, gv, nullptr);
    EXPECT_EQ(str(out), "main::thing");
    /* an alias names the glob it was made from */
    GV* alias = Vesk_gv_fetchpv("Pkg::alias", GVFETCH_ADD, SVt_PV);
    // The alias is pointed at the other glob by plain assignment. The full name still reports the
    // alias's own name, while the effective name follows this pointer. The link is put back to the
    // alias itself at the end.
    GvEGV(alias) = gv;
    Vesk_gv_fullname(out, alias);
    EXPECT_EQ(str(out), "Pkg::alias");
    Vesk_gv_efullname(out, alias);
    EXPECT_EQ(str(out), "main::thing");
    GvEGV(alias) = alias;
}

TEST_F(Compat, GlobSlotsAndMethodsComeFromTheCurrentCalls) {
    GV* gv = Vesk_gv_fetchpv("main::slots", GVFETCH_ADD, SVt_PV);
    EXPECT_EQ(Vesk_gv_AVadd(gv), gv);
    EXPECT_NE(GvAV(gv), nullptr);
    Vesk_gv_HVadd(gv);
    EXPECT_NE(GvHV(gv), nullptr);
    Vesk_gv_IOadd(gv);
    EXPECT_NE(GvIOp(gv), nullptr);
    Vesk_gv_SVadd(gv);
    EXPECT_NE(GvSV(gv), nullptr);
    // The package is created first, so null comes from the method lookup and not from a missing
    // package.
    EXPECT_EQ(Vesk_gv_fetchmethod(Vesk_gv_stashpv("Nobody", GVFETCH_ADD), "nothing"), nullptr);
}

TEST_F(Compat, ListSaveRestoresEachItemFromItsCopyAtScopeExit) {
    // The list is counted from 1: with a count of 2, items 1 and 2 are saved and item 0 is passed
    // over, which is why its change survives the scope.
    SV* items[3] = {pv("not an item"), pv("one"), iv(2)};
    ENTER;
    const I32 before = VK_savestack_ix;
    Vesk_save_list(items, 2);
    EXPECT_EQ(VK_savestack_ix - before, 6) << "two groups of three entries";
    EXPECT_EQ(str(items[1]), "one") << "the items are untouched until the scope ends";
    Vesk_sv_setpvs(items[0], "changed");
    Vesk_sv_setpvs(items[1], "changed");
    Vesk_sv_setpvs(items[2], "changed");
    LEAVE;
    EXPECT_EQ(str(items[0]), "changed");
    EXPECT_EQ(str(items[1]), "one");
    EXPECT_EQ(str(items[2]), "2");
    ENTER;
    const I32 empty = VK_savestack_ix;
    // A count of zero must push nothing, so the save stack index stays where it was.
    Vesk_save_list(items, 0);
    EXPECT_EQ(VK_savestack_ix, empty);
    LEAVE;
}

TEST_F(Compat, UtfAndLocaleFormsPassTheirFixedArguments) {
    U8 buf[8] = {};
    // The call returns the position just past the last byte written, so the difference is the
    // encoded length: U+20AC takes three bytes.
    U8* end = Vesk_uvuni_to_utf8(buf, 0x20AC);
    EXPECT_EQ(end - buf, 3);
    EXPECT_EQ(memcmp(buf, "\xe2\x82\xac", 3), 0);
    const U8* stop = nullptr;
    EXPECT_TRUE(Vesk_is_utf8_string_loc(buf, 3, &stop));
    EXPECT_EQ(stop, buf + 3);
    const U8 bad[] = {'a', 0xff, 'b'};
    EXPECT_FALSE(Vesk_is_utf8_string_loc(bad, 3, &stop));
    // On failure the stop pointer marks the first bad byte, index 1 here, since ff cannot occur in
    // UTF-8; on success it is the end of the string.
    EXPECT_EQ(stop, bad + 1);
}

TEST_F(Compat, PackAndUnpackFormsIgnoreTheirUnusedArguments) {
    SV* cat = pv("");
    SV* list[2] = {iv(65), iv(66)};
    SV** next = nullptr;
    Vesk_pack_cat(cat, "C2", "C2" + 2, list, list + 2, &next, 0);
    EXPECT_EQ(str(cat), "AB");
    // Emptying the stack first makes the unpacked values land at base + 1 and base + 2, where they
    // are read below.
    VK_stack_sp = VK_stack_base;
    const char data[] = "AB";
    char* pos = nullptr;
    EXPECT_EQ(Vesk_unpack_str("C2", "C2" + 2, data, nullptr, data + 2, &pos, 0, 0), 2);
    EXPECT_EQ(SvIV(VK_stack_base[1]), 65);
    EXPECT_EQ(SvIV(VK_stack_base[2]), 66);
    VK_stack_sp = VK_stack_base;
}

TEST_F(Compat, FormattedOutputWritesThroughTheHandleAndCountsBytes) {
    // mkstemp fills in the X characters in place, so this must be a writable array. Its descriptor
    // is closed at once because the handle opens the file again by name.
    char path[] = "/tmp/vesk-mathoms-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    VeskIO* f = VeskIO_open(path, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Vesk_fprintf_nocontext(f, "%d-%s|", 42, "ab"), 6);
    /* binmode's old form asks for a raw handle */
    EXPECT_NE(Vesk_do_binmode(f, '>', 0), 0);
    EXPECT_EQ(Vesk_fprintf_nocontext(f, "%s", "\n"), 1);
    // Closing comes before the read so that buffered output has reached the file.
    Vesk_VeskIO_close(f);
    FILE* in = fopen(path, "rb");
    ASSERT_NE(in, nullptr);
    char buf[32] = {};
    const size_t got = fread(buf, 1, sizeof buf - 1, in);
    fclose(in);
    unlink(path);
    EXPECT_EQ(std::string(buf, got), "42-ab|\n");
}

/* Each old op body name is the old name of an op whose table entry is the
 * body it runs. */
struct OldBody {
    const char* old_name;
    const char* shared_name;
};
// The # operator turns both names of a row into strings, which lets the test look them up among
// the op names at run time.
#define OLD_BODY_ROW(old, shared) {#old, #shared},
const OldBody old_bodies[] = {VESK_OLD_OP_BODIES(OLD_BODY_ROW)};
#undef OLD_BODY_ROW

// Linear search for an op's number by its name; -1 means there is no such op, and callers must
// check that before indexing a table.
int op_type_named(const std::string& name) {
    for (int t = 0; t < VK_MAXO; t++)
        if (name == VK_op_name[t])
            return t;
    return -1;
}

TEST_F(Compat, EveryOldBodyNameSharesItsOpTableEntry) {
    const std::string pp = "Vesk_pp_";
    for (const OldBody& b : old_bodies) {
        // Cutting the eight characters of the prefix leaves the op name, so "Vesk_pp_cos" is
        // looked up as "cos".
        const int old_type = op_type_named(std::string(b.old_name).substr(pp.size()));
        ASSERT_GE(old_type, 0) << b.old_name << " names no op";
        const std::string shared = b.shared_name;
        // This body has no pp prefix and so no op name to look up; it is compared with the table
        // entry directly.
        if (shared == "Vesk_do_kv") {
            EXPECT_EQ(VK_ppaddr[old_type], Vesk_do_kv) << b.old_name;
            continue;
        }
        const int shared_type = op_type_named(shared.substr(pp.size()));
        ASSERT_GE(shared_type, 0) << b.shared_name << " names no op";
        EXPECT_EQ(VK_ppaddr[old_type], VK_ppaddr[shared_type]) << b.old_name;
    }
}

/* An old body run on an op of its type gives what the table's entry gives. */
struct BodyRun {
    OP* (*old_body)(void);
    // Op number, used both to build the op and to index the op tables.
    unsigned type;
    const char* left;    /* null: a unary op on `right` alone */
    const char* right;
    const char* expected;
    bool numbers = false; /* operands are numbers, not strings */
};

TEST_F(Compat, OldBodiesLookAtTheRunningOpsType) {
    // The string "b" is not less than "a", so slt gives false, the empty string. The xor row needs
    // real numbers: 1100 ^ 1010 = 0110, or 6, whereas string operands would be combined byte by
    // byte.
    const BodyRun runs[] = {
        {Vesk_pp_cos, OP_COS, nullptr, "0", "1"},
        {Vesk_pp_sqrt, OP_SQRT, nullptr, "16", "4"},
        {Vesk_pp_exp, OP_EXP, nullptr, "0", "1"},
        {Vesk_pp_hex, OP_HEX, nullptr, "ff", "255"},
        {Vesk_pp_lcfirst, OP_LCFIRST, nullptr, "ABC", "aBC"},
        {Vesk_pp_sge, OP_SGE, "b", "a", "1"},
        {Vesk_pp_slt, OP_SLT, "b", "a", ""},
        {Vesk_pp_bit_xor, OP_BIT_XOR, "12", "10", "6", true},
    };
    for (const BodyRun& r : runs) {
        // The old name and the table's entry each get a fresh op, an emptied stack and new
        // operands, so the first run cannot affect the second.
        for (bool through_table : {false, true}) {
            make(r.type);
            VK_stack_sp = VK_stack_base;
            auto operand = [&](const char* text) { return r.numbers ? iv(atoi(text)) : pv(text); };
            // The left operand goes in first, leaving the right one on top; the result is then
            // read from the top of the stack.
            if (r.left)
                *++VK_stack_sp = operand(r.left);
            *++VK_stack_sp = operand(r.right);
            // Bodies take no arguments and find their op through this global, so it must be set
            // before the call; a shared body picks its operation from that op's type.
            VK_op = (OP*)op_;
            std::string out;
            // An error raised by a body comes back as a nonzero code, so a failing row is reported
            // with its message and the loop goes on.
            const int code = catching([&] {
                (void)(through_table ? VK_ppaddr[r.type]() : r.old_body());
                out = str(*VK_stack_sp);
            });
            VK_op = nullptr;
            EXPECT_EQ(code, 0) << VK_op_name[r.type] << ": " << last_error();
            EXPECT_EQ(out, r.expected) << VK_op_name[r.type] << (through_table ? " (table)" : "");
        }
    }
}

TEST_F(Compat, NullBodiesReturnTheNextOpAndTwoOldNamesDie) {
    OP next{};
    make(OP_SCALAR);
    // The link is set by hand to a local op, giving the bodies a known address to return.
    op_->next = &next;
    VK_op = (OP*)op_;
    EXPECT_EQ(Vesk_pp_scalar(), &next);
    EXPECT_EQ(Vesk_pp_lineseq(), &next);
    EXPECT_EQ(catching([] { (void)Vesk_pp_padany(); }), JMPENV_CAUGHT);
    // Finding the text at position 0 is a starts-with test, so whatever the message adds after it
    // does not matter.
    EXPECT_EQ(last_error().rfind("NOT IMPL LINE 686", 0), 0u) << last_error();
    EXPECT_EQ(catching([] { (void)Vesk_pp_mapstart(); }), JMPENV_CAUGHT);
    EXPECT_EQ(last_error().rfind("panic: mapstart", 0), 0u) << last_error();
    // The running op links to a local of this test, so the global is cleared before that local
    // goes away.
    VK_op = nullptr;
}

}  // namespace

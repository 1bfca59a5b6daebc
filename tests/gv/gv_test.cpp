// Globs and stashes: name splitting, the stash chosen for unqualified
// names, special names, slot creation, shared GPs and full names.
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/core.h"

namespace {

using vesk_test::croak_of;

// Cases share one interpreter with no clean-up between them, so a glob made by one case is still
// there for the next. A case that needs an empty slot or a new glob must pick a name that is not
// used before it.
class Globs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vesk_test::ensure_core();
        // the main stash's own entry "main::" refers back to it
        GV* gv = Vesk_gv_fetchpv("main::", GVFETCH_ADD, SVt_PVHV);
        // The hash slot owns a reference, so the old hash gives one up and VK_defstash gains one.
        // When the link is already in place, the counts are left alone.
        if (GvHV(gv) != VK_defstash) {
            SvREFCNT_dec((SV*)GvHV(gv));
            GvHV(gv) = (HV*)SvREFCNT_inc((SV*)VK_defstash);
        }
        VK_curstash = VK_defstash;
    }
};

std::string full(const GV* gv, bool keepmain = false) {
    SV* sv = Vesk_newSV(0);
    Vesk_gv_fullname4(sv, gv, "*", keepmain);
    // The text is copied out before the scalar goes, since SvPV_nolen points into the scalar's own
    // buffer. An undefined result becomes "<undef>", which keeps it apart from an empty name.
    std::string out = SvOK(sv) ? SvPV_nolen(sv) : "<undef>";
    SvREFCNT_dec(sv);
    return out;
}

TEST_F(Globs, QuoteAndColonsNameTheSameSymbol) {
    GV* a = Vesk_gv_fetchpv("Foo::bar", GVFETCH_ADD, SVt_PV);
    GV* b = Vesk_gv_fetchpv("Foo'bar", GVFETCH_ADD, SVt_PV);
    GV* c = Vesk_gv_fetchpv("*Foo::bar", GVFETCH_ADD, SVt_PV);
    ASSERT_NE(a, nullptr);
    // Comparing pointers proves that the later spellings found the glob made by the first call
    // instead of creating their own.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(full(a), "*Foo::bar");
    EXPECT_STREQ(HvNAME(GvSTASH(a)), "Foo");
    // a quote at the very end is no separator
    GV* d = Vesk_gv_fetchpv("Foo'", GVFETCH_ADD, SVt_PV);
    EXPECT_EQ(GvSTASH(d), VK_defstash);
    EXPECT_EQ(std::string(GvNAME(d), GvNAMELEN(d)), "Foo'");
}

TEST_F(Globs, PackageNamesEndingInColonsGiveTheStashGlob) {
    GV* pkg = Vesk_gv_fetchpv("Foo::", GVFETCH_ADD, SVt_PVHV);
    ASSERT_NE(pkg, nullptr);
    // The hash slot of the "Foo::" glob is the stash itself, so both ways of asking must give the
    // same pointer.
    EXPECT_EQ(GvHV(pkg), Vesk_gv_stashpv("Foo", GVFETCH_ADD));
    GV* m1 = Vesk_gv_fetchpv("::", GVFETCH_ADD, SVt_PVHV);
    GV* m2 = Vesk_gv_fetchpv("main::", GVFETCH_ADD, SVt_PVHV);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(GvHV(m2), VK_defstash);
}

TEST_F(Globs, SpecialNamesAlwaysBelongToMain) {
    HV* p = Vesk_gv_stashpv("P", GVFETCH_ADD);
    COP cop{};
    cop.stash = p;
    COP* saved = VK_curcop;
    // The package for unqualified names comes from this COP's stash. The COP lives on the stack,
    // so VK_curcop has to be put back before the case ends.
    VK_curcop = &cop;
    GV* out = Vesk_gv_fetchpv("STDOUT", GVFETCH_ADD, SVt_PVIO);
    // One letter more than STDOUT is an ordinary name and lands in P, which shows that special
    // names match as a whole and not by prefix.
    GV* outx = Vesk_gv_fetchpv("STDOUTX", GVFETCH_ADD, SVt_PVIO);
    GV* punct = Vesk_gv_fetchpv(",", GVFETCH_ADD, SVt_PV);
    VK_curcop = saved;
    EXPECT_EQ(GvSTASH(out), VK_defstash);
    EXPECT_EQ(GvSTASH(outx), p);
    EXPECT_EQ(GvSTASH(punct), VK_defstash);
    EXPECT_EQ(full(outx), "*P::STDOUTX");
    EXPECT_EQ(full(out), "*STDOUT");
    EXPECT_EQ(full(out, true), "*main::STDOUT");
}

TEST_F(Globs, LookupWithoutAddingFindsNothingNew) {
    EXPECT_EQ(Vesk_gv_fetchpv("Nowhere::x", 0, SVt_PV), nullptr);
    // Run after the failed lookup above, this also shows that searching for Nowhere::x did not
    // leave a Nowhere stash behind.
    EXPECT_EQ(Vesk_gv_stashpv("Nowhere", 0), nullptr);
}

TEST_F(Globs, SlotsAreMadeOnDemand) {
    GV* gv = Vesk_gv_fetchpv("slots", GVFETCH_ADD, SVt_PVAV);
    EXPECT_NE(GvAV(gv), nullptr);
    // The type passed to the fetch picks the slot to fill: SVt_PVAV makes the array, while hash
    // and scalar stay null until asked for.
    EXPECT_EQ(GvHV(gv), nullptr);
    EXPECT_EQ(GvSV(gv), nullptr);
    Vesk_gv_add_by_type(gv, SVt_PVIO);
    ASSERT_NE(GvIOp(gv), nullptr);
    EXPECT_EQ(SvTYPE((SV*)GvIOp(gv)), SVt_PVIO);
}

TEST_F(Globs, ArgvGlobStartsAsTheArgvHandle) {
    GV* gv = Vesk_gv_fetchpv("ARGV", GVFETCH_ADD, SVt_PVAV);
    // The fetch asked for an array, yet this name comes with a handle too, already carrying both
    // flags.
    ASSERT_NE(GvIOp(gv), nullptr);
    EXPECT_EQ(IoFLAGS(GvIOp(gv)) & (IOf_ARGV | IOf_START), IOf_ARGV | IOf_START);
}

TEST_F(Globs, MagicalNames) {
    struct Case { const char* name; bool magical; };
    // "\x14" and "AINT" are separate literals because a hex escape takes every hex digit after it
    // and would swallow the A. "\x0fPEN" needs no split, as P is not a hex digit.
    const Case cases[] = {
        {"0", false}, {"1a", false}, {"ISAx", false}, {"", false}, {",", false}, {"$", false},
        {"1", true}, {"10", true}, {"ISA", true}, {"OVERLOAD", true}, {"\x0fPEN", true},
        {"!", true}, {"\x14" "AINT", true}, {"SIG", true},
    };
    for (const Case& c : cases) {
        SV* sv = Vesk_newSVpv(c.name, strlen(c.name));
        EXPECT_EQ(Vesk_is_gv_magical_sv(sv, 0), c.magical) << "name '" << c.name << "'";
        SvREFCNT_dec(sv);
    }
}

TEST_F(Globs, AnyDbmIsaDefaultsOnlyWithAddMulti) {
    GV* plain = Vesk_gv_fetchpv("AnyDBM_File::ISA", GVFETCH_ADD, SVt_PVAV);
    EXPECT_EQ(AvFILLp(GvAV(plain)), -1);
    // The glob exists by now, so ADDMULTI only finds it and the array stays empty, with a last
    // index of -1.
    GV* multi = Vesk_gv_fetchpv("AnyDBM_File::ISA", GVFETCH_ADDMULTI, SVt_PVAV);
    EXPECT_EQ(multi, plain);
    EXPECT_EQ(AvFILLp(GvAV(multi)), -1) << "defaults only for a glob made with ADDMULTI";
    GV* fresh = Vesk_gv_fetchpv("AnyDBM_File::ISA", 0, SVt_PVAV);
    EXPECT_EQ(fresh, plain);
}

TEST_F(Globs, SharedGpOutlivesOneOfItsGlobs) {
    GV* a = Vesk_gv_fetchpv("share_a", GVFETCH_ADD, SVt_PV);
    SV* other = Vesk_newSV(0);
    Vesk_gv_init((GV*)other, VK_defstash, "share_b", 7, 0);
    GV* b = (GV*)other;
    // The new glob's own GP is released before the pointer is overwritten, otherwise it would
    // leak. Taking a's GP then raises the shared count from 1 to 2.
    Vesk_gp_free(b);
    GvGP(b) = Vesk_gp_ref(GvGP(a));
    EXPECT_EQ(GvREFCNT(a), 2u);
    Vesk_gp_free(a);  // a lets go: the creator's EGV is cleared
    EXPECT_EQ(GvGP(a), nullptr);
    EXPECT_EQ(GvREFCNT(b), 1u);
    // The shared GP named a as its EGV. Once a has let go, that pointer must not remain, although
    // b still uses the GP.
    EXPECT_EQ(GvEGV(b), nullptr);
    GvGP(a) = Vesk_gp_ref(GvGP(b));  // give a back a GP for its own teardown
    SvREFCNT_dec(other);
}

TEST_F(Globs, AddByTypeOnANonGlobNamesTheSlot) {
    SV* notglob = Vesk_newSV(0);
    GV* g = (GV*)notglob;
    std::string msg = croak_of([&] { Vesk_gv_add_by_type(g, SVt_PVHV); });
    // The requested type supplies the word "hash". A result of 0 from rfind with position 0 means
    // the message starts with this text; whatever follows it is left open.
    EXPECT_EQ(msg.rfind("Bad symbol for hash", 0), 0u) << msg;
    SvREFCNT_dec(notglob);
}

}  // namespace

namespace {

// Puts the lookups into a compile phase under strict vars. The four globals changed here outlive
// the case, so they are saved before each one and restored after it.
class StrictVars : public ::testing::Test {
protected:
    void SetUp() override {
        vesk_test::ensure_core();
        saved_cop = VK_curcop;
        saved_hints = VK_hints;
        saved_stash = VK_curstash;
        saved_errors = VK_errors;
        // With VK_curcop at VK_compiling, unqualified names resolve through VK_curstash, here the
        // Strict package, and the strict-vars hint takes effect.
        VK_curcop = &VK_compiling;
        VK_curstash = Vesk_gv_stashpv("Strict", GVFETCH_ADD);
        VK_hints |= 0x400;  // the strict-vars hint
        // Refused names are reported by appending to this scalar, not by croaking. A new one for
        // each case keeps earlier messages out of errors().
        VK_errors = Vesk_newSVpvn("", 0);
    }
    void TearDown() override {
        // Release the fixture's own scalar first; after the next line VK_errors is the
        // interpreter's scalar again, whose reference is not ours to drop.
        SvREFCNT_dec(VK_errors);
        VK_errors = saved_errors;
        VK_curcop = saved_cop;
        VK_hints = saved_hints;
        VK_curstash = saved_stash;
    }
    static std::string errors() { return std::string(SvPVX(VK_errors), SvCUR(VK_errors)); }
    COP* saved_cop = nullptr;
    U32 saved_hints = 0;
    HV* saved_stash = nullptr;
    SV* saved_errors = nullptr;
};

TEST_F(StrictVars, UnqualifiedScalarNeedsAPackage) {
    GV* gv = Vesk_gv_fetchpv("x", GVFETCH_ADD, SVt_PV);
    ASSERT_NE(gv, nullptr) << "compilation goes on in <none>";
    EXPECT_STREQ(HvNAME(GvSTASH(gv)), "<none>");
    EXPECT_EQ(errors().rfind("Global symbol \"$x\" requires explicit package name", 0), 0u) << errors();
}

TEST_F(StrictVars, ExemptNamesAndKinds) {
    for (const char* name : {"a", "b"})
        EXPECT_EQ(GvSTASH(Vesk_gv_fetchpv(name, GVFETCH_ADD, SVt_PV)), VK_curstash) << name;
    // Sub and handle names are not variables, so strict vars lets them through unqualified.
    EXPECT_EQ(GvSTASH(Vesk_gv_fetchpv("some_sub", GVFETCH_ADD, SVt_PVCV)), VK_curstash);
    EXPECT_EQ(GvSTASH(Vesk_gv_fetchpv("FH", GVFETCH_ADD, SVt_PVIO)), VK_curstash);
    EXPECT_EQ(GvSTASH(Vesk_gv_fetchpv("Strict::q", GVFETCH_ADD, SVt_PV)), VK_curstash)
        << "a qualified name is always allowed";
    EXPECT_EQ(errors(), "");
}

TEST_F(StrictVars, ImportedVariablesAreAllowed) {
    GV* imported = Vesk_gv_fetchpv("Strict::imp", GVFETCH_ADD, SVt_PVAV);
    // The import mark belongs to one slot: this flag exempts @imp. Clearing it below makes the
    // same lookup fail, even though the glob still exists.
    GvFLAGS(imported) |= GVf_IMPORTED_AV;
    EXPECT_EQ(Vesk_gv_fetchpv("imp", GVFETCH_ADD, SVt_PVAV), imported);
    EXPECT_EQ(errors(), "");
    GvFLAGS(imported) &= ~GVf_IMPORTED_AV;
    Vesk_gv_fetchpv("imp", GVFETCH_ADD, SVt_PVAV);
    EXPECT_NE(errors().find("Global symbol \"@imp\" requires explicit package name"), std::string::npos)
        << errors();
}

/* A glob's name and its file are shared key records under their own hash
 * values, so they spread over the shared key table like any other key (and
 * a glob made for a name already shared reuses that record). */
TEST_F(Globs, NamesAndFilesAreSharedUnderTheirHash) {
    GV* const gv = Vesk_gv_fetchpv("Hashing::some_name", GVFETCH_ADD, SVt_PV);
    const HEK* const name = GvNAME_HEK(gv);
    EXPECT_EQ(HEK_HASH(name), VESK_HASH("some_name", 9));
    const HEK* const file = GvGP(gv)->gp_file_hek;
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(HEK_HASH(file), VESK_HASH(HEK_KEY(file), (STRLEN)HEK_LEN(file)));
    // Sharing a key that is already present returns the existing record and takes a reference on
    // it, which the unshare below gives back.
    HEK* const shared = Vesk_share_hek("some_name", 9, VESK_HASH("some_name", 9));
    EXPECT_EQ(shared, name) << "one record per key";
    Vesk_unshare_hek(shared);
}

}  // namespace

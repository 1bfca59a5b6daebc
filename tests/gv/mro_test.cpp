// Method resolution order and method lookup: depth-first linearisation,
// the isa hash, the recursion limit, caching of inherited methods and of
// absences, invalidation, SUPER, and AUTOLOAD.
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/core.h"

#include <string>
#include <vector>

namespace {

using vesk_test::croak_of;

// No case runs this; its address is enough to give a CV a body, so that method lookup counts it as
// defined.
void dummy_body(CV*) {}

// Subs made by the tests stay alive to the end: freeing a code value
// needs the op-tree unit.
std::vector<CV*> g_keep;

// Stashes, linearisations and cached methods last for the whole run, so each case builds its
// hierarchy from package names of its own.
class Mro : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vesk_test::ensure_core();
    }
    // Appends to cls's @ISA, so a second call for the same class would extend the parent list and
    // not replace it.
    static void isa(const char* cls, std::initializer_list<const char*> parents) {
        std::string name = std::string(cls) + "::ISA";
        GV* gv = Vesk_gv_fetchpv(name.c_str(), GVFETCH_ADD, SVt_PVAV);
        // fill @ISA without its magic, then report the change ourselves
        Vesk_sv_unmagic((SV*)GvAV(gv), VESK_MAGIC_isa);
        for (const char* p : parents) {
            Vesk_av_push(GvAV(gv), Vesk_newSVpv(p, 0));
            Vesk_gv_stashpv(p, GVFETCH_ADD);
        }
        // Reported once, after all the pushes, so that anything cached for cls is dropped only
        // when the list is complete. Without it, an older linearisation could still be returned.
        Vesk_mro_isa_changed_in(Vesk_gv_stashpv(cls, GVFETCH_ADD));
    }
    static std::vector<std::string> linear(const char* cls) {
        AV* av = Vesk_mro_get_linear_isa(Vesk_gv_stashpv(cls, GVFETCH_ADD));
        std::vector<std::string> out;
        // AvFILLp is the last index, not the count, hence <=. An empty array has -1 and the loop
        // does not run.
        for (I32 i = 0; i <= AvFILLp(av); i++)
            out.emplace_back(SvPV_nolen(AvARRAY(av)[i]));
        return out;
    }
    // Defines `cls::name` as a sub with a body.
    static CV* define(const char* cls, const char* name) {
        std::string full = std::string(cls) + "::" + name;
        GV* gv = Vesk_gv_fetchpv(full.c_str(), GVFETCH_ADDMULTI, SVt_PVCV);
        CV* cv = (CV*)Vesk_newSV_type(SVt_PVCV);
        // The glob slot takes the creation reference and g_keep holds a second. When a
        // redefinition drops the slot's reference, the count goes from 2 to 1 and the sub is not
        // freed.
        g_keep.push_back((CV*)SvREFCNT_inc((SV*)cv));
        CvXSUB(cv) = dummy_body;
        CvGV(cv) = gv;
        if (GvCV(gv))
            SvREFCNT_dec((SV*)GvCV(gv));
        GvCV(gv) = cv;
        // Generation 0 marks a method defined here; a non-zero value marks an inherited one that
        // was cached in the glob.
        GvCVGEN(gv) = 0;
        Vesk_mro_method_changed_in(GvSTASH(gv));
        return cv;
    }
    using names = std::vector<std::string>;
};

TEST_F(Mro, DiamondListsTheSharedBaseOnceAtItsFirstPlace) {
    isa("Left", {"Base"});
    isa("Right", {"Base"});
    isa("Top", {"Left", "Right"});
    // Depth first: Top, Left, then Left's parent Base, then Right. Base comes up again under Right
    // and is skipped.
    EXPECT_EQ(linear("Top"), (names{"Top", "Left", "Base", "Right"}));
    HV* top_isa = HvAUX(Vesk_gv_stashpv("Top", 0))->xhv_mro_meta->isa;
    // UNIVERSAL is in the isa hash although the linear list does not name it.
    for (const char* k : {"Top", "Left", "Right", "Base", "UNIVERSAL"})
        EXPECT_NE(Vesk_hv_common_key_len(top_isa, k, (I32)strlen(k), HVa_EXISTS, nullptr, 0), nullptr)
            << k;
}

TEST_F(Mro, MissingParentIsListedWithoutAncestors) {
    isa("Orphan", {"Nowhere::Yet"});
    EXPECT_EQ(linear("Orphan"), (names{"Orphan", "Nowhere::Yet"}));
    EXPECT_EQ(linear("Lonely"), (names{"Lonely"}));
}

TEST_F(Mro, RecursionLimitIsOneHundredLevels) {
    // C0 isa C1 isa ... isa C101
    for (int i = 0; i <= 101; i++) {
        std::string c = "Deep" + std::to_string(i);
        std::string p = "Deep" + std::to_string(i + 1);
        std::string name = c + "::ISA";
        GV* gv = Vesk_gv_fetchpv(name.c_str(), GVFETCH_ADD, SVt_PVAV);
        Vesk_sv_unmagic((SV*)GvAV(gv), VESK_MAGIC_isa);
        if (i < 101)
            Vesk_av_push(GvAV(gv), Vesk_newSVpv(p.c_str(), 0));
        Vesk_gv_stashpv(p.c_str(), GVFETCH_ADD);
    }
    // fresh computations only: a cached linearisation is not walked again
    std::string msg = croak_of([] { linear("Deep0"); });
    EXPECT_EQ(msg.rfind("Recursive inheritance detected in package 'Deep", 0), 0u) << msg;
    EXPECT_EQ(linear("Deep1").size(), 101u) << "101 nested levels are allowed";
}

TEST_F(Mro, InheritedMethodIsCachedAndGoesStaleOnChange) {
    isa("Kid", {"Dad"});
    CV* m1 = define("Dad", "hello");
    HV* kid = Vesk_gv_stashpv("Kid", 0);
    GV* found = Vesk_gv_fetchmeth(kid, "hello", 5, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(GvCV(found), m1);
    // Reads the child's own stash entry directly, without a method search, to see what the lookup
    // above stored there.
    GV* top = (GV*)*(SV**)Vesk_hv_common_key_len(kid, "hello", 5, HVa_VALSLOT, nullptr, 0);
    EXPECT_EQ(GvCV(top), m1) << "cached in the child's glob";
    EXPECT_NE(GvCVGEN(top), 0u);
    CV* m2 = define("Dad", "hello");  // redefinition invalidates the heirs
    found = Vesk_gv_fetchmeth(kid, "hello", 5, 0);
    EXPECT_EQ(GvCV(found), m2);
}

TEST_F(Mro, AbsenceIsCachedAndMissingImportIsHarmless) {
    HV* st = Vesk_gv_stashpv("Plain", GVFETCH_ADD);
    EXPECT_EQ(Vesk_gv_fetchmeth(st, "nothing", 7, 0), nullptr);
    // A missing import gives the address of VK_sv_yes as a marker. It is not a glob, so compare it
    // and never read it through the Gv macros.
    EXPECT_EQ(Vesk_gv_fetchmethod_flags(st, "import", GVFETCH_CROAK), (GV*)&VK_sv_yes);
    EXPECT_EQ(Vesk_gv_fetchmethod_flags(st, "DESTROY", 0), nullptr);
    std::string msg = croak_of([&] { Vesk_gv_fetchmethod_flags(st, "nothing", GVFETCH_CROAK); });
    EXPECT_EQ(msg.rfind("Can't locate object method \"nothing\" via package \"Plain\"", 0), 0u) << msg;
}

TEST_F(Mro, SuperSearchesTheParentsOfTheCurrentPackage) {
    isa("Child2", {"Parent2"});
    CV* pm = define("Parent2", "greet");
    // The child has a greet of its own, so a search that began at Child2 itself would return the
    // wrong CV.
    define("Child2", "greet");
    COP cop{};
    cop.stash = Vesk_gv_stashpv("Child2", 0);
    COP* saved = VK_curcop;
    VK_curcop = &cop;
    GV* gv = Vesk_gv_fetchmethod_flags(Vesk_gv_stashpv("Child2", 0), "SUPER::greet", 0);
    // Restored before the assertion, because a failing ASSERT_NE returns at once and would leave
    // VK_curcop pointing at a dead stack object.
    VK_curcop = saved;
    ASSERT_NE(gv, nullptr);
    EXPECT_EQ(GvCV(gv), pm);
}

TEST_F(Mro, AutoloadRecordsTheMethodName) {
    isa("Auto", {"AutoBase"});
    define("AutoBase", "AUTOLOAD");
    HV* st = Vesk_gv_stashpv("Auto", 0);
    GV* gv = Vesk_gv_fetchmethod_flags(st, "frobnicate", GVFETCH_AUTOLOAD);
    ASSERT_NE(gv, nullptr);
    EXPECT_STREQ(GvNAME(gv), "AUTOLOAD");
    // The variable lives in the package that defines AUTOLOAD, here AutoBase, while its value is
    // qualified with the class that was asked, Auto.
    GV* var = Vesk_gv_fetchpv("AutoBase::AUTOLOAD", 0, SVt_PV);
    ASSERT_NE(var, nullptr);
    EXPECT_STREQ(SvPV_nolen(GvSV(var)), "Auto::frobnicate");
}

}  // namespace

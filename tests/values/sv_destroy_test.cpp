/* Destructors: when DESTROY runs, resurrection, re-blessing, and the subs
 * that are never called. */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "vesk.h"
#include "support/core.h"

namespace {

/* What each class's DESTROY does, by the sub standing for it. */
std::map<CV*, std::function<void(SV*)>>& bodies()
{
    static std::map<CV*, std::function<void(SV*)>> m;
    return m;
}

/* The natively implemented DESTROY of the test classes: it takes its one
 * argument the way every compiled function does and runs the class's body. */
void destroy_xsub(CV* cv)
{
    const I32 mark = POPMARK;
    SV* const self = VK_stack_base[mark + 1];
    VK_stack_sp = VK_stack_base + mark;
    bodies()[cv](self);
}

}  // namespace

namespace {

using vesk_test::croak_of;

class Destroy : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!VK_curstackinfo) {
            SV** const old = VK_tmps_stack;
            Vesk_init_stacks();
            Vesk_safesysfree(old);
        }
        if (!VK_strtab) {
            VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
            SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
            Vesk_hv_ksplit(VK_strtab, 512);
        }
        if (!VK_defstash) {
            VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
            Vesk_hv_name_set(VK_defstash, "main", 4, 0);
            GV* gv = Vesk_gv_fetchpv("main::", GVFETCH_ADD, SVt_PVHV);
            SvREFCNT_dec((SV*)GvHV(gv));
            GvHV(gv) = (HV*)SvREFCNT_inc((SV*)VK_defstash);
        }
        if (!VK_errgv)
            VK_errgv = Vesk_gv_fetchpv("@", GVFETCH_ADD, SVt_PV);
    }
    void SetUp() override
    {
        saved_seams_ = VK_mess_seams;
        saved_cop_ = VK_curcop;
        VK_mess_seams.die_where = vesk_test::croak_to_frame;
        cop_ = COP{};
        cop_.warnings = WARNINGS_STD;
        VK_curcop = &cop_;
    }
    void TearDown() override
    {
        FREETMPS;
        /* The DESTROY subs this test defined go with it, so that a later
         * test reusing a class name gets no destructor it did not ask for. */
        for (auto& entry : bodies()) {
            GV* const gv = CvGV(entry.first);
            if (gv && GvCV(gv) == entry.first) {
                GvCV(gv) = nullptr;
                SvREFCNT_dec((SV*)entry.first);
                Vesk_mro_method_changed_in(GvSTASH(gv));
            }
        }
        bodies().clear();
        VK_mess_seams = saved_seams_;
        VK_curcop = saved_cop_;
    }
    /* A class whose DESTROY, a compiled function, runs `body`. */
    static HV* klass(const char* name, std::function<void(SV*)> body)
    {
        HV* const stash = Vesk_gv_stashpv(name, GVFETCH_ADD);
        const std::string sub = std::string(name) + "::DESTROY";
        CV* const cv = Vesk_newXS(sub.c_str(), destroy_xsub, __FILE__);
        bodies()[cv] = std::move(body);
        return stash;
    }
    /* A class that inherits from `parent` and has no DESTROY of its own. */
    static HV* subclass(const char* name, const char* parent)
    {
        HV* const stash = Vesk_gv_stashpv(name, GVFETCH_ADD);
        const std::string isa = std::string(name) + "::ISA";
        AV* const av = GvAVn(Vesk_gv_fetchpv(isa.c_str(), GVFETCH_ADD, SVt_PVAV));
        Vesk_av_push(av, Vesk_newSVpv(parent, 0));
        Vesk_mro_method_changed_in(stash);
        return stash;
    }
    static CV* destructor_of(const char* name)
    {
        return GvCV(Vesk_gv_fetchpv((std::string(name) + "::DESTROY").c_str(), 0, SVt_PVCV));
    }
    static SV* object_of(HV* stash)
    {
        SV* ref = Vesk_newRV_noinc(Vesk_newSV_type(SVt_PVHV));
        Vesk_sv_bless(ref, stash);
        return ref;
    }
    COP cop_{};
    vesk_mess_seams saved_seams_{};
    COP* saved_cop_ = nullptr;
};

TEST_F(Destroy, RunsOnceWithAReferenceToTheDyingObject)
{
    int calls = 0;
    SV* seen = nullptr;
    HV* stash = klass("Once", [&](SV* self) {
        ++calls;
        seen = SvROK(self) ? SvRV(self) : nullptr;
        EXPECT_TRUE(SvREADONLY(self));
        EXPECT_EQ(VK_curstackinfo->si_kind, VESKSI_DESTROY);
    });
    const STACKINFO* const level = VK_curstackinfo;
    const U32 stash_count = SvREFCNT(stash);
    SV* ref = object_of(stash);
    SV* obj = SvRV(ref);
    SvREFCNT_dec(ref);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, obj);
    EXPECT_TRUE(SvIS_FREED(obj));
    EXPECT_EQ(SvREFCNT(stash), stash_count);
    EXPECT_EQ(VK_curstackinfo, level);
}

TEST_F(Destroy, AnInheritedDestructorRunsForTheSubclass)
{
    std::string classes;
    klass("Base", [&](SV* self) { classes += HvNAME(SvSTASH(SvRV(self))); });
    HV* derived = subclass("Derived", "Base");
    SvREFCNT_dec(object_of(derived));
    EXPECT_EQ(classes, "Derived");
}

TEST_F(Destroy, AnAutoloadStandsForAMissingDestructor)
{
    int calls = 0;
    HV* stash = Vesk_gv_stashpv("Lazy", GVFETCH_ADD);
    CV* const autoload = Vesk_newXS("Lazy::AUTOLOAD", destroy_xsub, __FILE__);
    bodies()[autoload] = [&](SV* self) {
        ++calls;
        EXPECT_TRUE(SvROK(self));
    };
    SvREFCNT_dec(object_of(stash));
    EXPECT_EQ(calls, 1);
}

TEST_F(Destroy, AClassWithoutDestructorIsFreedQuietly)
{
    HV* stash = Vesk_gv_stashpv("Plain", GVFETCH_ADD);
    const IV objects = VK_sv_objcount;
    SV* ref = object_of(stash);
    SV* obj = SvRV(ref);
    SvREFCNT_dec(ref);
    EXPECT_TRUE(SvIS_FREED(obj));
    EXPECT_EQ(VK_sv_objcount, objects);
}

TEST_F(Destroy, AnErrorInsideTheDestructorDoesNotEscape)
{
    bool after_croak = false;
    HV* stash = klass("Grumpy", [&](SV*) {
        Vesk_croak("grumble\n");
        after_croak = true;
    });
    SV* ref = object_of(stash);
    SV* obj = SvRV(ref);
    /* The real error delivery must trap it: a catching helper that takes
     * over the delivery would see the error before the call's eval does. */
    VK_mess_seams.die_where = saved_seams_.die_where;
    int ret = 0;
    bool escaped = false;
    JMPENV_PUSH(env, ret);
    if (ret == 0)
        SvREFCNT_dec(ref);
    else
        escaped = true;
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    EXPECT_FALSE(escaped);
    EXPECT_FALSE(after_croak);
    EXPECT_TRUE(SvIS_FREED(obj));
    EXPECT_NE(std::string(SvPV_nolen(GvSVn(VK_errgv))).find("grumble"), std::string::npos);
}

TEST_F(Destroy, ADestructorThatSucceedsKeepsTheErrorVariable)
{
    HV* stash = klass("Calm", [&](SV*) {});
    Vesk_sv_setpvn(GvSVn(VK_errgv), "earlier\n", 8);
    SvREFCNT_dec(object_of(stash));
    EXPECT_STREQ(SvPV_nolen(GvSVn(VK_errgv)), "earlier\n");
}

TEST_F(Destroy, AStoredReferenceResurrectsTheObject)
{
    SV* keeper = nullptr;
    HV* stash = klass("Phoenix", [&](SV* self) {
        if (!keeper)
            keeper = Vesk_newSVsv(self);
    });
    SV* ref = object_of(stash);
    SV* obj = SvRV(ref);
    SvREFCNT_dec(ref);
    ASSERT_NE(keeper, nullptr);
    EXPECT_EQ(SvRV(keeper), obj);
    EXPECT_EQ(SvREFCNT(obj), 1u);
    EXPECT_EQ(SvTYPE(obj), SVt_PVHV);
    EXPECT_TRUE(SvOBJECT(obj));
    SvREFCNT_dec(keeper);   /* dies for good this time */
}

TEST_F(Destroy, ReblessingRunsTheNewClassesDestructorToo)
{
    std::string order;
    HV* second = klass("Second", [&](SV*) { order += "S"; });
    HV* first = klass("First", [&](SV* self) {
        order += "F";
        Vesk_sv_bless(self, second);
    });
    HV* same = klass("Same", [&](SV* self) {
        order += "s";
        Vesk_sv_bless(self, Vesk_gv_stashpv("Same", 0));
    });
    (void)same;
    SvREFCNT_dec(object_of(first));
    EXPECT_EQ(order, "FS");
    order.clear();
    SvREFCNT_dec(object_of(Vesk_gv_stashpv("Same", 0)));
    EXPECT_EQ(order, "s");
}

TEST_F(Destroy, EmptyAndConstantSubsAreNeverCalled)
{
    int calls = 0;
    HV* stash = klass("Quiet", [&](SV*) { ++calls; });
    CV* cv = destructor_of("Quiet");
    CvFLAGS(cv) &= ~CVf_ISXSUB;
    static OP leave{};
    leave.type = OP_LEAVESUB;
    static OP start{};
    start.next = &leave;
    CvSTART(cv) = &start;
    SvREFCNT_dec(object_of(stash));
    EXPECT_EQ(calls, 0);

    CvSTART(cv) = nullptr;
    CvFLAGS(cv) |= CVf_ISXSUB | CVf_CONST;
    SvREFCNT_dec(object_of(stash));
    EXPECT_EQ(calls, 0);
    CvFLAGS(cv) &= ~CVf_CONST;
    CvXSUB(cv) = destroy_xsub;
}

TEST_F(Destroy, ResurrectionDuringGlobalDestructionDies)
{
    SV* keeper = nullptr;
    HV* stash = klass("Undead", [&](SV* self) {
        if (!keeper)
            keeper = Vesk_newSVsv(self);
    });
    SV* ref = object_of(stash);
    VK_in_clean_objs = true;
    const std::string err = croak_of([&] { SvREFCNT_dec(ref); });
    VK_in_clean_objs = false;
    EXPECT_NE(err.find("DESTROY created new reference to dead object 'Undead'"), std::string::npos)
        << err;
    ASSERT_NE(keeper, nullptr);
    SvREFCNT_dec(keeper);
}

}  // namespace

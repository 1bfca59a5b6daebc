/* Localising package variables through the save stack: the glob's slots
 * get new values inside the scope and the old ones back at its end. */
#include "support/interp_fixture.h"

namespace {
using namespace skel_test;

class Globs : public Interp {
protected:
    void SetUp() override {
        Interp::SetUp();
        set_up_main_package();
    }
};

TEST_F(Globs, LocalScalarArrayAndHashComeBackAtScopeExit) {
    GV* gv = Vesk_gv_fetchpv("x", GVFETCH_ADD, SVt_PV);
    Vesk_sv_setiv(GvSVn(gv), 1);
    SV* old_sv = GvSV(gv);
    AV* old_av = GvAVn(gv);
    Vesk_av_push(old_av, Vesk_newSViv(5));
    HV* old_hv = GvHVn(gv);
    ENTER;
    SV* local = Vesk_save_scalar(gv);
    EXPECT_NE(local, old_sv);
    EXPECT_FALSE(SvOK(local));
    Vesk_sv_setiv(local, 2);
    AV* lav = Vesk_save_ary(gv);
    EXPECT_NE(lav, old_av);
    EXPECT_EQ(AvFILLp(lav), -1);
    HV* lhv = Vesk_save_hash(gv);
    EXPECT_NE(lhv, old_hv);
    LEAVE;
    EXPECT_EQ(GvSV(gv), old_sv);
    EXPECT_EQ(SvIV(GvSV(gv)), 1);
    EXPECT_EQ(GvAV(gv), old_av);
    EXPECT_EQ(AvFILLp(old_av), 0);
    EXPECT_EQ(GvHV(gv), old_hv);
    EXPECT_EQ(SvREFCNT(old_sv), 1u);
}

TEST_F(Globs, LocalisedGlobGetsAFreshSlotSetAndTheErrorGlobAScalarAtOnce) {
    GV* gv = Vesk_gv_fetchpv("y", GVFETCH_ADD, SVt_PV);
    Vesk_sv_setiv(GvSVn(gv), 3);
    GP* old = GvGP(gv);
    VK_errgv = Vesk_gv_fetchpv("@", GVFETCH_ADD, SVt_PV);
    ENTER;
    Vesk_save_gp(gv, 1);
    EXPECT_NE(GvGP(gv), old);
    EXPECT_EQ(GvSV(gv), nullptr);
    Vesk_save_gp(VK_errgv, 1);
    EXPECT_NE(GvSV(VK_errgv), nullptr) << "$@ exists inside the scope";
    LEAVE;
    EXPECT_EQ(GvGP(gv), old);
    EXPECT_EQ(SvIV(GvSV(gv)), 3);
    VK_errgv = nullptr;
}

}  // namespace

namespace {
using namespace skel_test;

TEST_F(Globs, UnwindingASubFrameRestoresTheCallersArgumentsAndTheDepth) {
    VK_defgv = Vesk_gv_fetchpv("_", GVFETCH_ADD, SVt_PVAV);
    AV* caller_args = GvAVn(VK_defgv);
    AV* args = (AV*)Vesk_newSV_type(SVt_PVAV);
    AvREIFY_only(args);
    Vesk_av_extend(args, 3);
    AvARRAY(args)[0] = &VK_sv_yes;
    AvFILLp(args) = 0;
    /* The call's own pad holds the array in slot 0 as well. */
    AV* pad = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_store(pad, 0, SvREFCNT_inc((SV*)args));
    GvAV(VK_defgv) = args;
    CV* cv = (CV*)Vesk_newSV_type(SVt_PVCV);
    CvDEPTH(cv) = 1;
    SvREFCNT_inc_void(cv);    /* the call's own reference */
    const I32 scopes = VK_scopestack_ix;
    CONTEXT_FRAME* cx = Vesk_push_frame(CXt_SUB | CXp_HASARGS, VK_stack_sp, G_SCALAR);
    cx->code = cv;
    cx->saved_args = caller_args;
    cx->args = args;
    cx->saved_depth = 0;
    cx->scope_base = VK_savestack_ix;
    cx->saved_pad = pad;
    Vesk_push_frame(CXt_BLOCK, VK_stack_sp, G_SCALAR);
    Vesk_dounwind(-1);
    EXPECT_EQ(cxstack_ix, -1);
    /* the call's scope, which its frame held, is left to the scope stack
     * for the unwinding's caller to leave */
    ASSERT_EQ(VK_scopestack_ix, scopes + 1);
    EXPECT_EQ(VK_scopestack[scopes], cx->scope_base);
    LEAVE;
    EXPECT_EQ(GvAV(VK_defgv), caller_args);
    EXPECT_EQ(AvFILLp(args), -1) << "the borrowed array is emptied in place";
    EXPECT_EQ(CvDEPTH(cv), 0);
    EXPECT_EQ(SvREFCNT(cv), 1u);
    SvREFCNT_dec(pad);
    VK_defgv = nullptr;
}

TEST_F(Interp, QueuedCompileErrorsGoToTheErrorBuffer) {
    Vesk_qerror(Vesk_sv_2mortal(Vesk_newSVpvn("one\n", 4)));
    Vesk_qerror(Vesk_sv_2mortal(Vesk_newSVpvn("two\n", 4)));
    EXPECT_STREQ(SvPV_nolen(VK_errors), "one\ntwo\n");
    Vesk_free_tmps();
}

}  // namespace

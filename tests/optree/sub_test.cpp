/* Sub definition: bodies become rooted, linked trees; constant bodies
 * become constant subs; special blocks are filed in their queues. */
#include "optree/optree_fixture.h"

namespace {
using namespace optree_test;

class Subs : public Compiling {
protected:
    void SetUp() override {
        Compiling::SetUp();
        VK_curcop = &VK_compiling;
        enter_main_package();
    }
    static OP* name_op(const char* s) {
        return Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(s, strlen(s)));
    }
    /* Start a sub body the way the parser does: save-stack floor, new
     * code value with its own pad. */
    I32 start() {
        // The floor has to be read before start_sub pushes its saves. newATTRSUB unwinds the save
        // stack to this level, which brings back the outer pad and VK_compcv; a floor read
        // afterwards would leave those entries in place.
        const I32 floor = VK_savestack_ix;
        start_sub(0);
        return floor;
    }
};

static void S_native(CV*) {}

TEST_F(Subs, BodyBecomesARootedLinkedTreeStoredInTheGlob) {
    const I32 floor = start();
    // Remembered now because newATTRSUB sets VK_compcv back to the enclosing code value.
    CV* const compiling = VK_compcv;
    const PADOFFSET x = declare("$x");
    OP* const var = Vesk_newOP(OP_PADSV, 0);
    var->targ = x;
    OP* const body = Vesk_newSTATEOP(0, nullptr, var);
    CV* const cv = Vesk_newATTRSUB(floor, name_op("foo"), nullptr, nullptr, body);
    // No foo existed before, so the code value being compiled becomes the sub itself and is not
    // copied into another one.
    ASSERT_EQ(cv, compiling);
    EXPECT_EQ(VK_compcv, main_cv) << "the enclosing compilation is back";
    GV* const gv = Vesk_gv_fetchpv("main::foo", 0, SVt_PVCV);
    ASSERT_NE(gv, nullptr);
    EXPECT_EQ(GvCV(gv), cv);
    EXPECT_EQ(CvGV(cv), gv);
    ASSERT_NE(CvROOT(cv), nullptr);
    EXPECT_EQ(CvROOT(cv)->type, OP_LEAVESUB);
    EXPECT_TRUE(CvROOT(cv)->private_ & OPpREFCOUNTED);
    // The leavesub root ends the execution chain, which begins at CvSTART with the statement op.
    EXPECT_EQ(CvROOT(cv)->next, nullptr);
    EXPECT_EQ(CvSTART(cv)->type, OP_NEXTSTATE);
    EXPECT_EQ(SvTYPE(AvARRAY(PADLIST_PAD(CvPADLIST(cv), 1))[0]), SVt_PVAV) << "tidied as a sub";
}

TEST_F(Subs, EmptyPrototypeAndConstantBodyMakeAConstantSub) {
    const I32 floor = start();
    OP* const body = Vesk_newSTATEOP(0, nullptr, Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(42)));
    OP* const proto = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvs(""));
    CV* const cv = Vesk_newATTRSUB(floor, name_op("answer"), proto, nullptr, body);
    ASSERT_NE(cv, nullptr);
    EXPECT_TRUE(CvFLAGS(cv) & CVf_CONST);
    // A constant sub has no op tree to run. It is a native sub that hands out the stored value,
    // which cv_const_sv reads without a call.
    EXPECT_TRUE(CvFLAGS(cv) & CVf_ISXSUB);
    ASSERT_NE(Vesk_cv_const_sv(cv), nullptr);
    EXPECT_EQ(SvIV(Vesk_cv_const_sv(cv)), 42);
    EXPECT_TRUE(SvPOK(cv) && SvCUR(cv) == 0) << "the empty prototype";
    EXPECT_EQ(VK_compcv, main_cv);
}

TEST_F(Subs, RedefiningWarnsAndPrototypeMismatchIsReported) {
    // The native sub is registered first and without a prototype, so the compiled definition below
    // both replaces it and disagrees with it. This gives the "none vs ($)" text.
    CV* const first = Vesk_newXS("main::twice", S_native, "test.c");
    EXPECT_TRUE(CvFLAGS(first) & CVf_ISXSUB);
    const I32 floor = start();
    OP* const proto = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvs("$"));
    Vesk_newATTRSUB(floor, name_op("twice"), proto, nullptr,
                    Vesk_newSTATEOP(0, nullptr, Vesk_newOP(OP_PADANY, 0)));
    EXPECT_TRUE(warned("Prototype mismatch: sub main::twice: none vs ($)"));
    EXPECT_TRUE(warned("Subroutine twice redefined"));
}

TEST_F(Subs, EndBlocksRunNewestFirstAndInitBlocksInOrder) {
    CV* subs[4];
    const char* names[] = {"END", "END", "INIT", "INIT"};
    for (int i = 0; i < 4; i++) {
        const I32 floor = start();
        subs[i] = Vesk_newATTRSUB(floor, name_op(names[i]), nullptr, nullptr,
                                  Vesk_newSTATEOP(0, nullptr, Vesk_newOP(OP_PADANY, 0)));
    }
    ASSERT_NE(VK_endav, nullptr);
    // Each END goes to the front of its queue, so the second one defined, subs[1], is at index 0.
    // INIT blocks are appended, so subs[2] stays ahead of subs[3].
    EXPECT_EQ(AvARRAY(VK_endav)[0], (SV*)subs[1]);
    EXPECT_EQ(AvARRAY(VK_endav)[1], (SV*)subs[0]);
    EXPECT_EQ(AvARRAY(VK_initav)[0], (SV*)subs[2]);
    EXPECT_EQ(AvARRAY(VK_initav)[1], (SV*)subs[3]);
    EXPECT_EQ(GvCV(Vesk_gv_fetchpv("main::END", 0, SVt_PVCV)), nullptr)
        << "a special block is not reachable by name";
}

TEST_F(Subs, ConstSubWithCopiedFileNameKeepsIt) {
    std::string file = "generated.c";
    CV* const cv = Vesk_newXS_flags("main::pi", S_native, file.c_str(), "", 1);
    // Both texts are 11 characters long, so the new one fits the string's existing storage and can
    // overwrite the bytes passed in. A sub that had kept only the pointer would then report the
    // wrong file.
    file.assign("overwritten");
    EXPECT_STREQ(CvFILE(cv), "generated.c");
    EXPECT_TRUE(SvPOK(cv));
    EXPECT_EQ(SvCUR(cv), 0u);
}

}  // namespace

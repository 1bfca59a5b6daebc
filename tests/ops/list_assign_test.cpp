/* List assignment and undef, run on hand-built stacks. */
#include <string>
#include <vector>

#include "op_fixture.h"

namespace {
using namespace skel_test;
using namespace ops_test;

// The returned vector only borrows its values, so a test must keep the targets alive while it
// looks at them. Nothing here catches a death, so assign() is for assignments that are expected to
// finish.
class Assign : public OneOp<BINOP> {
protected:
    /* (targets) = (values) in the given context; the stack afterwards. */
    std::vector<SV*> assign(std::vector<SV*> targets, std::vector<SV*> values, U8 want,
                            U8 priv = 0) {
        make(OP_AASSIGN, want, priv);
        VK_stack_sp = VK_stack_base;
        // Two marks split the stack into two lists. The values lie between the first mark and the
        // second, the targets between the second mark and the top. The right side goes first, and
        // swapping the two loops would swap the roles of the lists.
        PUSHMARK(VK_stack_sp);
        for (SV* v : values)
            *++VK_stack_sp = v;
        PUSHMARK(VK_stack_sp);
        for (SV* t : targets)
            *++VK_stack_sp = t;
        VK_op = (OP*)op_;
        VK_op->ppaddr();
        VK_op = nullptr;
        // This copies everything from base + 1 up to the top, so it is empty when the op leaves
        // nothing. Callers that ask for void context ignore it.
        return std::vector<SV*>(VK_stack_base + 1, VK_stack_sp + 1);
    }
};

TEST_F(Assign, CrosswiseAssignmentSwapsWhenTheSidesShareValues) {
    SV* a = pv("1");
    SV* b = pv("2");
    // The flag tells the op that a value may stand on both sides, so the right side has to be
    // saved before any target is written. Assigning straight across would set a to "2" and then
    // copy that "2" back into b.
    assign({a, b}, {b, a}, OPf_WANT_VOID, OPpASSIGN_COMMON);
    EXPECT_EQ(str(a), "2");
    EXPECT_EQ(str(b), "1");
    EXPECT_EQ(VK_delaymagic, 0);
}

TEST_F(Assign, AnArrayTakesEveryRemainingValue) {
    SV* s = undef();
    AV* av = (AV*)keep(Vesk_newSV_type(SVt_PVAV));
    // Storing at index 5 gives the array a highest index of 5, so ending at 1 shows that it was
    // emptied first and not just overwritten from the front.
    Vesk_av_store(av, 5, Vesk_newSViv(9));
    auto out = assign({s, (SV*)av}, {pv("x"), pv("y"), pv("z")}, OPf_WANT_LIST);
    EXPECT_EQ(str(s), "x");
    ASSERT_EQ(AvFILLp(av), 1) << "the old contents go";
    EXPECT_EQ(str(*Vesk_av_fetch(av, 0, 0)), "y");
    EXPECT_EQ(str(*Vesk_av_fetch(av, 1, 0)), "z");
    // The array is spread out in the result: s followed by its two elements, not s followed by the
    // array itself.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], s);
    EXPECT_EQ(out[1], *Vesk_av_fetch(av, 0, 0)) << "list result holds the stored copies";
}

TEST_F(Assign, MissingValuesLeaveTargetsUndefined) {
    SV* a = pv("old");
    SV* b = pv("old");
    auto out = assign({a, b}, {pv("v")}, OPf_WANT_LIST);
    EXPECT_EQ(str(a), "v");
    // A target with no value left to take loses its old content; it does not keep "old".
    EXPECT_FALSE(SvOK(b));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], a);
    // The result has one entry for each target, but the one without a value is represented by the
    // shared undef and not by b.
    EXPECT_EQ(out[1], &VK_sv_undef);
}

TEST_F(Assign, ScalarResultCountsTheRightSide) {
    // The count is of values on the right, so two targets and three values give 3.
    auto out = assign({undef(), undef()}, {pv("1"), pv("2"), pv("3")}, OPf_WANT_SCALAR);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(SvIV(out[0]), 3);
    HV* hv = (HV*)keep(Vesk_newSV_type(SVt_PVHV));
    out = assign({(SV*)hv}, {pv("a"), pv("1"), pv("a"), pv("2")}, OPf_WANT_SCALAR);
    ASSERT_EQ(out.size(), 1u);
    // A repeated key takes its whole pair out of the count: 4 - 2 = 2.
    EXPECT_EQ(SvIV(out[0]), 2) << "four values less two for the repeated key";
    SV** v = hv_fetch(hv, "a", 1, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(str(*v), "2") << "the later pair wins";
}

TEST_F(Assign, HashListResultIsShortenedByTheDuplicates) {
    HV* hv = (HV*)keep(Vesk_newSV_type(SVt_PVHV));
    auto out = assign({(SV*)hv}, {pv("a"), pv("1"), pv("a"), pv("2")}, OPf_WANT_LIST);
    EXPECT_EQ(out.size(), 2u);
    /* A scalar before the hash keeps its slot at the front. */
    SV* s = undef();
    // The hash still holds "a" from the assignment above. That old entry must not count as a
    // duplicate: only the repeat within the new list does, so 5 values less 2 leave s and one
    // pair.
    out = assign({s, (SV*)hv}, {pv("s"), pv("a"), pv("1"), pv("a"), pv("2")}, OPf_WANT_LIST);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], s);
    EXPECT_EQ(str(s), "s");
}

TEST_F(Assign, ALiteralUndefTargetConsumesOneValue) {
    SV* b = undef();
    // The literal undef is read-only, yet it must not make the assignment die: its value "skip" is
    // passed over without being written anywhere.
    assign({&VK_sv_undef, b}, {pv("skip"), pv("keep")}, OPf_WANT_VOID);
    EXPECT_EQ(str(b), "keep");
    EXPECT_FALSE(SvOK(&VK_sv_undef));
}

TEST_F(Assign, OddHashListsWarnAndStoreAnUndefinedValue) {
    const U8 saved = VK_dowarn;
    VK_dowarn = G_WARN_ON;
    HV* hv = (HV*)keep(Vesk_newSV_type(SVt_PVHV));
    testing::internal::CaptureStderr();
    assign({(SV*)hv}, {pv("k")}, OPf_WANT_VOID);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Odd number of elements in hash assignment"), std::string::npos) << err;
    SV** v = hv_fetch(hv, "k", 1, 0);
    // The key is stored even though its value is missing, so the lookup must find an entry, and
    // that entry is undefined.
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(SvOK(*v));

    // The reference takes over the only count on the new array, so releasing the reference at the
    // end releases the array too. A lone reference gets a message of its own, as it usually means
    // that braces were written in place of parentheses.
    SV* ref = keep(Vesk_newRV_noinc(Vesk_newSV_type(SVt_PVAV)));
    testing::internal::CaptureStderr();
    assign({(SV*)hv}, {ref}, OPf_WANT_VOID);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Reference found where even-sized list expected"), std::string::npos)
        << err;
    VK_dowarn = saved;
}

TEST_F(Assign, UndefEmptiesAStringAndYieldsUndef) {
    SV* s = pv("a long enough string");
    // The fields are set one by one instead of through make(), so flags and targ keep the zeros of
    // the freshly allocated record. A private_ of 1 says that there is one operand to take from
    // the stack, and 0 that there is none.
    op_->type = OP_UNDEF;
    op_->ppaddr = VK_ppaddr[OP_UNDEF];
    op_->private_ = 1;
    VK_stack_sp = VK_stack_base;
    *++VK_stack_sp = s;
    VK_op = (OP*)op_;
    VK_op->ppaddr();
    VK_op = nullptr;
    EXPECT_EQ(VK_stack_sp, VK_stack_base + 1);
    EXPECT_EQ(*VK_stack_sp, &VK_sv_undef);
    EXPECT_FALSE(SvOK(s));
    EXPECT_EQ(SvPVX(s), nullptr) << "the buffer is freed";
    EXPECT_EQ(SvLEN(s), 0u);

    op_->private_ = 0;
    // Without an operand the op starts on an empty stack and has to push its result instead of
    // replacing one.
    VK_stack_sp = VK_stack_base;
    VK_op = (OP*)op_;
    VK_op->ppaddr();
    VK_op = nullptr;
    EXPECT_EQ(*VK_stack_sp, &VK_sv_undef) << "undef without operand";
}

TEST_F(Assign, UndefOfAReadOnlyValueDies) {
    op_->type = OP_UNDEF;
    op_->ppaddr = VK_ppaddr[OP_UNDEF];
    op_->private_ = 1;
    VK_stack_sp = VK_stack_base;
    *++VK_stack_sp = &VK_sv_yes;
    VK_op = (OP*)op_;
    // The lambda needs no captures because VK_op is a global. The op runs under catching() here
    // because it is expected to die.
    const int code = catching([] { VK_op->ppaddr(); });
    VK_op = nullptr;
    EXPECT_NE(code, 0);
    EXPECT_NE(last_error().find("Modification of a read-only value attempted"),
              std::string::npos);
    EXPECT_TRUE(SvTRUE(&VK_sv_yes));
}

TEST_F(Assign, UndefOfAnArrayFreesItsElements) {
    AV* av = (AV*)keep(Vesk_newSV_type(SVt_PVAV));
    Vesk_av_store(av, 0, Vesk_newSViv(1));
    op_->type = OP_UNDEF;
    op_->ppaddr = VK_ppaddr[OP_UNDEF];
    op_->private_ = 1;
    VK_stack_sp = VK_stack_base;
    *++VK_stack_sp = (SV*)av;
    VK_op = (OP*)op_;
    VK_op->ppaddr();
    VK_op = nullptr;
    // The highest index is -1 for an empty array. The null AvARRAY below goes further: the storage
    // for the elements has been released as well, not only the elements.
    EXPECT_EQ(AvFILLp(av), -1);
    EXPECT_EQ(AvARRAY(av), nullptr);
}

}  // namespace

// The foreach entry and iterator run on a hand-built loop: the order of
// forward and reversed passes over a stack list and over an array (the
// reversed forms have no script syntax yet), and the proxy that stands
// for a hole so that assigning to the loop variable creates the element.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/interp_fixture.h"

namespace {

// Drives a foreach loop without the compiler: SetUp wires an enter, an iterate and a leave op to a
// private pad, and run() executes them by hand on the operands of a test. Each pass reads the loop
// variable from the pad and hands it to a callback, so a test can both observe the order and write
// through the variable.
class Foreach : public skel_test::Interp {
protected:
    static constexpr PADOFFSET VAR = 1;

    void SetUp() override {
        Interp::SetUp();
        // The pad globals are swapped for the fixture's own pad, so the previous values are kept
        // here for TearDown.
        saved_comppad_ = VK_comppad;
        saved_curpad_ = VK_curpad;
        pad_ = (AV*)Vesk_newSV_type(SVt_PVAV);
        Vesk_av_store(pad_, 0, Vesk_newSV(0));
        Vesk_av_store(pad_, (I32)VAR, Vesk_newSV(0));
        VK_comppad = pad_;
        // Taken after both stores, because a store may move the array's storage and leave an
        // earlier pointer stale.
        VK_curpad = AvARRAY(pad_);
        loop_ = (LOOP*)Vesk_safesyscalloc(1, sizeof(LOOP));
        iter_ = (OP*)Vesk_safesyscalloc(1, sizeof(OP));
        leave_ = (OP*)Vesk_safesyscalloc(1, sizeof(BINOP));
        loop_->type = OP_ENTERITER;
        loop_->ppaddr = VK_ppaddr[OP_ENTERITER];
        loop_->targ = VAR;
        loop_->flags = OPf_WANT_VOID;
        loop_->next = iter_;
        iter_->type = OP_ITER;
        iter_->ppaddr = VK_ppaddr[OP_ITER];
        leave_->type = OP_LEAVELOOP;
        leave_->ppaddr = VK_ppaddr[OP_LEAVELOOP];
    }
    void TearDown() override {
        Vesk_safesysfree(loop_);
        Vesk_safesysfree(iter_);
        Vesk_safesysfree(leave_);
        // The globals go back before pad_ is released, so they do not point into a freed array.
        VK_comppad = saved_comppad_;
        VK_curpad = saved_curpad_;
        SvREFCNT_dec((SV*)pad_);
        for (SV* sv : made_)
            SvREFCNT_dec(sv);
        Interp::TearDown();
    }

    // The reference belongs to made_ and is dropped in TearDown, so a value may serve as operand
    // in several runs.
    SV* pv(const char* s) {
        SV* const sv = Vesk_newSVpvn(s, strlen(s));
        made_.push_back(sv);
        return sv;
    }

    // Runs the loop over `operands` (a list, or one array with `stacked`),
    // calling `body` with the loop variable on each pass; returns the
    // passes' values as strings ("?" for an undefined one).
    template <class Body>
    std::vector<std::string> run(const std::vector<SV*>& operands, bool stacked, bool reversed,
                                 Body body) {
        const U8 priv = reversed ? OPpITER_REVERSED : 0;
        loop_->private_ = priv;
        iter_->private_ = priv;
        // Flags are rebuilt on each call because one test runs the same ops in several modes; a
        // stacked flag left over would make a list run look like an array run.
        loop_->flags = (U8)(OPf_WANT_VOID | (stacked ? OPf_STACKED : 0));
        std::vector<std::string> seen;
        const int code = skel_test::catching([&] {
            VK_stack_sp = VK_stack_base;
            // The mark must precede the operands, as it is what separates the list from the rest
            // of the stack. An empty list leaves the mark at the top.
            PUSHMARK(VK_stack_sp);
            for (SV* sv : operands)
                *++VK_stack_sp = sv;
            VK_op = (OP*)loop_;
            VK_op->ppaddr();
            for (;;) {
                // The ops' return values are ignored, so VK_op has to be set by hand before each
                // call.
                VK_op = iter_;
                VK_op->ppaddr();
                // The iterator leaves its verdict on the stack; popping it on every pass keeps the
                // stack level. The verdict is compared by address with VK_sv_yes.
                SV* const more = *VK_stack_sp--;
                if (more != &VK_sv_yes)
                    break;
                SV* const var = VK_curpad[VAR];
                // For a hole the variable is a magical proxy, so its value has to be fetched
                // before SvOK can judge it.
                SvGETMAGIC(var);
                seen.push_back(SvOK(var) ? std::string(SvPV_nolen(var)) : "?");
                body(var);
            }
            VK_op = leave_;
            VK_op->ppaddr();
        });
        EXPECT_EQ(code, 0) << skel_test::last_error();
        // TearDown frees the ops, so the global must not keep pointing at one.
        VK_op = nullptr;
        return seen;
    }

    AV* pad_ = nullptr;
    AV* saved_comppad_ = nullptr;
    SV** saved_curpad_ = nullptr;
    LOOP* loop_ = nullptr;
    OP* iter_ = nullptr;
    OP* leave_ = nullptr;
    std::vector<SV*> made_;
};

using Strings = std::vector<std::string>;
auto nothing = [](SV*) {};

TEST_F(Foreach, ListAndArrayPassesRunForwardAndReversed) {
    AV* const av = (AV*)Vesk_newSV_type(SVt_PVAV);
    made_.push_back((SV*)av);
    for (const char* s : {"x", "y", "z"})
        Vesk_av_push(av, Vesk_newSVpvn(s, 1));
    const std::vector<SV*> list = {pv("a"), pv("b"), pv("c")};
    EXPECT_EQ(run(list, false, false, nothing), (Strings{"a", "b", "c"}));
    EXPECT_EQ(run(list, false, true, nothing), (Strings{"c", "b", "a"}));
    EXPECT_EQ(run({(SV*)av}, true, false, nothing), (Strings{"x", "y", "z"}));
    EXPECT_EQ(run({(SV*)av}, true, true, nothing), (Strings{"z", "y", "x"}));
    EXPECT_EQ(run({}, false, true, nothing), Strings{}) << "an empty list runs no pass";
}

TEST_F(Foreach, TheVariableAliasesElementsAndAHoleIsCreatedOnAssignment) {
    AV* const av = (AV*)Vesk_newSV_type(SVt_PVAV);
    made_.push_back((SV*)av);
    Vesk_av_store(av, 0, Vesk_newSVpvn("p", 1));
    // Index 1 is left unset between 0 and 2, so the reversed pass visits r, the hole, then p.
    Vesk_av_store(av, 2, Vesk_newSVpvn("r", 1));
    const auto seen = run({(SV*)av}, true, true, [](SV* var) {
        Vesk_sv_setpvn(var, "new", 3);
        // Set magic carries the assignment from the proxy to the array; for the hole, this is what
        // creates the element.
        SvSETMAGIC(var);
    });
    EXPECT_EQ(seen, (Strings{"r", "?", "p"}));
    for (I32 i = 0; i <= 2; i++) {
        // Fetching without the create flag means a non-null element 1 was made by the loop and not
        // by this check.
        SV** const svp = Vesk_av_fetch(av, i, false);
        ASSERT_TRUE(svp && *svp) << "element " << i;
        EXPECT_EQ(std::string(SvPV_nolen(*svp)), "new") << "element " << i;
    }
    EXPECT_FALSE(SvOK(VK_curpad[VAR])) << "the loop variable's own value comes back after the loop";
}

}  // namespace

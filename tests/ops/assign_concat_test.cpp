/* Scalar assignment and concatenation, run one op at a time on a
 * hand-built stack and pad. */
#include <string>

#include "op_fixture.h"

namespace {
using namespace skel_test;
using namespace ops_test;

/* A binary op; operands are pushed left then right, the op runs, and the
 * stack is left for checks. */
class BinOp : public OneOp<BINOP> {
protected:
    /* Runs the op on (left, right); returns the single result, or null when
     * it died (the message is in last_error()). */
    SV* run(SV* left, SV* right) {
        // The stack is reset to its base on each run, so a test may call run() more than once with
        // one op record. Pushes increment first: left lands in base + 1 and right in base + 2, and
        // the op must leave its result in base + 1.
        VK_stack_sp = VK_stack_base;
        *++VK_stack_sp = left;
        *++VK_stack_sp = right;
        VK_op = (OP*)op_;
        // The result is picked up inside the callback, straight after the op returns. When the op
        // dies that line is never reached, and the stack is not read at all.
        SV* result = nullptr;
        const int code = catching([&] {
            VK_op->ppaddr();
            EXPECT_EQ(VK_stack_sp, VK_stack_base + 1) << "one result replaces two operands";
            result = *VK_stack_sp;
        });
        // VK_op is a global that points at the fixture's record, which TearDown frees, so it is
        // cleared on both the normal and the died path.
        VK_op = nullptr;
        return code ? nullptr : result;
    }
};

TEST_F(BinOp, SassignCopiesTheValueIntoTheTargetAndYieldsTheTarget) {
    make(OP_SASSIGN);
    SV* value = Vesk_newSVpvn("a", 1);
    SV* target = Vesk_newSViv(7);
    EXPECT_EQ(run(value, target), target);
    EXPECT_EQ(str(target), "a");
    EXPECT_EQ(str(value), "a") << "the value is copied, not moved";
    Vesk_sv_setpvn(value, "b", 1);
    EXPECT_EQ(str(target), "a") << "the copy is independent of the value";
    SvREFCNT_dec(value);
    SvREFCNT_dec(target);
}

// The flag swaps the roles of the two slots: the target is now the lower operand and the value the
// upper one, which is why run() gets them in the opposite order from the test above.
TEST_F(BinOp, SassignBackwardsTakesTheValueFromTheTop) {
    make(OP_SASSIGN, 0, OPpASSIGN_BACKWARDS);
    SV* target = Vesk_newSV(0);
    SV* value = Vesk_newSViv(42);
    EXPECT_EQ(run(target, value), target);
    EXPECT_EQ(SvIV(target), 42);
    SvREFCNT_dec(value);
    SvREFCNT_dec(target);
}

// Both slots hold the same pointer, so clearing or freeing the target's string before reading the
// value would lose "same".
TEST_F(BinOp, SassignOfAValueToItselfChangesNothing) {
    make(OP_SASSIGN);
    SV* sv = Vesk_newSVpvn("same", 4);
    EXPECT_EQ(run(sv, sv), sv);
    EXPECT_EQ(str(sv), "same");
    SvREFCNT_dec(sv);
}

TEST_F(BinOp, SassignToAReadOnlyTargetDies) {
    make(OP_SASSIGN);
    SV* value = Vesk_newSViv(1);
    EXPECT_EQ(run(value, &VK_sv_undef), nullptr);
    EXPECT_NE(last_error().find("Modification of a read-only value attempted"),
              std::string::npos) << last_error();
    // The shared undef is used all over the interpreter, so the refusal has to come before
    // anything is written to it.
    EXPECT_FALSE(SvOK(&VK_sv_undef));
    SvREFCNT_dec(value);
}

// Both taint flags are globals. The first run shows that the assignment clears VK_tainted while
// VK_tainting is on, the second that it does not touch it while VK_tainting is off. The checks are
// EXPECTs, so a failure still reaches the lines that restore the flags.
TEST_F(BinOp, SassignOfAnUntaintedValueDropsTaintSeenEarlierInTheStatement) {
    make(OP_SASSIGN);
    SV* value = Vesk_newSViv(1);
    SV* target = Vesk_newSV(0);
    const bool saved = VK_tainting;
    VK_tainting = true;
    VK_tainted = true;
    run(value, target);
    EXPECT_FALSE(VK_tainted);
    /* Without taint checks the flag is left alone. */
    VK_tainting = false;
    VK_tainted = true;
    run(value, target);
    EXPECT_TRUE(VK_tainted);
    VK_tainted = false;
    VK_tainting = saved;
    SvREFCNT_dec(value);
    SvREFCNT_dec(target);
}

TEST_F(BinOp, ConcatJoinsIntoThePadTarget) {
    make(OP_CONCAT);
    SV* a = Vesk_newSVpvn("a", 1);
    SV* b = Vesk_newSViv(12);
    // Without OPf_STACKED the result goes to the value in pad slot 1 and both operands stay as
    // they were. The integer 12 is turned into its digits first, giving "a" + "12".
    EXPECT_EQ(run(a, b), targ());
    EXPECT_EQ(str(targ()), "a12");
    EXPECT_EQ(str(a), "a");
    SvREFCNT_dec(a);
    SvREFCNT_dec(b);
}

TEST_F(BinOp, AppendingAssignmentExtendsTheLeftOperand) {
    /* my $x = "a"; $x = $x . "b" compiles to an append onto $x. */
    make(OP_CONCAT, OPf_STACKED);
    SV* x = Vesk_newSVpvn("a", 1);
    SV* b = Vesk_newSVpvn("b", 1);
    EXPECT_EQ(run(x, b), x);
    EXPECT_EQ(str(x), "ab");
    // Here the source is the buffer that is growing. The two bytes of "ab" must be measured before
    // the append and read from wherever the buffer lies after it has grown, or the result would
    // not be "abab".
    EXPECT_EQ(run(x, x), x) << "a value appended to itself";
    EXPECT_EQ(str(x), "abab");
    SvREFCNT_dec(x);
    SvREFCNT_dec(b);
}

TEST_F(BinOp, ConcatIntoItsRightOperandKeepsTheOldValue) {
    /* $y = "pre" . $y with the target compiled onto $y. */
    make(OP_CONCAT);
    SV* left = Vesk_newSVpvn("pre", 3);
    SV* y = Vesk_newSVpvn("-old", 4);
    // The fixture's own target is released and y takes its slot. The extra count is for the pad:
    // TearDown drops one reference and the end of this test the other, so leaving out the
    // increment would free y twice.
    SvREFCNT_dec(pad_[TARG]);
    pad_[TARG] = SvREFCNT_inc(y);
    EXPECT_EQ(run(left, y), y);
    // Copying "pre" into the target first would overwrite "-old" before it had been read, as
    // target and right operand are one value.
    EXPECT_EQ(str(y), "pre-old");
    SvREFCNT_dec(left);
    SvREFCNT_dec(y);
}

TEST_F(BinOp, ConcatOfAValueWithItselfIntoThePadTarget) {
    make(OP_CONCAT);
    SV* s = Vesk_newSVpvn("ab", 2);
    EXPECT_EQ(run(s, s), targ());
    EXPECT_EQ(str(targ()), "abab");
    SvREFCNT_dec(s);
}

TEST_F(BinOp, AppendingToAnUndefinedValueWarnsOnlyWhenAppendingItself) {
    make(OP_CONCAT, OPf_STACKED);
    const U8 saved = VK_dowarn;
    VK_dowarn = G_WARN_ON;
    SV* x = Vesk_newSV(0);
    SV* a = Vesk_newSVpvn("a", 1);
    // Each run has its own capture, so a warning is counted against the run that caused it.
    testing::internal::CaptureStderr();
    run(x, a);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << "an undefined left with another right is silent";
    EXPECT_EQ(str(x), "a");

    SV* u = Vesk_newSV(0);
    testing::internal::CaptureStderr();
    run(u, u);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Use of uninitialized value"), std::string::npos) << err;
    // Searching from index 1 skips a match at index 0. The check therefore passes only if the
    // first warning opens the captured text and no second one follows.
    EXPECT_EQ(err.find("Use of uninitialized value", 1), std::string::npos) << "warns once";
    EXPECT_TRUE(SvPOK(u));
    EXPECT_EQ(str(u), "");
    VK_dowarn = saved;
    SvREFCNT_dec(x);
    SvREFCNT_dec(a);
    SvREFCNT_dec(u);
}

// Each row joins one flagged string with one plain byte string. Byte 0xE9 becomes the two bytes C3
// A9 when it is upgraded, so each result has 3 + 2 = 5 bytes, whichever side needed the upgrade
// and whether the op appends or writes to the pad.
TEST_F(BinOp, ConcatUpgradesTheByteSideWhenTheOtherIsUtf8) {
    const std::string smiley = "\xE2\x98\xBA";   /* U+263A */
    const std::string e_acute_byte = "\xE9";     /* byte 0xE9, Latin-1 e-acute */
    struct Case {
        const char* what;
        U8 flags;
        bool left_utf8;
        std::string left, right, expect;
    } cases[] = {
        {"utf8 . bytes", 0, true, smiley, e_acute_byte, smiley + "\xC3\xA9"},
        {"bytes . utf8", 0, false, e_acute_byte, smiley, "\xC3\xA9" + smiley},
        {"utf8 .= bytes", OPf_STACKED, true, smiley, e_acute_byte, smiley + "\xC3\xA9"},
        {"bytes .= utf8", OPf_STACKED, false, e_acute_byte, smiley, "\xC3\xA9" + smiley},
    };
    for (const Case& c : cases) {
        make(OP_CONCAT, c.flags);
        SV* l = Vesk_newSVpvn(c.left.data(), c.left.size());
        SV* r = Vesk_newSVpvn(c.right.data(), c.right.size());
        SvUTF8_on(c.left_utf8 ? l : r);
        SV* result = run(l, r);
        // This is an ASSERT because the checks below look inside the result, which is null if the
        // op died.
        ASSERT_NE(result, nullptr) << c.what;
        EXPECT_TRUE(SvUTF8(result)) << c.what;
        EXPECT_EQ(str(result), c.expect) << c.what;
        // Only the "utf8 . bytes" row is left out. In "utf8 .= bytes" the right operand must still
        // be 1 byte long, although 2 bytes were appended on its behalf.
        if (!c.left_utf8 || c.flags) {
            EXPECT_EQ(SvCUR(r), c.right.size()) << c.what << ": the right operand is untouched";
        }
        SvREFCNT_dec(l);
        SvREFCNT_dec(r);
    }
}

TEST_F(BinOp, AppendUnderTheBytesHintCarriesNoUtf8Flag) {
    make(OP_CONCAT, OPf_STACKED);
    SV* l = Vesk_newSVpvn("\xE2\x98\xBA", 3);
    SvUTF8_on(l);
    SV* r = Vesk_newSVpvn("\xE9", 1);
    const U32 saved = VK_curcop->hints;
    // The hint is set on the current statement, which is the fixture's copy, and is put back
    // before the ASSERT, since a failing ASSERT leaves the test at once.
    VK_curcop->hints |= HINT_BYTES;
    SV* result = run(l, r);
    VK_curcop->hints = saved;
    ASSERT_EQ(result, l);
    // The joined bytes E2 98 BA E9 are not valid UTF-8, because E9 would start a sequence that
    // never continues. The flag that l had before must therefore go.
    EXPECT_FALSE(SvUTF8(l));
    EXPECT_EQ(str(l), "\xE2\x98\xBA\xE9") << "bytes are joined as they are";
    SvREFCNT_dec(l);
    SvREFCNT_dec(r);
}

TEST_F(BinOp, ConcatIntoAReadOnlyTargetDies) {
    make(OP_CONCAT, OPf_STACKED);
    SV* r = Vesk_newSVpvn("x", 1);
    // With OPf_STACKED the left operand is also the target, so the shared true value is what the
    // op would have to modify.
    EXPECT_EQ(run(&VK_sv_yes, r), nullptr);
    EXPECT_NE(last_error().find("Modification of a read-only value attempted"),
              std::string::npos) << last_error();
    SvREFCNT_dec(r);
}

}  // namespace

namespace {
using namespace skel_test;
using namespace ops_test;

// OPf_STACKED is not set here, so the op has to notice for itself that the pad target and the left
// operand are the same value. Clearing the target before reading the left side would give "b"
// instead of "ab". The pad slot is taken over as in the test for the right operand.
TEST_F(BinOp, ConcatWhoseLexicalTargetIsItsLeftOperandAppends) {
    /* $x = $x . "b" with the target compiled onto $x. */
    make(OP_CONCAT, 0, OPpTARGET_MY);
    SV* x = Vesk_newSVpvn("a", 1);
    SvREFCNT_dec(pad_[TARG]);
    pad_[TARG] = SvREFCNT_inc(x);
    SV* b = Vesk_newSVpvn("b", 1);
    EXPECT_EQ(run(x, b), x);
    EXPECT_EQ(str(x), "ab");
    SvREFCNT_dec(x);
    SvREFCNT_dec(b);
}

}  // namespace

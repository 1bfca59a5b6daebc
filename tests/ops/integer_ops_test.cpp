/* Integer-pragma arithmetic, comparison and bitwise ops, the string
 * bitwise engine and the study tables: scripts reach them only through
 * pragmas and consumers that are not linked yet, so they run here one op
 * at a time. */
#include <string>

#include "op_fixture.h"

namespace {
using namespace skel_test;
using namespace ops_test;

// Results are compared as text, so one table can hold numbers, the empty string of a false
// comparison and death messages. The "died: " prefix keeps a failed op apart from an op that
// returned an empty string.
class IntegerOp : public OneOp<BINOP> {
protected:
    /* Runs the op on (left, right); returns the result as a string, or
     * "died: " and the message. */
    std::string run(unsigned type, SV* left, SV* right, U8 flags = 0, U8 priv = 0) {
        make(type, flags, priv);
        VK_stack_sp = VK_stack_base;
        *++VK_stack_sp = left;
        *++VK_stack_sp = right;
        VK_op = (OP*)op_;
        std::string out;
        const int code = catching([&] {
            // The result is turned into a string inside the callback, so it is read only when the
            // op returned normally.
            VK_op->ppaddr();
            EXPECT_EQ(VK_stack_sp, VK_stack_base + 1) << "one result replaces two operands";
            out = str(*VK_stack_sp);
        });
        VK_op = nullptr;
        return code ? "died: " + last_error() : out;
    }
    // Operands are given as strings so that the ops also have to convert them, including fractions
    // and values above the signed range.
    SV* num(const char* text) { return pv(text); }
};

struct IntCase {
    unsigned type;
    const char* left;
    const char* right;
    const char* expected;
};

TEST_F(IntegerOp, ArithmeticWrapsAndTruncates) {
    // Operands are cut to integers before the operation: 3.7 + 1.6 is 3 + 1 = 4, not 5. 4294967296
    // squared is 2^64, which leaves 0 in 64 bits. Division truncates toward zero, so -7 / 2 is -3,
    // and the remainder takes the sign of the left operand. The quotient of the lowest integer and
    // -1 does not fit, and plain C++ division leaves that case undefined, so it has rows of its
    // own for divide and modulo.
    const IntCase cases[] = {
        {OP_I_ADD, "9223372036854775807", "1", "-9223372036854775808"},
        {OP_I_ADD, "3.7", "1.6", "4"},
        {OP_I_SUBTRACT, "-9223372036854775808", "1", "9223372036854775807"},
        {OP_I_MULTIPLY, "4294967296", "4294967296", "0"},
        {OP_I_MULTIPLY, "-3", "7", "-21"},
        {OP_I_DIVIDE, "7", "2", "3"},
        {OP_I_DIVIDE, "-7", "2", "-3"},
        {OP_I_DIVIDE, "-9223372036854775808", "-1", "-9223372036854775808"},
        {OP_I_MODULO, "-7", "3", "-1"},
        {OP_I_MODULO, "7", "-3", "1"},
        {OP_I_MODULO, "-9223372036854775808", "-1", "0"},
        {OP_I_ADD, "18446744073709551615", "0", "-1"},
    };
    for (const IntCase& c : cases)
        EXPECT_EQ(run(c.type, num(c.left), num(c.right)), c.expected)
            << VK_op_name[c.type] << " " << c.left << ", " << c.right;
}

TEST_F(IntegerOp, ZeroDivisorsDie) {
    // Calling rfind with position 0 matches only at the start, so this tests a prefix and ignores
    // whatever the message adds after it.
    EXPECT_EQ(run(OP_I_DIVIDE, iv(1), iv(0)).rfind("died: Illegal division by zero", 0), 0u);
    EXPECT_EQ(run(OP_I_MODULO, iv(1), iv(0)).rfind("died: Illegal modulus zero", 0), 0u);
}

TEST_F(IntegerOp, ComparisonsUseTheSignedForms) {
    // 18446744073709551615 has all 64 bits set and reads as -1 when signed, so it is less than 0
    // and equal to "-1". "1.9" is cut to 1 and so does not differ from "1". A false result is the
    // empty string, while the three-way form gives -1, 0 or 1.
    const IntCase cases[] = {
        {OP_I_LT, "18446744073709551615", "0", "1"},
        {OP_I_EQ, "18446744073709551615", "-1", "1"},
        {OP_I_NE, "1.9", "1", ""},
        {OP_I_GE, "-2", "-2", "1"},
        {OP_I_GT, "-2", "-1", ""},
        {OP_I_LE, "5", "4", ""},
        {OP_I_NCMP, "-5", "3", "-1"},
        {OP_I_NCMP, "3", "3", "0"},
        {OP_I_NCMP, "18446744073709551615", "0", "-1"},
    };
    for (const IntCase& c : cases)
        EXPECT_EQ(run(c.type, num(c.left), num(c.right)), c.expected)
            << VK_op_name[c.type] << " " << c.left << ", " << c.right;
}

TEST_F(IntegerOp, AddAssignToUndefCountsAsZeroButMultiplyAssignConverts) {
    SV* a = undef();
    // OPf_STACKED makes the left operand the target, so a itself must hold 1 afterwards.
    EXPECT_EQ(run(OP_I_ADD, a, iv(1), OPf_STACKED), "1");
    EXPECT_EQ(SvIV(a), 1) << "the assignment form writes the left operand";
    SV* b = undef();
    // The product 0 * 2 must come out as a real "0" and not as an empty or undefined value.
    EXPECT_EQ(run(OP_I_MULTIPLY, b, iv(2), OPf_STACKED), "0");
}

TEST_F(IntegerOp, BitwiseOpsUnderTheIntegerHintAreSigned) {
    struct BitCase {
        unsigned type;
        U8 priv;
        IV left, right;
        const char* expected;
    };
    // A priv of 1 selects the signed form. -8 shifted right by 1 is -4 when signed; unsigned it is
    // (2^64 - 8) / 2 = 9223372036854775804. Shifting 1 left by 64 is expected to give 1, as if the
    // count were taken modulo 64.
    const BitCase cases[] = {
        {OP_BIT_AND, 1, -1, -2, "-2"},
        {OP_BIT_AND, 0, -1, 255, "255"},
        {OP_RIGHT_SHIFT, 1, -8, 1, "-4"},
        {OP_RIGHT_SHIFT, 0, -8, 1, "9223372036854775804"},
        {OP_LEFT_SHIFT, 0, 1, 64, "1"},
        {OP_LEFT_SHIFT, 1, -1, 63, "-9223372036854775808"},
    };
    for (const BitCase& c : cases) {
        EXPECT_EQ(run(c.type, iv(c.left), iv(c.right), 0, c.priv), c.expected)
            << VK_op_name[c.type] << " " << c.left << ", " << c.right << " hint " << (int)c.priv;
    }
}

TEST_F(IntegerOp, StringOrIntoItsRightOperandReadsItFirst) {
    SV* l = pv("123");
    SV* r = pv("4");
    // r is both destination and right operand. '1' (0x31) or '4' (0x34) is 0x35, which is '5', and
    // the tail "23" comes from l. Storing l into r before the '4' was read would lose it.
    Vesk_do_vop(OP_BIT_OR, r, l, r);
    EXPECT_EQ(str(r), "523") << "the longer operand's tail follows the combined part";
    SV* a = pv("abc");
    // The destination is the longer operand this time and has to shrink from 3 bytes to 2. Each
    // letter has bit 0x20 set, so combining it with a space by "and" leaves a space.
    Vesk_do_vop(OP_BIT_AND, a, a, pv("  "));
    EXPECT_EQ(str(a), "  ") << "and keeps the shorter length";
}

TEST_F(IntegerOp, NegationWrapsAtTheMostNegativeInteger) {
    // Negation takes one operand, so the stack is built by hand here instead of through run(),
    // which pushes two. 2^63 does not fit in a signed 64-bit integer, so the value wraps back to
    // itself.
    make(OP_I_NEGATE);
    VK_stack_sp = VK_stack_base;
    *++VK_stack_sp = num("-9223372036854775808");
    VK_op = (OP*)op_;
    VK_op->ppaddr();
    VK_op = nullptr;
    EXPECT_EQ(str(*VK_stack_sp), "-9223372036854775808");
}

class Study : public OneOp<UNOP> {
protected:
    /* Each test has a fresh interpreter: the value an earlier one studied
     * is gone with it. */
    void SetUp() override {
        OneOp<UNOP>::SetUp();
        // Freed memory is reused, so a pointer left by an earlier test could equal the address of
        // a new value that was never studied.
        VK_lastscream = nullptr;
    }
    SV* study(SV* sv) {
        make(OP_STUDY);
        VK_stack_sp = VK_stack_base;
        *++VK_stack_sp = sv;
        VK_op = (OP*)op_;
        VK_op->ppaddr();
        VK_op = nullptr;
        return *VK_stack_sp;
    }
};

TEST_F(Study, TablesLinkEachByteToItsNextOccurrence) {
    // The first table is indexed by byte and gives its first position, or -1 if it does not occur.
    // The second is indexed by position and gives the distance to the next occurrence. For the a's
    // at 0 and 3 this means 0 + 3 = 3, then 3 - 3 = 0. A next occurrence can never be at position
    // 0, so a sum of 0 marks the end of the chain.
    SV* s = pv("abcab");
    EXPECT_EQ(study(s), &VK_sv_yes);
    EXPECT_EQ(VK_screamfirst[(unsigned char)'a'], 0);
    EXPECT_EQ(VK_screamnext[0], 3) << "the next a is 3 bytes on";
    EXPECT_EQ(VK_screamnext[3], -3) << "position plus entry is 0 at the last a";
    EXPECT_EQ(VK_screamfirst[(unsigned char)'c'], 2);
    EXPECT_EQ(VK_screamfirst[(unsigned char)'z'], -1);
    EXPECT_TRUE(SvFLAGS(s) & SVp_SCREAM);
    EXPECT_EQ(study(s), &VK_sv_yes) << "an unchanged string is current at once";
}

TEST_F(Study, EmptyNumericAndWideStringsAreNotStudied) {
    EXPECT_EQ(study(pv("")), &VK_sv_no);
    EXPECT_EQ(study(iv(12345)), &VK_sv_no);
    // These two bytes encode the single character U+0100. The flag has to be set before the study,
    // as it is what makes the string wide.
    SV* wide = pv("\xc4\x80");
    SvUTF8_on(wide);
    EXPECT_EQ(study(wide), &VK_sv_no);
}

TEST_F(Study, AssigningTheStudiedStringInvalidatesItsTables) {
    SV* s = pv("hello");
    study(s);
    Vesk_sv_setpvn(s, "otto", 4);
    // The set magic is run after the new bytes are in place, as in an ordinary assignment, and the
    // flag is checked only after both steps.
    SvSETMAGIC(s);
    EXPECT_FALSE(SvFLAGS(s) & SVp_SCREAM);
    EXPECT_EQ(study(s), &VK_sv_yes);
    // In "hello" the first o was at 4. Finding 0 here, with the next one 3 bytes on, shows that
    // the tables were built again for "otto".
    EXPECT_EQ(VK_screamfirst[(unsigned char)'o'], 0);
    EXPECT_EQ(VK_screamnext[0], 3);
}

}  // namespace

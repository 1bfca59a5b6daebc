/* Dereferences under strict refs, which scripts cannot switch on yet: a
 * string or an undefined value used as a container dies naming the kind,
 * and a long name is cut in the message. */
#include <string>

#include "op_fixture.h"

namespace {
using namespace skel_test;
using namespace ops_test;

class Deref : public OneOp<UNOP> {
protected:
    /* Runs the op on one operand; the message it died with, or "" when it
     * did not die. */
    std::string died(unsigned type, SV* operand, U8 flags, U8 priv) {
        make(type, flags, priv);
        VK_stack_sp = VK_stack_base;
        *++VK_stack_sp = operand;
        VK_op = (OP*)op_;
        const int code = catching([&] { VK_op->ppaddr(); });
        VK_op = nullptr;
        return code ? last_error() : std::string();
    }
};

struct StrictCase {
    unsigned type;
    const char* name;   /* null: an undefined operand */
    U8 flags;
    const char* message_start;
};

TEST_F(Deref, StrictRefsRejectsNamesAndUndefinedValues) {
    const StrictCase cases[] = {
        {OP_RV2AV, "foo", OPf_WANT_LIST,
         "Can't use string (\"foo\") as an ARRAY ref while \"strict refs\" in use"},
        {OP_RV2HV, "foo", OPf_WANT_LIST,
         "Can't use string (\"foo\") as a HASH ref while \"strict refs\" in use"},
        {OP_RV2SV, "foo", OPf_WANT_SCALAR,
         "Can't use string (\"foo\") as a SCALAR ref while \"strict refs\" in use"},
        {OP_RV2GV, "foo", OPf_WANT_SCALAR,
         "Can't use string (\"foo\") as a symbol ref while \"strict refs\" in use"},
        {OP_RV2AV, "abcdefghijklmnopqrstuvwxyz0123456789ABCD", OPf_WANT_LIST,
         "Can't use string (\"abcdefghijklmnopqrstuvwxyz012345\"...) as an ARRAY ref"},
        {OP_RV2AV, "abcdefghijklmnopqrstuvwxyz012345", OPf_WANT_LIST,
         "Can't use string (\"abcdefghijklmnopqrstuvwxyz012345\") as an ARRAY ref"},
        {OP_RV2AV, nullptr, OPf_WANT_LIST, "Can't use an undefined value as an ARRAY reference"},
        {OP_RV2SV, nullptr, OPf_WANT_SCALAR, "Can't use an undefined value as a SCALAR reference"},
        {OP_RV2GV, nullptr, OPf_WANT_SCALAR, "Can't use an undefined value as a symbol reference"},
    };
    for (const StrictCase& c : cases) {
        SV* operand = c.name ? pv(c.name) : undef();
        const std::string msg = died(c.type, operand, c.flags, OPpSTRICT_REFS);
        EXPECT_EQ(msg.rfind(c.message_start, 0), 0u)
            << VK_op_name[c.type] << " of " << (c.name ? c.name : "undef") << ": " << msg;
    }
}

TEST_F(Deref, AnUndefinedValueInRvalueListContextIsAnEmptyList) {
    EXPECT_EQ(died(OP_RV2AV, undef(), OPf_WANT_LIST, 0), "");
    EXPECT_EQ(VK_stack_sp, VK_stack_base) << "the operand is popped";
    EXPECT_EQ(died(OP_RV2AV, undef(), OPf_WANT_SCALAR, 0), "");
    EXPECT_EQ(*VK_stack_sp, &VK_sv_undef);
}

TEST_F(Deref, LocalizingThroughAReferenceDies) {
    AV* av = (AV*)keep(Vesk_newSV_type(SVt_PVAV));
    SV* ref = keep(Vesk_newRV((SV*)av));
    const std::string msg = died(OP_RV2AV, ref, OPf_WANT_LIST | OPf_MOD, OPpLVAL_INTRO);
    EXPECT_EQ(msg.rfind("Can't localize through a reference", 0), 0u) << msg;
}

}  // namespace

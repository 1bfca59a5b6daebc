/* The truth test and the short-circuit bodies, run one op at a time. */
#include <cmath>
#include <functional>

#include "support/interp_fixture.h"

namespace {
using namespace skel_test;

/* A LOGOP as the logical constructors make it: `other` is the branch. */
struct Logop {
    LOGOP* op;
    OP* other;
    explicit Logop(unsigned type) {
        op = (LOGOP*)Vesk_safesyscalloc(1, sizeof(LOGOP));
        op->type = type;
        op->ppaddr = VK_ppaddr[type];
        other = Vesk_newOP(OP_NULL, 0);
        op->other = other;
        op->next = Vesk_newOP(OP_NULL, 0);
    }
    ~Logop() {
        Vesk_op_free(other);
        Vesk_op_free(op->next);
        Vesk_safesysfree(op);
    }
    /* Runs the op with sv on the stack; returns the op it continues at. */
    OP* run(SV* sv) {
        VK_stack_sp = VK_stack_base;
        *++VK_stack_sp = sv;
        VK_op = (OP*)op;
        OP* next = VK_op->ppaddr();
        VK_op = nullptr;
        return next;
    }
};

struct TruthCase {
    const char* what;
    std::function<SV*()> make;
    bool truth;
};

TEST_F(Interp, TruthTableOfTheConditionalOps) {
    const TruthCase cases[] = {
        {"\"0.0\"", [] { return Vesk_newSVpvn("0.0", 3); }, true},
        {"\"00\"", [] { return Vesk_newSVpvn("00", 2); }, true},
        {"\" \"", [] { return Vesk_newSVpvn(" ", 1); }, true},
        {"\"\"", [] { return Vesk_newSVpvn("", 0); }, false},
        {"\"0\"", [] { return Vesk_newSVpvn("0", 1); }, false},
        {"\"a\"", [] { return Vesk_newSVpvn("a", 1); }, true},
        {"undef", [] { return Vesk_newSV(0); }, false},
        {"0.0", [] { return Vesk_newSVnv(0.0); }, false},
        {"-0.0", [] { return Vesk_newSVnv(-0.0); }, false},
        {"0.5", [] { return Vesk_newSVnv(0.5); }, true},
        {"0", [] { return Vesk_newSViv(0); }, false},
        {"-1", [] { return Vesk_newSViv(-1); }, true},
    };
    Logop cond(OP_COND_EXPR);
    for (const auto& c : cases) {
        SV* sv = c.make();
        OP* next = cond.run(sv);
        EXPECT_EQ(next == cond.other, c.truth) << c.what;
        EXPECT_EQ(VK_stack_sp, VK_stack_base) << "cond_expr pops its condition";
        SvREFCNT_dec(sv);
    }
    /* A null pointer is false. */
    EXPECT_NE(cond.run(nullptr), cond.other);
}

TEST_F(Interp, ShortCircuitOpsKeepOrPopTheirLeftOperand) {
    SV* yes = Vesk_newSViv(1);
    SV* no = Vesk_newSViv(0);
    SV* undef = Vesk_newSV(0);
    struct Case {
        unsigned type;
        SV* value;
        bool branches;   /* continues at `other` */
        int depth;       /* values left on the stack */
    } cases[] = {
        {OP_AND, yes, true, 0},       {OP_AND, no, false, 1},
        {OP_ANDASSIGN, yes, true, 1}, {OP_ANDASSIGN, no, false, 1},
        {OP_OR, yes, false, 1},       {OP_OR, no, true, 0},
        {OP_ORASSIGN, yes, false, 1}, {OP_ORASSIGN, no, true, 1},
        {OP_DOR, no, false, 1},       {OP_DOR, undef, true, 0},
        {OP_DORASSIGN, undef, true, 1}, {OP_DORASSIGN, no, false, 1},
    };
    for (const auto& c : cases) {
        Logop op(c.type);
        OP* next = op.run(c.value);
        EXPECT_EQ(next == op.other, c.branches) << VK_op_name[c.type];
        EXPECT_EQ(VK_stack_sp - VK_stack_base, c.depth) << VK_op_name[c.type];
    }
    VK_stack_sp = VK_stack_base;
    SvREFCNT_dec(yes);
    SvREFCNT_dec(no);
    SvREFCNT_dec(undef);
}

TEST_F(Interp, DefinedReplacesItsOperandByYesOrNo) {
    /* Made by hand: its check routine belongs to the compiler. */
    OP* o = (OP*)Vesk_safesyscalloc(1, sizeof(UNOP));
    o->type = OP_DEFINED;
    o->ppaddr = VK_ppaddr[OP_DEFINED];
    AV* emptied = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_push(emptied, Vesk_newSViv(1));
    Vesk_av_clear(emptied);
    AV* fresh = (AV*)Vesk_newSV_type(SVt_PVAV);
    SV* undef = Vesk_newSV(0);
    SV* zero = Vesk_newSViv(0);
    struct { SV* sv; SV* expect; const char* what; } cases[] = {
        {undef, &VK_sv_no, "undef"},
        {zero, &VK_sv_yes, "0"},
        {(SV*)emptied, &VK_sv_yes, "an emptied array keeps its storage"},
        {(SV*)fresh, &VK_sv_no, "an array never filled"},
        {nullptr, &VK_sv_no, "null"},
    };
    for (auto& c : cases) {
        VK_stack_sp = VK_stack_base;
        *++VK_stack_sp = c.sv;
        VK_op = o;
        VK_op->ppaddr();
        EXPECT_EQ(*VK_stack_sp, c.expect) << c.what;
    }
    VK_stack_sp = VK_stack_base;
    VK_op = nullptr;
    Vesk_safesysfree(o);
    SvREFCNT_dec(emptied);
    SvREFCNT_dec(fresh);
    SvREFCNT_dec(undef);
    SvREFCNT_dec(zero);
}

TEST_F(Interp, OnceRunsTheInitialisationWhileThePadValueIsStale) {
    AV* pad = (AV*)Vesk_newSV_type(SVt_PVAV);
    SV* var = Vesk_newSV(0);
    SvFLAGS(var) |= SVs_PADMY | SVs_PADSTALE;
    Vesk_av_store(pad, 1, var);
    AV* saved_comppad = VK_comppad;
    SV** saved_curpad = VK_curpad;
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    Logop once(OP_ONCE);
    once.op->targ = 1;
    EXPECT_EQ(once.run(nullptr), once.other);
    EXPECT_FALSE(SvPADSTALE(var));
    EXPECT_NE(once.run(nullptr), once.other);
    once.op->targ = 0;
    VK_stack_sp = VK_stack_base;
    VK_comppad = saved_comppad;
    VK_curpad = saved_curpad;
    SvREFCNT_dec(pad);
}

TEST_F(Interp, VivifyMakesAReferenceInPlaceAndRefusesReadOnlyValues) {
    SV* sv = Vesk_newSV(0);
    EXPECT_EQ(Vesk_vivify_ref(sv, OPpDEREF_AV), sv);
    ASSERT_TRUE(SvROK(sv));
    EXPECT_EQ(SvTYPE(SvRV(sv)), SVt_PVAV);
    SvREFCNT_dec(sv);
    SV* ro = Vesk_newSV(0);
    SvREADONLY_on(ro);
    int code = catching([&] { Vesk_vivify_ref(ro, OPpDEREF_HV); });
    EXPECT_EQ(code, JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("Modification of a read-only value attempted"), std::string::npos);
    SvREADONLY_off(ro);
    SvREFCNT_dec(ro);
}

}  // namespace

namespace {
using namespace skel_test;

/* An op of a type with nothing but the bits the class rules read. */
OP fake(unsigned type, U8 flags, U8 priv) {
    OP o{};
    o.type = type;
    o.flags = flags;
    o.private_ = priv;
    return o;
}

TEST(OpClass, MixedClassCodesAreResolvedByTheOpsBits) {
    struct { OP op; int cls; const char* what; } cases[] = {
        {fake(OP_NULL, 0, 0), OPc_BASEOP, "null without kids"},
        {fake(OP_NULL, OPf_KIDS, 0), OPc_UNOP, "null with kids"},
        {fake(OP_SASSIGN, OPf_KIDS, 0), OPc_BINOP, "sassign"},
        {fake(OP_SASSIGN, OPf_KIDS, OPpASSIGN_BACKWARDS), OPc_UNOP, "backwards sassign"},
        {fake(OP_AELEMFAST, 0, 0), OPc_SVOP, "aelemfast on a glob"},
        {fake(OP_AELEMFAST, OPf_SPECIAL, 0), OPc_BASEOP, "aelemfast on a lexical"},
        {fake(OP_TRANS, 0, 0), OPc_PVOP, "byte tr"},
        {fake(OP_TRANS, 0, OPpTRANS_TO_UTF), OPc_SVOP, "UTF-8 tr"},
        {fake(OP_SIN, 0, 0), OPc_BASEOP, "sin without operand"},
        {fake(OP_SIN, OPf_KIDS, 0), OPc_UNOP, "sin with operand"},
        {fake(OP_FTDIR, OPf_REF, 0), OPc_SVOP, "file test on a bare handle"},
        {fake(OP_FTDIR, 0, 0), OPc_BASEOP, "file test on _"},
        {fake(OP_FTDIR, OPf_KIDS, 0), OPc_UNOP, "file test on an expression"},
        {fake(OP_LAST, 0, 0), OPc_PVOP, "last LABEL"},
        {fake(OP_LAST, OPf_SPECIAL, 0), OPc_BASEOP, "last ()"},
        {fake(OP_GOTO, OPf_STACKED | OPf_KIDS, 0), OPc_UNOP, "computed goto"},
        {fake(OP_NEXTSTATE, 0, 0), OPc_COP, "nextstate"},
        {fake(OP_ENTERLOOP, 0, 0), OPc_LOOP, "enterloop"},
        {fake(OP_MATCH, 0, 0), OPc_PMOP, "match"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Vesk_op_class(&c.op), c.cls) << c.what;
}

TEST_F(Interp, PadsvMarksAMyForResetAndBoolkeysTestsKeys) {
    AV* pad = (AV*)Vesk_newSV_type(SVt_PVAV);
    SV* var = Vesk_newSViv(4);
    SvFLAGS(var) |= SVs_PADMY | SVs_PADSTALE;
    Vesk_av_store(pad, 1, var);
    AV* saved_comppad = VK_comppad;
    SV** saved_curpad = VK_curpad;
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    OP* o = Vesk_newOP(OP_PADSV, OPf_MOD | (OPpLVAL_INTRO << 8));
    o->targ = 1;
    ENTER;
    VK_op = o;
    VK_op->ppaddr();
    EXPECT_EQ(*VK_stack_sp, var);
    EXPECT_FALSE(SvPADSTALE(var)) << "the variable is live inside the scope";
    LEAVE;
    EXPECT_TRUE(SvPADSTALE(var)) << "and reset at its end";
    EXPECT_FALSE(SvOK(var));
    o->targ = 0;
    Vesk_op_free(o);

    HV* hv = (HV*)Vesk_newSV_type(SVt_PVHV);
    OP* bk = (OP*)Vesk_safesyscalloc(1, sizeof(UNOP));
    bk->type = OP_BOOLKEYS;
    bk->ppaddr = VK_ppaddr[OP_BOOLKEYS];
    VK_stack_sp = VK_stack_base;
    *++VK_stack_sp = (SV*)hv;
    VK_op = bk;
    VK_op->ppaddr();
    EXPECT_EQ(*VK_stack_sp, &VK_sv_no);
    hv_store(hv, "a", 1, Vesk_newSViv(1), 0);
    *VK_stack_sp = (SV*)hv;
    VK_op->ppaddr();
    EXPECT_EQ(*VK_stack_sp, &VK_sv_yes);
    VK_op = nullptr;
    VK_stack_sp = VK_stack_base;
    Vesk_safesysfree(bk);
    SvREFCNT_dec(hv);
    VK_comppad = saved_comppad;
    VK_curpad = saved_curpad;
    SvREFCNT_dec(pad);
}

}  // namespace

namespace {
using namespace skel_test;

TEST_F(Interp, StatementBoundaryWithoutAFrameResetsToTheBottom) {
    COP* cop = (COP*)Vesk_safesyscalloc(1, sizeof(COP));
    cop->type = OP_NEXTSTATE;
    cop->ppaddr = VK_ppaddr[OP_NEXTSTATE];
    VK_stack_sp = VK_stack_base + 3;
    VK_tainted = true;
    VK_op = (OP*)cop;
    VK_op->ppaddr();
    EXPECT_EQ(VK_stack_sp, VK_stack_base);
    EXPECT_EQ(VK_curcop, cop);
    EXPECT_FALSE(VK_tainted);
    VK_curcop = &VK_compiling;
    VK_op = nullptr;
    Vesk_safesysfree(cop);
}

TEST_F(Interp, UnstackUndoesTheIterationsSavesButKeepsTheScopeOpen) {
    int v = 1;
    ENTER;
    const I32 depth = VK_scopestack_ix;
    Vesk_save_int(&v);
    v = 2;
    OP* o = Vesk_newOP(OP_UNSTACK, 0);
    VK_op = o;
    VK_op->ppaddr();
    EXPECT_EQ(v, 1);
    EXPECT_EQ(VK_scopestack_ix, depth);
    LEAVE;
    VK_op = nullptr;
    Vesk_op_free(o);
}

}  // namespace

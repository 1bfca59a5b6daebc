/* Building trees with the constructors: program roots and their run
 * order, context marking, lvalue marking, blocks and short-circuit logic. */
#include <string>
#include <vector>

#include "optree/optree_fixture.h"

namespace {
using namespace optree_test;
using skel_test::catching;
using skel_test::last_error;

// Base of all the fixtures in this file. It turns on all warnings for the code being compiled,
// enters the main package, and frees any program a test has installed.
class Build : public Compiling {
public:
protected:
    void SetUp() override {
        Compiling::SetUp();
        VK_curcop = &VK_compiling;
        VK_compiling.warnings = WARNINGS_ALL;
        /* The main package, as the parse phase sets it up. */
        enter_main_package();
    }
    void TearDown() override {
        // An installed program is reachable only through these globals. VK_main_start points into
        // the tree that VK_main_root owns, so both are cleared together, before the base class
        // tears down the rest.
        if (VK_main_root) {
            Vesk_op_free(VK_main_root);
            VK_main_root = nullptr;
            VK_main_start = nullptr;
        }
        // VK_compiling is global, so the warning setting would otherwise carry over into later
        // tests.
        VK_compiling.warnings = WARNINGS_STD;
        Compiling::TearDown();
    }

    static OP* constant(const char* s) { return Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(s, strlen(s))); }
    void body_void();
    static OP* number(IV v) { return Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(v)); }

    /* The op names of a chain in run order, up to its end. */
    static std::vector<std::string> run_order(OP* start) {
        std::vector<std::string> names;
        // The limit of 64 names ends the walk if the `next` links form a cycle, as a loop body's
        // do.
        for (OP* o = start; o && names.size() < 64; o = o->next)
            names.push_back(VK_op_name[o->type]);
        return names;
    }
};

using Names = std::vector<std::string>;

TEST_F(Build, HelloProgramRunsEnterNextstatePushmarkConstPrintLeave) {
    // The value returned here must go to the matching Vesk_block_end, which closes the block down
    // to that level.
    const int floor = Vesk_block_start(1);
    OP* const print = Vesk_convert(OP_PRINT, 0, constant("hello\n"));
    OP* const seq = Vesk_append_list(OP_LINESEQ, nullptr, Vesk_newSTATEOP(0, nullptr, print));
    // This hands the finished tree over to VK_main_root, and from then on TearDown frees it.
    Vesk_newPROG(Vesk_block_end(floor, seq));
    ASSERT_NE(VK_main_root, nullptr);
    EXPECT_EQ(VK_main_root->type, OP_LEAVE);
    EXPECT_TRUE(VK_main_root->private_ & OPpREFCOUNTED);
    // A program root uses `targ` as its reference count, which the private flag above announces; a
    // new program has one owner.
    EXPECT_EQ(VK_main_root->targ, 1u);
    // The pushmark was not built by the test: Vesk_convert puts it in front of the arguments when
    // it turns them into a print.
    EXPECT_EQ(run_order(VK_main_start),
              (Names{"enter", "nextstate", "pushmark", "const", "print", "leave"}));
    int consts = 0;
    for (OP* o = VK_main_start; o; o = o->next)
        if (o->type == OP_CONST) {
            consts++;
            EXPECT_TRUE(SvREADONLY(cSVOPx_sv(o))) << "a constant's value is never writable";
        }
    EXPECT_EQ(consts, 1);
    // The print is the program's last statement, and its value is not wanted.
    EXPECT_EQ(print->flags & OPf_WANT, OPf_WANT_VOID);
    EXPECT_EQ(VK_compcv, nullptr) << "the main program is installed";
    // Installing the program cleared VK_compcv, so it is pointed back at the fixture's main_cv
    // before teardown.
    VK_compcv = main_cv;
}

TEST_F(Build, EmptyProgramLeavesNoRoot) {
    const int floor = Vesk_block_start(1);
    // A null block is accepted and installs nothing. The compile globals are still given up, so
    // the two lines at the end restore them by hand.
    Vesk_newPROG(Vesk_block_end(floor, nullptr));
    EXPECT_EQ(VK_main_root, nullptr);
    VK_compcv = main_cv;
    VK_comppad_name = PADLIST_NAMES(CvPADLIST(main_cv));
}

TEST_F(Build, ConstantStatementsInVoidContextWarnUnlessHarmless) {
    struct Case { OP* (*make)(); const char* warning; };
    // The numbers 0 and 1 and the string "di da" are exempt from the warning. Any other constant
    // is quoted in it, such as 2, and an undefined value is shown as undef.
    const Case cases[] = {
        {[] { return number(1); }, nullptr},
        {[] { return number(0); }, nullptr},
        {[] { return constant("di da"); }, nullptr},
        {[] { return number(2); }, "Useless use of a constant (2) in void context"},
        {[] { return Vesk_newSVOP(OP_CONST, 0, Vesk_newSV(0)); },
         "Useless use of a constant (undef) in void context"},
    };
    for (const Case& c : cases) {
        // Warnings pile up across calls, so each case starts from an empty list; the check for no
        // warning depends on it.
        warnings().clear();
        OP* const o = c.make();
        Vesk_scalarvoid(o);
        EXPECT_EQ(o->type, OP_NULL) << "a constant statement is not run";
        if (c.warning)
            EXPECT_TRUE(warned(c.warning)) << c.warning;
        else
            EXPECT_TRUE(warnings().empty()) << (warnings().empty() ? "" : warnings()[0]);
        Vesk_op_free(o);
    }
}

TEST_F(Build, VoidContextRewritesAndWarnings) {
    // The checks run inside catching(), so an error thrown by the compiler code fails this test
    // with its message and does not end the run.
    ASSERT_EQ(catching([&] { body_void(); }), 0) << last_error();
}

void Build::body_void() {
    // The PADANY ops here and below are mere placeholders for operands; their values are never
    // computed.
    OP* add = Vesk_newBINOP(OP_ADD, 0, Vesk_newOP(OP_PADANY, 0), Vesk_newOP(OP_PADANY, 0));
    Vesk_scalarvoid(add);
    EXPECT_TRUE(warned("Useless use of addition (+) in void context"));
    Vesk_op_free(add);

    warnings().clear();
    OP* const var = Vesk_newOP(OP_PADSV, 0);
    var->targ = declare("$i");
    // `$i++` has to keep the old value for its result. In void context nobody reads that, so the
    // op is turned into `++$i`.
    OP* inc = Vesk_newUNOP(OP_POSTINC, 0, var);
    Vesk_scalarvoid(inc);
    EXPECT_EQ(inc->type, OP_PREINC) << "the old value is not needed";
    // The type and the function pointer must change together, or the op would be named preinc and
    // still run the postinc code.
    EXPECT_EQ(inc->ppaddr, VK_ppaddr[OP_PREINC]);
    Vesk_op_free(inc);

    warnings().clear();
    // The intro flag is a private flag, so it goes in the upper byte of the argument.
    OP* const declared = Vesk_newOP(OP_PADSV, OPpLVAL_INTRO << 8);
    declared->targ = declare("$declared");
    Vesk_scalarvoid(declared);
    EXPECT_TRUE(warnings().empty()) << "a declaration is not useless";
    Vesk_op_free(declared);
    OP* const bare = Vesk_newOP(OP_PADSV, 0);
    bare->targ = declare("$bare");
    Vesk_scalarvoid(bare);
    EXPECT_TRUE(warned("Useless use of private variable in void context"));
    Vesk_op_free(bare);
}

TEST_F(Build, ContextIsAssignedOnce) {
    OP* const o = Vesk_newOP(OP_PADANY, 0);
    Vesk_list(o);
    // The first context given stays: after Vesk_list, asking for scalar changes nothing.
    Vesk_scalar(o);
    EXPECT_EQ(o->flags & OPf_WANT, OPf_WANT_LIST);
    Vesk_op_free(o);
}

TEST_F(Build, LocalMarksPackageVariablesAndRefusesLexicals) {
    GV* const gv = Vesk_gv_fetchpv("main::pkg", GVFETCH_ADD, SVt_PV);
    OP* const var = Vesk_newSVREF(Vesk_newGVOP(OP_GV, 0, gv));
    // The hints are cleared first, so the bit checked below can only have been set by Vesk_mod.
    VK_hints = 0;
    // Type 0 stands for `local`; other callers pass the op type that does the modifying, as with
    // OP_SASSIGN further down.
    Vesk_mod(var, 0);
    EXPECT_TRUE(var->private_ & OPpLVAL_INTRO);
    EXPECT_TRUE(var->flags & OPf_MOD);
    EXPECT_TRUE(VK_hints & 0x100) << "the block needs a real scope";
    Vesk_op_free(var);

    const PADOFFSET off = declare("$lex");
    OP* const pad = Vesk_newOP(OP_PADSV, 0);
    pad->targ = off;
    // The refused op is still owned by the test, which is why it is freed after the error.
    EXPECT_EQ(catching([&] { Vesk_mod(pad, 0); }), JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("Can't localize lexical variable $lex"), std::string::npos);
    Vesk_op_free(pad);

    OP* const stub = Vesk_sawparens(Vesk_newOP(OP_STUB, 0));
    // Localizing an empty pair of parentheses is not an error and gives only a warning.
    Vesk_mod(stub, 0);
    EXPECT_TRUE(warned("Useless localization of stub"));
    Vesk_op_free(stub);
}

TEST_F(Build, AssigningToNonLvaluesIsAnError) {
    OP* const c = number(3);
    EXPECT_EQ(catching([&] { Vesk_mod(c, OP_SASSIGN); }), JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("Can't modify constant item in scalar assignment"), std::string::npos)
        << last_error();
    Vesk_op_free(c);

    // The stacked flag is what sets this add apart from a plain one: it stands for `$x += ...`,
    // which yields its target and so may be assigned to again.
    OP* const stacked = Vesk_newBINOP(OP_ADD, OPf_STACKED, Vesk_newOP(OP_PADANY, 0),
                                      Vesk_newOP(OP_PADANY, 0));
    // The counter adds up the lvalues seen, so it is reset to make the expected 1 exact.
    VK_modcount = 0;
    Vesk_mod(stacked, OP_SASSIGN);
    EXPECT_EQ(VK_modcount, 1) << "an op-assignment is an lvalue";
    Vesk_op_free(stacked);
}

TEST_F(Build, NestedHashElementsVivifyTheIntermediateHash) {
    GV* const gv = Vesk_gv_fetchpv("main::h", GVFETCH_ADD, SVt_PVHV);
    // The tree is `$h{a}{b}`: the inner element's value serves as the hash of the outer one.
    OP* const inner = Vesk_newBINOP(OP_HELEM, 0, Vesk_newHVREF(Vesk_newGVOP(OP_GV, 0, gv)),
                                    constant("a"));
    OP* const outer = Vesk_newBINOP(OP_HELEM, 0, Vesk_newHVREF(inner), constant("b"));
    // Only the outer element is marked. The marking travels down to the inner one, which learns
    // that it must supply a hash, so a missing `$h{a}` can be created before "b" is stored.
    Vesk_mod(outer, OP_SASSIGN);
    EXPECT_EQ(inner->private_ & OPpDEREF, OPpDEREF_HV);
    EXPECT_TRUE(inner->flags & OPf_MOD);
    Vesk_op_free(outer);
}

TEST_F(Build, BlockWithLocalGetsEnterLeaveAndPlainBlockAScope) {
    for (bool with_local : {false, true}) {
        const int floor = Vesk_block_start(1);
        // The bit is set inside the open block, just as Vesk_mod sets it for a `local` there.
        if (with_local)
            VK_hints |= 0x100;
        OP* seq = Vesk_newSTATEOP(0, nullptr, Vesk_newOP(OP_PADANY, 0));
        seq = Vesk_append_list(OP_LINESEQ, seq, Vesk_newSTATEOP(0, nullptr, Vesk_newOP(OP_PADANY, 0)));
        OP* const block = Vesk_scope(Vesk_block_end(floor, seq));
        // A `local` has to be undone at run time, so the block gets an enter and leave pair.
        // Without one a scope op is enough, and nothing needs to be entered.
        if (with_local) {
            EXPECT_EQ(block->type, OP_LEAVE);
            EXPECT_EQ(cLISTOPx(block)->first->type, OP_ENTER);
            EXPECT_TRUE(VK_hints & 0x100) << "the enclosing block needs a scope too";
        } else {
            EXPECT_EQ(block->type, OP_SCOPE);
            EXPECT_EQ(cLISTOPx(block)->first->type, OP_NULL) << "first statement op nulled";
        }
        Vesk_op_free(block);
        // The bit outlives its block, so it is cleared here to keep it out of anything built
        // later.
        VK_hints = 0;
    }
}

TEST_F(Build, BlockEndsItsLexicals) {
    const int floor = Vesk_block_start(1);
    // The length counts the sigil: "$in" is 3.
    const PADOFFSET off = Vesk_allocmy("$in", 3, 0);
    OP* const seq = Vesk_newSTATEOP(0, nullptr, Vesk_newOP(OP_PADANY, 0));
    EXPECT_EQ(find("$in"), off);
    // The name goes out of scope through Vesk_block_end; freeing the tree afterwards plays no part
    // in it.
    Vesk_op_free(Vesk_block_end(floor, seq));
    EXPECT_EQ(find("$in"), NOT_IN_PAD);
}

TEST_F(Build, StatementTakesSequenceNumberAndPendingLine) {
    Vesk_allocmy("$s", 2, 0);
    const U32 before = VK_cop_seqmax;
    OP* const seq = Vesk_newSTATEOP(0, nullptr, Vesk_newOP(OP_PADANY, 0));
    COP* const cop = (COP*)cLISTOPx(seq)->first;
    EXPECT_EQ(cop->type, OP_NEXTSTATE);
    // The statement takes the current number and then moves the counter on: with the counter at 7
    // it gets 7 and leaves 8.
    EXPECT_EQ(cop->cop_seq, before);
    EXPECT_EQ(VK_cop_seqmax, before + 1);
    EXPECT_EQ(cop->warnings, WARNINGS_ALL);
    Vesk_op_free(seq);
}

TEST_F(Build, StatementStoredForTheDebuggerAcceptsBreakpointsUntilFreed) {
    GV* const file = Vesk_gv_fetchpv("_<dbfile", GVFETCH_ADD, SVt_PVAV);
    AV* const lines = GvAVn(file);
    Vesk_av_store(lines, 3, Vesk_newSVpvn("print 1;\n", 9));
    GV* const saved_file = VK_compiling.filegv;
    const auto saved_line = CopLINE(&VK_compiling);
    VK_compiling.filegv = file;
    CopLINE_set(&VK_compiling, 3);
    const U32 saved_db = VK_veskdb;
    // The debugger bit is on just while this one statement is built, then the old value returns,
    // as do the file and line of VK_compiling.
    VK_veskdb = 0x02;
    OP* const seq = Vesk_newSTATEOP(0, nullptr, Vesk_newOP(OP_PADANY, 0));
    VK_veskdb = saved_db;
    VK_compiling.filegv = saved_file;
    CopLINE_set(&VK_compiling, saved_line);
    const OP* const cop = cLISTOPx(seq)->first;
    SV** const entry = Vesk_av_fetch(lines, 3, 0);
    ASSERT_TRUE(entry && SvIOK(*entry));
    // The line's entry now has an integer part next to its text, and that integer is the address
    // of the statement op.
    EXPECT_EQ((const OP*)(size_t)SvIVX(*entry), cop);
    EXPECT_TRUE(Vesk_dbline_is_live_cop(cop));
    Vesk_op_free(seq);
    // By now `cop` points at a freed op. The answer has to come from the address alone, without
    // reading through the pointer.
    EXPECT_FALSE(Vesk_dbline_is_live_cop(cop)) << "a freed statement takes no breakpoint";
}

TEST_F(Build, IllegalMyNamesAreReported) {
    struct Case { const char* name; STRLEN len; const char* message; };
    // The second name is split into two literals because "\x01bc" would be read as one long hex
    // escape. It is four bytes: the sigil, 01, "b" and "c", and the message prints 01 as ^A.
    const Case cases[] = {
        {"$1", 2, "Can't use global $1 in \"my\""},
        {"$\x01" "bc", 4, "Can't use global $^Abc in \"my\""},
        {"@_", 2, "Can't use global @_ in \"my\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(catching([&] { Vesk_allocmy(c.name, c.len, 0); }), JMPENV_CAUGHT);
        EXPECT_NE(last_error().find(c.message), std::string::npos) << last_error();
    }
    EXPECT_NE(Vesk_allocmy("$_", 2, 0), NOT_IN_PAD) << "$_ may be a lexical";
    // The name is fine here; it is the nonzero flags argument that is refused.
    EXPECT_EQ(catching([] { Vesk_allocmy("$x", 2, 1); }), JMPENV_CAUGHT);
}

TEST_F(Build, ConstantConditionsKeepOnlyTheLiveBranch) {
    // `1 && X` is simply X, so the constructor returns the right operand itself, without any
    // logical op around it.
    OP* const kept = Vesk_newLOGOP(OP_AND, 0, number(1), Vesk_newOP(OP_PADANY, 0));
    EXPECT_EQ(kept->type, OP_PADANY);
    Vesk_op_free(kept);
    // `1 || X` never reaches X, so the constant stays as the result and is flagged as left over
    // from a short circuit.
    OP* const cond = Vesk_newLOGOP(OP_OR, 0, number(1), Vesk_newOP(OP_PADANY, 0));
    EXPECT_EQ(cond->type, OP_CONST);
    EXPECT_TRUE(cond->private_ & OPpCONST_SHORTCIRCUIT);
    Vesk_op_free(cond);
    // The string "0" is false, so the last operand, 7, is kept. The constructors take over their
    // operands, and the test frees only what they return.
    OP* const pick = Vesk_newCONDOP(0, constant("0"), Vesk_newOP(OP_PADANY, 0), number(7));
    ASSERT_EQ(pick->type, OP_CONST);
    EXPECT_EQ(SvIV(cSVOPx_sv(pick)), 7);
    Vesk_op_free(pick);
}

TEST_F(Build, LogicalOpRunsConditionThenBranchAndRejoins) {
    const PADOFFSET a = declare("$a");
    const PADOFFSET b = declare("$b");
    OP* const q = Vesk_newOP(OP_PADSV, 0);
    q->targ = a;
    OP* const other = Vesk_newOP(OP_PADSV, 0);
    other->targ = b;
    OP* const r = Vesk_newLOGOP(OP_AND, 0, q, other);
    ASSERT_EQ(r->type, OP_NULL);
    LOGOP* const l = cLOGOPx(cUNOPx(r)->first);
    EXPECT_EQ(l->type, OP_AND);
    // There are two paths. If the condition is false the run goes q, l, r; if true it goes q, l,
    // other, r. Both end at the null wrapper, where whatever follows can be attached once.
    EXPECT_EQ(LINKLIST(r), q) << "the condition runs first";
    EXPECT_EQ(q->next, (OP*)l);
    EXPECT_EQ(l->other, other);
    EXPECT_EQ(other->next, r) << "the branch rejoins at the wrapper";
    EXPECT_EQ(l->next, r);
    Vesk_op_free(r);
}

TEST_F(Build, UnlessInvertsTheLogicInsteadOfNegating) {
    const PADOFFSET a = declare("$a");
    OP* const q = Vesk_newOP(OP_PADSV, 0);
    q->targ = a;
    // `!$a && X` gives control to X in the same case as `$a || X`, so the op type is switched and
    // the negation need not run.
    OP* const r = Vesk_newLOGOP(OP_AND, 0, Vesk_invert(q), Vesk_newOP(OP_PADANY, 0));
    LOGOP* const l = cLOGOPx(cUNOPx(r)->first);
    EXPECT_EQ(l->type, OP_OR);
    EXPECT_EQ(l->first->type, OP_NULL) << "the not is nulled";
    Vesk_op_free(r);
}

TEST_F(Build, TargetStealingAssignsStraightIntoTheLexical) {
    const PADOFFSET x = declare("$x");
    OP* const lhs = Vesk_newOP(OP_PADSV, 0);
    lhs->targ = x;
    OP* const value = Vesk_newBINOP(OP_CONCAT, 0, Vesk_newOP(OP_PADANY, 0), Vesk_newOP(OP_PADANY, 0));
    OP* const assign = Vesk_newBINOP(OP_SASSIGN, 0, value, lhs);
    // For `$x = A . B` the concat is told to write into $x's own pad slot. The assignment then has
    // nothing left to do and the constructor returns the concat, so the one free below covers the
    // whole tree.
    EXPECT_EQ(assign, value);
    EXPECT_EQ(value->targ, x);
    EXPECT_TRUE(value->private_ & OPpTARGET_MY);
    Vesk_op_free(value);
}

TEST_F(Build, PrintWithoutArgumentsPrintsTheTopic) {
    // The default argument is built from VK_defgv, so it must be set before the conversion.
    VK_defgv = Vesk_gv_fetchpv("_", GVFETCH_ADD, SVt_PV);
    OP* const print = Vesk_convert(OP_PRINT, 0, nullptr);
    OP* const last = cLISTOPx(print)->last;
    EXPECT_EQ(last->type, OP_RV2SV);
    EXPECT_EQ(cUNOPx(last)->first->type, OP_GV);
    Vesk_op_free(print);
}

}  // namespace

namespace {
using namespace optree_test;

extern "C" I32 Vesk_yyparse(void);

// Same program as the hand-built one above, but taken through the lexer and parser, to show that
// both ways give the same run order.
class Parsed : public Build {};

TEST_F(Parsed, HelloSourceRunsEnterNextstatePushmarkConstPrintLeave) {
    SV* const line = Vesk_newSVpvs("print \"hello\\n\";\n");
    Vesk_lex_start(line, nullptr, false);
    // The test drops its reference before parsing starts, so the lexer has to hold the line by
    // itself from here on.
    SvREFCNT_dec(line);
    // A result of 0 means the parse succeeded; the parser has then installed the program in the
    // VK_main globals itself.
    ASSERT_EQ(Vesk_yyparse(), 0);
    ASSERT_NE(VK_main_start, nullptr);
    std::vector<std::string> names;
    int consts = 0;
    for (OP* o = VK_main_start; o && names.size() < 16; o = o->next) {
        names.push_back(VK_op_name[o->type]);
        if (o->type == OP_CONST) {
            consts++;
            EXPECT_TRUE(SvREADONLY(cSVOPx_sv(o)));
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"enter", "nextstate", "pushmark", "const", "print",
                                               "leave"}));
    EXPECT_EQ(consts, 1);
    VK_compcv = main_cv;
}

}  // namespace

namespace {
using namespace optree_test;

class Folding : public Build {};

TEST_F(Folding, ConstantOperandsFoldToOneReadOnlyConstant) {
    // An operator over constants is run while the tree is built, and its read-only result takes
    // the place of the operator and its operand.
    OP* const o = Vesk_convert(OP_STRINGIFY, 0, constant("ab"));
    ASSERT_EQ(o->type, OP_CONST);
    EXPECT_STREQ(SvPV_nolen(cSVOPx_sv(o)), "ab");
    EXPECT_TRUE(SvREADONLY(cSVOPx_sv(o)));
    Vesk_op_free(o);
}

TEST_F(Folding, AFoldThatDiesLeavesTheOpForRunTime) {
    // Folding tries 1 / 0 at once and the error is caught, so building the tree succeeds and the
    // division is kept. The program fails only if it really gets there.
    OP* const o = Vesk_newBINOP(OP_DIVIDE, 0, number(1), number(0));
    EXPECT_EQ(o->type, OP_DIVIDE) << "the division dies when the statement runs";
    EXPECT_NE(o->targ, 0u) << "but it is finished: it has its target";
    Vesk_op_free(o);
}

TEST_F(Folding, VariablesAndBarewordsAreNotFolded) {
    const PADOFFSET a = declare("$a");
    OP* const v = Vesk_newOP(OP_PADSV, 0);
    v->targ = a;
    OP* const o = Vesk_newBINOP(OP_ADD, 0, v, number(1));
    EXPECT_EQ(o->type, OP_ADD);
    Vesk_op_free(o);
    OP* const bare = constant("word");
    // This flag alone makes the word a bareword; the same constant without it could be folded like
    // "ab" above.
    bare->private_ |= OPpCONST_BARE;
    OP* const l = Vesk_newUNOP(OP_LENGTH, 0, bare);
    EXPECT_EQ(l->type, OP_LENGTH);
    Vesk_op_free(l);
}

TEST_F(Folding, IntegerPragmaPicksTheIntegerTwin) {
    const PADOFFSET a = declare("$a");
    OP* const v = Vesk_newOP(OP_PADSV, 0);
    v->targ = a;
    // The constructor looks at this bit when it picks the op, so it is needed just for the one
    // call and is cleared before the checks.
    VK_hints |= 1;
    OP* const o = Vesk_newBINOP(OP_ADD, 0, v, number(1));
    VK_hints &= ~1u;
    EXPECT_EQ(o->type, OP_I_ADD);
    Vesk_op_free(o);
}

}  // namespace

namespace {
using namespace optree_test;

class Nesting : public Build {};

TEST_F(Nesting, TooManyOpenBlocksEndInAnErrorNotAStackOverflow) {
    // Each opened block leaves entries on the save stack, and none is closed by the loop. The
    // level noted here lets the last line unwind them all at once.
    const I32 floor = VK_savestack_ix;
    int opened = 0;
    EXPECT_EQ(skel_test::catching([&] {
                  for (;;) {
                      Vesk_block_start(1);
                      opened++;
                  }
              }),
              JMPENV_CAUGHT);
    // The count goes up only after a successful call, so 2000 blocks open and the 2001st dies.
    EXPECT_EQ(opened, 2000);
    EXPECT_NE(skel_test::last_error().find("Blocks nested too deeply (more than 2000 levels)"),
              std::string::npos);
    Vesk_leave_scope(floor);
}

TEST_F(Nesting, DeepTreesEndContextMarkingWithAnError) {
    struct Case { int depth; bool fails; };
    // The depth limit lies between the two: 4000 nested lists can be walked and 6000 cannot.
    for (const Case c : {Case{4000, false}, Case{6000, true}}) {
        OP* tree = Vesk_newOP(OP_STUB, 0);
        for (int i = 0; i < c.depth; i++)
            tree = Vesk_newLISTOP(OP_LINESEQ, 0, tree, nullptr);
        const int ret = skel_test::catching([&] { Vesk_list(tree); });
        EXPECT_EQ(ret, c.fails ? JMPENV_CAUGHT : 0) << c.depth;
        if (c.fails) {
            EXPECT_NE(skel_test::last_error().find("nested too deeply"), std::string::npos);
        }
        /* Free level by level: the freeing routine recurses into kids. */
        while (tree->type == OP_LINESEQ) {
            // The kid is remembered before its parent is freed, as the parent's pointers are the
            // only way to reach it.
            OP* const inner = cLISTOPx(tree)->first;
            cLISTOPx(tree)->first = nullptr;
            cLISTOPx(tree)->last = nullptr;
            // Both pointers and the kids flag are cleared, so the parent looks like an op without
            // kids and only that one op is freed.
            tree->flags &= (U8)~OPf_KIDS;
            Vesk_op_free(tree);
            tree = inner;
        }
        Vesk_op_free(tree);
        /* A later walk starts from depth zero again. */
        OP* const again = Vesk_newLISTOP(OP_LINESEQ, 0, Vesk_newOP(OP_STUB, 0), nullptr);
        // The error left the deep walk without returning through its levels. If the depth count
        // were not reset, even this small tree could fail.
        EXPECT_EQ(skel_test::catching([&] { Vesk_list(again); }), 0);
        Vesk_op_free(again);
    }
}

}  // namespace

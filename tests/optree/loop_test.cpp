/* Loops, ranges and loop exits: execution-order wiring and the folding of
 * constant conditions. */
#include "optree/optree_fixture.h"

namespace {
using namespace optree_test;
using skel_test::catching;
using skel_test::last_error;

// The tests build loops with the constructors and then follow `next`, `redoop`, `nextop` and
// `lastop` to see where control goes.
class Loops : public Compiling {
protected:
    void SetUp() override {
        Compiling::SetUp();
        VK_curcop = &VK_compiling;
        enter_main_package();
        VK_defgv = Vesk_gv_fetchpv("_", GVFETCH_ADD, SVt_PV);
        // Cleared so that the scope bit seen after a loop exit is known to come from building that
        // exit.
        VK_hints = 0;
    }
    static OP* number(IV v) { return Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(v)); }
    OP* lexical(const char* name) {
        OP* const o = Vesk_newOP(OP_PADSV, 0);
        // Every call declares its name anew, so each op in a test uses a name of its own.
        o->targ = declare(name);
        return o;
    }
};

TEST_F(Loops, WhileFalseBuildsNoLoopAndWhileTrueLoopsWithoutATest) {
    // A condition that is constantly false leaves nothing to run. The result is null, and there is
    // no tree for the caller to free.
    EXPECT_EQ(Vesk_newWHILEOP(0, 1, nullptr, 1, number(0), lexical("$a"), nullptr, 0), nullptr);

    OP* const body = lexical("$b");
    OP* const loop = Vesk_newWHILEOP(0, 1, nullptr, 1, number(1), body, nullptr, 0);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->type, OP_LEAVELOOP);
    // The leaveloop holds the enterloop first and the body last. The enterloop also records where
    // next, redo and last have to go.
    LOOP* const enter = cLOOPx(cBINOPx(loop)->first);
    EXPECT_EQ(enter->type, OP_ENTERLOOP);
    EXPECT_EQ(enter->lastop, loop);
    // With a constant true condition the body list hangs directly under the loop; a real test
    // would put a logical op in between.
    OP* const list = cBINOPx(loop)->last;
    ASSERT_EQ(list->type, OP_LINESEQ);
    OP* const unstack = cLISTOPx(list)->last;
    EXPECT_EQ(unstack->type, OP_UNSTACK);
    EXPECT_EQ(unstack->next, enter->redoop) << "the body's end jumps back to its start";
    EXPECT_EQ(enter->nextop, unstack) << "next resumes at the unstack";
    Vesk_op_free(loop);
}

TEST_F(Loops, WhileWithATestGoesBackToTheTest) {
    OP* const cond = lexical("$c");
    OP* const loop = Vesk_newWHILEOP(0, 1, nullptr, 1, cond, lexical("$d"), nullptr, 0);
    OP* const body = cBINOPx(loop)->last;   /* null over the and */
    ASSERT_EQ(body->type, OP_NULL);
    LOGOP* const test = cLOGOPx(cUNOPx(body)->first);
    ASSERT_EQ(test->type, OP_AND);
    OP* const list = test->first->sibling;
    // The last op of the list leads to the condition and not to the start of the body, so the test
    // is made again before each round.
    EXPECT_EQ(cLISTOPx(list)->last->next, cond) << "after the body the condition runs again";
    Vesk_op_free(loop);
}

TEST_F(Loops, LoopExitsCarryLabelsOrEmptyParens) {
    // Empty parentheses mean there is no label, and the special flag tells the op so.
    OP* const bare = Vesk_newLOOPEX(OP_LAST, Vesk_sawparens(Vesk_newOP(OP_STUB, 0)));
    EXPECT_EQ(bare->type, OP_LAST);
    EXPECT_TRUE(bare->flags & OPf_SPECIAL);
    EXPECT_TRUE(VK_hints & 0x100);
    Vesk_op_free(bare);
    OP* const labelled =
        Vesk_newLOOPEX(OP_NEXT, Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvs("OUTER")));
    // The op carries the label as a plain C string; the constant it came from is not kept as a
    // kid.
    EXPECT_STREQ(cPVOPx(labelled)->pv, "OUTER");
    Vesk_op_free(labelled);
}

TEST_F(Loops, ForeachOverOneArrayIteratesInPlace) {
    OP* const array = Vesk_newOP(OP_PADAV, 0);
    array->targ = declare("@list");
    // The null in third place from the left pair of arguments means that no loop variable was
    // given.
    OP* const seq = Vesk_newFOROP(0, nullptr, 1, nullptr, array, lexical("$e"), nullptr);
    // The constructor returns a statement list, and the loop is the last item in it.
    OP* const leave = cLISTOPx(seq)->last;
    ASSERT_EQ(leave->type, OP_LEAVELOOP);
    OP* const iter = cBINOPx(leave)->first;
    EXPECT_EQ(iter->type, OP_ENTERITER);
    EXPECT_TRUE(iter->flags & OPf_STACKED);
    EXPECT_TRUE(iter->private_ & OPpITER_DEF) << "no variable: the topic";
    Vesk_op_free(seq);

    OP* const elem = Vesk_newBINOP(OP_AELEM, 0, Vesk_newOP(OP_PADANY, 0), number(0));
    OP* const list = number(1);
    // An element such as `$x[0]` cannot be a loop variable, so the constructor dies before it has
    // built anything to return.
    EXPECT_EQ(catching([&] { Vesk_newFOROP(0, nullptr, 1, elem, list, nullptr, nullptr); }),
              JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("Can't use array element for loop variable"), std::string::npos);
    Vesk_op_free(elem);   /* the parser frees what an aborted constructor held */
    Vesk_op_free(list);
}

TEST_F(Loops, RangeWithConstantEndsWaitsForItsContext) {
    OP* const fixed = Vesk_newRANGE(0, number(1), number(3));
    EXPECT_EQ(fixed->type, OP_NULL);
    // The context decides what `1 .. 3` becomes, a list or a flip-flop, so the run order is left
    // open until then.
    EXPECT_EQ(fixed->next, nullptr) << "not linked until list context expands it";
    OP* const flip = cUNOPx(cUNOPx(fixed)->first)->first;
    EXPECT_EQ(flip->type, OP_FLIP);
    EXPECT_EQ(flip->private_, OPpFLIP_LINENUM);
    Vesk_op_free(fixed);
    // One variable end is enough to have the range linked at once.
    OP* const var = Vesk_newRANGE(0, lexical("$lo"), number(3));
    EXPECT_NE(var->next, nullptr);
    EXPECT_EQ(LINKLIST(var)->type, OP_RANGE) << "the range op decides first";
    Vesk_op_free(var);
}

TEST_F(Loops, IfElseWithConstantConditionKeepsOneBlock) {
    auto block = [&](const char* name) {
        // The parentheses make Vesk_scope build a full enter and leave block although no `local`
        // asks for one.
        return Vesk_scope(Vesk_sawparens(Vesk_newSTATEOP(0, nullptr, lexical(name))));
    };
    // The condition is 0, so the "$t" block is dropped and the "$f" block stays, under a null op
    // with the special flag.
    OP* const r = Vesk_newCONDOP(0, number(0), block("$t"), block("$f"));
    ASSERT_EQ(r->type, OP_NULL);
    EXPECT_TRUE(r->flags & OPf_SPECIAL);
    EXPECT_EQ(cUNOPx(r)->first->type, OP_LEAVE);
    Vesk_op_free(r);
}

}  // namespace

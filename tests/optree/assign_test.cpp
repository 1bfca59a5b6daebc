/* Building assignments: the operand order of scalar assignment, the shapes
 * of op-assignment and logical assignment, and the list assignment's
 * decision whether its two sides may share a variable. */
#include <string>

#include "optree/optree_fixture.h"

namespace {
using namespace optree_test;

// The helpers build operand trees by hand and the tests pass them to Vesk_newASSIGNOP. The tree it
// returns holds the operands, so a test frees just that tree.
class Assign : public Compiling {
public:
    void SetUp() override {
        Compiling::SetUp();
        VK_curcop = &VK_compiling;
        enter_main_package();
    }

    /* A use of a lexical; `intro` makes it a fresh `my` declaration. */
    OP* lexical(const char* name, bool intro = false) {
        // An existing name is looked up before a new one is declared, so two calls with "$a" give
        // two ops on the same pad slot. The shared-variable cases depend on this. `intro` only
        // sets the flag; it does not force a new slot.
        PADOFFSET off = find(name);
        if (off == NOT_IN_PAD)
            off = declare(name);
        // The second argument carries the public flags in its low byte and the private flags above
        // them, hence the shift by 8.
        OP* const o = Vesk_newOP(OP_PADSV, intro ? (OPpLVAL_INTRO << 8) : 0);
        o->targ = off;
        return o;
    }
    static OP* package_scalar(const char* name) {
        GV* const gv = Vesk_gv_fetchpv(name, GVFETCH_ADD, SVt_PV);
        return Vesk_newSVREF(Vesk_newGVOP(OP_GV, 0, gv));
    }
    // The parentheses mark the pair as a list, which is what makes the assignment a list
    // assignment.
    static OP* pair(OP* a, OP* b) { return Vesk_sawparens(Vesk_append_elem(OP_LIST, a, b)); }
    static OP* constant(const char* s) {
        return Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(s, strlen(s)));
    }
};

TEST_F(Assign, ScalarAssignmentRunsTheValueBeforeTheTarget) {
    OP* const value = lexical("$y");
    OP* const target = lexical("$x");
    // The constructor takes the target before the value, but the tree stores the value as its
    // first kid.
    OP* const o = Vesk_newASSIGNOP(0, target, 0, value);
    ASSERT_EQ(o->type, OP_SASSIGN);
    EXPECT_EQ(cBINOPx(o)->first, value);
    EXPECT_EQ(cBINOPx(o)->last, target);
    EXPECT_TRUE(target->flags & OPf_MOD);
    EXPECT_FALSE(o->private_ & OPpASSIGN_BACKWARDS);
    // LINKLIST gives the first op to run, and the `next` links lead on from there, so the value is
    // computed before the target is reached.
    EXPECT_EQ(LINKLIST(o), value);
    EXPECT_EQ(value->next, target);
    Vesk_op_free(o);
}

TEST_F(Assign, MissingValueAssignsUndef) {
    // A null right side is allowed and is replaced by an undef op.
    OP* const o = Vesk_newASSIGNOP(0, lexical("$x"), 0, nullptr);
    ASSERT_EQ(o->type, OP_SASSIGN);
    EXPECT_EQ(cBINOPx(o)->first->type, OP_UNDEF);
    Vesk_op_free(o);
}

TEST_F(Assign, OpAssignmentIsTheStackedOperatorOverItsTarget) {
    for (const I32 type : {OP_CONCAT, OP_ADD}) {
        SCOPED_TRACE(VK_op_name[type]);
        OP* const target = lexical("$x");
        // A nonzero type selects an operator. For `$x .= "b"` the concat itself becomes the root,
        // flagged as stacked, and no sassign is built.
        OP* const o = Vesk_newASSIGNOP(0, target, type, constant("b"));
        ASSERT_EQ(o->type, type);
        EXPECT_TRUE(o->flags & OPf_STACKED);
        EXPECT_EQ(cBINOPx(o)->first, target) << "the target is the left operand";
        EXPECT_TRUE(target->flags & OPf_MOD);
        Vesk_op_free(o);
    }
}

TEST_F(Assign, LogicalAssignmentStoresThroughABackwardsSassign) {
    for (const I32 type : {OP_ORASSIGN, OP_ANDASSIGN, OP_DORASSIGN}) {
        SCOPED_TRACE(VK_op_name[type]);
        OP* const target = lexical("$x");
        OP* const r = Vesk_newASSIGNOP(0, target, type, constant("v"));
        // The tree is a null wrapper over the logical op, whose kids are the target and then the
        // store.
        ASSERT_EQ(r->type, OP_NULL);
        LOGOP* const l = cLOGOPx(cUNOPx(r)->first);
        ASSERT_EQ(l->type, type);
        EXPECT_EQ(l->first, target);
        EXPECT_TRUE(target->flags & OPf_MOD);
        OP* const store = target->sibling;
        ASSERT_EQ(store->type, OP_SASSIGN);
        // The value is the store's own kid, while the target was already run as the condition of
        // the logical op. The two operands thus reach the store in the opposite order from a plain
        // assignment, and the flag records it.
        EXPECT_TRUE(store->private_ & OPpASSIGN_BACKWARDS);
        EXPECT_FALSE(store->flags & OPf_STACKED);
        EXPECT_EQ(cUNOPx(store)->first->type, OP_CONST);
        Vesk_op_free(r);
    }
}

/* Which list assignments must copy their right side first. */
TEST_F(Assign, ListAssignmentMarksSidesThatMayShareAVariable) {
    struct Case {
        const char* what;
        // The sides are built by functions, not stored as trees, because the ops must be made
        // while the fixture is set up and are freed at the end of their case.
        OP* (*left)(Assign&);
        OP* (*right)(Assign&);
        bool common;
    };
    const Case cases[] = {
        {"two new lexicals from constants",
         [](Assign& t) { return pair(t.lexical("$a", true), t.lexical("$b", true)); },
         [](Assign&) { return pair(constant("x"), constant("y")); }, false},
        {"swapping two lexicals",
         [](Assign& t) { return pair(t.lexical("$a"), t.lexical("$b")); },
         [](Assign& t) { return pair(t.lexical("$b"), t.lexical("$a")); }, true},
        {"swapping two package scalars",
         [](Assign&) { return pair(package_scalar("main::g"), package_scalar("main::h")); },
         [](Assign&) { return pair(package_scalar("main::h"), package_scalar("main::g")); }, true},
        {"package scalars from other package scalars",
         [](Assign&) { return pair(package_scalar("main::g"), package_scalar("main::h")); },
         [](Assign&) { return pair(package_scalar("main::i"), package_scalar("main::j")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OP* const right = c.right(*this);
        OP* const left = c.left(*this);
        OP* const o = Vesk_newASSIGNOP(0, left, 0, right);
        ASSERT_EQ(o->type, OP_AASSIGN);
        // Take $a = 1 and $b = 2 with the sides swapped. Storing 2 in $a first and then reading $a
        // for $b would leave both at 2, so the right side must be copied beforehand. Fresh or
        // different variables do not need that.
        EXPECT_EQ((o->private_ & OPpASSIGN_COMMON) != 0, c.common);
        EXPECT_EQ(o->flags & OPf_WANT, 0) << "context is left to the statement";
        Vesk_op_free(o);
    }
}

TEST_F(Assign, ArraysAndParenthesesMakeAListAssignment) {
    // One scalar is enough: the parentheses alone turn this into a list assignment.
    OP* const o = Vesk_newASSIGNOP(0, Vesk_sawparens(lexical("$x", true)), 0, constant("v"));
    EXPECT_EQ(o->type, OP_AASSIGN);
    Vesk_op_free(o);
    // An array on the left needs no parentheses to get the same result.
    OP* const arr = Vesk_newOP(OP_PADAV, 0);
    arr->targ = declare("@a");
    OP* const a = Vesk_newASSIGNOP(0, arr, 0, constant("v"));
    EXPECT_EQ(a->type, OP_AASSIGN);
    Vesk_op_free(a);
}

}  // namespace

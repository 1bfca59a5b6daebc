/* The peephole optimiser: splicing, constant array indexes, package
 * scalars, and branch walks that do not deepen the native stack. */
#include <pthread.h>

#include "optree/optree_fixture.h"

namespace {
using namespace optree_test;

class Peep : public Compiling {
protected:
    void SetUp() override {
        Compiling::SetUp();
        VK_curcop = &VK_compiling;
        enter_main_package();
    }
    static OP* number(IV v) { return Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(v)); }
    static OP* pkg_array(const char* name) {
        GV* const gv = Vesk_gv_fetchpv(name, GVFETCH_ADD, SVt_PVAV);
        return Vesk_newAVREF(Vesk_newGVOP(OP_GV, 0, gv));
    }
    /* Link a tree as a finished root would be, and optimise it. */
    static OP* finish(OP* root) {
        OP* const start = LINKLIST(root);
        // The chain is cut at the root only after linking, which fills in the next pointers. Walks
        // that run until null, here and in the pass, depend on this end.
        root->next = nullptr;
        Vesk_peep(start);
        return start;
    }
};

TEST_F(Peep, ConstantIndexIntoPackageArrayBecomesAelemfast) {
    struct Case { IV index; bool fast; };
    // The index has to fit the one-byte private_ field, so 0 to 255 qualify. 256 would be stored
    // as 0 and -1 as 255, each naming a wrong element, so both keep the general form.
    for (const Case c : {Case{3, true}, Case{255, true}, Case{256, false}, Case{-1, false}}) {
        OP* const elem = Vesk_newBINOP(OP_AELEM, 0, pkg_array("main::arr"), number(c.index));
        OP* const start = finish(elem);
        if (c.fast) {
            EXPECT_EQ(start->type, OP_AELEMFAST) << c.index;
            EXPECT_EQ(start->private_, (U8)c.index);
            EXPECT_EQ(start->next, nullptr) << "the element op is skipped";
        } else {
            EXPECT_EQ(start->type, OP_GV) << c.index;
        }
        // Rewritten and skipped ops leave the execution chain but stay in the tree, so freeing the
        // root releases them too.
        Vesk_op_free(elem);
    }
}

TEST_F(Peep, PackageScalarFetchBecomesGvsv) {
    GV* const gv = Vesk_gv_fetchpv("main::s", GVFETCH_ADD, SVt_PV);
    OP* const var = Vesk_newSVREF(Vesk_newGVOP(OP_GV, 0, gv));
    OP* const start = finish(var);
    // The glob op itself turns into the scalar fetch, and the dereference after it drops out of
    // the chain, which leaves a single op.
    EXPECT_EQ(start->type, OP_GVSV);
    EXPECT_EQ(start->next, nullptr);
    Vesk_op_free(var);
}

TEST_F(Peep, NullAndSequenceOpsAreSplicedOutOfTheChain) {
    const PADOFFSET a = declare("$a");
    OP* const v = Vesk_newOP(OP_PADSV, 0);
    v->targ = a;
    OP* const seq = Vesk_newSTATEOP(0, nullptr, Vesk_newUNOP(OP_NULL, 0, v));
    OP* const start = finish(seq);
    ASSERT_EQ(start->type, OP_NEXTSTATE);
    EXPECT_EQ(start->next, v) << "the null op between them is gone";
    Vesk_op_free(seq);
}

TEST_F(Peep, ConstantHashKeyBecomesASharedKey) {
    GV* const gv = Vesk_gv_fetchpv("main::h", GVFETCH_ADD, SVt_PVHV);
    OP* const key = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvs("key"));
    OP* const elem = Vesk_newBINOP(OP_HELEM, 0, Vesk_newHVREF(Vesk_newGVOP(OP_GV, 0, gv)), key);
    finish(elem);
    // The value is read back from the op after the pass, since the pass may replace the constant.
    // FAKE together with READONLY marks a shared key string.
    SV* const sv = cSVOPx_sv(key);
    EXPECT_TRUE(SvFAKE(sv) && SvREADONLY(sv));
    EXPECT_STREQ(SvPV_nolen(sv), "key");
    Vesk_op_free(elem);
}

TEST_F(Peep, AppendingALineReadFromAHandleBecomesRcatline) {
    const PADOFFSET x = declare("$x");
    OP* const var = Vesk_newOP(OP_PADSV, 0);
    var->targ = x;
    GV* const fh = Vesk_gv_fetchpv("main::FH", GVFETCH_ADD, SVt_PVIO);
    OP* const line = Vesk_newUNOP(OP_READLINE, 0, Vesk_newGVOP(OP_GV, 0, fh));
    // OPf_STACKED makes this the appending form, $x .= <FH>, and not a plain concatenation.
    OP* const cat = Vesk_newBINOP(OP_CONCAT, OPf_STACKED, var, line);
    OP* const start = finish(cat);
    ASSERT_EQ(start, var);
    OP* const read = start->next;
    // The op after the variable was the glob fetch. It becomes the combined read and append, while
    // the readline and concat ops are nulled but stay in the tree.
    EXPECT_EQ(read->type, OP_RCATLINE);
    EXPECT_TRUE(read->flags & OPf_STACKED);
    EXPECT_EQ(line->type, OP_NULL);
    EXPECT_EQ(cat->type, OP_NULL);
    Vesk_op_free(cat);
}

TEST_F(Peep, AssigningANamedSubToAGlobInVoidContextIsMarked) {
    GV* const target = Vesk_gv_fetchpv("main::alias", GVFETCH_ADD, SVt_PVGV);
    GV* const sub = Vesk_gv_fetchpv("main::named", GVFETCH_ADD, SVt_PVCV);
    OP* const cv = Vesk_newUNOP(OP_RV2CV, 0, Vesk_newGVOP(OP_GV, 0, sub));
    OP* const ref = Vesk_newUNOP(OP_REFGEN, 0, cv);
    OP* const glob = Vesk_newUNOP(OP_RV2GV, 0, Vesk_newGVOP(OP_GV, 0, target));
    // This is *alias = \&named: the source comes first and the target glob second. Void context
    // matters, since nothing may use the result of the assignment.
    OP* const assign = Vesk_newBINOP(OP_SASSIGN, OPf_WANT_VOID, ref, glob);
    finish(assign);
    EXPECT_TRUE(assign->private_ & OPpASSIGN_CV_TO_GV);
    EXPECT_TRUE(glob->private_ & OPpDONT_INIT_GV);
    // The operand of refgen sits inside a list op, so the code op is reached as the last kid of
    // that list.
    OP* const list = cUNOPx(ref)->first;
    ASSERT_TRUE(list->flags & OPf_KIDS);
    EXPECT_TRUE(cLISTOPx(list)->last->private_ & OPpMAY_RETURN_CONSTANT);
    Vesk_op_free(assign);
}

/* A && (b && (c && ...)): every level is a branch target. */
struct DeepArgs { OP* start; };
static void* S_peep_on_small_stack(void* p) {
    Vesk_peep(static_cast<DeepArgs*>(p)->start);
    return nullptr;
}

TEST_F(Peep, DeeplyNestedBranchesDoNotExhaustTheStack) {
    constexpr int depth = 20000;
    const PADOFFSET a = declare("$a");
    auto var = [&] {
        OP* const o = Vesk_newOP(OP_PADSV, 0);
        o->targ = a;
        return o;
    };
    OP* tree = var();
    // The tree grows from the inside out: each turn makes the tree so far the right operand of a
    // new AND, so no recursion is needed to build it.
    for (int i = 0; i < depth; i++)
        tree = Vesk_newLOGOP(OP_AND, 0, var(), tree);
    // Linking happens here, on the ordinary stack, so that only the optimiser runs on the small
    // one.
    DeepArgs args{LINKLIST(tree)};
    tree->next = nullptr;
    /* A stack far smaller than one frame per nesting level needs. */
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 1 << 20 is 1048576 bytes, which for 20000 levels leaves about 52 bytes each. One native call
    // per level could not fit.
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, S_peep_on_small_stack, &args), 0);
    // The join comes before args and the tree are read again, so the two threads never use them at
    // the same time.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    int visited = 0;
    for (OP* o = args.start; o; o = o->next)
        visited += o->opt;
    EXPECT_GT(visited, 0);
    // newLOGOP returns a null op wrapped around the logical op, hence the step through first
    // before other.
    EXPECT_TRUE(cLOGOPx(cUNOPx(tree)->first)->other->opt) << "the branch was walked";
    /* Free level by level: the freeing routine recurses into kids. */
    while (tree->type == OP_NULL && (tree->flags & OPf_KIDS)) {
        LOGOP* const l = cLOGOPx(cUNOPx(tree)->first);
        OP* const inner = l->first->sibling;
        // Cutting off the right operand confines the next free to one level: the wrapper, the AND
        // and its left variable. The loop then goes on with the part cut off and ends at the
        // innermost variable, which is not a null op.
        l->first->sibling = nullptr;
        Vesk_op_free(tree);
        tree = inner;
    }
    Vesk_op_free(tree);
}

}  // namespace

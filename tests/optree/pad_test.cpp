/* Lexical pads: visibility by sequence numbers, temporaries, declaration
 * warnings, capture across subs, closure clones and recursion pads. */
#include "optree/optree_fixture.h"

namespace {
using namespace optree_test;
using skel_test::catching;
using skel_test::last_error;

using Pads = Compiling;

TEST_F(Pads, NameIsInvisibleInItsOwnStatementAndVisibleFromTheNext) {
    // declare both adds and introduces the name, so this $x is visible at once. The inner $x below
    // takes the two steps apart.
    const PADOFFSET outer = declare("$x");
    ASSERT_NE(outer, NOT_IN_PAD);
    EXPECT_EQ(find("$x"), outer);

    ENTER;
    Vesk_pad_block_start(1);
    /* `my $x = $x` inside the block: the initialiser sees the outer one. */
    const PADOFFSET inner = Vesk_pad_add_name("$x", 2, 0, nullptr, nullptr);
    EXPECT_NE(inner, outer);
    // Until intro_my runs, the inner entry is only pending, so the lookup passes over it and
    // reaches the outer $x.
    EXPECT_EQ(find("$x"), outer);
    const U32 seq = Vesk_intro_my();
    EXPECT_EQ(find("$x"), inner);
    // intro_my returns the sequence number it stamps as the low end of the name's visible range.
    EXPECT_EQ(COP_SEQ_RANGE_LOW(AvARRAY(VK_comppad_name)[inner]), seq);
    LEAVE;
    Vesk_pad_leavemy();

    EXPECT_EQ(find("$x"), outer) << "the inner name ended with its block";
    SV* const name = AvARRAY(VK_comppad_name)[inner];
    // PAD_SEQ_MAX as the high end means the name is still in scope. Ending the block has to
    // replace it with a real end, while the entry itself stays in its slot and can still be read.
    EXPECT_NE(COP_SEQ_RANGE_HIGH(name), PAD_SEQ_MAX);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(Pads, ArraysAndHashesGetContainersAndSigilAloneIsNotFound) {
    const PADOFFSET a = declare("@list");
    const PADOFFSET h = declare("%map");
    EXPECT_EQ(SvTYPE(VK_curpad[a]), SVt_PVAV);
    EXPECT_EQ(SvTYPE(VK_curpad[h]), SVt_PVHV);
    EXPECT_TRUE(SvPADMY(VK_curpad[a]));
    EXPECT_EQ(find("$"), NOT_IN_PAD);
    EXPECT_EQ(find("$list"), NOT_IN_PAD) << "the sigil is part of the name";
    // Flag bits that pad_findmy does not know raise a panic instead of being ignored. The catching
    // helper turns that into a return value, and last_error holds the message.
    EXPECT_EQ(catching([] { Vesk_pad_findmy("$x", 2, 1); }), JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("panic: pad_findmy illegal flag bits 0x1"), std::string::npos);
}

TEST_F(Pads, FreedTemporaryIsReusedButNamedSlotsNever) {
    const PADOFFSET t1 = Vesk_pad_alloc(OP_CONST, SVs_PADTMP);
    // The named slot is placed between the two temporaries so that the search for t2 has to step
    // over it.
    const PADOFFSET named = declare("$n");
    const PADOFFSET t2 = Vesk_pad_alloc(OP_CONST, SVs_PADTMP);
    EXPECT_NE(t1, t2);
    EXPECT_NE(t2, named) << "a temporary search skips named slots";
    Vesk_pad_free(t1);
    // Freeing drops the temporary mark but leaves a value in the slot, which is why the slot can
    // still be read here. The cleared mark is what lets the next search take t1 again.
    EXPECT_FALSE(SvPADTMP(VK_curpad[t1]));
    EXPECT_EQ(Vesk_pad_alloc(OP_CONST, SVs_PADTMP), t1);
    const PADOFFSET named2 = declare("$m");
    EXPECT_GT(named2, t2) << "named slots always take a new offset";
    // Offset 0 is not a slot that can be given out or freed; in a sub it holds @_.
    EXPECT_EQ(catching([] { Vesk_pad_free(0); }), JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("panic: pad_free po"), std::string::npos);
    SV** const saved = VK_curpad;
    // VK_curpad has to point at the array of the current pad. Moving it by one element breaks that
    // match and provokes the panic.
    VK_curpad = saved + 1;
    EXPECT_EQ(catching([] { Vesk_pad_alloc(OP_CONST, SVs_PADTMP); }), JMPENV_CAUGHT);
    // The pointer goes back before anything else touches the pad, since every later access through
    // VK_curpad would be off by one slot.
    VK_curpad = saved;
    EXPECT_NE(last_error().find("panic: pad_alloc"), std::string::npos);
}

TEST_F(Pads, SwipedSlotHoldsUndefAndIsFoundAgain) {
    const PADOFFSET t = Vesk_pad_alloc(OP_CONST, SVs_PADTMP);
    Vesk_pad_alloc(OP_CONST, SVs_PADTMP);   /* the search has moved past t */
    // The extra reference keeps the old value alive after the swipe takes it out of the pad, so
    // that its flags can still be checked.
    SV* const held = SvREFCNT_inc(VK_curpad[t]);
    Vesk_pad_swipe(t, true);
    EXPECT_EQ(VK_curpad[t], &VK_sv_undef);
    EXPECT_FALSE(SvPADTMP(held));
    SvREFCNT_dec(held);
    const PADOFFSET again = Vesk_pad_alloc(OP_CONST, SVs_PADTMP);
    EXPECT_EQ(again, t);
    // The reused slot held the shared undef. Marking that as a temporary would change a value used
    // all over the interpreter, so the allocation has to put a new one in its place.
    EXPECT_NE(VK_curpad[again], &VK_sv_undef) << "an immortal is never made a temporary";
}

TEST_F(Pads, RedeclarationWarnsScopeOrStatement) {
    struct Case { bool same_statement; const char* want; };
    // Both cases add $d twice in one block and differ only in whether the first is introduced
    // before the second is added. Each pass has its own block, so the $d of the first pass cannot
    // clash with that of the second.
    for (const Case c : {Case{false, "scope"}, Case{true, "statement"}}) {
        warnings().clear();
        ENTER;
        Vesk_pad_block_start(1);
        Vesk_pad_add_name("$d", 2, 0, nullptr, nullptr);
        // Skipping this call leaves the first $d pending, which is how the pad tells a repeat in
        // the same statement from one later in the same scope.
        if (!c.same_statement)
            Vesk_intro_my();
        Vesk_pad_add_name("$d", 2, 0, nullptr, nullptr);
        Vesk_intro_my();
        LEAVE;
        Vesk_pad_leavemy();
        ASSERT_EQ(warnings().size(), 1u) << c.want;
        EXPECT_NE(warnings()[0].find("variable $d masks earlier declaration in same " +
                                     std::string(c.want)),
                  std::string::npos)
            << warnings()[0];
    }
    /* An inner block may repeat an outer name silently. */
    warnings().clear();
    declare("$e");
    ENTER;
    Vesk_pad_block_start(1);
    // The duplicate check for my looks no further out than the block opened by pad_block_start, so
    // the outer $e does not count.
    declare("$e");
    LEAVE;
    Vesk_pad_leavemy();
    EXPECT_TRUE(warnings().empty());
}

TEST_F(Pads, OurRedeclaredWarnsWithHintOnlyAcrossBlocks) {
    HV* const stash = Vesk_newHV();
    Vesk_pad_add_name("$o", 2, PADADD_OUR, nullptr, stash);
    Vesk_intro_my();
    Vesk_pad_add_name("$o", 2, PADADD_OUR, nullptr, stash);
    Vesk_intro_my();
    // Exactly one warning: within a single block the redeclaration is reported without the hint
    // about local.
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("\"our\" variable $o redeclared"), std::string::npos);
    warnings().clear();
    ENTER;
    Vesk_pad_block_start(1);
    Vesk_pad_add_name("$o", 2, PADADD_OUR, nullptr, stash);
    Vesk_intro_my();
    LEAVE;
    Vesk_pad_leavemy();
    // The same redeclaration from an inner block gives two warnings, first the report and then the
    // hint, so the hint is at index 1.
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_NE(warnings()[1].find("Did you mean \"local\" instead of \"our\"?"), std::string::npos);
    SvREFCNT_dec(stash);
}

TEST_F(Pads, OurSeesItselfInItsOwnStatement) {
    HV* const stash = Vesk_newHV();
    const PADOFFSET o = Vesk_pad_add_name("$y", 2, PADADD_OUR, nullptr, stash);
    // No intro_my has run yet. A pending our is found all the same, while the pending my added
    // next is not.
    EXPECT_EQ(find("$y"), o) << "our $y = 1 unless defined $y";
    Vesk_pad_add_name("$z", 2, 0, nullptr, nullptr);
    EXPECT_EQ(find("$z"), NOT_IN_PAD) << "a my is not seen before its statement ends";
    Vesk_intro_my();
    SvREFCNT_dec(stash);
}

TEST_F(Pads, NamesOfABlockEndedEarlyAreNeverIntroduced) {
    Vesk_pad_block_start(1);
    Vesk_pad_add_name("$never", 6, 0, nullptr, nullptr);
    // Putting the fill below the offset of $never imitates a block cut short while the name is
    // still pending, the state in which pad_leavemy reports it.
    VK_comppad_name_fill = 0;
    Vesk_pad_leavemy();
    EXPECT_TRUE(warned("$never never introduced"));
    // Nothing introduced $never, so the pending mark is cleared by hand to keep it from leaking
    // into later pad work.
    VK_min_intro_pending = 0;
}

/* Sub compilation helpers: finish and free a nested sub. */
static void S_end_sub(CV* cv) {
    LEAVE;   /* restores the outer pad, names and VK_compcv */
    (void)cv;
}

TEST_F(Pads, AnonymousSubCapturesByParentIndexAndBecomesAClosure) {
    const PADOFFSET x = declare("$x");
    Vesk_sv_setiv(VK_curpad[x], 5);
    SV* const outer_x = VK_curpad[x];
    Vesk_intro_my();

    // start_sub puts VK_compcv and the outer pad on the save stack, so each call needs an ENTER of
    // its own. The matching LEAVE is in S_end_sub.
    ENTER;
    CV* const anon = start_sub(CVf_ANON);
    const PADOFFSET fx = find("$x");
    ASSERT_NE(fx, NOT_IN_PAD);
    SV* const fname = AvARRAY(VK_comppad_name)[fx];
    EXPECT_TRUE(SvFAKE(fname));
    // The lookup adds a fake entry to the sub's own pad, which records where the variable lives in
    // the parent. Cloning uses that index to find the value to share.
    EXPECT_EQ(PARENT_PAD_INDEX(fname), (U32)x);
    // Capturing a variable from outside makes this code value a prototype, to be cloned for each
    // closure, instead of a sub to run directly.
    EXPECT_TRUE(CvFLAGS(anon) & CVf_CLONE);
    EXPECT_EQ(find("$x"), fx) << "the fake entry is found again";
    const PADOFFSET tmp = Vesk_pad_alloc(OP_ADD, SVs_PADTMP);
    // Tidying works on the current pad, so it has to come before S_end_sub gives the outer pad
    // back.
    Vesk_pad_tidy(PADTIDY_SUBCLONE);
    S_end_sub(anon);
    EXPECT_EQ(VK_compcv, main_cv);

    CV* const c1 = Vesk_cv_clone(anon);
    CV* const c2 = Vesk_cv_clone(anon);
    // Element 0 of a pad list holds the names, so depth 1 is the first pad with values.
    AV* const p1 = PADLIST_PAD(CvPADLIST(c1), 1);
    AV* const p2 = PADLIST_PAD(CvPADLIST(c2), 1);
    EXPECT_EQ(AvARRAY(p1)[fx], outer_x) << "clones share the outer variable";
    EXPECT_EQ(AvARRAY(p2)[fx], outer_x);
    EXPECT_NE(AvARRAY(p1)[tmp], AvARRAY(p2)[tmp]) << "temporaries are per clone";
    EXPECT_TRUE(SvPADTMP(AvARRAY(p1)[tmp]));
    EXPECT_TRUE(CvFLAGS(c1) & CVf_CLONED);
    EXPECT_FALSE(CvFLAGS(c1) & CVf_CLONE);
    EXPECT_EQ(CvOUTSIDE(c1), main_cv);

    /* The outer scope is not active any more: a fresh value stands in. */
    SvFLAGS(outer_x) |= SVs_PADSTALE;
    CV* const c3 = Vesk_cv_clone(anon);
    AV* const p3 = PADLIST_PAD(CvPADLIST(c3), 1);
    EXPECT_NE(AvARRAY(p3)[fx], outer_x);
    EXPECT_TRUE(warned("Variable \"$x\" is not available"));
    // The value still belongs to the main pad, so the stale mark set by hand is taken off again
    // before cleanup.
    SvFLAGS(outer_x) &= ~SVs_PADSTALE;

    SvREFCNT_dec(c1);
    SvREFCNT_dec(c2);
    SvREFCNT_dec(c3);
    SvREFCNT_dec(anon);
}

TEST_F(Pads, NamedSubInsideNamedSubWillNotStayShared) {
    ENTER;
    CV* const outer = start_sub(0);
    const PADOFFSET v = declare("$v");
    Vesk_intro_my();
    ENTER;
    CV* const inner = start_sub(0);
    const PADOFFSET fv = find("$v");
    ASSERT_NE(fv, NOT_IN_PAD);
    // The outer sub is not unique and may run again with a new $v, while inner keeps the one it
    // captured while being compiled. That is what the warning is about.
    EXPECT_TRUE(warned("Variable \"$v\" will not stay shared"));
    /* A named sub captures at compile time: the value is in its own pad. */
    EXPECT_EQ(VK_curpad[fv], AvARRAY(PADLIST_PAD(CvPADLIST(outer), 1))[v]);
    EXPECT_FALSE(CvFLAGS(inner) & CVf_CLONE);
    LEAVE;
    LEAVE;
    // start_sub gave inner a counted reference to outer through CvOUTSIDE, so outer cannot go away
    // before inner does.
    SvREFCNT_dec(inner);
    SvREFCNT_dec(outer);

    /* Nested directly in the main program (a unique code value): no warning. */
    warnings().clear();
    declare("$w");
    Vesk_intro_my();
    ENTER;
    // Here the enclosing code value is main_cv, which the fixture marks CVf_UNIQUE, so its $w is
    // not renewed by a second call.
    CV* const sub = start_sub(0);
    EXPECT_NE(find("$w"), NOT_IN_PAD);
    EXPECT_TRUE(warnings().empty());
    LEAVE;
    SvREFCNT_dec(sub);
}

TEST_F(Pads, StateVariableIsSharedWithoutWarning) {
    ENTER;
    CV* const outer = start_sub(0);
    // A state variable keeps one value across calls of outer, so inner can capture it once and
    // still share it. Only this flag differs from the case that warns.
    Vesk_pad_add_name("$s", 2, PADADD_STATE, nullptr, nullptr);
    Vesk_intro_my();
    ENTER;
    CV* const inner = start_sub(0);
    EXPECT_NE(find("$s"), NOT_IN_PAD);
    EXPECT_TRUE(warnings().empty());
    LEAVE;
    LEAVE;
    SvREFCNT_dec(inner);
    SvREFCNT_dec(outer);
}

TEST_F(Pads, RecursionPadsShareCapturesAndRenewEverythingElse) {
    const PADOFFSET x = declare("$x");
    Vesk_intro_my();
    ENTER;
    CV* const sub = start_sub(0);
    const PADOFFSET fx = find("$x");
    const PADOFFSET my = declare("$local");
    const PADOFFSET st = Vesk_pad_add_name("$st", 3, PADADD_STATE, nullptr, nullptr);
    Vesk_intro_my();
    const PADOFFSET tmp = Vesk_pad_alloc(OP_ADD, SVs_PADTMP);
    Vesk_pad_tidy(PADTIDY_SUB);
    // The pad is remembered before LEAVE, which sets VK_comppad back to the main pad.
    AV* const d1 = VK_comppad;
    EXPECT_EQ(SvTYPE(AvARRAY(d1)[0]), SVt_PVAV) << "tidy gives the sub its @_";
    LEAVE;
    (void)x;
    Vesk_pad_push(CvPADLIST(sub), 2);
    Vesk_pad_push(CvPADLIST(sub), 2);   /* a depth that exists is kept */
    // The fill is the last index: names at 0, depth 1 at 1, depth 2 at 2. A second push that added
    // another pad would make it 3.
    EXPECT_EQ(AvFILLp((AV*)CvPADLIST(sub)), 2);
    AV* const d2 = PADLIST_PAD(CvPADLIST(sub), 2);
    // Captured and state variables have to be the same value at every depth. The my variable, the
    // temporary and @_ must differ, or a recursive call would overwrite those of its caller.
    EXPECT_EQ(AvARRAY(d2)[fx], AvARRAY(d1)[fx]);
    EXPECT_EQ(AvARRAY(d2)[st], AvARRAY(d1)[st]);
    EXPECT_NE(AvARRAY(d2)[my], AvARRAY(d1)[my]);
    EXPECT_TRUE(SvPADMY(AvARRAY(d2)[my]));
    EXPECT_NE(AvARRAY(d2)[tmp], AvARRAY(d1)[tmp]);
    EXPECT_NE(AvARRAY(d2)[0], AvARRAY(d1)[0]);
    SvREFCNT_dec(sub);
}

TEST_F(Pads, FreeingParentKeepsSurvivingInnerSubLinkedToGrandparent) {
    ENTER;
    CV* const parent = start_sub(0);
    CV* const child = (CV*)Vesk_newSV_type(SVt_PVCV);
    CvFLAGS(child) |= CVf_ANON;
    CvOUTSIDE(child) = (CV*)SvREFCNT_inc(parent);
    Vesk_pad_add_anon((SV*)child, OP_ANONCODE);
    // The parent's pad now owns the child, so a counted link back would form a cycle and neither
    // would be freed. pad_add_anon therefore makes the link weak.
    EXPECT_TRUE(CvFLAGS(child) & CVf_WEAKOUTSIDE);
    SvREFCNT_inc(child);   /* someone else still holds it */
    LEAVE;
    SvREFCNT_dec(parent);
    // A weak link would dangle once the parent is gone. Freeing the parent moves the child on to
    // the parent's own outside, main_cv, and the link is counted again, as the cleared flag shows.
    EXPECT_EQ(CvOUTSIDE(child), main_cv);
    EXPECT_FALSE(CvFLAGS(child) & CVf_WEAKOUTSIDE);
    SvREFCNT_dec(child);
}

}  // namespace

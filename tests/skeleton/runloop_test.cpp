/* Op chains built by hand with the constructors, linked and run through
 * the run loop: what they leave on the argument stack and the
 * temporaries stack. */
#include <vector>

#include "support/interp_fixture.h"

namespace {
using namespace skel_test;

/* A statement op as the statement constructor will make it: a COP that
 * points to itself until linked. */
OP* new_nextstate(U32 line) {
    // The memory comes zeroed, so every field not set below is 0 or null.
    COP* cop = (COP*)Vesk_safesyscalloc(1, sizeof(COP));
    cop->type = OP_NEXTSTATE;
    cop->ppaddr = VK_ppaddr[OP_NEXTSTATE];
    cop->next = (OP*)cop;
    cop->line = line;
    return (OP*)cop;
}

/* enter, nextstate, pushmark, const..., list, leave: the shape of a block
 * holding one list statement. Returns the root; *start is the first op. */
OP* build_block(std::vector<IV> values, U8 want, OP** start) {
    // Enter and the statement op become the first two kids of leave. The value list, if there is
    // one, is appended after them and is therefore the last kid.
    OP* enter = Vesk_newOP(OP_ENTER, 0);
    OP* leave = Vesk_newLISTOP(OP_LEAVE, want, enter, new_nextstate(7));
    if (!values.empty()) {
        OP* list = nullptr;
        for (IV v : values)
            list = Vesk_append_elem(OP_LIST, list, Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(v)));
        // Appending to a null list gives back the element itself, so a single value such as {42}
        // is still a bare constant here and needs its list made. With {1, 2, 3} the second append
        // has already made one.
        if (list->type != OP_LIST)
            list = Vesk_newLISTOP(OP_LIST, 0, list, nullptr);
        /* Context reaches the list at compile time. */
        list->flags |= want;
        leave = Vesk_append_elem(OP_LEAVE, leave, list);
    }
    *start = LINKLIST(leave);
    EXPECT_EQ(LINKLIST(leave), *start) << "linking twice changes nothing";
    // Linking leaves the root pointing onwards; the null ends the chain, on which both run_order
    // and the run loop depend to stop.
    leave->next = nullptr;
    return leave;
}

// Follows next, the order of execution, not the sibling links of the tree. The chain must end in
// null.
std::vector<OP*> run_order(OP* start) {
    std::vector<OP*> v;
    for (OP* o = start; o; o = o->next)
        v.push_back(o);
    return v;
}

TEST_F(Interp, HandBuiltBlockLinksInPostfixOrder) {
    OP* start;
    OP* root = build_block({42}, OPf_WANT_LIST, &start);
    std::vector<unsigned> types;
    for (OP* o : run_order(start))
        types.push_back(o->type);
    // Kids come before their parent: pushmark and the constant before list, and leave after
    // everything else.
    EXPECT_EQ(types, (std::vector<unsigned>{OP_ENTER, OP_NEXTSTATE, OP_PUSHMARK, OP_CONST, OP_LIST,
                                            OP_LEAVE}));
    Vesk_op_free(root);
}

TEST_F(Interp, BlockInListContextLeavesMortalCopiesOfItsValues) {
    OP* start;
    OP* root = build_block({1, 2, 3}, OPf_WANT_LIST, &start);
    // The last kid of the root is the list; its first kid is the pushmark, and the pushmark's
    // sibling is the constant 1.
    SV* c1 = cSVOPx(cLISTOPx(cLISTOPx(root)->last)->first->sibling)->sv;
    EXPECT_TRUE(SvREADONLY(c1)) << "constants are read-only";
    const I32 tmps_before = VK_tmps_ix;
    VK_op = start;
    VK_runops();
    // The stack pointer points at the top value and equals the base when the stack is empty, so
    // the first value is at base + 1. The assertion stops the loop below from reading slots that
    // were not pushed.
    ASSERT_EQ(VK_stack_sp - VK_stack_base, 3);
    for (int i = 0; i < 3; i++) {
        SV* sv = VK_stack_base[1 + i];
        EXPECT_NE(sv, c1);
        EXPECT_TRUE(SvTEMP(sv));
        EXPECT_EQ(SvIV(sv), i + 1);
    }
    // One mortal per value and no more: the statement's other temporaries are gone by now.
    EXPECT_EQ(VK_tmps_ix, tmps_before + 3);
    EXPECT_EQ(cxstack_ix, -1) << "leave popped the block frame";
    // The one scope left was open before the block ran; the block's own has been closed.
    EXPECT_EQ(VK_scopestack_ix, 1);
    Vesk_free_tmps();
    EXPECT_EQ(VK_tmps_ix, VK_tmps_floor);
    // The stack still points at the copies just freed, so it is emptied by hand.
    VK_stack_sp = VK_stack_base;
    Vesk_op_free(root);
}

TEST_F(Interp, BlockInScalarContextLeavesItsLastValue) {
    OP* start;
    OP* root = build_block({5, 6}, OPf_WANT_SCALAR, &start);
    VK_op = start;
    VK_runops();
    ASSERT_EQ(VK_stack_sp - VK_stack_base, 1);
    EXPECT_EQ(SvIV(*VK_stack_sp), 6);
    EXPECT_TRUE(SvTEMP(*VK_stack_sp));
    Vesk_free_tmps();
    VK_stack_sp = VK_stack_base;
    Vesk_op_free(root);
}

// With no values the block is only enter, nextstate and leave. Scalar context still demands
// exactly one value, so leave supplies the shared undef, which is not a mortal and needs no
// freeing.
TEST_F(Interp, EmptyBlockInScalarContextYieldsUndef) {
    OP* start;
    OP* root = build_block({}, OPf_WANT_SCALAR, &start);
    VK_op = start;
    VK_runops();
    ASSERT_EQ(VK_stack_sp - VK_stack_base, 1);
    EXPECT_EQ(*VK_stack_sp, &VK_sv_undef);
    VK_stack_sp = VK_stack_base;
    Vesk_op_free(root);
}

TEST_F(Interp, NextstateFreesTheTemporariesOfThePreviousStatement) {
    OP* start;
    OP* root = build_block({9}, OPf_WANT_VOID, &start);
    /* Mortals made before the block survive it: enter raises the floor. */
    SV* outer = Vesk_sv_2mortal(Vesk_newSViv(1));
    const I32 ix = VK_tmps_ix;
    VK_op = start;
    VK_runops();
    // The index is back where outer put it: the block's temporaries are gone and outer itself has
    // been kept.
    EXPECT_EQ(VK_tmps_ix, ix);
    EXPECT_EQ(VK_tmps_stack[ix], outer);
    EXPECT_EQ(VK_stack_sp, VK_stack_base) << "void context leaves nothing";
    Vesk_free_tmps();
    Vesk_op_free(root);
}

TEST_F(Interp, RunLoopGoesOnThroughPendingSignalsAndEndsWithTaintClear) {
    OP* start;
    OP* root = build_block({1}, OPf_WANT_SCALAR, &start);
    // A pending signal and a set taint flag are both in place before the first op. The chain must
    // still run to its end, and the flag must be clear afterwards.
    VK_sig_pending = 1;
    VK_tainted = true;
    VK_op = start;
    EXPECT_EQ(VK_runops(), 0);
    EXPECT_EQ(VK_op, nullptr) << "ran to the end of the chain";
    EXPECT_EQ(VK_stack_sp - VK_stack_base, 1);
    EXPECT_FALSE(VK_tainted);
    // The flag is global and would otherwise stay set after this test.
    VK_sig_pending = 0;
    VK_stack_sp = VK_stack_base;
    Vesk_free_tmps();
    Vesk_op_free(root);
}

TEST_F(Interp, OpWithoutBodyDiesNamingIt) {
    OP* o = Vesk_newOP(OP_PADANY, 0);
    // The run loop takes its first op from VK_op, so the lambda needs no capture.
    VK_op = o;
    int code = catching([] { VK_runops(); });
    EXPECT_EQ(code, JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("panic: unimplemented op padany (#12) called"), std::string::npos)
        << last_error();
    Vesk_op_free(o);
}

TEST_F(Interp, OpMaskFreesTheOpThenDiesWithItsDescription) {
    // The free hook is a plain function pointer, so its lambda cannot capture and the counter has
    // to be static. It is set to 0 again below because a static is initialised only once, even if
    // the test is repeated.
    static int freed = 0;
    freed = 0;
    VK_opfreehook = [](OP*) { freed++; };
    char* mask = (char*)Vesk_safesyscalloc(VK_maxo, 1);
    // The mask has one byte per op type, indexed by type number; a nonzero byte forbids that type.
    mask[OP_LIST] = 1;
    VK_op_mask = mask;
    int code = catching([] { Vesk_newLISTOP(OP_LIST, 0, Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(1)), nullptr); });
    // Mask and hook are global. They are removed before the checks so that no later constructor
    // reads the freed mask or calls the hook.
    VK_op_mask = nullptr;
    Vesk_safesysfree(mask);
    VK_opfreehook = nullptr;
    EXPECT_EQ(code, JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("'list' trapped by operation mask"), std::string::npos) << last_error();
    EXPECT_EQ(freed, 3) << "the list, its pushmark and the constant";
}

TEST_F(Interp, ListBuildersKeepThePushmarkFirst) {
    OP* a = Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(1));
    OP* b = Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(2));
    OP* list = Vesk_newLISTOP(OP_LIST, 0, a, nullptr);
    // The list starts as pushmark, a. Prepending puts b after the pushmark, not in front of it,
    // which gives pushmark, b, a; the mark has to be set before any value is pushed.
    list = Vesk_prepend_elem(OP_LIST, b, list);
    OP* first = cLISTOPx(list)->first;
    EXPECT_EQ(first->type, (unsigned)OP_PUSHMARK);
    EXPECT_EQ(first->sibling, b);
    EXPECT_EQ(b->sibling, a);
    /* A parenthesised list is one element: appending makes a new list. */
    list->flags |= OPf_PARENS;
    OP* c = Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(3));
    OP* outer = Vesk_append_elem(OP_LIST, list, c);
    EXPECT_NE(outer, list);
    EXPECT_EQ(cLISTOPx(outer)->first->sibling, list);
    EXPECT_EQ(cLISTOPx(outer)->last, c);
    // The inner list and all three constants now hang below outer, so this frees everything.
    Vesk_op_free(outer);
}

TEST_F(Interp, ConvertWithoutMarkNullsThePushmarkAndFreeingANulledOpReleasesIt) {
    OP* o = Vesk_convert(OP_LINESEQ, 0, Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(1)));
    /* lineseq has no OA_MARK: its list's pushmark is nulled, not removed. */
    EXPECT_EQ(o->type, (unsigned)OP_LINESEQ);
    OP* kid = cLISTOPx(o)->first;
    EXPECT_EQ(kid->type, (unsigned)OP_NULL);
    // A nulled op keeps its former type in targ. A second nulling that was not guarded would write
    // OP_NULL there and lose it.
    EXPECT_EQ(kid->targ, (PADOFFSET)OP_PUSHMARK);
    Vesk_op_null(kid);
    EXPECT_EQ(kid->targ, (PADOFFSET)OP_PUSHMARK) << "nulling twice keeps the former type";
    Vesk_op_free(o);
}

TEST_F(Interp, SharedRootIsFreedByItsLastOwnerOnly) {
    static int freed = 0;
    freed = 0;
    OP* root = Vesk_newLISTOP(OP_LEAVE, 0, Vesk_newOP(OP_ENTER, 0), nullptr);
    // With this bit set, targ of the root is a count of owners. Here it is 2, so the first free
    // only lowers it to 1 and the hook is not called; the second frees leave and then enter.
    root->private_ |= OPpREFCOUNTED;
    root->targ = 2;
    VK_opfreehook = [](OP*) { freed++; };
    Vesk_op_free(root);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(root->targ, 1u);
    Vesk_op_free(root);
    VK_opfreehook = nullptr;
    EXPECT_EQ(freed, 2) << "parent then kid";
}

TEST_F(Interp, CustomOpWithoutEntryIsNamedByTheTable) {
    OP* o = Vesk_newOP(OP_CUSTOM, 0);
    EXPECT_STREQ(OP_NAME(o), "custom");
    EXPECT_STREQ(OP_DESC(o), "unknown custom operator");
    Vesk_op_free(o);
}

}  // namespace

namespace {
using namespace skel_test;

TEST_F(Interp, FreeingAMatchOnceOpUnregistersItAndClearsTheLastMatch) {
    HV* stash = (HV*)Vesk_newSV_type(SVt_PVHV);
    PMOP* pm[2];
    for (auto& p : pm) {
        p = (PMOP*)Vesk_safesyscalloc(1, sizeof(PMOP));
        p->type = OP_MATCH;
        p->ppaddr = VK_ppaddr[OP_MATCH];
        p->pmflags = PMf_ONCE;
        p->pmstash = stash;
    }
    // The stash's ':' magic holds a plain array of match ops, with mg_len giving its size in
    // bytes, not entries.
    Vesk_sv_magic((SV*)stash, nullptr, ':', nullptr, 0);
    MAGIC* mg = Vesk_mg_find((SV*)stash, ':');
    ASSERT_NE(mg, nullptr);
    // The array must come from this allocator because freeing the last registered op also releases
    // it.
    PMOP** list = (PMOP**)Vesk_safesysmalloc(2 * sizeof(PMOP*));
    list[0] = pm[0];
    list[1] = pm[1];
    mg->mg_ptr = (char*)list;
    mg->mg_len = 2 * sizeof(PMOP*);
    VK_curpm = pm[0];
    Vesk_op_free((OP*)pm[0]);
    EXPECT_EQ(VK_curpm, nullptr);
    // Removing pm[0] closes the gap: pm[1] moves to slot 0 and the length falls by one pointer,
    // from 16 to 8 bytes where pointers are 8 bytes wide.
    EXPECT_EQ(mg->mg_len, (I32)sizeof(PMOP*));
    EXPECT_EQ(((PMOP**)mg->mg_ptr)[0], pm[1]);
    Vesk_op_free((OP*)pm[1]);
    EXPECT_EQ(mg->mg_ptr, nullptr) << "an empty list is freed";
    // The stash goes last, since both match ops point to it and are unregistered from it when
    // freed.
    SvREFCNT_dec(stash);
}

}  // namespace

namespace {
using namespace skel_test;

TEST_F(Interp, OpsWhoseBodyOrCheckRoutineIsNotBuiltDieNamingTheOp) {
    int body_type = -1, check_type = -1;
    for (int i = 0; i < VK_maxo; i++) {
        if (body_type < 0 && VK_ppaddr[i] == Vesk_op_missing_body)
            body_type = i;
        // The check case is reached through Vesk_newOP, so only a plain BASEOP type without a
        // target qualifies.
        if (check_type < 0 && VK_check[i] == Vesk_op_missing_check && !(VK_opargs[i] & OA_TARGET) &&
            OP_CLASS_CODE(i) == OPCLASS_BASEOP)
            check_type = i;
    }
    if (body_type >= 0) {
        // The op is built by hand because the constructor would run the check routine first, and
        // that might die before the body is reached.
        OP* o = (OP*)Vesk_safesyscalloc(1, sizeof(LISTOP));
        o->type = body_type;
        o->ppaddr = VK_ppaddr[body_type];
        VK_op = o;
        EXPECT_EQ(catching([] { VK_op->ppaddr(); }), JMPENV_CAUGHT);
        const std::string want = std::string("panic: op ") + VK_op_name[body_type] + " (#" +
                                 std::to_string(body_type) + ") has no run-time body yet";
        EXPECT_NE(last_error().find(want), std::string::npos) << last_error();
        // VK_op is cleared first, so it never points at freed memory.
        VK_op = nullptr;
        Vesk_safesysfree(o);
    }
    if (check_type >= 0) {
        EXPECT_EQ(catching([&] { Vesk_newOP(check_type, 0); }), JMPENV_CAUGHT);
        EXPECT_NE(last_error().find(std::string("panic: op ") + VK_op_name[check_type]),
                  std::string::npos)
            << last_error();
    }
    if (body_type < 0 && check_type < 0)
        GTEST_SKIP() << "every body and check routine is built";
}

}  // namespace

/* Arrays: growth sizes, the front gap of shift and unshift, negative
 * indices, deletes, read-only arrays, borrowed elements, and a
 * differential run against std::deque. */
#include <deque>

#include "support.h"

using namespace containers_test;

namespace {

// The caller owns the one reference of the new array, so a test ends with SvREFCNT_dec or hands
// the array to the temporaries.
AV* new_av() { return (AV*)Vesk_newSV_type(SVt_PVAV); }

// Reads without creating: the last argument of 0 makes a fetch of an absent element return
// nullptr. That case becomes -9999, a value no test stores, so a missing element shows up as a
// failed comparison and not as a null dereference. SvIVX reads the integer slot directly, so the
// element must hold an integer.
IV iv_at(AV* av, I32 i) {
    SV** svp = Vesk_av_fetch(av, i, 0);
    return svp ? SvIVX(*svp) : -9999;
}

// Slots between the start of the block and the first live element. Both pointers are SV**, so the
// difference counts elements, not bytes: three shifts on a fresh array give 3.
I64 gap(AV* av) { return AvARRAY(av) - AvALLOC(av); }

} // namespace

TEST_F(Containers, ArrayGrowsToAllocatorFriendlySizes) {
    AV* av = new_av();
    EXPECT_EQ(AvFILLp(av), -1);
    EXPECT_EQ(AvMAX(av), -1);
    Vesk_av_store(av, 0, Vesk_newSViv(0));
    EXPECT_EQ(AvMAX(av), 3);
    EXPECT_EQ(AvFILLp(av), 0);
    // Index 4 lies past MAX 3, so the array grows to MAX 5; index 6 then lies past 5 and takes it
    // to 13. From 5 on, each new MAX is twice the old one plus 3: 2*5+3 = 13, 2*13+3 = 29, 2*29+3
    // = 61.
    Vesk_av_store(av, 4, Vesk_newSViv(4));
    EXPECT_EQ(AvMAX(av), 5);
    Vesk_av_store(av, 6, Vesk_newSViv(6));
    EXPECT_EQ(AvMAX(av), 13);
    /* Storing one past the end each time: 3, 5, 13, 29, 61, ... */
    AV* seq = new_av();
    std::vector<SSize_t> maxes;
    // The 62 pushes fill indices 0 to 61, so the last one lands exactly on MAX 61 and causes no
    // further growth. Only changes of MAX are recorded.
    for (I32 i = 0; i < 62; i++) {
        Vesk_av_push(seq, Vesk_newSViv(i));
        if (maxes.empty() || maxes.back() != AvMAX(seq))
            maxes.push_back(AvMAX(seq));
    }
    EXPECT_EQ(maxes, (std::vector<SSize_t>{3, 5, 13, 29, 61}));
    /* Unused slots of an owning array hold the immortal undef. */
    for (SSize_t i = AvFILLp(av) + 1; i <= AvMAX(av); i++)
        EXPECT_EQ(AvARRAY(av)[i], &VK_sv_undef);
    // Indices 1, 2, 3 and 5 were skipped by the stores above. Such a hole lies below FILL yet does
    // not count as existing, because its slot still holds the immortal undef.
    EXPECT_FALSE(Vesk_av_exists(av, 1));
    EXPECT_TRUE(Vesk_av_exists(av, 4));
    SvREFCNT_dec((SV*)seq);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, FetchHandlesNegativeAndMissingIndices) {
    AV* av = new_av();
    // A negative index has the element count added to it. On an empty array -1 + 0 stays -1, and
    // asking for creation, as the next line does, cannot help because there is no slot to create.
    EXPECT_EQ(Vesk_av_fetch(av, -1, 0), nullptr);
    EXPECT_EQ(Vesk_av_fetch(av, -1, 1), nullptr) << "still negative: quiet failure";
    // A creating fetch past the end extends FILL to that index. Slots 0 to 4 become holes, while
    // slot 5 gets a fresh value of its own: the caller may write through the pointer, which must
    // never reach the shared undef.
    SV** svp = Vesk_av_fetch(av, 5, 1);
    ASSERT_NE(svp, nullptr);
    EXPECT_EQ(AvFILLp(av), 5);
    for (I32 i = 0; i < 5; i++)
        EXPECT_EQ(AvARRAY(av)[i], &VK_sv_undef);
    EXPECT_NE(*svp, &VK_sv_undef);
    // With six elements, -2 resolves to 6 - 2 = 4.
    Vesk_av_store(av, -2, Vesk_newSViv(42));
    EXPECT_EQ(iv_at(av, 4), 42);
    EXPECT_EQ(iv_at(av, -2), 42);
    // -7 resolves to 6 - 7 = -1 and is refused. A refused store does not take the value over, so
    // the value is made a temporary to have an owner. The length below is the last index, 5, and
    // not the count of 6.
    EXPECT_EQ(Vesk_av_store(av, -7, Vesk_sv_2mortal(Vesk_newSViv(1))), nullptr);
    EXPECT_EQ(Vesk_av_len(av), 5);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, ShiftOpensAFrontGapThatUnshiftReuses) {
    AV* av = new_av();
    for (I32 i = 0; i < 10; i++)
        Vesk_av_push(av, Vesk_newSViv(i));
    // Shift hands the array's reference to the caller, so the result has to be released here. Each
    // shift only advances the start of the elements by one, which gives gap 3 and FILL 9 - 3 = 6.
    for (int i = 0; i < 3; i++)
        SvREFCNT_dec(Vesk_av_shift(av));
    EXPECT_EQ(gap(av), 3);
    EXPECT_EQ(AvFILLp(av), 6);
    EXPECT_EQ(iv_at(av, 0), 3);
    // The block address and the first element are remembered so that the checks below can tell
    // reuse of the gap from a reallocation or a move.
    SV** const alloc = AvALLOC(av);
    SV* const first = AvARRAY(av)[0];
    // Two new slots fit into the gap of 3, leaving 3 - 2 = 1. FILL rises from 6 to 8, and the old
    // first element now has index 2 without having been moved in memory.
    Vesk_av_unshift(av, 2);
    EXPECT_EQ(gap(av), 1);
    EXPECT_EQ(AvALLOC(av), alloc);
    EXPECT_EQ(AvARRAY(av)[2], first) << "elements did not move";
    EXPECT_EQ(AvARRAY(av)[0], &VK_sv_undef);
    EXPECT_EQ(AvFILLp(av), 8);
    /* Beyond the gap: the gap goes first, then n new slots in front and a
     * new gap as large as the fill was. */
    Vesk_av_unshift(av, 3);
    // Traced: the gap of 1 is used up first, which makes FILL 9 and leaves two slots to add. Those
    // two raise FILL to 11, and the new gap equals the FILL of 9 found before they were added.
    EXPECT_EQ(gap(av), 9);
    EXPECT_EQ(AvFILLp(av), 11);
    for (I32 i = 0; i < 3; i++)
        EXPECT_FALSE(Vesk_av_exists(av, i));
    // The two unshifts put 2 + 3 = 5 empty slots in front, so the seven values left after the
    // shifts, 3 to 9, are found at indices 5 to 11.
    for (I32 i = 0; i < 7; i++)
        EXPECT_EQ(iv_at(av, 5 + i), 3 + i);
    /* Storing past MAX slides the elements back to the block start first. */
    Vesk_av_store(av, (I32)AvMAX(av) + 1, Vesk_newSViv(77));
    // Closing the gap changes where the elements lie but not their indices: index 5 still reads 3,
    // and the stored 77 is the new last element.
    EXPECT_EQ(gap(av), 0);
    EXPECT_EQ(iv_at(av, 5), 3);
    EXPECT_EQ(iv_at(av, -1), 77);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, PopAndShiftOfEmptyArrayGiveUndef) {
    AV* av = new_av();
    // An empty array answers with the address of the immortal undef, not with nullptr. Callers
    // recognise the case by comparing addresses, and nothing is released here.
    EXPECT_EQ(Vesk_av_pop(av), &VK_sv_undef);
    EXPECT_EQ(Vesk_av_shift(av), &VK_sv_undef);
    // A count of zero or less adds no slots, so FILL stays at -1.
    Vesk_av_unshift(av, 0);
    Vesk_av_unshift(av, -3);
    EXPECT_EQ(AvFILLp(av), -1);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, DeleteShrinksFillPastTrailingUndefs) {
    AV* av = new_av();
    for (I32 i = 0; i < 6; i++)
        Vesk_av_push(av, Vesk_newSViv(i));
    // Deleting below the top leaves a hole and moves nothing, so later elements keep their
    // indices.
    Vesk_av_delete(av, 2, G_DISCARD);
    EXPECT_EQ(AvFILLp(av), 5) << "a middle delete keeps FILL";
    EXPECT_FALSE(Vesk_av_exists(av, 2));
    Vesk_av_delete(av, 3, G_DISCARD);
    Vesk_av_delete(av, 4, G_DISCARD);
    // Index -1 is 5 here. With 2, 3 and 4 already holes, removing 5 lets FILL run down past all of
    // them to 1, the last index that still holds an element. Without G_DISCARD the value comes
    // back as a temporary, so the test does not release it.
    SV* last = Vesk_av_delete(av, -1, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(SvIVX(last), 5);
    EXPECT_TRUE(SvTEMP(last));
    EXPECT_EQ(AvFILLp(av), 1) << "FILL drops past every trailing undef";
    // Index 9 lies past FILL: there is nothing to delete and the call returns nullptr without an
    // error.
    EXPECT_EQ(Vesk_av_delete(av, 9, 0), nullptr);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, FillTruncatesAndExtends) {
    AV* av = new_av();
    for (I32 i = 0; i < 8; i++)
        Vesk_av_push(av, Vesk_newSViv(i));
    // Truncation has to put the immortal undef back into the slots above the new FILL, since later
    // growth of FILL would otherwise expose old pointers.
    Vesk_av_fill(av, 2);
    EXPECT_EQ(AvFILLp(av), 2);
    for (SSize_t i = 3; i <= AvMAX(av); i++)
        EXPECT_EQ(AvARRAY(av)[i], &VK_sv_undef);
    // Raising FILL creates no elements: the indices between 3 and 40 are holes, as the check of
    // index 20 shows.
    Vesk_av_fill(av, 40);
    EXPECT_EQ(AvFILLp(av), 40);
    EXPECT_FALSE(Vesk_av_exists(av, 20));
    // A value below -1 is taken as -1, the FILL of an empty array.
    Vesk_av_fill(av, -5);
    EXPECT_EQ(AvFILLp(av), -1);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, ReadOnlyArrayAllowsOnlyStoresBelowItsTop) {
    AV* av = new_av();
    for (I32 i = 0; i < 3; i++)
        Vesk_av_push(av, Vesk_newSViv(i));
    SvREADONLY_on(av);
    // FILL is 2, so index 1 may be replaced, while a store at 2 (the top itself) or at 5 (past it)
    // dies.
    ASSERT_NE(Vesk_av_store(av, 1, Vesk_newSViv(10)), nullptr);
    EXPECT_EQ(iv_at(av, 1), 10);
    const std::string ro = "Modification of a read-only value attempted.\n";
    // The refused calls die before taking the value over, so one temporary can serve them all and
    // is still released once.
    SV* v = Vesk_sv_2mortal(Vesk_newSViv(1));
    EXPECT_EQ(error_of([&] { Vesk_av_store(av, 2, v); }), ro);
    EXPECT_EQ(error_of([&] { Vesk_av_store(av, 5, v); }), ro);
    EXPECT_EQ(error_of([&] { Vesk_av_push(av, v); }), ro);
    EXPECT_EQ(error_of([&] { Vesk_av_pop(av); }), ro);
    EXPECT_EQ(error_of([&] { Vesk_av_shift(av); }), ro);
    EXPECT_EQ(error_of([&] { Vesk_av_unshift(av, 1); }), ro);
    EXPECT_EQ(error_of([&] { Vesk_av_delete(av, 0, 0); }), ro);
    EXPECT_EQ(error_of([&] { Vesk_av_clear(av); }), ro);
    SvREADONLY_off(av);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, ReifyCountsBorrowedElements) {
    SV* vals[3] = {Vesk_newSViv(1), Vesk_newSViv(2), Vesk_newSViv(3)};
    AV* args = new_av();
    // From here the array borrows its elements: the pointers written into it below are not
    // counted. Extending comes before the raw writes because a new array has no block to write
    // into, and FILL has to be set by hand because they bypass the store function.
    AvREIFY_only(args);
    Vesk_av_extend(args, 2);
    for (int i = 0; i < 3; i++)
        AvARRAY(args)[i] = vals[i];
    AvFILLp(args) = 2;
    // Reifying takes one reference for each element and turns the borrowing array into an owning
    // one. Each count goes from 1, the test's own, to 2.
    Vesk_av_reify(args);
    EXPECT_TRUE(AvREAL(args));
    EXPECT_FALSE(AvREIFY(args));
    for (SV* v : vals)
        EXPECT_EQ(SvREFCNT(v), 2u);
    // Now that the array owns its elements, freeing it gives back exactly the references it took.
    // A borrowing array that released them would take the test's.
    SvREFCNT_dec((SV*)args);
    for (SV* v : vals) {
        EXPECT_EQ(SvREFCNT(v), 1u);
        SvREFCNT_dec(v);
    }
}

TEST_F(Containers, BorrowingArrayIsReifiedByItsFirstChange) {
    SV* v = Vesk_newSViv(5);
    AV* args = new_av();
    AvREIFY_only(args);
    Vesk_av_extend(args, 0);
    AvARRAY(args)[0] = v;
    AvFILLp(args) = 0;
    // The store must count the borrowed element before it adds its own. Otherwise the array would
    // own the new value but not v, and freeing it would release a reference it never took.
    Vesk_av_store(args, 1, Vesk_newSViv(6));
    EXPECT_TRUE(AvREAL(args));
    EXPECT_EQ(SvREFCNT(v), 2u);
    SvREFCNT_dec((SV*)args);
    SvREFCNT_dec(v);
}

TEST_F(Containers, MakeCopiesItsSources) {
    SV* src[2] = {Vesk_sv_2mortal(Vesk_newSViv(7)), Vesk_sv_2mortal(pv("x"))};
    // The array holds copies at addresses of its own, and the sources stay with the temporaries.
    // It is sized exactly, MAX 1 for two elements, whereas a first store into an empty array gives
    // MAX 3.
    AV* av = Vesk_av_make(2, src);
    EXPECT_EQ(AvFILLp(av), 1);
    EXPECT_EQ(AvMAX(av), 1);
    EXPECT_NE(AvARRAY(av)[0], src[0]);
    EXPECT_EQ(iv_at(av, 0), 7);
    EXPECT_EQ(str(AvARRAY(av)[1]), "x");
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, ClearKeepsTheBlockAndUndefFreesIt) {
    AV* av = new_av();
    for (I32 i = 0; i < 20; i++)
        Vesk_av_push(av, Vesk_newSViv(i));
    // One shift opens a gap of 1, so that the clear has something to close: afterwards the
    // elements start at the beginning of the block again.
    SvREFCNT_dec(Vesk_av_shift(av));
    Vesk_av_clear(av);
    EXPECT_EQ(AvFILLp(av), -1);
    EXPECT_EQ(gap(av), 0);
    EXPECT_NE(AvALLOC(av), nullptr);
    // Undef goes further than clear and leaves MAX -1 with no block, so the next push allocates as
    // for a new array and gives MAX 3.
    Vesk_av_undef(av);
    EXPECT_EQ(AvALLOC(av), nullptr);
    EXPECT_EQ(AvMAX(av), -1);
    Vesk_av_push(av, Vesk_newSViv(1));
    EXPECT_EQ(AvMAX(av), 3);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, IterPositionAndLengthProxySlotLiveInAuxMagic) {
    AV* av = new_av();
    // The accessor returns the address of the stored position, so the 3 written through it is what
    // the next call reads.
    IV* pos = Vesk_av_iter_p(av);
    EXPECT_EQ(*pos, 0);
    *pos = 3;
    EXPECT_EQ(*Vesk_av_iter_p(av), 3);
    EXPECT_EQ(*Vesk_av_arylen_p(av), nullptr);
    MAGIC* mg = Vesk_mg_find((SV*)av, VESK_MAGIC_arylen_p);
    ASSERT_NE(mg, nullptr);
    EXPECT_EQ(mg->mg_len, 8);
    EXPECT_TRUE(mg->mg_flags & MGf_REFCOUNTED);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, RandomArrayOperationsMatchDeque) {
    AV* av = new_av();
    std::deque<IV> model;
    // The fixed start value makes a failing run repeatable. It must not be zero, since shifts and
    // exclusive-ors would keep the state at zero for good.
    U64 rng = 0x13198a2e03707344ull;
    auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    for (int step = 0; step < 30000; step++) {
        const IV v = (IV)(next() % 1000000);
        // Push takes two of the eight cases and unshift adds 1.5 elements on average, against one
        // case each for pop and shift, so the array tends to grow over the run while both of its
        // ends keep moving.
        switch (next() % 8) {
        case 0:
        case 1:
            Vesk_av_push(av, Vesk_newSViv(v));
            model.push_back(v);
            break;
        case 2: {
            SV* sv = Vesk_av_pop(av);
            if (model.empty()) {
                // An empty array yields the immortal undef, which the test does not release; the
                // other branch owns what it popped and must.
                ASSERT_EQ(sv, &VK_sv_undef);
            } else {
                ASSERT_EQ(SvIVX(sv), model.back());
                model.pop_back();
                SvREFCNT_dec(sv);
            }
            break;
        }
        case 3: {
            SV* sv = Vesk_av_shift(av);
            if (model.empty()) {
                ASSERT_EQ(sv, &VK_sv_undef);
            } else {
                ASSERT_EQ(SvIVX(sv), model.front());
                model.pop_front();
                SvREFCNT_dec(sv);
            }
            break;
        }
        case 4: {
            const I32 n = (I32)(next() % 4);
            Vesk_av_unshift(av, n);
            // Unshift only opens n empty slots, which the loop then fills. Running from n - 1 down
            // to 0 makes the model's push_front calls end in the same order: for n = 3 both fronts
            // read v, v + 1, v + 2.
            for (I32 i = n - 1; i >= 0; i--) {
                Vesk_av_store(av, i, Vesk_newSViv(v + i));
                model.push_front(v + i);
            }
            break;
        }
        case 5:
            if (!model.empty()) {
                const I32 i = (I32)(next() % model.size());
                Vesk_av_store(av, i, Vesk_newSViv(v));
                model[i] = v;
            }
            break;
        case 6:
            if (!model.empty()) {
                const I32 i = (I32)(next() % model.size());
                // The negative index of the same element: with 10 elements, i = 3 gives -7, which
                // the array must resolve back to 3.
                const I32 neg = i - (I32)model.size();
                ASSERT_EQ(iv_at(av, neg), model[i]);
            }
            break;
        case 7:
            ASSERT_EQ(Vesk_av_len(av), (I32)model.size() - 1);
            break;
        }
        // The elements may start at or after the start of the block but never before it, whatever
        // mix of shifts, unshifts and growth came first.
        ASSERT_LE(AvALLOC(av), AvARRAY(av));
        // The full comparison is costly, so it runs once in 1000 steps. It also checks that unused
        // slots hold the immortal undef on both sides, past FILL and in the front gap.
        if (step % 1000 == 0) {
            ASSERT_EQ(AvFILLp(av) + 1, (SSize_t)model.size());
            for (size_t i = 0; i < model.size(); i++)
                ASSERT_EQ(iv_at(av, (I32)i), model[i]);
            for (SSize_t i = AvFILLp(av) + 1; i <= AvMAX(av); i++)
                ASSERT_EQ(AvARRAY(av)[i], &VK_sv_undef);
            for (SV** p = AvALLOC(av); p < AvARRAY(av); p++)
                ASSERT_EQ(*p, &VK_sv_undef);
        }
    }
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, GrowingTheArgumentStackMovesTheStackPointers) {
    // The argument stack is reached through globals, so the test puts its own array there and must
    // restore all four before it ends.
    AV* const saved_stack = VK_curstack;
    SV** const saved_sp = VK_stack_sp;
    SV** const saved_base = VK_stack_base;
    SV** const saved_max = VK_stack_max;
    AV* stack = new_av();
    // The stack does not count its elements. The extend that follows has to come before the
    // globals are set, because a new array has no block to point into.
    AvREAL_off(stack);
    Vesk_av_extend(stack, 7);
    VK_curstack = stack;
    VK_stack_base = AvARRAY(stack);
    VK_stack_sp = VK_stack_base + 2;
    VK_stack_max = VK_stack_base + AvMAX(stack);
    // Growing may move the block. Because this array is the current stack, the extend must set all
    // three pointers again: the stack pointer keeps its offset of 2 from the base, and the limit
    // follows the new MAX.
    Vesk_av_extend(stack, 100);
    EXPECT_EQ(VK_stack_base, AvARRAY(stack));
    EXPECT_EQ(VK_stack_sp, VK_stack_base + 2);
    EXPECT_EQ(VK_stack_max, VK_stack_base + AvMAX(stack));
    /* A store beyond the stack pointer moves it up. */
    Vesk_av_store(stack, 5, &VK_sv_yes);
    EXPECT_EQ(VK_stack_sp, VK_stack_base + 5);
    // The globals go back before the array is released, so they never point into a freed block.
    VK_curstack = saved_stack;
    VK_stack_sp = saved_sp;
    VK_stack_base = saved_base;
    VK_stack_max = saved_max;
    SvREFCNT_dec((SV*)stack);
}

TEST_F(Containers, TiedArrayElementsAreProxiesCarryingTheirIndex) {
    /* This fixture runs no methods: the tie hooks that would call STORE and
     * FETCHSIZE are switched off for the test and put back afterwards. */
    struct hookless_tie {
        // The member initialisers save both tables before the constructor body blanks them.
        // Restoring in the destructor covers the early return of a failed ASSERT as well.
        MGVTBL pack = VK_vtbl_pack, packelem = VK_vtbl_packelem;
        hookless_tie() { VK_vtbl_pack = MGVTBL{}; VK_vtbl_packelem = MGVTBL{}; }
        ~hookless_tie() { VK_vtbl_pack = pack; VK_vtbl_packelem = packelem; }
    } hookless;
    AV* av = (AV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVAV));
    SV* tie_obj = Vesk_sv_2mortal(Vesk_newSViv(0));
    Vesk_sv_magic((SV*)av, tie_obj, VESK_MAGIC_tied, nullptr, 0);
    // Even a fetch that does not ask for creation returns a slot on a tied array. The value in it
    // is a proxy, not an element: it records the index 3 and the tie object, which is what later
    // access needs.
    SV** svp = Vesk_av_fetch(av, 3, 0);
    ASSERT_NE(svp, nullptr);
    SV* proxy = *svp;
    EXPECT_EQ(SvTYPE(proxy), SVt_PVLV);
    EXPECT_EQ(LvTYPE(proxy), 't');
    MAGIC* mg = Vesk_mg_find(proxy, VESK_MAGIC_tiedelem);
    ASSERT_NE(mg, nullptr);
    EXPECT_EQ(mg->mg_len, 3);
    EXPECT_EQ(mg->mg_obj, tie_obj);
    /* A store hands the value the element magic and keeps nothing. */
    SV* v = Vesk_sv_2mortal(Vesk_newSViv(9));
    // A nullptr result means the array did not take the value, so the caller still owns it; here
    // the temporaries do.
    EXPECT_EQ(Vesk_av_store(av, 1, v), nullptr);
    MAGIC* vm = Vesk_mg_find(v, VESK_MAGIC_tiedelem);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->mg_len, 1);
    // Neither the fetch nor the store gave the array a block of its own.
    EXPECT_EQ(AvALLOC(av), nullptr);
    EXPECT_EQ(Vesk_av_fetch(av, -1, 0), nullptr) << "no size hook: the tie counts as empty";
}

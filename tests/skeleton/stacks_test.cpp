/* Growth of the interpreter stacks, the save stack's entry kinds and
 * scope exit, and the context frames. */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/interp_fixture.h"

namespace {
using namespace skel_test;

TEST_F(Interp, ContextArrayOfADeeperLevelGrowsByHalfAndPoisonsNewFrames) {
    Vesk_push_stack_level(VESKSI_SORT);
    STACKINFO* si = VK_curstackinfo;
    // A maximum of 23 means 24 frames, 0 to 23. The 25th push needs index 24 and grows the maximum
    // to 23 * 3 / 2 = 34.
    EXPECT_EQ(si->frame_max, 23);
    for (int i = 0; i < 25; i++)
        Vesk_push_frame(CXt_NULL, VK_stack_sp, G_SCALAR);
    EXPECT_EQ(si->frame_max, 34);
    EXPECT_EQ(si->frame_ix, 24);
    // Frames 25 to 34 are the ten not yet used. Their filling of 0xAB makes a read of an unset
    // field show up, where zeros could pass for real values.
    const unsigned char* fresh = (const unsigned char*)&si->frames[25];
    for (size_t b = 0; b < 10 * sizeof(CONTEXT_FRAME); b++)
        ASSERT_EQ(fresh[b], 0xAB) << "byte " << b;
    // The frames are unwound before the level that owns them is popped.
    Vesk_dounwind(-1);
    Vesk_pop_stack_level();
    /* The level is kept and reused by the next push from the same parent. */
    Vesk_push_stack_level(VESKSI_MAGIC);
    // Same address, but empty: a reused level starts again with frame index -1.
    EXPECT_EQ(VK_curstackinfo, si);
    EXPECT_EQ(si->frame_ix, -1);
    Vesk_pop_stack_level();
}

TEST_F(Interp, MainContextArrayGrowsFromOneHundredToOneHundredFifty) {
    // The bound is inclusive, so this pushes 101 frames and fills index 100 without growth. The
    // next push raises the maximum to 100 * 3 / 2 = 150.
    for (int i = 0; i <= 100; i++)
        Vesk_push_frame(CXt_BLOCK, VK_stack_sp, G_VOID);
    EXPECT_EQ(cxstack_max, 100);
    Vesk_push_frame(CXt_BLOCK, VK_stack_sp, G_VOID);
    EXPECT_EQ(cxstack_max, 150);
    Vesk_dounwind(-1);
    EXPECT_EQ(cxstack_ix, -1);
}

TEST_F(Interp, GrowthSizesOfTheOtherStacks) {
    // The new maximum is counted from the current index, not from the old maximum. A request of 3
    // is raised to 128 when the maximum is 128 and to 512 when it is 600; requests of 128 and 200
    // are taken as they are. One is then added, giving 129, 513, 129 and 201.
    struct { I32 max_before, n, expect_over_ix; } tmps[] = {
        {600, 3, 513}, {600, 200, 201}, {128, 3, 129}, {128, 128, 129},
    };
    for (auto& t : tmps) {
        VK_tmps_max = t.max_before;
        Vesk_tmps_grow(t.n);
        EXPECT_EQ(VK_tmps_max, VK_tmps_ix + t.expect_over_ix) << t.max_before << " " << t.n;
    }
    Vesk_savestack_grow();
    // 128 * 3 / 2 + 4 = 196 words.
    EXPECT_EQ(VK_savestack_max, 128 * 3 / 2 + 4);
    for (int i = 0; i < 32; i++)
        PUSHMARK(VK_stack_sp);
    // The mark pointer moves before it stores, so 32 marks end at index 32. That is one past an
    // array of 32, which grows by half to 48.
    EXPECT_EQ(VK_markstack_max - VK_markstack, 48);
    EXPECT_EQ(VK_markstack_ptr - VK_markstack, 32);
    VK_markstack_ptr = VK_markstack;
    const I32 ix = VK_scopestack_ix;
    // The scope stack also grows by half, from 32 to 48. The scopes opened here are closed again
    // below so that the fixture finds its own depth.
    while (VK_scopestack_ix < 33)
        Vesk_push_scope();
    EXPECT_EQ(VK_scopestack_max, 48);
    while (VK_scopestack_ix > ix)
        Vesk_pop_scope();
    // Growing may move the array, so callers must go on with the returned pointer. The room left
    // is the 500 asked for and at least 128 more.
    SV** sp = Vesk_stack_grow(VK_stack_sp, VK_stack_sp, 500);
    EXPECT_EQ(sp, VK_stack_sp);
    EXPECT_GE(AvMAX(VK_curstack), 500 + 128);
}

/* Restores of the simple kinds: save twice, change, leave: the first
 * value comes back, so entries are undone newest first. */
TEST_F(Interp, SimpleSaveKindsRestoreNewestFirst) {
    int i = 1; I32 i32 = 1; I16 i16 = 1; I8 i8 = 1; bool b = false; long l = 1; IV iv = 1;
    SV* sv = nullptr; AV* av = nullptr; HV* hv = nullptr; char* pv = nullptr; void* vp = nullptr;
    SV* a = Vesk_newSViv(1);
    SV* c = Vesk_newSViv(2);
    ENTER;
    Vesk_save_int(&i); Vesk_save_I32(&i32); Vesk_save_I16(&i16); Vesk_save_I8(&i8);
    Vesk_save_bool(&b); Vesk_save_long(&l); Vesk_save_iv(&iv); Vesk_save_sptr(&sv);
    Vesk_save_aptr(&av); Vesk_save_hptr(&hv); Vesk_save_pptr(&pv); Vesk_save_vptr(&vp);
    i = 2; i32 = 2; i16 = 2; i8 = 2; b = true; l = 2; iv = 2;
    // Only addresses are saved and compared for the pointer kinds, so one integer value can stand
    // in for an array and a hash without being used as either.
    sv = a; av = (AV*)a; hv = (HV*)a; pv = (char*)"x"; vp = a;
    Vesk_save_int(&i); Vesk_save_I32(&i32); Vesk_save_I16(&i16); Vesk_save_I8(&i8);
    Vesk_save_bool(&b); Vesk_save_long(&l); Vesk_save_iv(&iv); Vesk_save_sptr(&sv);
    Vesk_save_aptr(&av); Vesk_save_hptr(&hv); Vesk_save_pptr(&pv); Vesk_save_vptr(&vp);
    i = 3; i32 = 3; i16 = 3; i8 = 3; l = 3; iv = 3; sv = c;
    // Each variable has two entries, for instance i with 1 and then 2. Undoing the newer one first
    // gives 2 and then 1; the opposite order would end with 2.
    LEAVE;
    EXPECT_EQ(i, 1); EXPECT_EQ(i32, 1); EXPECT_EQ(i16, 1); EXPECT_EQ(i8, 1);
    EXPECT_FALSE(b); EXPECT_EQ(l, 1); EXPECT_EQ(iv, 1);
    EXPECT_EQ(sv, nullptr); EXPECT_EQ(av, nullptr); EXPECT_EQ(hv, nullptr);
    EXPECT_EQ(pv, nullptr); EXPECT_EQ(vp, nullptr);
    SvREFCNT_dec(a);
    SvREFCNT_dec(c);
}

/* Runs of saved integers and pads are restored on a local index: they
 * stop at the scope's base, and interleave in order with restores that
 * run code (which may save again). */
TEST_F(Interp, RunsOfIntegerAndPadEntriesStopAtTheBaseInOrder) {
    // Both are static because the destructor below is a plain function pointer and its lambda
    // cannot capture.
    static int x = 1;
    static std::vector<int> seen;
    seen.clear();
    AV* pad = (AV*)Vesk_newSV_type(SVt_PVAV);
    AV* const saved_comppad = VK_comppad;
    ENTER;
    Vesk_save_int(&x);
    x = 2;
    Vesk_save_destructor([](void*) {
        seen.push_back(x);
        /* an entry saved by a restore is undone before the loop goes on */
        Vesk_save_int(&x);
        x = 50;
    }, nullptr);
    ENTER;
    // ENTER records its base on the scope stack, so this index is also the end of the outer
    // scope's entries.
    const I32 inner_base = VK_savestack_ix;
    Vesk_save_int(&x);
    // The pad entry sits between two integer entries, so the restore has to leave its run of
    // integers, handle the pad and go on with integers.
    Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
    Vesk_save_int(&x);
    x = 3;
    // VK_curpad caches the array of VK_comppad, so the two are always set together.
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    LEAVE;
    EXPECT_EQ(x, 2);
    EXPECT_EQ(VK_comppad, saved_comppad);
    EXPECT_EQ(VK_savestack_ix, inner_base) << "the outer entries are left alone";
    // The destructor sees this 4, saves it and sets x to 50. That new entry is undone first, back
    // to 4, and then the oldest entry brings back the original 1.
    x = 4;
    LEAVE;
    EXPECT_EQ(seen, (std::vector<int>{4}));
    EXPECT_EQ(x, 1);
    SvREFCNT_dec(pad);
}

/* The temporaries bracket written in line is the entry Vesk_save_int
 * makes for the floor, and brings the floor back. */
TEST_F(Interp, TemporariesBracketIsASavedIntegerOfTheFloor) {
    const I32 floor = VK_tmps_floor;
    ENTER;
    const I32 at = VK_savestack_ix;
    SAVETMPS;
    // The bracket takes three words on the save stack.
    ASSERT_EQ(VK_savestack_ix, at + 3);
    SAVE_WORD inline_words[3];
    std::memcpy(inline_words, &VK_savestack[at], sizeof inline_words);
    // The floor is put back by hand so that Vesk_save_int records the same old value as the
    // bracket did; only then can the two entries match word for word.
    VK_tmps_floor = floor;
    Vesk_save_int(&VK_tmps_floor);
    EXPECT_EQ(std::memcmp(inline_words, &VK_savestack[at + 3], sizeof inline_words), 0);
    Vesk_sv_2mortal(Vesk_newSViv(1));
    VK_tmps_floor = VK_tmps_ix;
    LEAVE;
    EXPECT_EQ(VK_tmps_floor, floor);
    // The mortal made above can be freed only now that the floor is below it again.
    FREETMPS;
}

/* A call's own entry gives back the caller's pad, its count on the code
 * value and the floor, both through a call's end (which leaves the count
 * to the frame's pop, and says so) and the general exit, and with the
 * code value's last count too (whose release may run code). */
TEST_F(Interp, CallEntryRestoresPadCountAndFloor) {
    AV* const pad = (AV*)Vesk_newSV_type(SVt_PVAV);
    AV* const caller_pad = VK_comppad;
    const I32 floor = VK_tmps_floor;
    struct Case { bool call_end; bool last_count; };
    // All four pairs of exit route and count are run, since the release of the code value differs
    // in each.
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "call end " << c.call_end << ", last count " << c.last_count);
        /* the code value's stand-in holds a value whose count shows its release */
        AV* const code = (AV*)Vesk_newSV_type(SVt_PVAV);
        SV* const held = Vesk_newSViv(5);
        // The array takes a count of its own, so held stands at 2 until code is freed and at 1
        // afterwards.
        Vesk_av_push(code, SvREFCNT_inc(held));
        if (!c.last_count)
            SvREFCNT_inc(code);
        /* a call's end leaves to the base its frame holds, with no scope
         * entered; the general exit leaves an entered scope */
        const I32 scopes = VK_scopestack_ix;
        if (!c.call_end)
            ENTER;
        const I32 base = VK_savestack_ix;
        // The return value is the save-stack index from before the entry, which is the base that a
        // frame would keep for its exit.
        EXPECT_EQ(Vesk_ss_call(VK_tmps_floor, code, VK_comppad), base);
        VK_tmps_floor = VK_tmps_ix;
        VK_comppad = pad;
        VK_curpad = AvARRAY(pad);
        Vesk_sv_2mortal(Vesk_newSViv(1));
        if (c.call_end) {
            // This exit restores pad and floor but leaves the code value's count alone, so the
            // test has to drop it itself. LEAVE in the other branch drops it on its own.
            const U32 counts = Vesk_leave_call_scope(base);
            EXPECT_EQ(counts, 2u) << "the frame's own count and the entry's";
            SvREFCNT_dec(code);
        } else {
            LEAVE;
        }
        EXPECT_EQ(VK_scopestack_ix, scopes);
        EXPECT_EQ(VK_savestack_ix, base);
        EXPECT_EQ(VK_comppad, caller_pad);
        EXPECT_EQ(VK_tmps_floor, floor);
        // With the last count gone the array is freed and only our own count on held remains;
        // otherwise the array still holds the second one.
        EXPECT_EQ(SvREFCNT(held), c.last_count ? 1u : 2u);
        if (!c.last_count)
            SvREFCNT_dec(code);
        SvREFCNT_dec(held);
        FREETMPS;
    }
    SvREFCNT_dec(pad);
}

TEST_F(Interp, NarrowIntegersRestoreOnlyTheirOwnBits) {
    // Each guard lies directly behind the saved field, so a restore that wrote a full 32-bit
    // integer would overwrite it. The negative values show that the sign survives the save-stack
    // word.
    struct { I16 a; I16 guard; } w{-5, 0x7777};
    struct { I8 a; I8 guard; } v{-3, 0x55};
    ENTER;
    Vesk_save_I16(&w.a);
    Vesk_save_I8(&v.a);
    w.a = 1000;
    v.a = 100;
    LEAVE;
    EXPECT_EQ(w.a, -5);
    EXPECT_EQ(w.guard, 0x7777);
    EXPECT_EQ(v.a, -3);
    EXPECT_EQ(v.guard, 0x55);
}

// A function with a static inside lets lambdas without captures reach the same list.
std::vector<int>& calls() {
    static std::vector<int> v;
    return v;
}

TEST_F(Interp, DestructorsRunNewestFirstAndMayOpenScopesOfTheirOwn) {
    calls().clear();
    // The save stack keeps addresses only, and the innermost lambda names three without a capture,
    // so these are static.
    static int one = 1, two = 2, three = 3;
    ENTER;
    Vesk_save_destructor([](void* p) { calls().push_back(*(int*)p); }, &one);
    Vesk_save_destructor_x(
        [](void* p) {
            calls().push_back(*(int*)p);
            /* A restore that saves again: restored before the loop goes on. */
            Vesk_save_destructor([](void* q) { calls().push_back(*(int*)q); }, &three);
        },
        &two);
    LEAVE;
    // The newest destructor records 2 and saves another, which runs at once and records 3. Only
    // then is the oldest entry reached, which records 1.
    EXPECT_EQ(calls(), (std::vector<int>{2, 3, 1}));
}

TEST_F(Interp, ValueKindsReleaseWhatTheyHold) {
    SV* keep = Vesk_newSViv(7);
    SV* slot = keep;
    SV* freed = Vesk_newSViv(1);
    SV* mortal = Vesk_newSViv(2);
    char* block = (char*)Vesk_safesysmalloc(16);
    // The two string kinds differ in allocator: the generic one works with Vesk_savepv memory and
    // the shared one with strdup memory. The old strings are released at the end in the matching
    // way.
    char* gstr = Vesk_savepv("old");
    char* gslot = gstr;
    char* sstr = strdup("shared");
    char* sslot = sstr;
    SV* flags = Vesk_newSViv(3);
    OP* op = Vesk_newOP(OP_NULL, 0);
    const I32 tmps = VK_tmps_ix;
    ENTER;
    Vesk_save_generic_svref(&slot);
    slot = Vesk_newSViv(8);
    // From here on freed, block and op belong to the save stack. They must not be touched after
    // LEAVE.
    Vesk_save_freesv(freed);
    Vesk_save_mortalizesv(mortal);
    Vesk_save_freepv(block);
    Vesk_save_freeop(op);
    Vesk_save_generic_pvref(&gslot);
    gslot = Vesk_savepv("new");
    Vesk_save_shared_pvref(&sslot);
    sslot = strdup("other");
    // The arguments are a mask and the bits to restore. Only the IOK bit is written, and it is
    // written as 0, so the value stops counting as an integer.
    Vesk_save_set_svflags(flags, SVf_IOK, 0);
    OP* saved_op = VK_op;
    // This is saved after the freeop entry and so undone before it: VK_op already points elsewhere
    // when op is freed.
    Vesk_save_op();
    VK_op = op;
    LEAVE;
    EXPECT_EQ(VK_op, saved_op);
    EXPECT_EQ(slot, keep);
    EXPECT_EQ(SvREFCNT(keep), 1u) << "the saver's own count is given back";
    // The mortalize kind does not free its value at scope exit but moves it to the temporaries
    // stack, where it lives until the next Vesk_free_tmps.
    EXPECT_EQ(VK_tmps_ix, tmps + 1);
    EXPECT_EQ(VK_tmps_stack[VK_tmps_ix], mortal);
    EXPECT_EQ(gslot, gstr);
    EXPECT_EQ(sslot, sstr);
    EXPECT_FALSE(SvIOK(flags));
    Vesk_free_tmps();
    SvREFCNT_dec(keep);
    SvREFCNT_dec(flags);
    Vesk_safesysfree(gstr);
    free(sstr);
}

TEST_F(Interp, ItemAndElementKindsPutTheOldValuesBack) {
    AV* av = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_store(av, 0, Vesk_newSViv(10));
    HV* hv = (HV*)Vesk_newSV_type(SVt_PVHV);
    hv_store(hv, "k", 1, Vesk_newSViv(20), 0);
    SV* key = Vesk_newSVpvn("k", 1);
    SV* item = Vesk_newSViv(30);
    ENTER;
    Vesk_save_aelem_flags(av, 0, Vesk_av_fetch(av, 0, 1), SAVEf_MAGIC);
    // The slot is fetched again after the save, so the change goes to whatever value the slot
    // holds inside the scope.
    Vesk_sv_setiv(*Vesk_av_fetch(av, 0, 0), 11);
    Vesk_save_helem_flags(hv, key, hv_fetch(hv, "k", 1, 1), SAVEf_MAGIC);
    Vesk_sv_setiv(*hv_fetch(hv, "k", 1, 0), 21);
    Vesk_save_item(item);
    Vesk_sv_setiv(item, 31);
    // Neither index 5 nor the key "gone" exists yet. The entry only notes the place, and whatever
    // is stored there before LEAVE is deleted.
    Vesk_save_adelete(av, 5);
    Vesk_av_store(av, 5, Vesk_newSViv(50));
    Vesk_save_hdelete(hv, Vesk_sv_2mortal(Vesk_newSVpvn("gone", 4)));
    hv_store(hv, "gone", 4, Vesk_newSViv(1), 0);
    LEAVE;
    EXPECT_EQ(SvIV(*Vesk_av_fetch(av, 0, 0)), 10);
    EXPECT_EQ(SvIV(*hv_fetch(hv, "k", 1, 0)), 20);
    EXPECT_EQ(SvIV(item), 30);
    EXPECT_FALSE(Vesk_av_exists(av, 5));
    EXPECT_FALSE(hv_exists(hv, "gone", 4));
    // A count of 1 shows that the entries gave back any counts they took on their containers.
    EXPECT_EQ(SvREFCNT(av), 1u);
    EXPECT_EQ(SvREFCNT(hv), 1u);
    SvREFCNT_dec(av);
    SvREFCNT_dec(hv);
    SvREFCNT_dec(key);
    SvREFCNT_dec(item);
    Vesk_free_tmps();
}

TEST_F(Interp, ClearedMyVariableIsResetInPlaceUnlessSomethingElseHoldsIt) {
    AV* pad = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_store(pad, 0, &VK_sv_undef);
    SV* x = Vesk_newSViv(5);
    // Pad variables carry this flag, and a replacement made at scope exit must carry it too, as
    // checked below.
    SvFLAGS(x) |= SVs_PADMY;
    Vesk_av_store(pad, 1, x);
    AV* arr = (AV*)Vesk_newSV_type(SVt_PVAV);
    SvFLAGS(arr) |= SVs_PADMY;
    Vesk_av_push(arr, Vesk_newSViv(1));
    Vesk_av_store(pad, 2, (SV*)arr);
    AV* saved_comppad = VK_comppad;
    SV** saved_curpad = VK_curpad;
    // The saver is given addresses of slots in the current pad, so the pad has to be installed
    // before the calls.
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    SvREFCNT_inc_void(arr);   /* a reference escaped */
    ENTER;
    Vesk_save_clearsv(&VK_curpad[1]);
    Vesk_save_clearsv(&VK_curpad[2]);
    SvREADONLY_on(x);         /* made read-only inside the scope */
    LEAVE;
    // The variable had no other owner, so the same value is reused: emptied, marked stale, and
    // cleared although it was read-only.
    EXPECT_EQ(VK_curpad[1], x) << "same variable, cleared in place";
    EXPECT_FALSE(SvOK(x));
    EXPECT_TRUE(SvPADSTALE(x));
    // With a second count on the array, clearing it in place would empty it for the other holder
    // as well, so the slot gets a fresh array.
    EXPECT_NE(VK_curpad[2], (SV*)arr) << "escaped array is replaced";
    EXPECT_EQ(SvTYPE(VK_curpad[2]), SVt_PVAV);
    EXPECT_TRUE(SvPADMY(VK_curpad[2]) && SvPADSTALE(VK_curpad[2]));
    EXPECT_EQ(AvFILLp(arr), 0) << "the escaped one keeps its contents";
    SvREFCNT_dec(arr);
    // The old pad is put back before the temporary one is released, so the globals never point
    // into freed memory.
    VK_comppad = saved_comppad;
    VK_curpad = saved_curpad;
    SvREFCNT_dec(pad);
}

TEST_F(Interp, PadSaveKindsRestoreThePadAndTheSlot) {
    AV* pad = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_store(pad, 1, Vesk_newSViv(1));
    AV* saved_comppad = VK_comppad;
    SV** saved_curpad = VK_curpad;
    ENTER;
    // This entry is the oldest in the scope and is undone last. Restoring the pad also brings back
    // VK_curpad, which has no entry of its own.
    Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    SV* orig = VK_curpad[1];
    // The slot's present value is saved, and whatever stands in the slot at scope exit is made
    // mortal, as a loop does with its variable.
    Vesk_save_padsv_and_mortalize(1);
    VK_curpad[1] = Vesk_newSViv(2);
    const I32 tmps = VK_tmps_ix;
    LEAVE;
    EXPECT_EQ(VK_comppad, saved_comppad);
    EXPECT_EQ(VK_curpad, saved_curpad);
    EXPECT_EQ(AvARRAY(pad)[1], orig);
    EXPECT_EQ(VK_tmps_ix, tmps + 1) << "the loop's value became mortal";
    Vesk_free_tmps();
    SvREFCNT_dec(orig);     /* the count the saver took */
    SvREFCNT_dec(pad);
}

TEST_F(Interp, StackPositionKindsAndReservations) {
    ENTER;
    // Size plus pad is rounded up to whole 8-byte words, with at least one: 9 bytes take 2 words,
    // 16 + 4 = 20 bytes take 3, and 0 bytes still take 1. The entry adds two words of its own.
    struct { I32 size, pad, words; } cases[] = {{0, 0, 1}, {1, 0, 1}, {8, 0, 1}, {9, 0, 2}, {16, 4, 3}};
    for (auto& c : cases) {
        const I32 before = VK_savestack_ix;
        const I32 off = Vesk_save_alloc(c.size, c.pad);
        EXPECT_EQ(VK_savestack_ix - before, c.words + 2) << c.size << "," << c.pad;
        // The offset is in bytes from the start of the save stack: a reservation at index 10 with
        // a pad of 4 would give 84. An offset stays valid when the stack is moved by growth,
        // unlike a pointer.
        EXPECT_EQ(off, c.pad + before * 8);
    }
    const I32 depth = (I32)(VK_stack_sp - VK_stack_base);
    /* The debugger op pushes this kind in line: depth, then kind. */
    Vesk_savestack_grow();
    // The position is kept as a depth, since the argument stack may move before it is restored.
    VK_savestack[VK_savestack_ix++].any_i64 = depth;
    VK_savestack[VK_savestack_ix++].any_i64 = SAVEt_STACK_POS;
    VK_stack_sp += 3;
    LEAVE;
    EXPECT_EQ(VK_stack_sp - VK_stack_base, depth);
}

TEST_F(Interp, HugeReservationDiesInsteadOfWrapping) {
    // I32_MAX + 8 does not fit in 32 bits, so the size has to be refused before it is rounded to
    // words.
    int code = catching([] { Vesk_save_alloc(I32_MAX, 8); });
    EXPECT_EQ(code, JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("panic: memory wrap"), std::string::npos) << last_error();
}

TEST_F(Interp, InconsistentSaveStackPanics) {
    ENTER;
    // A lone word on top is read as an entry's kind, and this one is no kind that the restore
    // knows.
    VK_savestack[VK_savestack_ix++].any_i64 = 47;
    int code = catching([] { Vesk_leave_scope(VK_savestack_ix - 1); });
    EXPECT_EQ(code, JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("panic: leave_scope inconsistency"), std::string::npos) << last_error();
    // The panic left the scope opened by ENTER on the scope stack. It is dropped by hand because a
    // LEAVE would walk the save stack again.
    VK_scopestack_ix--;
    code = catching([] { Vesk_leave_scope(-2); });
    EXPECT_EQ(code, JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("panic: corrupt saved stack index"), std::string::npos) << last_error();
}

TEST_F(Interp, ScopeExitKeepsTheTaintFlagOfItsCaller) {
    static bool flag = false;
    ENTER;
    Vesk_save_destructor([](void*) { VK_tainted = true; flag = true; }, nullptr);
    VK_tainted = false;
    // The flag is put back to its value at the start of the scope exit, whatever the destructors
    // did. Both directions are tested, as code that merely cleared or merely set it would pass one
    // of them.
    LEAVE;
    EXPECT_TRUE(flag);
    EXPECT_FALSE(VK_tainted);
    ENTER;
    VK_tainted = true;
    Vesk_save_destructor([](void*) { VK_tainted = false; }, nullptr);
    LEAVE;
    EXPECT_TRUE(VK_tainted);
    VK_tainted = false;
}

TEST_F(Interp, PopScopeWithNothingSavedDoesNotLeaveScope) {
    const I32 ix = VK_savestack_ix;
    ENTER;
    LEAVE;
    // ENTER keeps its base on the scope stack, so an empty pair leaves the save stack where it
    // was.
    EXPECT_EQ(VK_savestack_ix, ix);
}

TEST_F(Interp, CallContextQueriesReadTheNearestSubFrame) {
    // Without a sub frame the two queries differ: the first answers void and the second scalar.
    EXPECT_EQ(Vesk_block_gimme(), G_VOID);
    EXPECT_EQ(Vesk_dowantarray(), G_SCALAR);
    CONTEXT_FRAME* cx = Vesk_push_frame(CXt_SUB, VK_stack_sp, G_VOID);
    // The frame has no code value, so the test ends by resetting the index instead of unwinding.
    cx->code = nullptr;
    // The block's list context differs from the sub's on purpose: reading the wrong frame would
    // give G_ARRAY.
    Vesk_push_frame(CXt_BLOCK, VK_stack_sp, G_ARRAY);
    EXPECT_EQ(Vesk_block_gimme(), G_VOID) << "blocks are passed over";
    // Vesk_dowantarray reports a void call as scalar, so only the first query can tell the two
    // apart.
    EXPECT_EQ(Vesk_dowantarray(), G_SCALAR);
    cx->gimme = G_ARRAY;
    EXPECT_EQ(Vesk_dowantarray(), G_ARRAY);
    cx->gimme = 7;
    int code = catching([] { Vesk_block_gimme(); });
    EXPECT_EQ(code, JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("panic: bad gimme: 7"), std::string::npos);
    cxstack_ix = -1;
}

TEST_F(Interp, WantarrayPushesYesNoOrUndefByCallContext) {
    OP* o = Vesk_newOP(OP_WANTARRAY, 0);
    // -1 stands for no sub frame at all: nothing is pushed, and the answer is undef, the same as
    // for a void call.
    struct { int gimme; SV* expect; } cases[] = {
        {-1, &VK_sv_undef}, {G_VOID, &VK_sv_undef}, {G_SCALAR, &VK_sv_no}, {G_ARRAY, &VK_sv_yes},
    };
    for (auto& c : cases) {
        if (c.gimme > 0)
            Vesk_push_frame(CXt_SUB, VK_stack_sp, (U8)c.gimme);
        VK_op = o;
        // The body is called directly, without the run loop, and finds its op through VK_op.
        VK_op->ppaddr();
        EXPECT_EQ(*VK_stack_sp, c.expect) << c.gimme;
        VK_stack_sp = VK_stack_base;
        cxstack_ix = -1;
    }
    Vesk_op_free(o);
}

TEST_F(Interp, LoopSearchStopsAtAPseudoBlockAndPassesBlocks) {
    Vesk_push_frame(CXt_LOOP_PLAIN, VK_stack_sp, G_VOID);
    Vesk_push_frame(CXt_BLOCK, VK_stack_sp, G_VOID);
    // The loop is frame 0 and the block frame 1. The search starts at the given index, goes down
    // and returns the index found, or -1.
    EXPECT_EQ(Vesk_dopoptoloop(cxstack_ix), 0);
    Vesk_push_frame(CXt_NULL, VK_stack_sp, G_VOID);
    // The pseudo-block at index 2 is a barrier: the loop below it is out of reach although it is
    // still on the stack.
    EXPECT_EQ(Vesk_dopoptoloop(cxstack_ix), -1);
    cxstack_ix = -1;
    /* A foreach over $_ stops the given search; a named variable does not. */
    Vesk_push_frame(CXt_LOOP_FOR, VK_stack_sp, G_VOID)->iter_array = nullptr;
    EXPECT_EQ(Vesk_dopoptogiven(cxstack_ix), -1);
    // The flag is or-ed into the kind, so the frame is still a foreach loop to code that looks
    // only at the kind's own bits.
    cxstack[cxstack_ix].cx_kind |= CXp_FOR_DEF;
    EXPECT_EQ(Vesk_dopoptogiven(cxstack_ix), 0);
    Vesk_dounwind(-1);
}

}  // namespace

namespace {
using namespace skel_test;

/* Pushes words and a kind the way the in-line pushers of other units do. */
void push_words(std::initializer_list<I64> words, I32 kind) {
    // Room is made for the words and the kind in one go, since the stores below do not check the
    // limit.
    Vesk_savestack_grow_cnt((I32)words.size() + 1);
    for (I64 w : words)
        VK_savestack[VK_savestack_ix++].any_i64 = w;
    // The kind goes on last because scope exit reads from the top: it needs the kind to know how
    // many words lie below and what they mean.
    VK_savestack[VK_savestack_ix++].any_i64 = kind;
}

TEST_F(Interp, InLineKindsOfOtherUnitsRestoreTheirState) {
    /* SVREF: a slot with its own count, localised and put back. */
    SV* old = Vesk_newSViv(1);
    SV* slot = old;
    /* SWITCHSTACK: an array used as the argument stack for a while. */
    AV* other = (AV*)Vesk_newSV_type(SVt_PVAV);
    // The array must have room before the stack pointer is moved to position 4 in it.
    Vesk_av_extend(other, 10);
    AV* main_stack = VK_curstack;
    // This depth of 2 is what must come back on the main stack after LEAVE.
    VK_stack_sp = VK_stack_base + 2;
    /* STACK_CXPOS: a frame whose saved depth is put back. */
    CONTEXT_FRAME* cx = Vesk_push_frame(CXt_BLOCK, VK_stack_sp, G_VOID);
    /* COMPILE_WARNINGS: the compiling statement's bit field. */
    STRLEN* saved_warnings = VK_compiling.warnings;
    ENTER;
    Vesk_save_svref(&slot);
    EXPECT_NE(slot, old);
    push_words({(I64)(intptr_t)VK_curstack, (I64)(intptr_t)other}, SAVEt_SWITCHSTACK);
    Vesk_switch_stack(VK_curstack, other);
    // The stack level records its array as well, so it is kept in step with VK_curstack.
    VK_curstackinfo->stack = other;
    VK_stack_sp = VK_stack_base + 4;
    // The words are the depth to restore and the index of the frame it belongs to, so the 9
    // written below turns back into 2.
    push_words({2, cxstack_ix}, SAVEt_STACK_CXPOS);
    cx->saved_sp = 9;
    // The last word, 3, counts the three below it. If scope exit skipped a wrong number, the older
    // entries would be read from the wrong place and the checks on them would fail.
    push_words({11, 22, 33, 3}, SAVEt_REGCONTEXT);
    push_words({(I64)(intptr_t)saved_warnings}, SAVEt_COMPILE_WARNINGS);
    VK_compiling.warnings = Vesk_new_warnings_bitfield(nullptr, "\x55", 1);
    LEAVE;
    EXPECT_EQ(slot, old);
    EXPECT_EQ(SvREFCNT(old), 1u);
    EXPECT_EQ(VK_curstack, main_stack);
    EXPECT_EQ(VK_curstackinfo->stack, main_stack);
    EXPECT_EQ(VK_stack_sp - VK_stack_base, 2);
    EXPECT_EQ(AvFILLp(other), 4) << "the depth used in the other array is kept as its fill";
    EXPECT_EQ(cx->saved_sp, 2);
    EXPECT_EQ(VK_compiling.warnings, saved_warnings);
    cxstack_ix = -1;
    VK_stack_sp = VK_stack_base;
    // No owned values were put in slots 0 to 4, so the fill is reset to empty before the array is
    // released.
    AvFILLp(other) = -1;
    SvREFCNT_dec(other);
    SvREFCNT_dec(old);
}

TEST_F(Interp, HintsAndArrayBaseComeBackAtScopeExit) {
    const U32 saved = VK_hints;
    VK_hints = 0x2;
    ENTER;
    Vesk_save_hints();
    VK_hints = 0x602;
    LEAVE;
    EXPECT_EQ(VK_hints, 0x2u);
    /* An array base restored into another statement goes to its chain. */
    COP cop{};
    ENTER;
    Vesk_save_pushi32ptr(1, &cop, SAVEt_ARYBASE);
    LEAVE;
    // On restore the base of 1 is stored in the statement's chain under "$[", and the 0x10 bit is
    // set in its hints.
    EXPECT_TRUE(cop.hints & 0x10);
    ASSERT_NE(cop.hints_hash, nullptr);
    SV* base = Vesk_refcounted_he_fetch(cop.hints_hash, nullptr, "$[", 2, 0, 0);
    EXPECT_EQ(SvIV(base), 1);
    // The statement is a local variable that no op free will visit, so its chain is released by
    // hand.
    Vesk_refcounted_he_free(cop.hints_hash);
    Vesk_free_tmps();
    VK_hints = saved;
}

}  // namespace

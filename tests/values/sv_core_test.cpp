/* The value core: arenas, upgrades, buffers, reference counts, string
 * setting, assignment, mortals, references and the memory wrappers. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "vesk.h"

namespace {

// A function-local static gives the error hook and error_of one shared string, built on first use.
// It outlives the jump, which a local of the failing call would not.
std::string& last_error()
{
    static std::string e;
    return e;
}

// Records the message and then jumps with status 3 to the innermost catching frame, so control
// does not come back to the code that died. It may run only while such a frame is pushed. A null
// msg is stored as "<rethrow>", which keeps it apart from an empty message.
void die_to_frame(const char* msg, STRLEN len, bool)
{
    last_error() = msg ? std::string(msg, len) : std::string("<rethrow>");
    JMPENV_JUMP(3);
}

/* Runs f under a catching frame; returns the error text ("" when none). */
template <class F> std::string error_of(F&& f)
{
    last_error().clear();
    int ret;
    // Zero comes back on the first pass, so f runs; after a jump, control arrives here again with
    // the non-zero status and f is skipped. Whatever followed the dying call inside f has not run,
    // so cleanup belongs after error_of and not inside the lambda.
    JMPENV_PUSH(env, ret);
    if (ret == 0)
        f();
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    // The status decides, not the text: an error with an empty message also gives "", so tests
    // that expect a failure match on words of the message.
    return ret ? last_error() : std::string();
}

// Copies exactly SvCUR bytes, so embedded NULs are kept. It looks at no flags and converts
// nothing: the value must already have a string body with a valid pointer and length.
std::string pv(SV* sv) { return std::string(SvPVX(sv), SvCUR(sv)); }

/* Routes errors to a frame, runs at run time (not compiling) and keeps a
 * string table for the shared-key cases. */
class Values : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old hooks and statement pointer are saved before either is replaced, since TearDown
        // puts these exact values back.
        saved_seams_ = VK_mess_seams;
        saved_cop_ = VK_curcop;
        VK_mess_seams.die_where = die_to_frame;
        cop_ = COP{};
        cop_.warnings = WARNINGS_STD;
        // The global now points into the fixture object, so it must be restored before the object
        // goes away. Tests that switch it to VK_compiling set it back to &cop_ themselves.
        VK_curcop = &cop_;
        if (!VK_strtab) {
            VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
            // A new hash starts with SVf_SHAREKEYS on. It is cleared here because this hash is
            // itself the table that shared keys live in and cannot take its own keys from itself.
            SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
            Vesk_hv_ksplit(VK_strtab, 512);
            own_strtab_ = true;
        }
        count_at_start_ = VK_sv_count;
    }
    void TearDown() override
    {
        // VK_op may still point at an OP local to a test, so it is cleared before any value is
        // freed. Temporaries go next, while the string table still exists, because one of them may
        // hold a shared key. The hooks come last, so an error during this cleanup still meets the
        // test's own handler.
        VK_op = nullptr;
        FREETMPS;
        if (own_strtab_) {
            SvREFCNT_dec((SV*)VK_strtab);
            VK_strtab = nullptr;
        }
        VK_mess_seams = saved_seams_;
        VK_curcop = saved_cop_;
    }
    // f has to return normally: a jump out of it would skip the second gtest call and leave stderr
    // captured for the tests that follow.
    template <class F> std::string stderr_of(F&& f)
    {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }
    COP cop_{};
    vesk_mess_seams saved_seams_{};
    COP* saved_cop_ = nullptr;
    // True only when SetUp made the string table. A table that was already there belongs to
    // someone else and is left alone by TearDown.
    bool own_strtab_ = false;
    IV count_at_start_ = 0;
};

/* ---- Memory wrappers ---------------------------------------------------- */

TEST(MemoryWrappers, ZeroSizedRequestsGiveUsableBlocks)
{
    // The C library may answer a zero-sized malloc with null, which callers would take for
    // exhausted memory. The wrapper has to return a real block that can be freed.
    void* p = Vesk_safesysmalloc(0);
    ASSERT_NE(p, nullptr);
    Vesk_safesysfree(p);

    // A zero in either argument must not shrink the block to nothing. The loops read 8 bytes from
    // a 0 x 8 request and 4 bytes from a 4 x 0 request, and all of them must be readable and zero.
    auto* a = (unsigned char*)Vesk_safesyscalloc(0, 8);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(a[i], 0);
    Vesk_safesysfree(a);

    auto* b = (unsigned char*)Vesk_safesyscalloc(4, 0);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(b[i], 0);
    Vesk_safesysfree(b);
}

TEST(MemoryWrappers, ReallocToZeroFreesAndReallocOfNullAllocates)
{
    // With a null pointer the call acts as a plain allocation. Filling all 16 bytes lets a memory
    // checker notice a block that is too short.
    void* p = Vesk_safesysrealloc(nullptr, 16);
    ASSERT_NE(p, nullptr);
    memset(p, 'x', 16);
    EXPECT_EQ(Vesk_safesysrealloc(p, 0), nullptr);  /* freed: LSan would report a leak */
    Vesk_safesysfree(nullptr);                       /* ignored */
}

// Uses the Values fixture, unlike its neighbours, because the panic has to land in a catching
// frame through the die_where hook.
TEST_F(Values, CallocOverflowDiesWithMemoryWrap)
{
    // Half the range of MEM_SIZE plus one: with 64 bits this is 2^63, and 2 * 2^63 wraps to 0.
    // Without the overflow check the wrapper would hand out a tiny block for a huge request.
    const MEM_SIZE half = (MEM_SIZE)-1 / 2 + 1;
    EXPECT_NE(error_of([&] { Vesk_safesyscalloc(2, half); }).find("panic: memory wrap"),
              std::string::npos);
}

TEST(MemoryWrappers, StringDuplicates)
{
    EXPECT_EQ(Vesk_savepv(nullptr), nullptr);
    // A null source with a length still allocates: 3 bytes plus the terminator, all zero, hence
    // the comparison of 4 bytes. Only the form without a length passes null through.
    char* z = Vesk_savepvn(nullptr, 3);
    EXPECT_EQ(0, memcmp(z, "\0\0\0\0", 4));
    Vesk_safesysfree(z);

    char* s = Vesk_savepvn("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    Vesk_safesysfree(s);

    /* A negative length copies nothing rather than wrapping. */
    char* e = Vesk_savepvn("abc", -1);
    EXPECT_STREQ(e, "");
    Vesk_safesysfree(e);

    // The copy goes by length and not by the first NUL, so "xy\0z" keeps its fourth byte and gains
    // a terminator as the fifth.
    char* t = Vesk_savesharedpvn("xy\0z", 4);
    EXPECT_EQ(0, memcmp(t, "xy\0z\0", 5));
    Vesk_safesysfree(t);

    SV* sv = Vesk_newSVpvn("hello", 5);
    // The result is a separate buffer that the caller frees; it stays valid whatever happens to
    // the value, and the value is released on its own.
    char* c = Vesk_savesvpv(sv);
    EXPECT_STREQ(c, "hello");
    EXPECT_NE(c, SvPVX(sv));
    Vesk_safesysfree(c);
    SvREFCNT_dec(sv);
}

/* A request no allocator can meet; under the address sanitizer the child
 * of a death test is told to report it as a null result. */
constexpr MEM_SIZE IMPOSSIBLE_BYTES = (MEM_SIZE)1 << 60;

// Runs its checks in death-test children, since running out of memory ends the process. The
// environment is changed before the child starts and put back afterwards, so that later tests see
// what they had before.
class ExhaustedMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style starts the test binary afresh for the child, so the sanitizer reads
        // ASAN_OPTIONS again. A merely forked child would keep the options the parent had parsed
        // at its own start.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* old = getenv("ASAN_OPTIONS");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        // The option is appended so that existing settings stay in force: "detect_leaks=0" becomes
        // "detect_leaks=0:allocator_may_return_null=1".
        setenv("ASAN_OPTIONS", (saved_ + (had_ ? ":" : "") + "allocator_may_return_null=1").c_str(), 1);
    }
    void TearDown() override
    {
        if (had_)
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    std::string saved_;
    // Tells a variable that was unset from one set to an empty string; the first is removed again
    // at the end and the second is set back.
    bool had_ = false;
};

TEST_F(ExhaustedMemory, WritesTheMessageAndExitsWithStatusOne)
{
    // The pattern is matched against the child's stderr, and its $ requires the message to be the
    // last thing written.
    EXPECT_EXIT(Vesk_safesysmalloc(IMPOSSIBLE_BYTES), ::testing::ExitedWithCode(1),
                "Out of memory!\n$");
}

TEST_F(ExhaustedMemory, IsReportedAsNullWhenTheCallerAsks)
{
    // The block runs in the child, so setting VK_nomemok does not reach the parent. Status 7 means
    // both calls returned null and 8 that at least one did not; _exit leaves at once, without exit
    // handlers that could change the status.
    EXPECT_EXIT(
        {
            VK_nomemok = true;
            void* p = Vesk_safesysmalloc(IMPOSSIBLE_BYTES);
            void* q = Vesk_safesyscalloc(1, IMPOSSIBLE_BYTES);
            _exit(p == nullptr && q == nullptr ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

/* ---- Arenas ------------------------------------------------------------- */

/* Starts from empty arenas and gives the old ones back afterwards. */
class FreshArenas : public ::testing::Test {
protected:
    // The list heads are set aside and cleared, not freed, so values made earlier stay intact
    // while the test counts from zero. The body roots are an array with one free list for each
    // type and are therefore copied whole. No error hook is installed here, so these tests must
    // not make the core die.
    void SetUp() override
    {
        root_ = VK_sv_root;
        arenaroot_ = VK_sv_arenaroot;
        body_arenas_ = VK_body_arenas;
        memcpy(body_roots_, VK_body_roots, sizeof body_roots_);
        nice_ = VK_nice_chunk;
        nice_size_ = VK_nice_chunk_size;
        count_ = VK_sv_count;
        VK_sv_root = nullptr;
        VK_sv_arenaroot = nullptr;
        VK_body_arenas = nullptr;
        memset(VK_body_roots, 0, sizeof VK_body_roots);
        VK_nice_chunk = nullptr;
        VK_nice_chunk_size = 0;
    }
    void TearDown() override
    {
        // Has to run while the globals still describe the test's arenas. After the old pointers
        // are back, the same call would release memory that earlier values live in. Tests must
        // have let go of their own values by now.
        Vesk_sv_free_arenas();
        VK_sv_root = root_;
        VK_sv_arenaroot = arenaroot_;
        VK_body_arenas = body_arenas_;
        memcpy(VK_body_roots, body_roots_, sizeof body_roots_);
        VK_nice_chunk = nice_;
        VK_nice_chunk_size = nice_size_;
        VK_sv_count = count_;
    }
    static int arenas()
    {
        int n = 0;
        // Arenas are chained through the body pointer of their first head, which is why that head
        // is not available for values.
        for (SV* a = VK_sv_arenaroot; a; a = (SV*)SvANY(a))
            ++n;
        return n;
    }
    static int free_bodies(svtype t)
    {
        int n = 0;
        // The first word of a free body holds the address of the next one, so the walk reads each
        // body as a pointer until it meets null.
        for (void* b = VK_body_roots[t]; b; b = *(void**)b)
            ++n;
        return n;
    }
    SV* root_ = nullptr;
    SV* arenaroot_ = nullptr;
    struct body_block_set* body_arenas_ = nullptr;
    void* body_roots_[SVt_LAST] = {};
    char* nice_ = nullptr;
    U32 nice_size_ = 0;
    IV count_ = 0;
};

// An arena has 170 slots, and slot 0 describes the arena itself, which leaves 169 for values. The
// header's reference count field holds the slot total, and the first value handed out is slot 1.
TEST_F(FreshArenas, FirstArenaHolds169HeadsAndThe170thMakesAnother)
{
    SV* heads[170];
    heads[0] = Vesk_newSV(0);
    ASSERT_EQ(arenas(), 1);
    EXPECT_EQ(SvREFCNT(VK_sv_arenaroot), 170u);
    EXPECT_EQ(SvFLAGS(VK_sv_arenaroot), 0u);
    EXPECT_EQ(heads[0], VK_sv_arenaroot + 1);
    for (int i = 1; i < 169; ++i)
        heads[i] = Vesk_newSV(0);
    EXPECT_EQ(arenas(), 1);
    // After exactly 169 allocations the free list is empty, though no second arena exists yet. The
    // next request is what creates it.
    EXPECT_EQ(VK_sv_root, nullptr);
    heads[169] = Vesk_newSV(0);
    EXPECT_EQ(arenas(), 2);
    EXPECT_EQ(VK_sv_count, count_ + 170);
    for (SV* sv : heads)
        SvREFCNT_dec(sv);
    EXPECT_EQ(VK_sv_count, count_);
}

// An offer hands the block over whether or not it is kept, so the test frees none of them. Of 512,
// 256, 600 and 512 bytes, only the 600-byte block is left when the first head is needed.
TEST_F(FreshArenas, NiceChunkBecomesTheNextArena)
{
    Vesk_offer_nice_chunk(Vesk_safesysmalloc(512), 512);
    Vesk_offer_nice_chunk(Vesk_safesysmalloc(256), 256);   /* smaller: freed */
    EXPECT_EQ(VK_nice_chunk_size, 512u);
    void* bigger = Vesk_safesysmalloc(600);
    Vesk_offer_nice_chunk(bigger, 600);                    /* larger: replaces */
    EXPECT_EQ(VK_nice_chunk, bigger);
    Vesk_offer_nice_chunk(Vesk_safesysmalloc(512), 512);

    SV* sv = Vesk_newSV(0);
    EXPECT_EQ((void*)VK_sv_arenaroot, bigger);
    // A head takes 24 bytes, so 600 bytes give 25 slots, the header included. The chunk pointer
    // must then be null, or the same memory could be turned into a second arena.
    EXPECT_EQ(SvREFCNT(VK_sv_arenaroot), 600u / 24);
    EXPECT_EQ(VK_nice_chunk, nullptr);
    SvREFCNT_dec(sv);
}

// Each type draws from its own block, cut into as many whole bodies as fit: 3880 / 16 = 242, 3688
// / 40 = 92 and 3880 / 24 = 161, the remainder being left unused. The value just made holds one
// body, so the lists show 241, 91 and 160.
TEST_F(FreshArenas, BodyBlocksAreCarvedIntoWholeBodies)
{
    SV* sv = Vesk_newSV_type(SVt_PV);
    EXPECT_EQ(free_bodies(SVt_PV), 3880 / 16 - 1);
    SV* hv = Vesk_newSV_type(SVt_PVHV);
    EXPECT_EQ(free_bodies(SVt_PVHV), 3688 / 40 - 1);
    SV* cv = Vesk_newSV_type(SVt_PVIV);
    EXPECT_EQ(free_bodies(SVt_PVIV), 3880 / 24 - 1);
    SvREFCNT_dec(sv);
    // Freeing the value puts its body back on the list for its type, which restores the full 242.
    EXPECT_EQ(free_bodies(SVt_PV), 3880 / 16);
    SvREFCNT_dec(cv);
    SvREFCNT_dec(hv);
    ASSERT_NE(VK_body_arenas, nullptr);
    EXPECT_EQ(VK_body_arenas->capacity, 169u);
    // One entry for each of the three body blocks made above; all three fit in a single set, which
    // has room for 169.
    EXPECT_EQ(VK_body_arenas->in_use, 3u);
}

TEST_F(FreshArenas, CleanAllVisitsEveryLiveHeadOnce)
{
    SV* a = Vesk_newSVpvn("a", 1);
    SV* b = Vesk_newSV(0);
    SV* r = Vesk_newRV_noinc(Vesk_newSVpvn("target", 6));
    (void)a; (void)b; (void)r;
    // Four heads are live: a, b, the reference and the string it refers to. The referent has no
    // variable of its own but occupies a head and is counted.
    EXPECT_EQ(Vesk_sv_clean_all(), 4);
    EXPECT_EQ(VK_sv_count, count_);
    EXPECT_FALSE(VK_in_clean_all);
}

TEST_F(FreshArenas, CleanObjsDropsStrongReferencesButOnlyUnhooksWeakOnes)
{
    SV* stash = Vesk_newSV_type(SVt_PVHV);
    SV* obj = Vesk_newSV_type(SVt_PVHV);
    // Follow the count of obj: 1 from its creation, which strong takes over; 2 with the counted
    // reference; 1 again once that is weakened; 2 with the extra count. The sweep may take away
    // strong's share only, which leaves 1.
    SV* strong = Vesk_newRV_noinc(obj);
    Vesk_sv_bless(strong, (HV*)stash);
    SV* weak = Vesk_newRV(obj);
    Vesk_sv_rvweaken(weak);
    SvREFCNT_inc(obj);   /* a count held elsewhere keeps it alive */
    ASSERT_EQ(SvREFCNT(obj), 2u);

    Vesk_sv_clean_objs();
    EXPECT_FALSE(SvROK(strong));
    EXPECT_FALSE(SvROK(weak));
    EXPECT_EQ(SvRV(weak), nullptr);
    EXPECT_EQ(SvREFCNT(obj), 1u);   /* only the strong reference let go */
    SvREFCNT_dec(obj);
    SvREFCNT_dec(strong);
    SvREFCNT_dec(weak);
    // The blessing gave obj a count on stash, returned when obj died two steps earlier. This drops
    // the creation count, the last one.
    SvREFCNT_dec(stash);
}

TEST_F(FreshArenas, AfterFreeArenasANewHeadStartsAFreshArena)
{
    SV* sv = Vesk_newSV(0);
    SvREFCNT_dec(sv);
    // Both lists have to be emptied. If the free list kept its pointer, the next head would come
    // out of memory that has already been returned.
    Vesk_sv_free_arenas();
    EXPECT_EQ(VK_sv_arenaroot, nullptr);
    EXPECT_EQ(VK_sv_root, nullptr);
    sv = Vesk_newSV(0);
    EXPECT_EQ(arenas(), 1);
    SvREFCNT_dec(sv);
}

/* ---- Upgrades ----------------------------------------------------------- */

TEST_F(Values, UpgradeOfAnIntegerToAStringKeepsTheInteger)
{
    SV* sv = Vesk_newSViv(42);
    ASSERT_EQ(SvTYPE(sv), SVt_IV);
    // SVt_PV has no room for an integer, so the request is widened to SVt_PVIV, which holds both.
    // The string pointer must start as null, since no buffer exists yet.
    Vesk_sv_upgrade(sv, SVt_PV);
    EXPECT_EQ(SvTYPE(sv), SVt_PVIV);
    EXPECT_EQ(SvIVX(sv), 42);
    EXPECT_EQ(SvPVX(sv), nullptr);
    SvREFCNT_dec(sv);
}

TEST_F(Values, UpgradeOfAReferenceKeepsTheReference)
{
    SV* target = Vesk_newSVpvn("t", 1);
    // The reference takes over target's only count, so releasing ref at the end frees both. The
    // upgrade has to carry the pointer over without changing that count.
    SV* ref = Vesk_newRV_noinc(target);
    Vesk_sv_upgrade(ref, SVt_PVMG);
    EXPECT_EQ(SvTYPE(ref), SVt_PVMG);
    EXPECT_TRUE(SvROK(ref));
    EXPECT_EQ(SvRV(ref), target);
    SvREFCNT_dec(ref);
}

TEST_F(Values, UpgradeOfADoubleToAnIntegerTypeGivesBoth)
{
    SV* sv = Vesk_newSVnv(2.5);
    // SVt_PVIV could not keep the 2.5, so the result is SVt_PVNV, with room for the double as well
    // as the integer that was asked for.
    Vesk_sv_upgrade(sv, SVt_PVIV);
    EXPECT_EQ(SvTYPE(sv), SVt_PVNV);
    EXPECT_EQ(SvNVX(sv), 2.5);
    SvREFCNT_dec(sv);
}

TEST_F(Values, UpgradeToAHashKeepsMagicAndStash)
{
    SV* stash = Vesk_newSV_type(SVt_PVHV);
    SV* sv = Vesk_newSV_type(SVt_PVMG);
    Vesk_sv_magic(sv, nullptr, '~', nullptr, 0);
    MAGIC* mg = SvMAGIC(sv);
    ASSERT_NE(mg, nullptr);
    // An object owns a count on its stash and is included in VK_sv_objcount. Blessing is imitated
    // by hand here, so all three steps are needed: freeing the value gives the stash count back
    // and lowers the object count.
    SvSTASH_set(sv, (HV*)SvREFCNT_inc(stash));
    SvFLAGS(sv) |= SVs_OBJECT;
    ++VK_sv_objcount;
    // Sets a value flag on purpose, so that the check of the 0xff00 bits below can show it being
    // cleared: a hash must not claim to hold an integer.
    SvFLAGS(sv) |= SVp_IOK;
    Vesk_sv_upgrade(sv, SVt_PVHV);
    EXPECT_EQ(SvTYPE(sv), SVt_PVHV);
    EXPECT_EQ(SvMAGIC(sv), mg);
    EXPECT_EQ((SV*)SvSTASH(sv), stash);
    EXPECT_EQ(((XPVHV*)SvANY(sv))->xhv_max, 7u);
    EXPECT_TRUE(SvFLAGS(sv) & SVf_SHAREKEYS);
    EXPECT_EQ(SvFLAGS(sv) & 0xff00, 0u);
    SvREFCNT_dec(sv);
    SvREFCNT_dec(stash);
}

TEST_F(Values, NewArrayIsEmptyAndOwnsItsElements)
{
    SV* av = Vesk_newSV_type(SVt_PVAV);
    // The fill is the index of the last element, so -1 and not 0 means empty; 0 would mean one
    // element. SVf_REAL marks an array that holds counts on its elements.
    EXPECT_EQ(((XPVAV*)SvANY(av))->xav_fill, -1);
    EXPECT_EQ(((XPVAV*)SvANY(av))->xav_max, -1);
    EXPECT_TRUE(SvFLAGS(av) & SVf_REAL);
    SvREFCNT_dec(av);
}

TEST_F(Values, RefusedUpgradesLeaveTheValueAsItWas)
{
    SV* av = Vesk_newSV_type(SVt_PVAV);
    void* body = SvANY(av);
    // Only the first 26 characters are compared, enough to fix the kind and its type number. The
    // same body pointer afterwards shows that the refusal came before anything was changed.
    EXPECT_EQ(error_of([&] { Vesk_sv_upgrade(av, SVt_PV); }).substr(0, 26),
              "Can't upgrade ARRAY (11) t");
    EXPECT_EQ(SvTYPE(av), SVt_PVAV);
    EXPECT_EQ(SvANY(av), body);
    SvREFCNT_dec(av);

    SV* nv = Vesk_newSV_type(SVt_PVNV);
    EXPECT_EQ(error_of([&] { Vesk_sv_upgrade(nv, SVt_IV); }).substr(0, 37),
              "sv_upgrade from type 6 down to type 2");
    EXPECT_EQ(SvTYPE(nv), SVt_PVNV);
    SvREFCNT_dec(nv);
}

/* ---- Buffers, chopping -------------------------------------------------- */

TEST_F(Values, GrowRoundsToEightAndKeepsEnoughBuffers)
{
    SV* sv = Vesk_newSV_type(SVt_PV);
    // 5 rounds up to 8. The second request, for exactly 8, is already met, so the buffer must
    // neither move nor grow.
    Vesk_sv_grow(sv, 5);
    EXPECT_EQ(SvLEN(sv), 8u);
    char* buf = SvPVX(sv);
    Vesk_sv_grow(sv, 8);
    EXPECT_EQ(SvLEN(sv), 8u);
    EXPECT_EQ(SvPVX(sv), buf);
    SvREFCNT_dec(sv);
}

TEST_F(Values, GrowingAChoppedStringBacksOffThenGrowsGenerously)
{
    SV* sv = Vesk_newSVpvn("abcdefghijklm", 13);
    ASSERT_EQ(SvLEN(sv), 16u);
    // 13 characters and a terminator take 16 bytes. Chopping 3 moves the start forward, so both
    // figures fall by 3: length 10 and buffer 13.
    Vesk_sv_chop(sv, SvPVX(sv) + 3);
    ASSERT_EQ(SvCUR(sv), 10u);
    ASSERT_EQ(SvLEN(sv), 13u);
    // Backing off first wins back the 3 chopped bytes, but 16 is still under 20 and the buffer has
    // to grow. Plain rounding would give 24; the expected 120 equals 20 + 10 * (20 - 10), so a
    // string being appended to does not move on each step.
    Vesk_sv_grow(sv, 20);
    EXPECT_FALSE(SvOOK(sv));
    EXPECT_EQ(SvLEN(sv), 120u);
    EXPECT_EQ(pv(sv), "defghijklm");
    SvREFCNT_dec(sv);
}

TEST_F(Values, ChopStoresTheFrontOffsetBeforeTheString)
{
    SV* sv = Vesk_newSVpvn("0123456789", 10);
    ASSERT_EQ(SvLEN(sv), 16u);
    Vesk_sv_chop(sv, SvPVX(sv) + 3);
    EXPECT_EQ(SvCUR(sv), 7u);
    EXPECT_EQ(SvLEN(sv), 13u);
    EXPECT_TRUE(SvOOK(sv));
    // The offset sits in the byte just before the string, in space freed by the chop. It counts
    // from the true start of the buffer and so adds up: 3, then 3 + 2 = 5. Storing just the latest
    // step would make the later free use a wrong address.
    EXPECT_EQ(SvPVX(sv)[-1], 3);
    Vesk_sv_chop(sv, SvPVX(sv) + 2);
    EXPECT_EQ(SvPVX(sv)[-1], 5);
    EXPECT_EQ(pv(sv), "56789");
    SvREFCNT_dec(sv);   /* frees from the true start, or ASan objects */
}

TEST_F(Values, ChopOf300BytesUsesTheLongForm)
{
    std::string text(400, 'x');
    text[300] = 'y';
    SV* sv = Vesk_newSVpvn(text.data(), text.size());
    // 250 still fits in the one-byte form, but the next chop brings the total to 300, which does
    // not. The 'y' placed at index 300 shows that the string starts where it should.
    Vesk_sv_chop(sv, SvPVX(sv) + 250);
    Vesk_sv_chop(sv, SvPVX(sv) + 50);
    // A zero byte marks the long form, with the full offset in the 8 bytes before it, hence the
    // read at -9. memcpy is used because that address need not be aligned.
    EXPECT_EQ(SvPVX(sv)[-1], 0);
    STRLEN stored;
    memcpy(&stored, SvPVX(sv) - 9, 8);
    EXPECT_EQ(stored, 300u);
    EXPECT_EQ(SvPVX(sv)[0], 'y');
    Vesk_sv_backoff(sv);
    EXPECT_EQ(SvCUR(sv), 100u);
    EXPECT_EQ(SvPVX(sv)[0], 'y');
    SvREFCNT_dec(sv);
}

TEST_F(Values, ChopOutsideTheStringPanics)
{
    SV* sv = Vesk_newSVpvn("0123456789", 10);
    const char* start = SvPVX(sv);
    // One byte before the start and a point past the end are both refused, and the string keeps
    // its length of 10. The end itself, start + 10, is allowed and leaves an empty string.
    EXPECT_EQ(error_of([&] { Vesk_sv_chop(sv, start - 1); }).substr(0, 17), "panic: sv_chop pt");
    /* Inside the buffer but past the string's end: nothing there to remove. */
    EXPECT_NE(error_of([&] { Vesk_sv_chop(sv, start + 12); }).find("(was "), std::string::npos);
    EXPECT_EQ(SvCUR(sv), 10u);
    Vesk_sv_chop(sv, start + 10);   /* the whole string */
    EXPECT_EQ(SvCUR(sv), 0u);
    SvREFCNT_dec(sv);
}

TEST_F(Values, ChopOfASharedKeyCopiesItFirst)
{
    SV* key = Vesk_newSVpvn_share("sharedkey", 9, 0);
    ASSERT_TRUE(SvIsCOW_shared_hash(key));
    const char* shared = SvPVX(key);
    // The text belongs to the string table, so moving the pointer or writing an offset in front of
    // it would disturb that table. The value must get its own copy first; the test for shared + 6
    // rules out a chop made in place.
    Vesk_sv_chop(key, SvPVX(key) + 6);
    EXPECT_FALSE(SvIsCOW_shared_hash(key));
    EXPECT_EQ(pv(key), "key");
    EXPECT_NE(SvPVX(key), shared + 6);
    SvREFCNT_dec(key);
}

/* ---- Setting and appending ---------------------------------------------- */

TEST_F(Values, SetpvnKeepsUtf8AndAcceptsItsOwnBytes)
{
    SV* sv = Vesk_newSVpvn("hello world", 11);
    SvUTF8_on(sv);
    // The source lies inside the buffer being written, so the core must neither release that
    // buffer nor overwrite the source before it is copied. The character flag is not touched by
    // this call.
    Vesk_sv_setpvn(sv, SvPVX(sv) + 6, 5);
    EXPECT_EQ(pv(sv), "world");
    EXPECT_TRUE(SvUTF8(sv));
    EXPECT_EQ(SvPVX(sv)[5], '\0');
    // A null pointer makes the value undefined whatever the length says, and the character flag
    // goes with it.
    Vesk_sv_setpvn(sv, nullptr, 3);
    EXPECT_FALSE(SvOK(sv));
    EXPECT_FALSE(SvUTF8(sv));
    // (STRLEN)-1 is the largest unsigned length. It has to be caught as a negative number before
    // the destination is sized, since a terminator added to it would wrap to 0.
    EXPECT_NE(error_of([&] { Vesk_sv_setpvn(sv, "x", (STRLEN)-1); })
                  .find("panic: sv_setpvn called with negative strlen"),
              std::string::npos);
    SvREFCNT_dec(sv);
}

TEST_F(Values, AppendingAValueToItselfDoublesIt)
{
    SV* sv = Vesk_newSVpvn("abcdefg", 7);
    ASSERT_EQ(SvLEN(sv), 8u);   /* the append must move the buffer */
    // 7 bytes and a terminator fill the 8-byte buffer, so the 14-byte result needs a new one. The
    // source pointer is the old buffer and must be worked out again after the move.
    Vesk_sv_catsv_flags(sv, sv, SV_OPT_GMAGIC);
    EXPECT_EQ(pv(sv), "abcdefgabcdefg");
    /* A stretch from the middle of the own buffer survives the move too. */
    Vesk_sv_catpvn_flags(sv, SvPVX(sv) + 3, 4, SV_OPT_GMAGIC);
    EXPECT_EQ(pv(sv), "abcdefgabcdefgdefg");
    SvREFCNT_dec(sv);
}

TEST_F(Values, AppendingUtf8ToBytesUpgradesTheBytesFirst)
{
    SV* dst = Vesk_newSVpvn("caf\xe9", 4);
    SV* src = Vesk_newSVpvn("\xc3\xa0", 2);   /* U+00E0 */
    SvUTF8_on(src);
    // The destination holds Latin-1 bytes and the source UTF-8. The byte E9 first becomes C3 A9
    // and then C3 A0 follows. Setting the flag without converting would leave a lone E9 in the
    // string, which is not valid UTF-8.
    Vesk_sv_catsv_flags(dst, src, SV_OPT_GMAGIC);
    EXPECT_TRUE(SvUTF8(dst));
    EXPECT_EQ(pv(dst), "caf\xc3\xa9\xc3\xa0");
    SvREFCNT_dec(dst);
    SvREFCNT_dec(src);
}

TEST_F(Values, UsepvnTakesTheBufferOver)
{
    SV* sv = Vesk_newSVpvn("old", 3);
    char* buf = (char*)Vesk_safesysmalloc(6);
    memcpy(buf, "hello", 6);
    // The value now owns buf, so the test does not free it. With SV_OPT_HAS_NUL the terminator is
    // known to be there, and the block is used as it is, with 5 + 1 = 6 bytes.
    Vesk_sv_usepvn_flags(sv, buf, 5, SV_OPT_HAS_NUL);
    EXPECT_EQ(SvPVX(sv), buf);
    EXPECT_EQ(SvLEN(sv), 6u);
    EXPECT_EQ(pv(sv), "hello");

    char* raw = (char*)Vesk_safesysmalloc(3);
    memcpy(raw, "abc", 3);
    // Without the option there is no room for a terminator in the 3 bytes, so the block is
    // enlarged to 8. raw may have moved and must not be used after this.
    Vesk_sv_usepvn_flags(sv, raw, 3, 0);
    EXPECT_EQ(SvLEN(sv), 8u);
    EXPECT_STREQ(SvPVX(sv), "abc");
    SvREFCNT_dec(sv);
}

/* ---- Assignment --------------------------------------------------------- */

struct TypeChoice {
    const char* what;
    svtype dest;
    int source;       /* 0 integer, 1 double, 2 string */
    svtype expected;
};

// Assignment widens the destination and does not replace its type. An integer put into SVt_NV
// gives SVt_PVNV, because SVt_NV has no integer slot; a type that already has room, as in the last
// row, stays as it is.
TEST_F(Values, AssignmentChoosesTheDestinationType)
{
    const TypeChoice cases[] = {
        {"integer into nothing", SVt_NULL, 0, SVt_IV},
        {"integer into a double", SVt_NV, 0, SVt_PVNV},
        {"integer into a string", SVt_PV, 0, SVt_PVIV},
        {"double into nothing", SVt_NULL, 1, SVt_NV},
        {"double into an integer", SVt_IV, 1, SVt_PVNV},
        {"double into a string", SVt_PV, 1, SVt_PVNV},
        {"string into nothing", SVt_NULL, 2, SVt_PV},
        {"string into an integer", SVt_IV, 2, SVt_PVIV},
        {"string into a blessable value", SVt_PVMG, 2, SVt_PVMG},
    };
    for (const TypeChoice& c : cases) {
        SV* src = c.source == 0 ? Vesk_newSViv(7) : c.source == 1 ? Vesk_newSVnv(0.5)
                                                                : Vesk_newSVpvn("s", 1);
        SV* dst = Vesk_newSV_type(c.dest);
        Vesk_sv_setsv_flags(dst, src, SV_OPT_ASSIGN);
        EXPECT_EQ(SvTYPE(dst), c.expected) << c.what;
        SvREFCNT_dec(src);
        SvREFCNT_dec(dst);
    }
}

TEST_F(Values, IntegerIntoAStringKeepsTheBufferButOnlyIokIsValid)
{
    SV* dst = Vesk_newSVpvn("text", 4);
    char* buf = SvPVX(dst);
    SV* src = Vesk_newSViv(-5);
    Vesk_sv_setsv_flags(dst, src, SV_OPT_ASSIGN);
    // The mask 0xff00 picks out the flags that say which forms are valid. The old text is still in
    // memory, kept so that its buffer can be used again, but nothing may read it as the value.
    EXPECT_EQ(SvFLAGS(dst) & 0xff00, (U32)(SVf_IOK | SVp_IOK));
    EXPECT_EQ(SvIVX(dst), -5);
    EXPECT_EQ(SvPVX(dst), buf);
    SvREFCNT_dec(src);
    SvREFCNT_dec(dst);
}

TEST_F(Values, AssigningATemporaryTakesOverItsBuffer)
{
    // The assignment may take the buffer because a temporary is about to be dropped. tmp has to
    // end up undefined, with a null pointer and length 0, or both values would free the same
    // block.
    SV* tmp = Vesk_sv_2mortal(Vesk_newSVpvn("temporary", 9));
    char* buf = SvPVX(tmp);
    SV* dst = Vesk_newSV(0);
    Vesk_sv_setsv_flags(dst, tmp, SV_OPT_ASSIGN);
    EXPECT_EQ(SvPVX(dst), buf);
    EXPECT_EQ(pv(dst), "temporary");
    // The flag must not travel with the buffer; otherwise the next assignment from dst could take
    // its text away.
    EXPECT_FALSE(SvTEMP(dst));
    EXPECT_FALSE(SvOK(tmp));
    EXPECT_EQ(SvPVX(tmp), nullptr);
    EXPECT_EQ(SvLEN(tmp), 0u);
    SvREFCNT_dec(dst);
}

TEST_F(Values, TemporariesAreCopiedWhenStealingIsRuledOut)
{
    OP aassign{};
    aassign.type = OP_AASSIGN;
    // Two ways to rule the takeover out: the first pass uses the option, the second makes a list
    // assignment the current op. Either way the source must keep its text and the two buffers must
    // differ.
    for (int way = 0; way < 2; ++way) {
        SV* tmp = Vesk_sv_2mortal(Vesk_newSVpvn("temporary", 9));
        SV* dst = Vesk_newSV(0);
        I32 flags = SV_OPT_ASSIGN;
        if (way == 0)
            flags |= SV_OPT_NOSTEAL;
        else
            VK_op = &aassign;
        Vesk_sv_setsv_flags(dst, tmp, flags);
        // Cleared at once, because aassign is a local and the global must not outlast it.
        VK_op = nullptr;
        EXPECT_NE(SvPVX(dst), SvPVX(tmp)) << way;
        EXPECT_EQ(pv(tmp), "temporary") << way;
        EXPECT_EQ(pv(dst), "temporary") << way;
        SvREFCNT_dec(dst);
    }
}

TEST_F(Values, SharedKeysAreSharedAndCopiedOutOnWrite)
{
    SV* key = Vesk_newSVpvn_share("colour", 6, 0);
    SV* dst = Vesk_newSVpvn("x", 1);
    // The destination points at the same text as the key. SvLEN of 0 says that it owns no buffer,
    // so freeing it must release a share of the key and not the memory.
    Vesk_sv_setsv_flags(dst, key, SV_OPT_ASSIGN);
    EXPECT_EQ(SvPVX(dst), SvPVX(key));
    EXPECT_TRUE(SvIsCOW_shared_hash(dst));
    EXPECT_EQ(SvLEN(dst), 0u);

    // An append has to detach the value before writing. Done in place, it would change the text
    // for every holder of the key.
    Vesk_sv_catpvn_flags(dst, "s", 1, SV_OPT_GMAGIC);
    EXPECT_FALSE(SvIsCOW_shared_hash(dst));
    EXPECT_NE(SvPVX(dst), SvPVX(key));
    EXPECT_EQ(pv(dst), "colours");
    EXPECT_EQ(pv(key), "colour");

    /* Without the sharing option the bytes are copied. */
    SV* copy = Vesk_newSV(0);
    Vesk_sv_setsv_flags(copy, key, SV_OPT_GMAGIC);
    EXPECT_NE(SvPVX(copy), SvPVX(key));
    SvREFCNT_dec(copy);
    SvREFCNT_dec(dst);
    SvREFCNT_dec(key);
}

TEST_F(Values, ReadOnlyValuesDieExceptWhileCompiling)
{
    SV* ro = Vesk_newSVpvn("fixed", 5);
    SvREADONLY_on(ro);
    SV* src = Vesk_newSViv(1);
    EXPECT_NE(error_of([&] { Vesk_sv_setsv_flags(ro, src, SV_OPT_ASSIGN); })
                  .find("Modification of a read-only value attempted"),
              std::string::npos);
    EXPECT_EQ(pv(ro), "fixed");
    // A current statement of &VK_compiling is how the core recognises compile time, when constants
    // may still be written. It is set back right after the call, so that later steps run under the
    // normal rule.
    VK_curcop = &VK_compiling;
    EXPECT_EQ(error_of([&] { Vesk_sv_setsv_flags(ro, src, SV_OPT_ASSIGN); }), "");
    VK_curcop = &cop_;
    EXPECT_EQ(SvIVX(ro), 1);
    SvREADONLY_off(ro);
    SvREFCNT_dec(ro);
    SvREFCNT_dec(src);
}

TEST_F(Values, AggregatesAreNeitherCopiedNorOverwritten)
{
    SV* av = Vesk_newSV_type(SVt_PVAV);
    SV* hv = Vesk_newSV_type(SVt_PVHV);
    SV* dst = Vesk_newSV(0);
    EXPECT_EQ(error_of([&] { Vesk_sv_setsv_flags(dst, av, SV_OPT_ASSIGN); }).substr(0, 19),
              "Bizarre copy of ARR");
    SV* num = Vesk_newSViv(3);
    EXPECT_EQ(error_of([&] { Vesk_sv_setsv_flags(hv, num, SV_OPT_ASSIGN); }).substr(0, 19),
              "Cannot copy to HASH");
    /* An integer or undef never lands in an array's body words. */
    EXPECT_EQ(error_of([&] { Vesk_sv_setsv_flags(av, num, SV_OPT_ASSIGN); }).substr(0, 20),
              "Cannot copy to ARRAY");
    // A null source stands for undef and takes a path of its own, so it needs the same refusal as
    // the integer.
    EXPECT_EQ(error_of([&] { Vesk_sv_setsv_flags(hv, nullptr, SV_OPT_ASSIGN); }).substr(0, 19),
              "Cannot copy to HASH");
    // A refusal must come before any write: the array is still empty and both containers still
    // have the flags that describe their contents.
    EXPECT_EQ(((XPVAV*)SvANY(av))->xav_fill, -1);
    EXPECT_TRUE(SvFLAGS(av) & SVf_REAL);
    EXPECT_TRUE(SvFLAGS(hv) & SVf_SHAREKEYS);
    SvREFCNT_dec(num);
    SvREFCNT_dec(dst);
    SvREFCNT_dec(av);
    SvREFCNT_dec(hv);
}

TEST_F(Values, AValueAssignedToASubBecomesItsPrototype)
{
    SV* cv = Vesk_newSV_type(SVt_PVCV);
    SV* num = Vesk_newSViv(7);
    // The number is turned into the text "7" and stored as a string, while the type stays
    // SVt_PVCV. The call depth is checked to show that the 7 was not also written as an integer
    // into the sub's body.
    Vesk_sv_setsv_flags(cv, num, SV_OPT_ASSIGN);
    EXPECT_EQ(SvTYPE(cv), SVt_PVCV);
    EXPECT_EQ(SvFLAGS(cv) & 0xff00, (U32)(SVf_POK | SVp_POK));
    EXPECT_EQ(pv(cv), "7");
    EXPECT_EQ(CvDEPTH(cv), 0);
    SV* proto = Vesk_newSVpvn("$$", 2);
    Vesk_sv_setsv_flags(cv, proto, SV_OPT_ASSIGN);
    EXPECT_EQ(pv(cv), "$$");
    SvREFCNT_dec(proto);
    SvREFCNT_dec(num);
    SvREFCNT_dec(cv);
}

TEST_F(Values, AssigningAReferenceCountsTheReferent)
{
    SV* target = Vesk_newSVpvn("t", 1);
    SV* ref = Vesk_newRV_noinc(target);
    SV* dst = Vesk_newSVpvn("a string first", 14);
    // The old text is released, as SvLEN of 0 shows, and the value now holds the reference. target
    // then has two owners, ref and dst, and dies when both have let go.
    Vesk_sv_setsv_flags(dst, ref, SV_OPT_ASSIGN);
    EXPECT_TRUE(SvROK(dst));
    EXPECT_EQ(SvRV(dst), target);
    EXPECT_EQ(SvREFCNT(target), 2u);
    EXPECT_EQ(SvLEN(dst), 0u);
    SvREFCNT_dec(ref);
    SvREFCNT_dec(dst);
}

TEST_F(Values, CopiesCarryAllForms)
{
    SV* src = Vesk_newSVpvn("12", 2);
    // A plain string body has no slots for numbers, so the upgrade must come before the integer
    // and double are stored. The copy must then bring all three forms and their flags along.
    Vesk_sv_upgrade(src, SVt_PVNV);
    SvIV_set(src, 12);
    SvNV_set(src, 12.0);
    SvFLAGS(src) |= SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK;
    SV* copy = Vesk_newSVsv(src);
    EXPECT_EQ(SvFLAGS(copy) & 0xff00, SvFLAGS(src) & 0xff00);
    EXPECT_EQ(SvIVX(copy), 12);
    EXPECT_EQ(SvNVX(copy), 12.0);
    EXPECT_EQ(pv(copy), "12");
    EXPECT_EQ(Vesk_newSVsv(nullptr), nullptr);
    SvREFCNT_dec(copy);
    SvREFCNT_dec(src);
}

/* ---- Reference counts --------------------------------------------------- */

TEST_F(Values, ImmortalsNeverDie)
{
    // Lowers the count so that the next decrement reaches zero, the case that frees an ordinary
    // value. An immortal is instead given its very high count back. The second case calls the free
    // routine directly with the count already at 0.
    SvREFCNT(&VK_sv_undef) = 1;
    SvREFCNT_dec(&VK_sv_undef);
    EXPECT_EQ(SvREFCNT(&VK_sv_undef), 0x7fffffffu);
    SvREFCNT(&VK_sv_yes) = 0;
    Vesk_sv_free(&VK_sv_yes);
    EXPECT_EQ(SvREFCNT(&VK_sv_yes), 0x7fffffffu);
    EXPECT_EQ(SvTYPE(&VK_sv_yes), SVt_PVNV);
    EXPECT_EQ(pv(&VK_sv_yes), "1");
    EXPECT_EQ(pv(&VK_sv_no), "");
}

TEST_F(Values, FreeingTwiceWarnsOnceAndChangesNothing)
{
    SV* sv = Vesk_newSVpvn("x", 1);
    SvREFCNT_dec(sv);
    EXPECT_EQ(VK_sv_root, sv);   /* the head went back on the free list */
    const IV count = VK_sv_count;
    // The head still lies in its arena, so reading it after the first free is possible. A second
    // entry on the free list would make the list point at itself and hand one head out twice,
    // hence the checks on root and count.
    const std::string err = stderr_of([&] { Vesk_sv_free(sv); });
    EXPECT_NE(err.find("Attempt to free unreferenced scalar: SV 0x"), std::string::npos) << err;
    EXPECT_EQ(VK_sv_count, count);
    EXPECT_EQ(VK_sv_root, sv);
}

TEST_F(Values, FreeingAWeakReferenceLeavesTheReferentsCount)
{
    SV* target = Vesk_newSVpvn("t", 1);
    // The counted reference raises target to 2 and weakening gives that count back. When weak dies
    // it has nothing to return; a decrement there would free target too early.
    SV* weak = Vesk_newRV(target);
    Vesk_sv_rvweaken(weak);
    EXPECT_EQ(SvREFCNT(target), 1u);
    SvREFCNT_dec(weak);
    EXPECT_EQ(SvREFCNT(target), 1u);
    SvREFCNT_dec(target);
}

TEST_F(Values, FreeingObjectsReleasesTheirStash)
{
    SV* stash = Vesk_newSV_type(SVt_PVHV);
    const IV objects = VK_sv_objcount;
    SV* ref = Vesk_newRV_noinc(Vesk_newSV_type(SVt_PVHV));
    Vesk_sv_bless(ref, (HV*)stash);
    // 2 is the creation count plus the one held by the object. When ref dies, its referent dies
    // too and returns the stash count and its place in VK_sv_objcount.
    EXPECT_EQ(SvREFCNT(stash), 2u);
    EXPECT_EQ(VK_sv_objcount, objects + 1);
    SvREFCNT_dec(ref);
    EXPECT_EQ(SvREFCNT(stash), 1u);
    EXPECT_EQ(VK_sv_objcount, objects);
    SvREFCNT_dec(stash);
}

/* ---- Mortals ------------------------------------------------------------ */

TEST_F(Values, MortalsAreFreedByTheCleanupAboveTheFloor)
{
    const I32 floor = VK_tmps_floor;
    SV* keep = Vesk_sv_newmortal();
    // The floor is the index of the last entry to be spared, so raising it to the top protects
    // keep. The cleanup frees the 1000 integers and the one copy above it, 1001 in all.
    VK_tmps_floor = VK_tmps_ix;
    const IV count = VK_sv_count;
    for (int i = 0; i < 1000; ++i)
        Vesk_sv_2mortal(Vesk_newSViv(i));
    Vesk_sv_mortalcopy(keep);
    EXPECT_EQ(VK_sv_count, count + 1001);
    FREETMPS;
    EXPECT_EQ(VK_sv_count, count);
    EXPECT_EQ(VK_tmps_ix, VK_tmps_floor);
    EXPECT_TRUE(SvTEMP(keep));
    // Without this TearDown would work from the raised floor and leave keep unfreed.
    VK_tmps_floor = floor;
}

/* A mortal copy is the general copy into a fresh value, plus SVs_TEMP,
 * for every kind of source (the plain integer and number ones included). */
TEST_F(Values, MortalCopyEqualsTheGeneralCopyOfEachKind)
{
    const I32 floor = VK_tmps_floor;
    VK_tmps_floor = VK_tmps_ix;
    SV* readonly_iv = Vesk_newSViv(7);
    SvREADONLY_on(readonly_iv);
    SV* padtmp_iv = Vesk_newSViv(-3);
    SvFLAGS(padtmp_iv) |= SVs_PADTMP;
    SV* private_only = Vesk_newSViv(4);
    SvFLAGS(private_only) &= ~SVf_IOK;      /* only the private integer bit */
    SV* pviv = Vesk_newSVpvn("12", 2);
    (void)SvIV(pviv);
    SV* nv_int = Vesk_newSVnv(2.0);
    (void)SvIV(nv_int);                      /* an integer cached on a number */
    SV* const sources[] = {
        Vesk_newSViv(IV_MIN), Vesk_newSVuv(UV_MAX), Vesk_newSVnv(-1.5), Vesk_newSVnv(0.0),
        readonly_iv, padtmp_iv, private_only, pviv, nv_int, Vesk_newSV(0),
    };
    for (SV* src : sources) {
        // The reference result is built by plain assignment into an empty value, and the mortal
        // copy is checked against it. A shortcut for simple kinds thus cannot drift from the
        // general rules.
        SV* const general = Vesk_newSV(0);
        Vesk_sv_setsv_flags(general, src, SV_OPT_ASSIGN);
        SV* const copy = Vesk_sv_mortalcopy(src);
        EXPECT_EQ(VK_tmps_stack[VK_tmps_ix], copy);
        // Whole flag words are compared, so the read-only and pad marks of a source must be
        // treated alike on both paths. SVs_TEMP is the one difference allowed.
        EXPECT_EQ(SvFLAGS(copy), SvFLAGS(general) | SVs_TEMP) << "source flags " << SvFLAGS(src);
        if (SvIOK(general)) {
            EXPECT_EQ(SvIVX(copy), SvIVX(general));
        }
        if (SvNOK(general)) {
            EXPECT_EQ(SvNVX(copy), SvNVX(general));
        }
        SvREFCNT_dec(general);
    }
    FREETMPS;
    for (SV* src : sources) {
        SvREADONLY_off(src);
        SvREFCNT_dec(src);
    }
    VK_tmps_floor = floor;
}

/* String sources of every plain shape: lengths on each side of the
 * buffer sizes, a constant, characters, cached numbers, and strings whose
 * bytes are not in a buffer of their own (a value may point at text it
 * does not own, and a copy must read no further than the string). */
struct StringSources {
    // Holds one count on each value, which the destructor returns; tests must not release these
    // themselves.
    std::vector<SV*> all;
    StringSources()
    {
        // Buffers come in multiples of 8 and include the terminator: 7 characters fill 8 bytes and
        // 8 need 16, just as 15 fill 16 and 16 need 24. The lengths sit on both sides of these
        // steps.
        for (size_t len : {0, 1, 7, 8, 15, 16, 17, 40}) {
            const std::string text(len, 'q');
            all.push_back(Vesk_newSVpvn(text.data(), len));
        }
        SV* const constant = Vesk_newSVpvn("const", 5);
        SvREADONLY_on(constant);
        all.push_back(constant);
        SV* const wide = Vesk_newSVpvn("\xe2\x98\xba", 3);
        SvUTF8_on(wide);
        all.push_back(wide);
        SV* const numified = Vesk_newSVpvn("12", 2);
        (void)SvIV(numified);
        all.push_back(numified);
        SV* const number_text = Vesk_newSVnv(1.5);
        (void)SvPV_nolen(number_text);
        all.push_back(number_text);
        // Static, since the values keep pointing here after the constructor ends. "fives" takes 6
        // bytes with its terminator and the other text 13, so a copy that read in whole 8-byte
        // words would run past the end.
        static const char five[] = "fives";
        static const char twelve[] = "twelve bytes";
        for (const char* text : {five, twelve}) {
            SV* const unowned = Vesk_newSV_type(SVt_PV);
            SvPV_set(unowned, (char*)text);
            SvCUR_set(unowned, strlen(text));
            // Length 0 says the value owns no buffer, so freeing it leaves the static text alone.
            SvLEN_set(unowned, 0);
            SvPOK_on(unowned);
            all.push_back(unowned);
        }
    }
    ~StringSources()
    {
        for (SV* sv : all) {
            SvREADONLY_off(sv);
            SvREFCNT_dec(sv);
        }
    }
};

/* Whether two copies hold the same forms, string and buffer size. */
void expect_same_copy(SV* copy, SV* general, const std::string& what)
{
    // SVs_TEMP is masked from the copy only, as a mortal copy has it and the general one does not.
    // The private number flags guard the comparisons below, so a slot without a valid number is
    // not read.
    EXPECT_EQ(SvFLAGS(copy) & ~SVs_TEMP, SvFLAGS(general)) << what;
    EXPECT_EQ(pv(copy), pv(general)) << what;
    EXPECT_EQ(SvLEN(copy), SvLEN(general)) << what;
    EXPECT_EQ(SvPVX(copy)[SvCUR(copy)], '\0') << what;
    if (SvIOKp(general)) {
        EXPECT_EQ(SvIVX(copy), SvIVX(general)) << what;
    }
    if (SvNOKp(general)) {
        EXPECT_EQ(SvNVX(copy), SvNVX(general)) << what;
    }
}

/* A new value made from a string, by any of the ways a new copy is made,
 * is what the general string copy gives a typed value with no buffer. */
TEST_F(Values, StringCopiesIntoNewValuesEqualTheGeneralCopy)
{
    const I32 floor = VK_tmps_floor;
    VK_tmps_floor = VK_tmps_ix;
    StringSources sources;
    for (SV* src : sources.all) {
        const std::string what = "source \"" + pv(src) + "\" flags " + std::to_string(SvFLAGS(src));
        // Starts with a string type but no buffer, while the other three copies start from values
        // with no body. All of them must end with the same flags, text and buffer size.
        SV* const general = Vesk_newSV_type(SVt_PV);
        Vesk_sv_setsv_flags(general, src, SV_OPT_ASSIGN);
        SV* const assigned = Vesk_newSV(0);
        Vesk_sv_setsv_flags(assigned, src, SV_OPT_ASSIGN);
        SV* const made = Vesk_newSVsv(src);
        SV* const mortal = Vesk_sv_mortalcopy(src);
        for (SV* copy : {assigned, made, mortal}) {
            expect_same_copy(copy, general, what);
            // None of the sources is a temporary or a shared key, so each copy needs its own
            // buffer.
            EXPECT_NE(SvPVX(copy), SvPVX(src)) << what;
        }
        EXPECT_TRUE(SvTEMP(mortal)) << what;
        SvREFCNT_dec(general);
        SvREFCNT_dec(assigned);
        SvREFCNT_dec(made);
    }
    FREETMPS;
    VK_tmps_floor = floor;
}

/* A string copied over a string or number value that has room for it
 * keeps the buffer and drops every form the value had (its characters
 * flag, its numbers), as the general copy does over a value of the same
 * type and flags without a buffer. */
TEST_F(Values, StringCopiedOverAValueWithRoomEqualsTheGeneralCopy)
{
    StringSources sources;
    // Builds an old value in two versions with equal type and flags. The one with a buffer has 31
    // characters and a terminator, 32 bytes in all; the other claims a string it lacks, so the
    // copy over it has to allocate.
    auto stale = [](svtype type, bool with_buffer) {
        SV* const sv = Vesk_newSV_type(type);
        if (with_buffer) {
            Vesk_sv_setpvn(sv, "an older, longer string of text", 31);
            SvUTF8_on(sv);
        } else {
            SvFLAGS(sv) |= SVf_POK | SVp_POK | SVf_UTF8;
        }
        // The types are ordered by what they can hold, so this covers SVt_PVIV and SVt_PVNV alike;
        // only the latter also gets the double.
        if (type >= SVt_PVIV) {
            SvIV_set(sv, 99);
            SvFLAGS(sv) |= SVf_IOK | SVp_IOK;
        }
        if (type == SVt_PVNV) {
            SvNV_set(sv, 9.5);
            SvFLAGS(sv) |= SVf_NOK | SVp_NOK;
        }
        return sv;
    };
    for (svtype type : {SVt_PV, SVt_PVIV, SVt_PVNV}) {
        for (SV* src : sources.all) {
            const std::string what = "type " + std::to_string(type) + " source \"" + pv(src) +
                                     "\" flags " + std::to_string(SvFLAGS(src));
            SV* const general = stale(type, false);
            Vesk_sv_setsv_flags(general, src, SV_OPT_ASSIGN);
            SV* const dst = stale(type, true);
            char* const buffer = SvPVX(dst);
            Vesk_sv_setsv_flags(dst, src, SV_OPT_ASSIGN);
            EXPECT_EQ(SvFLAGS(dst), SvFLAGS(general)) << what;
            EXPECT_EQ(pv(dst), pv(general)) << what;
            EXPECT_EQ(SvPVX(dst)[SvCUR(dst)], '\0') << what;
            if (SvIOKp(general)) {
                EXPECT_EQ(SvIVX(dst), SvIVX(general)) << what;
            }
            if (SvNOKp(general)) {
                EXPECT_EQ(SvNVX(dst), SvNVX(general)) << what;
            }
            // A string of up to 31 characters fits with its terminator in 32 bytes and must leave
            // the buffer where it is. Among the sources only the one of 40 characters is longer,
            // and it may move.
            if (SvCUR(src) < 32) {
                EXPECT_EQ(SvPVX(dst), buffer) << what;
            }
            SvREFCNT_dec(general);
            SvREFCNT_dec(dst);
        }
    }
}

/* The cleanup lets go of one count of each temporary: one held elsewhere
 * too stays, no longer a temporary, whatever kind of value it is. */
TEST_F(Values, TemporariesHeldElsewhereOutliveTheCleanup)
{
    const I32 floor = VK_tmps_floor;
    VK_tmps_floor = VK_tmps_ix;
    SV* const held[] = {Vesk_newSViv(5), Vesk_newSVnv(2.5), Vesk_newSVpvn("held", 4),
                        Vesk_newRV_noinc(Vesk_newSVpvn("referent", 8))};
    // Each value gets a second count for the temporaries stack, so the array keeps its own. The
    // cleanup takes the count down from 2 to 1 and not to 0.
    for (SV* sv : held)
        Vesk_sv_2mortal(SvREFCNT_inc(sv));
    const IV count = VK_sv_count;
    Vesk_sv_2mortal(Vesk_newSVnv(0.5));
    Vesk_sv_2mortal(Vesk_newSVpvn("dropped", 7));
    Vesk_sv_2mortal(Vesk_newSViv(1));
    FREETMPS;
    EXPECT_EQ(VK_sv_count, count);
    for (SV* sv : held) {
        EXPECT_EQ(SvREFCNT(sv), 1u);
        // The mark must go with the stack entry. A surviving value still marked as temporary could
        // lose its buffer to the next assignment from it.
        EXPECT_FALSE(SvTEMP(sv));
    }
    EXPECT_EQ(SvIVX(held[0]), 5);
    EXPECT_EQ(SvNVX(held[1]), 2.5);
    EXPECT_EQ(pv(held[2]), "held");
    EXPECT_EQ(pv(SvRV(held[3])), "referent");
    for (SV* sv : held)
        SvREFCNT_dec(sv);
    VK_tmps_floor = floor;
}

TEST_F(Values, TemporariesStackGrowsBy128ThenBy512)
{
    const I32 ix = VK_tmps_ix;
    const I32 max = VK_tmps_max;
    // The new size is counted from the entries in use and not from the old size: ix + 1 + growth.
    // So 10 + 1 + 128 = 139 and 599 + 1 + 512 = 1112, and in the fourth row 599 + 1 + 200 = 800
    // even makes the stack smaller.
    struct { I32 ix, max, n, expected; } steps[] = {
        {-1, 0, 1, 128},         /* the first push makes 128 entries */
        {10, 100, 1, 139},       /* small stacks grow by 128 */
        {599, 600, 1, 1112},     /* from 512 entries on, by 512 */
        {599, 1112, 200, 800},   /* a request of 128 or more is taken as asked */
        {20, 30, 300, 321},
    };
    for (auto& st : steps) {
        VK_tmps_ix = st.ix;
        VK_tmps_max = st.max;
        Vesk_tmps_grow(st.n);
        EXPECT_EQ(VK_tmps_max, st.expected) << st.ix << " " << st.max << " " << st.n;
    }
    // The index goes back first, so the entries are those from before the test. The stack itself
    // is enlarged only if it ended up smaller than it was; a larger one is kept, as VK_tmps_max
    // already matches it.
    VK_tmps_ix = ix;
    if (max > VK_tmps_max) {
        VK_tmps_stack = (SV**)Vesk_safesysrealloc(VK_tmps_stack, (MEM_SIZE)max * sizeof(SV*));
        VK_tmps_max = max;
    }
}

TEST_F(Values, ImmortalsAreNeverMadeMortal)
{
    const I32 ix = VK_tmps_ix;
    EXPECT_EQ(Vesk_sv_2mortal(&VK_sv_undef), &VK_sv_undef);
    EXPECT_EQ(VK_tmps_ix, ix);
    EXPECT_EQ(Vesk_sv_2mortal(nullptr), nullptr);
    // Being read-only does not make a value immortal. An ordinary constant must still go on the
    // stack, or it would not be freed.
    SV* ro = Vesk_newSVpvn("ro", 2);
    SvREADONLY_on(ro);
    Vesk_sv_2mortal(ro);
    EXPECT_EQ(VK_tmps_ix, ix + 1);
    SvREADONLY_off(ro);
}

TEST_F(Values, NewStringFlagsCanMakeAMortal)
{
    const I32 ix = VK_tmps_ix;
    SV* sv = Vesk_newSVpvn_flags("\xc3\xa9", 2, SVf_UTF8 | SVs_TEMP);
    EXPECT_TRUE(SvUTF8(sv));
    EXPECT_TRUE(SvTEMP(sv));
    EXPECT_EQ(VK_tmps_stack[ix + 1], sv);
    EXPECT_FALSE(SvOK(Vesk_newSVpv(nullptr, 0)) );
}

/* ---- References and objects ------------------------------------------- */

TEST_F(Values, ReftypeNamesEachKind)
{
    struct { svtype type; const char* name; } kinds[] = {
        {SVt_NULL, "SCALAR"}, {SVt_PV, "SCALAR"}, {SVt_PVMG, "SCALAR"},
        {SVt_REGEXP, "REGEXP"}, {SVt_PVAV, "ARRAY"}, {SVt_PVHV, "HASH"},
        {SVt_PVCV, "CODE"}, {SVt_PVFM, "FORMAT"},
    };
    for (auto& k : kinds) {
        SV* sv = Vesk_newSV(0);
        SvFLAGS(sv) = (SvFLAGS(sv) & ~SVTYPEMASK) | k.type;   /* the name needs only the type */
        EXPECT_STREQ(Vesk_sv_reftype(sv, 0), k.name) << k.type;
        // The type was stamped on a head that has no body, so it must be reset before the value is
        // freed; otherwise the free routine would look for a body to release.
        SvFLAGS(sv) &= ~SVTYPEMASK;
        SvREFCNT_dec(sv);
    }
    SV* ref = Vesk_newRV_noinc(Vesk_newSV(0));
    EXPECT_STREQ(Vesk_sv_reftype(ref, 0), "REF");
    SV* lv = Vesk_newSV_type(SVt_PVLV);
    LvTYPE(lv) = 't';
    EXPECT_STREQ(Vesk_sv_reftype(lv, 0), "SCALAR");
    LvTYPE(lv) = 'x';
    EXPECT_STREQ(Vesk_sv_reftype(lv, 0), "LVALUE");
    LvTYPE(lv) = 't';   /* no target to release */
    SvREFCNT_dec(lv);

    SV* stash = Vesk_newSV_type(SVt_PVHV);   /* a package without a name */
    Vesk_sv_bless(ref, (HV*)stash);
    // The second argument asks for the class name where there is one, and it is given the
    // referent, because the blessing belongs to that and not to the reference.
    EXPECT_STREQ(Vesk_sv_reftype(SvRV(ref), 1), "__ANON__");
    EXPECT_EQ(Vesk_sv_isobject(ref), 1);
    EXPECT_EQ(Vesk_sv_isa(ref, "main"), 0);
    SvREFCNT_dec(ref);
    SvREFCNT_dec(stash);
}

TEST_F(Values, BlessingMovesTheStashCount)
{
    SV* first = Vesk_newSV_type(SVt_PVHV);
    SV* second = Vesk_newSV_type(SVt_PVHV);
    SV* ref = Vesk_newRV_noinc(Vesk_newSViv(1));
    const IV objects = VK_sv_objcount;
    Vesk_sv_bless(ref, (HV*)first);
    Vesk_sv_bless(ref, (HV*)second);
    // The second blessing returns the count on the old stash and takes one on the new. The
    // referent was already an object, so VK_sv_objcount rises by 1 and not by 2.
    EXPECT_EQ(SvREFCNT(first), 1u);
    EXPECT_EQ(SvREFCNT(second), 2u);
    EXPECT_EQ(VK_sv_objcount, objects + 1);
    // A plain integer type has no slot for a stash, so blessing has to widen the referent.
    EXPECT_EQ(SvTYPE(SvRV(ref)), SVt_PVMG);
    SV* plain = Vesk_newSViv(1);
    EXPECT_EQ(error_of([&] { Vesk_sv_bless(plain, (HV*)first); }).substr(0, 31),
              "Can't bless non-reference value");
    SvREFCNT_dec(plain);
    SvREFCNT_dec(ref);
    SvREFCNT_dec(first);
    SvREFCNT_dec(second);
}

TEST_F(Values, DroppingTheLastReferenceKeepsTheReferentUntilTheStatementEnds)
{
    SV* target = Vesk_newSVpvn("element", 7);
    SV* ref = Vesk_newRV_noinc(target);
    const I32 ix = VK_tmps_ix;
    // With flags of 0 the last count passes to the temporaries stack and is not dropped at once.
    // target can therefore still be read here, and the next cleanup frees it.
    Vesk_sv_unref_flags(ref, 0);
    EXPECT_FALSE(SvROK(ref));
    EXPECT_EQ(VK_tmps_ix, ix + 1);
    EXPECT_EQ(pv(target), "element");
    EXPECT_EQ(SvREFCNT(target), 1u);
    SvREFCNT_dec(ref);
}

TEST_F(Values, NewSVrvTurnsAStringIntoAReference)
{
    SV* rv = Vesk_newSVpvn("was a string", 12);
    // The text buffer is given up before the reference is stored, which SvLEN of 0 shows. With a
    // null class name the new referent is not blessed.
    SV* referent = Vesk_newSVrv(rv, nullptr);
    EXPECT_TRUE(SvROK(rv));
    EXPECT_EQ(SvRV(rv), referent);
    EXPECT_EQ(SvLEN(rv), 0u);
    Vesk_sv_setref_pvn(rv, nullptr, "again", 5);
    EXPECT_EQ(pv(SvRV(rv)), "again");
    SvREFCNT_dec(rv);
}

TEST_F(Values, FormattedNewValues)
{
    SV* sv = Vesk_newSVpvf("%s-%d", "Vesk", 42);
    EXPECT_EQ(pv(sv), "Vesk-42");
    EXPECT_EQ(SvREFCNT(sv), 1u);
    SvREFCNT_dec(sv);
}

TEST_F(Values, ShareKeepsLatin1UtfKeysAsBytes)
{
    // A negative length means UTF-8: -5 stands for 5 bytes of it. C3 A9 fits in one Latin-1 byte,
    // so the key shrinks to 4 bytes and loses the flag, and both spellings of the text meet in one
    // key. U+20AC does not fit and stays as it is.
    SV* narrow = Vesk_newSVpvn_share("caf\xc3\xa9", -5, 0);
    EXPECT_FALSE(SvUTF8(narrow));
    EXPECT_EQ(pv(narrow), "caf\xe9");
    SV* wide = Vesk_newSVpvn_share("\xe2\x82\xac", -3, 0);   /* U+20AC */
    EXPECT_TRUE(SvUTF8(wide));
    EXPECT_EQ(pv(wide), "\xe2\x82\xac");
    SvREFCNT_dec(narrow);
    SvREFCNT_dec(wide);
}

/* ---- Truth and forced strings -------------------------------------------- */

TEST_F(Values, TruthOfStringsAndNumbers)
{
    // Only "" and "0" are false. Strings are judged as text and not as numbers, so "0.0" and "00"
    // are true although both are zero in value.
    struct { const char* text; bool truth; } strings[] = {
        {"0.0", true}, {"0", false}, {"", false}, {"00", true}, {"a", true},
    };
    for (auto& s : strings) {
        SV* sv = Vesk_newSVpv(s.text, strlen(s.text));
        if (!*s.text)
            Vesk_sv_setpvn(sv, "", 0);
        // The function and the macro are checked side by side, since they must give the same
        // answer for every string.
        EXPECT_EQ(Vesk_sv_true(sv) != 0, s.truth) << s.text;
        EXPECT_EQ(SvTRUE(sv), s.truth) << s.text;
        SvREFCNT_dec(sv);
    }
    EXPECT_FALSE(Vesk_sv_true(nullptr));
    SV* zero = Vesk_newSViv(0);
    SV* half = Vesk_newSVnv(0.5);
    EXPECT_FALSE(SvTRUE(zero));
    EXPECT_TRUE(SvTRUE(half));
    SvREFCNT_dec(zero);
    SvREFCNT_dec(half);
}

TEST_F(Values, NewValueWithALengthHasAnEmptyBuffer)
{
    // The length only reserves space: 10 rounds up to 16 bytes, the string is empty and the value
    // still undefined.
    SV* sv = Vesk_newSV(10);
    EXPECT_EQ(SvTYPE(sv), SVt_PV);
    EXPECT_EQ(SvCUR(sv), 0u);
    EXPECT_EQ(SvLEN(sv), 16u);
    EXPECT_FALSE(SvOK(sv));
    SvREFCNT_dec(sv);
}

TEST_F(Values, ForcedByteAndCharacterStrings)
{
    SV* sv = Vesk_newSVpvn("\xc3\xa9", 2);
    SvUTF8_on(sv);
    STRLEN len;
    // Both calls change the value itself and not a copy: C3 A9 becomes E9 with the flag cleared,
    // then C3 A9 again with it set. The pointer is taken anew each time, as the second call may
    // move the buffer.
    char* p = Vesk_sv_pvbyten_force(sv, &len);
    EXPECT_EQ(std::string(p, len), "\xe9");
    EXPECT_FALSE(SvUTF8(sv));
    p = Vesk_sv_pvutf8n_force(sv, &len);
    EXPECT_EQ(std::string(p, len), "\xc3\xa9");
    EXPECT_TRUE(SvUTF8(sv));
    SvREFCNT_dec(sv);
}

TEST_F(Values, ForcingAReadOnlyNumberToAStringDies)
{
    SV* sv = Vesk_newSViv(5);
    SvREADONLY_on(sv);
    STRLEN len;
    EXPECT_NE(error_of([&] { Vesk_sv_pvn_force_flags(sv, &len, 0); })
                  .find("Modification of a read-only value attempted"),
              std::string::npos);
    /* While compiling the value survives normalisation and is refused here. */
    VK_curcop = &VK_compiling;
    EXPECT_EQ(error_of([&] { Vesk_sv_pvn_force_flags(sv, &len, 0); }).substr(0, 38),
              "Can't coerce readonly SCALAR to string");
    VK_curcop = &cop_;
    SvREADONLY_off(sv);
    // Once the value may be written, the same call turns the number into "5" and marks it as a
    // string, so the two refusals before it left the integer intact.
    char* p = Vesk_sv_pvn_force_flags(sv, &len, 0);
    EXPECT_EQ(std::string(p, len), "5");
    EXPECT_TRUE(SvPOK(sv));
    SvREFCNT_dec(sv);
}

}  // namespace

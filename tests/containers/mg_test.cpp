/* Magic: attaching and removing entries, the get/set/clear walks, element
 * magic of containers, the hash key filter and weak references. */
#include <vector>

#include "support.h"

using namespace containers_test;

namespace {

// The hooks below append to this one log, and it outlives a test. Each test that compares it
// clears it right before the walk, or entries from an earlier test would stand in front.
std::vector<std::string> g_calls;

// Logs the kind of call and the entry's name, so comparing one vector checks which entries ran and
// in what order. An entry without a name is logged as "get " alone.
int S_log_get(SV* sv, MAGIC* mg) {
    g_calls.push_back(std::string("get ") + (mg->mg_ptr ? mg->mg_ptr : ""));
    return 0;
}
int S_log_set(SV* sv, MAGIC* mg) {
    g_calls.push_back(std::string("set ") + (mg->mg_ptr ? mg->mg_ptr : ""));
    return 0;
}

MGVTBL log_vtbl = {S_log_get, S_log_set, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The entry goes in at the head of the chain, so of several entries the last one attached runs
// first. The length is positive for a non-empty name, which gives the entry its own copy to log
// from. The entry is returned so that a test can change its flags.
MAGIC* attach_logger(SV* sv, const char* name) {
    return Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_ext, &log_vtbl, name, (I32)strlen(name));
}

/* A get hook that adds a new entry at the head the first time it runs. */
int S_adding_get(SV* sv, MAGIC* mg) {
    g_calls.push_back("adder");
    // mg_private marks in the entry itself that the hook has run. Without it each get would attach
    // one more logger.
    if (!mg->mg_private) {
        mg->mg_private = 1;
        attach_logger(sv, "new");
    }
    return 0;
}
MGVTBL adding_vtbl = {S_adding_get, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

/* A get hook that removes every entry of the value. */
int S_untie_get(SV* sv, MAGIC* mg) {
    g_calls.push_back("untie");
    // The entry being run is of this kind too, so it goes with the others. Neither mg nor its
    // successor may be read after this call.
    Vesk_sv_unmagic(sv, VESK_MAGIC_ext);
    return 0;
}
MGVTBL untie_vtbl = {S_untie_get, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

/* A set hook that writes the value it is called for. */
int S_writing_set(SV* sv, MAGIC* mg) {
    // The flag is logged before the write, which shows whether the walk had lifted it by the time
    // the hook ran.
    g_calls.push_back(SvREADONLY(sv) ? "read-only" : "writable");
    // This stores the value without starting another set walk, so the hook does not call itself.
    // The tests call Vesk_mg_set separately for the same reason.
    Vesk_sv_setiv(sv, 42);
    return 0;
}
MGVTBL writing_vtbl = {nullptr, S_writing_set, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

TEST_F(Containers, MagicFlagsFollowTheHooksOfTheChain) {
    // The temporaries own the value and TearDown frees them, so it is released even when an
    // expectation fails.
    SV* sv = Vesk_sv_2mortal(Vesk_newSViv(1));
    Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_ext, nullptr, nullptr, 0);
    // Comparing the whole mask also proves that the get and set bits are off, which a test of
    // SVs_RMG alone would not.
    EXPECT_EQ(SvFLAGS(sv) & SVs_MAGICAL, (U32)SVs_RMG) << "a hookless entry is other magic";
    attach_logger(sv, "a");
    EXPECT_TRUE(SvGMAGICAL(sv));
    EXPECT_TRUE(SvSMAGICAL(sv));
    EXPECT_FALSE(SvIOK(sv)) << "get magic leaves only private forms";
    EXPECT_TRUE(SvIOKp(sv));
    // Removal goes by letter, so this one call takes both the hookless entry and the logger.
    Vesk_sv_unmagic(sv, VESK_MAGIC_ext);
    EXPECT_EQ(SvMAGIC(sv), nullptr);
    EXPECT_FALSE(SvMAGICAL(sv));
    EXPECT_TRUE(SvIOK(sv)) << "removing the last entry makes private forms public";
}

TEST_F(Containers, BuiltInKindsAttachOnceAndUnknownLettersDie) {
    SV* sv = Vesk_sv_2mortal(Vesk_newSViv(1));
    Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
    // The second call finds the entry of the first and adds none, so the count below is 1 and not
    // 2.
    Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
    int count = 0;
    for (MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic)
        count++;
    EXPECT_EQ(count, 1);
    // The low bit of mg_len is the taint mark.
    EXPECT_EQ(SvMAGIC(sv)->mg_len & 1, 1);
    Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_taint, nullptr, nullptr, 0);
    EXPECT_NE(SvMAGIC(sv)->mg_moremagic, nullptr) << "magicext attaches regardless";
    // The message shows the letter in octal: 'N' is 78, which is 1*64 + 1*8 + 6, hence \116.
    EXPECT_EQ(error_of([&] { Vesk_sv_magic(sv, nullptr, 'N', nullptr, 0); }),
              "Don't know how to handle magic of type \\116.\n");
    /* At run time (not while compiling) read-only values refuse magic. */
    COP running = VK_compiling;
    // VK_curcop is about to point at a local copy, so it has to be put back before the function
    // returns. error_of catches the exception of each failing call, so the restoring line is
    // reached. The copy has the same contents as VK_compiling; what differs is the address.
    COP* const saved = VK_curcop;
    VK_curcop = &running;
    SV* ro = Vesk_sv_2mortal(Vesk_newSViv(2));
    SvREADONLY_on(ro);
    EXPECT_EQ(error_of([&] { Vesk_sv_magic(ro, nullptr, VESK_MAGIC_taint, nullptr, 0); }),
              "Modification of a read-only value attempted.\n");
    // The match position is an exception: its entry may be attached to a read-only value even at
    // run time.
    EXPECT_EQ(error_of([&] { Vesk_sv_magic(ro, nullptr, VESK_MAGIC_regex_global, nullptr, 0); }),
              "");
    VK_curcop = saved;
    EXPECT_EQ(error_of([&] { Vesk_sv_magic(ro, nullptr, VESK_MAGIC_taint, nullptr, 0); }), "")
        << "while compiling read-only values take magic";
    SvREADONLY_off(ro);
}

// The length argument decides what the pointer means. A positive length such as 3 copies that many
// bytes, and HEf_SVKEY says that the pointer is itself a value, whose count is raised.
TEST_F(Containers, MagicPointerIsCopiedCountedOrBorrowedByLength) {
    SV* sv = Vesk_sv_2mortal(Vesk_newSV(0));
    char name[] = "key";
    MAGIC* copied = Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_ext, nullptr, name, 3);
    EXPECT_NE(copied->mg_ptr, name);
    EXPECT_STREQ(copied->mg_ptr, "key");
    SV* keysv = Vesk_sv_2mortal(Vesk_newSVpv("k", 0));
    const U32 before = SvREFCNT(keysv);
    MAGIC* counted = Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_ext, nullptr, (char*)keysv, HEf_SVKEY);
    EXPECT_EQ((SV*)counted->mg_ptr, keysv);
    EXPECT_EQ(SvREFCNT(keysv), before + 1);
    SV* obj = Vesk_sv_2mortal(Vesk_newSViv(3));
    MAGIC* withobj = Vesk_sv_magicext(sv, obj, VESK_MAGIC_ext, nullptr, nullptr, 0);
    EXPECT_TRUE(withobj->mg_flags & MGf_REFCOUNTED);
    EXPECT_EQ(SvREFCNT(obj), 2u);
    // A counted reference from a value to itself would keep its count above zero, and the value
    // would never be freed.
    MAGIC* self = Vesk_sv_magicext(sv, sv, VESK_MAGIC_ext, nullptr, nullptr, 0);
    EXPECT_FALSE(self->mg_flags & MGf_REFCOUNTED) << "the value itself is never counted";
    // All four entries have the same letter and go together. Each gives back just what it took:
    // the key and the object return to their earlier counts.
    Vesk_sv_unmagic(sv, VESK_MAGIC_ext);
    EXPECT_EQ(SvREFCNT(keysv), before);
    EXPECT_EQ(SvREFCNT(obj), 1u);
}

// The chain starts as adder, old. The hook makes it new, adder, old while the walk stands on
// adder. The walk then runs the new head, does not run adder again, and goes on to old.
TEST_F(Containers, GetRunsEntriesAddedByAHookBeforeTheRest) {
    SV* sv = Vesk_sv_2mortal(Vesk_newSViv(1));
    attach_logger(sv, "old");
    Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_ext, &adding_vtbl, nullptr, 0);
    g_calls.clear();
    Vesk_mg_get(sv);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"adder", "get new", "get old"}));
}

// The untie entry was attached last and runs first. Its hook removes the logger as well, so a walk
// that went on to the next entry would be using one that is gone.
TEST_F(Containers, GetStopsWhenAHookRemovesTheChain) {
    SV* sv = Vesk_sv_2mortal(Vesk_newSViv(1));
    attach_logger(sv, "never");
    Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_ext, &untie_vtbl, nullptr, 0);
    g_calls.clear();
    Vesk_mg_get(sv);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"untie"}));
    EXPECT_FALSE(SvMAGICAL(sv));
}

TEST_F(Containers, SetClearsGskipAndHooksSeeAWritableValue) {
    SV* sv = Vesk_sv_2mortal(Vesk_newSViv(1));
    MAGIC* logger = attach_logger(sv, "x");
    logger->mg_flags |= MGf_GSKIP;
    // The flags of the value are a summary of its chain. After mg_flags is changed by hand they
    // are stale until this call works them out again.
    Vesk_mg_magical(sv);
    EXPECT_FALSE(SvGMAGICAL(sv)) << "a skipped get hook does not count";
    // Attached after the logger, this entry is at the head, so "writable" is logged before "set
    // x".
    Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_ext, &writing_vtbl, nullptr, 0);
    SvREADONLY_on(sv);
    g_calls.clear();
    // The walk lifts the read-only flag while the hooks run and puts it back afterwards. The
    // hook's write of 42 therefore succeeds, and the value is read-only again at the end.
    Vesk_mg_set(sv);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"writable", "set x"}));
    EXPECT_FALSE(logger->mg_flags & MGf_GSKIP);
    EXPECT_TRUE(SvREADONLY(sv));
    EXPECT_TRUE(SvGMAGICAL(sv)) << "flags recomputed: the get hook counts again";
    EXPECT_EQ(SvIVX(sv), 42);
    // With get magic counting again, the 42 is held in its private form only.
    EXPECT_FALSE(SvIOK(sv));
    EXPECT_TRUE(SvIOKp(sv));
    SvREADONLY_off(sv);
}

TEST_F(Containers, SizeMagicFallsBackToArrayFillOrDies) {
    AV* av = (AV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVAV));
    Vesk_av_push(av, Vesk_newSViv(1));
    // The fallback is the index of the last element, not the number of elements: an array of one
    // gives 0.
    EXPECT_EQ(Vesk_mg_size((SV*)av), 0);
    // A plain scalar has neither a size hook nor a fill to fall back on, so the call dies.
    SV* sv = Vesk_sv_2mortal(Vesk_newSViv(1));
    EXPECT_EQ(error_of([&] { Vesk_mg_size(sv); }), "Size magic not implemented.\n");
}

TEST_F(Containers, ElementsOfAMagicalHashGetTheLowerCaseLetter) {
    HV* hv = (HV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVHV));
    SV* obj = Vesk_sv_2mortal(Vesk_newSViv(0));
    Vesk_sv_magicext((SV*)hv, obj, VESK_MAGIC_isa, nullptr, nullptr, 0);
    SV* elem = Vesk_sv_2mortal(Vesk_newSV(0));
    // The result is the number of entries passed on, here one. The element's entry takes over the
    // container's object and records the key, so a later hook can tell which element it serves.
    EXPECT_EQ(Vesk_mg_copy((SV*)hv, elem, "key", 3), 1);
    MAGIC* mg = Vesk_mg_find(elem, VESK_MAGIC_isaelem);
    ASSERT_NE(mg, nullptr);
    EXPECT_EQ(mg->mg_obj, obj);
    EXPECT_STREQ(mg->mg_ptr, "key");
    /* A store into such a hash gives the stored value its element magic. */
    SV* v = Vesk_newSViv(5);
    // The hash takes over the reference to v, which is why v is not made a temporary as well.
    hv_store(hv, "k", 1, v, 0);
    EXPECT_NE(Vesk_mg_find(v, VESK_MAGIC_isaelem), nullptr);
    EXPECT_EQ(SvIVX(*hv_fetch(hv, "k", 1, 0)), 5);
}

namespace {
/* A key filter that folds keys to upper case: it is called with the hash
 * and finds the key in the magic's object slot. */
I32 S_upcase_key(IV action, SV* hv) {
    SV* const keysv = Vesk_mg_find(hv, VESK_MAGIC_uvar)->mg_obj;
    STRLEN len;
    // Flags of 0 read the key's string without running get magic on it.
    const char* p = SvPV_flags(keysv, len, 0);
    std::string up(p, len);
    // The cast matters because toupper is defined only for unsigned char values and EOF. Where
    // char is signed, a byte above 127 would otherwise arrive as a negative number.
    for (char& c : up)
        c = (char)toupper((unsigned char)c);
    SV* folded = Vesk_sv_2mortal(Vesk_newSVpvn(up.data(), up.size()));
    // The new key goes back through the slot the old one came in, and the caller's own key value
    // is left unchanged. No count is raised: the temporaries own the folded key.
    Vesk_mg_find(hv, VESK_MAGIC_uvar)->mg_obj = folded;
    return 0;
}
} // namespace

TEST_F(Containers, KeyFilterRewritesKeysOfEveryAccess) {
    HV* hv = (HV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVHV));
    static struct ufuncs filter = {S_upcase_key, nullptr, 0};
    Vesk_sv_magic((SV*)hv, nullptr, VESK_MAGIC_uvar, (const char*)&filter, sizeof filter);
    ASSERT_TRUE(SvGMAGICAL(hv) && SvSMAGICAL(hv));
    hv_store(hv, "abc", 3, Vesk_newSViv(1), 0);
    // With the flags off, the accesses bypass the filter and show the key as it is really stored:
    // "abc" went in as "ABC".
    SvMAGICAL_off(hv);
    EXPECT_NE(hv_fetch(hv, "ABC", 3, 0), nullptr);
    EXPECT_EQ(hv_fetch(hv, "abc", 3, 0), nullptr);
    // The filter's entry is still in the chain, so recomputing the flags brings the filter back.
    // "aBc" then folds to "ABC" and is found.
    Vesk_mg_magical((SV*)hv);
    EXPECT_NE(hv_fetch(hv, "aBc", 3, 0), nullptr);
    EXPECT_TRUE(hv_exists(hv, "abc", 3));
}

TEST_F(Containers, WeakReferenceIsClearedWhenItsReferentDies) {
    // Not a temporary: the test holds this reference itself, so that it can end the value's life
    // at a chosen point below.
    SV* target = Vesk_newSViv(7);
    SV* ref = Vesk_sv_2mortal(Vesk_newRV(target));
    EXPECT_EQ(SvREFCNT(target), 2u);
    // Weakening gives up the count that the reference held, 2 becoming 1, and enters the reference
    // in a list kept with its target.
    Vesk_sv_rvweaken(ref);
    EXPECT_TRUE(SvWEAKREF(ref));
    EXPECT_EQ(SvREFCNT(target), 1u);
    MAGIC* mg = Vesk_mg_find(target, VESK_MAGIC_backref);
    ASSERT_NE(mg, nullptr);
    EXPECT_EQ(AvARRAY((AV*)mg->mg_obj)[0], ref);
    // The last count goes and the target dies. Through the list it finds the reference and makes
    // it undefined, so no pointer to freed memory is left in it.
    SvREFCNT_dec(target);
    EXPECT_FALSE(SvROK(ref));
    EXPECT_FALSE(SvOK(ref));
}

TEST_F(Containers, WeakReferencesToAHashLiveInItsAuxRecord) {
    HV* hv = (HV*)Vesk_newSV_type(SVt_PVHV);
    SV* r1 = Vesk_sv_2mortal(Vesk_newRV((SV*)hv));
    SV* r2 = Vesk_sv_2mortal(Vesk_newRV((SV*)hv));
    Vesk_sv_rvweaken(r1);
    Vesk_sv_rvweaken(r2);
    // A hash does not keep the list in a magic entry, so code that looks for weak references has
    // to ask Vesk_hv_backreferences_p for a hash.
    EXPECT_EQ(Vesk_mg_find((SV*)hv, VESK_MAGIC_backref), nullptr);
    AV* backrefs = *Vesk_hv_backreferences_p(hv);
    ASSERT_NE(backrefs, nullptr);
    // AvFILLp is the last index, so 1 stands for two references.
    EXPECT_EQ(AvFILLp(backrefs), 1);
    SvREFCNT_dec((SV*)hv);
    EXPECT_FALSE(SvROK(r1));
    EXPECT_FALSE(SvROK(r2));
}

TEST_F(Containers, WeakeningChecksItsArgument) {
    SV* undef = Vesk_sv_2mortal(Vesk_newSV(0));
    // An undefined value is accepted and returned as it is; only a defined value that is no
    // reference dies.
    EXPECT_EQ(Vesk_sv_rvweaken(undef), undef);
    SV* num = Vesk_sv_2mortal(Vesk_newSViv(1));
    EXPECT_EQ(error_of([&] { Vesk_sv_rvweaken(num); }), "Can't weaken a nonreference.\n");
}

/* ---- In-place rewrites --------------------------------------------- */

TEST_F(Containers, InsertReplacesAStretchOfTheString) {
    // In the last row the offset lies two bytes past the end of "ab", and the gap is filled with
    // zero bytes. Its result is built with an explicit length of 5, since the constructor would
    // otherwise stop at the first zero byte.
    struct Case {
        const char* start;
        STRLEN offset, len;
        const char* little;
        std::string result;
    } cases[] = {
        {"abcdefgh", 3, 2, "12345", "abc12345fgh"},   /* grows */
        {"abcdefgh", 3, 2, "XY", "abcXYfgh"},         /* same size */
        {"0123456789", 1, 5, "", "06789"},            /* shrinks at the end */
        {"0123456789", 6, 3, "", "0123459"},          /* shrinks at the front */
        {"0123456789", 0, 4, "a", "a456789"},         /* at the very start */
        {"ab", 4, 0, "Z", std::string("ab\0\0Z", 5)},
    };
    for (const Case& c : cases) {
        SV* sv = Vesk_sv_2mortal(Vesk_newSVpv(c.start, 0));
        Vesk_sv_insert_flags(sv, c.offset, c.len, c.little, strlen(c.little), SV_OPT_GMAGIC);
        EXPECT_EQ(str(sv), c.result) << c.start << " at " << c.offset;
    }
    SV* sv = Vesk_sv_2mortal(Vesk_newSVpv("abcdefgh", 0));
    Vesk_sv_insert_flags(sv, 3, 2, "12345", 5, 0);
    // 8 bytes less the 2 replaced plus the 5 inserted make 11.
    EXPECT_EQ(SvCUR(sv), 11u);
    EXPECT_EQ(error_of([] { Vesk_sv_insert_flags(nullptr, 0, 0, "", 0, 0); }),
              "Can't modify non-existent substring.\n");
}

TEST_F(Containers, ReplaceMovesTheBodyAndKeepsHeadAndMagic) {
    SV* sv = Vesk_newSViv(1);
    // A second reference shows that the head keeps its own count: it must still be 2 after the
    // body has been exchanged.
    SvREFCNT_inc(sv);
    attach_logger(sv, "kept");
    SV* nsv = Vesk_newSVpv("new body", 0);
    // nsv is used up by the call and must not be released here. That is why it may have no other
    // owner: its count has to be 1, and the shared value below is refused with 2.
    Vesk_sv_replace(sv, nsv);
    EXPECT_EQ(SvREFCNT(sv), 2u);
    EXPECT_EQ(str(sv), "new body");
    ASSERT_NE(Vesk_mg_find(sv, VESK_MAGIC_ext), nullptr);
    EXPECT_STREQ(Vesk_mg_find(sv, VESK_MAGIC_ext)->mg_ptr, "kept");
    SV* shared = Vesk_sv_2mortal(Vesk_newSViv(2));
    SvREFCNT_inc(shared);
    EXPECT_EQ(error_of([&] { Vesk_sv_replace(sv, shared); }),
              "panic: reference miscount on nsv in sv_replace() (2 != 1).\n");
    SvREFCNT_dec(shared);
    // Two decrements, one for the creation and one for the added reference.
    SvREFCNT_dec(sv);
    SvREFCNT_dec(sv);
}

TEST_F(Containers, LocalisingCopiesOnlyContainerMagic) {
    HV* env = (HV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVHV));
    Vesk_sv_magicext((SV*)env, nullptr, VESK_MAGIC_env, nullptr, nullptr, 0);
    Vesk_sv_magicext((SV*)env, nullptr, VESK_MAGIC_pos, nullptr, nullptr, 0);
    HV* local = (HV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVHV));
    Vesk_mg_localize((SV*)env, (SV*)local, true);
    EXPECT_NE(Vesk_mg_find((SV*)local, VESK_MAGIC_env), nullptr);
    EXPECT_EQ(Vesk_mg_find((SV*)local, VESK_MAGIC_pos), nullptr);
    EXPECT_TRUE(SvRMAGICAL(local));
}

/* ---- Lvalue proxies -------------------------------------------------- */

namespace {
// Builds a value that stands for a part of targ. The upgrade has to come first because the Lv
// fields exist only in a body of that type. The proxy holds a counted reference to its target, and
// the letter serves both as its type and as the kind of magic that brings the hooks.
SV* proxy(char letter, SV* targ, STRLEN off, STRLEN len) {
    SV* lv = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_sv_upgrade(lv, SVt_PVLV);
    LvTYPE(lv) = letter;
    LvTARG(lv) = SvREFCNT_inc(targ);
    LvTARGOFF(lv) = off;
    LvTARGLEN(lv) = len;
    Vesk_sv_magic(lv, nullptr, letter, nullptr, 0);
    return lv;
}
} // namespace

TEST_F(Containers, SubstrProxyReadsAndWritesItsTarget) {
    SV* targ = Vesk_sv_2mortal(Vesk_newSVpv("Hello world", 0));
    SV* lv = proxy(VESK_MAGIC_substr, targ, 6, 5);
    Vesk_mg_get(lv);
    EXPECT_EQ(str(lv), "world");
    // This changes the proxy alone. The target follows with the set walk, which replaces 5 bytes
    // by 6 and adjusts the proxy's length so that it covers the new text.
    Vesk_sv_setpvn(lv, "there!", 6);
    Vesk_mg_set(lv);
    EXPECT_EQ(str(targ), "Hello there!");
    EXPECT_EQ(LvTARGLEN(lv), 6u);
    // Offset 50 is past the 12 bytes of the target. Reading there yields an empty string and does
    // not die.
    SV* beyond = proxy(VESK_MAGIC_substr, targ, 50, 2);
    Vesk_mg_get(beyond);
    EXPECT_EQ(str(beyond), "");
}

TEST_F(Containers, PosProxyClampsAndCountsFromTheEnd) {
    SV* targ = Vesk_sv_2mortal(Vesk_newSVpv("0123456789", 0));
    SV* lv = proxy(VESK_MAGIC_pos, targ, 0, 0);
    // The target has 10 characters. -1 counts from the end and gives 9, 20 is cut to 10, and -30
    // gives -20, which is raised to 0.
    struct Case {
        IV set;
        I32 stored;
    } cases[] = {{-1, 9}, {20, 10}, {3, 3}, {-30, 0}};
    for (const Case& c : cases) {
        Vesk_sv_setiv(lv, c.set);
        Vesk_mg_set(lv);
        MAGIC* g = Vesk_mg_find(targ, VESK_MAGIC_regex_global);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->mg_len, c.stored) << c.set;
        Vesk_mg_get(lv);
        EXPECT_EQ(SvIV(lv), c.stored);
    }
    Vesk_sv_setsv_flags(lv, &VK_sv_undef, 0);
    Vesk_mg_set(lv);
    // -1 means that there is no position, and it reads back as undefined. A stored 0 would be a
    // real position.
    EXPECT_EQ(Vesk_mg_find(targ, VESK_MAGIC_regex_global)->mg_len, -1);
    Vesk_mg_get(lv);
    EXPECT_FALSE(SvOK(lv));
}

TEST_F(Containers, LastIndexProxyReadsAndSetsTheArrayLength) {
    AV* av = (AV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVAV));
    for (int i = 0; i < 3; i++)
        Vesk_av_push(av, Vesk_newSViv(i));
    SV* lv = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_sv_magic(lv, (SV*)av, VESK_MAGIC_arylen, nullptr, 0);
    Vesk_mg_get(lv);
    EXPECT_EQ(SvIV(lv), 2);
    // The value is a last index, so 0 leaves one element; an empty array would need -1.
    Vesk_sv_setiv(lv, 0);
    Vesk_mg_set(lv);
    EXPECT_EQ(AvFILLp(av), 0);
}

TEST_F(Containers, DeferredHashElementIsCreatedOnWrite) {
    HV* hv = (HV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVHV));
    SV* lv = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_sv_upgrade(lv, SVt_PVLV);
    LvTYPE(lv) = 'y';
    LvTARG(lv) = SvREFCNT_inc((SV*)hv);
    // A length that is not zero marks the element as still deferred: LvTARG is the hash, and the
    // key is the object of the magic entry.
    LvTARGLEN(lv) = 1;
    SV* key = Vesk_sv_2mortal(Vesk_newSVpv("k", 0));
    Vesk_sv_magic(lv, key, VESK_MAGIC_defelem, nullptr, 0);
    Vesk_mg_get(lv);
    EXPECT_FALSE(SvOK(lv));
    EXPECT_FALSE(hv_exists(hv, "k", 1)) << "reading does not create the element";
    Vesk_sv_setiv(lv, 9);
    Vesk_mg_set(lv);
    SV** svp = hv_fetch(hv, "k", 1, 0);
    ASSERT_NE(svp, nullptr);
    EXPECT_EQ(SvIV(*svp), 9);
    // Once the element exists, the proxy points straight at it and the length of 0 records that
    // nothing is deferred any more.
    EXPECT_EQ(LvTARGLEN(lv), 0u);
    EXPECT_EQ(LvTARG(lv), *svp);
}

TEST_F(Containers, WritesDropCachedForms) {
    SV* sv = Vesk_sv_2mortal(Vesk_newSVpv("text", 0));
    MAGIC* g = Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_regex_global, &VK_vtbl_mglob, nullptr, 0);
    g->mg_len = 3;
    SvFLAGS(sv) |= SVp_SCREAM;
    MAGIC* w = Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_utf8, &VK_vtbl_utf8, nullptr, 0);
    // A heap buffer plays the cached form. The write has to drop the pointer and set the length to
    // -1, or later reads would use a form of the old text.
    w->mg_ptr = (char*)Vesk_safesysmalloc(16);
    w->mg_len = 4;
    MAGIC* o = Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_collxfrm, &VK_vtbl_collxfrm, nullptr, 0);
    o->mg_ptr = (char*)Vesk_safesysmalloc(16);
    o->mg_len = 8;
    Vesk_mg_set(sv);
    EXPECT_EQ(g->mg_len, -1) << "the match position is forgotten";
    EXPECT_FALSE(SvFLAGS(sv) & SVp_SCREAM) << "the studied mark goes";
    EXPECT_EQ(w->mg_ptr, nullptr);
    EXPECT_EQ(w->mg_len, -1);
    EXPECT_EQ(o->mg_ptr, nullptr);
    EXPECT_EQ(o->mg_len, -1);

    SV* table = Vesk_sv_2mortal(Vesk_newSVpv("needle", 0));
    Vesk_sv_magic(table, nullptr, VESK_MAGIC_bm, nullptr, 0);
    SvFLAGS(table) |= SVpbm_VALID | SVpbm_TAIL;
    Vesk_mg_set(table);
    EXPECT_FALSE(SvFLAGS(table) & (SVpbm_VALID | SVpbm_TAIL));
    EXPECT_EQ(Vesk_mg_find(table, VESK_MAGIC_bm), nullptr) << "the compiled table is dropped";
}

TEST_F(Containers, TaintMagicCarriesTheTaintOfTheLastWrite) {
    // The taint mark is global, so it is saved here and restored at the end, or later tests would
    // start with whatever this one left.
    const bool saved = VK_tainted;
    SV* sv = Vesk_sv_2mortal(Vesk_newSVpv("x", 0));
    Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
    MAGIC* t = Vesk_mg_find(sv, VESK_MAGIC_taint);
    VK_tainted = false;
    Vesk_mg_set(sv);
    EXPECT_EQ(t->mg_len & 1, 0);
    Vesk_mg_get(sv);
    EXPECT_FALSE(VK_tainted);
    VK_tainted = true;
    Vesk_mg_set(sv);
    EXPECT_EQ(t->mg_len & 1, 1);
    // Cleared first, so that the mark seen after the read can come only from the value's entry.
    VK_tainted = false;
    Vesk_mg_get(sv);
    EXPECT_TRUE(VK_tainted) << "reading a tainted value taints the expression";
    VK_tainted = saved;
}

TEST_F(Containers, DeferredArrayElementBeyondAShrinkingEndStaysAbsent) {
    AV* av = (AV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVAV));
    Vesk_av_push(av, Vesk_newSViv(1));
    SV* lv = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_sv_upgrade(lv, SVt_PVLV);
    LvTYPE(lv) = 'y';
    LvTARG(lv) = SvREFCNT_inc((SV*)av);
    // The array has one element, so index 4 is out of range. As it may not be extended, the proxy
    // lets go of its target and the array keeps its length.
    LvTARGOFF(lv) = 4;
    LvTARGLEN(lv) = (STRLEN)-1;  /* negative: the array may not be extended */
    Vesk_sv_magic(lv, nullptr, VESK_MAGIC_defelem, nullptr, 0);
    Vesk_vivify_defelem(lv);
    EXPECT_EQ(LvTARG(lv), nullptr);
    EXPECT_EQ(AvFILLp(av), 0);
    /* With room to grow, the element is created. */
    SV* lv2 = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_sv_upgrade(lv2, SVt_PVLV);
    LvTYPE(lv2) = 'y';
    LvTARG(lv2) = SvREFCNT_inc((SV*)av);
    // Index 3 with leave to extend takes the last index from 0 to 3, and the proxy then refers to
    // the new element itself.
    LvTARGOFF(lv2) = 3;
    LvTARGLEN(lv2) = 1;
    Vesk_sv_magic(lv2, nullptr, VESK_MAGIC_defelem, nullptr, 0);
    Vesk_vivify_defelem(lv2);
    EXPECT_EQ(AvFILLp(av), 3);
    EXPECT_EQ(LvTARG(lv2), AvARRAY(av)[3]);
    EXPECT_EQ(LvTARGLEN(lv2), 0u);
}

TEST_F(Containers, LengthWithoutAHookCountsCharactersOfText) {
    // The two accented letters take two bytes each and the t one, 5 bytes in all. Once the value
    // is marked as UTF-8 the same bytes count as 3 characters.
    SV* sv = Vesk_sv_2mortal(Vesk_newSVpv("\xc3\xa9t\xc3\xa9", 0));
    EXPECT_EQ(Vesk_mg_length(sv), 5u);
    SvUTF8_on(sv);
    EXPECT_EQ(Vesk_mg_length(sv), 3u);
}

/* The hints chain: records, fetch, rebuilding the hash, labels, sharing of
 * tails between statements. */
#include "support.h"

using namespace containers_test;

namespace {

// Looks a key up by its bytes. The length comes from strlen, so a key with a zero byte inside
// cannot be passed. A key that is absent or deleted gives &VK_sv_placeholder, not nullptr.
SV* fetch(const REFCOUNTED_HE* chain, const char* key) {
    return Vesk_refcounted_he_fetch(chain, nullptr, key, strlen(key), 0, 0);
}

// Puts a record in front of the chain and returns the new head. The caller's reference to the old
// head passes to the new record, so only the result may be used or freed afterwards. Key and value
// become temporaries because the record keeps its own form of both.
REFCOUNTED_HE* add(REFCOUNTED_HE* chain, const char* key, SV* value) {
    SV* k = Vesk_sv_2mortal(Vesk_newSVpv(key, 0));
    return Vesk_refcounted_he_new(chain, k, Vesk_sv_2mortal(value));
}

} // namespace

TEST_F(Containers, NullChainHasNothing) {
    EXPECT_EQ(fetch(nullptr, "x"), &VK_sv_placeholder);
    // Both output pointers may be null when the caller wants only the label.
    EXPECT_EQ(Vesk_fetch_cop_label(nullptr, nullptr, nullptr), nullptr);
    // An empty chain still gives a real hash, which the caller has to release.
    HV* hv = Vesk_refcounted_he_chain_2hv(nullptr);
    EXPECT_EQ(HvKEYS(hv), 0u);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, NewestRecordOfAKeyWinsAndDeleteHidesIt) {
    REFCOUNTED_HE* chain = add(nullptr, "strict", Vesk_newSViv(1));
    chain = add(chain, "strict", Vesk_newSVpv("abc", 0));
    // The returned value points into the record, so it may be used only while the chain is alive.
    SV* v = fetch(chain, "strict");
    ASSERT_NE(v, &VK_sv_placeholder);
    EXPECT_EQ(str(v), "abc");
    EXPECT_TRUE(SvREADONLY(v));
    EXPECT_EQ(SvLEN(v), 0u) << "the value borrows the record's bytes";
    chain = add(chain, "other", Vesk_newSViv(7));
    // Three records give two keys, since the older "strict" is hidden by the newer one.
    HV* before = Vesk_refcounted_he_chain_2hv(chain);
    EXPECT_EQ(HvKEYS(before), 2u);
    // Deletion adds a record whose value is the placeholder and leaves the older ones in place.
    // Both the fetch and the rebuilt hash must let this newest record win: they no longer show
    // "strict", and "other" stays.
    chain = Vesk_refcounted_he_new(chain, Vesk_sv_2mortal(Vesk_newSVpv("strict", 0)),
                                   &VK_sv_placeholder);
    EXPECT_EQ(fetch(chain, "strict"), &VK_sv_placeholder);
    EXPECT_EQ(SvIVX(fetch(chain, "other")), 7);
    HV* after = Vesk_refcounted_he_chain_2hv(chain);
    EXPECT_EQ(HvKEYS(after), 1u);
    EXPECT_EQ(hv_fetch(after, "strict", 6, 0), nullptr);
    SV** o = hv_fetch(after, "other", 5, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(SvIVX(*o), 7);
    SvREFCNT_dec((SV*)before);
    SvREFCNT_dec((SV*)after);
    Vesk_refcounted_he_free(chain);
}

TEST_F(Containers, ValueKindsComeBackAsStored) {
    // UV_MAX does not fit a signed integer, so the record must keep the unsigned kind: read back
    // as signed it would be -1. The other records cover a negative integer, an undefined value and
    // a string with the UTF-8 flag.
    REFCOUNTED_HE* chain = add(nullptr, "u", Vesk_newSVuv(UV_MAX));
    chain = add(chain, "i", Vesk_newSViv(-5));
    chain = add(chain, "n", Vesk_newSV(0));
    SV* utf = Vesk_newSVpv("\xc3\xa9", 0);
    SvUTF8_on(utf);
    chain = add(chain, "s", utf);
    SV* u = fetch(chain, "u");
    EXPECT_TRUE(SvIsUV(u));
    EXPECT_EQ(SvUVX(u), UV_MAX);
    EXPECT_EQ(SvIVX(fetch(chain, "i")), -5);
    EXPECT_FALSE(SvOK(fetch(chain, "n")));
    SV* s = fetch(chain, "s");
    EXPECT_TRUE(SvUTF8(s));
    EXPECT_EQ(str(s), "\xc3\xa9");
    Vesk_refcounted_he_free(chain);
}

TEST_F(Containers, ReducibleUtf8KeyIsFoundOnlyByItsByteForm) {
    SV* key = Vesk_sv_2mortal(Vesk_newSVpv("\xc3\xa9", 0));
    SvUTF8_on(key);
    REFCOUNTED_HE* chain = Vesk_refcounted_he_new(nullptr, key, Vesk_sv_2mortal(Vesk_newSViv(1)));
    // The two bytes C3 A9 encode a character that fits one byte, so the record stores E9 and marks
    // it as downgraded.
    EXPECT_EQ(HEK_FLAGS(chain->refcounted_he_hek) & (HEKf_UTF8 | HEKf_WASUTF8), HEKf_WASUTF8);
    // The lookup by the original UTF-8 key value misses this record; the one-byte form on the next
    // line finds it.
    EXPECT_EQ(Vesk_refcounted_he_fetch(chain, key, nullptr, 0, 0, 0), &VK_sv_placeholder);
    EXPECT_NE(fetch(chain, "\xe9"), &VK_sv_placeholder);
    Vesk_refcounted_he_free(chain);
}

TEST_F(Containers, LabelIsTheNewestRecordUnderColon) {
    REFCOUNTED_HE* chain = add(nullptr, "x", Vesk_newSViv(1));
    chain = Vesk_store_cop_label(chain, "LOOP");
    STRLEN len = 0;
    // Starting from 99 shows that the call really writes the flags, since the expected result is
    // 0.
    U32 flags = 99;
    const char* label = Vesk_fetch_cop_label(chain, &len, &flags);
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label, "LOOP");
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(flags, 0u);
    /* A ":" key set to an integer is not a label. */
    REFCOUNTED_HE* other = add(nullptr, ":", Vesk_newSViv(3));
    EXPECT_EQ(Vesk_fetch_cop_label(other, nullptr, nullptr), nullptr);
    Vesk_refcounted_he_free(other);
    Vesk_refcounted_he_free(chain);
}

TEST_F(Containers, FreeingAChainStopsAtARecordOthersStillHold) {
    REFCOUNTED_HE* base = add(nullptr, "a", Vesk_newSViv(1));
    base = add(base, "b", Vesk_newSViv(2));
    /* A second statement holds the same tail. */
    base->refcounted_he_refcnt++;
    // The tail now has two references, and the new record takes over one of them. Freeing the
    // longer chain drops the "c" record, lowers the count of "b" from 2 to 1 and stops there, so
    // "b" and the "a" behind it stay readable.
    REFCOUNTED_HE* longer = add(base, "c", Vesk_newSViv(3));
    Vesk_refcounted_he_free(longer);
    EXPECT_EQ(base->refcounted_he_refcnt, 1u);
    EXPECT_EQ(SvIVX(fetch(base, "b")), 2);
    EXPECT_EQ(SvIVX(fetch(base, "a")), 1);
    Vesk_refcounted_he_free(base);
}

TEST_F(Containers, HintsMagicRecordsChangesOnTheCompilingChain) {
    // The test works on the global chain, so the current one is set aside and the test begins with
    // none.
    REFCOUNTED_HE* const saved = VK_compiling.hints_hash;
    VK_compiling.hints_hash = nullptr;
    const U32 saved_hints = VK_hints;
    SV* elem = Vesk_sv_2mortal(Vesk_newSViv(5));
    SV* key = Vesk_sv_2mortal(Vesk_newSVpv("feature", 0));
    // HEf_SVKEY in the length slot says that the pointer is a key value and not a run of bytes.
    Vesk_sv_magic(elem, key, VESK_MAGIC_hintselem, (const char*)key, HEf_SVKEY);
    MAGIC* mg = Vesk_mg_find(elem, VESK_MAGIC_hintselem);
    ASSERT_NE(mg, nullptr);
    // The set hook puts a record on the compiling chain and raises the hint bit. The clear hook
    // further down records a deletion, and clearing all hints then drops the whole chain.
    Vesk_magic_sethint(elem, mg);
    EXPECT_TRUE(VK_hints & HINTf_LOCALIZE_HINTHASH);
    EXPECT_EQ(SvIVX(fetch(VK_compiling.hints_hash, "feature")), 5);
    Vesk_magic_clearhint(elem, mg);
    EXPECT_EQ(fetch(VK_compiling.hints_hash, "feature"), &VK_sv_placeholder);
    Vesk_magic_clearhints(nullptr, nullptr);
    EXPECT_EQ(VK_compiling.hints_hash, nullptr);
    VK_compiling.hints_hash = saved;
    VK_hints = saved_hints;
}

TEST_F(Containers, CopyOfHintsHashGivesEachValueItsElementMagic) {
    HV* src = (HV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVHV));
    hv_store(src, "strict", 6, Vesk_newSViv(1), 0);
    hv_store(src, "feature", 7, Vesk_newSVpv("say", 0), 0);
    // Beyond the hash's own magic, each copied value needs element magic that names its key,
    // because a hook on a value has no other way to learn where the value belongs.
    HV* copy = (HV*)Vesk_sv_2mortal((SV*)Vesk_hv_copy_hints_hv(src));
    EXPECT_NE(Vesk_mg_find((SV*)copy, VESK_MAGIC_hints), nullptr);
    SV** svp = hv_fetch(copy, "feature", 7, 0);
    ASSERT_NE(svp, nullptr);
    EXPECT_EQ(str(*svp), "say");
    MAGIC* mg = Vesk_mg_find(*svp, VESK_MAGIC_hintselem);
    ASSERT_NE(mg, nullptr);
    EXPECT_EQ(mg->mg_len, HEf_SVKEY);
    ASSERT_NE(mg->mg_ptr, nullptr) << "the hooks read the key from the pointer slot";
    EXPECT_EQ(str((SV*)mg->mg_ptr), "feature");
    /* Its set hook records the value under that key. */
    REFCOUNTED_HE* const saved = VK_compiling.hints_hash;
    VK_compiling.hints_hash = nullptr;
    Vesk_mg_set(*svp);
    EXPECT_EQ(str(Vesk_refcounted_he_fetch(VK_compiling.hints_hash, nullptr, "feature", 7, 0, 0)),
              "say");
    // The chain built by the hook belongs to the test. It is freed before the saved pointer
    // overwrites the only reference to it.
    Vesk_refcounted_he_free(VK_compiling.hints_hash);
    VK_compiling.hints_hash = saved;
    // A null source still gives an empty hash that carries the hints magic, so later stores can be
    // tracked.
    HV* empty = (HV*)Vesk_sv_2mortal((SV*)Vesk_hv_copy_hints_hv(nullptr));
    EXPECT_EQ(HvKEYS(empty), 0u);
    EXPECT_NE(Vesk_mg_find((SV*)empty, VESK_MAGIC_hints), nullptr);
}

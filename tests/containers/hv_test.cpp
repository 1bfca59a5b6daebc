/* Hashes: the string hash, bucket growth and the second seed, shared
 * keys, iteration with deferred deletes, restricted hashes, copying and
 * teardown. */
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "support.h"

using namespace containers_test;

namespace {

HV* new_hv() { return (HV*)Vesk_newSV_type(SVt_PVHV); }

// Stores under the key's plain bytes and passes the value's reference to the hash. The length
// stays positive: the tests that pass a negative one mean a key in UTF-8.
void store(HV* hv, const std::string& k, SV* v) {
    hv_store(hv, k.data(), (I32)k.size(), v, 0);
}
// Never creates an entry; an absent key gives nullptr.
SV* fetch(HV* hv, const std::string& k) {
    SV** svp = hv_fetch(hv, k.data(), (I32)k.size(), 0);
    return svp ? *svp : nullptr;
}
bool exists(HV* hv, const std::string& k) { return hv_exists(hv, k.data(), (I32)k.size()); }

/* Entries of every chain, and the non-empty buckets, counted by walking;
 * the string table's buckets hold its key records. */
void check_counts(HV* hv) {
    // Without a bucket array there is nothing to walk.
    if (!HvARRAY(hv))
        return;
    STRLEN fill = 0, keys = 0;
    for (STRLEN i = 0; i <= HvMAX(hv); i++) {
        if (HvARRAY(hv)[i])
            fill++;
        for (HE* e = HvARRAY(hv)[i]; e; e = HeNEXT(e)) {
            keys++;
            // String table entries keep the hash in the key record that follows them, so the hash
            // is read from there and not through HeHASH.
            const U32 hash = hv == VK_strtab ? ((struct shared_he*)e)->shared_he_hek.hek_hash
                                             : HeHASH(e);
            // The bucket count is a power of two and MAX is one less, so the mask keeps the low
            // bits of the hash: with MAX 7, a hash ending in binary 101 belongs in bucket 5.
            EXPECT_EQ(hash & HvMAX(hv), i) << "entry in the wrong bucket";
            if (hv != VK_strtab) {
                EXPECT_EQ(Vesk_he_hash_tag(e), Vesk_hash_tag(HEK_HASH(HeKEY_hek(e))))
                    << "entry carries its key's hash bits";
            }
        }
    }
    // Both counters are kept up by hand at each insert, delete and split, so comparing them with
    // the walk catches a path that forgot one. Placeholders of restricted hashes count as keys
    // here.
    EXPECT_EQ(HvFILL(hv), fill);
    EXPECT_EQ(HvKEYS(hv), keys);
}

/* Keys "<prefix><n>" whose seed-0 hash has the given low bits. */
std::vector<std::string> keys_in_bucket(U32 mask, U32 bucket, size_t count,
                                        const std::string& prefix = "k") {
    // Tries n = 0, 1, 2 and so on, so equal arguments give equal lists and a longer list begins
    // with the shorter one. Tests rely on this: keys_in_bucket(7, 3, 2)[1] is a second key for the
    // bucket of keys_in_bucket(7, 3, 1)[0]. The mask is the bucket count less one, 7 for 8
    // buckets.
    std::vector<std::string> out;
    for (int n = 0; out.size() < count; n++) {
        std::string k = prefix + std::to_string(n);
        if ((Vesk_hash_oaat(0, k.data(), k.size()) & mask) == bucket)
            out.push_back(k);
    }
    return out;
}

} // namespace

/* Computed with an independent implementation of the one-at-a-time hash
 * (a short Python script) when the test was written. */
TEST(HashFunction, KnownKeysHashToPublishedValues) {
    // The length is given apart from the key because one key contains a zero byte, where strlen
    // would stop. That key also has bytes above 0x7f, whose hash would come out differently if
    // they were added as signed characters. The empty key with seed 0 stays 0, as mixing zero
    // gives zero.
    struct Case {
        const char* key;
        STRLEN len;
        U32 seed0;
        U32 seed9e37;
    } cases[] = {
        {"", 0, 0x0, 0xecd739e9},
        {"a", 1, 0xca2e9442, 0x13aa7b3},
        {"abc", 3, 0xed131f5b, 0x5d61e2a8},
        {"foo", 3, 0x238678dd, 0x82f6cdf3},
        {"hello world", 11, 0x3e4a5a57, 0xfb66ea61},
        {"The quick brown fox jumps over the lazy dog", 43, 0x519e91f5, 0xe824352f},
        {"\xff\x00\x80", 3, 0xfb9575fc, 0xc253b8b5},
        {"ISA", 3, 0x9c7b94db, 0x34d18bc0},
        {"main::", 6, 0x40383f65, 0x3a1b270f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vesk_hash_oaat(0, c.key, c.len), c.seed0) << c.key;
        EXPECT_EQ(Vesk_hash_oaat(0x9e3779b9, c.key, c.len), c.seed9e37) << c.key;
    }
}

/* The hash takes its bytes four at a time with the rest after: every
 * length up to well past a few rounds, at every offset of a buffer of
 * bytes of all values, hashes as the plain byte-by-byte loop does. */
TEST(HashFunction, EveryLengthAndOffsetAgreesWithTheByteLoop) {
    // The seed comes in as h and is changed as a local copy. Each byte is added and mixed in, and
    // three more steps at the end finish the hash.
    auto reference = [](U32 h, const unsigned char* p, size_t len) {
        for (size_t i = 0; i < len; i++) {
            h += p[i];
            h += h << 10;
            h ^= h >> 6;
        }
        h += h << 3;
        h ^= h >> 11;
        h += h << 15;
        return h;
    };
    unsigned char buf[96];
    // A fixed start value fills the buffer with the same bytes in each run, so a failure can be
    // repeated from the printed seed, offset and length.
    U32 x = 12345;
    for (unsigned char& c : buf) {
        x = x * 1103515245u + 12345u;
        c = (unsigned char)(x >> 16);
    }
    // The four offsets give a four-byte read each possible alignment. The length stops at the
    // buffer size less the offset, so the hash never reads past the 96 bytes: at offset 3 the
    // longest key has 93.
    for (const U32 seed : {0u, 1u, 0x9e3779b9u, 0xffffffffu})
        for (size_t off = 0; off < 4; off++)
            for (size_t len = 0; len <= sizeof buf - off; len++)
                ASSERT_EQ(Vesk_hash_oaat(seed, (const char*)buf + off, len),
                          reference(seed, buf + off, len))
                    << "seed " << seed << " offset " << off << " length " << len;
}

TEST_F(Containers, NewHashAllocatesBucketsOnFirstStoreOnly) {
    HV* hv = new_hv();
    // MAX reads 7 before any bucket exists; it is the size the first store will allocate. Fetch
    // and exists must therefore test the array pointer and not rely on MAX.
    EXPECT_EQ(HvMAX(hv), 7u);
    EXPECT_EQ(fetch(hv, "x"), nullptr);
    EXPECT_FALSE(exists(hv, "x"));
    EXPECT_EQ(HvARRAY(hv), nullptr);
    store(hv, "x", Vesk_newSViv(1));
    ASSERT_NE(HvARRAY(hv), nullptr);
    EXPECT_EQ(HvMAX(hv), 7u);
    EXPECT_EQ(SvIVX(fetch(hv, "x")), 1);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, SplitsOnlyWhenAnInsertCollidesWithKeysAboveMax) {
    HV* hv = new_hv();
    /* One key for each of the 8 buckets: no collision, no split. */
    for (U32 b = 0; b < 8; b++)
        store(hv, keys_in_bucket(7, b, 1)[0], Vesk_newSViv(b));
    // Eight keys are already more than MAX 7, yet nothing splits: a split needs a collision at the
    // insert as well as too many keys.
    EXPECT_EQ(HvMAX(hv), 7u);
    EXPECT_EQ(HvKEYS(hv), 8u);
    EXPECT_EQ(HvFILL(hv), 8u);
    /* The ninth collides: KEYS 9 > MAX 7 doubles the array. */
    store(hv, keys_in_bucket(7, 3, 2)[1], Vesk_newSViv(9));
    EXPECT_EQ(HvMAX(hv), 15u);
    check_counts(hv);
    // The split spreads the entries over 16 buckets, and each of the first eight keys must still
    // lead to its own value.
    for (U32 b = 0; b < 8; b++)
        EXPECT_EQ(SvIVX(fetch(hv, keys_in_bucket(7, b, 1)[0])), (IV)b);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, KeysWhoseHashesShareTheirTopBitsStayApart) {
    /* Two keys of one bucket whose hashes differ only below the bits an
     * entry carries: found, stored over and deleted each on its own. */
    std::string a, b;
    // Maps the entry tag and the low three hash bits to the first key that had them. A later key
    // with the same slot but another full hash completes the pair; keys whose whole hash is equal
    // are passed over, since they would not show the difference wanted here.
    std::unordered_map<U64, std::string> seen;
    for (int n = 0; a.empty(); n++) {
        std::string k = "t" + std::to_string(n);
        const U32 h = Vesk_hash_oaat(0, k.data(), k.size());
        const U64 slot = ((U64)Vesk_hash_tag(h) << 32) | (h & 7);
        auto [it, fresh] = seen.emplace(slot, k);
        if (!fresh && Vesk_hash_oaat(0, it->second.data(), it->second.size()) != h) {
            a = it->second;
            b = k;
        }
    }
    HV* hv = new_hv();
    store(hv, a, Vesk_newSViv(1));
    // Only a is stored, and b has the same bucket and the same tag. A lookup that trusted the tag
    // alone would return a's value, and the delete below would remove the wrong entry.
    EXPECT_EQ(fetch(hv, b), nullptr);
    EXPECT_FALSE(exists(hv, b));
    EXPECT_EQ(hv_delete(hv, b.data(), (I32)b.size(), G_DISCARD), nullptr);
    // Storing b must add a second entry, and storing a again must replace only a's value, leaving
    // two keys with 3 and 2.
    store(hv, b, Vesk_newSViv(2));
    store(hv, a, Vesk_newSViv(3));
    EXPECT_EQ(HvKEYS(hv), 2u);
    EXPECT_EQ(SvIVX(fetch(hv, b)), 2);
    hv_delete(hv, a.data(), (I32)a.size(), G_DISCARD);
    EXPECT_FALSE(exists(hv, a));
    EXPECT_EQ(SvIVX(fetch(hv, b)), 2);
    check_counts(hv);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, SplitsOfALargeHashPlaceEveryEntryByItsHash) {
    /* Past 65536 buckets a doubling places entries by the hash bits they
     * carry; the walk checks each against its key's full hash. */
    HV* hv = new_hv();
    const int n = 140000;
    for (int i = 0; i < n; i++)
        store(hv, "k" + std::to_string(i), Vesk_newSViv(i));
    // 140000 keys are more than 131072 buckets can hold without a split, so the last doubling
    // leads to 262144 buckets and MAX 262143.
    EXPECT_EQ(HvMAX(hv), 262143u);
    check_counts(hv);
    for (int i = 0; i < n; i += 7)
        ASSERT_EQ(SvIVX(fetch(hv, "k" + std::to_string(i))), i);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, LongChainThatSurvivesSplitSwitchesToSecondSeed) {
    HV* hv = new_hv();
    Vesk_hv_ksplit(hv, 64);
    ASSERT_EQ(HvMAX(hv), 63u);
    /* 16 keys equal in the low 7 bits: one chain at 64 and at 128 buckets. */
    std::vector<std::string> keys = keys_in_bucket(127, 5, 16);
    // Fifteen keys in one chain change nothing: the chain is still short enough, and 15 keys are
    // far below MAX 63.
    for (size_t i = 0; i < 15; i++)
        store(hv, keys[i], Vesk_newSViv((IV)i));
    EXPECT_FALSE(HvREHASH(hv));
    EXPECT_EQ(HvMAX(hv), 63u);
    // The sixteenth entry forces a split because of the chain's length, although 16 keys are few
    // for 64 buckets. The keys agree in their low 7 bits, so all of them land in bucket 5 of the
    // 128 and the chain is as long as before. That failure to shorten it is what makes the hash
    // change its seed.
    store(hv, keys[15], Vesk_newSViv(15));
    EXPECT_EQ(HvMAX(hv), 127u) << "the 16th entry of a chain splits";
    ASSERT_TRUE(HvREHASH(hv));
    // The hash stops sharing keys at the switch, so the string table must end up with no records:
    // each entry holds a private one.
    EXPECT_FALSE(HvSHAREKEYS(hv));
    EXPECT_EQ(HvKEYS(VK_strtab), 0u) << "rehashed keys are private records";
    for (size_t i = 0; i < 16; i++) {
        SV* v = fetch(hv, keys[i]);
        ASSERT_NE(v, nullptr) << keys[i];
        EXPECT_EQ(SvIVX(v), (IV)i);
    }
    // Each entry has to carry both flags and no others. One left without them would be looked up
    // or released as a shared key.
    for (STRLEN i = 0; i <= HvMAX(hv); i++)
        for (HE* e = HvARRAY(hv)[i]; e; e = HeNEXT(e))
            EXPECT_EQ(HeKFLAGS(e), HEKf_REHASH | HEKf_UNSHARED);
    check_counts(hv);
    /* New keys, deletes and stores keep working on the second seed. */
    store(hv, "fresh", Vesk_newSViv(99));
    // The lookup has to hash the new key with the second seed too, or it would search the wrong
    // bucket.
    EXPECT_EQ(SvIVX(fetch(hv, "fresh")), 99);
    EXPECT_NE(hv_delete(hv, keys[3].data(), (I32)keys[3].size(), 0), nullptr);
    EXPECT_FALSE(exists(hv, keys[3]));
    /* Clearing goes back to the first seed and to shared keys. */
    Vesk_hv_clear(hv);
    EXPECT_FALSE(HvREHASH(hv));
    store(hv, "again", Vesk_newSViv(1));
    // The count of 1 shows that sharing is on again: "again" is the only key in the string table,
    // which was empty while the hash used private records.
    EXPECT_EQ(HvKEYS(VK_strtab), 1u);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, CopyOfRehashedHashFindsEveryKey) {
    HV* hv = new_hv();
    Vesk_hv_ksplit(hv, 64);
    std::vector<std::string> keys = keys_in_bucket(127, 9, 16, "c");
    for (size_t i = 0; i < keys.size(); i++)
        store(hv, keys[i], Vesk_newSViv((IV)i));
    // The sixteen colliding keys must have triggered the switch, otherwise the copy below would
    // test only the ordinary case.
    ASSERT_TRUE(HvREHASH(hv));
    // The entries of the source sit where the second seed put them. The copy must place each key
    // where its own lookups will search, which the fetches, the walk and the deletes check in
    // turn.
    HV* copy = Vesk_newHVhv(hv);
    for (size_t i = 0; i < keys.size(); i++) {
        SV* v = fetch(copy, keys[i]);
        ASSERT_NE(v, nullptr) << keys[i];
        EXPECT_EQ(SvIVX(v), (IV)i);
    }
    check_counts(copy);
    // Deleting through the copy until it is empty shows that each key can also be found for
    // removal and that the key count keeps pace.
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_NE(hv_delete(copy, keys[i].data(), (I32)keys[i].size(), 0), nullptr);
    EXPECT_EQ(HvKEYS(copy), 0u);
    SvREFCNT_dec((SV*)copy);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, CopyKeepsImmortalsAndCopiesOtherValues) {
    HV* hv = new_hv();
    // Undef, yes and no are recognised by their address, so a copy must hold the same pointers. An
    // ordinary value such as "text" must get a new address, or a change through one hash would
    // show in the other.
    store(hv, "u", &VK_sv_undef);
    store(hv, "y", &VK_sv_yes);
    store(hv, "n", &VK_sv_no);
    SV* s = pv("text");
    store(hv, "s", s);
    HV* copy = Vesk_newHVhv(hv);
    EXPECT_EQ(fetch(copy, "u"), &VK_sv_undef);
    EXPECT_EQ(fetch(copy, "y"), &VK_sv_yes);
    EXPECT_EQ(fetch(copy, "n"), &VK_sv_no);
    ASSERT_NE(fetch(copy, "s"), s);
    EXPECT_EQ(str(fetch(copy, "s")), "text");
    EXPECT_EQ(HvKEYS(copy), 4u);
    // The copy takes over the bucket count of its source.
    EXPECT_EQ(HvMAX(copy), HvMAX(hv));
    check_counts(copy);
    // A null source gives an empty hash and not nullptr.
    HV* empty = Vesk_newHVhv(nullptr);
    EXPECT_EQ(HvKEYS(empty), 0u);
    SvREFCNT_dec((SV*)empty);
    SvREFCNT_dec((SV*)copy);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, KsplitRoundsUpAndNeverShrinks) {
    HV* hv = new_hv();
    store(hv, "a", Vesk_newSViv(1));
    store(hv, "b", Vesk_newSViv(2));
    // Eight buckets are there already, so asking for 8 changes nothing. 100 is rounded up to the
    // next power of two, 128, which gives MAX 127, and the later request for 16 is ignored because
    // it is smaller.
    Vesk_hv_ksplit(hv, 8);
    EXPECT_EQ(HvMAX(hv), 7u);
    Vesk_hv_ksplit(hv, 100);
    EXPECT_EQ(HvMAX(hv), 127u);
    check_counts(hv);
    EXPECT_EQ(SvIVX(fetch(hv, "a")), 1);
    EXPECT_EQ(SvIVX(fetch(hv, "b")), 2);
    Vesk_hv_ksplit(hv, 16);
    EXPECT_EQ(HvMAX(hv), 127u);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, SharedKeysAreCountedAcrossHashes) {
    HV* a = new_hv();
    HV* b = new_hv();
    store(a, "key", Vesk_newSViv(1));
    store(b, "key", Vesk_newSViv(2));
    EXPECT_EQ(HvKEYS(VK_strtab), 1u);
    // The entries themselves are needed here, not the values, to compare the key records by
    // address. Both hashes must point to one record in the string table.
    HE* ea = hv_fetch_ent(a, Vesk_sv_2mortal(pv("key")), 0, 0);
    HE* eb = hv_fetch_ent(b, Vesk_sv_2mortal(pv("key")), 0, 0);
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(HeKEY_hek(ea), HeKEY_hek(eb));
    // Freeing the first hash gives back only its own share, so the record stays for the second one
    // and goes with it. The exact counts depend on the string table being empty when the test
    // starts.
    SvREFCNT_dec((SV*)a);
    EXPECT_EQ(HvKEYS(VK_strtab), 1u);
    SvREFCNT_dec((SV*)b);
    EXPECT_EQ(HvKEYS(VK_strtab), 0u);
}

TEST_F(Containers, ShareHekCountsAndDowngradesUtf8) {
    // Sharing equal bytes twice returns one record with two shares, so the table still counts a
    // single key.
    HEK* h1 = Vesk_share_hek("abc", 3, VESK_HASH("abc", 3));
    HEK* h2 = Vesk_share_hek("abc", 3, VESK_HASH("abc", 3));
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(HvKEYS(VK_strtab), 1u);
    /* "é" given as UTF-8 becomes the one byte 0xE9, flagged as downgraded. */
    HEK* u = Vesk_share_hek("\xc3\xa9", -2, VESK_HASH("\xe9", 1));
    // The length of -2 means two bytes of UTF-8. The hash passed along is that of the one-byte
    // form, because that is the form the record is stored and searched in.
    EXPECT_EQ(HEK_LEN(u), 1);
    EXPECT_EQ((U8)HEK_KEY(u)[0], 0xe9);
    EXPECT_EQ(HEK_FLAGS(u), HEKf_WASUTF8);
    // The bytes and the hash equal those of u, but the flags differ and are part of a record's
    // identity. The table now holds three: "abc" and the two forms of this key.
    HEK* b = Vesk_share_hek("\xe9", 1, VESK_HASH("\xe9", 1));
    EXPECT_NE(u, b) << "a downgraded key and a byte key are different records";
    EXPECT_EQ(HvKEYS(VK_strtab), 3u);
    // One of two shares is returned, so the record must survive until h2 is given back too.
    Vesk_unshare_hek(h1);
    EXPECT_EQ(HvKEYS(VK_strtab), 3u);
    Vesk_unshare_hek(h2);
    // Releasing by bytes has to downgrade the key in the same way as sharing did, or it would not
    // find the flagged record.
    Vesk_unsharepvn("\xc3\xa9", -2, VESK_HASH("\xe9", 1));
    Vesk_unshare_hek(b);
    EXPECT_EQ(HvKEYS(VK_strtab), 0u);
    /* Unsharing what was never shared only warns. */
    Vesk_unsharepvn("nope", 4, VESK_HASH("nope", 4));
    EXPECT_EQ(HvKEYS(VK_strtab), 0u);
}

TEST_F(Containers, StringTableDoublesOnCollisionButNeverRehashes) {
    std::vector<HEK*> heks;
    /* A chain of 20 in one bucket: no rehash, no split. */
    for (const std::string& k : keys_in_bucket(511, 7, 20, "s")) {
        heks.push_back(Vesk_share_hek(k.data(), (I32)k.size(), VESK_HASH(k.data(), k.size())));
    }
    // Twenty entries in one chain would make an ordinary hash split and change its seed. The
    // string table ignores the length of a chain, and 20 keys are below MAX 511.
    EXPECT_EQ(HvMAX(VK_strtab), 511u);
    EXPECT_FALSE(HvREHASH(VK_strtab));
    // Goes on until the table holds 513 keys, above MAX 511. The collisions on the way double it
    // once, to 1024 buckets.
    for (int n = 0; HvKEYS(VK_strtab) <= 512; n++) {
        std::string k = "t" + std::to_string(n);
        heks.push_back(Vesk_share_hek(k.data(), (I32)k.size(), VESK_HASH(k.data(), k.size())));
    }
    EXPECT_EQ(HvMAX(VK_strtab), 1023u);
    EXPECT_FALSE(HvREHASH(VK_strtab));
    check_counts(VK_strtab);
    // Each share taken has to be returned, since the table is global and other tests expect exact
    // counts in it.
    for (HEK* h : heks)
        Vesk_unshare_hek(h);
}

TEST_F(Containers, StringTableRefusesChangesThroughTheEngine) {
    // The call dies before it takes the value over, so the value has to be a temporary.
    EXPECT_EQ(error_of([] { store(VK_strtab, "x", Vesk_sv_2mortal(Vesk_newSViv(1))); }),
              "Cannot modify shared string table in hv_store.\n");
    // The last argument asks for creation, which is what makes this fetch a change.
    EXPECT_EQ(error_of([] { hv_fetch(VK_strtab, "x", 1, 1); }),
              "Cannot modify shared string table in hv_fetch.\n");
    // The delete is refused only when the key is present, so one has to be shared first. Deleting
    // the absent "y" further down quietly returns nullptr.
    HEK* h = Vesk_share_hek("x", 1, VESK_HASH("x", 1));
    EXPECT_EQ(error_of([] { hv_delete(VK_strtab, "x", 1, G_DISCARD); }),
              "Cannot modify shared string table in hv_delete.\n");
    /* A key the table holds is refused too, and only looked at by exists. */
    EXPECT_EQ(error_of([] { store(VK_strtab, "x", Vesk_sv_2mortal(Vesk_newSViv(1))); }),
              "Cannot modify shared string table in hv_store.\n");
    EXPECT_EQ(error_of([] { hv_fetch(VK_strtab, "x", 1, 1); }),
              "Cannot modify shared string table in hv_fetch.\n");
    EXPECT_TRUE(hv_exists(VK_strtab, "x", 1));
    EXPECT_FALSE(hv_exists(VK_strtab, "y", 1));
    EXPECT_EQ(hv_delete(VK_strtab, "y", 1, G_DISCARD), nullptr);
    EXPECT_EQ(HvKEYS(VK_strtab), 1u);
    Vesk_unshare_hek(h);
}

TEST_F(Containers, Utf8KeyAndItsByteFormAddressTheSameEntry) {
    HV* hv = new_hv();
    // The key is stored as the single byte E9 with a mark that it came from UTF-8, so a lookup by
    // that byte reaches the same entry.
    hv_store(hv, "\xc3\xa9", -2, Vesk_newSViv(1), 0);
    HE* e = hv_fetch_ent(hv, Vesk_sv_2mortal(pv("\xe9")), 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(HeKFLAGS(e), HEKf_WASUTF8);
    EXPECT_TRUE(HvHASKFLAGS(hv));
    /* A plain fetch leaves the flag byte; a store through bytes rewrites it. */
    EXPECT_NE(hv_fetch(hv, "\xe9", 1, 0), nullptr);
    EXPECT_EQ(HeKFLAGS(e), HEKf_WASUTF8);
    // The entry is kept and gets the unflagged key record in place of the flagged one. The key
    // count of the hash stays 1, and the old record must leave the string table.
    hv_store(hv, "\xe9", 1, Vesk_newSViv(2), 0);
    EXPECT_EQ(HvKEYS(hv), 1u);
    EXPECT_EQ(HeKFLAGS(e), 0);
    EXPECT_EQ(HvKEYS(VK_strtab), 1u) << "the old record was unshared";
    // The UTF-8 form is downgraded before the search, so it still finds the entry and reads the
    // value stored through the bytes.
    SV** svp = hv_fetch(hv, "\xc3\xa9", -2, 0);
    ASSERT_NE(svp, nullptr);
    EXPECT_EQ(SvIVX(*svp), 2);
    /* A UTF-8 key that cannot be downgraded is its own key. */
    hv_store(hv, "\xe2\x82\xac", -3, Vesk_newSViv(3), 0);
    EXPECT_EQ(HvKEYS(hv), 2u);
    // The same three bytes without the UTF-8 meaning are another key, which was never stored.
    EXPECT_EQ(hv_fetch(hv, "\xe2\x82\xac", 3, 0), nullptr);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, ScalarOfHashReportsBucketUse) {
    HV* hv = new_hv();
    // An empty hash gives the integer 0. A filled one gives a string of used buckets over all
    // buckets: three keys in three different buckets out of 8 read "3/8".
    EXPECT_EQ(SvIVX(Vesk_hv_scalar(hv)), 0);
    for (U32 b : {1u, 4u, 6u})
        store(hv, keys_in_bucket(7, b, 1)[0], Vesk_newSViv(1));
    EXPECT_EQ(str(Vesk_hv_scalar(hv)), "3/8");
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, DeleteReturnsTheValueAsTemporary) {
    HV* hv = new_hv();
    store(hv, "k", pv("v"));
    // Without G_DISCARD the removed value is returned as a temporary, so the test must not release
    // it.
    SV* v = hv_delete(hv, "k", 1, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(SvTEMP(v));
    EXPECT_EQ(str(v), "v");
    EXPECT_EQ(HvKEYS(hv), 0u);
    EXPECT_EQ(HvFILL(hv), 0u);
    EXPECT_EQ(hv_delete(hv, "k", 1, 0), nullptr);
    store(hv, "k", pv("w"));
    // With G_DISCARD the result is nullptr even though the key was there, so success can be seen
    // only from the key count.
    EXPECT_EQ(hv_delete(hv, "k", 1, G_DISCARD), nullptr);
    EXPECT_EQ(HvKEYS(hv), 0u);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, StoreToAPresentKeyReplacesItsValueAndReleasesTheOldOne) {
    HV* hv = new_hv();
    Vesk_hv_ksplit(hv, 64);
    SV* const first = pv("first");
    // The extra reference keeps the value readable after the hash drops it and makes the release
    // countable: 2 before the replacement, 1 after it. A missed release would leave 2, and a
    // double one would free the value.
    SvREFCNT_inc(first);
    store(hv, "k", first);
    SV** const slot = hv_fetch(hv, "k", 1, 0);
    ASSERT_NE(slot, nullptr);
    /* By bytes, then by a key value (plain, then a shared key record):
     * one entry throughout, each old value released exactly once. */
    SV** const again = hv_store(hv, "k", 1, pv("second"), 0);
    EXPECT_EQ(again, slot) << "the entry itself is kept";
    EXPECT_EQ(SvREFCNT(first), 1u);
    SV* const second = *slot;
    SvREFCNT_inc(second);
    // The store by key value has to return the same entry, whose value slot has the address seen
    // above.
    HE* const he = hv_store_ent(hv, Vesk_sv_2mortal(pv("k")), pv("third"), 0);
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(&HeVAL(he), slot);
    EXPECT_EQ(SvREFCNT(second), 1u);
    SV* const shared = Vesk_sv_2mortal(Vesk_newSVpvn_share("k", 1, 0));
    ASSERT_NE(hv_store_ent(hv, shared, pv("fourth"), 0), nullptr);
    EXPECT_EQ(HvKEYS(hv), 1u);
    EXPECT_EQ(str(*hv_fetch(hv, "k", 1, 0)), "fourth");
    /* Storing the value an entry already holds keeps it alive. */
    SV* const same = *slot;
    // A store takes over one reference, so the test adds one first. The entry then gives up its
    // old reference to the same value, and the count ends at 1 with the string intact.
    SvREFCNT_inc(same);
    hv_store(hv, "k", 1, same, 0);
    EXPECT_EQ(*slot, same);
    EXPECT_EQ(SvREFCNT(same), 1u);
    EXPECT_EQ(str(same), "fourth");
    check_counts(hv);
    // The two references taken by hand are the last ones to the replaced values.
    SvREFCNT_dec(first);
    SvREFCNT_dec(second);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, StoreByASharedKeyRecordActsAsAStoreByItsBytes) {
    HEK* const hek = Vesk_share_hek("key", 3, VESK_HASH("key", 3));
    HV* hv = new_hv();
    Vesk_hv_ksplit(hv, 8);
    /* A new key takes a share of the record; the same record again
     * replaces the value. */
    SV** const slot = Vesk_hv_store_shared_hek(hv, hek, pv("one"));
    ASSERT_NE(slot, nullptr);
    HE* const entry = hv_fetch_ent(hv, Vesk_sv_2mortal(pv("key")), 0, 0);
    ASSERT_NE(entry, nullptr);
    // The entry points to the very record passed in, so no second record for "key" was made.
    EXPECT_EQ(HeKEY_hek(entry), hek);
    EXPECT_EQ(Vesk_hv_store_shared_hek(hv, hek, pv("two")), slot);
    EXPECT_EQ(str(fetch(hv, "key")), "two");
    EXPECT_EQ(HvKEYS(hv), 1u);
    check_counts(hv);
    /* The same bytes under a flagged record: the store rewrites the
     * record as a store by bytes does. */
    HV* flagged = new_hv();
    // This leaves an entry with the one byte E9 and the downgrade mark. The record shared next has
    // the same byte and no mark.
    hv_store(flagged, "\xc3\xa9", -2, Vesk_newSViv(1), 0);
    HEK* const latin = Vesk_share_hek("\xe9", 1, VESK_HASH("\xe9", 1));
    // Comparing record addresses is not enough here: the two records differ, yet they name the
    // same key. The store must find the existing entry, replace its value and give it the unmarked
    // record, so the count stays 1.
    ASSERT_NE(Vesk_hv_store_shared_hek(flagged, latin, Vesk_newSViv(2)), nullptr);
    EXPECT_EQ(HvKEYS(flagged), 1u);
    HE* const e = hv_fetch_ent(flagged, Vesk_sv_2mortal(pv("\xe9")), 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(HeKFLAGS(e), 0);
    EXPECT_EQ(SvIVX(HeVAL(e)), 2);
    /* A restricted hash refuses a new key as hv_store does. */
    HV* restricted = new_hv();
    SvREADONLY_on((SV*)restricted);
    SV* const refused = Vesk_sv_2mortal(pv("v"));
    // The refused store leaves the value with its caller, which is why it was made a temporary.
    EXPECT_EQ(error_of([&] { Vesk_hv_store_shared_hek(restricted, hek, refused); }),
              "Attempt to access disallowed key 'key' in a restricted hash.\n");
    SvREADONLY_off((SV*)restricted);
    SvREFCNT_dec((SV*)restricted);
    SvREFCNT_dec((SV*)flagged);
    SvREFCNT_dec((SV*)hv);
    // The hashes held shares of their own, so the test's two shares are still open and are
    // returned last.
    Vesk_unshare_hek(latin);
    Vesk_unshare_hek(hek);
}

TEST_F(Containers, UndefLeavesHashAsNew) {
    HV* hv = new_hv();
    Vesk_hv_ksplit(hv, 64);
    store(hv, "a", Vesk_newSViv(1));
    // Starting an iteration gives the hash its auxiliary record, so the check after the undef has
    // something to find gone.
    Vesk_hv_iterinit(hv);
    Vesk_hv_undef(hv);
    EXPECT_EQ(HvARRAY(hv), nullptr);
    EXPECT_EQ(HvMAX(hv), 7u);
    EXPECT_FALSE(HvHAS_AUX(hv));
    EXPECT_EQ(fetch(hv, "a"), nullptr);
    // The hash must be usable again at once: the store allocates the default 8 buckets and not the
    // 64 it had before.
    store(hv, "b", Vesk_newSViv(2));
    EXPECT_EQ(HvMAX(hv), 7u);
    SvREFCNT_dec((SV*)hv);
}

/* ---- Iteration ----------------------------------------------------- */

namespace {
// Collects the keys in visiting order. The explicit length lets a key contain zero bytes, and the
// flags decide whether placeholders are visited too. It restarts the hash's one iterator, so it
// must not be called during another walk of the same hash.
std::vector<std::string> iterate(HV* hv, I32 flags = 0) {
    std::vector<std::string> out;
    Vesk_hv_iterinit(hv);
    while (HE* e = Vesk_hv_iternext_flags(hv, flags))
        out.emplace_back(HeKEY(e), HeKLEN(e));
    return out;
}
} // namespace

TEST_F(Containers, IterationVisitsEveryKeyThenStartsOver) {
    HV* hv = new_hv();
    // The result is the number of keys, 0 here and 3 after the stores. Even on an empty hash the
    // call creates the auxiliary record that holds the position.
    EXPECT_EQ(Vesk_hv_iterinit(hv), 0);
    EXPECT_TRUE(HvHAS_AUX(hv));
    for (const char* k : {"a", "b", "c"})
        store(hv, k, Vesk_newSViv(1));
    EXPECT_EQ(Vesk_hv_iterinit(hv), 3);
    std::set<std::string> seen;
    for (int i = 0; i < 3; i++) {
        HE* e = Vesk_hv_iternext_flags(hv, 0);
        ASSERT_NE(e, nullptr);
        seen.emplace(HeKEY(e), HeKLEN(e));
    }
    // Compared as a set because the order follows the buckets and not the order of the stores.
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Vesk_hv_iternext_flags(hv, 0), nullptr);
    // Reaching the end puts the bucket position back to -1, the state before the first step, and
    // that is why one more call begins a new walk.
    EXPECT_EQ(*Vesk_hv_riter_p(hv), -1);
    EXPECT_NE(Vesk_hv_iternext_flags(hv, 0), nullptr) << "the next call starts over";
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, IterationGivesNewestEntryOfABucketFirst) {
    HV* hv = new_hv();
    std::vector<std::string> keys = keys_in_bucket(7, 2, 2);
    store(hv, keys[0], Vesk_newSViv(1));
    store(hv, keys[1], Vesk_newSViv(2));
    // A new entry is linked in at the head of its chain, so of two keys in one bucket the one
    // stored later comes out first.
    EXPECT_EQ(iterate(hv), (std::vector<std::string>{keys[1], keys[0]}));
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, DeletingTheCurrentEntryIsDeferredUntilTheNextStep) {
    HV* hv = new_hv();
    std::vector<std::string> all;
    for (int i = 0; i < 20; i++) {
        all.push_back("e" + std::to_string(i));
        store(hv, all.back(), pv("v"));
    }
    std::set<std::string> seen;
    Vesk_hv_iterinit(hv);
    // Each round deletes the entry the iterator stands on. The key is gone for lookups and counts
    // at once, but the entry must outlive the delete because the next step reads its link to go
    // on.
    while (HE* e = Vesk_hv_iternext_flags(hv, 0)) {
        std::string k(HeKEY(e), HeKLEN(e));
        seen.insert(k);
        SV* v = hv_delete(hv, k.data(), (I32)k.size(), 0);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(HvLAZYDEL(hv));
        EXPECT_EQ(HeKLEN(e), (I32)k.size()) << "the entry is still alive";
    }
    EXPECT_EQ(seen.size(), all.size());
    // All the counts dropped at their deletes. The step that reached the end also freed the last
    // kept entry, so the mark for a pending free is off.
    EXPECT_EQ(HvKEYS(hv), 0u);
    EXPECT_FALSE(HvLAZYDEL(hv));
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, DeletingTheSuccessorOfADeferredEntryKeepsIterationSound) {
    HV* hv = new_hv();
    std::vector<std::string> keys = keys_in_bucket(7, 4, 3);
    for (const std::string& k : keys)
        store(hv, k, pv("v"));
    /* Chain order is keys[2], keys[1], keys[0]. */
    Vesk_hv_iterinit(hv);
    HE* e = Vesk_hv_iternext_flags(hv, 0);
    ASSERT_EQ(std::string(HeKEY(e), HeKLEN(e)), keys[2]);
    // The iterator stands on this entry, so it is unlinked but kept, and its link still leads to
    // keys[1].
    hv_delete(hv, keys[2].data(), (I32)keys[2].size(), G_DISCARD);
    // Removing keys[1] now has to correct the link in the kept entry as well as the chain.
    // Otherwise the next step would follow a pointer to a freed entry; with the correction it
    // arrives at keys[0].
    hv_delete(hv, keys[1].data(), (I32)keys[1].size(), G_DISCARD);
    HE* next = Vesk_hv_iternext_flags(hv, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(std::string(HeKEY(next), HeKLEN(next)), keys[0]);
    EXPECT_EQ(Vesk_hv_iternext_flags(hv, 0), nullptr);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, IteratorAccessorsCreateTheRecordOnlyWhenNeeded) {
    HV* hv = new_hv();
    // These three calls set what a hash without the record already reports: position -1, no
    // current entry and no name. So none of them needs to allocate.
    Vesk_hv_riter_set(hv, -1);
    Vesk_hv_eiter_set(hv, nullptr);
    Vesk_hv_name_set(hv, nullptr, 0, 0);
    EXPECT_FALSE(HvHAS_AUX(hv));
    // A position other than -1 has to be kept somewhere, so this call creates the record.
    Vesk_hv_riter_set(hv, 2);
    EXPECT_TRUE(HvHAS_AUX(hv));
    EXPECT_EQ(*Vesk_hv_riter_p(hv), 2);
    Vesk_hv_name_set(hv, "Foo", 3, 0);
    EXPECT_STREQ(HvNAME(hv), "Foo");
    Vesk_hv_name_set(hv, "Bar", 3, 0);
    EXPECT_STREQ(HvNAME(hv), "Bar");
    EXPECT_EQ(HvKEYS(VK_strtab), 1u) << "renaming unshares the old name";
    /* The record follows the buckets through a split. */
    for (int i = 0; i < 40; i++)
        store(hv, "n" + std::to_string(i), Vesk_newSViv(i));
    // The 40 stores make the bucket array grow several times, and the name must still be readable
    // afterwards.
    EXPECT_STREQ(HvNAME(hv), "Bar");
    Vesk_hv_name_set(hv, nullptr, 0, 0);
    EXPECT_EQ(error_of([] { Vesk_hv_iterinit(nullptr); }), "Bad hash.\n");
    // 0x80000000 is 2147483648, one more than a signed 32-bit length can hold. The check has to
    // come before the name is read, since "x" has nowhere near that many bytes.
    EXPECT_EQ(error_of([] { Vesk_hv_name_set((HV*)Vesk_sv_2mortal((SV*)new_hv()), "x", 0x80000000u, 0); }),
              "panic: hv name too long (2147483648).\n");
    SvREFCNT_dec((SV*)hv);
}

/* ---- Restricted hashes ---------------------------------------------- */

TEST_F(Containers, RestrictedHashKeepsDeletedKeysAsPlaceholders) {
    HV* hv = new_hv();
    store(hv, "a", Vesk_newSViv(1));
    store(hv, "b", Vesk_newSViv(2));
    store(hv, "c", Vesk_newSViv(3));
    EXPECT_EQ(Vesk_hv_placeholders_get(hv), 0);
    Vesk_hv_placeholders_set(hv, 0);
    EXPECT_EQ(SvMAGIC(hv), nullptr) << "a zero count attaches nothing";
    // The read-only flag is what restricts the hash: from here on the set of permitted keys is
    // fixed, and a delete keeps the key.
    SvREADONLY_on(hv);

    // Both deletes leave their entries in the buckets with a placeholder as the value. KEYS
    // therefore stays 3, and the keys in use are 3 - 2 = 1.
    EXPECT_NE(hv_delete(hv, "a", 1, 0), nullptr);
    EXPECT_EQ(hv_delete(hv, "b", 1, G_DISCARD), nullptr);
    EXPECT_EQ(HvKEYS(hv), 3u);
    EXPECT_EQ(Vesk_hv_placeholders_get(hv), 2);
    EXPECT_EQ(HvUSEDKEYS(hv), 1u);
    // A permitted key without a value gives nullptr quietly. Only a key the hash has never been
    // allowed makes a fetch die.
    EXPECT_EQ(fetch(hv, "a"), nullptr) << "a deleted key is still allowed";
    EXPECT_FALSE(exists(hv, "a"));
    EXPECT_FALSE(exists(hv, "zz")) << "exists never dies";
    EXPECT_EQ(hv_delete(hv, "a", 1, 0), nullptr) << "a second delete is quiet";

    // A plain walk passes over the placeholders; with the flag on the next line the walk visits
    // all three entries.
    EXPECT_EQ(iterate(hv), (std::vector<std::string>{"c"}));
    EXPECT_EQ(iterate(hv, HVi_WANTPLACEHOLDERS).size(), 3u);

    // The store is permitted because the placeholder kept the key. It reuses that entry, so the
    // placeholder count falls to 1 and no key is added.
    store(hv, "a", Vesk_newSViv(10));
    EXPECT_EQ(Vesk_hv_placeholders_get(hv), 1);
    EXPECT_EQ(SvIVX(fetch(hv, "a")), 10);

    // Removes the one placeholder left, "b", for good: KEYS goes from 3 to 2.
    Vesk_hv_clear_placeholders(hv);
    EXPECT_EQ(Vesk_hv_placeholders_get(hv), 0);
    EXPECT_NE(Vesk_mg_find((SV*)hv, VESK_MAGIC_rhash), nullptr) << "the entry stays, at 0";
    EXPECT_EQ(HvKEYS(hv), 2u);
    check_counts(hv);
    SvREADONLY_off(hv);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, RestrictedHashMessages) {
    HV* hv = new_hv();
    store(hv, "ro", Vesk_newSViv(1));
    // This flag is on the value and blocks its deletion. The one set on the hash below fixes the
    // set of keys; the two give different messages.
    SvREADONLY_on(fetch(hv, "ro"));
    store(hv, "rw", Vesk_newSViv(2));
    SvREADONLY_on(hv);
    // Each operation dies before it changes anything, so the cases can share one hash and do not
    // depend on their order.
    struct Case {
        std::function<void()> op;
        const char* message;
    } cases[] = {
        {[&] { fetch(hv, "nokey"); }, "Attempt to access disallowed key 'nokey' in a restricted hash.\n"},
        {[&] { store(hv, "nokey", &VK_sv_undef); },
         "Attempt to access disallowed key 'nokey' in a restricted hash.\n"},
        {[&] { hv_fetch(hv, "nokey", 5, 1); },
         "Attempt to access disallowed key 'nokey' in a restricted hash.\n"},
        {[&] { hv_delete(hv, "nokey", 5, 0); },
         "Attempt to delete disallowed key 'nokey' from a restricted hash.\n"},
        {[&] { hv_delete(hv, "ro", 2, 0); },
         "Attempt to delete readonly key 'ro' from a restricted hash.\n"},
        {[&] { Vesk_hv_clear(hv); }, "Attempt to delete readonly key 'ro' from a restricted hash.\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.op), c.message);
    /* The key buffer handed over with HEKf_FREEKEY becomes the message. */
    char* key = Vesk_savepv("owned");
    EXPECT_EQ(error_of([&] {
                  Vesk_hv_common(hv, nullptr, key, 5, HEKf_FREEKEY, HVa_VALSLOT, nullptr, 0);
              }),
              "Attempt to access disallowed key 'owned' in a restricted hash.\n");
    SvREADONLY_off(fetch(hv, "ro"));
    SvREADONLY_off(hv);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, ClearingRestrictedHashTurnsValuesIntoPlaceholders) {
    HV* hv = new_hv();
    store(hv, "a", Vesk_newSViv(1));
    store(hv, "b", Vesk_newSViv(2));
    SvREADONLY_on(hv);
    // The clear keeps the entries where they are, so the number of used buckets must not change
    // either.
    const STRLEN fill = HvFILL(hv);
    Vesk_hv_clear(hv);
    EXPECT_EQ(HvKEYS(hv), 2u);
    EXPECT_EQ(HvFILL(hv), fill);
    EXPECT_EQ(Vesk_hv_placeholders_get(hv), 2);
    EXPECT_EQ(fetch(hv, "a"), nullptr);
    // "b" is still a permitted key after the clear, so the store succeeds and turns its
    // placeholder back into a value.
    store(hv, "b", Vesk_newSViv(3)) ;
    EXPECT_EQ(SvIVX(fetch(hv, "b")), 3);
    SvREADONLY_off(hv);
    SvREFCNT_dec((SV*)hv);
}

/* ---- Teardown with hooks that store back ---------------------------- */

namespace {
// A free hook receives only the value and its magic entry, so the hash to write to and the number
// of stores left are passed through these globals. A test sets both before it stores a hooked
// value.
HV* g_target;
int g_restores;

// Declared ahead because the hook and the table refer to each other: the table names the hook, and
// the hook creates values that carry the table.
int S_store_back(SV* sv, MAGIC* mg);
MGVTBL store_back_vtbl = {nullptr, nullptr, nullptr, nullptr, S_store_back, nullptr, nullptr, nullptr};

// Each such value stores another of its kind when it is freed, until the counter reaches 0.
SV* value_that_stores_back() {
    SV* v = Vesk_newSViv(1);
    Vesk_sv_magicext(v, nullptr, VESK_MAGIC_ext, &store_back_vtbl, nullptr, 0);
    return v;
}

/* Runs when a value is freed, like a destructor that writes to the hash
 * being emptied. */
int S_store_back(SV* sv, MAGIC* mg) {
    // The counter drops before the store, so each new key has a number of its own: starting from
    // 3, the keys are back2, back1 and back0.
    if (g_restores > 0) {
        g_restores--;
        store(g_target, "back" + std::to_string(g_restores), value_that_stores_back());
    }
    return 0;
}
} // namespace

TEST_F(Containers, ClearRunsAgainWhenAFreedValueStoresBack) {
    HV* hv = new_hv();
    g_target = hv;
    // Freeing "a" stores back2 while the clear is still running. Freeing back2 stores back1, and
    // that one stores back0, whose hook finds the counter at 0 and adds nothing. The clear has to
    // look again until no entry is left.
    g_restores = 3;
    store(hv, "a", value_that_stores_back());
    store(hv, "b", Vesk_newSViv(2));
    Vesk_hv_clear(hv);
    EXPECT_EQ(g_restores, 0);
    EXPECT_EQ(HvKEYS(hv), 0u);
    EXPECT_EQ(HvFILL(hv), 0u);
    ASSERT_NE(HvARRAY(hv), nullptr) << "clear keeps the bucket array";
    store(hv, "c", Vesk_newSViv(3));
    EXPECT_EQ(SvIVX(fetch(hv, "c")), 3);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, ClearGivesUpOnValuesThatAlwaysStoreBack) {
    HV* hv = new_hv();
    g_target = hv;
    // A thousand stores are more than the clear is willing to follow, so it gives up with a panic
    // and does not go on for as long as values reappear.
    g_restores = 1000;
    store(hv, "a", value_that_stores_back());
    EXPECT_EQ(error_of([&] { Vesk_hv_clear(hv); }),
              "panic: hfreeentries failed to free hash - something is repeatedly re-creating "
              "entries.\n");
    // The counter must be 0 before the hash is released. Freeing the remaining hooked value would
    // otherwise start storing into the hash again during its teardown.
    g_restores = 0;
    SvREFCNT_dec((SV*)hv);
}

/* ---- Differential test against std::unordered_map ------------------- */

TEST_F(Containers, RandomHashOperationsMatchUnorderedMap) {
    HV* hv = new_hv();
    std::unordered_map<std::string, IV> model;
    // A fixed, nonzero start value makes each run go through the same steps.
    U64 rng = 0x243f6a8885a308d3ull;
    auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    for (int step = 0; step < 20000; step++) {
        // Only 700 different keys over 20000 steps, so stores often replace, deletes often
        // succeed, and lookups meet both present and absent keys.
        const std::string k = "key" + std::to_string(next() % 700);
        switch (next() % 6) {
        case 0:
        case 1: {
            const IV v = (IV)(next() % 100000);
            store(hv, k, Vesk_newSViv(v));
            model[k] = v;
            break;
        }
        case 2: {
            SV* v = fetch(hv, k);
            auto it = model.find(k);
            ASSERT_EQ(v != nullptr, it != model.end()) << k;
            if (v) {
                ASSERT_EQ(SvIVX(v), it->second);
            }
            break;
        }
        case 3: {
            // The value comes back as a temporary. The test releases these in batches every 1000
            // steps, and no step keeps a pointer to one.
            SV* v = hv_delete(hv, k.data(), (I32)k.size(), 0);
            auto it = model.find(k);
            ASSERT_EQ(v != nullptr, it != model.end()) << k;
            if (v) {
                ASSERT_EQ(SvIVX(v), it->second);
                model.erase(it);
            }
            break;
        }
        case 4:
            ASSERT_EQ(exists(hv, k), model.count(k) == 1) << k;
            break;
        case 5:
            // One in 50 of these steps makes a full walk, as it is much dearer than the others.
            if (next() % 50 == 0) {
                /* A full walk, deleting about a third of the keys as it goes. */
                std::map<std::string, IV> seen;
                Vesk_hv_iterinit(hv);
                while (HE* e = Vesk_hv_iternext_flags(hv, 0)) {
                    std::string key(HeKEY(e), HeKLEN(e));
                    // emplace reports false for a key that is already in the map, so an entry
                    // visited twice fails here. The value is read before the delete below can
                    // release it.
                    ASSERT_TRUE(seen.emplace(key, SvIVX(HeVAL(e))).second) << "twice: " << key;
                    if (next() % 3 == 0) {
                        hv_delete(hv, key.data(), (I32)key.size(), G_DISCARD);
                        model.erase(key);
                    }
                }
                // A visited key was either deleted on the way and is gone from the model, or it
                // must have shown the model's value.
                for (auto& [key, v] : seen)
                    ASSERT_TRUE(model.count(key) == 0 || model[key] == v);
            }
            break;
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(HvKEYS(hv), model.size());
            check_counts(hv);
            free_tmps();
        }
    }
    ASSERT_EQ(HvKEYS(hv), model.size());
    for (auto& [k, v] : model)
        ASSERT_EQ(SvIVX(fetch(hv, k)), v);
    SvREFCNT_dec((SV*)hv);
}

/* ---- Smaller entry points ------------------------------------------- */

TEST_F(Containers, PresizingCarriesTheAuxRecordAlong) {
    HV* hv = new_hv();
    Vesk_hv_name_set(hv, "Pkg", 3, 0);
    for (int i = 0; i < 5; i++)
        store(hv, "p" + std::to_string(i), Vesk_newSViv(i));
    // 1000 is rounded up to 1024 buckets. The larger array must bring the auxiliary record with
    // it, so the name is kept and the iterator still reports its starting position of -1.
    Vesk_hv_ksplit(hv, 1000);
    EXPECT_EQ(HvMAX(hv), 1023u);
    EXPECT_STREQ(HvNAME(hv), "Pkg");
    EXPECT_EQ(*Vesk_hv_riter_p(hv), -1);
    EXPECT_EQ(iterate(hv).size(), 5u);
    check_counts(hv);
    Vesk_hv_name_set(hv, nullptr, 0, 0);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, KeyFlagsMarkIsDroppedWhenTheHashEmpties) {
    HV* hv = new_hv();
    hv_store(hv, "\xc3\xa9", -2, Vesk_newSViv(1), 0);
    EXPECT_TRUE(HvHASKFLAGS(hv));
    // This removes the only key. With no entries left the mark for flagged keys has nothing to
    // describe and must go off.
    hv_delete(hv, "\xc3\xa9", -2, G_DISCARD);
    EXPECT_EQ(HvKEYS(hv), 0u);
    EXPECT_FALSE(HvHASKFLAGS(hv));
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, DelayedFreeKeepsTheValueUntilTemporariesGo) {
    HV* hv = new_hv();
    SV* v = pv("kept");
    store(hv, "k", v);
    // The test unlinks the entry itself, so it needs the address of the bucket: the low bits of
    // the entry's hash select it. The entry is the only one in the hash and thus the head of its
    // chain.
    HE** bucket = &HvARRAY(hv)[HeHASH(hv_fetch_ent(hv, Vesk_sv_2mortal(pv("k")), 0, 0)) & HvMAX(hv)];
    HE* entry = *bucket;
    *bucket = HeNEXT(entry);
    // The function called next only disposes of an entry. Both counters have to be lowered here,
    // as the unlinking bypassed the normal delete.
    HvKEYS(hv)--;
    HvFILL(hv)--;
    Vesk_hv_delayfree_ent(hv, entry);
    EXPECT_EQ(str(v), "kept") << "still alive as a temporary";
    EXPECT_TRUE(SvTEMP(v));
    // A null entry is accepted and changes nothing.
    Vesk_hv_free_ent(hv, nullptr);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, CreateAndPushMakesTheArrayOnFirstUse) {
    AV* av = nullptr;
    // The address of the pointer is passed so that the call can create the array and store it
    // there. The second call finds the array and only appends.
    Vesk_av_create_and_push(&av, Vesk_newSViv(1));
    ASSERT_NE(av, nullptr);
    Vesk_av_create_and_push(&av, Vesk_newSViv(2));
    // Returns the slot of the new first element. The array then holds 0, 1, 2, so FILL is 2 and
    // index 2 reads the value pushed second.
    SV** first = Vesk_av_create_and_unshift_one(&av, Vesk_newSViv(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SvIVX(*first), 0);
    EXPECT_EQ(AvFILLp(av), 2);
    EXPECT_EQ(SvIVX(AvARRAY(av)[2]), 2);
    AV* other = nullptr;
    Vesk_av_create_and_unshift_one(&other, Vesk_newSViv(5));
    EXPECT_EQ(SvIVX(AvARRAY(other)[0]), 5);
    SvREFCNT_dec((SV*)other);
    SvREFCNT_dec((SV*)av);
}

TEST_F(Containers, KeyValuesFromIterationFindTheirEntriesElsewhere) {
    HV* a = new_hv();
    HV* b = new_hv();
    for (const char* k : {"alpha", "beta"}) {
        store(a, k, Vesk_newSViv(1));
        store(b, k, Vesk_newSViv(2));
    }
    // The same three characters go into one hash as five bytes of UTF-8 and into the other as
    // three single bytes. Both are stored in the one-byte form, and the entry in the first hash is
    // marked as downgraded. The key below has no one-byte form and stays UTF-8 in both.
    hv_store(a, "\xc3\xa9t\xc3\xa9", -5, Vesk_newSViv(1), 0);
    hv_store(b, "\xe9t\xe9", 3, Vesk_newSViv(2), 0);
    hv_store(a, "\xe2\x82\xac", -3, Vesk_newSViv(1), 0);
    hv_store(b, "\xe2\x82\xac", -3, Vesk_newSViv(2), 0);
    int found = 0;
    Vesk_hv_iterinit(a);
    while (HE* e = Vesk_hv_iternext_flags(a, 0)) {
        // The key value must carry what the entry's flags say about its encoding. Looked up in the
        // other hash it then has to reach the entry with the value 2, whichever form that key was
        // stored from.
        SV* key = Vesk_hv_iterkeysv(e);
        HE* other = hv_fetch_ent(b, key, 0, 0);
        ASSERT_NE(other, nullptr) << std::string(HeKEY(e), HeKLEN(e));
        EXPECT_EQ(SvIVX(HeVAL(other)), 2);
        found++;
    }
    // Two plain keys, the downgraded one and the one that stays UTF-8.
    EXPECT_EQ(found, 4);
    SvREFCNT_dec((SV*)a);
    SvREFCNT_dec((SV*)b);
}

TEST_F(Containers, FetchFromATiedHashLendsAPooledEntryToTheProxy) {
    HV* hv = (HV*)Vesk_sv_2mortal(Vesk_newSV_type(SVt_PVHV));
    SV* tie_obj = Vesk_sv_2mortal(Vesk_newSViv(0));
    Vesk_sv_magic((SV*)hv, tie_obj, VESK_MAGIC_tied, nullptr, 0);
    ASSERT_TRUE(SvRMAGICAL(hv));
    HE* he = hv_fetch_ent(hv, Vesk_sv_2mortal(pv("key")), 0, 0);
    ASSERT_NE(he, nullptr);
    // This length marks an entry whose key is a value and not a run of bytes, so it has to be read
    // with HeKEY_sv.
    EXPECT_EQ(HeKLEN(he), HEf_SVKEY);
    EXPECT_EQ(str(HeKEY_sv(he)), "key");
    // The entry's value is a proxy of the hash kind, 'T', where a tied array gives 't'. It carries
    // the tie object, so later access can be passed on to it.
    SV* elem = HeVAL(he);
    EXPECT_EQ(SvTYPE(elem), SVt_PVLV);
    EXPECT_EQ(LvTYPE(elem), 'T');
    MAGIC* mg = Vesk_mg_find(elem, VESK_MAGIC_tiedelem);
    ASSERT_NE(mg, nullptr);
    EXPECT_EQ(mg->mg_obj, tie_obj);
    EXPECT_EQ(HvARRAY(hv), nullptr) << "a tied hash keeps nothing itself";
    /* Freeing the proxy puts the entry in the pool; teardown empties it. */
    free_tmps();
    // The pool now begins with the very entry the fetch returned, so he must not be used as a
    // result any more.
    EXPECT_EQ(VK_hv_fetch_ent_mh, he);
    Vesk_free_tied_hv_pool();
    EXPECT_EQ(VK_hv_fetch_ent_mh, nullptr);
}

TEST_F(Containers, PlaceholderStoredIntoAnUnrestrictedHashIsNotHandedBackAfterASplit) {
    HV* hv = new_hv();
    for (U32 b = 0; b < 8; b++)
        store(hv, keys_in_bucket(7, b, 1)[0], Vesk_newSViv(b));
    (void)Vesk_hv_placeholders_p(hv);  /* the count's magic entry, at 0 */
    // The second key for bucket 5, which already holds one, so the insert collides and takes the
    // key count to 9, above MAX 7.
    const std::string k = keys_in_bucket(7, 5, 2)[1];
    /* The ninth key collides and splits; the split drops placeholders. */
    EXPECT_EQ(hv_store(hv, k.data(), (I32)k.size(), &VK_sv_placeholder, 0), nullptr);
    // The split happened during the store and dropped the new entry with its placeholder. KEYS is
    // therefore back at 8, and the store has to return nullptr, because a pointer to the entry's
    // value slot would refer to freed memory.
    EXPECT_EQ(HvMAX(hv), 15u);
    EXPECT_EQ(HvKEYS(hv), 8u);
    EXPECT_EQ(Vesk_hv_placeholders_get(hv), 0);
    check_counts(hv);
    SvREFCNT_dec((SV*)hv);
}

TEST_F(Containers, RestrictedRehashedHashIsNotMistakenForASharedString) {
    HV* hv = new_hv();
    Vesk_hv_ksplit(hv, 64);
    std::vector<std::string> keys = keys_in_bucket(127, 17, 16, "r");
    // Sixteen keys that agree in their low 7 bits stay in one chain through the split, which is
    // what switches the hash to the second seed.
    for (const std::string& k : keys)
        store(hv, k, Vesk_newSViv(1));
    ASSERT_TRUE(HvREHASH(hv));
    SvREADONLY_on(hv);
    // On a restricted hash the delete leaves a placeholder, and the count of placeholders is kept
    // in a magic entry. That gives the hash the magic flag that the dispatch below needs in order
    // to do anything.
    hv_delete(hv, keys[0].data(), (I32)keys[0].size(), G_DISCARD);
    ASSERT_TRUE(SvRMAGICAL(hv));
    /* READONLY plus REHASH is READONLY plus FAKE: a magic dispatch must
     * leave the bucket array alone. */
    Vesk_mg_clear((SV*)hv);
    ASSERT_NE(HvARRAY(hv), nullptr);
    // The other keys must still be found, so the dispatch has left the entries alone as well as
    // the array.
    EXPECT_NE(fetch(hv, keys[1]), nullptr);
    SvREADONLY_off(hv);
    SvREFCNT_dec((SV*)hv);
}

/* The sdbm page format and key hash on their own: offsets, room, deletion,
 * splitting by a hash bit and the checks made on a page read from a file. */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "../../ext/SimpleTie/sdbm.h"

namespace {

// A page is an array of 16-bit numbers growing up from the front and pair data growing down from
// the end. Number 0 counts the offsets, two for each pair: the start of its key, then of its
// value. Page is copied by value, so a test can damage a copy.
struct Page {
    alignas(8) char b[SDBM_PAGE_SIZE] = {};
    // memcpy reads the number without treating the char array as int16_t objects.
    int ino(int j) const {
        int16_t v;
        memcpy(&v, b + 2 * j, 2);
        return v;
    }
    // Writes numbers straight into the table, for tables that sdbm__chkpage has to refuse.
    void set_ino(int j, int v) {
        const int16_t s = (int16_t)v;
        memcpy(b + 2 * j, &s, 2);
    }
    void put(const std::string& k, const std::string& v) {
        // There is no sdbm__fitpair check before this, so a test must keep its pairs within the
        // page.
        sdbm__putpair(b, {k.data(), (int32_t)k.size()}, {v.data(), (int32_t)v.size()});
    }
    std::string get(const std::string& k) const {
        const datum d = sdbm__getpair(b, {k.data(), (int32_t)k.size()});
        return d.dptr ? std::string(d.dptr, (size_t)d.dsize) : std::string("<none>");
    }
    std::string key(int p) const {
        const datum d = sdbm__getnkey(b, p);
        return d.dptr ? std::string(d.dptr, (size_t)d.dsize) : std::string("<none>");
    }
};

datum D(const std::string& s) { return {s.data(), (int32_t)s.size()}; }

uint64_t plain_hash(const std::string& s) {
    uint64_t h = 0;
    // The plain form that sdbm_hash is compared with. Each byte is sign-extended before it is
    // added, and the arithmetic wraps at 2^64.
    for (char c : s)
        h = h * 65599 + (uint64_t)(int64_t)(signed char)c;
    return h;
}

TEST(SdbmPage, OnePairLiesAtTheEndOfThePage) {
    Page p;
    p.put("ab", "xyz");
    // The 2-byte key starts at 1024 - 2 = 1022 and its 3-byte value just below, at 1022 - 3 =
    // 1019.
    EXPECT_EQ(p.ino(0), 2);
    EXPECT_EQ(p.ino(1), 1022);
    EXPECT_EQ(p.ino(2), 1019);
    EXPECT_EQ(std::string(p.b + 1019, 5), "xyzab");
    EXPECT_EQ(p.get("ab"), "xyz");
}

TEST(SdbmPage, AnEmptyPageFitsAPairOf1018BytesAndNotOf1019) {
    Page p;
    // The count takes 2 bytes and the two offsets of the pair 4, which leaves 1024 - 6 = 1018.
    EXPECT_TRUE(sdbm__fitpair(p.b, 1018));
    EXPECT_FALSE(sdbm__fitpair(p.b, 1019));
    p.put(std::string(10, 'k'), std::string(1008, 'v'));
    EXPECT_EQ(sdbm__chkpage(p.b), 1);
    EXPECT_FALSE(sdbm__fitpair(p.b, 0));   /* no byte left for two more offsets */
}

TEST(SdbmPage, DeletingTheFirstOfThreePairsMovesTheOthersUp) {
    Page p;
    p.put("one", "111");
    p.put("two", "2222");
    p.put("three", "33333");
    // Before the delete "two" lies at 1015 with its value at 1011. The 6 bytes of "one" and "111"
    // are closed up, so these move to 1021 and 1017, and the pairs are renumbered from 1.
    ASSERT_EQ(sdbm__delpair(p.b, D("one")), 1);
    EXPECT_EQ(p.ino(0), 4);
    EXPECT_EQ(p.key(1), "two");
    EXPECT_EQ(p.key(2), "three");
    EXPECT_EQ(p.key(3), "<none>");
    EXPECT_EQ(p.ino(1), 1024 - 3);   /* "two" now ends the page */
    EXPECT_EQ(p.get("two"), "2222");
    EXPECT_EQ(p.get("three"), "33333");
    EXPECT_EQ(p.get("one"), "<none>");
    EXPECT_EQ(sdbm__chkpage(p.b), 1);
    EXPECT_EQ(sdbm__delpair(p.b, D("one")), 0);
    /* The last pair only shrinks the table. */
    ASSERT_EQ(sdbm__delpair(p.b, D("three")), 1);
    EXPECT_EQ(p.ino(0), 2);
    EXPECT_EQ(p.get("two"), "2222");
}

TEST(SdbmPage, APrefixOfAKeyIsADifferentKey) {
    Page p;
    // The longer key comes first, so a search that compared only the bytes of the shorter key
    // would stop at the wrong pair.
    p.put("abc", "long");
    p.put("ab", "short");
    p.put("", "empty");
    EXPECT_EQ(p.get("ab"), "short");
    EXPECT_EQ(p.get("abc"), "long");
    EXPECT_EQ(p.get(""), "empty");
    EXPECT_EQ(p.get("a"), "<none>");
    EXPECT_EQ(sdbm__exipair(p.b, D("abcd")), 0);
    EXPECT_EQ(sdbm__duppair(p.b, D("abc")), 1);
}

TEST(SdbmPage, SplitMovesThePairsWhoseHashHasTheBit) {
    for (uint64_t bit : {1u, 2u}) {
        Page p, twin;
        p.put("a", "1");      /* hash 97: bit 1 set, bit 2 clear */
        p.put("abc", "3");    /* hash 417419622498: bit 1 clear, bit 2 set */
        sdbm__splpage(p.b, twin.b, bit);
        // The pair whose hash has the bit goes to the twin: "a" for bit 1, "abc" for bit 2. The
        // other stays in p.
        const Page& with_a = bit == 1 ? twin : p;
        const Page& with_abc = bit == 1 ? p : twin;
        EXPECT_EQ(with_a.get("a"), "1") << bit;
        EXPECT_EQ(with_a.get("abc"), "<none>") << bit;
        EXPECT_EQ(with_abc.get("abc"), "3") << bit;
        EXPECT_EQ(with_abc.ino(0), 2) << bit;
    }
}

TEST(SdbmPage, SplitKeepsTheOrderOfEachHalf) {
    Page p, twin;
    std::string keys[8];
    for (int i = 0; i < 8; i++) {
        keys[i] = "key" + std::to_string(i);
        p.put(keys[i], "v");
    }
    sdbm__splpage(p.b, twin.b, 1);
    for (const Page* half : {&p, &twin}) {
        // The digit in each key is its insertion number, so order is kept if the digits rise
        // within each half.
        int last = -1;
        for (int n = 1; half->key(n) != "<none>"; n++) {
            const int i = half->key(n)[3] - '0';
            EXPECT_GT(i, last);
            EXPECT_EQ((sdbm_hash(keys[i].data(), 4) & 1) != 0, half == &twin);
            last = i;
        }
    }
}

TEST(SdbmPage, CheckRefusesTablesThatDoNotDescribeThePage) {
    Page p;
    EXPECT_EQ(sdbm__chkpage(p.b), 1);
    p.put("k1", "v1");
    p.put("k2", "v2");
    ASSERT_EQ(sdbm__chkpage(p.b), 1);
    Page neg = p;
    neg.set_ino(0, -2);
    EXPECT_EQ(sdbm__chkpage(neg.b), 0);
    Page big = p;
    // The number is even, so it is the size that is refused: 514 offsets and the count would need
    // 1030 bytes.
    big.set_ino(0, 514);
    EXPECT_EQ(sdbm__chkpage(big.b), 0);
    Page rising = p;
    // Here k1 starts at 1022, v1 at 1020 and k2 at 1018. Making it 1021 breaks the rule that
    // offsets fall from one entry to the next.
    rising.set_ino(3, rising.ino(2) + 1);   /* second key starts above the first value */
    EXPECT_EQ(sdbm__chkpage(rising.b), 0);
    Page odd = p;
    odd.set_ino(0, 3);
    EXPECT_EQ(sdbm__chkpage(odd.b), 0);
    Page into_table = p;
    // Four offsets and the count fill bytes 0 to 9, so a value starting at 4 would lie inside the
    // table.
    into_table.set_ino(4, 4);   /* a value reaching down over the table */
    EXPECT_EQ(sdbm__chkpage(into_table.b), 0);
}

TEST(SdbmHash, KnownValues) {
    EXPECT_EQ(sdbm_hash("a", 1), 97u);
    // Worked out: 97 * 65599 + 98 = 6363201.
    EXPECT_EQ(sdbm_hash("ab", 2), 6363201u);
    EXPECT_EQ(sdbm_hash("abc", 3), 417419622498u);
    // The byte 0xE9 is -23 as a signed char.
    EXPECT_EQ(sdbm_hash("\xE9", 1), UINT64_MAX - 22);   /* 2^64 - 23 */
    EXPECT_EQ(sdbm_hash("", 0), 0u);
    EXPECT_EQ(sdbm_hash("abc", -1), 0u);
}

TEST(SdbmHash, HighBytesCountAsNegative) {
    const std::string s = "\x80\xff\x7f";
    uint64_t unsigned_reading = 0;
    for (unsigned char c : s)
        unsigned_reading = unsigned_reading * 65599 + c;
    EXPECT_EQ(sdbm_hash(s.data(), 3), plain_hash(s));
    EXPECT_NE(sdbm_hash(s.data(), 3), unsigned_reading);
}

TEST(SdbmHash, UnrolledLoopEqualsThePlainOne) {
    std::string s;
    uint32_t x = 12345;
    // The string is hashed before it grows, so each length from 0 to 40 is tried, with whatever
    // remainder an unrolled loop leaves over.
    for (int len = 0; len <= 40; len++) {
        EXPECT_EQ(sdbm_hash(s.data(), (int32_t)s.size()), plain_hash(s)) << len;
        // A fixed generator gives the same bytes in each run, high ones included.
        x = x * 1103515245 + 12345;
        s.push_back((char)(x >> 16));
    }
}

}  // namespace

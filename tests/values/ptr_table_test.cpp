/* The pointer table: one entry per key with the last value stored, growth
 * only on a collision once the count passes the mask, lookups that survive
 * splits, and clearing that gives the entries back to the free list. */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

#include "vesk.h"

namespace {

/* Keys base + 8i for i below 512 fall in 512 different buckets: the
 * shifted copies of such an address only mix bits the mask drops. */
constexpr uintptr_t SPREAD_BASE = uintptr_t(1) << 30;
const void* spread_key(unsigned i) { return (const void*)(SPREAD_BASE + 8 * uintptr_t(i)); }
void* value_of(unsigned i) { return (void*)(uintptr_t(0x1000) + i); }

/* Every entry sits in the bucket its key hashes to under the current mask. */
void expect_well_placed(const ptr_table* tbl) {
    UV count = 0;
    for (UV b = 0; b <= tbl->max; b++) {
        for (const ptr_table_entry* e = tbl->ary[b]; e; e = e->next) {
            const UV p = (UV)(uintptr_t)e->key;
            EXPECT_EQ(((p >> 3) ^ (p >> 10) ^ (p >> 20)) & tbl->max, b);
            count++;
        }
    }
    EXPECT_EQ(count, tbl->items);
}

TEST(PtrTable, StoringAKeyAgainKeepsOneEntryWithTheLastValue) {
    ptr_table* tbl = Vesk_ptr_table_new();
    EXPECT_EQ(tbl->max, 511u);
    EXPECT_EQ(tbl->items, 0u);
    int a = 0;
    EXPECT_EQ(Vesk_ptr_table_fetch(tbl, &a), nullptr) << "an absent key";
    Vesk_ptr_table_store(tbl, &a, value_of(1));
    Vesk_ptr_table_store(tbl, &a, value_of(2));
    EXPECT_EQ(tbl->items, 1u);
    EXPECT_EQ(Vesk_ptr_table_fetch(tbl, &a), value_of(2));
    /* a stored null reads back like an absent key, but is an entry */
    int b = 0;
    Vesk_ptr_table_store(tbl, &b, nullptr);
    EXPECT_EQ(Vesk_ptr_table_fetch(tbl, &b), nullptr);
    EXPECT_EQ(tbl->items, 2u);
    Vesk_ptr_table_free(tbl);
}

TEST(PtrTable, GrowsOnlyWhenACollisionMeetsACountAboveTheMask) {
    ptr_table* tbl = Vesk_ptr_table_new();
    for (unsigned i = 0; i < 512; i++)
        Vesk_ptr_table_store(tbl, spread_key(i), value_of(i));
    EXPECT_EQ(tbl->items, 512u);
    EXPECT_EQ(tbl->max, 511u) << "512 keys in 512 buckets never collide";
    /* the next key lands in an occupied bucket */
    Vesk_ptr_table_store(tbl, spread_key(512), value_of(512));
    EXPECT_EQ(tbl->max, 1023u);
    EXPECT_EQ(tbl->items, 513u);
    for (unsigned i = 0; i <= 512; i++)
        EXPECT_EQ(Vesk_ptr_table_fetch(tbl, spread_key(i)), value_of(i)) << i;
    expect_well_placed(tbl);
    Vesk_ptr_table_free(tbl);
}

TEST(PtrTable, AgreesWithAMapThroughManySplits) {
    ptr_table* tbl = Vesk_ptr_table_new();
    std::unordered_map<const void*, void*> model;
    std::mt19937_64 gen(1125);
    /* Keys that look like arena addresses: 24-byte steps in a few regions,
     * many stored more than once. */
    for (int n = 0; n < 20000; n++) {
        const uintptr_t region = (gen() % 4) << 24;
        const void* key = (const void*)(0x7f0000000000 + region + 24 * (gen() % 6000));
        void* value = (void*)(uintptr_t)gen();
        Vesk_ptr_table_store(tbl, key, value);
        model[key] = value;
    }
    EXPECT_EQ(tbl->items, model.size());
    EXPECT_GT(tbl->max, 511u);
    EXPECT_EQ(tbl->max & (tbl->max + 1), 0u) << "the bucket count stays a power of two";
    for (const auto& [key, value] : model)
        ASSERT_EQ(Vesk_ptr_table_fetch(tbl, key), value);
    expect_well_placed(tbl);
    Vesk_ptr_table_free(tbl);
}

TEST(PtrTable, ClearingEmptiesAtTheCurrentSizeAndRecyclesTheEntries) {
    ptr_table* tbl = Vesk_ptr_table_new();
    for (unsigned i = 0; i <= 512; i++)
        Vesk_ptr_table_store(tbl, spread_key(i), value_of(i));
    ASSERT_EQ(tbl->max, 1023u);
    Vesk_ptr_table_clear(tbl);
    EXPECT_EQ(tbl->items, 0u);
    EXPECT_EQ(tbl->max, 1023u) << "the table never shrinks";
    for (UV b = 0; b <= tbl->max; b++)
        ASSERT_EQ(tbl->ary[b], nullptr);
    EXPECT_EQ(Vesk_ptr_table_fetch(tbl, spread_key(3)), nullptr);
    /* the freed entries are the next ones handed out */
    void* const next_free = VK_body_roots[SVt_IV];
    ASSERT_NE(next_free, nullptr);
    Vesk_ptr_table_store(tbl, spread_key(7), value_of(70));
    EXPECT_EQ((void*)tbl->ary[7], next_free);
    EXPECT_EQ(Vesk_ptr_table_fetch(tbl, spread_key(7)), value_of(70));
    EXPECT_EQ(tbl->items, 1u);
    Vesk_ptr_table_free(tbl);
}

TEST(PtrTable, NullTablesAreLeftAlone) {
    Vesk_ptr_table_clear(nullptr);
    Vesk_ptr_table_free(nullptr);
    ptr_table* tbl = Vesk_ptr_table_new();
    Vesk_ptr_table_clear(tbl);  // nothing stored yet
    EXPECT_EQ(tbl->items, 0u);
    Vesk_ptr_table_free(tbl);
}

}  // namespace

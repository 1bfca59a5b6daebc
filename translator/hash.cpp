/* transawk: chained hash table from text keys to string cells.
 *
 * Invariant: an entry sits in bucket (hash & max); fill is the number of
 * buckets whose chain is not empty.  A split moves to the new upper half
 * exactly the entries whose hash has the new mask bit set. */
#include "hash.h"

#include "util.h"

#include <cstring>

/* Buckets of a fresh table, minus one (the bucket mask). */
constexpr int HASH_INITIAL_MAX = 7;
/* A table splits when more than this percentage of its buckets is in use. */
constexpr int HASH_FILL_PERCENT = 60;

/* Per-position multipliers of the key hash: sixteen primes falling from 61
 * to 1, repeated to cover 128 positions. */
static constexpr signed char coeff[128] = {
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7, 3, 1,
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7, 3, 1,
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7, 3, 1,
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7, 3, 1,
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7, 3, 1,
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7, 3, 1,
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7, 3, 1,
    61, 59, 53, 47, 43, 41, 37, 31, 29, 23, 17, 13, 11, 7, 3, 1,
};

/* h = 5h + 5 c coeff[i] over the key's bytes taken as signed, wrapping at
 * 32 bits. */
uint32_t hash_key(const char *key)
{
    uint32_t hash = 0;
    for (int i = 0; key[i]; i++) {
        int32_t c = static_cast<signed char>(key[i]);
        hash = hash * 5 + static_cast<uint32_t>(5 * c * coeff[i & 127]);
    }
    return hash;
}

HashTbl *hnew()
{
    HashTbl *tb = static_cast<HashTbl *>(safemalloc(sizeof(HashTbl)));
    size_t bytes = sizeof(HashEntry *) * (HASH_INITIAL_MAX + 1);
    tb->buckets = static_cast<HashEntry **>(safemalloc(bytes));
    memset(tb->buckets, 0, bytes);
    tb->max = HASH_INITIAL_MAX;
    tb->fill = 0;
    hiterinit(tb);
    return tb;
}

StrCell *hfetch(HashTbl *tb, const char *key)
{
    if (!tb)
        return nullptr;
    uint32_t hash = hash_key(key);
    for (HashEntry *entry = tb->buckets[hash & tb->max]; entry; entry = entry->next)
        if (entry->hash == hash && strcmp(entry->key, key) == 0)
            return entry->value;
    return nullptr;
}

int hstore(HashTbl *tb, const char *key, StrCell *value)
{
    if (!tb)
        return 0;
    uint32_t hash = hash_key(key);
    HashEntry **slot = &tb->buckets[hash & tb->max];
    for (HashEntry *entry = *slot; entry; entry = entry->next) {
        if (entry->hash == hash && strcmp(entry->key, key) == 0) {
            str_free(entry->value);
            entry->value = value;
            return 1;
        }
    }
    HashEntry *entry = static_cast<HashEntry *>(safemalloc(sizeof(HashEntry)));
    entry->key = savestr(key);
    entry->value = value;
    entry->hash = hash;
    entry->next = *slot;
    if (!*slot) {
        tb->fill++;
        if (100 * tb->fill / (tb->max + 1) > HASH_FILL_PERCENT) {
            *slot = entry;
            hsplit(tb);
            return 0;
        }
    }
    *slot = entry;
    return 0;
}

void hsplit(HashTbl *tb)
{
    int oldsize = tb->max + 1;
    int newsize = oldsize * 2;
    tb->buckets = static_cast<HashEntry **>(
        saferealloc(tb->buckets, sizeof(HashEntry *) * static_cast<size_t>(newsize)));
    memset(&tb->buckets[oldsize], 0, sizeof(HashEntry *) * static_cast<size_t>(oldsize));
    tb->max = newsize - 1;
    for (int i = 0; i < oldsize; i++) {
        HashEntry **link = &tb->buckets[i];
        if (!*link)
            continue;
        while (HashEntry *entry = *link) {
            if (static_cast<int>(entry->hash & static_cast<uint32_t>(tb->max)) != i) {
                *link = entry->next;
                HashEntry **dest = &tb->buckets[i + oldsize];
                if (!*dest)
                    tb->fill++;
                entry->next = *dest;
                *dest = entry;
            }
            else
                link = &entry->next;
        }
        if (!tb->buckets[i])
            tb->fill--;
    }
}

int hiterinit(HashTbl *tb)
{
    tb->riter = -1;
    tb->eiter = nullptr;
    return tb->fill;
}

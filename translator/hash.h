/* transawk: chained hash table from text keys to string cells.
 *
 * Used for the symbol table and the table of function parameters.  The
 * bucket count is always a power of two (max + 1); fill counts non-empty
 * buckets and the table doubles when more than 60% of them are in use. */
#ifndef TRANSAWK_HASH_H
#define TRANSAWK_HASH_H

#include "str.h"

#include <cstdint>

struct HashEntry {
    HashEntry *next;
    char *key;
    StrCell *value;
    uint32_t hash;
};

struct HashTbl {
    HashEntry **buckets;
    int max;
    int fill;
    int riter;
    HashEntry *eiter;
};

HashTbl *hnew();
StrCell *hfetch(HashTbl *tb, const char *key);
int hstore(HashTbl *tb, const char *key, StrCell *value);
void hsplit(HashTbl *tb);
int hiterinit(HashTbl *tb);

uint32_t hash_key(const char *key);

#endif

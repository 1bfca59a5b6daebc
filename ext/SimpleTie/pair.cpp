/* pair.cpp: one sdbm page and the operations on it in memory.
 *
 * A page is 1024 bytes. ino[0] = n counts the entries of the offset table
 * that follows it (two per pair); ino[2p-1] is where the key of pair p
 * starts and ino[2p] where its value starts. Keys and values are packed
 * downward from the end of the page, the first pair's key last, so the
 * offsets decrease along the table and each string ends where the
 * previous one starts (the first key at 1024). Free space lies between
 * the table and the lowest string. */
#include "sdbm.h"
#include <cstring>

/* Each new pair takes two offset entries of two bytes. */
constexpr int PAIR_ENTRY_BYTES = 4;

static inline int S_ino(const char* page, int j) {
    int16_t v;
    memcpy(&v, page + 2 * j, sizeof v);
    return v;
}

static inline void S_set_ino(char* page, int j, int value) {
    const int16_t v = (int16_t)value;
    memcpy(page + 2 * j, &v, sizeof v);
}

int sdbm__page_entries(const char* page) {
    return S_ino(page, 0);
}

/* Free bytes between the offset table and the lowest string. */
static int S_free_bytes(const char* page) {
    const int n = S_ino(page, 0);
    const int off = n > 0 ? S_ino(page, n) : SDBM_PAGE_SIZE;
    return off - 2 * (n + 1);
}

bool sdbm__fitpair(const char* page, int32_t need) {
    return (int64_t)need + PAIR_ENTRY_BYTES <= S_free_bytes(page);
}

void sdbm__putpair(char* page, datum key, datum val) {
    const int n = S_ino(page, 0);
    int off = n > 0 ? S_ino(page, n) : SDBM_PAGE_SIZE;
    off -= key.dsize;
    if (key.dsize)
        memcpy(page + off, key.dptr, (size_t)key.dsize);
    S_set_ino(page, n + 1, off);
    off -= val.dsize;
    if (val.dsize)
        memcpy(page + off, val.dptr, (size_t)val.dsize);
    S_set_ino(page, n + 2, off);
    S_set_ino(page, 0, n + 2);
}

int seepair(const char* page, int n, const char* key, int32_t size) {
    int off = SDBM_PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
        const int start = S_ino(page, i);
        /* Keys of one database tend to share a prefix and differ at the
         * end: the last byte settles most mismatches without a compare. */
        if (size == off - start &&
            (size == 0 || (key[size - 1] == page[start + size - 1] &&
                           memcmp(key, page + start, (size_t)size) == 0)))
            return i;
        off = S_ino(page, i + 1);
    }
    return 0;
}

datum sdbm__getpair(const char* page, datum key) {
    const int n = S_ino(page, 0);
    const int i = n == 0 ? 0 : seepair(page, n, key.dptr, key.dsize);
    if (i == 0)
        return {nullptr, 0};
    const int start = S_ino(page, i + 1);
    return {page + start, S_ino(page, i) - start};
}

int sdbm__exipair(const char* page, datum key) {
    const int n = S_ino(page, 0);
    return n != 0 && seepair(page, n, key.dptr, key.dsize) != 0;
}

int sdbm__duppair(const char* page, datum key) {
    return sdbm__exipair(page, key);
}

datum sdbm__getnkey(const char* page, int32_t num) {
    const int n = S_ino(page, 0);
    const int64_t k = 2 * (int64_t)num - 1;
    if (n == 0 || k < 1 || k > n)
        return {nullptr, 0};
    const int start = S_ino(page, (int)k);
    const int end = k == 1 ? SDBM_PAGE_SIZE : S_ino(page, (int)k - 1);
    return {page + start, end - start};
}

int sdbm__delpair(char* page, datum key) {
    const int n = S_ino(page, 0);
    const int i = n == 0 ? 0 : seepair(page, n, key.dptr, key.dsize);
    if (i == 0)
        return 0;
    if (i < n - 1) {
        /* Later pairs' data moves up over the deleted pair, which spans
         * src..dst; the regions overlap, so memmove. */
        const int dst = i == 1 ? SDBM_PAGE_SIZE : S_ino(page, i - 1);
        const int src = S_ino(page, i + 1);
        const int gap = dst - src;
        const int low = S_ino(page, n);
        memmove(page + low + gap, page + low, (size_t)(src - low));
        for (int j = i; j <= n - 2; j++)
            S_set_ino(page, j, S_ino(page, j + 2) + gap);
    }
    S_set_ino(page, 0, n - 2);
    return 1;
}

void sdbm__splpage(char* page, char* twin, uint64_t sbit) {
    char scratch[SDBM_PAGE_SIZE];
    memcpy(scratch, page, SDBM_PAGE_SIZE);
    memset(page, 0, SDBM_PAGE_SIZE);
    memset(twin, 0, SDBM_PAGE_SIZE);
    const int n = S_ino(scratch, 0);
    int off = SDBM_PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
        const int kstart = S_ino(scratch, i);
        const int vstart = S_ino(scratch, i + 1);
        const datum key = {scratch + kstart, off - kstart};
        const datum val = {scratch + vstart, kstart - vstart};
        sdbm__putpair(sdbm_hash(key.dptr, key.dsize) & sbit ? twin : page, key, val);
        off = vstart;
    }
}

/* Besides decreasing offsets, a page read from a file must have a whole
 * number of pairs and no string reaching into its offset table: the page
 * operations trust both, and a damaged file must not make them read
 * outside the page. */
int sdbm__chkpage(const char* page) {
    const int n = S_ino(page, 0);
    if (n < 0 || n > SDBM_MAX_ENTRIES || n % 2 != 0)
        return 0;
    int off = SDBM_PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
        const int kstart = S_ino(page, i);
        const int vstart = S_ino(page, i + 1);
        if (kstart > off || vstart > off || vstart > kstart)
            return 0;
        off = vstart;
    }
    return off >= 2 * (n + 1);
}

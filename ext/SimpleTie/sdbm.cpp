/* sdbm.cpp: the sdbm database: the directory walk from a key's hash to
 * its page, page splits, iteration, and the two files behind them.
 *
 * The directory is a binary tree kept as a bitmap: node 0 is the root,
 * the children of node d are 2d + 1 (hash bit h clear) and 2d + 2 (set),
 * and a set bit means that node's page was split. A leaf reached after h
 * steps holds the keys whose hash has those h low bits, on page number
 * hash & (2^h - 1).
 *
 * Every change reaches the files before the operation returns, in an
 * order that keeps the files a whole database after each single write, so
 * that a crash, a full disk or a short write in the middle of a store
 * never leaves pairs that read back wrong:
 *   - a split writes the new upper page first (no lookup reaches it until
 *     its directory bit is set), then the bit, then the lower page; until
 *     the lower page is rewritten the old page still holds every pair;
 *   - a pair being replaced stays on the page until the one write that
 *     puts the new pair in its place;
 *   - a page write that fails part way is undone with the page's previous
 *     content where that can still be written.
 * A split cut short can leave pairs on a page that no longer owns them (the
 * old page before its rewrite, or an upper page whose bit was never set);
 * pages are therefore checked as they are read, and pairs whose hash does
 * not lead to the page are dropped from the copy in memory (the next write
 * of the page makes the file clean). Every pair dropped so has its live
 * copy on the page its hash leads to. */
#include "sdbm.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static ssize_t S_sys_read(int fd, void* buf, size_t n, off_t at) { return pread(fd, buf, n, at); }
static ssize_t S_sys_write(int fd, const void* buf, size_t n, off_t at) {
    return pwrite(fd, buf, n, at);
}
static const sdbm_io S_sys_io = {S_sys_read, S_sys_write};
const sdbm_io* sdbm_io_ops = &S_sys_io;

/* Bits per directory byte and per directory block. */
constexpr int BITS_PER_BYTE = 8;
constexpr int64_t DIR_BLOCK_BITS = (int64_t)SDBM_DIR_BLOCK * BITS_PER_BYTE;
/* The deepest split the format has: masks are at most 31 bits. */
constexpr int64_t SDBM_MAX_MASK = 0x7FFFFFFF;
static const char S_spltmax_msg[] = "sdbm: cannot insert after SPLTMAX attempts.\n";

/* What a read-only handle keeps at most: slots for 64 K pages, 16 K pages
 * (16 MB), and a directory of 1 MB (eight million pages' bits). */
constexpr int64_t SDBM_KEPT_SLOTS = 65536;
constexpr int64_t SDBM_KEPT_PAGES = 16384;
constexpr int64_t SDBM_KEPT_DIR = 1 << 20;

/* Reads up to n bytes at `at`, filling what lies past the end of the file
 * with zeros; the bytes the file had, or -1. */
static ssize_t S_read_full(int fd, char* buf, size_t n, off_t at) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = sdbm_io_ops->read_at(fd, buf + got, n - got, at + (off_t)got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    memset(buf + got, 0, n - got);
    return (ssize_t)got;
}

/* Writes all n bytes at `at`; a write that makes no progress counts as a
 * full disk. `*done` receives how many bytes reached the file. */
static bool S_write_full(int fd, const char* buf, size_t n, off_t at, size_t* done) {
    size_t put = 0;
    while (put < n) {
        const ssize_t w = sdbm_io_ops->write_at(fd, buf + put, n - put, at + (off_t)put);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = ENOSPC;
            *done = put;
            return false;
        }
        put += (size_t)w;
    }
    *done = put;
    return true;
}

static off_t S_page_offset(int64_t page) { return (off_t)page * SDBM_PAGE_SIZE; }

/* Writes one page. When the write fails after part of it reached the file
 * and the page's previous content `orig` is known, that content is put
 * back, so the page is not left half new and half old. */
static bool S_write_page(sdbm_handle* db, int64_t page, const char* buf, const char* orig) {
    size_t done;
    if (S_write_full(db->pag_fd, buf, SDBM_PAGE_SIZE, S_page_offset(page), &done))
        return true;
    if (orig && done > 0) {
        const int err = errno;
        size_t undone;
        (void)S_write_full(db->pag_fd, orig, SDBM_PAGE_SIZE, S_page_offset(page), &undone);
        errno = err;
    }
    return false;
}

/* ---------------------------------------------------------------------- */
/* The directory                                                          */
/* ---------------------------------------------------------------------- */
static bool S_load_dir_block(sdbm_handle* db, int64_t block) {
    if (block == db->cached_dir_block)
        return true;
    if (S_read_full(db->dir_fd, db->dir_buf, SDBM_DIR_BLOCK, (off_t)block * SDBM_DIR_BLOCK) < 0) {
        db->cached_dir_block = -1;
        return false;
    }
    db->cached_dir_block = block;
    return true;
}

/* A read-only handle's copy of the whole directory, read once; false
 * (the blocks are then read one at a time) when it is too big or the read
 * fails. */
static bool S_keep_dir(sdbm_handle* db) {
    const int64_t bytes = db->max_dir_bit / BITS_PER_BYTE;
    if (bytes <= SDBM_DIR_BLOCK || bytes > SDBM_KEPT_DIR)
        return false;
    char* const dir = (char*)malloc((size_t)bytes);
    if (!dir)
        return false;
    if (S_read_full(db->dir_fd, dir, (size_t)bytes, 0) < 0) {
        free(dir);
        return false;
    }
    db->kept_dir = dir;
    return true;
}

/* Bit d of the directory: 0 or 1, or -1 when its block cannot be read. */
static int S_getdbit(sdbm_handle* db, int64_t d) {
    const int64_t c = d / BITS_PER_BYTE;
    if ((db->flags & SDBM_RDONLY) && (db->kept_dir || S_keep_dir(db)))
        return (db->kept_dir[c] >> (d % BITS_PER_BYTE)) & 1;
    if (!S_load_dir_block(db, c / SDBM_DIR_BLOCK))
        return -1;
    return (db->dir_buf[c % SDBM_DIR_BLOCK] >> (d % BITS_PER_BYTE)) & 1;
}

static bool S_setdbit(sdbm_handle* db, int64_t d) {
    const int64_t c = d / BITS_PER_BYTE;
    const int64_t block = c / SDBM_DIR_BLOCK;
    if (!S_load_dir_block(db, block))
        return false;
    const int64_t old_max = db->max_dir_bit;
    db->dir_buf[c % SDBM_DIR_BLOCK] |= (char)(1 << (d % BITS_PER_BYTE));
    if (DIR_BLOCK_BITS * (block + 1) > db->max_dir_bit)
        db->max_dir_bit = DIR_BLOCK_BITS * (block + 1);
    size_t done;
    if (!S_write_full(db->dir_fd, db->dir_buf, SDBM_DIR_BLOCK, (off_t)block * SDBM_DIR_BLOCK,
                      &done)) {
        /* Only the one bit differs from the file, so a part written is
         * still a whole directory; the buffer is read again next time. */
        db->max_dir_bit = old_max;
        db->cached_dir_block = -1;
        return false;
    }
    return true;
}

/* The hash bit tested at depth h: 1 << h as a signed 32-bit value widened
 * to 64 bits, so depth 31 tests bit 31 and everything above it. */
static inline bool S_hash_bit(uint64_t hash, int h) {
    return (hash & (uint64_t)(int64_t)(int32_t)(1u << h)) != 0;
}

/* Walks the directory for a hash: the leaf's node and depth. False when a
 * directory block cannot be read or the walk goes deeper than the format. */
static bool S_walk(sdbm_handle* db, uint64_t hash, int64_t* node, int* depth) {
    int64_t d = 0;
    int h = 0;
    /* A walk tests one bit per level of the trie on every fetch: a bit
     * of a read-only handle's kept directory, or of the directory block
     * in the buffer, is read in line. */
    const char* const kept =
        (db->flags & SDBM_RDONLY) && (db->kept_dir || S_keep_dir(db)) ? db->kept_dir : nullptr;
    while (d < db->max_dir_bit) {
        const int64_t c = d / BITS_PER_BYTE;
        int bit;
        if (kept)
            bit = (kept[c] >> (d % BITS_PER_BYTE)) & 1;
        else if (c / SDBM_DIR_BLOCK == db->cached_dir_block)
            bit = (db->dir_buf[c % SDBM_DIR_BLOCK] >> (d % BITS_PER_BYTE)) & 1;
        else
            bit = S_getdbit(db, d);
        if (bit < 0)
            return false;
        if (bit == 0)
            break;
        if (h > 31) {
            errno = EINVAL;
            return false;
        }
        d = S_hash_bit(hash, h) ? 2 * d + 2 : 2 * d + 1;
        h++;
    }
    if (h > 31) {
        errno = EINVAL;
        return false;
    }
    *node = d;
    *depth = h;
    return true;
}

static inline int64_t S_mask(int depth) { return (int64_t)((UINT64_C(1) << depth) - 1); }

/* ---------------------------------------------------------------------- */
/* Reading pages                                                          */
/* ---------------------------------------------------------------------- */
/* Drops the pairs whose hash does not lead to this page: leftovers of a
 * split that was cut short (see the top of this file). */
static void S_drop_strays(char* page, int64_t pageno, int64_t mask) {
    int32_t p = 1;
    for (datum key = sdbm__getnkey(page, p); key.dptr; key = sdbm__getnkey(page, p)) {
        if ((int64_t)(sdbm_hash(key.dptr, key.dsize) & (uint64_t)mask) == pageno) {
            p++;
            continue;
        }
        char copy[SDBM_PAGE_SIZE];
        memcpy(copy, key.dptr, (size_t)key.dsize);
        (void)sdbm__delpair(page, {copy, key.dsize});
    }
}

/* Reads a page into page_buf, checks it and keeps only the pairs that
 * belong on it. `min_bytes` is how much of it the file must have. */
static bool S_load_page(sdbm_handle* db, int64_t page, int64_t mask, ssize_t min_bytes) {
    db->cached_page = -1;
    const ssize_t got = S_read_full(db->pag_fd, db->page_buf, SDBM_PAGE_SIZE, S_page_offset(page));
    if (got < min_bytes || !sdbm__chkpage(db->page_buf))
        return false;
    S_drop_strays(db->page_buf, page, mask);
    db->cached_page = page;
    return true;
}

/* The slots of a read-only handle's kept pages, made once: as many as
 * the file has pages, up to the limit. */
static bool S_make_kept(sdbm_handle* db) {
    struct stat st;
    if (fstat(db->pag_fd, &st) < 0)
        return false;
    int64_t n = 1;
    while (n < SDBM_KEPT_SLOTS && n * SDBM_PAGE_SIZE < (int64_t)st.st_size)
        n *= 2;
    db->kept_pages = (char**)calloc((size_t)n, sizeof(char*));
    db->kept_numbers = (int64_t*)malloc((size_t)n * sizeof(int64_t));
    if (!db->kept_pages || !db->kept_numbers) {
        free(db->kept_pages);
        free(db->kept_numbers);
        db->kept_pages = nullptr;
        db->kept_numbers = nullptr;
        return false;
    }
    for (int64_t i = 0; i < n; i++)
        db->kept_numbers[i] = -1;
    db->kept_mask = n - 1;
    return true;
}

/* A page for a read-only handle: from its kept copy, or read, checked and
 * kept. Nothing this handle does changes the files, and an engine without
 * locks cannot see another writer's changes in time anyway. */
static bool S_load_kept_page(sdbm_handle* db, int64_t page, int64_t mask) {
    if (!db->kept_pages && !S_make_kept(db))
        return S_load_page(db, page, mask, 0);
    const int64_t slot = page & db->kept_mask;
    char*& kept = db->kept_pages[slot];
    if (db->kept_numbers[slot] == page) {
        memcpy(db->page_buf, kept, SDBM_PAGE_SIZE);
        db->cached_page = page;
        return true;
    }
    if (!S_load_page(db, page, mask, 0))
        return false;
    if (!kept && db->kept_count < SDBM_KEPT_PAGES && (kept = (char*)malloc(SDBM_PAGE_SIZE)))
        db->kept_count++;
    if (kept) {
        memcpy(kept, db->page_buf, SDBM_PAGE_SIZE);
        db->kept_numbers[slot] = page;
    }
    return true;
}

static bool S_getpage(sdbm_handle* db, uint64_t hash) {
    int64_t node;
    int depth;
    if (!S_walk(db, hash, &node, &depth))
        return false;
    db->cur_bit = node;
    db->hash_mask = S_mask(depth);
    const int64_t page = (int64_t)(hash & (uint64_t)db->hash_mask);
    if (page == db->cached_page)
        return true;
    if (db->flags & SDBM_RDONLY)
        return S_load_kept_page(db, page, db->hash_mask);
    return S_load_page(db, page, db->hash_mask, 0);
}

/* Reads the page an iteration comes to. A page that no hash leads to
 * holds nothing live and reads as empty. */
static bool S_load_iter_page(sdbm_handle* db, int64_t page, ssize_t min_bytes) {
    int64_t node;
    int depth;
    if (!S_walk(db, (uint64_t)page, &node, &depth))
        return false;
    const int64_t mask = S_mask(depth);
    if (!S_load_page(db, page, mask, min_bytes))
        return false;
    if ((page & mask) != page)
        memset(db->page_buf, 0, SDBM_PAGE_SIZE);
    return true;
}

/* ---------------------------------------------------------------------- */
/* Opening and closing                                                    */
/* ---------------------------------------------------------------------- */
sdbm_handle* sdbm_open(const char* name, int flags, int mode) {
    if (!name || !*name) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t len = strlen(name);
    char* const names = (char*)malloc(2 * len + 12);
    if (!names) {
        errno = ENOMEM;
        return nullptr;
    }
    char* const dirname = names;
    char* const pagname = names + len + 6;
    memcpy(dirname, name, len);
    memcpy(dirname + len, ".dir", 5);
    memcpy(pagname, name, len);
    memcpy(pagname + len, ".pag", 5);
    sdbm_handle* const db = sdbm_prep(dirname, pagname, flags, mode);
    const int err = errno;
    free(names);
    errno = err;
    return db;
}

sdbm_handle* sdbm_prep(const char* dirname, const char* pagname, int flags, int mode) {
    sdbm_handle* const db = (sdbm_handle*)calloc(1, sizeof(sdbm_handle));
    if (!db) {
        errno = ENOMEM;
        return nullptr;
    }
    /* Changing a page means reading it first. */
    if ((flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    else if ((flags & O_ACCMODE) == O_RDONLY)
        db->flags = SDBM_RDONLY;
    struct stat st;
    db->dir_fd = -1;
    db->pag_fd = open(pagname, flags, mode);
    if (db->pag_fd >= 0)
        db->dir_fd = open(dirname, flags, mode);
    if (db->pag_fd < 0 || db->dir_fd < 0 || fstat(db->dir_fd, &st) < 0) {
        const int err = errno;
        if (db->dir_fd >= 0)
            close(db->dir_fd);
        if (db->pag_fd >= 0)
            close(db->pag_fd);
        free(db);
        errno = err;
        return nullptr;
    }
    db->cached_page = -1;
    db->cached_dir_block = st.st_size == 0 ? 0 : -1;
    db->max_dir_bit = (int64_t)st.st_size * BITS_PER_BYTE;
    return db;
}

void sdbm_close(sdbm_handle* db) {
    if (!db) {
        errno = EINVAL;
        return;
    }
    close(db->dir_fd);
    close(db->pag_fd);
    if (db->kept_pages)
        for (int64_t i = 0; i <= db->kept_mask; i++)
            free(db->kept_pages[i]);
    free(db->kept_pages);
    free(db->kept_numbers);
    free(db->kept_dir);
    free(db);
}

/* ---------------------------------------------------------------------- */
/* Keyed access                                                           */
/* ---------------------------------------------------------------------- */
static bool S_bad_key(const sdbm_handle* db, datum key) {
    if (db && key.dptr && key.dsize >= 0)
        return false;
    errno = EINVAL;
    return true;
}

datum sdbm_fetch(sdbm_handle* db, datum key) {
    if (S_bad_key(db, key))
        return {nullptr, 0};
    if (!S_getpage(db, sdbm_hash(key.dptr, key.dsize))) {
        db->flags |= SDBM_IOERR;
        return {nullptr, 0};
    }
    return sdbm__getpair(db->page_buf, key);
}

int sdbm_exists(sdbm_handle* db, datum key) {
    if (S_bad_key(db, key))
        return -1;
    if (!S_getpage(db, sdbm_hash(key.dptr, key.dsize))) {
        db->flags |= SDBM_IOERR;
        return -1;
    }
    return sdbm__exipair(db->page_buf, key);
}

/* A write failed: the cached page may differ from the file now. */
static int S_write_failed(sdbm_handle* db) {
    db->cached_page = -1;
    db->flags |= SDBM_IOERR;
    return -1;
}

int sdbm_delete(sdbm_handle* db, datum key) {
    if (S_bad_key(db, key))
        return -1;
    if (db->flags & SDBM_RDONLY) {
        errno = EPERM;
        return -1;
    }
    if (!S_getpage(db, sdbm_hash(key.dptr, key.dsize))) {
        db->flags |= SDBM_IOERR;
        return -1;
    }
    if (!sdbm__exipair(db->page_buf, key))
        return -1;
    char orig[SDBM_PAGE_SIZE];
    memcpy(orig, db->page_buf, SDBM_PAGE_SIZE);
    (void)sdbm__delpair(db->page_buf, key);
    if (!S_write_page(db, db->cached_page, db->page_buf, orig))
        return S_write_failed(db);
    return 0;
}

/* Splits the cached page until a pair of `need` bytes fits on the half its
 * hash selects (see the top of this file for the order of the writes). */
static bool S_makroom(sdbm_handle* db, uint64_t hash, int64_t need) {
    char twin[SDBM_PAGE_SIZE];
    char before[SDBM_PAGE_SIZE];
    for (int tries = 0; tries < SPLTMAX; tries++) {
        if (db->hash_mask >= SDBM_MAX_MASK)
            break;
        const uint64_t sbit = (uint64_t)db->hash_mask + 1;
        memcpy(before, db->page_buf, SDBM_PAGE_SIZE);
        sdbm__splpage(db->page_buf, twin, sbit);
        const int64_t newp = (int64_t)((hash & (uint64_t)db->hash_mask) | sbit);
        if (!S_write_page(db, newp, twin, nullptr) || !S_setdbit(db, db->cur_bit) ||
            !S_write_page(db, db->cached_page, db->page_buf, before)) {
            db->cached_page = -1;
            return false;
        }
        db->hash_mask |= (int64_t)sbit;
        if (hash & sbit) {
            memcpy(db->page_buf, twin, SDBM_PAGE_SIZE);
            db->cached_page = newp;
            db->cur_bit = 2 * db->cur_bit + 2;
        } else {
            db->cur_bit = 2 * db->cur_bit + 1;
        }
        if (sdbm__fitpair(db->page_buf, (int32_t)need))
            return true;
    }
    (void)!write(2, S_spltmax_msg, sizeof S_spltmax_msg - 1);
    return false;
}

int sdbm_store(sdbm_handle* db, datum key, datum val, int flags) {
    if (S_bad_key(db, key) || val.dsize < 0 || (!val.dptr && val.dsize > 0))
        return (errno = EINVAL), -1;
    if (db->flags & SDBM_RDONLY) {
        errno = EPERM;
        return -1;
    }
    const int64_t need = (int64_t)key.dsize + val.dsize;
    if (need > SDBM_PAIR_MAX) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t hash = sdbm_hash(key.dptr, key.dsize);
    if (!S_getpage(db, hash)) {
        db->flags |= SDBM_IOERR;
        return -1;
    }
    /* A replaced pair leaves the page only with the write that adds its
     * successor; until then the room it takes counts as free. */
    int64_t freed = 0;
    if (flags == SDBM_REPLACE) {
        const datum old = sdbm__getpair(db->page_buf, key);
        if (old.dptr)
            freed = (int64_t)key.dsize + old.dsize + 4;
    } else if (sdbm__duppair(db->page_buf, key)) {
        return 1;
    }
    if (!sdbm__fitpair(db->page_buf, (int32_t)(need - freed)) &&
        !S_makroom(db, hash, need - freed)) {
        db->flags |= SDBM_IOERR;
        return -1;
    }
    char orig[SDBM_PAGE_SIZE];
    memcpy(orig, db->page_buf, SDBM_PAGE_SIZE);
    if (freed)
        (void)sdbm__delpair(db->page_buf, key);
    sdbm__putpair(db->page_buf, key, val);
    if (!S_write_page(db, db->cached_page, db->page_buf, orig))
        return S_write_failed(db);
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Iteration                                                              */
/* ---------------------------------------------------------------------- */
/* The next key: the rest of the page in page_buf, then the following
 * pages in number order; the end of the page file ends the iteration. */
static datum S_getnext(sdbm_handle* db) {
    if (db->cached_page < 0 && !S_load_iter_page(db, db->iter_page, 0)) {
        db->flags |= SDBM_IOERR;
        return {nullptr, 0};
    }
    for (;;) {
        db->iter_key++;
        const datum key = sdbm__getnkey(db->page_buf, db->iter_key);
        if (key.dptr)
            return key;
        db->iter_key = 0;
        if (!S_load_iter_page(db, db->iter_page + 1, 1)) {
            db->flags |= SDBM_IOERR;
            return {nullptr, 0};
        }
        db->iter_page = db->cached_page;
    }
}

datum sdbm_firstkey(sdbm_handle* db) {
    if (!db) {
        errno = EINVAL;
        return {nullptr, 0};
    }
    if (!S_load_iter_page(db, 0, 0)) {
        db->flags |= SDBM_IOERR;
        return {nullptr, 0};
    }
    db->iter_page = 0;
    db->iter_key = 0;
    return S_getnext(db);
}

datum sdbm_nextkey(sdbm_handle* db) {
    if (!db) {
        errno = EINVAL;
        return {nullptr, 0};
    }
    return S_getnext(db);
}

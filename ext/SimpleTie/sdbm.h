/* sdbm.h: the sdbm engine behind SimpleTie: a hashed key/value store in
 * two files, name.dir (a bitmap of split pages) and name.pag (1024-byte
 * pages of pairs), written with nothing but the system's file calls.
 *
 * The page format (pair.cpp) and the key hash (hash.cpp) are fixed byte
 * for byte; the engine (sdbm.cpp) keeps one page and one directory block
 * in memory and writes every change through before an operation returns.
 * It uses nothing of the interpreter, so it is tested on its own. */
#pragma once
#include <cstdint>
#include <sys/types.h>

/* A byte string: a pointer and a signed 32-bit length; a null pointer is
 * a missing string (key not found, end of iteration). */
struct datum {
    const char* dptr;
    int32_t dsize;
};

/* One page of name.pag; its numbers are host-order 16-bit integers. */
constexpr int SDBM_PAGE_SIZE = 1024;
/* One block of name.dir: 32768 directory bits. */
constexpr int SDBM_DIR_BLOCK = 4096;
/* The longest pair (key + value bytes) a store takes: what a page holds
 * beside the offset table, with room to spare for splitting. */
constexpr int SDBM_PAIR_MAX = 1008;
/* Splits one store may make before it gives up. */
constexpr int SPLTMAX = 10;
/* Most offset-table entries a page can have (two per pair). */
constexpr int SDBM_MAX_ENTRIES = 512;

/* Handle flags. */
constexpr int SDBM_RDONLY = 1;  /* opened read-only */
constexpr int SDBM_IOERR = 2;   /* an I/O error, or the end of an iteration, was seen */

/* Store flags. */
constexpr int SDBM_INSERT = 0;
constexpr int SDBM_REPLACE = 1;

struct sdbm_handle {
    int32_t dir_fd;
    int32_t pag_fd;
    int32_t flags;
    int64_t max_dir_bit;        /* directory bits in the file */
    int64_t cur_bit;            /* directory node of the page getpage found */
    int64_t hash_mask;          /* the hash bits that selected it */
    int64_t iter_page;          /* page the key iteration is on */
    int32_t iter_key;           /* last key returned from that page, from 1 */
    int64_t cached_page;        /* page held in page_buf, -1 for none */
    alignas(8) char page_buf[SDBM_PAGE_SIZE];
    int64_t cached_dir_block;   /* directory block held in dir_buf, -1 for none */
    alignas(8) char dir_buf[SDBM_DIR_BLOCK];
    /* A read-only handle keeps the whole directory (kept_dir, null until
     * the first walk, or when it is too big) and the pages it has read and
     * checked: slot page & kept_mask holds page kept_numbers[slot] in
     * kept_pages[slot] (-1, null: none). */
    char* kept_dir;
    char** kept_pages;
    int64_t* kept_numbers;
    int64_t kept_mask;
    int64_t kept_count;
};

/* The engine's positioned reads and writes, through one table so that a
 * test can make them fail or stop short. Both behave as pread/pwrite. */
struct sdbm_io {
    ssize_t (*read_at)(int fd, void* buf, size_t n, off_t at);
    ssize_t (*write_at)(int fd, const void* buf, size_t n, off_t at);
};
extern const sdbm_io* sdbm_io_ops;

/* The key hash: h = h * 65599 + byte over the key's bytes read as signed
 * 8-bit values, modulo 2^64. */
uint64_t sdbm_hash(const char* s, int32_t len);

/* Page operations (pair.cpp): they work on a page in memory only. */
bool sdbm__fitpair(const char* page, int32_t need);
void sdbm__putpair(char* page, datum key, datum val);
datum sdbm__getpair(const char* page, datum key);
int sdbm__exipair(const char* page, datum key);
int sdbm__duppair(const char* page, datum key);
datum sdbm__getnkey(const char* page, int32_t num);
int sdbm__delpair(char* page, datum key);
void sdbm__splpage(char* page, char* twin, uint64_t sbit);
int sdbm__chkpage(const char* page);
int seepair(const char* page, int n, const char* key, int32_t size);
/* The entry count and one offset of a page. */
int sdbm__page_entries(const char* page);

/* The database (sdbm.cpp). */
sdbm_handle* sdbm_open(const char* name, int flags, int mode);
sdbm_handle* sdbm_prep(const char* dirname, const char* pagname, int flags, int mode);
void sdbm_close(sdbm_handle* db);
datum sdbm_fetch(sdbm_handle* db, datum key);
int sdbm_exists(sdbm_handle* db, datum key);
int sdbm_store(sdbm_handle* db, datum key, datum val, int flags);
int sdbm_delete(sdbm_handle* db, datum key);
datum sdbm_firstkey(sdbm_handle* db);
datum sdbm_nextkey(sdbm_handle* db);

inline int sdbm_error(const sdbm_handle* db) { return db->flags & SDBM_IOERR; }
inline int sdbm_clearerr(sdbm_handle* db) { return db->flags &= ~SDBM_IOERR; }

/* TreeTie.h: the record behind a TreeTie object and the binding's own
 * flag values.
 *
 * A TreeTie object ties a hash to a Berkeley DB hash or btree database, or
 * an array to a record-number database opened with renumbering (record k
 * holds element k - 1). Each handle has one library cursor, shared by the
 * iteration and every cursor-based method. The callbacks the library makes
 * for btree comparison and prefixes and for hashing find their script subs
 * through `current_handle`, set before every library call. */
#pragma once
#include <db.h>
#include "dbmtie.h"

/* The binding's own flag values (not the library's): a RECNOINFO "flags"
 * bit asking for fixed-length records, the put flag "store, then set the
 * cursor on the pair", and the sync flag that asks for nothing. */
#define TREETIE_R_FIXEDLEN 0x8000
#define TREETIE_R_SETCURSOR (-100)
#define TREETIE_R_RECNOSYNC 0

struct treetie_handle {
    int32_t type;          /* DB_BTREE, DB_HASH or DB_RECNO */
    DB* dbp;               /* null when the open failed */
    SV* compare;           /* btree compare sub, or null */
    U8 in_compare;         /* set while it runs */
    SV* prefix;            /* btree prefix sub, or null */
    U8 in_prefix;
    SV* hash;              /* hash sub, or null */
    U8 in_hash;
    U8 aborted;            /* a callback died inside a library call */
    int32_t in_memory;     /* 1 when no file name was given */
    DBC* cursor;           /* the shared cursor */
    struct dbm_filters filters;
    int file_fd;           /* the database file, -1 for none */
    u_int32_t pagesize;
    db_pgno_t extent;      /* pages the file has room for on disk */
    int write_error;       /* the failed write that closed dbp, or 0 */
    U8 read_only;          /* the binding refuses writes: a record-number
                              database in memory, which the library cannot
                              open read-only, over a text opened O_RDONLY */
};

/* The handle whose library call is in progress; the callbacks use it. */
extern treetie_handle* current_handle;

/* The boot-time library check (version.cpp): dies when the running
 * library's major.minor differs from the one the binding was built with,
 * else sets $TreeTie::db_version, $TreeTie::db_ver, $TreeTie::db_185_compat. */
void __getBerkeleyDBInfo(void);

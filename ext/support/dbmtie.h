/* dbmtie.h: the tie protocol the DBM classes share (SimpleTie, TreeTie,
 * HashStoreTie, LegacyTie, UnixTie).
 *
 * A tied DBM object is a reference to an integer holding the address of
 * the class's handle record; every record carries the four filters and
 * the flag that is set while one of them runs. Keys and values cross to
 * the libraries as byte strings: a plain byte string is passed by pointer
 * and length, anything else is turned into bytes first. A store filter
 * works on a copy, so the caller's variable never changes; the flag and
 * `$_` are restored by the save stack, so a filter that dies leaves the
 * handle usable. */
#pragma once
#include "extsupport.h"

/* The filter slots, in record order. */
enum dbm_filter_slot {
    DBM_FILTER_FETCH_KEY,
    DBM_FILTER_STORE_KEY,
    DBM_FILTER_FETCH_VALUE,
    DBM_FILTER_STORE_VALUE,
    DBM_FILTER_SLOTS
};

/* The filters of one handle: each an owned value or null, and the flag
 * that is 1 while one of them runs. */
struct dbm_filters {
    SV* slot[DBM_FILTER_SLOTS];
    int filtering;
};

/* The record behind a SimpleTie, HashStoreTie, LegacyTie or UnixTie
 * object: the engine's open database, then the filters. */
struct dbm_tie_handle {
    void* dbp;
    struct dbm_filters filters;
};

/* A byte string as the engines take it: a null pointer is a missing one. */
struct dbm_datum {
    const char* dptr;
    I32 dsize;
};

/* The name a compiled function was registered under, qualified with its
 * package or not (a new mortal). */
SV* ext_sub_name(const CV* cv, bool qualified);

/* The record of an object of `klass` (or a subclass) holding a live
 * record of that kind: dies "%s: db is not of type %s" (the function's
 * full name, or its bare name, and the class) for anything else. */
void* ext_dbm_record(const CV* cv, SV* db, const char* klass, bool qualified = true);
/* The record DESTROY frees, taken out of the live records: `db` need only
 * be a reference, else it dies "%s: db is not a reference"; null for
 * anything but a live record of `klass`, so nothing else is freed. */
void* ext_dbm_destroy_record(const CV* cv, SV* db, const char* klass);

/* Runs the filter of `slot` on `sv` and gives the value to use from then
 * on: for the store filters a mortal copy (the caller's value stays as it
 * was), for the fetch filters `sv` itself, changed in place. */
SV* ext_dbm_filter(struct dbm_filters* f, int slot, SV* sv);
/* The bytes of a key or value as the engines take them: a plain byte
 * string as it is, anything else stringified and downgraded (a character
 * above 255 dies). For a value, undef is the empty string. */
struct dbm_datum ext_dbm_bytes(SV* sv);
struct dbm_datum ext_dbm_value_bytes(SV* sv);
/* A key or value on its way in: its store filter, then its bytes. */
struct dbm_datum ext_dbm_key_in(struct dbm_filters* f, SV* key);
struct dbm_datum ext_dbm_value_in(struct dbm_filters* f, SV* value);
/* A result on its way out: a new mortal holding the bytes (undef for a
 * missing datum), then the fetch filter of `slot` on it. A library buffer
 * that must be freed is freed between the two steps, so that a filter
 * that dies leaks nothing. */
SV* ext_dbm_result(struct dbm_datum d);
SV* ext_dbm_out(struct dbm_filters* f, int slot, struct dbm_datum d);

/* Body of the four filter setters: "db, code". `filters_of` locates the
 * handle and gives its filters. */
typedef struct dbm_filters* (*dbm_filters_of)(const CV* cv, SV* db);
void ext_dbm_filter_setter_xs(CV* cv, dbm_filters_of filters_of, int slot);
/* Releases every filter set (DESTROY). */
void ext_dbm_free_filters(struct dbm_filters* f);

/* Dies for a failed store: "No write permission to <kind> file" for a
 * negative result with errno EPERM, else "<kind> store returned %d, errno
 * %d, key \"%s\"" (the key up to its first NUL byte). */
VK_NORETURN void ext_dbm_store_failed(const char* kind, int result, int err, struct dbm_datum key);

/* The four filter setters of a class and their rows in its function
 * table; `filters_of` is the class's dbm_filters_of. */
#define DBM_FILTER_SETTER(Pkg, filters_of, which, slot) \
    XS(XS_##Pkg##_##which) { ext_dbm_filter_setter_xs(cv, filters_of, slot); }
#define DBM_FILTER_SETTERS(Pkg, filters_of)                                         \
    DBM_FILTER_SETTER(Pkg, filters_of, filter_fetch_key, DBM_FILTER_FETCH_KEY)     \
    DBM_FILTER_SETTER(Pkg, filters_of, filter_store_key, DBM_FILTER_STORE_KEY)     \
    DBM_FILTER_SETTER(Pkg, filters_of, filter_fetch_value, DBM_FILTER_FETCH_VALUE) \
    DBM_FILTER_SETTER(Pkg, filters_of, filter_store_value, DBM_FILTER_STORE_VALUE)
#define DBM_FILTER_SETTER_ROWS(Pkg)                                              \
    {#Pkg "::filter_fetch_key", XS_##Pkg##_filter_fetch_key, nullptr},           \
    {#Pkg "::filter_store_key", XS_##Pkg##_filter_store_key, nullptr},           \
    {#Pkg "::filter_fetch_value", XS_##Pkg##_filter_fetch_value, nullptr},       \
    {#Pkg "::filter_store_value", XS_##Pkg##_filter_store_value, nullptr}

/* ---------------------------------------------------------------------- */
/* The hash methods over a table of engine calls                          */
/* ---------------------------------------------------------------------- */
/* The engine calls of a class whose record is a dbm_tie_handle. The
 * methods never hand the engine a null dbp (a closed database, or one
 * whose open failed): they answer as for a missing key instead, and a
 * store dies with errno EBADF. `close` alone is called with any dbp. */
struct dbm_engine {
    const char* klass;            /* the class: "UnixTie" */
    const char* kind;             /* the store messages' name: "ndbm" */
    const char* store_params;     /* STORE's parameter text */
    int default_store_flags;      /* STORE's flags when none are given */
    bool nextkey_converts_key;    /* NEXTKEY filters and converts its key */
    bool frees_results;           /* returned strings are the caller's to free() */
    void (*close)(void* dbp);
    struct dbm_datum (*fetch)(void* dbp, struct dbm_datum key);
    int (*store)(void* dbp, struct dbm_datum key, struct dbm_datum value, int flags);
    int (*del)(void* dbp, struct dbm_datum key);
    int (*exists)(void* dbp, struct dbm_datum key);   /* null: no EXISTS */
    struct dbm_datum (*firstkey)(void* dbp);
    struct dbm_datum (*nextkey)(void* dbp, struct dbm_datum prev);
};

/* TIEHASH's four arguments "dbtype, filename, flags, mode", from the frame
 * starting at `ax`. */
struct dbm_tie_args {
    const char* dbtype;
    char* filename;
    int flags;
    int mode;
};
struct dbm_tie_args ext_dbm_tie_args(I32 ax);

/* The object TIEHASH returns for an open database: a new mortal reference
 * to a new record holding dbp, blessed into `dbtype` and live as a record
 * of the engine's class. */
SV* ext_dbm_new_object(const struct dbm_engine* e, const char* dbtype, void* dbp);
/* The record of an object of the engine's class. */
struct dbm_tie_handle* ext_dbm_handle(const CV* cv, const struct dbm_engine* e, SV* db);

void ext_dbm_destroy_xs(CV* cv, const struct dbm_engine* e);
void ext_dbm_fetch_xs(CV* cv, const struct dbm_engine* e);
void ext_dbm_store_xs(CV* cv, const struct dbm_engine* e);
void ext_dbm_delete_xs(CV* cv, const struct dbm_engine* e);
void ext_dbm_exists_xs(CV* cv, const struct dbm_engine* e);
void ext_dbm_firstkey_xs(CV* cv, const struct dbm_engine* e);
void ext_dbm_nextkey_xs(CV* cv, const struct dbm_engine* e);

/* The compiled methods of such a class, named XS_<Pkg>_<METHOD>, and
 * their rows; `engine` is its dbm_engine. */
#define DBM_TIE_METHOD(Pkg, engine, method, body) \
    XS(XS_##Pkg##_##method) { body(cv, &engine); }
#define DBM_TIE_METHODS(Pkg, engine)                              \
    DBM_TIE_METHOD(Pkg, engine, DESTROY, ext_dbm_destroy_xs)      \
    DBM_TIE_METHOD(Pkg, engine, FETCH, ext_dbm_fetch_xs)          \
    DBM_TIE_METHOD(Pkg, engine, STORE, ext_dbm_store_xs)          \
    DBM_TIE_METHOD(Pkg, engine, DELETE, ext_dbm_delete_xs)        \
    DBM_TIE_METHOD(Pkg, engine, FIRSTKEY, ext_dbm_firstkey_xs)    \
    DBM_TIE_METHOD(Pkg, engine, NEXTKEY, ext_dbm_nextkey_xs)
#define DBM_TIE_METHOD_ROWS(Pkg)                                   \
    {#Pkg "::DESTROY", XS_##Pkg##_DESTROY, nullptr},               \
    {#Pkg "::FETCH", XS_##Pkg##_FETCH, nullptr},                   \
    {#Pkg "::STORE", XS_##Pkg##_STORE, nullptr},                   \
    {#Pkg "::DELETE", XS_##Pkg##_DELETE, nullptr},                 \
    {#Pkg "::FIRSTKEY", XS_##Pkg##_FIRSTKEY, nullptr},             \
    {#Pkg "::NEXTKEY", XS_##Pkg##_NEXTKEY, nullptr}

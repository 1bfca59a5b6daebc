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

/* The record address of an object: dies "%s: db is not of type %s" (the
 * function's full name and the class) unless `db` is a reference to an
 * object of the class or of a subclass. */
void* ext_dbm_record(const CV* cv, SV* db, const char* klass, bool qualified = true);
/* The record address of DESTROY's argument, which needs only be a
 * reference; dies "%s: db is not a reference". */
void* ext_dbm_destroy_record(const CV* cv, SV* db);

/* Runs the filter of `slot` on `sv` and gives the value to use from then
 * on: for the store filters a mortal copy (the caller's value stays as it
 * was), for the fetch filters `sv` itself, changed in place. */
SV* ext_dbm_filter(struct dbm_filters* f, int slot, SV* sv);
/* The bytes of a key or value as the engines take them; undef gives the
 * empty string. */
struct dbm_datum ext_dbm_bytes(SV* sv);
/* A key or value on its way in: its store filter, then its bytes. */
struct dbm_datum ext_dbm_key_in(struct dbm_filters* f, SV* key);
struct dbm_datum ext_dbm_value_in(struct dbm_filters* f, SV* value);
/* A result on its way out: a new mortal holding the bytes (undef for a
 * missing datum), then the fetch filter of `slot` on it. */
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

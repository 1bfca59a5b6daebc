/* SimpleTie.cpp: the tie methods of SimpleTie over the built-in sdbm
 * engine (sdbm.h). An object is a reference to the address of a
 * dbm_tie_handle whose dbp is the engine's open database; the handle, the
 * methods and the filters follow the shared DBM tie protocol (dbmtie.h). */
#include "dbmtie.h"
#include "sdbm.h"

static constexpr const char* PACKAGE = "SimpleTie";
static constexpr const char* XS_VERSION = "1.06";

static sdbm_handle* S_db(void* dbp) { return (sdbm_handle*)dbp; }
static datum S_in(dbm_datum d) { return {d.dptr, d.dsize}; }
static dbm_datum S_out(datum d) { return {d.dptr, d.dsize}; }

static void S_close(void* dbp) { sdbm_close(S_db(dbp)); }
static dbm_datum S_fetch(void* dbp, dbm_datum key) { return S_out(sdbm_fetch(S_db(dbp), S_in(key))); }
static int S_store(void* dbp, dbm_datum key, dbm_datum value, int flags) {
    return sdbm_store(S_db(dbp), S_in(key), S_in(value), flags);
}
static int S_delete(void* dbp, dbm_datum key) { return sdbm_delete(S_db(dbp), S_in(key)); }
static int S_exists(void* dbp, dbm_datum key) { return sdbm_exists(S_db(dbp), S_in(key)); }
static dbm_datum S_firstkey(void* dbp) { return S_out(sdbm_firstkey(S_db(dbp))); }
/* The engine iterates by itself; the previous key is still filtered and
 * converted, as every key on its way in is. */
static dbm_datum S_nextkey(void* dbp, dbm_datum) { return S_out(sdbm_nextkey(S_db(dbp))); }

static const dbm_engine S_engine = {
    PACKAGE, "sdbm", "db, key, value, flags = DBM_REPLACE", SDBM_REPLACE, true, false,
    S_close, S_fetch, S_store, S_delete, S_exists, S_firstkey, S_nextkey,
};

static dbm_filters* S_filters(const CV* cv, SV* db) {
    return &ext_dbm_handle(cv, &S_engine, db)->filters;
}

XS(XS_SimpleTie_TIEHASH) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "dbtype, filename, flags, mode");
    const dbm_tie_args a = ext_dbm_tie_args(ax);
    sdbm_handle* const db = sdbm_open(a.filename, a.flags, a.mode);
    ST(0) = db ? ext_dbm_new_object(&S_engine, a.dbtype, db) : Vesk_sv_newmortal();
    XSRETURN(1);
}

/* error and clearerr: the engine's flag word. */
static void S_flags_op(CV* cv, bool clear) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    sdbm_handle* const db = S_db(ext_dbm_handle(cv, &S_engine, ST(0))->dbp);
    ext_return_iv(ax, clear ? sdbm_clearerr(db) : sdbm_error(db));
}

XS(XS_SimpleTie_error) { S_flags_op(cv, false); }
XS(XS_SimpleTie_clearerr) { S_flags_op(cv, true); }

DBM_TIE_METHODS(SimpleTie, S_engine)
DBM_TIE_METHOD(SimpleTie, S_engine, EXISTS, ext_dbm_exists_xs)
DBM_FILTER_SETTERS(SimpleTie, S_filters)

static const xs_function S_functions[] = {
    {"SimpleTie::TIEHASH", XS_SimpleTie_TIEHASH, nullptr},
    DBM_TIE_METHOD_ROWS(SimpleTie),
    {"SimpleTie::EXISTS", XS_SimpleTie_EXISTS, nullptr},
    {"SimpleTie::error", XS_SimpleTie_error, nullptr},
    {"SimpleTie::clearerr", XS_SimpleTie_clearerr, nullptr},
    DBM_FILTER_SETTER_ROWS(SimpleTie),
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_SimpleTie(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "SimpleTie.c");
    Vesk_xs_boot_epilog(ax);
}

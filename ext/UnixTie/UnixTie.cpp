/* UnixTie.cpp: the tie methods of UnixTie over the system's ndbm
 * interface. An object is a reference to the address of a dbm_tie_handle
 * whose dbp is the handle dbm_open gave; the methods follow the shared
 * DBM tie protocol (dbmtie.h). The store flags DBM_INSERT and DBM_REPLACE
 * are installed as constants from the system's ndbm.h. */
#include "dbmtie.h"
/* ndbm.h has neither an include guard nor C++ guards: it comes once, as
 * C, through the constants. */
#include "UnixTie_constants.h"

static constexpr const char* PACKAGE = "UnixTie";
static constexpr const char* XS_VERSION = "1.08";

static DBM* S_db(void* dbp) { return (DBM*)dbp; }
static datum S_in(dbm_datum d) { return {(char*)d.dptr, d.dsize}; }
static dbm_datum S_out(datum d) { return {d.dptr, d.dsize}; }

static void S_close(void* dbp) { dbm_close(S_db(dbp)); }
static dbm_datum S_fetch(void* dbp, dbm_datum key) { return S_out(dbm_fetch(S_db(dbp), S_in(key))); }
static int S_store(void* dbp, dbm_datum key, dbm_datum value, int flags) {
    return dbm_store(S_db(dbp), S_in(key), S_in(value), flags);
}
static int S_delete(void* dbp, dbm_datum key) { return dbm_delete(S_db(dbp), S_in(key)); }
static dbm_datum S_firstkey(void* dbp) { return S_out(dbm_firstkey(S_db(dbp))); }
/* The library iterates by itself: the previous key is not looked at. */
static dbm_datum S_nextkey(void* dbp, dbm_datum) { return S_out(dbm_nextkey(S_db(dbp))); }

static const dbm_engine S_engine = {
    PACKAGE, "ndbm", "db, key, value, flags = DBM_REPLACE", DBM_REPLACE, false, false,
    S_close, S_fetch, S_store, S_delete, nullptr, S_firstkey, S_nextkey,
};

static dbm_filters* S_filters(const CV* cv, SV* db) {
    return &ext_dbm_handle(cv, &S_engine, db)->filters;
}

XS(XS_UnixTie_TIEHASH) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "dbtype, filename, flags, mode");
    const dbm_tie_args a = ext_dbm_tie_args(ax);
    DBM* const db = dbm_open(a.filename, a.flags, a.mode);
    ST(0) = db ? ext_dbm_new_object(&S_engine, a.dbtype, db) : Vesk_sv_newmortal();
    XSRETURN(1);
}

/* error and clearerr report no error state: error is always 0, clearerr
 * gives nothing. Both still check their object. */
XS(XS_UnixTie_error) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    (void)ext_dbm_handle(cv, &S_engine, ST(0));
    ext_return_iv(ax, 0);
}

XS(XS_UnixTie_clearerr) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    (void)ext_dbm_handle(cv, &S_engine, ST(0));
    XSRETURN_EMPTY;
}

DBM_TIE_METHODS(UnixTie, S_engine)
DBM_FILTER_SETTERS(UnixTie, S_filters)

static const xs_function S_functions[] = {
    {"UnixTie::TIEHASH", XS_UnixTie_TIEHASH, nullptr},
    DBM_TIE_METHOD_ROWS(UnixTie),
    {"UnixTie::error", XS_UnixTie_error, nullptr},
    {"UnixTie::clearerr", XS_UnixTie_clearerr, nullptr},
    DBM_FILTER_SETTER_ROWS(UnixTie),
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_UnixTie(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "UnixTie.c");
    ext_install_proxy_constants(PACKAGE, &ndbm_tables);
    VK_sub_generation++;
    Vesk_xs_boot_epilog(ax);
}

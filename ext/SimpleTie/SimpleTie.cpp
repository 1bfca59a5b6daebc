/* SimpleTie.cpp: the tie methods of SimpleTie over the built-in sdbm
 * engine (sdbm.h). An object is a reference to the address of a
 * dbm_tie_handle whose dbp is the engine's open database; the handle and
 * the filters follow the shared DBM tie protocol (dbmtie.h). */
#include "dbmtie.h"
#include "sdbm.h"
#include <cerrno>

static constexpr const char* PACKAGE = "SimpleTie";
static constexpr const char* XS_VERSION = "1.06";

static dbm_tie_handle* S_handle(const CV* cv, SV* db) {
    return (dbm_tie_handle*)ext_dbm_record(cv, db, PACKAGE);
}
static dbm_filters* S_filters(const CV* cv, SV* db) { return &S_handle(cv, db)->filters; }
static sdbm_handle* S_db(const dbm_tie_handle* h) { return (sdbm_handle*)h->dbp; }
static datum S_in(dbm_datum d) { return {d.dptr, d.dsize}; }
static dbm_datum S_out(datum d) { return {d.dptr, d.dsize}; }

XS(XS_SimpleTie_TIEHASH) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "dbtype, filename, flags, mode");
    const char* const dbtype = SvPV_nolen(ST(0));
    const char* const filename = SvPV_nolen(ST(1));
    const int flags = (int)SvIV(ST(2));
    const int mode = (int)SvIV(ST(3));
    SV* const result = Vesk_sv_newmortal();
    if (sdbm_handle* const db = sdbm_open(filename, flags, mode)) {
        dbm_tie_handle* h;
        Newxz(h, 1, dbm_tie_handle);
        h->dbp = db;
        Vesk_sv_setref_pv(result, dbtype, h);
    }
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_SimpleTie_DESTROY) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    if (dbm_tie_handle* const h = (dbm_tie_handle*)ext_dbm_destroy_record(cv, ST(0))) {
        sdbm_close(S_db(h));
        ext_dbm_free_filters(&h->filters);
        Safefree(h);
    }
    XSRETURN_EMPTY;
}

XS(XS_SimpleTie_FETCH) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, key");
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    const dbm_datum key = ext_dbm_key_in(&h->filters, ST(1));
    ST(0) = ext_dbm_out(&h->filters, DBM_FILTER_FETCH_VALUE,
                        S_out(sdbm_fetch(S_db(h), S_in(key))));
    XSRETURN(1);
}

XS(XS_SimpleTie_STORE) {
    dXSARGS;
    if (items < 3 || items > 4)
        Vesk_croak_xs_usage(cv, "db, key, value, flags = DBM_REPLACE");
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    SV* const key_sv = ext_dbm_filter(&h->filters, DBM_FILTER_STORE_KEY, ST(1));
    SV* const value_sv = ext_dbm_filter(&h->filters, DBM_FILTER_STORE_VALUE, ST(2));
    const int flags = items > 3 ? (int)SvIV(ST(3)) : SDBM_REPLACE;
    const dbm_datum key = ext_dbm_bytes(key_sv);
    const dbm_datum value = ext_dbm_bytes(value_sv);
    const int r = sdbm_store(S_db(h), S_in(key), S_in(value), flags);
    if (r != 0)
        ext_dbm_store_failed("sdbm", r, errno, key);
    ext_xs_return_iv(ax, 0);
}

/* DELETE and EXISTS: the engine's integer for one key. */
static void S_key_op(CV* cv, int (*op)(sdbm_handle*, datum)) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, key");
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    const dbm_datum key = ext_dbm_key_in(&h->filters, ST(1));
    ext_xs_return_iv(ax, op(S_db(h), S_in(key)));
}

XS(XS_SimpleTie_DELETE) { S_key_op(cv, sdbm_delete); }
XS(XS_SimpleTie_EXISTS) { S_key_op(cv, sdbm_exists); }

XS(XS_SimpleTie_FIRSTKEY) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    ST(0) = ext_dbm_out(&h->filters, DBM_FILTER_FETCH_KEY, S_out(sdbm_firstkey(S_db(h))));
    XSRETURN(1);
}

XS(XS_SimpleTie_NEXTKEY) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, key");
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    /* The engine iterates by itself; the previous key is still filtered
     * and converted, as every key on its way in is. */
    (void)ext_dbm_key_in(&h->filters, ST(1));
    ST(0) = ext_dbm_out(&h->filters, DBM_FILTER_FETCH_KEY, S_out(sdbm_nextkey(S_db(h))));
    XSRETURN(1);
}

/* error and clearerr: the engine's flag word. */
static void S_flags_op(CV* cv, bool clear) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    sdbm_handle* const db = S_db(S_handle(cv, ST(0)));
    ext_xs_return_iv(ax, clear ? sdbm_clearerr(db) : sdbm_error(db));
}

XS(XS_SimpleTie_error) { S_flags_op(cv, false); }
XS(XS_SimpleTie_clearerr) { S_flags_op(cv, true); }

DBM_FILTER_SETTERS(SimpleTie, S_filters)

static const xs_function S_functions[] = {
    {"SimpleTie::TIEHASH", XS_SimpleTie_TIEHASH, nullptr},
    {"SimpleTie::DESTROY", XS_SimpleTie_DESTROY, nullptr},
    {"SimpleTie::FETCH", XS_SimpleTie_FETCH, nullptr},
    {"SimpleTie::STORE", XS_SimpleTie_STORE, nullptr},
    {"SimpleTie::DELETE", XS_SimpleTie_DELETE, nullptr},
    {"SimpleTie::EXISTS", XS_SimpleTie_EXISTS, nullptr},
    {"SimpleTie::FIRSTKEY", XS_SimpleTie_FIRSTKEY, nullptr},
    {"SimpleTie::NEXTKEY", XS_SimpleTie_NEXTKEY, nullptr},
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

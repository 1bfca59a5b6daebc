/* HashStoreTie.cpp: the tie methods of HashStoreTie over GNU gdbm, with
 * its extras close, reorganize, sync and setopt. An object is a reference
 * to the address of a dbm_tie_handle whose dbp is the gdbm handle, null
 * once `close` has closed it; the methods follow the shared DBM tie
 * protocol (dbmtie.h), which never hands the engine a closed handle. gdbm
 * allocates the strings it returns, which are freed once copied. gdbm's
 * fatal errors become script errors. */
#include "dbmtie.h"
#include <gdbm.h>
#include "HashStoreTie_constants.h"

static constexpr const char* PACKAGE = "HashStoreTie";
static constexpr const char* XS_VERSION = "1.1";

static GDBM_FILE S_db(void* dbp) { return (GDBM_FILE)dbp; }
static datum S_in(dbm_datum d) { return {(char*)d.dptr, d.dsize}; }
static dbm_datum S_out(datum d) { return {d.dptr, d.dsize}; }

static void S_close(void* dbp) {
    if (dbp)
        (void)gdbm_close(S_db(dbp));
}
static dbm_datum S_fetch(void* dbp, dbm_datum key) { return S_out(gdbm_fetch(S_db(dbp), S_in(key))); }
static int S_store(void* dbp, dbm_datum key, dbm_datum value, int flags) {
    return gdbm_store(S_db(dbp), S_in(key), S_in(value), flags);
}
static int S_delete(void* dbp, dbm_datum key) { return gdbm_delete(S_db(dbp), S_in(key)); }
static int S_exists(void* dbp, dbm_datum key) { return gdbm_exists(S_db(dbp), S_in(key)); }
static dbm_datum S_firstkey(void* dbp) { return S_out(gdbm_firstkey(S_db(dbp))); }
static dbm_datum S_nextkey(void* dbp, dbm_datum prev) {
    return S_out(gdbm_nextkey(S_db(dbp), S_in(prev)));
}

static const dbm_engine S_engine = {
    PACKAGE, "gdbm", "db, key, value, flags = GDBM_REPLACE", GDBM_REPLACE, true, true,
    S_close, S_fetch, S_store, S_delete, S_exists, S_firstkey, S_nextkey,
};

static dbm_tie_handle* S_handle(const CV* cv, SV* db) { return ext_dbm_handle(cv, &S_engine, db); }
static dbm_filters* S_filters(const CV* cv, SV* db) { return &S_handle(cv, db)->filters; }

/* gdbm's fatal-error function: its message becomes a script error. */
static void S_fatal(const char* message) {
    Vesk_croak("%s", message);
}

XS(XS_HashStoreTie_constant) {
    ext_lookup_constant_xs(cv, PACKAGE, gdbm_lookup);
}

XS(XS_HashStoreTie_TIEHASH) {
    dXSARGS;
    if (items < 4 || items > 5)
        Vesk_croak_xs_usage(cv, "dbtype, name, read_write, mode, fatal_func = (FATALFUNC)croak");
    const char* const dbtype = SvPV_nolen(ST(0));
    const char* const name = SvPV_nolen(ST(1));
    const int read_write = (int)SvIV(ST(2));
    const int mode = (int)SvIV(ST(3));
    GDBM_FILE const db = gdbm_open(name, 0, read_write, mode, S_fatal);
    ST(0) = db ? ext_dbm_new_object(&S_engine, dbtype, db) : Vesk_sv_newmortal();
    XSRETURN(1);
}

/* Closes the database; the handle is then marked closed, so DESTROY does
 * not close it again and no method touches it. */
XS(XS_HashStoreTie_close) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    void* const dbp = h->dbp;
    h->dbp = nullptr;
    S_close(dbp);
    XSRETURN_EMPTY;
}

XS(XS_HashStoreTie_reorganize) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    ext_return_iv(ax, h->dbp ? gdbm_reorganize(S_db(h->dbp)) : -1);
}

XS(XS_HashStoreTie_sync) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    if (h->dbp)
        (void)gdbm_sync(S_db(h->dbp));
    XSRETURN_EMPTY;
}

/* The option value is an int, but some options read or write a wider
 * value through the address (a size_t cache size, say); gdbm gets room
 * for any of them, so a length above 4 never reaches past the value. */
constexpr int SETOPT_ROOM = 16;

XS(XS_HashStoreTie_setopt) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "db, optflag, optval, optlen");
    const int optflag = (int)SvIV(ST(1));
    union {
        int32_t value;
        char room[SETOPT_ROOM];
    } opt = {};
    opt.value = (int32_t)SvIV(ST(2));
    const int optlen = (int)SvIV(ST(3));
    dbm_tie_handle* const h = S_handle(cv, ST(0));
    int r = -1;
    if (h->dbp && optlen >= 0 && optlen <= SETOPT_ROOM)
        r = gdbm_setopt(S_db(h->dbp), optflag, &opt, optlen);
    ext_return_iv(ax, r);
}

DBM_TIE_METHODS(HashStoreTie, S_engine)
DBM_TIE_METHOD(HashStoreTie, S_engine, EXISTS, ext_dbm_exists_xs)
DBM_FILTER_SETTERS(HashStoreTie, S_filters)

static const xs_function S_functions[] = {
    {"HashStoreTie::constant", XS_HashStoreTie_constant, nullptr},
    {"HashStoreTie::TIEHASH", XS_HashStoreTie_TIEHASH, nullptr},
    {"HashStoreTie::close", XS_HashStoreTie_close, nullptr},
    DBM_TIE_METHOD_ROWS(HashStoreTie),
    {"HashStoreTie::reorganize", XS_HashStoreTie_reorganize, nullptr},
    {"HashStoreTie::sync", XS_HashStoreTie_sync, nullptr},
    {"HashStoreTie::EXISTS", XS_HashStoreTie_EXISTS, nullptr},
    {"HashStoreTie::setopt", XS_HashStoreTie_setopt, nullptr},
    DBM_FILTER_SETTER_ROWS(HashStoreTie),
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_HashStoreTie(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "HashStoreTie.c");
    Vesk_xs_boot_epilog(ax);
}

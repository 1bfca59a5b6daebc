/* LegacyTie.cpp: the tie methods of LegacyTie over the system's old dbm
 * interface, which keeps one implicit database per process in the files
 * name.dir and name.pag. So at most one LegacyTie object exists at a time
 * (legacy_open_count), and its record's dbp only marks whether dbminit
 * succeeded: the library calls take no handle. An object whose dbminit
 * failed never calls the library, which has no database open then. */
#include "dbmtie.h"
#include <fcntl.h>
#include <gdbm.h>
#include <sys/stat.h>
#include <unistd.h>

/* The old dbm calls, declared here under names of our own: the library's
 * header names one of them `delete`, which C++ reserves. */
extern "C" {
int legacy_dbminit(char* file) __asm__("dbminit");
datum legacy_fetch(datum key) __asm__("fetch");
int legacy_store(datum key, datum content) __asm__("store");
int legacy_delete(datum key) __asm__("delete");
datum legacy_firstkey(void) __asm__("firstkey");
datum legacy_nextkey(datum key) __asm__("nextkey");
int legacy_dbmclose(void) __asm__("dbmclose");
}

static constexpr const char* PACKAGE = "LegacyTie";
static constexpr const char* XS_VERSION = "1.07";

/* Tied LegacyTie objects of this process: 0 or 1. */
static int legacy_open_count = 0;

static datum S_in(dbm_datum d) { return {(char*)d.dptr, d.dsize}; }
static dbm_datum S_out(datum d) { return {d.dptr, d.dsize}; }

/* dbp is only a mark that dbminit succeeded; the calls take no handle. */
static void S_close(void* dbp) {
    legacy_open_count--;
    if (dbp)
        (void)legacy_dbmclose();
}
static dbm_datum S_fetch(void*, dbm_datum key) { return S_out(legacy_fetch(S_in(key))); }
/* The old interface always replaces: the flags are read and not used. */
static int S_store(void*, dbm_datum key, dbm_datum value, int) {
    return legacy_store(S_in(key), S_in(value));
}
static int S_delete(void*, dbm_datum key) { return legacy_delete(S_in(key)); }
static dbm_datum S_firstkey(void*) { return S_out(legacy_firstkey()); }
static dbm_datum S_nextkey(void*, dbm_datum prev) { return S_out(legacy_nextkey(S_in(prev))); }

static const dbm_engine S_engine = {
    PACKAGE, "odbm", "db, key, value, flags = DBM_REPLACE", /* DBM_REPLACE */ 1, true, false,
    S_close, S_fetch, S_store, S_delete, nullptr, S_firstkey, S_nextkey,
};

static dbm_filters* S_filters(const CV* cv, SV* db) {
    return &ext_dbm_handle(cv, &S_engine, db)->filters;
}

/* Creates an empty file with the mode; false when that fails. */
static bool S_create(const char* path, int mode) {
    if (mode < 0)
        return false;
    const int fd = creat(path, (mode_t)mode);
    return fd >= 0 && close(fd) == 0;
}

XS(XS_LegacyTie_TIEHASH) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "dbtype, filename, flags, mode");
    const dbm_tie_args a = ext_dbm_tie_args(ax);
    if (legacy_open_count)
        Vesk_croak("Old dbm can only open one database");
    SV* const dirname = Vesk_sv_2mortal(Vesk_newSVpvf("%s.dir", a.filename));
    struct stat st;
    if (stat(SvPVX(dirname), &st) < 0) {
        if (!(a.flags & O_CREAT))
            Vesk_croak("LEGACYTIE: Can't open %s", a.filename);
        SV* const pagname = Vesk_sv_2mortal(Vesk_newSVpvf("%s.pag", a.filename));
        if (!S_create(SvPVX(dirname), a.mode) || !S_create(SvPVX(pagname), a.mode))
            Vesk_croak("LegacyTie: Can't create %s", a.filename);
    }
    /* The object is returned also when dbminit fails; its dbp stays null,
     * and its methods then answer as for a closed database. */
    static char S_open_mark;
    ST(0) = ext_dbm_new_object(&S_engine, a.dbtype,
                               legacy_dbminit(a.filename) >= 0 ? &S_open_mark : nullptr);
    legacy_open_count++;
    XSRETURN(1);
}

DBM_TIE_METHODS(LegacyTie, S_engine)
DBM_FILTER_SETTERS(LegacyTie, S_filters)

static const xs_function S_functions[] = {
    {"LegacyTie::TIEHASH", XS_LegacyTie_TIEHASH, nullptr},
    DBM_TIE_METHOD_ROWS(LegacyTie),
    DBM_FILTER_SETTER_ROWS(LegacyTie),
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_LegacyTie(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "LegacyTie.c");
    Vesk_xs_boot_epilog(ax);
}

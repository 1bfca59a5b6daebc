/* version.cpp: the library check TreeTie makes at boot. The binding calls
 * the library through its method tables, whose layout belongs to one
 * major.minor release: a library of another release must not be used. The
 * patch level may differ. */
#include "TreeTie.h"

void __getBerkeleyDBInfo(void) {
    SV* const version = Vesk_get_sv("TreeTie::db_version", GVFETCH_ADD);
    SV* const ver = Vesk_get_sv("TreeTie::db_ver", GVFETCH_ADD);
    SV* const compat = Vesk_get_sv("TreeTie::db_185_compat", GVFETCH_ADD);
    int major, minor, patch;
    (void)db_version(&major, &minor, &patch);
    if (major != DB_VERSION_MAJOR || minor != DB_VERSION_MINOR)
        Vesk_croak("\nTreeTie was build with libdb version %d.%d.%d,\n"
                   "but you are attempting to run it with libdb version %d.%d.%d\n",
                   DB_VERSION_MAJOR, DB_VERSION_MINOR, DB_VERSION_PATCH, major, minor, patch);
    Vesk_sv_setpvf(version, "%d.%d", major, minor);
    Vesk_sv_setpvf(ver, "%d.%03d%03d", major, minor, patch);
    Vesk_sv_setiv(compat, 0);
}

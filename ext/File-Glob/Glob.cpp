/* Glob.cpp: File::Glob's compiled half: doglob expands one pattern under
 * a flag word with the engine of bsd_glob.cpp, and constant answers the
 * flag names and GLOB_ERROR, the result code of the last doglob. */
#include "extsupport.h"
#include "bsd_glob.h"

#include <cerrno>

static constexpr const char* XS_VERSION = "1.07";

/* The result code of the most recent doglob; read as GLOB_ERROR. */
static int S_glob_error = 0;
#define GLOB_ERROR S_glob_error
#include "Glob_constants.h"

/* Missing, unreadable and non-directories are passed over; any other
 * failure (out of descriptors, say) stops the expansion. */
static int S_errfunc(const char* path, int err) {
    (void)path;
    return !(err == ENOENT || err == EACCES || err == ENOTDIR);
}

XS(XS_File__Glob_doglob) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "pattern, ...");
    STRLEN len;
    const char* const pattern = SvPV(ST(0), len);
    int flags = items > 1 ? (int)SvIV(ST(1)) : 0;
    /* No replacement directory functions come from script code: the
     * system's own are used. */
    flags &= ~GLOB_ALTDIRFUNC;
    glob_result pglob;
    memset(&pglob, 0, sizeof pglob);
    S_glob_error = bsd_glob(pattern, flags, S_errfunc, &pglob);
    VK_stack_sp = VK_stack_base + ax - 1;
    XS_EXTEND(pglob.gl_pathc);
    for (int i = 0; i < pglob.gl_pathc; i++) {
        SV* const path = Vesk_sv_2mortal(Vesk_newSVpv(pglob.gl_pathv[i], 0));
        VK_tainted = true;
        SvTAINT(path);
        ST(i) = path;
    }
    const int count = pglob.gl_pathc;
    bsd_globfree(&pglob);
    XSRETURN(count);
}

XS(XS_File__Glob_constant) {
    ext_lookup_constant_xs(cv, "File::Glob", file_glob_lookup);
}

static const xs_function S_functions[] = {
    {"File::Glob::doglob", XS_File__Glob_doglob, "$;$"},
    {"File::Glob::constant", XS_File__Glob_constant, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_File__Glob(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Glob.c");
    Vesk_xs_boot_epilog(ax);
}

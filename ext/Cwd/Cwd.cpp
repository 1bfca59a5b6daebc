/* Cwd.cpp: the current directory, and the canonical absolute form of a
 * path (bsd_realpath), for the Cwd module. */
#include "extsupport.h"
#include "bsd_realpath.h"

static constexpr const char* XS_VERSION = "3.31";

/* fastcwd and getcwd: the directory, or undef; tainted under taint
 * checks, as every name read from the file system is. */
static void S_cwd_result(I32 ax) {
    dXSTARG;
    Vesk_getcwd_sv(TARG);
    SvSETMAGIC(TARG);
    if (VK_tainting)
        Vesk_sv_magic(TARG, nullptr, 't', nullptr, 0);
    ST(0) = TARG;
    VK_stack_sp = VK_stack_base + ax;
}

XS(XS_Cwd_fastcwd) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    S_cwd_result(ax);
}

XS(XS_Cwd_getcwd) {
    dXSARGS;
    /* Arguments are ignored. */
    XS_EXTEND(1);
    S_cwd_result(ax);
}

XS(XS_Cwd_abs_path) {
    dXSARGS;
    if (items > 1)
        Vesk_croak_xs_usage(cv, "pathsv=Nullsv");
    const char* const path = items ? SvPV_nolen(ST(0)) : ".";
    dXSTARG;
    char buf[REALPATH_MAX];
    if (bsd_realpath(path, buf)) {
        Vesk_sv_setpvn(TARG, buf, strlen(buf));
        SvPOK_only(TARG);
    } else {
        Vesk_sv_setsv_flags(TARG, &VK_sv_undef, 0);
    }
    SvSETMAGIC(TARG);
    if (VK_tainting)
        Vesk_sv_magic(TARG, nullptr, 't', nullptr, 0);
    XS_EXTEND(1);
    ST(0) = TARG;
    XSRETURN(1);
}

static const xs_function S_functions[] = {
    {"Cwd::fastcwd", XS_Cwd_fastcwd, nullptr},
    {"Cwd::getcwd", XS_Cwd_getcwd, nullptr},
    {"Cwd::abs_path", XS_Cwd_abs_path, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Cwd(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Cwd.c");
    Vesk_xs_boot_epilog(ax);
}

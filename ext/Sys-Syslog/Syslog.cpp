/* Syslog.cpp: Sys::Syslog's compiled half: the system logger's calls,
 * its constants and the priority arithmetic. Messages sent here go only
 * through the system's syslog; the script half decides whether to send
 * them here or elsewhere.
 *
 * The system logger keeps the identity text openlog was given, not a
 * copy, so the identity is held here (a value of our own) from openlog_xs
 * until the next openlog_xs or closelog_xs, and is released only once the
 * logger no longer points at it. */
#include "extsupport.h"
#include "Syslog_constants.h"

#include <syslog.h>

static constexpr const char* PACKAGE = "Sys::Syslog";
static constexpr const char* XS_VERSION = "0.27";

/* Bits in a mask: one per level, the shift count taken modulo this. */
static constexpr int MASK_BITS = 32;

/* The identity the system logger was last opened with, or null. */
static SV* S_ident = nullptr;

XS(XS_Sys__Syslog_constant) {
    ext_proxy_constant_xs(cv, PACKAGE);
}

/* The facility, level and combination macros are used where this
 * system's headers have them; elsewhere the functions say they are not
 * there. */
XS(XS_Sys__Syslog_LOG_FAC) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "p");
    const int p = (int)SvIV(ST(0));
#ifdef LOG_FAC
    ST(0) = ext_target_iv(LOG_FAC(p));
    XSRETURN(1);
#else
    (void)p;
    Vesk_croak("Your vendor has not defined the Sys::Syslog macro LOG_FAC");
#endif
}

XS(XS_Sys__Syslog_LOG_PRI) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "p");
    const int p = (int)SvIV(ST(0));
#ifdef LOG_PRI
    ST(0) = ext_target_iv(LOG_PRI(p));
    XSRETURN(1);
#else
    (void)p;
    Vesk_croak("Your vendor has not defined the Sys::Syslog macro LOG_PRI");
#endif
}

XS(XS_Sys__Syslog_LOG_MAKEPRI) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "fac, pri");
    const int fac = (int)SvIV(ST(0));
    const int pri = (int)SvIV(ST(1));
#ifdef LOG_MAKEPRI
    ST(0) = ext_target_iv(LOG_MAKEPRI(fac, pri));
    XSRETURN(1);
#else
    (void)fac;
    (void)pri;
    Vesk_croak("Your vendor has not defined the Sys::Syslog macro LOG_MAKEPRI");
#endif
}

/* 1 << (n mod 32) as a signed 32-bit number: the shift always fits. */
static I32 S_bit(IV n) {
    return (I32)((U32)1 << (unsigned)(n & (MASK_BITS - 1)));
}

XS(XS_Sys__Syslog_LOG_MASK) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "pri");
    ST(0) = ext_target_iv(S_bit(SvIV(ST(0))));
    XSRETURN(1);
}

XS(XS_Sys__Syslog_LOG_UPTO) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "pri");
    ST(0) = ext_target_iv((I32)((U32)S_bit(SvIV(ST(0)) + 1) - 1));
    XSRETURN(1);
}

XS(XS_Sys__Syslog_openlog_xs) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "ident, option, facility");
    SV* const ident = Vesk_newSVsv(ST(0));
    const int option = (int)SvIV(ST(1));
    const int facility = (int)SvIV(ST(2));
    openlog(SvPV_nolen(ident), option, facility);
    /* The logger points at the new copy now: the old one can go. */
    SV* const old = S_ident;
    S_ident = ident;
    if (old)
        SvREFCNT_dec(old);
    XSRETURN_EMPTY;
}

XS(XS_Sys__Syslog_syslog_xs) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "priority, message");
    const int priority = (int)SvIV(ST(0));
    syslog(priority, "%s", SvPV_nolen(ST(1)));
    XSRETURN_EMPTY;
}

XS(XS_Sys__Syslog_setlogmask_xs) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "mask");
    ST(0) = ext_target_iv(setlogmask((int)SvIV(ST(0))));
    XSRETURN(1);
}

XS(XS_Sys__Syslog_closelog_xs) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    closelog();
    if (S_ident) {
        SvREFCNT_dec(S_ident);
        S_ident = nullptr;
    }
    XSRETURN_EMPTY;
}

static const xs_function S_functions[] = {
    {"Sys::Syslog::constant", XS_Sys__Syslog_constant, nullptr},
    {"Sys::Syslog::LOG_FAC", XS_Sys__Syslog_LOG_FAC, nullptr},
    {"Sys::Syslog::LOG_PRI", XS_Sys__Syslog_LOG_PRI, nullptr},
    {"Sys::Syslog::LOG_MAKEPRI", XS_Sys__Syslog_LOG_MAKEPRI, nullptr},
    {"Sys::Syslog::LOG_MASK", XS_Sys__Syslog_LOG_MASK, nullptr},
    {"Sys::Syslog::LOG_UPTO", XS_Sys__Syslog_LOG_UPTO, nullptr},
    {"Sys::Syslog::openlog_xs", XS_Sys__Syslog_openlog_xs, nullptr},
    {"Sys::Syslog::syslog_xs", XS_Sys__Syslog_syslog_xs, nullptr},
    {"Sys::Syslog::setlogmask_xs", XS_Sys__Syslog_setlogmask_xs, nullptr},
    {"Sys::Syslog::closelog_xs", XS_Sys__Syslog_closelog_xs, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Sys__Syslog(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Syslog.c");
    ext_install_proxy_constants(PACKAGE, &sys_syslog_tables);
    VK_sub_generation++;
    Vesk_xs_boot_epilog(ax);
}

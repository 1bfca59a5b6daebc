/* Hostname.cpp: the host's name as the system reports it, for the
 * Sys::Hostname module, whose script half caches it. */
#include "extsupport.h"

#include <unistd.h>

static constexpr const char* XS_VERSION = "1.11";
/* gethostname's buffer; the name is at most this long. */
static constexpr size_t HOSTNAME_BUFFER = 256;

XS(XS_Sys__Hostname_ghname) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    char name[HOSTNAME_BUFFER + 1];
    if (gethostname(name, HOSTNAME_BUFFER) == -1)
        XSRETURN_UNDEF;
    name[HOSTNAME_BUFFER] = '\0';
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpvn(name, strnlen(name, HOSTNAME_BUFFER)));
    XSRETURN(1);
}

static const xs_function S_functions[] = {
    {"Sys::Hostname::ghname", XS_Sys__Hostname_ghname, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Sys__Hostname(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Hostname.c");
    Vesk_xs_boot_epilog(ax);
}

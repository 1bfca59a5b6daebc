/* Fcntl.cpp: the file-control, open, lock, seek and file-mode constants
 * for sysopen, fcntl, flock, seek and stat. Its only function explains a
 * name that has no value; the constants themselves are proxy constants
 * installed at boot from the generated tables. */
#define _GNU_SOURCE 1
#include "extsupport.h"
#include "Fcntl_constants.h"

static constexpr const char* PACKAGE = "Fcntl";
static constexpr const char* XS_VERSION = "1.06";

XS(XS_Fcntl_constant) {
    ext_proxy_constant_xs(cv, PACKAGE);
}

static const xs_function S_functions[] = {
    {"Fcntl::constant", XS_Fcntl_constant, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Fcntl(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Fcntl.c");
    ext_install_proxy_constants(PACKAGE, &fcntl_tables);
    VK_sub_generation++;
    Vesk_xs_boot_epilog(ax);
}

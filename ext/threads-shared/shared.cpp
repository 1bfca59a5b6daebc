/* shared.cpp: with one interpreter thread nothing is ever shared, so the
 * threads::shared library is its boot function alone: loading checks the
 * version and registers nothing; the script half gives the no-op forms. */
#include "extsupport.h"

static constexpr const char* XS_VERSION = "1.32";

extern "C" VK_EXPORT void boot_threads__shared(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_boot_epilog(ax);
}

/* threads.cpp: this build runs one interpreter thread, so the threads
 * library is its boot function alone: loading checks the version and
 * registers nothing; the script half says what is available. */
#include "extsupport.h"

static constexpr const char* XS_VERSION = "1.75";

extern "C" VK_EXPORT void boot_threads(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_boot_epilog(ax);
}

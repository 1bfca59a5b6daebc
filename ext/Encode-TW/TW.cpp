/* TW.cpp (Encode::TW): the traditional Chinese encodings, as compiled tables and a
 * boot function that registers each with the Encode registry. The
 * tables are generated from the mapping files under tables/; the
 * library must stay loaded, since every object made from one of them
 * holds its address. */
#include "TW_tables.h"

static constexpr const char* XS_VERSION = "2.03";

extern "C" VK_EXPORT void boot_Encode__TW(CV* cv) {
    dXSARGS;
    Encode_boot_tables(ax, items, XS_VERSION, TW_tables);
}

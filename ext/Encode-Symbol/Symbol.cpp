/* Symbol.cpp (Encode::Symbol): the symbol and dingbat sets, as compiled tables and a
 * boot function that registers each with the Encode registry. The
 * tables are generated from the mapping files under tables/; the
 * library must stay loaded, since every object made from one of them
 * holds its address. */
#include "Symbol_tables.h"

static constexpr const char* XS_VERSION = "2.02";

extern "C" VK_EXPORT void boot_Encode__Symbol(CV* cv) {
    dXSARGS;
    Encode_boot_tables(ax, items, XS_VERSION, Symbol_tables);
}

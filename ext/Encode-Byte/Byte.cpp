/* Byte.cpp (Encode::Byte): the single-byte encodings, as compiled tables and a
 * boot function that registers each with the Encode registry. The
 * tables are generated from the mapping files under tables/; the
 * library must stay loaded, since every object made from one of them
 * holds its address. */
#include "Byte_tables.h"

static constexpr const char* XS_VERSION = "2.04";

extern "C" VK_EXPORT void boot_Encode__Byte(CV* cv) {
    dXSARGS;
    Encode_boot_tables(ax, items, XS_VERSION, Byte_tables);
}

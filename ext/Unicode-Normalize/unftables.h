/* Unicode::Normalize's data: the generated three-level tables (17 planes
 * of 256 rows of 256 cells; a null plane or row has no entries) and the
 * composition lists they point to. */
#pragma once
#include "extsupport.h"

/* One composition: the second character and the composite it makes with
 * the list's first character. A list ends with second == 0. */
struct UNF_complist {
    UV nextchar;
    UV composite;
};

typedef const char* UNF_text;         /* NUL-terminated UTF-8 */
typedef const UNF_complist* UNF_list;

extern const U8* const* const UNF_combin[17];
extern const UNF_text* const* const UNF_canon[17];
extern const UNF_text* const* const UNF_compat[17];
extern const UNF_list* const* const UNF_compos[17];

/* pp.h: services the op bodies share with each other and with the units
 * that call them (the compiler, the I/O layer, the call-in API).
 *
 * Op bodies themselves are declared with the op-type table; only their
 * workers and shared helpers live here. */
#pragma once
#include "vesk.h"

VESK_EXTERN_C_BEGIN

/* ====================================================================== */
/* Matching and substitution                                              */
/* ====================================================================== */

/* ====================================================================== */
/* Line input, loops and ARGV                                             */
/* ====================================================================== */

/* ====================================================================== */
/* Variables, arithmetic and elements                                     */
/* ====================================================================== */

/* ====================================================================== */
/* Sub calls                                                              */
/* ====================================================================== */

/* ====================================================================== */
/* eval, require and module loading                                       */
/* ====================================================================== */

/* ====================================================================== */
/* Transliteration                                                        */
/* ====================================================================== */
/* Runs the current trans op (VK_op) over `sv`: the number of characters
 * that matched its search list. */
VK_EXPORT I32 Vesk_do_trans(SV* sv);
/* Builds the table of a trans op from its search and replacement lists
 * (const ops, freed here); the pattern-op builder hands tr/// over to it. */
VK_EXPORT OP* Vesk_pmtrans(OP* o, OP* expr, OP* repl);

VESK_EXTERN_C_END

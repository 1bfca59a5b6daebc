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
/* Code blocks a run-time pattern being assembled may hold. */
VK_EXPORT extern I32 VK_reginterp_cnt;
/* Marks the pattern (and the engine's state) as matching UTF-8 text when
 * the subject is UTF-8 outside the bytes pragma, as bytes otherwise. */
VK_EXPORT void Vesk_rx_set_match_utf8(REGEXP* rx, SV* subject);
/* A substitution's match state, kept in its frame while the replacement
 * code runs (which may match other patterns). */
VK_EXPORT void Vesk_rxres_save(void** rsp, REGEXP* rx);
VK_EXPORT void Vesk_rxres_free(void** rsp);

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

VESK_EXTERN_C_END

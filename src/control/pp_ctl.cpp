/* pp_ctl.cpp: op bodies of control flow: the call-context queries and,
 * later, loops, jumps, eval and require.
 *
 * Control-flow bodies find their frame on the context stack of the
 * current stack level only; crossing levels is left to die and caller. */
#include "vesk.h"

/* ====================================================================== */
/* Call context                                                           */
/* ====================================================================== */
OP* Vesk_pp_wantarray(void) {
    dSP;
    EXTEND(sp, 1);
    const I32 cxix = Vesk_dopoptosub_at(cxstack, cxstack_ix);
    if (cxix < 0) {
        PUSHs(&VK_sv_undef);
        RETURN;
    }
    switch (cxstack[cxix].gimme) {
    case G_ARRAY:  PUSHs(&VK_sv_yes); break;
    case G_SCALAR: PUSHs(&VK_sv_no); break;
    default:       PUSHs(&VK_sv_undef); break;
    }
    RETURN;
}

/* ====================================================================== */
/* Loops and jumps                                                        */
/* ====================================================================== */


/* ====================================================================== */
/* Returns                                                                */
/* ====================================================================== */


/* ====================================================================== */
/* eval                                                                   */
/* ====================================================================== */


/* ====================================================================== */
/* require and do FILE                                                    */
/* ====================================================================== */


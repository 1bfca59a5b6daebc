/* run.cpp: the run loop.
 *
 * The loop calls the current op's body and continues with the op it
 * returns until a body returns null. It does nothing else per op but one
 * test of the pending-signal counter, so that script-level signal handlers
 * only ever run between two ops, never inside one. Errors leave the loop
 * by a jump, never by a return. */
#include "vesk.h"

/* ====================================================================== */
/* Run loop                                                               */
/* ====================================================================== */
int Vesk_runops_standard(void) {
    OP* op = VK_op = VK_op->ppaddr();
    while (op) {
#if defined(__x86_64__)
        /* the counter compared where it lives: a volatile read in C costs
         * a load of its own before the test */
        asm goto("cmpl $0, %0\n\tjne %l[pending]" : : "m"(VK_sig_pending) : "cc" : pending);
    next:
        op = VK_op = op->ppaddr();
        continue;
    pending:
        Vesk_despatch_signals();
        op = VK_op;
        goto next;
#else
        if (VK_UNLIKELY(VK_sig_pending)) {
            Vesk_despatch_signals();
            op = VK_op;
        }
        op = VK_op = op->ppaddr();
#endif
    }
    VK_tainted = false;
    return 0;
}


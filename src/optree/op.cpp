/* op.cpp: op records: constructors, list builders, freeing, nulling and
 * linking into execution order.
 *
 * Every constructor builds its op completely, applies the op mask, then
 * hands the op to the type's check routine and returns whatever that
 * returns. Ops are allocated one at a time, zero-filled; there is no arena.
 * A new leaf points `next` at itself; an op with kids has a null
 * `next` until the tree is linked, and linking stops at any op whose
 * `next` is already set, so control-flow builders may prelink parts.
 * A shared root (OPpREFCOUNTED) keeps its owner count in `targ`; only
 * the last owner frees the tree. */
#include "vesk.h"

/* ====================================================================== */
/* Globals of the op model                                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT OP* VK_op = nullptr;
VK_EXPORT char* VK_op_mask = nullptr;
VK_EXPORT void (*VK_opfreehook)(OP* o) = nullptr;
VK_EXPORT HV* VK_custom_op_names = nullptr;
VK_EXPORT HV* VK_custom_op_descs = nullptr;
VESK_EXTERN_C_END

/* Until the message unit is linked in, a stand-in that cannot raise an
 * error through it still must not return: write the message and leave. */
extern "C" void Vesk_croak(const char* pat, ...) __attribute__((weak));
#include <cstdio>
#include <cstdlib>
#define S_DIE(...) (Vesk_croak ? Vesk_croak(__VA_ARGS__) : (fprintf(stderr, __VA_ARGS__), fputc('\n', stderr), std::exit(255)))

/* ====================================================================== */
/* Stand-ins for bodies and check routines not yet built                  */
/* ====================================================================== */
OP* Vesk_op_missing_body(void) {
    S_DIE("panic: op %s (#%d) has no run-time body yet",
               VK_op_name[VK_op->type], (int)VK_op->type);
}

OP* Vesk_op_missing_check(OP* o) {
    int type = o->type;
    S_DIE("panic: op %s (#%d) has no check routine yet", VK_op_name[type], type);
}

/* The body of padany, mapstart and custom ops without a body of their own:
 * such an op must never run. */
OP* Vesk_unimplemented_op(void) {
    S_DIE("panic: unimplemented op %s (#%d) called", VK_op_name[VK_op->type], (int)VK_op->type);
}


/* ====================================================================== */
/* The simplest check routines                                            */
/* ====================================================================== */
OP* Vesk_ck_null(OP* o) {
    return o;
}

/* scope.h */
#pragma once

/* ====================================================================== */
/* Temporaries stack                                                      */
/* ====================================================================== */
/* Mortals: values whose one owning reference sits on the temporaries
 * stack, flagged SVs_TEMP, released by the next cleanup above the floor. */
#define TMPS_STACK_INITIAL 128  /* entries made at start */
#define TMPS_GROW_SMALL    128  /* growth step while the stack is below TMPS_GROW_BIG_AT */
#define TMPS_GROW_BIG      512  /* growth step once the stack has reached TMPS_GROW_BIG_AT */
#define TMPS_GROW_BIG_AT   512

VESK_EXTERN_C_BEGIN
VK_EXPORT extern SV** VK_tmps_stack;   /* the entries */
VK_EXPORT extern I32  VK_tmps_ix;      /* index of the last entry, -1 when empty */
VK_EXPORT extern I32  VK_tmps_floor;   /* entries at or below it survive cleanup */
VK_EXPORT extern I32  VK_tmps_max;     /* capacity */
VK_EXPORT void Vesk_tmps_grow(I32 n);
VK_EXPORT void Vesk_free_tmps(void);
VESK_EXTERN_C_END

/* Cleanup of the temporaries made since the floor was set. */
#define FREETMPS do { if (VK_tmps_ix > VK_tmps_floor) Vesk_free_tmps(); } while (0)
/* Pushes one value on the temporaries stack (the caller owns one count). */
#define VK_TMPS_PUSH(sv) do { \
        if (VK_tmps_ix + 1 >= VK_tmps_max) Vesk_tmps_grow(1); \
        VK_tmps_stack[++VK_tmps_ix] = (sv); } while (0)

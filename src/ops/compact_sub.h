/* compact_sub.h: small numeric subs run without a frame.
 *
 * A sub whose body is a few statements of arithmetic and numeric tests on
 * its arguments, its own and captured lexicals, package scalars and
 * constants (`my ($a, $b) = @_; $a > $b ? $a : $b`, `my $r = shift;
 * return 'a' if $r < 0.27; ...`) is compiled, once, into a program of
 * steps, which a call whose values are all plain numbers runs in place of
 * the body: no frame, no @_, no scope. The program keeps the ops it stands
 * for, and each step puts its result where its op puts it (the op's
 * target, the lexical or package scalar it assigns); where the in-line
 * work declines, the op's own body runs on the same operands, so every
 * value is the one the body would give.
 *
 * The invariant the compiler keeps: once a call's checks have passed (the
 * values read from outside are plain numbers, those written plain and
 * writable), no step can run code, warn or die, except a division or a
 * remainder by a computed zero. That one is tested before its step and
 * sends the call back to the ordinary entry from the start, which the
 * compiler allows only while no step before it has written anything but
 * the sub's own lexicals and targets. A value of the sub's own lexicals
 * is read where it was made (an argument, a target, a constant) until a
 * write to something outside could change that source; those the program
 * does write are cleared at the end as the scope's exit clears them.
 *
 * The first nextstate of such a sub gets the body Vesk_pp_fused_compact_state
 * and holds the program's address in its target (a statement has no pad
 * slot); the program is freed with that op. */
#pragma once

#include <cmath>

#include "vesk.h"

/* Where a step's operand is found: a row of values, by `index`. A
 * package scalar is found once per call, before the checks, and kept in
 * a slot of its own. */
enum compact_where : U8 {
    CW_ARG,   /* the argument `index` ($_[index] at the entry) */
    CW_PAD,   /* the pad slot `index` of the sub's first depth */
    CW_CONST, /* the program's constant `index`, `sv` */
    CW_SLOT,  /* the value an earlier step, or the entry, left in slot `index` */
    CW_ROWS,
};

struct compact_operand {
    SV* sv;
    U32 index;
    U8 where;
};

/* What a step does. The arithmetic leaves its result in slot `to`: the
 * op's target (or the lexical it assigns, or with OPf_STACKED its left
 * operand) where the in-line work applies, else what the op's body left. */
enum compact_code : U8 {
    CC_ADD,
    CC_SUBTRACT,
    CC_MULTIPLY,
    CC_DIVIDE,
    CC_MODULO,
    CC_BODY1,     /* the op's body on `a` (negation, int, abs) */
    CC_TEST,      /* comparison of a and b: to step `to` when its truth is `sense` */
    CC_TEST_SET,  /* comparison of a and b: slot `to` the true or false value */
    CC_TEST_NV,   /* CC_TEST with b a constant double (`nv`) that is not an integer too */
    CC_TRUTH,     /* to step `to` when a's truth is `sense` */
    CC_TRUTH_SET, /* slot `to` the true value when a's truth is `sense`, else the false one */
    CC_SET,       /* slot `to` takes a */
    CC_JUMP,      /* to step `to` */
    CC_ASSIGN,    /* b (a lexical or package scalar) takes a copy of a */
    CC_RETURN,    /* the call's result is a */
};

struct compact_step {
    OP* op;         /* the op the step does the work of */
    const COP* cop; /* its statement */
    compact_operand a;
    compact_operand b;
    U32 to;
    U8 code;
    U8 sense;
    U8 divisor_tested; /* the divisor b is computed: tested for zero first */
    U8 stacked;        /* the op assigns to its left operand a */
    U8 accept;         /* a comparison's results that make it true (COMPACT_CMP_*) */
    NV nv;             /* CC_TEST_NV: the constant b's double */
};

/* The results of a numeric comparison, as bits of a step's `accept`. */
static constexpr U8 COMPACT_CMP_LT = 1, COMPACT_CMP_EQ = 2, COMPACT_CMP_GT = 4, COMPACT_CMP_NAN = 8;

/* A package scalar a program reads or writes: its glob, and the slot
 * that holds the glob's scalar during a call. */
struct compact_global {
    GV* gv;
    U32 slot;
};

/* What a call's entry checks of a value before the program runs. */
enum compact_check_kind : U8 {
    CK_NUMBER,   /* read: a plain number (no magic, no reference) */
    CK_WRITABLE, /* written from outside the sub: plain, no reference, not read-only */
    CK_OWN,      /* the sub's own lexical the program writes: one nothing else holds */
};

struct compact_check {
    compact_operand v;
    U8 kind;
};

/* Bounds of a program, past which the sub is left to its body. */
static constexpr int COMPACT_MAX_STEPS = 64;
static constexpr int COMPACT_MAX_CHECKS = 24;
static constexpr int COMPACT_MAX_SLOTS = 32;
static constexpr int COMPACT_MAX_CLEARS = 16;
/* Arguments a program reads, by index: one bit each. */
static constexpr U32 COMPACT_MAX_ARGS = 32;
static constexpr int COMPACT_MAX_CONSTS = 32;
static constexpr int COMPACT_MAX_GLOBALS = 8;

struct compact_program {
    U32 steps;
    U32 checks;
    U32 clears;
    U32 consts;
    U32 globals;
    U32 min_args;     /* the arguments a call must have */
    U32 number_args;  /* the arguments read, each to be a plain number (bit i: argument i) */
    bool shift_entry; /* the body starts `my $x = shift;`, an entry of its own */
    compact_check check[COMPACT_MAX_CHECKS];
    PADOFFSET clear[COMPACT_MAX_CLEARS]; /* the own lexicals written, cleared at the end */
    SV* constant[COMPACT_MAX_CONSTS];
    compact_global global[COMPACT_MAX_GLOBALS];
    /* last: a program kept is allocated with room for its own steps only
     * (see compact_program_size) */
    compact_step step[COMPACT_MAX_STEPS];
};

/* The bytes a program of `steps` steps takes. */
static inline size_t compact_program_size(U32 steps) {
    return offsetof(compact_program, step) + steps * sizeof(compact_step);
}

/* Whether a division (or with `remainder` a remainder) by `d`, a plain
 * number, dies: a zero divisor, or for a remainder one whose whole part is
 * zero, or that is not a number. */
static inline bool compact_divisor_dies(const SV* d, bool remainder) {
    if (SvIOK(d))
        return SvIVX(d) == 0;
    const NV nv = SvNVX(d);
    return remainder ? !(std::fabs(nv) >= 1.0) || std::isinf(nv) : nv == 0.0;
}

VESK_EXTERN_C_BEGIN
OP* Vesk_pp_fused_compact_state(void);
VESK_EXTERN_C_END

/* xsub.h: the calling convention of compiled functions, for extensions.
 *
 * A compiled function is called with its code value only. Its arguments
 * lie on the argument stack between the mark it pops and VK_stack_sp; it
 * writes its results from the first argument slot on and sets VK_stack_sp
 * past the last one. The macros below spell that out once, so that every
 * extension reads the same way:
 *
 *     void XS_Pkg_fn(CV* cv) {
 *         dXSARGS;
 *         if (items != 1) Vesk_croak_xs_usage(cv, "sv");
 *         dXSTARG;
 *         sv_setiv_mg(TARG, ...);
 *         ST(0) = TARG;
 *         XSRETURN(1);
 *     }
 *
 * Nothing here allocates or hides work: each macro is one or two stores. */
#pragma once
#include "vesk.h"

/* The frame: `ax` is the index of the first argument on the argument
 * stack, `items` how many there are, `mark` the slot below the first. */
#define dAX     const I32 ax = (I32)(POPMARK + 1)
#define dITEMS  I32 items = (I32)(VK_stack_sp - VK_stack_base - ax + 1)
#define dXSARGS dAX; dITEMS; SV** sp = VK_stack_sp; SV** mark = VK_stack_base + ax - 1; \
                (void)sp; (void)mark; (void)items
/* The frame without the argument count: `ax` and `mark` only. */
#define dAXMARK I32 ax = POPMARK; SV** mark = VK_stack_base + ax++; (void)mark

/* The i-th argument (and, once written, the i-th result). The slot is
 * reached through a function rather than an indexing expression: in
 * `ST(0) = f()`, f may run script code that moves the stack, so the slot
 * must be found after the call, and g++ computes the address of an
 * indexed left-hand side before its right-hand side. */
#ifdef __cplusplus
static inline SV*& xs_stack_slot(I32 i) { return VK_stack_base[i]; }
#define ST(i) (xs_stack_slot(ax + (i)))
#else
#define ST(i) (VK_stack_base[ax + (i)])
#endif

/* The result value for one number or string: the calling op's target when
 * the op carries one, else a new temporary. */
#define dXSTARG SV* const targ = ((VK_op->private_ & OPpENTERSUB_HASTARG) \
                                  ? PAD_SV(VK_op->targ) : Vesk_sv_newmortal())
#define TARG targ

/* Leaves n results, the first at ST(0). */
#define XSRETURN(n) do { VK_stack_sp = VK_stack_base + ax + ((n) - 1); return; } while (0)
#define XSRETURN_EMPTY XSRETURN(0)
#define XSRETURN_UNDEF do { ST(0) = &VK_sv_undef; XSRETURN(1); } while (0)
#define XSRETURN_YES   do { ST(0) = &VK_sv_yes; XSRETURN(1); } while (0)
#define XSRETURN_NO    do { ST(0) = &VK_sv_no; XSRETURN(1); } while (0)
#define XSRETURN_UV(v) do { ST(0) = Vesk_sv_2mortal(Vesk_newSVuv((UV)(v))); XSRETURN(1); } while (0)

/* Room for n results from ST(0) on (the arguments may be fewer). */
#define XS_EXTEND(n) do {                                                  \
        SV** const xs_base_ = VK_stack_base + ax - 1;                      \
        if (VK_stack_max - xs_base_ < (n))                                 \
            (void)Vesk_stack_grow(VK_stack_sp, xs_base_, (n));             \
    } while (0)

/* Marks a result tainted while tainted data is in use (under -T). */
#define SvTAINT(sv) do {                                                   \
        if (VK_tainting && VK_tainted)                                     \
            Vesk_sv_magic((sv), nullptr, 't', nullptr, 0);                 \
    } while (0)

/* A compiled function's entry, as registered by a boot function. */
#define XS(name) extern "C" void name(CV* cv)

VESK_EXTERN_C_BEGIN

/* One row of an extension's function table: the fully qualified name,
 * the function and its prototype (null: none). A null name ends it. */
struct xs_function {
    const char*  name;
    XSUBADDR_t   fn;
    const char*  proto;
};

/* The version check every boot function makes first: its compiled-in
 * version against the boot call's second argument, else the package's
 * XS_VERSION, else its VERSION. Dies on a mismatch. `ax`/`items` are the
 * boot call's frame. */
VK_EXPORT void Vesk_xs_version_bootcheck(I32 ax, I32 items, const char* xs_version);
/* Registers every function of a table under the file name. */
VK_EXPORT void Vesk_xs_register(const struct xs_function* table, const char* file);
/* The end of every boot function: runs the UNITCHECK blocks compiled
 * meanwhile and leaves the one true result in ST(0). */
VK_EXPORT void Vesk_xs_boot_epilog(I32 ax);

VESK_EXTERN_C_END

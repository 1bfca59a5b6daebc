/* pp_hot.cpp: the bodies every script runs most: statement boundaries,
 * constants, variable fetches, short-circuit and conditional ops, block
 * entry and exit, list collapsing.
 *
 * Contract of every body: it takes nothing and returns the next op; it
 * works on a local copy of the stack pointer and writes it back before any
 * call that may use or move the stack (and reloads it after); it pushes
 * only values that live elsewhere, its target or mortals. The common paths
 * here allocate nothing. */
#include "vesk.h"
#include "dump.h"
#include "../io/veskio_fast.h"
#include "short_copy.h"
#include "substr_part.h"
#include "compact_sub.h"
#include "../values/decimal_form.h"

#include <algorithm>
#include <cerrno>

/* ====================================================================== */
/* Truth                                                                  */
/* ====================================================================== */
/* The truth test of the short-circuit and conditional ops: the cached
 * string or number decides inline, everything else goes to the slow path
 * (magic, references, overloading). */
/* The truth of `sv`, its flags `f`; where `Cached`, the flags have a
 * cached string or number, and the slow path is never taken. */
template <bool Cached> static inline bool S_truth(SV* sv, U32 f) {
    if (f & SVf_POK) {
        if (!SvANY(sv))
            return false;
        const STRLEN cur = SvCUR(sv);
        return cur > 1 || (cur == 1 && *SvPVX_const(sv) != '0');
    }
    if (f & SVf_IOK)
        return SvIVX(sv) != 0;
    if (Cached || (f & SVf_NOK))
        return SvNVX(sv) != 0.0;
    return Vesk_sv_2bool(sv);
}

static inline bool S_true(SV* sv) {
    if (!sv)
        return false;
    return S_truth<false>(sv, SvFLAGS(sv));
}

/* ====================================================================== */
/* Statement, constant and variable ops                                   */
/* ====================================================================== */
OP* Vesk_pp_null(void) {
    return NORMAL;
}

/* The mark stack grown for the mark it has no room for, out of line so
 * that the commonest op saves no registers. */
[[gnu::noinline]] static OP* S_pushmark_grow(void) {
    Vesk_markstack_grow();
    *VK_markstack_ptr = (I32)(VK_stack_sp - VK_stack_base);
    return NORMAL;
}

OP* Vesk_pp_pushmark(void) {
    if (VK_UNLIKELY(++VK_markstack_ptr == VK_markstack_max))
        return S_pushmark_grow();
    *VK_markstack_ptr = (I32)(VK_stack_sp - VK_stack_base);
    return NORMAL;
}

OP* Vesk_pp_const(void) {
    dSP;
    XPUSHs(cSVOP_sv);
    RETURN;
}

OP* Vesk_pp_gv(void) {
    dSP;
    XPUSHs(cSVOP_sv);
    RETURN;
}

OP* Vesk_pp_pushre(void) {
    dSP;
    XPUSHs((SV*)VK_op);
    RETURN;
}

OP* Vesk_pp_gvsv(void) {
    dSP;
    EXTEND(sp, 1);
    GV* gv = (GV*)cSVOP_sv;
    if (VK_op->private_ & OPpLVAL_INTRO) {
        PUTBACK;
        SV* sv = Vesk_save_scalar(gv);
        SPAGAIN;
        PUSHs(sv);
    } else {
        PUSHs(GvSVn(gv));
    }
    RETURN;
}

/* A lexical being declared (its clearing saved) or dereferenced (made a
 * reference when undefined), and a push that needs more stack. */
[[gnu::noinline]] static OP* S_padsv_slow(void) {
    dSP;
    EXTEND(sp, 1);
    SV** padentry = &VK_curpad[VK_op->targ];
    PUSHs(*padentry);
    if (VK_op->flags & OPf_MOD) {
        PUTBACK;
        if ((VK_op->private_ & (OPpLVAL_INTRO | OPpPAD_STATE)) == OPpLVAL_INTRO)
            Vesk_ss_clearsv((I64)VK_op->targ, *padentry);
        if (VK_op->private_ & OPpDEREF) {
            SV* const sv = VK_curpad[VK_op->targ];
            /* a reference already: nothing to vivify */
            if (SvGMAGICAL(sv) || !SvROK(sv))
                Vesk_vivify_ref(sv, VK_op->private_ & OPpDEREF);
        }
        SPAGAIN;
    }
    RETURN;
}

/* A plain declaration (`my $x` in a list being assigned), with room on
 * the stack: the lexical pushed and its clearing saved. */
[[gnu::noinline]] static OP* S_padsv_declare(const OP* op, SV** sp) {
    SV* const sv = VK_curpad[op->targ];
    sp[1] = sv;
    VK_stack_sp = sp + 1;
    Vesk_ss_clearsv((I64)op->targ, sv);
    return op->next;
}

OP* Vesk_pp_padsv(void) {
    const OP* const op = VK_op;
    SV** const sp = VK_stack_sp;
    if (VK_UNLIKELY(((op->flags & OPf_MOD) && (op->private_ & (OPpLVAL_INTRO | OPpDEREF))) ||
                    VK_stack_max - sp < 1)) {
        if ((op->flags & OPf_MOD) &&
            (op->private_ & (OPpLVAL_INTRO | OPpPAD_STATE | OPpDEREF)) == OPpLVAL_INTRO &&
            VK_stack_max - sp >= 1)
            return S_padsv_declare(op, sp);
        /* `$r->{k} = ...`, `$r->[0] += ...`: a reference already has
         * nothing to vivify */
        if ((op->flags & OPf_MOD) && !(op->private_ & OPpLVAL_INTRO) && VK_stack_max - sp >= 1) {
            SV* const sv = VK_curpad[op->targ];
            if ((SvFLAGS(sv) & (SVf_ROK | SVs_GMG)) == SVf_ROK) {
                sp[1] = sv;
                VK_stack_sp = sp + 1;
                return op->next;
            }
        }
        return S_padsv_slow();
    }
    sp[1] = VK_curpad[op->targ];
    VK_stack_sp = sp + 1;
    return op->next;
}

OP* Vesk_pp_stringify(void) {
    dSP;
    SV* targ = PAD_SV(VK_op->targ);
    PUTBACK;
    Vesk_sv_copypv(targ, TOPs);
    SvSETMAGIC(targ);
    SPAGAIN;
    SETs(targ);
    RETURN;
}

/* The depth a statement boundary resets the stack to: that of the
 * innermost frame, or the bottom when no frame is open (a chain run
 * without an enclosing block). Debug builds check the kept depth against
 * the frame. */
static inline SV** S_frame_base(void) {
    const STACKINFO* const si = VK_curstackinfo;
#ifndef NDEBUG
    if (si->frame_sp != (si->frame_ix >= 0 ? si->frames[si->frame_ix].saved_sp : 0))
        Vesk_croak("panic: frame depth %d kept as %d", (int)si->frames[si->frame_ix].saved_sp,
                   (int)si->frame_sp);
#endif
    return VK_stack_base + si->frame_sp;
}

[[gnu::noinline]] static OP* S_nextstate_free_tmps(void) {
    Vesk_free_tmps();
    return NORMAL;
}

/* The start of the statement whose nextstate is `op` (the current op):
 * it becomes the current statement, the stack goes back to the frame's
 * depth and the temporaries are freed. */
[[gnu::always_inline]] static inline OP* S_begin_statement(const OP* op) {
    VK_curcop = (COP*)op;
    VK_tainted = false;
    VK_stack_sp = S_frame_base();
    if (VK_UNLIKELY(VK_tmps_ix > VK_tmps_floor))
        return S_nextstate_free_tmps();
    return op->next;
}

OP* Vesk_pp_nextstate(void) {
    return S_begin_statement(VK_op);
}

/* Whether `next`, the op after a statement's last op, is the start of
 * the next statement that the last op's body may do in line: a plain
 * nextstate, no signal waiting to be delivered before it. (The body has
 * seen that no debugging loop traces ops.) */
[[gnu::always_inline]] static inline bool S_statement_follows(const OP* next) {
    return next->ppaddr == Vesk_pp_nextstate && !VK_UNLIKELY(VK_sig_pending);
}

/* The nextstate `ns` done in line; its statement's first op is left to
 * the run loop, so that a run of statements each ending in such an op
 * never nests one body's call in another's where calls in tail
 * position are not jumps. The stack reset drops whatever the op before
 * it would have left, so that op pushes nothing when it comes here. */
[[gnu::always_inline]] static inline OP* S_run_statement(OP* ns) {
    VK_op = ns;
    return S_begin_statement(ns);
}

/* The entries of a pass's scope that are no plain lexicals, restored out
 * of line so that the common end of a pass calls nothing and saves no
 * registers. */
[[gnu::noinline]] static OP* S_leave_pass_scope(I32 oldsave, OP* next) {
    Vesk_leave_scope(oldsave);
    return next;
}

/* The pass's scope left, its plain lexicals cleared in line, then `next`
 * to go on with. */
[[gnu::always_inline]] static inline OP* S_unstack_scope(OP* next) {
    const I32 oldsave = VK_scopestack[VK_scopestack_ix - 1];
    if (VK_savestack_ix > oldsave) {
        const I32 ix = Vesk_ss_clear_plain_lexicals(oldsave);
        VK_savestack_ix = ix;
        if (VK_UNLIKELY(ix > oldsave))
            return S_leave_pass_scope(oldsave, next);
    }
    return next;
}

[[gnu::noinline]] static OP* S_unstack_freeing(OP* next) {
    Vesk_free_tmps();
    return S_unstack_scope(next);
}

/* The end of a loop pass, then `next`: most passes leave only plain
 * lexicals to clear. */
[[gnu::always_inline]] static inline OP* S_unstack(OP* next) {
    VK_tainted = false;
    VK_stack_sp = S_frame_base();
    if (VK_UNLIKELY(VK_tmps_ix > VK_tmps_floor))
        return S_unstack_freeing(next);
    return S_unstack_scope(next);
}

OP* Vesk_pp_unstack(void) {
    return S_unstack(VK_op->next);
}

/* ====================================================================== */
/* Short-circuit and conditional ops                                      */
/* ====================================================================== */
OP* Vesk_pp_and(void) {
    dSP;
    if (!S_true(TOPs))
        RETURN;
    if (VK_op->type == OP_AND)
        --sp;
    PUTBACK;
    return cLOGOP->other;
}

OP* Vesk_pp_or(void) {
    dSP;
    if (S_true(TOPs))
        RETURN;
    if (VK_op->type == OP_OR)
        --sp;
    PUTBACK;
    return cLOGOP->other;
}

/* Definedness by value type; containers and subs have their own rules. */
static bool S_defined(SV* sv) {
    if (!sv || !SvANY(sv))
        return false;
    switch (SvTYPE(sv)) {
    case SVt_PVAV:
        return AvMAX((AV*)sv) >= 0 || SvGMAGICAL(sv) ||
               (SvRMAGICAL(sv) && Vesk_mg_find(sv, 'P'));
    case SVt_PVHV:
        return HvARRAY((HV*)sv) || SvGMAGICAL(sv) ||
               (SvRMAGICAL(sv) && Vesk_mg_find(sv, 'P'));
    case SVt_PVCV:
        return CvROOT((CV*)sv) || CvXSUB((CV*)sv);
    default:
        SvGETMAGIC(sv);
        return SvOK(sv) || SvOKp(sv);
    }
}

OP* Vesk_pp_defined(void) {
    dSP;
    const unsigned type = VK_op->type;
    if (type == OP_DEFINED) {
        SV* sv = TOPs;
        PUTBACK;
        bool d = S_defined(sv);
        SPAGAIN;
        SETs(d ? &VK_sv_yes : &VK_sv_no);
        RETURN;
    }
    SV* sv = TOPs;
    PUTBACK;
    bool d = S_defined(sv);
    SPAGAIN;
    if (d)
        RETURN;
    if (type == OP_DOR)
        --sp;
    PUTBACK;
    return cLOGOP->other;
}

OP* Vesk_pp_cond_expr(void) {
    dSP;
    SV* cond = POPs;
    PUTBACK;
    return S_true(cond) ? cLOGOP->other : NORMAL;
}

/* ====================================================================== */
/* Blocks and lists                                                       */
/* ====================================================================== */
OP* Vesk_pp_enter(void) {
    dSP;
    I32 gimme = OP_GIMME(VK_op, -1);
    if (gimme == -1) {
        if (cxstack_ix < 0)
            gimme = G_SCALAR;
        else if (VK_op->flags & OPf_SPECIAL)
            gimme = Vesk_block_gimme();
        else
            gimme = cxstack[cxstack_ix].gimme;
    }
    ENTER;
    Vesk_save_tmps_floor_in_block();
    Vesk_cx_push(CXt_BLOCK, sp, (U8)gimme);
    RETURN;
}

/* The rest of a block's scope once its plain lexicals are cleared: out
 * of line, as it may run code. */
[[gnu::noinline]] static void S_leave_block_scope(I32 oldsave) {
    Vesk_leave_scope(oldsave);
}

/* A block's scope left, its entry at `six` on the scope stack: its plain
 * lexicals cleared in line, the rest out of line. */
[[gnu::always_inline]] static inline void S_leave_scope_at(I32 six) {
    VK_scopestack_ix = six;
    const I32 oldsave = VK_scopestack[six];
    if (VK_savestack_ix > oldsave) {
        const I32 ix = Vesk_ss_clear_plain_lexicals(oldsave);
        VK_savestack_ix = ix;
        if (VK_UNLIKELY(ix > oldsave))
            S_leave_block_scope(oldsave);
    }
}

/* A block in void context (a loop's body, a bare block among statements):
 * its frame popped in line, the stack back to the frame's base, and its
 * plain lexicals cleared in line; the rest of its scope, which may run
 * code, is restored after the frame's state is back, as LEAVE would. */
[[gnu::always_inline]] static inline OP* S_leave_void(const OP* op) {
    STACKINFO* const si = VK_curstackinfo;
    const CONTEXT_FRAME* const cx = &si->frames[si->frame_ix];
    si->frame_ix--;
    si->frame_sp = cx[-1].saved_sp;
    VK_curcop = cx->saved_cop;
    VK_markstack_ptr = VK_markstack + cx->saved_mark;
    VK_stack_sp = VK_stack_base + cx->saved_sp;
    if (!(op->flags & OPf_SPECIAL))
        VK_curpm = cx->saved_pm;
    VK_tainted = false;
    S_leave_scope_at(cx->saved_scope - 1);
    return op->next;
}

/* The block of a loop's body that the peephole optimiser found needs no
 * frame (the body of `while (my $x = ...)` or of a loop with a continue
 * block, in void context like the loop): it is entered only from the
 * loop's test or by redo, with the loop's frame innermost, and the loop's
 * frame keeps what the block's would give back (body_cop, body_pm); the
 * stack and marks of the block's frame are the loop's. The block keeps its
 * scope and temporaries floor. A body_cop set tells redo the body is
 * entered. */
extern "C" OP* Vesk_pp_enter_loop_body(void) {
    ENTER;
    Vesk_save_tmps_floor_in_block();
    CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    cx->body_cop = VK_curcop;
    cx->body_pm = VK_curpm;
    return NORMAL;
}

extern "C" OP* Vesk_pp_leave_loop_body(void) {
    const OP* const op = VK_op;
    CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    /* (a goto from the continue block into the body passes its entry by) */
    if (COP* const cop = cx->body_cop)
        VK_curcop = cop;
    cx->body_cop = nullptr;
    VK_markstack_ptr = VK_markstack + cx->saved_mark;
    VK_stack_sp = S_frame_base();
    if (!(op->flags & OPf_SPECIAL))
        VK_curpm = cx->body_pm;
    VK_tainted = false;
    /* the body's scope is the one next above the loop's */
    S_leave_scope_at(cx->saved_scope);
    return op->next;
}

OP* Vesk_pp_leave(void) {
    if (VK_LIKELY((VK_op->flags & OPf_WANT) == OPf_WANT_VOID) && VK_op != VK_main_root)
        return S_leave_void(VK_op);
    if (VK_op->flags & OPf_SPECIAL)
        cxstack[cxstack_ix].saved_pm = VK_curpm;
    SV** newsp;
    PMOP* newpm;
    U8 frame_gimme;
    Vesk_cx_pop(&newsp, &newpm, &frame_gimme);
    dSP;
    I32 gimme = OP_GIMME(VK_op, -1);
    if (gimme == -1)
        gimme = cxstack_ix >= 0 ? frame_gimme : G_SCALAR;
    VK_tainted = false;
    if (gimme == G_VOID) {
        sp = newsp;
    } else if (gimme == G_SCALAR) {
        ++newsp;
        if (sp >= newsp) {
            SV* top = *sp;
            PUTBACK;
            *newsp = (SvFLAGS(top) & (SVs_PADTMP | SVs_TEMP)) ? top : Vesk_sv_mortalcopy(top);
            SPAGAIN;
        } else {
            EXTEND(sp, 1);
            *newsp = &VK_sv_undef;
        }
        sp = newsp;
    } else {
        for (SV** mark = newsp + 1; mark <= sp; mark++) {
            if (!(SvFLAGS(*mark) & (SVs_PADTMP | SVs_TEMP))) {
                PUTBACK;
                SV* copy = Vesk_sv_mortalcopy(*mark);
                SPAGAIN;
                *mark = copy;
                VK_tainted = false;
            }
        }
    }
    PUTBACK;
    VK_curpm = newpm;
    if (VK_UNLIKELY(VK_op == VK_main_root))
        Vesk_pop_scope_for_exit();
    else
        LEAVE;
    return NORMAL;
}

/* The block of a statement-modifier loop that the peephole optimiser
 * found needs no frame: its scope and temporaries floor, as pp_enter and
 * pp_leave keep them. */
extern "C" OP* Vesk_pp_enter_frameless(void) {
    ENTER;
    Vesk_save_tmps_floor_in_block();
    return NORMAL;
}

extern "C" OP* Vesk_pp_leave_frameless(void) {
    VK_tainted = false;
    VK_stack_sp = S_frame_base();
    LEAVE;
    return NORMAL;
}

/* A loop that the peephole optimiser found needs no frame: its two
 * scopes and the temporaries floor between them, as the loop ops keep
 * them; at its end the stack goes back to the frame's base, as the
 * statement start before the loop left it. */
extern "C" OP* Vesk_pp_enterloop_frameless(void) {
    ENTER;
    Vesk_save_tmps_floor_in_block();
    ENTER;
    return NORMAL;
}

extern "C" OP* Vesk_pp_leaveloop_frameless(void) {
    VK_stack_sp = S_frame_base();
    LEAVE;
    LEAVE;
    return NORMAL;
}

/* A list in void context whose end the stack reset of a statement or a
 * loop pass follows at once (`$i++, $j--`): the peephole optimiser gives
 * its mark and itself these bodies. Nothing reads what the list leaves,
 * so no mark is kept; a pass's end after it is run here unless a signal
 * waits to be delivered between the two. */
extern "C" OP* Vesk_pp_fused_void_list_mark(void) {
    return NORMAL;
}

extern "C" OP* Vesk_pp_fused_void_list(void) {
    const OP* const next = VK_op->next;
    if (next->ppaddr != Vesk_pp_unstack || VK_UNLIKELY(VK_debug || VK_sig_pending))
        return NORMAL;
    VK_op = (OP*)next;
    return S_unstack(next->next);
}

OP* Vesk_pp_list(void) {
    dSP;
    const I32 mark = POPMARK;
    I32 gimme = OP_GIMME(VK_op, 0);
    if (gimme == 0)
        gimme = Vesk_dowantarray();
    if (gimme != G_ARRAY) {
        SV** base = VK_stack_base + mark + 1;
        if (base <= sp) {
            *base = *sp;
        } else {
            EXTEND(sp, 1);
            base = VK_stack_base + mark + 1;
            *base = &VK_sv_undef;
        }
        sp = base;
    }
    RETURN;
}

OP* Vesk_pp_once(void) {
    SV* sv = PAD_SV(VK_op->targ);
    if (SvPADSTALE(sv)) {
        SvFLAGS(sv) &= ~SVs_PADSTALE;
        return cLOGOP->other;
    }
    return NORMAL;
}

OP* Vesk_pp_boolkeys(void) {
    dSP;
    HV* hv = (HV*)POPs;
    if (SvRMAGICAL(hv)) {
        MAGIC* mg = Vesk_mg_find((SV*)hv, 'P');
        if (mg) {
            PUTBACK;
            SV* r = Vesk_magic_scalarpack(hv, mg);
            SPAGAIN;
            XPUSHs(r);
            RETURN;
        }
    }
    const I32 placeholders = SvMAGIC(hv) ? Vesk_hv_placeholders_get(hv) : 0;
    XPUSHs((I32)HvKEYS(hv) == placeholders ? &VK_sv_no : &VK_sv_yes);
    RETURN;
}

/* ====================================================================== */
/* Print and say                                                          */
/* ====================================================================== */
/* `print` and `say` share one body: pick the handle (the stacked glob or
 * the default output), hand a tied handle to its PRINT method, else write
 * each item with $, between items and $\ (for say: one newline) after the
 * last, and flush when the handle autoflushes. */


/* Warning categories of handle misuse. */
static constexpr U32 WARN_IO_DIRECTION = 5;
static constexpr U32 WARN_CLOSED_HANDLE = 6;
static constexpr U32 WARN_UNOPENED_HANDLE = 11;
/* Pseudo-op of the report: the handle is open only for input. */
static constexpr I32 OP_INPUT_ONLY = -1;
/* Call flag: one result in scalar context. */
static constexpr I32 CALL_SCALAR = 2;


/* Tied handle: call PRINT with the tie object first and the items after. */
static OP* S_print_tied(SV* obj, SV** mark, SV** sp, bool stacked, bool say) {
    const SSize_t moff = mark - VK_stack_base;
    if (!stacked) {
        /* make room before the items for the object */
        EXTEND(sp, 1);
        mark = VK_stack_base + moff;
        memmove(mark + 2, mark + 1, (size_t)(sp - mark) * sizeof(SV*));
        sp++;
    }
    mark[1] = obj;
    PUSHMARK(mark);
    PUTBACK;
    ENTER;
    if (say) {
        Vesk_save_generic_svref(&VK_ors_sv);
        VK_ors_sv = Vesk_newSVpvn("\n", 1);
    }
    Vesk_call_method("PRINT", CALL_SCALAR);
    LEAVE;
    SPAGAIN;
    SV* result = *sp;
    sp = VK_stack_base + moff;
    *++sp = result;
    RETURN;
}

/* One item of a print: a byte string to a byte handle straight into its
 * buffer when it fits, anything else as Vesk_do_print writes it. */
static inline bool S_print_item(SV* sv, VeskIO* fp) {
    if (sv && (SvFLAGS(sv) & (SVf_POK | SVf_UTF8)) == SVf_POK &&
        VeskIO_plain_write(fp, SvPVX_const(sv), SvCUR(sv), VESKIO_F_UTF8))
        return !VeskIO_has_error(fp);
    return Vesk_do_print(sv, fp);
}

/* Whether `sv` is a glob proper (not a value holding one) with its
 * symbols: one flag test where isGV_with_GP and the type take two, for
 * the in-line paths that leave every other glob to the general op. */
static inline bool S_plain_glob(const SV* sv) {
    return (SvFLAGS(sv) & (SVTYPEMASK | SVp_POK | SVpgv_GP)) == (SVt_PVGV | SVpgv_GP) && GvGP((const GV*)sv);
}

/* `print ITEM` of one byte string, without `$\` (or `say ITEM`, which
 * adds its newline), to a handle that is neither tied nor autoflushed and
 * whose top layer is the plain buffer with room for it: the bytes go
 * straight into the buffer and the result is true, as the general way
 * (S_print_general) would make them. One item prints no `$,`. The bodies
 * call nothing but in tail position, so that the commonest print, of one
 * character, saves no registers. */
[[gnu::noinline]] static OP* S_print_general(void);

/* The plain buffer of the handle of `gv` that a one-item print (a say
 * with `say`) of `sv` may put its bytes straight into: `sv` a byte
 * string, the handle as above, open for writing, its buffer with room for
 * the bytes and say's newline. Null when the general way must print. */
[[gnu::always_inline]] static inline VeskIOBuf* S_print_buffer(const GV* gv, const SV* sv,
                                                                bool say) {
    if (VK_UNLIKELY((SvFLAGS(sv) & (SVf_POK | SVf_UTF8)) != SVf_POK || !gv ||
                    !S_plain_glob((const SV*)gv)))
        return nullptr;
    const IO* const io = GvIOp(gv);
    if (VK_UNLIKELY(!io || SvRMAGICAL(io) || (IoFLAGS(io) & IOf_FLUSH)))
        return nullptr;
    VeskIOBuf* const b = VeskIO_plain_buffer(IoOFP(io));
    if (VK_UNLIKELY(!b))
        return nullptr;
    if (VK_UNLIKELY((b->base.flags & (VESKIO_F_CANWRITE | VESKIO_F_RDBUF | VESKIO_F_UNBUF |
                                      VESKIO_F_UTF8 | VESKIO_F_ERROR)) != VESKIO_F_CANWRITE ||
                    SvCUR(sv) + say >= b->bufsiz - (Size_t)(b->ptr - b->buf)))
        return nullptr;
    return b;
}

/* Puts the one byte of `sv` into `b` when that is all a print of it
 * does: false, with nothing done, for any other length or a newline
 * ending a line of a line-buffered handle. */
[[gnu::always_inline]] static inline bool S_print_byte(VeskIOBuf* b, const SV* sv) {
    const U32 flags = b->base.flags;
    const char c = *SvPVX_const(sv);
    if (SvCUR(sv) != 1 || ((flags & VESKIO_F_LINEBUF) && c == '\n'))
        return false;
    *b->ptr++ = c;
    b->base.flags = flags | VESKIO_F_WRBUF;
    return true;
}

/* Puts the bytes of `sv` (and say's newline) into `b`, which has room
 * for them: false, with nothing done, when they may end a line of a
 * line-buffered handle (which the general way flushes). */
[[gnu::always_inline]] static inline bool S_print_bytes(VeskIOBuf* b, const SV* sv, bool say) {
    const char* const s = SvPVX_const(sv);
    const STRLEN len = SvCUR(sv);
    if ((b->base.flags & VESKIO_F_LINEBUF) && (say || memchr(s, '\n', len)))
        return false;
    Vesk_copy_short(b->ptr, s, len);
    b->ptr += len;
    if (say)
        *b->ptr++ = '\n';
    b->base.flags |= VESKIO_F_WRBUF;
    return true;
}

/* S_print_bytes for a print whose mark and item are on the stack: the
 * true result in their place. */
[[gnu::noinline]] static OP* S_print_buffered_bytes(VeskIOBuf* b, const SV* sv, bool say,
                                                    SV** mark) {
    if (!S_print_bytes(b, sv, say))
        return S_print_general();
    VK_markstack_ptr--;
    mark[1] = &VK_sv_yes;
    VK_stack_sp = mark + 1;
    return NORMAL;
}

/* The one-item print's in-line way for a print (or, with `Say`, a say)
 * to the stacked handle (`Stacked`) or to the default output. */
template <bool Stacked, bool Say>
[[gnu::always_inline]] static inline OP* S_print_one(void) {
    const OP* const op = VK_op;
    SV** const mark = VK_stack_base + *VK_markstack_ptr;
    if (VK_UNLIKELY(VK_stack_sp != mark + 1 + Stacked || (!Say && VK_ors_sv)))
        return S_print_general();
    const SV* const sv = VK_stack_sp[0];
    VeskIOBuf* const b = S_print_buffer(Stacked ? (const GV*)mark[1] : VK_defoutgv, sv, Say);
    if (VK_UNLIKELY(!b))
        return S_print_general();
    if (Say || !S_print_byte(b, sv))
        return S_print_buffered_bytes(b, sv, Say, mark);
    VK_markstack_ptr--;
    mark[1] = &VK_sv_yes;
    if (Stacked)
        VK_stack_sp = mark + 1;
    return op->next;
}

OP* Vesk_pp_print(void) {
    const bool stacked = (VK_op->flags & OPf_STACKED) != 0;
    if (VK_op->type == OP_SAY)
        return stacked ? S_print_one<true, true>() : S_print_one<false, true>();
    return stacked ? S_print_one<true, false>() : S_print_one<false, false>();
}

/* The bodies the peephole optimiser gives a print by its handle: the
 * default output, or one named (`print STDOUT ...`, `print $fh ...`). */
extern "C" OP* Vesk_pp_fused_print_default(void) { return S_print_one<false, false>(); }
extern "C" OP* Vesk_pp_fused_print_handle(void) { return S_print_one<true, false>(); }

/* `print $lexical;` and `print "text";` to the default output: the
 * print's mark gets a body that prints the value the push after it
 * would push, where it lives, and leaves the print's true result, as the
 * three ops would; anything the in-line way does not take is pushed and
 * printed the general way. */

/* The mark and the value `sv` pushed, then the general way of the print,
 * in this step, for what the in-line way does not take (the stack has
 * the room). */
[[gnu::noinline]] static OP* S_print_pushed_general(const OP* mark, SV* sv) {
    Vesk_push_mark(VK_stack_sp);
    *++VK_stack_sp = sv;
    VK_op = mark->next->next;
    return S_print_general();
}

/* The print's true result, then the op after it. */
[[gnu::always_inline]] static inline OP* S_print_pushed_done(const OP* mark) {
    *++VK_stack_sp = &VK_sv_yes;
    return mark->next->next->next;
}

[[gnu::noinline]] static OP* S_print_pushed_bytes(const OP* mark, SV* sv, VeskIOBuf* b) {
    if (!S_print_bytes(b, sv, false))
        return S_print_pushed_general(mark, sv);
    return S_print_pushed_done(mark);
}

template <bool IsConst>
[[gnu::always_inline]] static inline OP* S_print_pushed(void) {
    const OP* const mark = VK_op;
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 1))
        return Vesk_pp_pushmark();
    const OP* const push = mark->next;
    SV* const sv = IsConst ? cSVOPx_sv(push) : VK_curpad[push->targ];
    VeskIOBuf* const b = VK_ors_sv ? nullptr : S_print_buffer(VK_defoutgv, sv, false);
    if (VK_UNLIKELY(!b))
        return S_print_pushed_general(mark, sv);
    if (!S_print_byte(b, sv))
        return S_print_pushed_bytes(mark, sv, b);
    return S_print_pushed_done(mark);
}

extern "C" OP* Vesk_pp_fused_print_pad(void) { return S_print_pushed<false>(); }
extern "C" OP* Vesk_pp_fused_print_const(void) { return S_print_pushed<true>(); }

static OP* S_print_general(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    SV** first = mark + 1;
    const bool stacked = (VK_op->flags & OPf_STACKED) != 0;
    GV* const gv = stacked ? (GV*)*first++ : VK_defoutgv;
    const bool say = VK_op->type == OP_SAY;
    IO* io = (gv && SvTYPE((SV*)gv) == SVt_PVGV && isGV_with_GP((SV*)gv) && GvGP(gv))
                 ? GvIOp(gv) : nullptr;

    SV* tied = io && SvRMAGICAL((SV*)io) ? Vesk_tied_handle_object(io) : nullptr;
    if (!tied && !io && gv && GvGP(gv) && GvEGV(gv) && GvEGV(gv) != gv && GvGP(GvEGV(gv)))
        tied = Vesk_tied_handle_object(GvIOp(GvEGV(gv)));
    if (tied)
        return S_print_tied(tied, mark, sp, stacked, say);

    bool ok = false;
    VeskIO* fp = nullptr;
    if (!io) {
        if (Vesk_ckwarn(WARN_UNOPENED_HANDLE | (WARN_CLOSED_HANDLE << 8))) {
            IO* eio = gv && GvGP(gv) && GvEGV(gv) && GvGP(GvEGV(gv)) ? GvIOp(GvEGV(gv)) : nullptr;
            Vesk_report_evil_fh(gv, eio, (I32)VK_op->type);
        }
        errno = EBADF;
    } else if (!(fp = IoOFP(io))) {
        if (Vesk_ckwarn(WARN_CLOSED_HANDLE | (WARN_IO_DIRECTION << 8))) {
            if (IoIFP(io))
                Vesk_report_evil_fh(gv, io, OP_INPUT_ONLY);
            else if (Vesk_ckwarn(WARN_UNOPENED_HANDLE | (WARN_CLOSED_HANDLE << 8)))
                Vesk_report_evil_fh(gv, io, (I32)VK_op->type);
        }
        errno = EBADF;
    } else {
        ok = true;
        SV* ofs = VK_ofsgv && GvGP(VK_ofsgv) ? GvSV(VK_ofsgv) : nullptr;
        if (ofs && (SvOK(ofs) || SvGMAGICAL(ofs))) {
            for (SV** p = first; p <= sp; p++) {
                if (!Vesk_do_print(*p, fp)) {
                    ok = false;
                    break;
                }
                if (p < sp && !Vesk_do_print(GvSV(VK_ofsgv), fp)) {
                    ok = false;
                    break;
                }
            }
        } else {
            for (SV** p = first; p <= sp; p++)
                if (!S_print_item(*p, fp)) {
                    ok = false;
                    break;
                }
        }
        if (ok) {
            if (say) {
                if (Vesk_VeskIO_write(fp, "\n", 1) == 0 || Vesk_VeskIO_error(fp))
                    ok = false;
            } else if (VK_ors_sv) {
                SV* ors = SvTYPE(VK_ors_sv) == SVt_BIND && SvROK(VK_ors_sv) ? SvRV(VK_ors_sv)
                                                                             : VK_ors_sv;
                if (SvOK(ors) && !Vesk_do_print(ors, fp))
                    ok = false;
            }
        }
        if (ok && (IoFLAGS(io) & IOf_FLUSH) && Vesk_VeskIO_flush(fp) == -1)
            ok = false;
    }
    sp = mark;
    XPUSHs(ok ? &VK_sv_yes : &VK_sv_undef);
    RETURN;
}

/* ====================================================================== */
/* Scalar assignment and concatenation                                    */
/* ====================================================================== */
/* `sassign` copies the value below the target into the target and leaves
 * the target as the result; `concat` builds left . right into its target
 * (the pad target, or the left operand for `.=`). Both must survive the
 * target being one of their operands: a copy never reads what it has
 * already overwritten. */

/* Warning category of uninitialised values. */
static constexpr U32 S_WARN_UNINIT_CAT = 41;

extern "C" {
/* Emptying a sub and making a constant sub belong to the sub unit. */
void Vesk_cv_undef(CV* cv);
CV* Vesk_newCONSTSUB(HV* stash, const char* name, SV* sv);
}

/* The lookup flag of Vesk_gv_fetchsv: find only, never add. */
static constexpr I32 GV_FETCH_NOADD = 16;
/* The lookup flag that creates the glob when missing. */
static constexpr I32 GV_FETCH_ADD = 1;


/* A string counts as UTF-8 unless the statement is under the bytes hint. */
static inline bool S_do_utf8(SV* sv) {
    return SvUTF8(sv) && !IN_BYTES;
}

/* Glob assignment of a sub reference (`*name = \&code`). The sub may
 * come as the symbol-table entry of a constant that has no sub yet (a
 * reference to its value), which the reference on the stack points to. */
static SV* S_sassign_cv_to_gv(SV* value, SV* target) {
    SV* const referent = SvRV(value);
    const svtype rtype = SvTYPE(referent);
    const bool is_code = rtype == SVt_PVCV || rtype == SVt_PVFM;
    if (!is_code && SvROK(referent) && SvTYPE(target) != SVt_PVGV &&
        OP_GIMME(VK_op, Vesk_block_gimme()) == G_VOID) {
        /* A constant into a fresh symbol: the slot can hold a reference to
         * the constant's value itself, no sub needs to be built. */
        GV* gv = Vesk_gv_fetchsv(target, GV_FETCH_NOADD, SVt_PVGV);
        if (gv && SvTYPE((SV*)gv) != SVt_PVGV && !SvOK((SV*)gv)) {
            SV* slot = (SV*)gv;
            if (SvTYPE(slot) < SVt_IV)
                Vesk_sv_upgrade(slot, SVt_IV);
            SvRV_set(slot, SvREFCNT_inc(SvRV(referent)));
            SvFLAGS(slot) |= SVf_ROK | SVp_SCREAM;
            return nullptr;
        }
    }
    if (SvTYPE(target) != SVt_PVGV)
        target = (SV*)Vesk_gv_fetchsv(target, GV_FETCH_ADD, SVt_PVGV);
    if (!is_code) {
        if (SvROK(referent)) {
            ENTER;
            SV* const constval = SvRV(referent);
            SvREFCNT_inc(constval);
            CV* cv = Vesk_newCONSTSUB(GvSTASH((GV*)target), nullptr, constval);
            SvRV_set(value, (SV*)cv);
            SvREFCNT_dec(referent);
            LEAVE;
        } else if (SvTYPE(referent) == SVt_PVGV && isGV_with_GP(referent)) {
            GV* const src = (GV*)referent;
            SvRV_set(value, SvREFCNT_inc((SV*)GvCV(src)));
            SvREFCNT_dec(referent);
        }
    }
    return target;
}

/* The copy of a plain number (no string, reference or magic) into a
 * plain scalar that already has the slots it needs: what
 * Vesk_sv_setsv_flags does for such a pair, without the call. False when
 * the pair needs the general copy. */
[[gnu::always_inline]] static inline bool S_copy_plain_number(SV* dsv, SV* ssv) {
    const U32 sflags = SvFLAGS(ssv);
    const U32 dflags = SvFLAGS(dsv);
    /* the commonest pair first: an integer head into a bare integer head */
    constexpr U32 int_source_mask = SVTYPEMASK | SVs_MAGICAL | SVf_ROK | SVf_POK | SVp_POK | SVf_NOK |
                                    SVp_NOK | SVf_IOK | SVp_IOK;
    if ((sflags & int_source_mask) == (SVt_IV | SVf_IOK | SVp_IOK) &&
        (dflags & (SVTYPEMASK | SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK)) == SVt_IV) {
        SvFLAGS(dsv) = (dflags & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) |
                       (sflags & (SVf_IOK | SVp_IOK | SVf_IVisUV));
        SvIV_set(dsv, SvIVX(ssv));
        return true;
    }
    if ((sflags & (SVs_MAGICAL | SVf_ROK | SVp_POK)) ||
        (dflags & (SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK)))
        return false;
    const svtype stype = svtype(sflags & SVTYPEMASK);
    const svtype dtype = svtype(dflags & SVTYPEMASK);
    const bool fits = dtype == SVt_PVNV || dtype == SVt_PVMG ||
                      (dtype == SVt_PVIV && (stype == SVt_IV || stype == SVt_PVIV));
    if (!fits) {
        if (dtype != stype)
            return false;
    }
    if (stype == SVt_IV ? !(sflags & SVf_IOK)
        : stype == SVt_NV ? !(sflags & SVf_NOK)
        : (stype != SVt_PVIV && stype != SVt_PVNV) || !(sflags & (SVp_IOK | SVp_NOK)))
        return false;
    SvFLAGS(dsv) = dflags & ~(SVf_OK | SVf_IVisUV | SVf_UTF8);   /* no offset to undo */
    if (sflags & SVp_IOK) {
        SvIV_set(dsv, SvIVX(ssv));
        SvFLAGS(dsv) |= sflags & (SVf_IOK | SVp_IOK | SVf_IVisUV);
    }
    if (sflags & SVp_NOK) {
        SvNV_set(dsv, SvNVX(ssv));
        SvFLAGS(dsv) |= sflags & (SVf_NOK | SVp_NOK);
    }
    return true;
}

/* The copy of a plain reference (a bare head holding only it) into a
 * bare head that holds no reference and has no magic: what
 * Vesk_sv_setsv_flags does for such a pair (the copy is strong, the
 * referent counted once more), without the call. False when the pair
 * needs the general copy. */
[[gnu::always_inline]] static inline bool S_copy_plain_ref(SV* dsv, SV* ssv) {
    const U32 sflags = SvFLAGS(ssv);
    const U32 dflags = SvFLAGS(dsv);
    if ((sflags & (SVTYPEMASK | SVf_ROK)) != (SVt_IV | SVf_ROK) ||
        (dflags & (SVTYPEMASK | SVf_THINKFIRST | SVs_MAGICAL)) != SVt_IV)
        return false;
    SvFLAGS(dsv) = (dflags & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_ROK;
    SvRV_set(dsv, SvREFCNT_inc(SvRV(ssv)));
    return true;
}

/* The copies an assignment makes in line. */
[[gnu::always_inline]] static inline bool S_assign_plain(SV* dsv, SV* ssv) {
    return S_copy_plain_number(dsv, ssv) || S_copy_plain_ref(dsv, ssv);
}

/* The bytes of a string copied over a value with room for them, the
 * value left a string only, as the general copy leaves it. */
[[gnu::always_inline]] static inline void S_copy_bare_string_bytes(SV* dsv, SV* ssv, U32 dflags,
                                                                   U32 sflags) {
    const STRLEN len = SvCUR(ssv);
    char* const d = SvPVX(dsv);
    Vesk_copy_short_in_line(d, SvPVX_const(ssv), len);
    d[len] = '\0';
    SvCUR_set(dsv, len);
    SvFLAGS(dsv) = (dflags & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_POK | SVp_POK | (sflags & SVf_UTF8);
}

/* The copy of a plain string (no number form, magic, shared key, offset
 * or temporary's buffer to take over) into a string or number type (no
 * magic, reference or offset) with a buffer of its own with room for
 * it, a lexical's kept buffer above all: what Vesk_sv_setsv_flags does
 * for such a pair, without the call, the target's number forms let go
 * of as it lets them go. False when the pair needs the general copy. */
static inline bool S_copy_string_into_buffer(SV* dsv, SV* ssv) {
    const U32 sflags = SvFLAGS(ssv);
    const U32 dflags = SvFLAGS(dsv);
    constexpr U32 source_mask = SVTYPEMASK | SVs_MAGICAL | SVs_TEMP | SVf_ROK | SVf_FAKE | SVf_OOK |
                                SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK | SVf_POK | SVp_POK;
    const U32 dtype = dflags & SVTYPEMASK;
    if ((sflags & source_mask) != (SVt_PV | SVf_POK | SVp_POK) ||
        (dflags & (SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK)) || dtype < SVt_PV ||
        dtype > SVt_PVNV || SvLEN(dsv) <= SvCUR(ssv))
        return false;
    S_copy_bare_string_bytes(dsv, ssv, dflags, sflags);
    return true;
}

/* The general assignment: operands switched, taint, a glob taking a sub,
 * and every value the in-line copies leave. */
[[gnu::noinline]] static OP* S_sassign_general(void) {
    dSP;
    SV* target = POPs;
    SV* value = TOPs;
    if (VK_op->private_ & OPpASSIGN_BACKWARDS) {
        SV* const t = target;
        target = value;
        value = t;
    }
    /* Taint picked up earlier in the statement must not reach a target
     * assigned an untainted value. */
    if (VK_tainting && VK_tainted && (!SvMAGICAL(value) || !Vesk_sv_tainted(value)))
        VK_tainted = false;
    if (VK_UNLIKELY(VK_op->private_ & OPpASSIGN_CV_TO_GV)) {
        PUTBACK;
        SV* const glob = S_sassign_cv_to_gv(value, target);
        SPAGAIN;
        if (!glob) {
            SETs(target);
            RETURN;
        }
        target = glob;
    }
    if (value != target && !S_assign_plain(target, value) &&
        (VK_tainting || !S_copy_string_into_buffer(target, value))) {
        PUTBACK;
        Vesk_sv_setsv_flags(target, value, SV_OPT_ASSIGN);
        SvSETMAGIC(target);
        SPAGAIN;
    }
    SETs(target);
    RETURN;
}

/* The plain copies need no registers kept across a call: they come first,
 * everything else goes to the general body. */
OP* Vesk_pp_sassign(void) {
    SV** const sp = VK_stack_sp;
    SV* const target = sp[0];
    SV* const value = sp[-1];
    if (VK_LIKELY(!(VK_op->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)) && !VK_tainting &&
                  value != target) &&
        (S_assign_plain(target, value) || Vesk_sv_setsv_fresh(target, value))) {
        sp[-1] = target;
        VK_stack_sp = sp - 1;
        return NORMAL;
    }
    return S_sassign_general();
}

/* The end of a declaration whose value, on the stack's top, is other than
 * a plain number or reference: a plain string copied at once into the
 * lexical's kept buffer, anything else by the assignment's own body. */
[[gnu::noinline]] static OP* S_my_assign_copy(SV* value, SV* target, OP* assign) {
    if (!VK_tainting && value != target && S_copy_string_into_buffer(target, value)) {
        *VK_stack_sp = target;
        return assign->next;
    }
    *++VK_stack_sp = target;
    VK_op = assign;
    return Vesk_pp_sassign();
}

/* `my $x = value`: the peephole optimiser gives the declared lexical
 * (the op just before the assignment) this body, which does the
 * declaration's work and copies a plain number at once; any other value,
 * and taint mode, go through the assignment's own body. */
extern "C" OP* Vesk_pp_fused_my_assign(void) {
    /* the save stack grown by the ops run one by one, so that no call is
     * left on the common way to save registers around */
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 1 ||
                    VK_savestack_ix + 2 > VK_savestack_max))
        return Vesk_pp_padsv();
    const OP* const pad = VK_op;
    SV* const target = VK_curpad[pad->targ];
    Vesk_ss_clearsv_placed((I64)pad->targ, target);
    OP* const assign = pad->next;
    SV* const value = *VK_stack_sp;
    if (!VK_tainting && value != target && S_assign_plain(target, value)) {
        *VK_stack_sp = target;
        return assign->next;
    }
    return S_my_assign_copy(value, target, assign);
}

/* `my $x = shift` (of `@_` or of a package array): the peephole optimiser
 * gives the glob's push this body, which takes the first element of an
 * array that borrows its elements (the argument array a call made), as
 * shift does, and declares the lexical with it, copying a plain number or
 * reference at once and anything else through the assignment's own body.
 * Any other array, and taint mode, run the ops one by one. */
[[gnu::noinline]] static OP* S_shift_my_general(void) {
    return Vesk_pp_gv();
}

/* The end of Vesk_pp_fused_shift_my for a value other than a plain
 * number or reference: a plain string copied at once, anything else by
 * the assignment's own body. */
[[gnu::noinline]] static OP* S_shift_my_copy(SV* value, SV* target, OP* assign) {
    *++VK_stack_sp = value;
    return S_my_assign_copy(value, target, assign);
}

/* S_shift_into_declared with the array's fields and the pad in hand, as
 * a call's entry has just written them. */
[[gnu::always_inline]] static inline OP* S_shift_known_into_declared(const OP* push, AV* av,
                                                                     SV** sp, SV** array,
                                                                     SSize_t max, SSize_t fill,
                                                                     SV** curpad) {
    const OP* const pad = push->next->next->next;
    OP* const assign = pad->next;
    SV* const first = array[0];
    SV* const value = first ? first : &VK_sv_undef;
    AvARRAY(av) = array + 1;
    AvMAX(av) = max - 1;
    AvFILLp(av) = fill - 1;
    SV* const target = curpad[pad->targ];
    Vesk_ss_clearsv_placed((I64)pad->targ, target);
    if (value != target && S_assign_plain(target, value)) {
        sp[1] = target;
        VK_stack_sp = sp + 1;
        return assign->next;
    }
    VK_stack_sp = sp;
    return S_shift_my_copy(value, target, assign);
}

/* The shift of the first element of `av` (it has one) into the lexical
 * that the statement of `push`, the glob's push, declares, the lexical
 * pushed above `sp`, the stack's top: the work of the shift and the
 * declaration. */
[[gnu::always_inline]] static inline OP* S_shift_into_declared(const OP* push, AV* av,
                                                               SV** sp) {
    return S_shift_known_into_declared(push, av, sp, AvARRAY(av), AvMAX(av), AvFILLp(av),
                                       VK_curpad);
}

extern "C" OP* Vesk_pp_fused_shift_my(void) {
    /* the room for the declaration's save first, while nothing else is
     * held, so that no call is left to save registers around */
    Vesk_ss_room(2);
    const OP* const push = VK_op;
    SV* const gv = cSVOPx_sv(push);
    if (VK_UNLIKELY(VK_debug || VK_tainting || VK_stack_max - VK_stack_sp < 2) ||
        !S_plain_glob(gv))
        return S_shift_my_general();
    AV* const av = GvAV((GV*)gv);
    if (!av || (SvFLAGS(av) & (SVs_MAGICAL | SVf_READONLY)) || AvREAL(av) || AvFILLp(av) < 0)
        return S_shift_my_general();
    return S_shift_into_declared(push, av, VK_stack_sp);
}

/* The first statement of a sub that takes its arguments into lexicals,
 * `my $x = shift;` of `@_` or `my (LIST) = @_;` of up to three: the peephole
 * optimiser gives its nextstate this body, which a call entering the sub
 * checks in place of the whole shape (see S_enter_shift_my and
 * S_enter_args_list). Run as an op it is the nextstate itself. */
extern "C" OP* Vesk_pp_fused_shift_my_state(void) { return Vesk_pp_nextstate(); }

/* A call's entry into a sub that starts so, its frame just made with
 * its arguments in `av`, the call's `@_`: the statement's start and
 * the declaration done as their ops would do them, the first argument
 * shifted into the lexical, and the statement's next op to go on with.
 * Where those ops would leave their plain way (no argument, temporaries
 * to free, taint, tracing, no room, an `@_` made magic or read-only, a
 * glob not plain), `state` to run them one by one. */
[[gnu::always_inline]] static inline OP* S_enter_shift_my(OP* state, AV* av) {
    const OP* const push = state->next;
    SV** const base = S_frame_base();
    if (VK_UNLIKELY(VK_debug || VK_tainting || VK_tmps_ix > VK_tmps_floor || AvFILLp(av) < 0 ||
                    VK_stack_max - base < 2 || VK_savestack_ix + 2 > VK_savestack_max) ||
        push->ppaddr != Vesk_pp_fused_shift_my || (SvFLAGS(av) & (SVs_MAGICAL | SVf_READONLY)) ||
        !S_plain_glob(cSVOPx_sv(push)))
        return state;
    VK_curcop = (COP*)state;
    VK_tainted = false;
    return S_shift_into_declared(push, av, base);
}

/* S_enter_shift_my for a frame made the plain way (no pad made for it, its
 * `@_` neither cleared nor magic nor read-only) with its `items`
 * arguments, one at least, at `array` (room for `max` + 1), not yet
 * counted in `@_`'s fill, and the room for the declaration's save made
 * with the call's own entry, no code run since the caller found no
 * debugging loop tracing ops: only the tests the entry cannot answer, and
 * the shift done on the fields in hand. The glob is `*_` (the peephole
 * optimiser marks no other shift's statement). */
[[gnu::always_inline]] static inline OP* S_enter_shift_my_known(OP* state, AV* av, SV** mark,
                                                                SV** array, SSize_t max,
                                                                SSize_t items, SV** curpad) {
    const OP* const push = state->next;
    if (VK_UNLIKELY(VK_tainting || mark + 2 > VK_stack_max) ||
        push->ppaddr != Vesk_pp_fused_shift_my || !S_plain_glob((SV*)VK_defgv)) {
        AvFILLp(av) = items - 1;
        return state;
    }
    VK_curcop = (COP*)state;
    VK_tainted = false;
    return S_shift_known_into_declared(push, av, mark, array, max, items - 1, curpad);
}

/* `my $x = constant`: the peephole optimiser gives the constant this
 * body, which pushes the declared lexical with the constant's number in
 * it, the declaration done; any other constant, and taint mode, run the
 * three ops as usual. */
extern "C" OP* Vesk_pp_fused_const_my_assign(void) {
    const OP* const cst = VK_op;
    const OP* const pad = cst->next;
    SV* const target = VK_curpad[pad->targ];
    if (VK_UNLIKELY(VK_debug || VK_tainting || VK_stack_max - VK_stack_sp < 1 ||
                    VK_savestack_ix + 2 > VK_savestack_max) ||
        !S_copy_plain_number(target, cSVOPx_sv(cst)))
        return Vesk_pp_const();
    /* the save stack grown by the ops run one by one, as in S_arith_my */
    Vesk_ss_clearsv_placed((I64)pad->targ, target);
    *++VK_stack_sp = target;
    return pad->next->next;
}

/* The right operand as a new mortal copy of its string and UTF-8 state,
 * taken before the target (which may be the right operand) is written. */
static SV* S_concat_copy_right(SV* right) {
    STRLEN len;
    const char* s = SvPV(right, len);
    SV* copy = Vesk_sv_2mortal(Vesk_newSVpvn(s, len));
    if (S_do_utf8(right))
        SvUTF8_on(copy);
    return copy;
}

/* The commonest concatenations, of plain byte strings (no magic, not
 * UTF-8) into a plain target (or the left operand itself, for `.=`),
 * without tainting in force: the bytes copied and the target left a
 * string only, as the general way leaves it. False for anything else. */
[[gnu::always_inline]] static inline bool S_concat_plain(SV* targ, SV* left, SV* right) {
    constexpr U32 plain_mask = SVf_POK | SVs_GMG | SVs_SMG | SVf_UTF8 | SVf_THINKFIRST;
    if (VK_tainting || right == targ || right == left ||
        (SvFLAGS(right) & (SVf_POK | SVs_GMG | SVf_UTF8)) != SVf_POK)
        return false;
    STRLEN cur;
    if (targ == left) {
        if ((SvFLAGS(left) & plain_mask) != SVf_POK)
            return false;
        cur = SvCUR(left);
    } else {
        if ((SvFLAGS(left) & (SVf_POK | SVs_GMG | SVf_UTF8)) != SVf_POK ||
            (SvFLAGS(targ) & (plain_mask & ~SVf_POK & ~SVf_UTF8)) || SvTYPE(targ) < SVt_PV ||
            SvTYPE(targ) > SVt_PVMG)
            return false;
        cur = 0;
    }
    const STRLEN llen = targ == left ? cur : SvCUR(left);
    const STRLEN rlen = SvCUR(right);
    STRLEN need;
    if (__builtin_add_overflow(llen, rlen, &need) || need == (STRLEN)-1)
        return false;
    char* const d = SvLEN(targ) > need ? SvPVX(targ)
                    : targ == left     ? Vesk_sv_grow_append(targ, need + 1)
                                       : Vesk_sv_grow(targ, need + 1);
    if (targ != left)
        Vesk_copy_short(d, SvPVX_const(left), llen);
    Vesk_copy_short(d + llen, SvPVX_const(right), rlen);
    d[need] = '\0';
    SvCUR_set(targ, need);
    SvFLAGS(targ) = (SvFLAGS(targ) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_POK | SVp_POK;
    return true;
}

/* A number with no string form yet, no magic, not a reference and not
 * read-only: the general way reads it as a string once, which caches the
 * string, and nothing else. */
static inline bool S_number_to_read(SV* sv) {
    const U32 f = SvFLAGS(sv);
    return (f & (SVf_IOK | SVf_NOK)) && !(f & (SVf_POK | SVs_GMG | SVf_THINKFIRST));
}

/* A byte string joined to a plain integer whose buffer has room for its
 * decimal form (a loop variable's, after its first reading), into a plain
 * target that is neither and has room for the result: the integer caches
 * its string and the target becomes a string only, as in the general way,
 * with none of the tests of what cannot happen here. False, with nothing
 * changed, for anything else, and for parts too long to be copied
 * without a call. */
[[gnu::always_inline]] static inline bool S_concat_text_integer(SV* targ, SV* text, SV* number) {
    const U32 nf = SvFLAGS(number);
    if (VK_tainting || targ == number || targ == text || !(nf & SVf_IOK) ||
        (nf & (SVf_POK | SVs_GMG | SVf_UTF8 | SVf_THINKFIRST)) || SvTYPE(number) < SVt_PVIV ||
        (SvFLAGS(text) & (SVf_POK | SVs_GMG | SVf_UTF8)) != SVf_POK ||
        (SvFLAGS(targ) & (SVs_GMG | SVs_SMG | SVf_THINKFIRST)) || SvTYPE(targ) < SVt_PV ||
        SvTYPE(targ) > SVt_PVMG)
        return false;
    /* the digits are written once, into the integer's own buffer, and
     * copied from there: up to 15 of them and a sign */
    bool negative;
    const UV mag = Vesk_integer_magnitude(SvIVX(number), SvUVX(number), SvIsUV(number), &negative);
    if (mag >= VK_pow10[VK_SHORT_COPY_MAX - 1])
        return false;
    const unsigned digits = Vesk_decimal_digits(mag);
    const STRLEN rlen = digits + negative;
    const STRLEN llen = SvCUR(text);
    const STRLEN need = llen + rlen;
    if (SvLEN(number) <= rlen || SvLEN(targ) <= need || llen > VK_SHORT_COPY_MAX)
        return false;
    char* const cached = SvPVX(number);
    if (negative)
        *cached = '-';
    Vesk_digits_known(cached + negative, mag, digits);
    cached[rlen] = '\0';
    SvCUR_set(number, rlen);
    (void)SvPOK_on(number);
    char* const d = SvPVX(targ);
    Vesk_copy_short(d, SvPVX_const(text), llen);
    Vesk_copy_short(d + llen, cached, rlen);
    d[need] = '\0';
    SvCUR_set(targ, need);
    SvFLAGS(targ) = (SvFLAGS(targ) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_POK | SVp_POK;
    return true;
}

static OP* S_concat_general(SV* targ, SV* left, SV* right);

OP* Vesk_pp_concat(void) {
    SV** const sp = VK_stack_sp;
    SV* const right = sp[0];
    SV* const left = sp[-1];
    SV* const targ = (VK_op->flags & OPf_STACKED) ? left : PAD_SV(VK_op->targ);
    if (targ != left && targ != right) {
        /* numbers read as strings first, left then right as below, so
         * that the byte strings they become can take the plain way */
        STRLEN ignored;
        if (S_number_to_read(left))
            (void)SvPV(left, ignored);
        if (S_number_to_read(right) &&
            !((SvFLAGS(right) & SVf_IOK) && Vesk_iv_2pv_in_place(right, nullptr)))
            (void)SvPV(right, ignored);
    }
    if (S_concat_plain(targ, left, right)) {
        sp[-1] = targ;
        VK_stack_sp = sp - 1;
        return NORMAL;
    }
    return S_concat_general(targ, left, right);
}

/* The end of the fused bodies of `"text$variable"` with the two operands
 * pushed: a variable holding a plain integer is joined at once, anything
 * else goes to the concatenation's own body. */
[[gnu::always_inline]] static inline OP* S_concat_pushed_text(const OP* concat, SV** sp, SV* text,
                                                              SV* variable) {
    SV* const targ = PAD_SV(concat->targ);
    if (S_concat_text_integer(targ, text, variable)) {
        sp[1] = targ;
        VK_stack_sp = sp + 1;
        return concat->next;
    }
    sp[1] = text;
    sp[2] = variable;
    VK_stack_sp = sp + 2;
    VK_op = (OP*)concat;
    return Vesk_pp_concat();
}

/* `"text$global"`: the peephole optimiser gives the constant this body,
 * which pushes the constant and the glob's scalar, as the two pushes do,
 * and goes straight on to the concatenation. */
extern "C" OP* Vesk_pp_fused_const_gvsv_concat(void) {
    const OP* const cst = VK_op;
    const OP* const glob = cst->next;
    SV** const sp = VK_stack_sp;
    SV* const global = GvGP((GV*)cSVOPx_sv(glob))->gp_sv;
    /* a glob with no scalar yet makes one as the push does */
    if (VK_UNLIKELY(VK_debug || VK_stack_max - sp < 2 || !global))
        return Vesk_pp_const();
    return S_concat_pushed_text(glob->next, sp, cSVOPx_sv(cst), global);
}

/* `"text$lexical"`, the same for a lexical that is only read. */
extern "C" OP* Vesk_pp_fused_const_padsv_concat(void) {
    const OP* const cst = VK_op;
    const OP* const pad = cst->next;
    SV** const sp = VK_stack_sp;
    if (VK_UNLIKELY(VK_debug || VK_stack_max - sp < 2))
        return Vesk_pp_const();
    return S_concat_pushed_text(pad->next, sp, cSVOPx_sv(cst), PAD_SV(pad->targ));
}

[[gnu::noinline]] static OP* S_concat_general(SV* targ, SV* left, SV* right) {
    if (Vesk_try_amagic_bin(AMG_CONCAT, true))
        return NORMAL;
    dSP;
    bool right_copied = false;
    if (targ == right && right != left) {
        right = S_concat_copy_right(right);
        right_copied = true;
    }

    bool left_utf8;
    if (targ != left) {
        STRLEN llen;
        const char* l = SvPV(left, llen);
        left_utf8 = S_do_utf8(left);
        Vesk_sv_setpvn(targ, l, llen);
        if (left_utf8)
            SvUTF8_on(targ);
        else
            SvUTF8_off(targ);
    } else {
        SvGETMAGIC(left);
        if (!SvOK(left)) {
            /* `$x .= $x` on an undefined $x is the one undefined append
             * that reads an undefined value as an operand. */
            if (left == right && Vesk_ckwarn(S_WARN_UNINIT_CAT))
                Vesk_report_uninit(right);
            Vesk_sv_setpvn(left, "", 0);
        }
        STRLEN llen;
        (void)SvPV_nomg(left, llen);
        if (IN_BYTES)
            SvUTF8_off(targ);
        left_utf8 = S_do_utf8(targ);
    }

    STRLEN rlen;
    const char* r = SvPV(right, rlen);
    const bool right_utf8 = S_do_utf8(right);
    if (left_utf8 != right_utf8) {
        if (!left_utf8) {
            Vesk_sv_utf8_upgrade_flags_grow(targ, 0, 0);
        } else {
            if (!right_copied)
                right = Vesk_sv_2mortal(Vesk_newSVpvn(r, rlen));
            Vesk_sv_utf8_upgrade_flags_grow(right, 0, 0);
            r = SvPV_nomg(right, rlen);
        }
    }
    Vesk_sv_catpvn_flags(targ, r, rlen, 0);
    SvSETMAGIC(targ);
    SPAGAIN;
    sp--;
    SETs(targ);
    RETURN;
}

/* ====================================================================== */
/* List assignment and undef                                              */
/* ====================================================================== */
/* `aassign` walks the targets left to right over one cursor of right-hand
 * values; an array or hash target takes every value left. Set-magic of
 * the id variables is deferred while it runs (VK_delaymagic) and applied
 * in one system call at the end, so ($<, $>) = ($>, $<) swaps atomically.
 * Each stored element's own set-magic runs with the deferral off. */

U16 VK_delaymagic = 0;

/* VK_delaymagic while a list assignment runs; the low bits record what
 * changed. */
static constexpr U16 DM_DELAY = 0x100;
static constexpr U16 DM_RUID = 0x01;
static constexpr U16 DM_EUID = 0x02;
static constexpr U16 DM_RGID = 0x10;
static constexpr U16 DM_EGID = 0x20;
static constexpr U16 DM_ISA = 0x04;
/* Warning category of odd hash lists and undefined constant subs. */
static constexpr U32 WARN_MISC_CAT = 12;

/* Set-magic with the id deferral off: the element's own change applies. */
static inline void S_setmagic_undelayed(SV* sv) {
    if (SvSMAGICAL(sv)) {
        const U16 saved = VK_delaymagic;
        VK_delaymagic = 0;
        Vesk_mg_set(sv);
        VK_delaymagic = saved;
    }
}

static bool S_is_immortal(const SV* sv) {
    return sv == &VK_sv_undef || sv == &VK_sv_yes || sv == &VK_sv_no ||
           sv == &VK_sv_placeholder;
}

/* A hash list of odd length: the last value becomes a key of undef. */
static void S_do_oddball(HV* hash, SV** relem, SV** firstrelem) {
    if (!*relem)
        return;
    if (Vesk_ckwarn(WARN_MISC_CAT)) {
        if (relem == firstrelem && SvROK(*relem) &&
            (SvTYPE(SvRV(*relem)) == SVt_PVAV || SvTYPE(SvRV(*relem)) == SVt_PVHV))
            Vesk_warner(WARN_MISC_CAT, "Reference found where even-sized list expected");
        else
            Vesk_warner(WARN_MISC_CAT, "Odd number of elements in hash assignment");
    }
    SV* const tmpstr = Vesk_newSV(0);
    HE* const didstore = hv_store_ent(hash, *relem, tmpstr, 0);
    if (SvMAGICAL((SV*)hash)) {
        S_setmagic_undelayed(tmpstr);
        if (!didstore)
            Vesk_sv_2mortal(tmpstr);
    }
    VK_tainted = false;
}

/* Applies the id changes a list assignment recorded. */
static void S_apply_delayed_ids(void) {
    if (VK_delaymagic & (DM_RUID | DM_EUID)) {
        (void)setreuid((VK_delaymagic & DM_RUID) ? (uid_t)VK_uid : (uid_t)-1,
                       (VK_delaymagic & DM_EUID) ? (uid_t)VK_euid : (uid_t)-1);
        VK_uid = (I32)getuid();
        VK_euid = (I32)geteuid();
    }
    if (VK_delaymagic & (DM_RGID | DM_EGID)) {
        (void)setregid((VK_delaymagic & DM_RGID) ? (gid_t)VK_gid : (gid_t)-1,
                       (VK_delaymagic & DM_EGID) ? (gid_t)VK_egid : (gid_t)-1);
        VK_gid = (I32)getgid();
        VK_egid = (I32)getegid();
    }
    if (VK_uid != 0 && (VK_uid != VK_euid || VK_gid != VK_egid))
        VK_tainting = true;
}

/* Whether storing cannot touch the right-hand values, so that they need
 * no copies first even where the sides may share variables: the one
 * target is a plain array that is still empty (clearing it frees
 * nothing), and no value runs code when read (no get-magic), which could
 * see the array filling up. */
static bool S_values_safe_from_target(SSize_t lastlelem_off, SSize_t firstlelem_off,
                                      SSize_t firstrelem_off, SSize_t lastrelem_off) {
    if (lastlelem_off != firstlelem_off)
        return false;
    SV* const target = VK_stack_base[firstlelem_off];
    if (SvTYPE(target) != SVt_PVAV || SvMAGICAL(target) || AvFILLp((AV*)target) >= 0)
        return false;
    for (SSize_t i = firstrelem_off; i <= lastrelem_off; i++) {
        SV* const sv = VK_stack_base[i];
        if (sv && SvGMAGICAL(sv))
            return false;
    }
    return true;
}


/* Whether a plain array can take a new element at `key`, past its end,
 * by a store in place that does what Vesk_av_store would do there. */
static inline bool S_can_store_past_end(AV* av, I32 key) {
    return !SvMAGICAL(av) && AvREAL(av) && !SvREADONLY(av) && key > AvFILLp(av) &&
           key <= AvMAX(av);
}

/* `@a = (@a, LIST)`: the one target a plain array whose elements, in
 * order, begin the values, each held by the array alone and plain (no
 * magic, not read-only), with no value after them running code when read.
 * Clearing the array and storing copies of its elements gives it the same
 * values in new scalars that nothing else can see, so its elements stay
 * where they are and only the values after them are copied onto its end,
 * which makes a growing array cost its new elements rather than all of
 * them. Each value's place on the stack takes what the array now holds.
 * False, nothing done, where that does not hold. */
static bool S_append_to_own_elements(SSize_t firstlelem_off, SSize_t lastlelem_off,
                                     SSize_t firstrelem_off, SSize_t lastrelem_off) {
    if (lastlelem_off != firstlelem_off || VK_tainting)
        return false;
    AV* const ary = (AV*)VK_stack_base[firstlelem_off];
    if (SvTYPE(ary) != SVt_PVAV || SvMAGICAL(ary) || SvREADONLY(ary) || !AvREAL(ary) ||
        AvREIFY(ary))
        return false;
    const SSize_t kept = AvFILLp(ary) + 1;
    const SSize_t nvalues = lastrelem_off - firstrelem_off + 1;
    if (kept == 0 || nvalues < kept)
        return false;
    SV** const values = VK_stack_base + firstrelem_off;
    SV** const elems = AvARRAY(ary);
    for (SSize_t i = 0; i < kept; i++) {
        SV* const sv = values[i];
        if (sv != elems[i] || SvREFCNT(sv) != 1 ||
            (SvFLAGS(sv) & (SVs_GMG | SVs_SMG | SVs_RMG | SVf_READONLY | SVf_FAKE | SVs_TEMP)))
            return false;
    }
    for (SSize_t i = kept; i < nvalues; i++)
        if (values[i] && SvGMAGICAL(values[i]))
            return false;
    if (nvalues > kept)
        Vesk_av_extend(ary, (I32)(nvalues - 1));
    for (SSize_t i = kept; i < nvalues; i++) {
        SV* const src = values[i];
        SV* copy;
        if (!src || !(copy = Vesk_newSVsv_plain(src))) {
            copy = Vesk_newSV(0);
            if (src)
                Vesk_sv_setsv_flags(copy, src, SV_OPT_ASSIGN);
        }
        values[i] = copy;
        AvARRAY(ary)[i] = copy;
        AvFILLp(ary) = (I32)i;
    }
    return true;
}

/* Whether a value is a plain integer or a plain number with nothing else
 * cached: a copy of it is a new value of its type holding just that, as
 * Vesk_sv_mortalcopy makes it. */
static inline bool S_is_bare_number(const SV* sv) {
    const U32 f = SvFLAGS(sv);
    return (f & (SVTYPEMASK | SVf_IOK)) == (SVt_IV | SVf_IOK) ||
           (f & (SVTYPEMASK | SVf_NOK)) == (SVt_NV | SVf_NOK);
}

SSize_t Vesk_plain_copies_into(SV** dst, SV** src, SSize_t n);

/* The most values the copy-free swap below takes. */
static constexpr SSize_t BARE_SWAP_MAX = 32;

/* A list assignment of bare numbers (see S_is_bare_number) to as many
 * scalar targets or more that would each take such a copy in place (no
 * magic, nothing to think about first, a body of the source's type or
 * one with room for it), with taint checks off: `($a, $b) = ($b, $a)`,
 * `@a[0 .. $k] = reverse @a[0 .. $k]`. The values are read into a local
 * table before any target is written, which is all the copies the
 * general way makes first are for, and each target takes what it would
 * have taken from its copy. False, having changed nothing, for any other
 * assignment. */
static bool S_assign_bare_numbers(SSize_t firstlelem_off, SSize_t lastlelem_off,
                                  SSize_t firstrelem_off, SSize_t lastrelem_off) {
    const SSize_t n = lastrelem_off - firstrelem_off + 1;
    const SSize_t ntargets = lastlelem_off - firstlelem_off + 1;
    if (VK_tainting || n > BARE_SWAP_MAX || ntargets > n)
        return false;
    SV** const base = VK_stack_base;
    SV** const sources = base + firstrelem_off;
    SV** const targets = base + firstlelem_off;
    /* The most common way first: integers into integer heads (with no
     * offset buffer for SvOK_off to give back), as long as they last. */
    IV ivs[BARE_SWAP_MAX];
    U32 unsigned_bits[BARE_SWAP_MAX];
    SSize_t i = 0;
    for (; i < ntargets; i++) {
        SV* const src = sources[i];
        if (!src)
            return false;
        const U32 sflags = SvFLAGS(src);
        if ((sflags & (SVTYPEMASK | SVf_IOK)) != (SVt_IV | SVf_IOK) ||
            (SvFLAGS(targets[i]) & (SVTYPEMASK | SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK)) != SVt_IV)
            break;
        ivs[i] = SvIVX(src);
        unsigned_bits[i] = sflags & SVf_IVisUV;
    }
    if (i == ntargets) {
        for (i = 0; i < ntargets; i++) {
            SV* const target = targets[i];
            SvIV_set(target, ivs[i]);
            SvFLAGS(target) = (SvFLAGS(target) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_IOK |
                              SVp_IOK | unsigned_bits[i];
            sources[i] = target;
        }
        VK_tainted = false;
        return true;
    }
    struct {
        U32 flags;
        union {
            IV iv;
            NV nv;
        };
    } copies[BARE_SWAP_MAX];
    for (SSize_t k = 0; k < i; k++) {
        copies[k].flags = SVf_IOK | SVp_IOK | unsigned_bits[k];
        copies[k].iv = ivs[k];
    }
    for (; i < ntargets; i++) {
        SV* const src = sources[i];
        if (!src || !S_is_bare_number(src))
            return false;
        const U32 sflags = SvFLAGS(src);
        const U32 dflags = SvFLAGS(targets[i]);
        if (dflags & (SVs_MAGICAL | SVf_THINKFIRST))
            return false;
        const svtype stype = svtype(sflags & SVTYPEMASK);
        const svtype dtype = svtype(dflags & SVTYPEMASK);
        if (dtype != stype && dtype != SVt_PVNV && dtype != SVt_PVMG &&
            !(dtype == SVt_PVIV && stype == SVt_IV))
            return false;
        if (stype == SVt_IV) {
            copies[i].flags = SVf_IOK | SVp_IOK | (sflags & SVf_IVisUV);
            copies[i].iv = SvIVX(src);
        } else {
            copies[i].flags = SVf_NOK | SVp_NOK;
            copies[i].nv = SvNVX(src);
        }
    }
    for (i = 0; i < ntargets; i++) {
        SV* const target = targets[i];
        SvOK_off(target);
        if (copies[i].flags & SVp_IOK)
            SvIV_set(target, copies[i].iv);
        else
            SvNV_set(target, copies[i].nv);
        SvFLAGS(target) |= copies[i].flags;
        sources[i] = target;
    }
    VK_tainted = false;
    return true;
}

/* Whether the right side of a list assignment is a lone readline (`my
 * @lines = <$fh>`), whose records are new values that the temporaries
 * stack alone holds; never in taint mode, where records carry magic. */
static bool S_right_is_fresh_records(const OP* assign) {
    if (VK_tainting || !(assign->flags & OPf_KIDS))
        return false;
    const OP* const right = cBINOPx(assign)->first;
    if (!right || !(right->flags & OPf_KIDS))
        return false;
    const OP* const mark = cUNOPx(right)->first;
    if (!mark || mark->type != OP_PUSHMARK)
        return false;
    const OP* const read = mark->sibling;
    return read && read->type == OP_READLINE && !read->sibling;
}

OP* Vesk_pp_aassign(void) {
    dSP;
    /* Offsets, not pointers: element magic may move the stack. */
    const SSize_t lastlelem_off = sp - VK_stack_base;
    const SSize_t firstlelem_off = POPMARK + 1;
    const SSize_t firstrelem_off = POPMARK + 1;
    const SSize_t lastrelem_off = firstlelem_off - 1;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    I32 duplicates = 0;
    HV* hash = nullptr;
    AV* ary = nullptr;
    SSize_t firsthashrelem = 0;

    VK_delaymagic = DM_DELAY;
    PUTBACK;

    /* Both sides may share values: copy the right side first. */
    const bool copied = (VK_op->private_ & OPpASSIGN_COMMON) &&
                        !S_values_safe_from_target(lastlelem_off, firstlelem_off, firstrelem_off,
                                                   lastrelem_off);
    const bool appended = copied && S_append_to_own_elements(firstlelem_off, lastlelem_off,
                                                             firstrelem_off, lastrelem_off);
    if (appended)
        ary = (AV*)VK_stack_base[firstlelem_off];
    const bool done = appended || (copied && S_assign_bare_numbers(firstlelem_off, lastlelem_off,
                                                                   firstrelem_off, lastrelem_off));
    if (copied && !done) {
        const SSize_t n = lastrelem_off - firstrelem_off + 1;
        if (n > 0 && VK_tmps_ix + n >= VK_tmps_max)
            Vesk_tmps_grow((I32)n);
        for (SSize_t i = firstrelem_off; i <= lastrelem_off; i++) {
            SV* const sv = VK_stack_base[i];
            if (sv) {
                VK_tainted = false;
                VK_stack_base[i] = Vesk_sv_mortalcopy(sv);
            }
        }
    }

    SSize_t relem = firstrelem_off;
    for (SSize_t lelem = done ? lastlelem_off + 1 : firstlelem_off; lelem <= lastlelem_off;) {
        SV* const target = VK_stack_base[lelem++];
        VK_tainted = false;
        switch (SvTYPE(target)) {
        case SVt_PVAV: {
            ary = (AV*)target;
            const bool magic = SvMAGICAL(target) != 0;
            Vesk_av_clear(ary);
            if (lastrelem_off >= relem)
                Vesk_av_extend(ary, (I32)(lastrelem_off - relem));
            /* The copies made for common values are new and held only
             * by the temporaries stack: a plain array keeps them as its
             * elements instead of copying each one again; so are the
             * records of a lone readline on the right. */
            const bool adopt = !magic && (copied || (relem <= lastrelem_off && VK_stack_base[relem] &&
                                                     SvTEMP(VK_stack_base[relem]) &&
                                                     S_right_is_fresh_records(VK_op)));
            I32 i = 0;
            /* Else plain values into a plain array, which the store in
             * place below would take one by one, are copied in one run. */
            if (!adopt && !copied && relem <= lastrelem_off && S_can_store_past_end(ary, 0) &&
                S_can_store_past_end(ary, (I32)(lastrelem_off - relem))) {
                i = (I32)Vesk_plain_copies_into(AvARRAY(ary), VK_stack_base + relem,
                                                lastrelem_off - relem + 1);
                AvFILLp(ary) = i - 1;
                relem += i;
                if (i)
                    VK_tainted = false;
            }
            for (; relem <= lastrelem_off; i++) {
                SV* const src = VK_stack_base[relem];
                SV* copy;
                if (adopt && src && SvTEMP(src) && SvREFCNT(src) == 1) {
                    copy = SvREFCNT_inc_simple_NN(src);
                    SvTEMP_off(copy);
                } else if (!src || !(copy = Vesk_newSVsv_plain(src))) {
                    copy = Vesk_newSV(0);
                    if (src)
                        Vesk_sv_setsv_flags(copy, src, SV_OPT_ASSIGN);
                }
                VK_stack_base[relem++] = copy;
                if (!magic && S_can_store_past_end(ary, i)) {
                    AvARRAY(ary)[i] = copy;
                    AvFILLp(ary) = i;
                    VK_tainted = false;
                    continue;
                }
                SV** const didstore = Vesk_av_store(ary, i, copy);
                if (magic) {
                    S_setmagic_undelayed(copy);
                    if (!didstore)
                        Vesk_sv_2mortal(copy);
                }
                VK_tainted = false;
            }
            if ((VK_delaymagic & DM_ISA) && SvSMAGICAL(target))
                Vesk_mg_set(target);
            break;
        }
        case SVt_PVHV: {
            hash = (HV*)target;
            const bool magic = SvMAGICAL(target) != 0;
            Vesk_hv_clear(hash);
            firsthashrelem = relem;
            while (relem < lastrelem_off) {
                SV* const key = VK_stack_base[relem] ? VK_stack_base[relem] : &VK_sv_no;
                relem++;
                SV* const tmpstr = Vesk_newSV(0);
                if (VK_stack_base[relem])
                    Vesk_sv_setsv_flags(tmpstr, VK_stack_base[relem], SV_OPT_ASSIGN);
                VK_stack_base[relem++] = tmpstr;
                if (gimme != G_VOID && hv_exists_ent(hash, key, 0))
                    duplicates += 2;
                HE* const didstore = hv_store_ent(hash, key, tmpstr, 0);
                if (magic) {
                    S_setmagic_undelayed(tmpstr);
                    if (!didstore)
                        Vesk_sv_2mortal(tmpstr);
                }
                VK_tainted = false;
            }
            if (relem == lastrelem_off) {
                S_do_oddball(hash, VK_stack_base + relem, VK_stack_base + firsthashrelem);
                relem++;
            }
            break;
        }
        default:
            if (S_is_immortal(target)) {
                if (relem <= lastrelem_off)
                    relem++;
                break;
            }
            if (relem <= lastrelem_off) {
                SV* const src = VK_stack_base[relem];
                if (!src || src == target || !S_copy_plain_number(target, src))
                    Vesk_sv_setsv_flags(target, src ? src : &VK_sv_undef, SV_OPT_ASSIGN);
                VK_stack_base[relem++] = target;
            } else {
                Vesk_sv_setsv_flags(target, &VK_sv_undef, SV_OPT_ASSIGN);
            }
            S_setmagic_undelayed(target);
            break;
        }
    }
    if (VK_delaymagic & ~DM_DELAY)
        S_apply_delayed_ids();
    VK_delaymagic = 0;

    SPAGAIN;
    const SSize_t nrelems = lastrelem_off - firstrelem_off + 1;
    if (gimme == G_VOID) {
        sp = VK_stack_base + firstrelem_off - 1;
    } else if (gimme == G_SCALAR) {
        SV* const targ = PAD_SV(VK_op->targ);
        sp = VK_stack_base + firstrelem_off;
        PUTBACK;
        Vesk_sv_setiv(targ, (IV)(nrelems - duplicates));
        SvSETMAGIC(targ);
        SPAGAIN;
        *sp = targ;
    } else if (ary) {
        sp = VK_stack_base + lastrelem_off;
    } else if (hash) {
        /* Shorten the hash's pairs by the ones a later duplicate
         * replaced; the length is what counts. The values before the hash
         * stay in place. */
        SSize_t last = lastrelem_off;
        if (duplicates) {
            SV** const base = VK_stack_base;
            memmove(base + firsthashrelem, base + firsthashrelem + duplicates,
                    (size_t)(lastrelem_off + 1 - firsthashrelem - duplicates) * sizeof(SV*));
            last -= duplicates;
        }
        sp = VK_stack_base + last;
    } else {
        /* One slot per target: the target assigned, undef past the values. */
        SV** const base = VK_stack_base;
        const SSize_t ntargets = lastlelem_off - firstlelem_off + 1;
        for (SSize_t i = 0; i < ntargets; i++) {
            SV* const target = base[firstlelem_off + i];
            const SSize_t slot = firstrelem_off + i;
            if (slot > lastrelem_off)
                base[slot] = &VK_sv_undef;
            else if (!S_is_immortal(target))
                base[slot] = target;
        }
        sp = VK_stack_base + firstrelem_off + ntargets - 1;
    }
    RETURN;
}

SSize_t Vesk_plain_copies_of(SV** dst, SV* const* src, SSize_t n);

/* Declares the lexical at `off` that an assignment just filled: the
 * clearing entry its `my` would have saved, written at `w` (room the caller
 * made and counts once all are written), and no longer stale. */
[[gnu::always_inline]] static inline void S_declared_in_place(SAVE_WORD* w, PADOFFSET off, SV* target) {
    w[0].any_i64 = (I64)off;
    w[1].any_i64 = SAVEt_CLEARSV;
    SvFLAGS(target) &= ~SVs_PADSTALE;
}

/* Values Vesk_pp_fused_my_values takes at most, as the peephole
 * optimiser gives it. */
static constexpr int MY_VALUES_MAX = 4;

/* `my ($a, $b, ...) = (X, Y, ...);` in void context, each value a lexical
 * or a constant pushed alone, as many as the lexicals declared (the
 * peephole optimiser gives the right side's mark this body): each lexical
 * takes a plain copy of its value (a number, a reference, or a string its
 * buffer has room for) and is declared, as the list assignment leaves
 * them, without the pushes. A new lexical is never one of the values,
 * which are read before any is declared. Where a copy is other than plain
 * (strings without room, magic, read-only targets), in taint mode and
 * tracing, the ops run one by one from the start and copy again what was
 * copied, to the same values; the save entries written go uncounted until
 * all are. */
/* The value a push of a lexical or a constant would push. */
static inline SV* S_pushed_value(const OP* o) {
    return o->type == OP_CONST ? cSVOPx_sv(o) : VK_curpad[o->targ];
}

extern "C" OP* Vesk_pp_fused_my_values(void) {
    if (VK_UNLIKELY(VK_debug || VK_tainting))
        return Vesk_pp_pushmark();
    SV* values[MY_VALUES_MAX];
    int n = 0;
    const OP* o = VK_op->next;
    for (; o->type != OP_PUSHMARK; o = o->next)
        values[n++] = S_pushed_value(o);
    const I32 ix = VK_savestack_ix;
    if (VK_UNLIKELY(ix + 2 * n > VK_savestack_max))
        return Vesk_pp_pushmark();
    SAVE_WORD* const w = VK_savestack + ix;
    SV** const curpad = VK_curpad;
    const OP* pad = o->next;
    for (int i = 0; i < n; i++, pad = pad->next) {
        const PADOFFSET off = pad->targ;
        SV* const target = curpad[off];
        if (VK_UNLIKELY(values[i] == target) ||
            !(S_assign_plain(target, values[i]) || S_copy_string_into_buffer(target, values[i])))
            return Vesk_pp_pushmark();
        S_declared_in_place(w + 2 * i, off, target);
    }
    VK_savestack_ix = ix + 2 * n;
    VK_delaymagic = 0;
    VK_tainted = false;
    return pad->next;
}

/* Whether the copy of `value` into the new lexical `target` is of an
 * integer into a bare integer head, as scope exit leaves a lexical that
 * held one: the commonest pair, copied by S_declare_int. */
[[gnu::always_inline]] static inline bool S_int_declares_int(const SV* target, const SV* value) {
    constexpr U32 int_source_mask = SVTYPEMASK | SVs_MAGICAL | SVf_ROK | SVf_POK | SVp_POK |
                                    SVf_NOK | SVp_NOK | SVf_IOK | SVp_IOK;
    return (SvFLAGS(value) & int_source_mask) == (SVt_IV | SVf_IOK | SVp_IOK) &&
           (SvFLAGS(target) & (SVTYPEMASK | SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK)) == SVt_IV;
}

/* The copy S_int_declares_int allows, as S_copy_plain_number makes it,
 * the lexical declared too, its save entry written at `w`. */
[[gnu::always_inline]] static inline void S_declare_int(SAVE_WORD* w, PADOFFSET off, SV* target,
                                                        const SV* value) {
    SvFLAGS(target) = (SvFLAGS(target) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8 | SVs_PADSTALE)) |
                      (SvFLAGS(value) & (SVf_IOK | SVp_IOK | SVf_IVisUV));
    SvIV_set(target, SvIVX(value));
    w[0].any_i64 = (I64)off;
    w[1].any_i64 = SAVEt_CLEARSV;
}

/* Vesk_pp_fused_my_two_values for any pair of values. */
[[gnu::noinline]] static OP* S_my_two_values_general(void) {
    const OP* const first = VK_op->next;
    const OP* const second = first->next;
    const OP* const pad = second->next->next;
    const OP* const pad2 = pad->next;
    SV* const a = S_pushed_value(first);
    SV* const b = S_pushed_value(second);
    const I32 ix = VK_savestack_ix;
    SAVE_WORD* const w = VK_savestack + ix;
    SV** const curpad = VK_curpad;
    SV* const x = curpad[pad->targ];
    if (VK_UNLIKELY(a == x) ||
        !(S_assign_plain(x, a) || S_copy_string_into_buffer(x, a)))
        return Vesk_pp_pushmark();
    S_declared_in_place(w, pad->targ, x);
    SV* const y = curpad[pad2->targ];
    if (VK_UNLIKELY(b == y) ||
        !(S_assign_plain(y, b) || S_copy_string_into_buffer(y, b)))
        return Vesk_pp_pushmark();
    S_declared_in_place(w + 2, pad2->targ, y);
    VK_savestack_ix = ix + 4;
    VK_delaymagic = 0;
    VK_tainted = false;
    return pad2->next->next;
}

/* Vesk_pp_fused_my_values of two values (`my ($i, $j) = (0, $n)`), the
 * peephole optimiser's commonest case: the ops found by their places,
 * two integers copied here and declared, any other pair by
 * S_my_two_values_general. */
extern "C" OP* Vesk_pp_fused_my_two_values(void) {
    const OP* const first = VK_op->next;
    const OP* const second = first->next;
    const OP* const pad = second->next->next;
    const OP* const pad2 = pad->next;
    const I32 ix = VK_savestack_ix;
    if (VK_UNLIKELY(VK_debug || VK_tainting || ix + 4 > VK_savestack_max))
        return Vesk_pp_pushmark();
    SV** const curpad = VK_curpad;
    SV* const x = curpad[pad->targ];
    SV* const y = curpad[pad2->targ];
    const SV* const a = S_pushed_value(first);
    const SV* const b = S_pushed_value(second);
    if (!S_int_declares_int(x, a) || !S_int_declares_int(y, b))
        return S_my_two_values_general();
    SAVE_WORD* const w = VK_savestack + ix;
    S_declare_int(w, pad->targ, x, a);
    S_declare_int(w + 2, pad2->targ, y, b);
    VK_savestack_ix = ix + 4;
    VK_delaymagic = 0;
    VK_tainted = false;
    return pad2->next->next;
}


/* Values Vesk_pp_fused_my_results takes at most, as the peephole
 * optimiser gives it. */
static constexpr int MY_RESULTS_MAX = 8;

/* `my ($a, $b, ...) = (EXPR, EXPR, ...);` in void context, each value an
 * expression of one value, as many as the lexicals declared (the
 * peephole optimiser gives the left side's mark this body, the values
 * pushed above the right side's mark): each lexical takes a plain copy of
 * its value (a number, a reference, or a string its buffer has room for)
 * and is declared, as the list assignment leaves them, without the
 * pushes. A lexical held by more than its pad (a value may be it, read
 * through a reference kept from an earlier round), another number of
 * values, a copy other
 * than plain, taint mode and tracing run the ops one by one from this
 * mark, which copy again what was copied, from the same values (none is
 * a target); the save entries written go uncounted until all are. */
extern "C" OP* Vesk_pp_fused_my_results(void) {
    SV** const sp = VK_stack_sp;
    SV** const values = VK_stack_base + TOPMARK + 1;
    const SSize_t n = sp - values + 1;
    if (VK_UNLIKELY(VK_debug || VK_tainting) || n < 1 || n > MY_RESULTS_MAX)
        return Vesk_pp_pushmark();
    const I32 ix = VK_savestack_ix;
    if (VK_UNLIKELY(ix + 2 * n > VK_savestack_max))
        return Vesk_pp_pushmark();
    /* A value that is one of the new lexicals is held by something besides
     * the pad (a reference to it that a value was read through): a target
     * held by the pad alone is none of the values. */
    SV** const curpad = VK_curpad;
    SV* targets[MY_RESULTS_MAX];
    const OP* pad = VK_op->next;
    SSize_t count = 0;
    for (; pad->type == OP_PADSV && count < n; pad = pad->next) {
        SV* const target = curpad[pad->targ];
        if (VK_UNLIKELY(SvREFCNT(target) != 1))
            return Vesk_pp_pushmark();
        targets[count++] = target;
    }
    if (VK_UNLIKELY(count != n || pad->type != OP_AASSIGN))
        return Vesk_pp_pushmark();
    SAVE_WORD* const w = VK_savestack + ix;
    pad = VK_op->next;
    for (SSize_t i = 0; i < n; i++, pad = pad->next) {
        SV* const target = targets[i];
        SV* const value = values[i];
        if (VK_UNLIKELY(!value) ||
            !(S_assign_plain(target, value) || S_copy_string_into_buffer(target, value)))
            return Vesk_pp_pushmark();
        S_declared_in_place(w + 2 * i, pad->targ, target);
    }
    VK_savestack_ix = ix + (I32)(2 * n);
    VK_stack_sp = values - 1;
    VK_markstack_ptr--;
    VK_delaymagic = 0;
    VK_tainted = false;
    return pad->next;
}

/* Whether every element of the plain array `av` goes without running
 * code when released: each a scalar nothing else holds, with no magic,
 * no object and no reference in it. */
static bool S_elements_free_quietly(const AV* av) {
    SV* const* const ary = AvARRAY(av);
    for (SSize_t i = 0, n = AvFILLp(av) + 1; i < n; i++) {
        const SV* const sv = ary[i];
        if (sv && (SvREFCNT(sv) != 1 ||
                   (SvFLAGS(sv) & (SVs_MAGICAL | SVs_OBJECT | SVf_ROK | (SVTYPEMASK & ~7u)))))
            return false;
    }
    return true;
}

/* `my @copy = @lexical` (or `@copy = @lexical`) in void context, both
 * arrays without magic (the peephole optimiser gives the right side's
 * mark this body): the target array takes a plain copy of each element
 * straight from the other, as the list assignment copies them off the
 * stack, and is then declared. A target that still holds elements is
 * emptied first where that runs no code. Where a copy could run code or
 * be other than plain, in taint mode and tracing, and when a new array
 * still holds elements, the copies made are let go (none has a
 * destructor to run: each shares its referent with the element it
 * copies) and the ops run one by one. */
extern "C" OP* Vesk_pp_fused_my_array_copy(void) {
    const OP* const from = VK_op->next;
    const OP* const to = from->next->next;
    AV* const src = (AV*)PAD_SV(from->targ);
    AV* const dst = (AV*)PAD_SV(to->targ);
    const bool declared = (to->private_ & OPpLVAL_INTRO) != 0;
    if (VK_UNLIKELY(VK_debug || VK_tainting) || SvMAGICAL(src) || src == dst ||
        (SvFLAGS(dst) & (SVs_MAGICAL | SVf_READONLY | SVf_REAL | SVf_REIFY)) != SVf_REAL)
        return Vesk_pp_pushmark();
    if (AvFILLp(dst) >= 0 || AvARRAY(dst) != AvALLOC(dst)) {
        /* `@b = @a` over what @b held: emptied first, as the assignment
         * empties it, where that runs no code */
        if (declared || !S_elements_free_quietly(dst))
            return Vesk_pp_pushmark();
        Vesk_av_clear(dst);
    }
    const SSize_t n = AvFILLp(src) + 1;
    if (n > 0) {
        if (n - 1 > AvMAX(dst))
            Vesk_av_extend(dst, (I32)(n - 1));
        SV** const ary = AvARRAY(dst);
        const SSize_t done = Vesk_plain_copies_of(ary, AvARRAY(src), n);
        if (VK_UNLIKELY(done < n)) {
            for (SSize_t i = 0; i < done; i++) {
                SV* const copy = ary[i];
                ary[i] = &VK_sv_undef;
                SvREFCNT_dec(copy);
            }
            return Vesk_pp_pushmark();
        }
        AvFILLp(dst) = n - 1;
    }
    if (declared)
        Vesk_save_clearsv(&PAD_SV(to->targ));
    VK_tainted = false;
    VK_delaymagic = 0;
    return to->next->next;
}

/* `my ($a, $b, ...) = @name` in void context, every target a plain scalar
 * declaration (`@_` above all): the peephole optimiser gives the right
 * side's mark this body, which copies the array's elements into the
 * lexicals as the list assignment would (undef past its end, the rest
 * left) and then declares them, without pushing either side. Nothing it
 * does can run code: where a copy could (an array with magic or none yet,
 * an element or lexical with magic, a read-only lexical, an element
 * beyond a plain scalar), and in taint mode and tracing, the ops run one
 * by one from the start, and copy again what was copied, to the same
 * values. */
/* The end of Vesk_pp_fused_args_my once every lexical from `first` to
 * the assignment has its value: the declarations. */
[[gnu::always_inline]] static inline OP* S_args_my_declare(const OP* first, const OP* assign) {
    for (const OP* pad = first; pad != assign; pad = pad->next)
        Vesk_ss_clearsv((I64)pad->targ, VK_curpad[pad->targ]);
    VK_delaymagic = 0;
    VK_tainted = false;
    return assign->next;
}

/* The ops of `my (...) = @name` one by one, from the right side's mark. */
[[gnu::noinline]] static OP* S_args_my_general(void) {
    return Vesk_pp_pushmark();
}

/* The element of `elems` (of `nelems`) the `i`th lexical takes. */
static inline SV* S_args_my_elem(SV** elems, SSize_t nelems, SSize_t i) {
    return i < nelems && elems[i] ? elems[i] : &VK_sv_undef;
}

/* The rest of Vesk_pp_fused_args_my from the `i`th lexical (at `pad`),
 * whose value is not a plain copy or lies past the run the body saves at
 * once: the copies that can run no code by the general copy, else the
 * ops from the start. */
[[gnu::noinline]] static OP* S_args_my_rest(const OP* pad, SSize_t i) {
    const OP* const gvop = VK_op->next;
    const OP* const first = gvop->next->next->next;
    AV* const av = GvAV((GV*)cSVOPx_sv(gvop));
    SV** const elems = AvARRAY(av);
    const SSize_t nelems = AvFILLp(av) + 1;
    for (; pad->type == OP_PADSV; pad = pad->next, i++) {
        SV* const target = VK_curpad[pad->targ];
        SV* const elem = S_args_my_elem(elems, nelems, i);
        if (elem != target && (S_assign_plain(target, elem) || S_copy_string_into_buffer(target, elem)))
            continue;
        if ((SvFLAGS(target) & (SVs_MAGICAL | SVf_READONLY)) || SvTYPE(target) > SVt_PVMG ||
            SvMAGICAL(elem) || SvTYPE(elem) > SVt_PVMG)
            return S_args_my_general();
        Vesk_sv_setsv_flags(target, elem, SV_OPT_ASSIGN);
    }
    return S_args_my_declare(first, pad);
}

/* Vesk_pp_fused_args_my for a list of `Count` lexicals, Count > 0: with
 * the count fixed when the body is chosen, the room on the save stack and
 * the number of arguments are looked at once, not per lexical. A list the
 * arguments do not fill goes to the general copies at once. */
template <int Count>
[[gnu::always_inline]] static inline OP* S_args_my_counted(SV** elems, SSize_t nelems,
                                                          const OP* first) {
    const I32 ix = VK_savestack_ix;
    if (VK_UNLIKELY(nelems < Count || ix + 2 * Count > VK_savestack_max))
        return S_args_my_rest(first, 0);
    SAVE_WORD* const w = VK_savestack + ix;
    SV** const curpad = VK_curpad;
    const OP* pad = first;
#pragma GCC unroll 4
    for (int i = 0; i < Count; i++, pad = pad->next) {
        const PADOFFSET off = pad->targ;
        SV* const target = curpad[off];
        SV* const elem = elems[i];
        if (VK_UNLIKELY(!elem || elem == target) ||
            !(S_assign_plain(target, elem) || S_copy_string_into_buffer(target, elem)))
            return S_args_my_rest(pad, i);
        S_declared_in_place(w + 2 * i, off, target);
    }
    VK_savestack_ix = ix + 2 * Count;
    VK_delaymagic = 0;
    VK_tainted = false;
    return pad->next;
}

/* The body of `my (...) = @name`, `Count` its lexicals, 0 for a list of
 * any length, whose end the walk finds. */
template <int Count>
[[gnu::always_inline]] static inline OP* S_args_my(void) {
    const OP* const gvop = VK_op->next;
    SV* const gv = cSVOPx_sv(gvop);
    if (VK_UNLIKELY(VK_debug || VK_tainting) || !S_plain_glob(gv))
        return S_args_my_general();
    AV* const av = GvAV((GV*)gv);
    if (!av || SvMAGICAL(av))
        return S_args_my_general();
    SV** const elems = AvARRAY(av);
    const SSize_t nelems = AvFILLp(av) + 1;
    const OP* const first = gvop->next->next->next;
    if constexpr (Count > 0)
        return S_args_my_counted<Count>(elems, nelems, first);
    SV** const curpad = VK_curpad;
    /* Each lexical's save entry is written as its copy is made, the index
     * moved past them all at the end: until then a fallback finds the
     * stack as it was and declares from the first lexical again (the
     * stale marks taken off early are taken off there too). The lexicals
     * are the siblings of their list, the last one without a sibling. */
    const I32 ix = VK_savestack_ix;
    if (VK_UNLIKELY(ix + SS_INLINE_MAX > VK_savestack_max))
        return S_args_my_rest(first, 0);
    SAVE_WORD* const w = VK_savestack + ix;
    const OP* pad = first;
    for (SSize_t i = 0;; pad = pad->next) {
        const PADOFFSET off = pad->targ;
        SV* const target = curpad[off];
        /* past the arguments, or an element missing: the undefined
         * value is no plain copy, and goes the general way */
        SV* const elem = i < nelems ? elems[i] : nullptr;
        if (VK_UNLIKELY(!elem || elem == target || i == SS_INLINE_MAX / 2) ||
            !S_assign_plain(target, elem))
            return S_args_my_rest(pad, i);
        S_declared_in_place(w + 2 * i, off, target);
        i++;
        if (!pad->sibling) {
            VK_savestack_ix += (I32)(2 * i);
            break;
        }
    }
    VK_delaymagic = 0;
    VK_tainted = false;
    return pad->next->next;
}

extern "C" OP* Vesk_pp_fused_args_my(void) { return S_args_my<0>(); }
/* `my ($self) = @_`, and `my ($a, $b) = @_`, the commonest list */
extern "C" OP* Vesk_pp_fused_args_my1(void) { return S_args_my<1>(); }
extern "C" OP* Vesk_pp_fused_args_my2(void) { return S_args_my<2>(); }
extern "C" OP* Vesk_pp_fused_args_my3(void) { return S_args_my<3>(); }

OP* Vesk_pp_undef(void) {
    dSP;
    if (!VK_op->private_) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    SV* const sv = POPs;
    if (!sv) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    PUTBACK;
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    switch (SvTYPE(sv)) {
    case SVt_NULL:
        break;
    case SVt_PVAV:
        Vesk_av_undef((AV*)sv);
        break;
    case SVt_PVHV:
        Vesk_hv_undef((HV*)sv);
        break;
    case SVt_PVCV:
        if (CvCONST((CV*)sv) && Vesk_ckwarn(WARN_MISC_CAT)) {
            GV* gv = CvGV((CV*)sv);
            if (gv && GvGP(gv) && GvEGV(gv))
                gv = GvEGV(gv);
            Vesk_warner(WARN_MISC_CAT, "Constant subroutine %s undefined",
                        CvANON((CV*)sv) ? "(anonymous)"
                                        : (gv && GvNAME_HEK(gv) ? GvNAME(gv) : ""));
        }
        [[fallthrough]];
    case SVt_PVFM: {
        /* The sub stays declared under its name: keep its glob. */
        GV* const gv = CvGV((CV*)sv);
        Vesk_cv_undef((CV*)sv);
        CvGV((CV*)sv) = gv;
        break;
    }
    case SVt_PVGV:
        if (SvFAKE(sv)) {
            Vesk_sv_setsv_flags(sv, &VK_sv_undef, SV_OPT_ASSIGN);
            SvSETMAGIC(sv);
            break;
        }
        if (isGV_with_GP(sv)) {
            GV* const gv = (GV*)sv;
            if (GvHV(gv) && HvNAME(GvHV(gv)))
                Vesk_mro_isa_changed_in(GvHV(gv));
            else if (GvCV(gv) && !GvCVGEN(gv) && GvSTASH(gv) && HvNAME(GvSTASH(gv)))
                Vesk_mro_method_changed_in(GvSTASH(gv));
            Vesk_gp_free(gv);
            GP* const gp = (GP*)Vesk_safesyscalloc(1, sizeof(GP));
            GvGP(gv) = gp;
            gp->gp_refcnt = 1;
            gp->gp_sv = Vesk_newSV(0);
            gp->gp_line = CopLINE(VK_curcop);
            gp->gp_egv = gv;
            GvMULTI_on(gv);
            break;
        }
        [[fallthrough]];
    default:
        if (SvTYPE(sv) >= SVt_PV && SvPVX(sv) && SvLEN(sv)) {
            SvOOK_off(sv);
            Vesk_safesysfree(SvPVX(sv));
            SvPV_set(sv, nullptr);
            SvLEN_set(sv, 0);
        }
        SvOK_off(sv);
        SvSETMAGIC(sv);
        break;
    }
    SPAGAIN;
    XPUSHs(&VK_sv_undef);
    RETURN;
}

/* ====================================================================== */
/* Matching and substitution                                              */
/* ====================================================================== */
/* `match`, `subst` and `split` share the target rule (bound operand,
 * lexical $_ or global $_), the empty-pattern rule (reuse the last
 * successful pattern op, VK_curpm) and the position kept in the target's
 * 'g' magic. Capture offsets are byte offsets from the subject the engine
 * saved; when the engine copied the subject (COPY_DONE) the positions a
 * substitution holds are moved onto the copy, never left on the original. */

extern "C" {
I32 VK_reginterp_cnt = 0;
/* Overloaded qr and concatenation belong to the overloading unit; until it
 * is linked an object pattern is used through its string. */
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags);
/* Non-zero once any package has overloading. */
extern U32 VK_amagic_generation;
}


static inline char* S_rx_precomp(REGEXP* rx) {
    return SvPVX((SV*)rx) + RX_BODY(rx)->prefix_len;
}
static inline I32 S_rx_prelen(REGEXP* rx) {
    return (I32)SvCUR((SV*)rx) - (I32)RX_BODY(rx)->prefix_len - 1;
}

/* The target of a pattern op when it is not on the stack. */
static inline SV* S_unbound_target(const OP* op) {
    if (op->private_ & OPpTARGET_MY)
        return PAD_SV(op->targ);
    return GvSVn(VK_defgv);
}

void Vesk_rx_set_match_utf8(REGEXP* rx, SV* targ) {
    if (SvUTF8(targ) && !IN_BYTES) {
        RX_BODY(rx)->extflags |= RXf_MATCH_UTF8;
        VK_reg_state.match_utf8 = true;
    } else {
        RX_BODY(rx)->extflags &= ~RXf_MATCH_UTF8;
        VK_reg_state.match_utf8 = false;
    }
}

static MAGIC* S_find_pos_magic(SV* sv) {
    return (SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv)) ? Vesk_mg_find(sv, VESK_MAGIC_regex_global)
                                                   : nullptr;
}

static MAGIC* S_pos_magic(SV* sv) {
    MAGIC* mg = S_find_pos_magic(sv);
    if (!mg) {
        if (SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        mg = Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_regex_global, &VK_vtbl_mglob, nullptr, 0);
    }
    return mg;
}

/* Records where the last //g match ended, and whether it was empty. */
static void S_record_pos(SV* targ, REGEXP* rx) {
    MAGIC* const mg = S_pos_magic(targ);
    const paren_pair* const offs = RX_OFFS(rx);
    if (offs[0].start != -1) {
        mg->mg_len = offs[0].end;
        if ((U32)offs[0].start + RX_BODY(rx)->gpos_offset == (U32)offs[0].end)
            mg->mg_flags |= MGf_MINMATCH;
        else
            mg->mg_flags &= ~MGf_MINMATCH;
    }
}

static inline bool S_rx_is_empty(REGEXP* rx) {
    return S_rx_prelen(rx) == 0;
}

/* Whether the pre-search alone decides a match: the pattern is one
 * literal without groups, and no capture variable needs the subject. */
static inline bool S_intuit_confirms(REGEXP* rx, SV* targ) {
    const U32 ef = RX_BODY(rx)->extflags;
    return (ef & RXf_CHECK_ALL) && !RX_BODY(rx)->paren_count && !VK_sawampersand &&
           !(ef & RXf_PMf_KEEPCOPY) && !SvROK(targ);
}

OP* Vesk_pp_match(void) {
    dSP;
    PMOP* const dynpm = cPMOPx(VK_op);
    PMOP* pm = dynpm;
    SV* targ;
    if (VK_op->flags & OPf_STACKED) {
        targ = POPs;
    } else {
        targ = S_unbound_target(VK_op);
        EXTEND(sp, 1);
    }
    const I32 gimme = OP_GIMME(VK_op, Vesk_dowantarray()) == G_ARRAY ? G_ARRAY : G_SCALAR;
    REGEXP* rx = pm->pmregexp;
    PUTBACK;
    STRLEN len;
    char* s = RX_BODY(rx)->parent_re ? SvPV_nomg(targ, len) : SvPV(targ, len);
    if (!s)
        Vesk_die("panic: pp_match");
    char* const truebase = s;
    char* const strend = s + len;
    const I32 oldsave = VK_savestack_ix;
    const bool rxtainted = (RX_BODY(rx)->extflags & RXf_TAINTED) ||
                           (VK_tainted && (pm->pmflags & PMf_RETAINT));
    VK_tainted = false;
    Vesk_rx_set_match_utf8(rx, targ);

    if (pm->pmflags & PMf_USED) {
        SPAGAIN;
        if (gimme != G_ARRAY)
            PUSHs(&VK_sv_no);
        RETURN;
    }
    if (S_rx_is_empty(rx) && VK_curpm) {
        pm = VK_curpm;
        rx = pm->pmregexp;
        Vesk_rx_set_match_utf8(rx, targ);
    }
    if ((I32)len < RX_BODY(rx)->minlen) {
        SPAGAIN;
        if (gimme != G_ARRAY)
            PUSHs(&VK_sv_no);
        RETURN;
    }

    const bool global = (dynpm->pmflags & PMf_GLOBAL) != 0;
    U32 r_flags = EXEC_CHECKED;
    I32 minmatch = 0;
    bool update_minmatch = true;
    bool had_zerolen = false;
    uintptr_t gpos = 0;
    paren_pair* offs = RX_OFFS(rx);
    if (global) {
        offs[0].start = -1;
        MAGIC* const mg = S_find_pos_magic(targ);
        if (mg && mg->mg_len >= 0) {
            const U32 ef = RX_BODY(rx)->extflags;
            if (!(ef & RXf_GPOS_SEEN)) {
                offs[0].end = offs[0].start = mg->mg_len;
            } else if (ef & RXf_ANCH_GPOS) {
                r_flags |= EXEC_IGNORE_POS;
                offs[0].end = offs[0].start = mg->mg_len;
            } else if (ef & RXf_GPOS_FLOAT) {
                gpos = (uintptr_t)mg->mg_len;
            } else {
                offs[0].end = offs[0].start = mg->mg_len;
            }
            minmatch = (mg->mg_flags & MGf_MINMATCH) ? (I32)RX_BODY(rx)->gpos_offset + 1 : 0;
            update_minmatch = false;
        }
    }
    if ((!global && RX_BODY(rx)->paren_count) || SvTEMP(targ) || VK_sawampersand ||
        (RX_BODY(rx)->extflags & (RXf_EVAL_SEEN | RXf_PMf_KEEPCOPY)))
        r_flags |= EXEC_COPY_SUBJECT;

    for (;;) {
        offs = RX_OFFS(rx);
        s = truebase;
        if (global && offs[0].start != -1) {
            s = offs[0].end + truebase - RX_BODY(rx)->gpos_offset;
            if (s + RX_BODY(rx)->minlen > strend || s < truebase)
                break;
            if (!update_minmatch)
                update_minmatch = true;
            else
                minmatch = had_zerolen;
        }
        bool confirmed = false;
        if ((RX_BODY(rx)->extflags & RXf_USE_INTUIT) &&
            (SvUTF8(targ) && !IN_BYTES) == (SvUTF8((SV*)rx) != 0)) {
            VK_reg_state.subject_start = truebase;
            s = RX_BODY(rx)->engine->intuit(rx, targ, s, strend, r_flags, nullptr);
            if (!s)
                break;
            confirmed = S_intuit_confirms(rx, targ);
        }
        if (confirmed) {
            /* The pattern is its literal: where the pre-search found it,
             * it matched. Nothing needs a copy of the subject. */
            XREGEXP* const body = RX_BODY(rx);
            const char* const end = (body->extflags & RXf_MATCH_UTF8)
                                        ? (const char*)Vesk_utf8_hop((const U8*)s, body->minlen_match)
                                        : s + body->minlen_match;
            RX_OFFS(rx)[0].start = (I32)(s - truebase);
            RX_OFFS(rx)[0].end = (I32)(end - truebase);
            body->lastparen = body->lastcloseparen = 0;
            if (!(r_flags & EXEC_NOT_FIRST) || !RX_WHOLE_COPY(rx))
                Vesk_reg_save_subject(rx, targ, truebase, strend, r_flags & EXEC_COPY_SUBJECT,
                                      r_flags & EXEC_NOT_FIRST);
        } else if (!RX_BODY(rx)->engine->exec(rx, s, strend, truebase, minmatch, targ,
                                              (void*)gpos, r_flags)) {
            break;
        }
        VK_curpm = pm;
        if (dynpm->pmflags & PMf_ONCE)
            dynpm->pmflags |= PMf_USED;

        if (rxtainted)
            RX_BODY(rx)->extflags |= RXf_TAINTED_SEEN;
        if (RX_BODY(rx)->extflags & RXf_TAINTED_SEEN)
            VK_tainted = true;
        offs = RX_OFFS(rx);
        /* The saved subject starts suboffset bytes into the target. */
        const I32 suboffset = RX_BODY(rx)->suboffset;
        const I32 subend = suboffset + RX_BODY(rx)->sublen;
        if (gimme == G_ARRAY) {
            const I32 nparens = (I32)RX_BODY(rx)->paren_count;
            const I32 first = (global && !nparens) ? 0 : 1;
            SPAGAIN;
            EXTEND(sp, nparens + 1);
            for (I32 i = first; i <= nparens; i++) {
                SV* const item = Vesk_sv_newmortal();
                PUSHs(item);
                if (offs[i].start != -1 && offs[i].end != -1) {
                    const I32 plen = offs[i].end - offs[i].start;
                    if (offs[i].start < suboffset || plen < 0 || offs[i].end > subend)
                        Vesk_die("panic: pp_match start/end pointers");
                    const char* const p = RX_BODY(rx)->subbeg + (offs[i].start - suboffset);
                    Vesk_sv_setpvn(item, p, (STRLEN)plen);
                    if (SvUTF8(targ) && !IN_BYTES &&
                        Vesk_is_utf8_string((const U8*)p, (STRLEN)plen))
                        SvUTF8_on(item);
                }
            }
            PUTBACK;
            if (global) {
                if (dynpm->pmflags & PMf_CONTINUE)
                    S_record_pos(targ, rx);
                had_zerolen = offs[0].start != -1 &&
                              (U32)offs[0].start + RX_BODY(rx)->gpos_offset == (U32)offs[0].end;
                r_flags |= EXEC_IGNORE_POS | EXEC_NOT_FIRST;
                /* Offsets are into the saved subject; the next try reads
                 * them against the target's own string. */
                continue;
            }
            SPAGAIN;
            if (!nparens)
                XPUSHs(&VK_sv_yes);
            PUTBACK;
            Vesk_leave_scope(oldsave);
            return NORMAL;
        }
        if (global)
            S_record_pos(targ, rx);
        Vesk_leave_scope(oldsave);
        SPAGAIN;
        XPUSHs(&VK_sv_yes);
        RETURN;
    }

    /* No (further) match. */
    if (global && !(dynpm->pmflags & PMf_CONTINUE)) {
        if (MAGIC* const mg = S_find_pos_magic(targ))
            mg->mg_len = -1;
    }
    Vesk_leave_scope(oldsave);
    SPAGAIN;
    if (gimme != G_ARRAY)
        XPUSHs(&VK_sv_no);
    RETURN;
}

OP* Vesk_pp_qr(void) {
    dSP;
    REGEXP* const rx = cPMOPx(VK_op)->pmregexp;
    SV* const pkg = RX_BODY(rx)->engine->qr_package ? RX_BODY(rx)->engine->qr_package(rx)
                                                    : nullptr;
    SV* const rv = Vesk_sv_2mortal(Vesk_newRV_noinc((SV*)Vesk_reg_temp_copy(nullptr, rx)));
    if (pkg) {
        HV* const stash = Vesk_gv_stashsv(pkg, GVFETCH_ADD);
        SvREFCNT_dec(pkg);
        Vesk_sv_bless(rv, stash);
    }
    if ((RX_BODY(rx)->extflags & RXf_TAINTED) && VK_tainting)
        Vesk_sv_magic(rv, nullptr, VESK_MAGIC_taint, nullptr, 0);
    XPUSHs(rv);
    RETURN;
}

OP* Vesk_pp_regcreset(void) {
    /* The parts of a run-time pattern are about to be evaluated: code
     * blocks and taint are counted afresh. */
    VK_reginterp_cnt = 0;
    VK_tainted = false;
    return NORMAL;
}

/* A part of a run-time pattern offered to an overloaded qr: the compiled
 * pattern it returns replaces the part. */
static SV* S_qr_overload(SV* part) {
    if (!SvAMAGIC(part))
        return part;
    SV* const r = Vesk_amagic_call(part, &VK_sv_undef, AMG_QR, (AMGf_NORIGHT | AMGf_UNARY));
    if (!r)
        return part;
    SV* const referent = SvROK(r) ? SvRV(r) : r;
    if (SvTYPE(referent) != SVt_REGEXP)
        Vesk_croak("Overloaded qr did not return a REGEXP");
    return referent;
}

/* The engine a new pattern compiles with when the op had none: the
 * registered table stored under "regcomp" in the statement's hints. */
static const regexp_engine* S_hinted_engine(void) {
    if (!VK_curcop || !VK_curcop->hints_hash)
        return nullptr;
    SV* const e = Vesk_refcounted_he_fetch(VK_curcop->hints_hash, nullptr, "regcomp", 7, 0, 0);
    return e != &VK_sv_placeholder ? Vesk_reg_engine_from_hint(e) : nullptr;
}

/* Hint bit: the statement sets the array base ("$[" in its hints chain). */
static constexpr U32 HINT_POS_ARYBASE = 0x10;

static IV S_pos_array_base(void) {
    SV* const base = Vesk_refcounted_he_fetch(VK_curcop->hints_hash, nullptr, "$[", 2, 0, 0);
    return (base && base != &VK_sv_placeholder) ? SvIV(base) : 0;
}

OP* Vesk_pp_regcomp(void) {
    dSP;
    PMOP* pm = cPMOPx(cLOGOP->other);
    SV* tmpstr;
    if (VK_op->flags & OPf_STACKED) {
        SV** const mark = VK_stack_base + POPMARK;
        tmpstr = PAD_SV(VK_op->targ);
        PUTBACK;
        Vesk_sv_setpvn(tmpstr, "", 0);
        SvUTF8_off(tmpstr);
        for (SV** p = mark + 1; p <= VK_stack_sp; p++) {
            SV* part = *p;
            if (VK_amagic_generation)
                part = S_qr_overload(part);
            if (SvAMAGIC(tmpstr) || SvAMAGIC(part)) {
                SV* const r = Vesk_amagic_call(tmpstr, part, AMG_CONCAT, AMGf_ASSIGN);
                if (r) {
                    if (r != tmpstr)
                        Vesk_sv_setsv_flags(tmpstr, r, SV_OPT_ASSIGN);
                    continue;
                }
            }
            Vesk_sv_catsv_flags(tmpstr, part, SV_OPT_GMAGIC);
        }
        SvSETMAGIC(tmpstr);
        SPAGAIN;
        sp = mark;
    } else {
        tmpstr = POPs;
        PUTBACK;
        tmpstr = S_qr_overload(tmpstr);
        SPAGAIN;
    }

    REGEXP* re = nullptr;
    if (SvROK(tmpstr) && SvTYPE(SvRV(tmpstr)) == SVt_REGEXP)
        re = (REGEXP*)SvRV(tmpstr);
    else if (SvTYPE(tmpstr) == SVt_REGEXP)
        re = (REGEXP*)tmpstr;

    PUTBACK;
    if (re) {
        if (pm->type == OP_MATCH) {
            /* The match reads its target without get-magic afterwards. */
            const bool was_tainted = VK_tainted;
            SV* const lhs = (pm->flags & OPf_STACKED) ? *VK_stack_sp : S_unbound_target((OP*)pm);
            SvGETMAGIC(lhs);
            VK_tainted = was_tainted;
        }
        REGEXP* const copy = Vesk_reg_temp_copy(nullptr, re);
        if (pm->pmregexp)
            Vesk_pregfree(pm->pmregexp);
        pm->pmregexp = copy;
    } else {
        STRLEN len = 0;
        const char* t = "";
        SvGETMAGIC(tmpstr);
        if (SvOK(tmpstr))
            t = SvPV_nomg(tmpstr, len);
        re = pm->pmregexp;
        if (!re || S_rx_prelen(re) != (I32)len || memcmp(S_rx_precomp(re), t, len) != 0) {
            const regexp_engine* eng = re ? RX_BODY(re)->engine : S_hinted_engine();
            const U32 pm_flags = pm->pmflags & RXf_PMf_COMPILETIME;
            if (re) {
                pm->pmregexp = nullptr;
                Vesk_pregfree(re);
            }
            if (VK_op->flags & OPf_SPECIAL)
                VK_reginterp_cnt = I32_MAX;
            SV* text = tmpstr;
            if (SvUTF8(tmpstr) && IN_BYTES) {
                text = Vesk_sv_2mortal(Vesk_newSVpvn(t, len));
            } else if (!SvPOK(tmpstr) || SvGMAGICAL(tmpstr)) {
                /* The compiler reads the text once more: hand it the string
                 * just read, not the value (whose magic would run again). */
                text = Vesk_sv_2mortal(Vesk_newSVpvn(t, len));
                if (SvUTF8(tmpstr))
                    SvUTF8_on(text);
            }
            pm->pmregexp = eng ? eng->comp(text, pm_flags) : Vesk_pregcomp(text, pm_flags);
            VK_reginterp_cnt = 0;
        }
    }
    re = pm->pmregexp;
    if (VK_tainting) {
        if (VK_tainted)
            RX_BODY(re)->extflags |= RXf_TAINTED;
        else
            RX_BODY(re)->extflags &= ~RXf_TAINTED;
    }
    if (S_rx_is_empty(re) && VK_curpm)
        pm = VK_curpm;
    if (pm->pmflags & PMf_KEEP) {
        /* /o: later runs go straight past the compilation. */
        pm->private_ &= (U8)~OPpRUNTIME;
        cLOGOP->first->next = VK_op->next;
    }
    return NORMAL;
}

OP* Vesk_pp_pos(void) {
    dSP;
    SV* const sv = POPs;
    SV* const targ = PAD_SV(VK_op->targ);
    if (VK_op->flags & OPf_MOD) {
        if (SvTYPE(targ) < SVt_PVLV) {
            Vesk_sv_upgrade(targ, SVt_PVLV);
            Vesk_sv_magic(targ, nullptr, VESK_MAGIC_pos, nullptr, 0);
        }
        LvTYPE(targ) = '.';
        if (LvTARG(targ) != sv) {
            SvREFCNT_dec(LvTARG(targ));
            LvTARG(targ) = SvREFCNT_inc(sv);
        }
        PUSHs(targ);
        RETURN;
    }
    if (SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv)) {
        MAGIC* const mg = Vesk_mg_find(sv, VESK_MAGIC_regex_global);
        if (mg && mg->mg_len >= 0) {
            I32 i = mg->mg_len;
            PUTBACK;
            if (SvUTF8(sv) && !IN_BYTES)
                Vesk_sv_pos_b2u(sv, &i);
            IV base = 0;
            if (VK_curcop->hints & HINT_POS_ARYBASE)
                base = S_pos_array_base();
            Vesk_sv_setiv(targ, (IV)i + base);
            SvSETMAGIC(targ);
            SPAGAIN;
            PUSHs(targ);
            RETURN;
        }
    }
    PUSHs(&VK_sv_undef);
    RETURN;
}

/* ---- Substitution ------------------------------------------------------ */

/* Appends bytes to a UTF-8 string, upgrading them on the way. */
static void S_cat_upgraded(SV* dstr, const char* s, STRLEN len) {
    SV* const scratch = Vesk_sv_2mortal(Vesk_newSVpvn(s, len));
    Vesk_sv_utf8_upgrade_flags_grow(scratch, 0, 0);
    STRLEN ulen;
    const char* const u = SvPV_nomg(scratch, ulen);
    Vesk_sv_catpvn_flags(dstr, u, ulen, 0);
}

/* The target takes over the buffer of the string built for it. */
static void S_take_buffer(SV* targ, SV* dstr) {
    if (SvOOK(targ))
        Vesk_sv_backoff(targ);
    if (SvLEN(targ) && SvPVX(targ))
        Vesk_safesysfree(SvPVX(targ));
    SvPV_set(targ, SvPVX(dstr));
    SvCUR_set(targ, SvCUR(dstr));
    SvLEN_set(targ, SvLEN(dstr));
    SvPV_set(dstr, nullptr);
    SvLEN_set(dstr, 0);
    SvCUR_set(dstr, 0);
    SvPOK_off(dstr);
}

static inline void S_finish_target(SV* targ, bool tainted) {
    if (tainted)
        VK_tainted = true;
    SvSETMAGIC(targ);
    if (VK_tainting && VK_tainted)
        Vesk_sv_magic(targ, nullptr, VESK_MAGIC_taint, nullptr, 0);
}

/* The size of a saved match state: four words, then a start and an end
 * per group 0 to n, then where the saved subject begins in the subject
 * (bytes and characters, the span mark in the low bit of the first);
 * dies rather than wrap. */
static size_t S_rxres_words(U32 nparens) {
    const size_t pairs = (size_t)nparens + 1;
    if (pairs > ((size_t)I32_MAX - 6) / 2)
        Vesk_croak("%s", "panic: memory wrap");
    return 4 + 2 * pairs + 2;
}

void Vesk_rxres_save(void** rsp, REGEXP* rx) {
    UV* p = (UV*)*rsp;
    const U32 nparens = RX_BODY(rx)->paren_count;
    /* A copy an earlier save took and no restore gave back goes now. */
    if (p && p[0]) {
        Vesk_safesysfree((void*)(uintptr_t)p[0]);
        p[0] = 0;
    }
    if (!p || p[1] < nparens) {
        const size_t words = S_rxres_words(nparens);
        p = (UV*)Vesk_safesysrealloc(p, words * sizeof(UV));
        *rsp = p;
    }
    if (RX_BODY(rx)->extflags & RXf_COPY_DONE) {
        p[0] = (UV)(uintptr_t)RX_BODY(rx)->subbeg;
        RX_BODY(rx)->extflags &= ~RXf_COPY_DONE;
    } else {
        p[0] = 0;
    }
    p[1] = nparens;
    p[2] = (UV)(uintptr_t)RX_BODY(rx)->subbeg;
    p[3] = (UV)(U32)RX_BODY(rx)->sublen;
    const paren_pair* const offs = RX_OFFS(rx);
    for (U32 i = 0; i <= nparens; i++) {
        p[4 + 2 * i] = (UV)(IV)offs[i].start;
        p[5 + 2 * i] = (UV)(IV)offs[i].end;
    }
    UV* const where = p + 4 + 2 * ((size_t)nparens + 1);
    where[0] = ((UV)(U32)RX_BODY(rx)->suboffset << 1) | RX_BODY(rx)->sub_span;
    where[1] = (UV)(U32)RX_BODY(rx)->subcoffset;
}

static void S_rxres_restore(void** rsp, REGEXP* rx) {
    UV* const p = (UV*)*rsp;
    if (RX_BODY(rx)->extflags & RXf_COPY_DONE)
        Vesk_safesysfree(RX_BODY(rx)->subbeg);
    if (p[0]) {
        RX_BODY(rx)->extflags |= RXf_COPY_DONE;
    } else {
        RX_BODY(rx)->extflags &= ~RXf_COPY_DONE;
    }
    p[0] = 0;
    const U32 nparens = (U32)p[1];
    RX_BODY(rx)->subbeg = (char*)(uintptr_t)p[2];
    RX_BODY(rx)->sublen = (I32)(U32)p[3];
    paren_pair* const offs = RX_OFFS(rx);
    for (U32 i = 0; i <= nparens && i <= RX_BODY(rx)->paren_count; i++) {
        offs[i].start = (I32)(IV)p[4 + 2 * i];
        offs[i].end = (I32)(IV)p[5 + 2 * i];
    }
    const UV* const where = p + 4 + 2 * ((size_t)nparens + 1);
    RX_BODY(rx)->suboffset = (I32)(U32)(where[0] >> 1);
    RX_BODY(rx)->sub_span = (U32)(where[0] & 1);
    RX_BODY(rx)->subcoffset = (I32)(U32)where[1];
}

void Vesk_rxres_free(void** rsp) {
    UV* const p = (UV*)*rsp;
    if (!p)
        return;
    if (p[0])
        Vesk_safesysfree((void*)(uintptr_t)p[0]);
    Vesk_safesysfree(p);
    *rsp = nullptr;
}

OP* Vesk_pp_subst(void) {
    dSP;
    PMOP* pm = cPMOPx(VK_op);
    PMOP* const rpm = pm;
    REGEXP* rx = pm->pmregexp;
    const I32 oldsave = VK_savestack_ix;
    SV* const dstr_const = (pm->pmflags & PMf_CONST) ? POPs : nullptr;
    SV* targ;
    if (VK_op->flags & OPf_STACKED) {
        targ = POPs;
    } else {
        targ = S_unbound_target(VK_op);
        EXTEND(sp, 1);
    }
    PUTBACK;
    if (SvIsCOW_shared_hash(targ))
        Vesk_sv_force_normal_flags(targ, 0);
    if (SvREADONLY(targ) ||
        (((SvTYPE(targ) == SVt_PVGV && isGV_with_GP(targ)) || SvTYPE(targ) > SVt_PVLV) &&
         !(SvTYPE(targ) == SVt_PVGV && SvFAKE(targ))))
        Vesk_die("%s", "Modification of a read-only value attempted");

    STRLEN len;
    char* s = SvPV_flags(targ, len, SV_OPT_GMAGIC | SV_OPT_MUTABLE_RETURN);
    bool force_on_match = !SvPOKp(targ) || SvTYPE(targ) == SVt_PVGV;
    unsigned rxtainted = ((RX_BODY(rx)->extflags & RXf_TAINTED) ||
                          (VK_tainted && (pm->pmflags & PMf_RETAINT)))
                             ? 1u : 0u;
    if (VK_tainted)
        rxtainted |= 2;
    VK_tainted = false;
    Vesk_rx_set_match_utf8(rx, targ);

    for (;;) {   /* set-up; run again once the target is forced to a string */
        if (!s)
            Vesk_die("panic: pp_subst");
        char* strend = s + len;
        const STRLEN slen = (RX_BODY(rx)->extflags & RXf_MATCH_UTF8)
                                ? Vesk_utf8_length((const U8*)s, (const U8*)strend)
                                : len;
        const I32 maxiters = (I32)(2 * slen + 10);
        if (S_rx_is_empty(rx) && VK_curpm) {
            pm = VK_curpm;
            rx = pm->pmregexp;
            Vesk_rx_set_match_utf8(rx, targ);
        }
        /* The substitution rewrites the subject: whatever reads the match
         * afterwards reads the pattern's own copy. On UTF-8 text that is
         * also @- and @+, which count characters in it. */
        U32 r_flags = (RX_BODY(rx)->paren_count || SvTEMP(targ) || VK_sawampersand ||
                       (RX_BODY(rx)->extflags & (RXf_EVAL_SEEN | RXf_PMf_KEEPCOPY | RXf_MATCH_UTF8)))
                          ? EXEC_COPY_SUBJECT : 0;
        char* orig = s;
        char* m = s;
        if (RX_BODY(rx)->extflags & RXf_USE_INTUIT) {
            VK_reg_state.subject_start = orig;
            s = RX_BODY(rx)->engine->intuit(rx, targ, s, strend, r_flags, nullptr);
            if (!s)
                break;
        }
        const bool once = !(rpm->pmflags & PMf_GLOBAL);
        const bool matched =
            RX_BODY(rx)->engine->exec(rx, s, strend, orig, 0, targ, nullptr, r_flags | EXEC_CHECKED);

        const char* c = nullptr;
        STRLEN clen = 0;
        bool doutf8 = false;
        if (dstr_const) {
            if (SvUTF8(targ) && !IN_BYTES && !(SvUTF8(dstr_const) && !IN_BYTES)) {
                SV* const nsv = Vesk_sv_newmortal();
                Vesk_sv_setsv_flags(nsv, dstr_const, SV_OPT_ASSIGN);
                Vesk_sv_utf8_upgrade_flags_grow(nsv, SV_OPT_GMAGIC, 0);
                c = SvPV_nomg(nsv, clen);
            } else {
                c = SvPV(dstr_const, clen);
            }
            doutf8 = SvUTF8(targ) && !IN_BYTES ? true : (SvUTF8(dstr_const) && !IN_BYTES);
        }

        /* In place: the replacement fits in every match. */
        if (c && (I32)clen <= RX_BODY(rx)->minlen_match &&
            (once || !(r_flags & EXEC_COPY_SUBJECT)) &&
            !(RX_BODY(rx)->extflags & RXf_LOOKBEHIND_SEEN) && (!doutf8 || SvUTF8(targ))) {
            if (!matched)
                break;
            if (force_on_match) {
                force_on_match = false;
                s = SvPV_force_flags(targ, len, SV_OPT_GMAGIC);
                continue;
            }
            VK_curpm = pm;
            /* The studied mark (the same bit marks a real glob on a value
             * without a string, which a target here never is). */
            if (SvPOKp(targ))
                SvFLAGS(targ) &= ~SVp_SCREAM;
            if (once) {
                const paren_pair* const offs = RX_OFFS(rx);
                m = orig + offs[0].start;
                char* d = orig + offs[0].end;
                s = orig;
                if (m - s > strend - d) {
                    /* Shorter to move the tail. */
                    if (clen) {
                        memcpy(m, c, clen);
                        m += clen;
                    }
                    const ptrdiff_t tail = strend - d;
                    if (tail > 0) {
                        memmove(m, d, (size_t)tail);
                        m += tail;
                    }
                    *m = '\0';
                    SvCUR_set(targ, (STRLEN)(m - s));
                } else if (const ptrdiff_t head = m - s) {
                    /* Shorter to move the head and start the string later. */
                    d -= clen;
                    m = d;
                    memmove(d - head, s, (size_t)head);
                    Vesk_sv_chop(targ, d - head);
                    if (clen)
                        memcpy(m, c, clen);
                } else if (clen) {
                    d -= clen;
                    Vesk_sv_chop(targ, d);
                    memcpy(d, c, clen);
                } else {
                    Vesk_sv_chop(targ, d);
                }
                if (rxtainted & 1)
                    VK_tainted = true;
                SPAGAIN;
                XPUSHs(&VK_sv_yes);
                PUTBACK;
            } else {
                I32 iters = 0;
                char* d = s;
                do {
                    if (iters++ > maxiters)
                        Vesk_die("Substitution loop");
                    const paren_pair* const offs = RX_OFFS(rx);
                    m = offs[0].start + orig;
                    if (const ptrdiff_t i = m - s) {
                        if (s != d)
                            memmove(d, s, (size_t)i);
                        d += i;
                    }
                    if (clen) {
                        memcpy(d, c, clen);
                        d += clen;
                    }
                    s = offs[0].end + orig;
                } while (RX_BODY(rx)->engine->exec(rx, s, strend, orig, s == m, targ, nullptr,
                                                   EXEC_NOT_FIRST | EXEC_IGNORE_POS));
                if (s != d) {
                    const ptrdiff_t i = strend - s;
                    SvCUR_set(targ, (STRLEN)(d - SvPVX(targ) + i));
                    memmove(d, s, (size_t)i + 1);
                }
                if (rxtainted & 1)
                    VK_tainted = true;
                SV* const count = Vesk_sv_2mortal(Vesk_newSViv(iters));
                SPAGAIN;
                XPUSHs(count);
                PUTBACK;
            }
            SvPOK_only_UTF8(targ);
            S_finish_target(targ, rxtainted != 0);
            if (doutf8)
                SvUTF8_on(targ);
            Vesk_leave_scope(oldsave);
            return NORMAL;
        }

        if (!matched)
            break;
        if (force_on_match) {
            force_on_match = false;
            s = SvPV_force_flags(targ, len, SV_OPT_GMAGIC);
            continue;
        }
        /* A new string: the text the pre-search skipped, then each piece
         * before a match followed by its replacement. */
        /* A UTF-8 replacement into a byte string: every piece of the
         * subject is upgraded as it is copied, the part the pre-search
         * skipped included (copied raw it would be malformed UTF-8). */
        const bool upgrade_pieces = doutf8 && !(SvUTF8(targ) && !IN_BYTES);
        SV* const dstr = Vesk_newSVpvn("", 0);
        if (upgrade_pieces)
            S_cat_upgraded(dstr, m, (STRLEN)(s - m));
        else
            Vesk_sv_catpvn_flags(dstr, m, (STRLEN)(s - m), 0);
        if (SvUTF8(targ) && !IN_BYTES)
            SvUTF8_on(dstr);
        Vesk_save_freesv(dstr);
        VK_curpm = pm;
        if (!c) {
            STACKINFO* const si = VK_curstackinfo;
            if (si->frame_ix < si->frame_max)
                si->frame_ix++;
            else
                si->frame_ix = Vesk_cxinc();
            CONTEXT_FRAME* const cx = &si->frames[si->frame_ix];
            cx->subst_kind = (U8)(CXt_SUBST | (once ? CXp_ONCE : 0));
            cx->subst_flags = (U8)r_flags;
            cx->subst_taint = (U16)rxtainted;
            cx->subst_iters = 0;
            si->frame_sp = 0;
            cx->subst_max_iters = maxiters;
            cx->subst_save_ix = oldsave;
            cx->subst_orig = orig;
            cx->subst_dest = dstr;
            cx->subst_target = targ;
            cx->subst_pos = s;
            cx->subst_match = m;
            cx->subst_end = strend;
            cx->subst_state = nullptr;
            cx->subst_pattern = rx;
            Vesk_rxres_save(&cx->subst_state, rx);
            SvREFCNT_inc((SV*)rx);
            return rpm->pmreplroot;
        }
        r_flags |= EXEC_IGNORE_POS | EXEC_NOT_FIRST;
        I32 iters = 0;
        do {
            if (iters++ > maxiters)
                Vesk_die("Substitution loop");
            if (RX_WHOLE_COPY(rx) && RX_BODY(rx)->subbeg != orig) {
                m = s;
                s = orig;
                orig = RX_BODY(rx)->subbeg;
                s = orig + (m - s);
                strend = s + (strend - m);
            }
            const paren_pair* const offs = RX_OFFS(rx);
            m = offs[0].start + orig;
            if (upgrade_pieces)
                S_cat_upgraded(dstr, s, (STRLEN)(m - s));
            else
                Vesk_sv_catpvn_flags(dstr, s, (STRLEN)(m - s), 0);
            s = offs[0].end + orig;
            if (clen)
                Vesk_sv_catpvn_flags(dstr, c, clen, 0);
            if (once)
                break;
        } while (RX_BODY(rx)->engine->exec(rx, s, strend, orig, s == m, targ, nullptr, r_flags));
        if (upgrade_pieces)
            S_cat_upgraded(dstr, s, (STRLEN)(strend - s));
        else
            Vesk_sv_catpvn_flags(dstr, s, (STRLEN)(strend - s), 0);
        const bool dstr_utf8 = SvUTF8(dstr) != 0;
        S_take_buffer(targ, dstr);
        if (rxtainted & 1)
            VK_tainted = true;
        SV* const count = Vesk_sv_2mortal(Vesk_newSViv(iters));
        SPAGAIN;
        XPUSHs(count);
        PUTBACK;
        SvPOK_only(targ);
        if (doutf8 || dstr_utf8)
            SvUTF8_on(targ);
        S_finish_target(targ, rxtainted != 0);
        Vesk_leave_scope(oldsave);
        return NORMAL;
    }

    /* No match. */
    SPAGAIN;
    XPUSHs(&VK_sv_no);
    PUTBACK;
    Vesk_leave_scope(oldsave);
    return NORMAL;
}

OP* Vesk_pp_substcont(void) {
    dSP;
    CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    PMOP* const pm = cPMOPx(cLOGOP->other);
    SV* const dstr = cx->subst_dest;
    char* s = cx->subst_pos;
    char* m = cx->subst_match;
    char* orig = cx->subst_orig;
    REGEXP* const rx = cx->subst_pattern;
    REGEXP* const old = pm->pmregexp;
    if (old != rx) {
        if (old)
            Vesk_pregfree(old);
        pm->pmregexp = (REGEXP*)SvREFCNT_inc((SV*)rx);
    }
    S_rxres_restore(&cx->subst_state, rx);
    SV* const targ = cx->subst_target;
    Vesk_rx_set_match_utf8(rx, targ);

    if (cx->subst_iters++) {
        const I32 saviters = cx->subst_iters;
        if (cx->subst_iters > cx->subst_max_iters)
            Vesk_die("Substitution loop");
        SV* const value = POPs;
        PUTBACK;
        if (!(cx->subst_taint & 2) && SvMAGICAL(value) && Vesk_sv_tainted(value))
            cx->subst_taint |= 2;
        Vesk_sv_catsv_flags(dstr, value, SV_OPT_GMAGIC);
        FREETMPS;
        s -= RX_BODY(rx)->gpos_offset;
        const U32 more = (cx->subst_flags & EXEC_COPY_SUBJECT)
                             ? (EXEC_IGNORE_POS | EXEC_NOT_FIRST)
                             : (EXEC_COPY_SUBJECT | EXEC_IGNORE_POS | EXEC_NOT_FIRST);
        if ((cx->subst_kind & CXp_ONCE) || s < orig ||
            !RX_BODY(rx)->engine->exec(rx, s, cx->subst_end, orig,
                                       (s == m) + (I32)RX_BODY(rx)->gpos_offset, targ, nullptr,
                                       more)) {
            if (cx->subst_end > s) {
                if (SvUTF8(dstr) && !SvUTF8(targ))
                    S_cat_upgraded(dstr, s, (STRLEN)(cx->subst_end - s));
                else
                    Vesk_sv_catpvn_flags(dstr, s, (STRLEN)(cx->subst_end - s), 0);
            }
            const bool dstr_utf8 = SvUTF8(dstr) && !IN_BYTES;
            S_take_buffer(targ, dstr);
            if (cx->subst_taint & 1)
                VK_tainted = true;
            SV* const count = Vesk_sv_2mortal(Vesk_newSViv(saviters - 1));
            SPAGAIN;
            XPUSHs(count);
            PUTBACK;
            SvPOK_only_UTF8(targ);
            if (dstr_utf8)
                SvUTF8_on(targ);
            S_finish_target(targ, cx->subst_taint != 0);
            Vesk_leave_scope(cx->subst_save_ix);
            Vesk_pop_subst_frame(cx);
            return pm->next;
        }
        cx->subst_iters = saviters;
    }
    if (RX_WHOLE_COPY(rx) && RX_BODY(rx)->subbeg != orig) {
        m = s;
        s = orig;
        cx->subst_orig = orig = RX_BODY(rx)->subbeg;
        s = orig + (m - s);
        cx->subst_end = s + (cx->subst_end - m);
    }
    cx->subst_match = m = RX_OFFS(rx)[0].start + orig;
    if (m > s) {
        if (SvUTF8(dstr) && !SvUTF8(targ))
            S_cat_upgraded(dstr, s, (STRLEN)(m - s));
        else
            Vesk_sv_catpvn_flags(dstr, s, (STRLEN)(m - s), 0);
    }
    cx->subst_pos = RX_OFFS(rx)[0].end + orig;
    /* During the replacement, pos() is the start of the current match. */
    SvUPGRADE(targ, SVt_PVMG);
    S_pos_magic(targ)->mg_len = (I32)(m - orig);
    /* The op took its own reference above when it took the frame's
     * pattern; one more would never be released. */
    Vesk_rxres_save(&cx->subst_state, rx);
    return pm->pmreplstart;
}

/* ---- reset --------------------------------------------------------------- */

OP* Vesk_pp_reset(void) {
    dSP;
    const char* letters = "";
    if (VK_op->flags & OPf_KIDS) {
        SV* const sv = POPs;
        PUTBACK;
        STRLEN n;
        letters = SvPV(sv, n);
        SPAGAIN;
    }
    PUTBACK;
    Vesk_sv_reset(letters, CopSTASH(VK_curcop));
    SPAGAIN;
    XPUSHs(&VK_sv_yes);
    RETURN;
}


/* ====================================================================== */
/* Line input                                                             */
/* ====================================================================== */
/* `<FH>` reads one record per evaluation in scalar and void context and
 * every remaining record in list context; the ARGV handle carries on from
 * one file of @ARGV to the next (Vesk_nextargv), so its line counter runs
 * across the whole walk. A scalar read writes into the op's target (or the
 * stacked variable of `$x = <FH>`); list reads make a mortal per record. */

GV* VK_last_in_gv = nullptr;

/* Warning categories of line input: glob failures, closed handles, I/O in
 * the wrong direction. */
static constexpr U32 WARN_GLOB = 4;
static constexpr U32 WARN_READ_CLOSED = 6;
static constexpr U32 WARN_READ_IO = 5;
/* Warning category of malformed UTF-8. */
static constexpr U32 WARN_READ_UTF8 = 44;
/* The report code of a handle open only for output. */
static constexpr I32 REPORT_OUTPUT_ONLY = -2;
/* Room a new record buffer starts with: most lines fit. */
static constexpr STRLEN RECORD_BUFSIZE = 80;
/* A list-context record keeps at most this much spare room. */
static constexpr STRLEN LIST_RECORD_SLACK = 20;
/* A scalar target that had no buffer before keeps at most this much spare
 * room: one of at most 80 bytes when short, else its length plus 40. */
static constexpr STRLEN SCALAR_RECORD_SLACK = 80;
static constexpr STRLEN SHORT_RECORD = 60;
static constexpr STRLEN LONG_RECORD_SPARE = 40;

static inline bool S_real_glob(SV* sv) {
    return sv && (SvTYPE(sv) == SVt_PVGV || SvTYPE(sv) == SVt_PVLV) && isGV_with_GP(sv) &&
           GvGP((GV*)sv);
}

OP* Vesk_pp_readline(void) {
    dSP;
    SV* const operand = POPs;
    if (VK_UNLIKELY(SvAMAGIC(operand)) && Vesk_try_amagic_iter(operand, sp))
        return VK_op->next;
    VK_last_in_gv = (GV*)operand;
    if (!S_real_glob(operand)) {
        if (SvROK(operand) && S_real_glob(SvRV(operand))) {
            VK_last_in_gv = (GV*)SvRV(operand);
        } else {
            XPUSHs(operand);
            PUTBACK;
            (void)VK_ppaddr[OP_RV2GV]();
            SPAGAIN;
            VK_last_in_gv = (GV*)POPs;
        }
    }
    PUTBACK;
    return Vesk_do_readline();
}

OP* Vesk_pp_rcatline(void) {
    VK_last_in_gv = (GV*)cSVOP_sv;
    return Vesk_do_readline();
}

static inline void S_force_string(SV* sv) {
    STRLEN len;
    (void)SvPV_force(sv, len);
}

/* Gives a record buffer's spare room back down to `len` bytes. */
static void S_trim_buffer(SV* sv, STRLEN len) {
    if (SvOOK(sv) || SvLEN(sv) <= len)
        return;
    SvPV_set(sv, (char*)Vesk_safesysrealloc(SvPVX(sv), len));
    SvLEN_set(sv, len);
}

/* A record read from a UTF-8 handle names its first malformed byte (the
 * data stay as read). */
static void S_check_utf8_record(SV* sv, STRLEN from) {
    const U8* const s = (const U8*)SvPVX(sv) + from;
    const STRLEN len = SvCUR(sv) - from;
    const U8* bad = nullptr;
    if (!len || Vesk_is_utf8_string_loclen(s, len, &bad, nullptr))
        return;
    const unsigned byte = bad && bad < s + len ? *bad : 0;
    Vesk_warner(WARN_READ_UTF8, "utf8 \"\\x%02X\" does not map to Unicode", byte);
}

/* A scalar read that found nothing leaves its target undefined. */
static void S_target_undef(SV* targ) {
    if (SvFLAGS(targ) & (SVf_READONLY | SVf_FAKE | SVf_ROK))
        Vesk_sv_force_normal_flags(targ, SV_OPT_COW_DROP_PV);
    SvOK_off(targ);
}


static OP* S_readline_tied(SV* obj, SV* targ, I32 gimme) {
    dSP;
    PUSHMARK(sp);
    XPUSHs(obj);
    PUTBACK;
    ENTER;
    const I32 count = Vesk_call_method("READLINE", gimme);
    LEAVE;
    SPAGAIN;
    if (gimme == G_SCALAR) {
        SV* const result = count > 0 ? *sp : &VK_sv_undef;
        if (result != targ)
            Vesk_sv_setsv_flags(targ, result, SV_OPT_GMAGIC | SV_OPT_NOSTEAL);
        SvSETMAGIC(targ);
        if (count > 0)
            *sp = targ;
        else
            XPUSHs(targ);
    }
    RETURN;
}

#include <sys/stat.h>

/* Bits of the wait status in $?: the exit code above, the core flag. */
static constexpr int STATUS_EXIT_SHIFT = 8;
static constexpr I32 STATUS_CORE_BIT = 128;

/* The end of an external glob's output: its handle is closed, and a child
 * that failed is reported. */
static void S_end_glob(GV* gv) {
    if (Vesk_do_close(gv, false))
        return;
    Vesk_warner(WARN_GLOB, "glob failed (child exited with status %d%s)",
                (int)(VK_statusvalue >> STATUS_EXIT_SHIFT),
                (VK_statusvalue & STATUS_CORE_BIT) ? ", core dumped" : "");
}

/* A name from the external glob loses its terminator. A name with a
 * wildcard or other special character in it is the glob's own pattern
 * coming back when nothing matched: it counts only when such a file
 * exists. Gives true when the name is to be skipped. */
static bool S_skip_glob_name(SV* sv) {
    STRLEN rslen;
    const char* const rs = SvPV_const(VK_rs, rslen);
    if (SvCUR(sv) && rslen && SvPVX(sv)[SvCUR(sv) - 1] == rs[0]) {
        SvCUR_set(sv, SvCUR(sv) - 1);
        SvPVX(sv)[SvCUR(sv)] = '\0';
    }
    static constexpr char special[] = "$&*(){}[]'\";\\|?<>~`";
    static_assert(sizeof special - 1 == 19, "the special characters of a glob name");
    const char* const name = SvPVX(sv);
    if (!strpbrk(name, special))
        return false;
    struct stat st;
    return lstat(name, &st) < 0;
}

/* The commonest read: a line of a plain buffered byte handle, $/ a
 * newline, into a plain scalar that has a buffer, the line lying whole in
 * the handle's buffer. The bytes go from one buffer straight into the
 * other, with the flags, sizes, counter and taint the general way below
 * gives in this case. False, with nothing touched, for anything else
 * (and for a line the buffer holds only the start of). */
static bool S_readline_plain(SV* targ, IO* io) {
    VeskIOBuf* const b = VeskIO_plain_buffer(IoIFP(io));
    if (!b || (b->base.flags & (VESKIO_F_FASTGETS | VESKIO_F_RDBUF | VESKIO_F_UTF8)) !=
                  (VESKIO_F_FASTGETS | VESKIO_F_RDBUF))
        return false;
    if (IoTYPE(io) == '>' || SvRMAGICAL((SV*)io) || VK_tainting || VK_curcop == &VK_compiling)
        return false;
    SV* rs = VK_rs;
    if (rs && SvTYPE(rs) == SVt_BIND && SvROK(rs))
        rs = SvRV(rs);
    if (!rs || (SvFLAGS(rs) & (SVf_POK | SVf_ROK | SVf_UTF8 | SVs_GMG)) != SVf_POK ||
        SvCUR(rs) != 1 || *SvPVX_const(rs) != '\n')
        return false;
    if ((SvFLAGS(targ) & (SVf_READONLY | SVf_FAKE | SVf_ROK | SVs_GMG | SVs_SMG | SVs_RMG)) ||
        SvTYPE(targ) < SVt_PV || SvTYPE(targ) > SVt_PVMG || !SvLEN(targ))
        return false;
    char* const ptr = b->ptr;
    const char* const nl = (const char*)memchr(ptr, '\n', (size_t)(b->end - ptr));
    if (!nl)
        return false;
    const STRLEN take = (STRLEN)(nl - ptr) + 1;
    SvFLAGS(targ) &= ~SVp_SCREAM;
    SvFLAGS(targ) &= ~(SVf_OK | SVp_IOK | SVp_NOK | SVp_POK | SVf_UTF8 | SVf_IVisUV);
    SvFLAGS(targ) |= SVf_POK | SVp_POK;
    char* const d = SvGROW(targ, take + 2);
    memcpy(d, ptr, take);
    d[take] = '\0';
    SvCUR_set(targ, take);
    b->ptr = ptr + take;
    if (!(IoFLAGS(io) & IOf_TRUSTED))
        VK_tainted = true;
    IoLINES(io)++;
    IoFLAGS(io) |= IOf_HAS_READ;
    return true;
}

static OP* S_do_readline_general(void);

OP* Vesk_do_readline(void) {
    const OP* const op = VK_op;
    SV** const sp = VK_stack_sp;
    const bool stacked = (op->flags & OPf_STACKED) != 0;
    if (op->type == OP_READLINE && (op->flags & OPf_WANT) == OPf_WANT_SCALAR &&
        (stacked || VK_stack_max > sp)) {
        SV* const targ = stacked ? *sp : PAD_SV(op->targ);
        GV* const gv = VK_last_in_gv;
        IO* const io = S_real_glob((SV*)gv) ? GvIOp(gv) : nullptr;
        if (io && S_readline_plain(targ, io)) {
            /* the stacked target replaced by itself, or the pad target pushed */
            if (!stacked)
                VK_stack_sp = sp + 1;
            *VK_stack_sp = targ;
            return NORMAL;
        }
    }
    return S_do_readline_general();
}

[[gnu::noinline]] static OP* S_do_readline_general(void) {
    dSP;
    SV* const targ = (VK_op->flags & OPf_STACKED) ? POPs : PAD_SV(VK_op->targ);
    GV* const gv = VK_last_in_gv;
    IO* const io = S_real_glob((SV*)gv) ? GvIOp(gv) : nullptr;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    const bool rcat = VK_op->type == OP_RCATLINE;
    if (SV* const obj = Vesk_tied_handle_object(io)) {
        PUTBACK;
        return S_readline_tied(obj, targ, gimme);
    }
    VeskIO* fp = io ? IoIFP(io) : nullptr;
    const bool globbing = VK_op->type == OP_GLOB;
    if (globbing && io) {
        /* the pattern starts the external glob on the first read of a
         * run; later reads of the same run drop it */
        SV* const pattern = POPs;
        if (!fp) {
            PUTBACK;
            fp = Vesk_start_glob(pattern, io);
            SPAGAIN;
        }
    } else if (globbing) {
        (void)POPs;
    } else if (io && !fp && (IoFLAGS(io) & IOf_ARGV)) {
        PUTBACK;
        /* a new walk counts its lines from 0 */
        const bool starting = (IoFLAGS(io) & IOf_START) != 0;
        if (starting)
            IoLINES(io) = 0;
        if (starting && Vesk_av_len(GvAVn(gv)) < 0) {
            if (Vesk_argv_open_stdin(gv))
                fp = IoIFP(io);
        } else {
            fp = Vesk_nextargv(gv);
            if (!fp)
                (void)Vesk_do_close(gv, false);
        }
        SPAGAIN;
    } else if (fp && IoTYPE(io) == '>' && Vesk_ckwarn(WARN_READ_IO)) {
        PUTBACK;
        Vesk_report_evil_fh(gv, io, REPORT_OUTPUT_ONLY);
        SPAGAIN;
    }
    if (!fp) {
        PUTBACK;
        if ((!io || !(IoFLAGS(io) & IOf_START)) && Vesk_ckwarn(WARN_GLOB | (WARN_READ_CLOSED << 8))) {
            if (globbing)
                Vesk_warner(WARN_GLOB, "glob failed (can't start child: %s)", strerror(errno));
            else
                Vesk_report_evil_fh(gv, io, (I32)VK_op->type);
        }
        if (gimme == G_SCALAR) {
            if (!rcat)
                S_target_undef(targ);
            SvSETMAGIC(targ);
        }
        SPAGAIN;
        if (gimme == G_SCALAR)
            XPUSHs(targ);
        RETURN;
    }

    SV* sv;
    I32 offset = 0;
    bool had_buffer = true;
    PUTBACK;
    if (gimme == G_SCALAR) {
        sv = targ;
        if (rcat)
            SvGETMAGIC(sv);
        if (SvROK(sv)) {
            if (rcat)
                S_force_string(sv);
            else
                Vesk_sv_unref_flags(sv, 0);
        } else if (isGV_with_GP(sv)) {
            S_force_string(sv);
        }
        SvUPGRADE(sv, SVt_PV);
        had_buffer = SvLEN(sv) != 0;
        if (!had_buffer && !SvREADONLY(sv))
            SvGROW(sv, RECORD_BUFSIZE);
        if (rcat && SvOK(sv)) {
            S_force_string(sv);
            offset = (I32)SvCUR(sv);
        }
    } else {
        sv = Vesk_sv_2mortal(Vesk_newSV(RECORD_BUFSIZE));
    }
    SPAGAIN;

    for (;;) {
        PUTBACK;
        const char* const got = Vesk_sv_gets(sv, fp, offset);
        SPAGAIN;
        if (!got) {
            /* An empty file read whole still counts as one record. */
            const bool empty_slurp = gimme == G_SCALAR && SvCUR(sv) == 0 &&
                                     !(IoFLAGS(io) & IOf_HAS_READ) && !SvOK(VK_rs) &&
                                     !Vesk_VeskIO_error(fp);
            if (!empty_slurp) {
                PUTBACK;
                Vesk_VeskIO_clearerr(fp);
                if (IoFLAGS(io) & IOf_ARGV) {
                    fp = Vesk_nextargv(gv);
                    if (fp) {
                        SPAGAIN;
                        continue;
                    }
                    (void)Vesk_do_close(gv, false);
                }
                if (globbing)
                    S_end_glob(gv);
                if (gimme == G_SCALAR) {
                    if (!rcat)
                        S_target_undef(targ);
                    SvSETMAGIC(targ);
                }
                SPAGAIN;
                if (gimme == G_SCALAR)
                    XPUSHs(targ);
                RETURN;
            }
        }
        if (globbing && S_skip_glob_name(sv))
            continue;
        if (!(IoFLAGS(io) & IOf_TRUSTED)) {
            VK_tainted = true;
            if (VK_tainting) {
                PUTBACK;
                Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
                SPAGAIN;
            }
        }
        if (SvUTF8(sv) && Vesk_ckwarn(WARN_READ_UTF8))
            S_check_utf8_record(sv, (STRLEN)offset);
        IoLINES(io)++;
        IoFLAGS(io) |= IOf_HAS_READ;
        PUTBACK;
        SvSETMAGIC(sv);
        SPAGAIN;
        XPUSHs(sv);
        if (gimme == G_ARRAY) {
            if (SvLEN(sv) - SvCUR(sv) > LIST_RECORD_SLACK) {
                PUTBACK;
                S_trim_buffer(sv, SvCUR(sv) + 1);
                SPAGAIN;
            }
            PUTBACK;
            sv = Vesk_sv_2mortal(Vesk_newSV(RECORD_BUFSIZE));
            SPAGAIN;
            offset = 0;
            continue;
        }
        if (gimme == G_SCALAR && !had_buffer && SvLEN(sv) - SvCUR(sv) > SCALAR_RECORD_SLACK) {
            PUTBACK;
            S_trim_buffer(sv, SvCUR(sv) < SHORT_RECORD ? RECORD_BUFSIZE
                                                             : SvCUR(sv) + LONG_RECORD_SPARE);
            SPAGAIN;
        }
        RETURN;
    }
}

void Vesk_lines_get(SV* sv) {
    GV* const gv = VK_last_in_gv;
    if (S_real_glob((SV*)gv) && GvIOp(gv))
        Vesk_sv_setiv(sv, (IV)IoLINES(GvIOp(gv)));
}

void Vesk_lines_set(SV* sv) {
    if (VK_localizing == 1) {
        Vesk_save_sptr((SV**)&VK_last_in_gv);
        return;
    }
    if (VK_localizing == 2)
        return;
    GV* const gv = VK_last_in_gv;
    if (SvOK(sv) && S_real_glob((SV*)gv) && GvIOp(gv))
        IoLINES(GvIOp(gv)) = SvIV(sv);
}

/* close: the glob given, else the default output handle. Closing the
 * ARGV handle ends the current file of the walk and resets its counter. */
OP* Vesk_pp_close(void) {
    dSP;
    GV* const gv = (VK_op->flags & OPf_KIDS) ? (GV*)POPs : VK_defoutgv;
    IO* const io = S_real_glob((SV*)gv) ? GvIOp(gv) : nullptr;
    if (SV* const obj = Vesk_tied_handle_object(io)) {
        PUSHMARK(sp);
        XPUSHs(obj);
        PUTBACK;
        ENTER;
        (void)Vesk_call_method("CLOSE", G_SCALAR);
        LEAVE;
        return NORMAL;
    }
    PUTBACK;
    const bool ok = Vesk_do_close(gv, true);
    SPAGAIN;
    XPUSHs(ok ? &VK_sv_yes : &VK_sv_no);
    RETURN;
}

/* eof: the glob given, or for eof() the ARGV walk (opening its first file,
 * or standard input, when none is open yet), else the handle read last. */
OP* Vesk_pp_eof(void) {
    dSP;
    GV* gv;
    if ((VK_op->flags & OPf_KIDS)) {
        gv = VK_last_in_gv = (GV*)POPs;
    } else if (VK_op->flags & OPf_SPECIAL) {
        gv = VK_last_in_gv = VK_argvgv && GvGP(VK_argvgv) && GvEGV(VK_argvgv)
                                 ? GvEGV(VK_argvgv) : VK_argvgv;
    } else {
        gv = VK_last_in_gv;
    }
    if (!gv) {
        XPUSHs(&VK_sv_no);
        RETURN;
    }
    IO* const io = S_real_glob((SV*)gv) ? GvIOp(gv) : nullptr;
    if (SV* const obj = Vesk_tied_handle_object(io)) {
        const IV which = (VK_op->flags & OPf_KIDS) ? 1 : (VK_op->flags & OPf_SPECIAL) ? 2 : 0;
        PUSHMARK(sp);
        XPUSHs(obj);
        XPUSHs(Vesk_sv_2mortal(Vesk_newSViv(which)));
        PUTBACK;
        ENTER;
        (void)Vesk_call_method("EOF", G_SCALAR);
        LEAVE;
        return NORMAL;
    }
    PUTBACK;
    if ((VK_op->flags & OPf_SPECIAL) && io && !IoIFP(io)) {
        if ((IoFLAGS(io) & IOf_START) && Vesk_av_len(GvAVn(gv)) < 0) {
            (void)Vesk_argv_open_stdin(gv);
        } else if (!Vesk_nextargv(gv)) {
            SPAGAIN;
            XPUSHs(&VK_sv_yes);
            RETURN;
        }
    }
    const bool at_end = Vesk_do_eof(gv);
    SPAGAIN;
    XPUSHs(at_end ? &VK_sv_yes : &VK_sv_no);
    RETURN;
}


/* ====================================================================== */
/* Variables and element access                                           */
/* ====================================================================== */
/* Dereferences turn a reference, a glob or (without strict refs) a name
 * into the container behind it; the element ops then address one slot or
 * a slice of it. A dereference with OPf_REF leaves the container itself
 * for the op above it; otherwise the context decides between contents
 * and size. Element ops create a missing slot only in lvalue use. */

extern "C" {
/* Overloading belongs to the method-lookup unit: null until linked. */
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags);
}

/* Warning category of misc oddities (references as array indexes). */
static constexpr U32 WARN_MISC_ELEM = 12;
/* Strict-refs messages show at most this many bytes of the name. */
static constexpr STRLEN STRICT_NAME_SHOWN = 32;

/* The final reference of a chain of overloaded dereference methods. */
static SV* S_amagic_deref_slow(SV* sv, int slot) {
    while (SvROK(sv) && (SvFLAGS(SvRV(sv)) & SVf_OVERLOAD)) {
        SV* const r = Vesk_amagic_call(sv, &VK_sv_undef, slot, (AMGf_NORIGHT | AMGf_UNARY));
        if (!r || r == sv)
            break;
        if (!SvROK(r))
            Vesk_croak("Overloaded dereference did not return a reference");
        if (SvRV(r) == SvRV(sv))
            return r;
        sv = r;
    }
    return sv;
}
static inline SV* S_amagic_deref(SV* sv, int slot) {
    return VK_UNLIKELY(SvFLAGS(SvRV(sv)) & SVf_OVERLOAD) ? S_amagic_deref_slow(sv, slot) : sv;
}

/* `$[`, 0 unless the statement's hints say it was set. */
static inline IV S_array_base(void) {
    return VK_UNLIKELY(VK_curcop->hints & HINT_ARYBASE) ? Vesk_cop_arybase_get(VK_curcop) : 0;
}

static inline bool S_strict_refs(void) {
    return (VK_op->private_ & OPpSTRICT_REFS) != 0;
}

VK_NORETURN static void S_die_strict_string(SV* sv, const char* what) {
    const bool long_name = SvPOK(sv) && SvCUR(sv) > STRICT_NAME_SHOWN;
    Vesk_die("Can't use string (\"%-32p\"%s) as %s ref while \"strict refs\" in use", (void*)sv,
             long_name ? "..." : "", what);
}

/* The glob a name stands for without creating it, unless the name is a
 * magical one (those always exist once mentioned). */
static GV* S_lookup_named_gv(SV* sv, svtype type) {
    GV* gv = Vesk_gv_fetchsv(sv, 0, type);
    if (!gv && Vesk_is_gv_magical_sv(sv, 0))
        gv = Vesk_gv_fetchsv(sv, GV_FETCH_ADD, type);
    return gv;
}

extern "C" GV* Vesk_softref2xv(SV* sv, const char* what, svtype type, SV*** spp) {
    if (S_strict_refs()) {
        if (SvOK(sv))
            S_die_strict_string(sv, what);
        Vesk_die("Can't use an undefined value as %s reference", what);
    }
    if (SvOK(sv)) {
        if (!(VK_op->flags & OPf_SPECIAL) || (VK_op->flags & OPf_MOD))
            return Vesk_gv_fetchsv(sv, GV_FETCH_ADD, type);
        GV* const gv = S_lookup_named_gv(sv, type);
        if (!gv)
            **spp = &VK_sv_undef;
        return gv;
    }
    if (VK_op->flags & OPf_REF)
        Vesk_die("Can't use an undefined value as %s reference", what);
    if (Vesk_ckwarn(S_WARN_UNINIT_CAT)) {
        VK_stack_sp = *spp;
        Vesk_report_uninit(sv);
    }
    if ((type == SVt_PVAV || type == SVt_PVHV) && OP_GIMME(VK_op, Vesk_block_gimme()) == G_ARRAY)
        --*spp;
    else
        **spp = &VK_sv_undef;
    return nullptr;
}

/* An undefined handle variable about to be used as a glob becomes a
 * reference to a new glob named after the variable. */
static GV* S_vivify_glob(SV* sv) {
    GV* gv;
    SV* const namesv = VK_op->targ ? PAD_SV(VK_op->targ) : nullptr;
    HV* const stash = CopSTASH(VK_curcop);
    if (namesv && SvPOK(namesv)) {
        gv = (GV*)Vesk_newSV(0);
        Vesk_gv_init(gv, stash, SvPVX(namesv), SvCUR(namesv), 0);
    } else {
        const char* pack = stash && HvNAME(stash) ? HvNAME(stash) : "main";
        gv = (GV*)SvREFCNT_inc(Vesk_newGVgen(pack));
    }
    Vesk_sv_prepare_for_rv(sv);
    SvRV_set(sv, (SV*)gv);
    SvROK_on(sv);
    SvSETMAGIC(sv);
    return gv;
}

/* Everything but a real glob: the glob a value names, or undef, or the
 * operand itself (OPpDONT_INIT_GV). */
static SV* S_rv2gv_slow(SV* sv) {
    if (!SvROK(sv) && SvGMAGICAL(sv))
        Vesk_mg_get(sv);
    if (SvROK(sv)) {
        sv = S_amagic_deref(sv, AMG_DEREF_GV);
        SV* const referent = SvRV(sv);
        if (SvTYPE(referent) == SVt_PVIO) {
            GV* const gv = (GV*)Vesk_sv_newmortal();
            Vesk_gv_init(gv, nullptr, "", 0, 0);
            GvIOp(gv) = (IO*)SvREFCNT_inc(referent);
            return (SV*)gv;
        }
        if (!isGV_with_GP(referent))
            Vesk_die("Not a GLOB reference");
        return referent;
    }
    if (isGV_with_GP(sv))
        return sv;
    if (SvOK(sv) || sv == &VK_sv_undef) {
        if ((VK_op->flags & (OPf_SPECIAL | OPf_MOD)) == OPf_SPECIAL) {
            GV* const gv = SvOK(sv) ? S_lookup_named_gv(sv, SVt_PVGV) : nullptr;
            return gv ? (SV*)gv : &VK_sv_undef;
        }
        if (S_strict_refs())
            S_die_strict_string(sv, "a symbol");
        if ((VK_op->private_ & (OPpDONT_INIT_GV | OPpLVAL_INTRO)) == OPpDONT_INIT_GV)
            return sv;
        return (SV*)Vesk_gv_fetchsv(sv, GV_FETCH_ADD, SVt_PVGV);
    }
    if (SvREADONLY(sv))
        Vesk_die("%s", VK_no_modify);
    if (!(VK_op->private_ & OPpDEREF)) {
        if ((VK_op->flags & OPf_REF) || S_strict_refs())
            Vesk_die("Can't use an undefined value as %s reference", "a symbol");
        if (Vesk_ckwarn(S_WARN_UNINIT_CAT))
            Vesk_report_uninit(sv);
        return &VK_sv_undef;
    }
    return (SV*)S_vivify_glob(sv);
}

OP* Vesk_pp_rv2gv(void) {
    dSP;
    SV* sv = TOPs;
    if (!isGV_with_GP(sv)) {
        PUTBACK;
        sv = S_rv2gv_slow(sv);
        SPAGAIN;
    }
    if ((VK_op->private_ & OPpLVAL_INTRO) && isGV_with_GP(sv)) {
        PUTBACK;
        Vesk_save_gp((GV*)sv, !(VK_op->flags & OPf_SPECIAL));
        SPAGAIN;
    }
    SETs(sv);
    RETURN;
}

OP* Vesk_pp_rv2sv(void) {
    dSP;
    SV* sv = TOPs;
    GV* gv = nullptr;
    PUTBACK;
    if (!SvROK(sv) && !isGV_with_GP(sv) && SvGMAGICAL(sv))
        Vesk_mg_get(sv);
    if (SvROK(sv)) {
        sv = S_amagic_deref(sv, AMG_DEREF_SV);
        sv = SvRV(sv);
        if (SvTYPE(sv) >= SVt_PVAV)
            Vesk_die("Not a SCALAR reference");
    } else {
        gv = (GV*)sv;
        if (!isGV_with_GP(sv)) {
            SV** spp = VK_stack_sp;
            gv = Vesk_softref2xv(sv, "a SCALAR", SVt_PV, &spp);
            if (!gv) {
                VK_stack_sp = spp;
                return NORMAL;
            }
        }
        sv = GvSVn(gv);
    }
    if (VK_op->flags & OPf_MOD) {
        if (VK_op->private_ & OPpLVAL_INTRO) {
            if (cUNOP->first->type == OP_NULL)
                sv = Vesk_save_scalar((GV*)TOPs);
            else if (gv)
                sv = Vesk_save_scalar(gv);
            else
                Vesk_die("Can't localize through a reference");
        } else if (VK_op->private_ & OPpDEREF) {
            Vesk_vivify_ref(sv, VK_op->private_ & OPpDEREF);
        }
    }
    SPAGAIN;
    SETs(sv);
    RETURN;
}

/* An lvalue sub returning a container: only list context can take it. */
static bool S_lvsub_container(bool is_array) {
    if (!(VK_op->private_ & OPpMAYBE_LVSUB) || !Vesk_is_lvalue_sub())
        return false;
    if (OP_GIMME(VK_op, Vesk_dowantarray()) != G_ARRAY)
        Vesk_die("Can't return %s to lvalue scalar context", is_array ? "array" : "hash");
    return true;
}

/* Array in list context: its elements replace the top of the stack. */
static void S_push_elements(AV* av, bool fetch_each, bool copy_magic) {
    dSP;
    const I32 maxarg = (SvRMAGICAL(av) ? Vesk_mg_size((SV*)av) : AvFILLp(av)) + 1;
    --sp;
    if ((UV)maxarg > (UV)I32_MAX / sizeof(SV*))
        Vesk_croak("panic: memory wrap");
    EXTEND(sp, maxarg);
    if (fetch_each) {
        for (I32 i = 0; i < maxarg; i++) {
            PUTBACK;
            SV** const svp = Vesk_av_fetch(av, i, 0);
            SV* el = svp ? *svp : &VK_sv_undef;
            if (copy_magic && svp && SvGMAGICAL(el))
                el = Vesk_sv_mortalcopy(el);
            SPAGAIN;
            sp[i + 1] = el;
        }
    } else {
        SV** const ary = AvARRAY(av);
        for (I32 i = 0; i < maxarg; i++)
            sp[i + 1] = ary[i] ? ary[i] : &VK_sv_undef;
    }
    sp += maxarg;
    PUTBACK;
}

static OP* S_rv2av_general(void);

OP* Vesk_pp_rv2av(void) {
    SV* const sv = *VK_stack_sp;
    const OP* const op = VK_op;
    if (op->flags & OPf_REF) {
        /* A reference to the right kind of container, wanted as a
         * container (not localized: that dies below). */
        if (SvROK(sv) && !(op->private_ & OPpLVAL_INTRO)) {
            SV* const target = SvRV(sv);
            if (!(SvFLAGS(target) & SVf_OVERLOAD) &&
                SvTYPE(target) == (op->type == OP_RV2AV ? SVt_PVAV : SVt_PVHV)) {
                *VK_stack_sp = target;
                return op->next;
            }
        } else if (isGV_with_GP(sv) && !(op->private_ & OPpLVAL_INTRO)) {
            /* The array or hash of a glob, `@_` or `%ENV` */
            GV* const gv = (GV*)sv;
            *VK_stack_sp = op->type == OP_RV2AV ? (SV*)GvAVn(gv) : (SV*)GvHVn(gv);
            return op->next;
        }
    } else if ((op->flags & OPf_WANT) == OPf_WANT_LIST && op->type == OP_RV2AV &&
               !(op->private_ & (OPpLVAL_INTRO | OPpMAYBE_LVSUB)) && isGV_with_GP(sv)) {
        /* The elements of a glob's array: `@_` as a list */
        AV* const av = GvAVn((GV*)sv);
        *VK_stack_sp = (SV*)av;
        S_push_elements(av, SvRMAGICAL(av) != 0, true);
        return op->next;
    } else if (SvROK(sv) && (op->flags & OPf_WANT) == OPf_WANT_SCALAR && op->type == OP_RV2AV &&
               !(op->private_ & (OPpLVAL_INTRO | OPpMAYBE_LVSUB))) {
        /* The length of the plain array a reference refers to: `@$t` */
        SV* const target = SvRV(sv);
        if ((SvFLAGS(target) & (SVf_OVERLOAD | SVTYPEMASK | SVs_RMG)) == SVt_PVAV) {
            const OP* const next = op->next;
            if (next->ppaddr == Vesk_pp_cond_expr) {
                /* `@$t ? ... : ...` takes only whether there are elements */
                VK_stack_sp--;
                return AvFILLp((AV*)target) >= 0 ? cLOGOPx(next)->other : next->next;
            }
            SV* const targ = PAD_SV(op->targ);
            Vesk_sv_setiv(targ, (IV)AvFILLp((AV*)target) + 1);
            SvSETMAGIC(targ);
            *VK_stack_sp = targ;
            return op->next;
        }
    }
    return S_rv2av_general();
}

/* `@$lexical ? ... : ...`: the peephole optimiser gives the lexical's
 * push this body, which takes the branch at once by whether the plain
 * array the lexical refers to has elements, as the dereference does
 * before the condition; anything else runs the ops one by one. */
extern "C" OP* Vesk_pp_fused_pad_array_truth(void) {
    const OP* const pad = VK_op;
    const OP* const deref = pad->next;
    OP* const cond = deref->next;
    SV* const sv = VK_curpad[pad->targ];
    if (VK_LIKELY(!VK_debug && SvROK(sv)) && cond->ppaddr == Vesk_pp_cond_expr) {
        SV* const target = SvRV(sv);
        if ((SvFLAGS(target) & (SVf_OVERLOAD | SVTYPEMASK | SVs_RMG)) == SVt_PVAV) {
            /* the branch taken on elements reads them next (a tree walk's
             * `$t->[0]`): their block is fetched while the body is */
            __builtin_prefetch(AvARRAY((AV*)target));
            return AvFILLp((AV*)target) >= 0 ? cLOGOPx(cond)->other : cond->next;
        }
    }
    return Vesk_pp_padsv();
}

/* `$lexical ? ... : ...`: the peephole optimiser gives the lexical's push
 * this body, which takes the branch at once where the lexical's cached
 * string or number decides its truth, as the condition would; a value
 * the truth test must call for (undef, a reference, magic) runs the ops
 * one by one. */
extern "C" OP* Vesk_pp_fused_pad_cond(void) {
    const OP* const pad = VK_op;
    OP* const cond = pad->next;
    SV* const sv = VK_curpad[pad->targ];
    const U32 f = SvFLAGS(sv);
    if (VK_LIKELY(!VK_debug && (f & (SVf_POK | SVf_IOK | SVf_NOK))) &&
        cond->ppaddr == Vesk_pp_cond_expr)
        return S_truth<true>(sv, f) ? cLOGOPx(cond)->other : cond->next;
    return Vesk_pp_padsv();
}

[[gnu::noinline]] static OP* S_rv2av_general(void) {
    dSP;
    SV* sv = TOPs;
    const OP* const op = VK_op;
    if (SvROK(sv) && (op->flags & OPf_WANT) == OPf_WANT_SCALAR && op->type == OP_RV2AV &&
        !(op->private_ & (OPpMAYBE_LVSUB | OPpLVAL_INTRO)) &&
        (SvFLAGS(SvRV(sv)) & (SVTYPEMASK | SVf_OVERLOAD | SVs_RMG)) == SVt_PVAV) {
        /* A plain array counted, as the end of this path counts it. */
        SV* const targ = PAD_SV(op->targ);
        Vesk_sv_setiv(targ, (IV)AvFILLp((AV*)SvRV(sv)) + 1);
        SvSETMAGIC(targ);
        SETs(targ);
        return op->next;
    }
    const bool is_pp_rv2av = VK_op->type == OP_RV2AV;
    const svtype type = is_pp_rv2av ? SVt_PVAV : SVt_PVHV;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    PUTBACK;
    if (SvROK(sv)) {
        sv = S_amagic_deref(sv, is_pp_rv2av ? AMG_DEREF_AV : AMG_DEREF_HV);
        sv = SvRV(sv);
        if (SvTYPE(sv) != type)
            Vesk_die("Not %s reference", is_pp_rv2av ? "an ARRAY" : "a HASH");
        /* Before the container is handed on: `local @$r = LIST` wants it
         * as a container too, and must die rather than assign unsaved. */
        if ((VK_op->flags & OPf_MOD) && (VK_op->private_ & OPpLVAL_INTRO))
            Vesk_die("Can't localize through a reference");
        if (VK_op->flags & OPf_REF || S_lvsub_container(is_pp_rv2av)) {
            SPAGAIN;
            SETs(sv);
            RETURN;
        }
    } else if (SvTYPE(sv) == type) {
        if (VK_op->flags & OPf_REF || S_lvsub_container(is_pp_rv2av)) {
            SPAGAIN;
            SETs(sv);
            RETURN;
        }
    } else {
        GV* gv;
        if (isGV_with_GP(sv)) {
            gv = (GV*)sv;
        } else {
            if (SvGMAGICAL(sv)) {
                Vesk_mg_get(sv);
                if (SvROK(sv)) {
                    SPAGAIN;
                    SETs(sv);
                    PUTBACK;
                    return Vesk_pp_rv2av();
                }
            }
            SV** spp = VK_stack_sp;
            gv = Vesk_softref2xv(sv, is_pp_rv2av ? "an ARRAY" : "a HASH", type, &spp);
            if (!gv) {
                VK_stack_sp = spp;
                return NORMAL;
            }
        }
        if (is_pp_rv2av)
            sv = (VK_op->private_ & OPpLVAL_INTRO) ? (SV*)Vesk_save_ary(gv) : (SV*)GvAVn(gv);
        else
            sv = (VK_op->private_ & OPpLVAL_INTRO) ? (SV*)Vesk_save_hash(gv) : (SV*)GvHVn(gv);
        if (VK_op->flags & OPf_REF || S_lvsub_container(is_pp_rv2av)) {
            SPAGAIN;
            SETs(sv);
            RETURN;
        }
    }
    SPAGAIN;
    SETs(sv);
    PUTBACK;
    if (is_pp_rv2av) {
        AV* const av = (AV*)sv;
        if (gimme == G_ARRAY) {
            S_push_elements(av, SvRMAGICAL(av) != 0, true);
            return NORMAL;
        }
        if (gimme == G_SCALAR) {
            SV* const targ = PAD_SV(VK_op->targ);
            const I32 last = SvRMAGICAL(av) ? Vesk_mg_size((SV*)av) : AvFILLp(av);
            Vesk_sv_setiv(targ, (IV)last + 1);
            SvSETMAGIC(targ);
            SPAGAIN;
            SETs(targ);
            RETURN;
        }
        return NORMAL;
    }
    if (gimme == G_ARRAY)
        return Vesk_do_kv();
    if (gimme == G_SCALAR) {
        SV* const r = Vesk_hv_scalar((HV*)sv);
        SvSETMAGIC(r);
        SPAGAIN;
        SETs(r);
        RETURN;
    }
    return NORMAL;
}

/* The reset of a plain `my` at scope exit; `state` keeps its value. */
static inline void S_pad_intro(void) {
    if ((VK_op->private_ & (OPpLVAL_INTRO | OPpPAD_STATE)) == OPpLVAL_INTRO)
        Vesk_save_clearsv(&PAD_SV(VK_op->targ));
}

OP* Vesk_pp_padav(void) {
    dSP;
    AV* const av = (AV*)PAD_SV(VK_op->targ);
    if (VK_op->private_ & OPpLVAL_INTRO) {
        PUTBACK;
        S_pad_intro();
        SPAGAIN;
    }
    XPUSHs((SV*)av);
    if (VK_op->flags & OPf_REF)
        RETURN;
    PUTBACK;
    if (S_lvsub_container(true))
        return NORMAL;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    if (gimme == G_ARRAY) {
        S_push_elements(av, SvMAGICAL(av) != 0, false);
        return NORMAL;
    }
    if (gimme == G_SCALAR) {
        const I32 last = SvRMAGICAL(av) ? Vesk_mg_size((SV*)av) : AvFILLp(av);
        SV* const n = Vesk_sv_2mortal(Vesk_newSViv((IV)last + 1));
        SPAGAIN;
        SETs(n);
        RETURN;
    }
    return NORMAL;
}

[[gnu::noinline]] static OP* S_padhv_general(void) {
    dSP;
    HV* const hv = (HV*)PAD_SV(VK_op->targ);
    if (VK_op->private_ & OPpLVAL_INTRO) {
        PUTBACK;
        S_pad_intro();
        SPAGAIN;
    }
    XPUSHs((SV*)hv);
    if (VK_op->flags & OPf_REF)
        RETURN;
    PUTBACK;
    if (S_lvsub_container(false))
        return NORMAL;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    if (gimme == G_ARRAY)
        return Vesk_do_kv();
    if (gimme == G_SCALAR) {
        SV* const r = Vesk_hv_scalar(hv);
        SPAGAIN;
        SETs(r);
        RETURN;
    }
    return NORMAL;
}

/* The hash as the container of an element or of keys, values or each,
 * not declared here: only pushed. */
OP* Vesk_pp_padhv(void) {
    const OP* const op = VK_op;
    SV** const sp = VK_stack_sp;
    if (VK_UNLIKELY(!(op->flags & OPf_REF) || (op->private_ & OPpLVAL_INTRO) ||
                    VK_stack_max - sp < 1))
        return S_padhv_general();
    sp[1] = PAD_SV(op->targ);
    VK_stack_sp = sp + 1;
    return op->next;
}

static inline bool S_lvalue_use(void) {
    return (VK_op->flags & OPf_MOD) ||
           ((VK_op->private_ & OPpMAYBE_LVSUB) && Vesk_is_lvalue_sub());
}

OP* Vesk_pp_av2arylen(void) {
    dSP;
    AV* const av = (AV*)TOPs;
    PUTBACK;
    SV* result;
    if (S_lvalue_use()) {
        SV** const slot = Vesk_av_arylen_p(av);
        if (!*slot) {
            *slot = Vesk_newSV_type(SVt_PVMG);
            Vesk_sv_magic(*slot, (SV*)av, '#', nullptr, 0);
        }
        result = *slot;
    } else {
        const I32 last = SvRMAGICAL(av) ? Vesk_mg_size((SV*)av) : AvFILLp(av);
        result = Vesk_sv_2mortal(Vesk_newSViv((IV)last + S_array_base()));
    }
    SPAGAIN;
    SETs(result);
    RETURN;
}

/* Lookup flag of rv2cv: add the glob, but do not expand a constant. */
static constexpr I32 CV_LOOKUP_ADD_NOEXPAND = 65;

OP* Vesk_pp_rv2cv(void) {
    dSP;
    SV* const operand = TOPs;
    const U8 priv = VK_op->private_;
    const I32 flags = (VK_op->flags & OPf_SPECIAL) ? 0
                      : (priv & (OPpMAY_RETURN_CONSTANT | OPpLVAL_INTRO)) == OPpMAY_RETURN_CONSTANT
                          ? CV_LOOKUP_ADD_NOEXPAND
                          : GV_FETCH_ADD;
    HV* stash = nullptr;
    GV* gv = nullptr;
    PUTBACK;
    CV* cv = Vesk_sv_2cv(operand, &stash, &gv, flags);
    SV* result;
    if (cv) {
        if (CvFLAGS(cv) & CVf_CLONE)
            cv = (CV*)Vesk_sv_2mortal((SV*)Vesk_cv_clone(cv));
        if (priv & OPpLVAL_INTRO) {
            if (gv && GvGP(gv) && GvCV(gv) == cv) {
                GV* const agv = Vesk_gv_autoload4(GvSTASH(gv), GvNAME(gv), GvNAMELEN(gv), 0);
                if (agv && GvCV(agv))
                    cv = GvCV(agv);
            }
            if (!(CvFLAGS(cv) & CVf_LVALUE))
                Vesk_die("Can't modify non-lvalue subroutine call");
        }
        result = (SV*)cv;
    } else if (flags == CV_LOOKUP_ADD_NOEXPAND && gv && SvROK((SV*)gv)) {
        result = (SV*)gv;
    } else {
        result = &VK_sv_undef;
    }
    SPAGAIN;
    SETs(result);
    RETURN;
}

/* ---------------------------------------------------------------------- */
/* Elements and slices                                                    */
/* ---------------------------------------------------------------------- */

/* Whether the existence of a localised element can be asked of the
 * container, so that scope exit can delete it again. */
static bool S_can_preserve_existence(SV* container, bool is_hash) {
    if (!SvRMAGICAL(container))
        return true;
    if (is_hash && Vesk_mg_find(container, 'E'))
        return true;
    MAGIC* const mg = Vesk_mg_find(container, 'P');
    if (!mg)
        return false;
    SV* const obj = mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV(container));
    if (!SvROK(obj) || !SvOBJECT(SvRV(obj)))
        return false;
    HV* const stash = SvSTASH(SvRV(obj));
    return Vesk_gv_fetchmethod_autoload(stash, "EXISTS", 1) &&
           Vesk_gv_fetchmethod_autoload(stash, "DELETE", 1);
}

/* A proxy for an element that is created only when assigned to. */
static SV* S_new_defelem(SV* container, IV index, SV* key) {
    SV* const lv = Vesk_sv_newmortal();
    Vesk_sv_upgrade(lv, SVt_PVLV);
    LvTYPE(lv) = 'y';
    Vesk_sv_magic(lv, nullptr, 'y', nullptr, 0);
    if (key) {
        MAGIC* const mg = Vesk_mg_find(lv, 'y');
        SV* const copy = Vesk_newSVsv(key);
        mg->mg_obj = copy;
        mg->mg_flags |= MGf_REFCOUNTED;
    }
    LvTARG(lv) = SvREFCNT_inc(container);
    LvTARGLEN(lv) = 1;
    LvTARGOFF(lv) = index;
    return lv;
}

/* Everything but an existing plain element: magic, a missing or freed
 * element, an array still to be made, a full stack. */
[[gnu::noinline]] static OP* S_aelemfast_general(void) {
    dSP;
    AV* const av = (VK_op->flags & OPf_SPECIAL) ? (AV*)PAD_SV(VK_op->targ)
                                                 : GvAVn((GV*)cSVOP_sv);
    const bool lval = (VK_op->flags & OPf_MOD) != 0;
    PUTBACK;
    SV** const svp = Vesk_av_fetch(av, VK_op->private_, lval);
    SV* sv = svp ? *svp : &VK_sv_undef;
    if (!lval && SvGMAGICAL(sv))
        sv = Vesk_sv_mortalcopy(sv);
    SPAGAIN;
    XPUSHs(sv);
    RETURN;
}

/* The same of `av`, the array without magic `op` finds (`Read` where the
 * caller knows the element is not for modification). */
template <bool Read = false>
[[gnu::always_inline]] static inline SV* S_elemfast_in(const AV* av, const OP* op) {
    const SSize_t ix = op->private_;
    if (VK_UNLIKELY(ix > AvFILLp(av)))
        return nullptr;
    SV* const sv = AvARRAY(av)[ix];
    if (VK_LIKELY(sv && sv != &VK_sv_undef && !(AvREIFY(av) && SvIS_FREED(sv)) &&
                  ((!Read && (op->flags & OPf_MOD)) || !SvGMAGICAL(sv))))
        return sv;
    return nullptr;
}

/* The element `op` (an aelemfast) pushes when it is an existing element
 * of a plain array, the slot av_fetch would give (without get-magic
 * unless for modification); else null. */
[[gnu::always_inline]] static inline SV* S_elemfast_existing(const OP* op) {
    AV* av;
    if (op->flags & OPf_SPECIAL) {
        av = (AV*)PAD_SV(op->targ);
    } else {
        av = GvGP((GV*)cSVOPx_sv(op))->gp_av;
        if (VK_UNLIKELY(!av))
            return nullptr;
    }
    if (VK_UNLIKELY(SvRMAGICAL(av)))
        return nullptr;
    return S_elemfast_in(av, op);
}

/* `$_[0]` and `$lexical[0]`: the common case, an existing element of a
 * plain array, is the slot av_fetch would give, pushed without a call. */
OP* Vesk_pp_aelemfast(void) {
    const OP* const op = VK_op;
    SV* const sv = S_elemfast_existing(op);
    SV** const sp = VK_stack_sp;
    if (VK_LIKELY(sv && sp < VK_stack_max)) {
        sp[1] = sv;
        VK_stack_sp = sp + 1;
        return op->next;
    }
    return S_aelemfast_general();
}

/* `$lexical = $lexical_array[SMALL_CONSTANT]`: the peephole optimiser
 * gives the element's push this body, which finds the element as
 * aelemfast does and copies a plain number or reference into the
 * lexical as the assignment does, leaving the lexical on the stack;
 * anything else, and taint mode, run the ops one by one. */
extern "C" OP* Vesk_pp_fused_elemfast_to_pad(void) {
    const OP* const elem = VK_op;
    const OP* const pad = elem->next;
    const OP* const assign = pad->next;
    AV* const av = (AV*)PAD_SV(elem->targ);
    const SSize_t ix = elem->private_;
    if (VK_LIKELY(!VK_debug && !VK_tainting && VK_stack_max - VK_stack_sp >= 1) &&
        !SvRMAGICAL(av) && ix <= AvFILLp(av)) {
        SV* const sv = AvARRAY(av)[ix];
        SV* const target = VK_curpad[pad->targ];
        if (sv && sv != &VK_sv_undef && !(AvREIFY(av) && SvIS_FREED(sv)) && !SvGMAGICAL(sv) &&
            sv != target && S_assign_plain(target, sv)) {
            *++VK_stack_sp = target;
            return assign->next;
        }
    }
    return Vesk_pp_aelemfast();
}

/* `$lexical = $lexical`: the peephole optimiser gives the value's push
 * this body, which copies a plain number or reference, or a plain string
 * into the target's buffer with room for it, as the assignment does,
 * leaving the target on the stack; anything else, and taint mode, go on
 * as the pushes, into the assignment's own body. */
extern "C" OP* Vesk_pp_fused_pad_to_pad(void) {
    const OP* const from = VK_op;
    const OP* const to = from->next;
    OP* const assign = to->next;
    SV** const sp = VK_stack_sp;
    if (VK_UNLIKELY(VK_debug || VK_stack_max - sp < 2))
        return Vesk_pp_padsv();
    SV* const value = VK_curpad[from->targ];
    SV* const target = VK_curpad[to->targ];
    if (VK_LIKELY(!VK_tainting && value != target) &&
        (S_assign_plain(target, value) || S_copy_string_into_buffer(target, value))) {
        sp[1] = target;
        VK_stack_sp = sp + 1;
        return assign->next;
    }
    sp[1] = value;
    sp[2] = target;
    VK_stack_sp = sp + 2;
    VK_op = assign;
    return Vesk_pp_sassign();
}

/* `my $x = $lexical_array[SMALL_CONSTANT]`, `my $self = $_[0]`: the
 * peephole optimiser gives the element's push this body, which finds the
 * element as aelemfast does, copies a plain number or reference into the
 * lexical and declares it, leaving the lexical on the stack; anything
 * else, and taint mode, run the ops one by one. The body of each kind of
 * array knows it from the op. */
template <bool Lexical>
[[gnu::always_inline]] static inline SV* S_elemfast_declare(const OP* elem, const OP* pad) {
    if (VK_LIKELY(!VK_debug && !VK_tainting && VK_stack_max - VK_stack_sp >= 1 &&
                  VK_savestack_ix + 2 <= VK_savestack_max)) {
        const AV* const av = Lexical ? (AV*)PAD_SV(elem->targ)
                                     : GvGP((GV*)cSVOPx_sv(elem))->gp_av;
        SV* const sv = (Lexical || av) && !SvRMAGICAL(av) ? S_elemfast_in<true>(av, elem) : nullptr;
        SV* const target = VK_curpad[pad->targ];
        if (sv && sv != target && S_assign_plain(target, sv)) {
            Vesk_ss_clearsv_placed((I64)pad->targ, target);
            return target;
        }
    }
    return nullptr;
}

template <bool Lexical>
[[gnu::always_inline]] static inline OP* S_elemfast_my(void) {
    const OP* const pad = VK_op->next;
    if (SV* const target = S_elemfast_declare<Lexical>(VK_op, pad)) {
        *++VK_stack_sp = target;
        return pad->next->next;
    }
    return Vesk_pp_aelemfast();
}

extern "C" OP* Vesk_pp_fused_elemfast_my(void) { return S_elemfast_my<true>(); }
extern "C" OP* Vesk_pp_fused_glob_elemfast_my(void) { return S_elemfast_my<false>(); }

/* Bytes a size can hold: the largest index an element array can reach. */
static constexpr UV ARRAY_EXTEND_LIMIT = (UV)PTRDIFF_MAX / sizeof(SV*);

static void S_check_extend(SV* elemsv) {
    UV uv;
    if (SvIOK(elemsv))
        uv = SvIsUV(elemsv) ? (SvUVX(elemsv) > (UV)IV_MAX ? (UV)IV_MAX : SvUVX(elemsv))
                            : (SvIVX(elemsv) > 0 ? (UV)SvIVX(elemsv) : 0);
    else if (SvNOK(elemsv))
        uv = SvNVX(elemsv) > 0 ? (UV)(IV)SvNVX(elemsv) : 0;
    else
        return;
    if (uv > 0 && uv > ARRAY_EXTEND_LIMIT)
        Vesk_croak("%s", "Out of memory during array extend");
}

/* The element an integer index names in an array without magic when it
 * exists (no `$[`, no negative index beyond the start), else null. */
[[gnu::always_inline]] static inline SV* S_plain_array_elem_nobase(AV* av, SV* elemsv);
[[gnu::always_inline]] static inline SV* S_plain_array_elem(AV* av, SV* elemsv) {
    if (VK_UNLIKELY(VK_curcop->hints & HINT_ARYBASE))
        return nullptr;
    return S_plain_array_elem_nobase(av, elemsv);
}

/* The same where the caller has seen that no `$[` is in force. */
[[gnu::always_inline]] static inline SV* S_plain_array_elem_nobase(AV* av, SV* elemsv) {
    if ((SvFLAGS(elemsv) & (SVf_IOK | SVf_IVisUV | SVs_GMG)) != SVf_IOK)
        return nullptr;
    IV elem = SvIVX(elemsv);
    if (elem < 0)
        elem += AvFILLp(av) + 1;
    if (elem < 0 || elem > AvFILLp(av))
        return nullptr;
    SV* const sv = AvARRAY(av)[elem];
    if (!sv || sv == &VK_sv_undef || (AvREIFY(av) && SvIS_FREED(sv)))
        return nullptr;
    return sv;
}

/* The same of any container: an array without magic. */
[[gnu::always_inline]] static inline SV* S_existing_elem(SV* container, SV* elemsv) {
    if (SvTYPE(container) != SVt_PVAV || SvMAGICAL(container))
        return nullptr;
    return S_plain_array_elem((AV*)container, elemsv);
}

/* The array a reference refers to, when the reference has no get magic
 * and the array no magic, no overloading and no elements borrowed to be
 * made its own (an argument array's, rarely reached by reference, whose
 * freed elements the element fetches would have to look for); else null. */
[[gnu::always_inline]] static inline AV* S_referenced_array(SV* ref) {
    if ((SvFLAGS(ref) & (SVf_ROK | SVs_GMG)) != SVf_ROK)
        return nullptr;
    SV* const container = SvRV(ref);
    return (SvFLAGS(container) & (SVTYPEMASK | SVs_MAGICAL | SVf_OVERLOAD | SVf_REIFY)) == SVt_PVAV
               ? (AV*)container
               : nullptr;
}

static OP* S_aelem_general(void);

OP* Vesk_pp_aelem(void) {
    const U8 priv = VK_op->private_;
    if (!(priv & (OPpLVAL_INTRO | OPpDEREF))) {
        SV* const sv = S_existing_elem(VK_stack_sp[-1], VK_stack_sp[0]);
        if (sv && (!SvGMAGICAL(sv) || S_lvalue_use())) {
            *--VK_stack_sp = sv;
            return NORMAL;
        }
    } else if (!(priv & OPpLVAL_INTRO)) {
        /* `$a[0]{key}`, `$a[$i][0]`: an existing defined element has
         * nothing to vivify (and, existing, nothing to extend). */
        SV* const sv = S_existing_elem(VK_stack_sp[-1], VK_stack_sp[0]);
        if (sv && !SvGMAGICAL(sv) && (SvOK(sv) || SvOKp(sv))) {
            *--VK_stack_sp = sv;
            return NORMAL;
        }
    }
    return S_aelem_general();
}

[[gnu::noinline]] static OP* S_aelem_general(void) {
    dSP;
    SV* const elemsv = POPs;
    SV* const container = POPs;
    PUTBACK;
    IV elem = SvIV(elemsv);
    const bool lval = S_lvalue_use();
    const bool localizing = (VK_op->private_ & OPpLVAL_INTRO) != 0;
    const bool defer_asked = (VK_op->private_ & OPpLVAL_DEFER) != 0;
    if (SvROK(elemsv) && !SvGMAGICAL(elemsv) && !(SvFLAGS(SvRV(elemsv)) & SVf_OVERLOAD) &&
        Vesk_ckwarn(WARN_MISC_ELEM))
        Vesk_warner(WARN_MISC_ELEM, "Use of reference \"%-p\" as array index", (void*)elemsv);
    if (SvTYPE(container) != SVt_PVAV) {
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    AV* const av = (AV*)container;
    const bool defer = defer_asked && elem > Vesk_av_len(av);
    if (elem > 0)
        elem -= S_array_base();
    const I32 idx = (I32)elem;
    bool preserve = false;
    bool existed = true;
    if (localizing) {
        preserve = S_can_preserve_existence(container, false);
        if (preserve)
            existed = Vesk_av_exists(av, idx);
    }
    SV** svp = Vesk_av_fetch(av, idx, lval && !defer);
    SV* sv;
    if (lval) {
        S_check_extend(elemsv);
        if (!svp || *svp == &VK_sv_undef) {
            if (!defer)
                Vesk_die("Modification of non-creatable array value attempted, subscript %d", (int)idx);
            sv = S_new_defelem(container, idx, nullptr);
            SPAGAIN;
            XPUSHs(sv);
            RETURN;
        }
        if (localizing) {
            if (existed)
                Vesk_save_aelem_flags(av, idx, svp, 1);
            else
                Vesk_save_adelete(av, idx);
        } else if (VK_op->private_ & OPpDEREF) {
            Vesk_vivify_ref(*svp, VK_op->private_ & OPpDEREF);
        }
        sv = *svp;
    } else {
        sv = svp ? *svp : &VK_sv_undef;
        if (SvGMAGICAL(sv))
            sv = Vesk_sv_mortalcopy(sv);
    }
    SPAGAIN;
    XPUSHs(sv);
    RETURN;
}

/* ---------------------------------------------------------------------- */
/* Fused runs                                                             */
/* ---------------------------------------------------------------------- */
/* The peephole optimiser gives the first op of a few short, common runs
 * one of the bodies below, which does the work of the whole run in one
 * step of the run loop: two pushes and the op that takes them, or the
 * fetch of an existing array element. The ops stay in the tree unchanged;
 * a fused body reads them at run time and, whenever the values are not
 * the plain ones its shortcut is for (or the debugging loop traces ops),
 * does only the first op's own work and goes on to the next op as usual,
 * so every case the shortcut does not cover runs exactly as unfused. */

/* A fused body (which has seen that no debugging loop traces ops) goes
 * on with `next` within this step of the run loop when no signal waits,
 * which the loop would deliver between the two ops. */
[[gnu::always_inline]] static inline OP* S_continue_with(OP* next) {
    if (VK_UNLIKELY(VK_sig_pending))
        return next;
    VK_op = next;
    return next->ppaddr();
}

/* The value a pushing op (a constant or a lexical) puts on the stack. */
template <bool IsConst>
[[gnu::always_inline]] static inline SV* S_pushed_value(const OP* o) {
    return IsConst ? cSVOPx_sv(o) : VK_curpad[o->targ];
}

template <bool FirstConst, bool SecondConst>
[[gnu::always_inline]] static inline OP* S_push2_then(void) {
    const OP* const first = VK_op;
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 2))
        return FirstConst ? Vesk_pp_const() : Vesk_pp_padsv();
    const OP* const second = first->next;
    SV** const sp = VK_stack_sp;
    sp[1] = S_pushed_value<FirstConst>(first);
    sp[2] = S_pushed_value<SecondConst>(second);
    VK_stack_sp = sp + 2;
    OP* const third = second->next;
    VK_op = third;
    return third->ppaddr();
}

/* One push, the left operand being on the stack already. */
template <bool IsConst>
[[gnu::always_inline]] static inline OP* S_push_then(void) {
    const OP* const first = VK_op;
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 1))
        return IsConst ? Vesk_pp_const() : Vesk_pp_padsv();
    *++VK_stack_sp = S_pushed_value<IsConst>(first);
    OP* const next = first->next;
    VK_op = next;
    return next->ppaddr();
}

extern "C" OP* Vesk_pp_fused_pad_then(void) { return S_push_then<false>(); }
extern "C" OP* Vesk_pp_fused_const_then(void) { return S_push_then<true>(); }

extern "C" OP* Vesk_pp_fused_pad_pad(void) { return S_push2_then<false, false>(); }
extern "C" OP* Vesk_pp_fused_pad_const(void) { return S_push2_then<false, true>(); }
extern "C" OP* Vesk_pp_fused_const_pad(void) { return S_push2_then<true, false>(); }

/* Where an element index comes from: a lexical, a constant or a package
 * scalar (`$_`, whose slot may not exist yet: null then). */
enum class index_kind { pad, constant, glob };

template <index_kind Kind>
[[gnu::always_inline]] static inline SV* S_index_value(const OP* o) {
    if (Kind == index_kind::glob) {
        GV* const gv = (GV*)cSVOPx_sv(o);
        return GvGP(gv) ? GvSV(gv) : nullptr;
    }
    return S_pushed_value<Kind == index_kind::constant>(o);
}

/* The entry for modification of a key in a hash without magic or
 * restriction, as helem's lookup finds or makes it: a plain byte string
 * key by its bytes, a shared key (a constant's, a walk's) by its record
 * through the general lookup, which can run no code for such a hash and
 * key. Null, with nothing done, for any other hash or key. */
static inline HE* S_plain_lvalue_entry(SV* container, SV* keysv) {
    if (SvTYPE(container) != SVt_PVHV || (SvFLAGS(container) & (SVs_MAGICAL | SVf_READONLY)))
        return nullptr;
    const U32 f = SvFLAGS(keysv);
    if ((f & (SVf_POK | SVf_READONLY | SVf_FAKE | SVs_GMG)) == (SVf_POK | SVf_READONLY | SVf_FAKE) &&
        SvTYPE(keysv) >= SVt_PV && SvLEN(keysv) == 0)
        return (HE*)Vesk_hv_common((HV*)container, keysv, nullptr, 0, 0, HVa_LVALUE, nullptr, 0);
    if ((f & (SVf_POK | SVf_UTF8 | SVs_GMG)) != SVf_POK)
        return nullptr;
    return Vesk_hv_fetch_lvalue_plain((HV*)container, SvPVX(keysv), SvCUR(keysv));
}

/* An element of a hash for modification, `$h{$key}` (no `local`, no
 * vivifying dereference, no deferred creation): the peephole optimiser
 * gives the helem this body, which pushes the value of the entry above as
 * helem does; any other hash or key takes helem's own body, as does a
 * value that cannot be modified (a second lookup of the same plain key
 * changes nothing). */
extern "C" OP* Vesk_pp_fused_helem_lvalue(void) {
    SV** const sp = VK_stack_sp;
    HE* const he = VK_UNLIKELY(VK_debug) ? nullptr : S_plain_lvalue_entry(sp[-1], sp[0]);
    SV* const sv = he ? HeVAL(he) : nullptr;
    if (!sv || sv == &VK_sv_undef)
        return Vesk_pp_helem();
    sp[-1] = sv;
    VK_stack_sp = sp - 1;
    return VK_op->next;
}

/* An element of a hash for reading, `$h{$key}` with a plain byte string
 * key, made at run time or handed out by a walk (a shared key, found by
 * its record): the peephole optimiser gives the helem this body, which
 * looks the key up in a plain hash and pushes the value, or undef, as
 * helem does; anything else, and a value with get-magic, takes helem's
 * own body. */
extern "C" OP* Vesk_pp_fused_helem_rvalue(void) {
    SV** const sp = VK_stack_sp;
    SV* const keysv = sp[0];
    SV* const container = sp[-1];
    HE* he;
    if (VK_UNLIKELY(VK_debug) || SvTYPE(container) != SVt_PVHV ||
        !Vesk_hv_fetch_plain_sv((HV*)container, keysv, &he))
        return Vesk_pp_helem();
    SV* const sv = he ? HeVAL(he) : &VK_sv_undef;
    if (SvGMAGICAL(sv))
        return Vesk_pp_helem();
    sp[-1] = sv;
    VK_stack_sp = sp - 1;
    return VK_op->next;
}

/* `$h{"text$variable"}` (and `delete $h{...}`, `exists $h{...}`), the hash
 * a lexical pushed for the element, the key a constant joined to a
 * package scalar or a lexical: the peephole optimiser gives the hash's
 * push this body, which pushes the hash and makes and pushes the key as
 * the join's fused body does, and goes on to the element op in the same
 * step. A key the quick join refuses, and a push that is not the plain
 * one, leave the ops to run one by one. */
template <bool Glob>
[[gnu::always_inline]] static inline OP* S_fused_padhv_text_key(void) {
    const OP* const padhv = VK_op;
    const OP* const cst = padhv->next;
    const OP* const var = cst->next;
    const OP* const concat = var->next;
    SV** const sp = VK_stack_sp;
    SV* const variable = Glob ? GvGP((GV*)cSVOPx_sv(var))->gp_sv : PAD_SV(var->targ);
    if (VK_UNLIKELY(VK_debug || VK_stack_max - sp < 2 || !variable ||
                    !(padhv->flags & OPf_REF) || (padhv->private_ & OPpLVAL_INTRO)))
        return Vesk_pp_padhv();
    SV* const targ = PAD_SV(concat->targ);
    if (!S_concat_text_integer(targ, cSVOPx_sv(cst), variable))
        return Vesk_pp_padhv();
    HV* const hv = (HV*)PAD_SV(padhv->targ);
    sp[1] = (SV*)hv;
    sp[2] = targ;
    VK_stack_sp = sp + 2;
    /* a loop through consecutive integers asks for the next key soon */
    if (Vesk_hv_expects_keys(hv) && !SvIsUV(variable) && SvIVX(variable) >= 0)
        Vesk_hv_expect_next_key(hv, SvPVX(targ), SvCUR(targ), SvCUR(variable),
                                concat->next->ppaddr == Vesk_pp_fused_helem_lvalue);
    return S_continue_with(concat->next);
}

extern "C" OP* Vesk_pp_fused_padhv_text_glob_key(void) { return S_fused_padhv_text_key<true>(); }
extern "C" OP* Vesk_pp_fused_padhv_text_pad_key(void) { return S_fused_padhv_text_key<false>(); }

/* `$h{$key}` and `$h{KEY}`, the hash a lexical: the peephole optimiser
 * gives the hash's push this body, which pushes the hash and the key (a
 * lexical's value or the constant) and goes on to the element op in the
 * same step; a push that is not the plain one runs alone. */
template <bool KeyConst>
[[gnu::always_inline]] static inline OP* S_fused_padhv_key(void) {
    const OP* const padhv = VK_op;
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 2 || !(padhv->flags & OPf_REF) ||
                    (padhv->private_ & OPpLVAL_INTRO)))
        return Vesk_pp_padhv();
    const OP* const key = padhv->next;
    SV** const sp = VK_stack_sp;
    sp[1] = PAD_SV(padhv->targ);
    sp[2] = S_pushed_value<KeyConst>(key);
    VK_stack_sp = sp + 2;
    return S_continue_with(key->next);
}

extern "C" OP* Vesk_pp_fused_padhv_pad_key(void) { return S_fused_padhv_key<false>(); }
extern "C" OP* Vesk_pp_fused_padhv_const_key(void) { return S_fused_padhv_key<true>(); }

/* `$ref->{KEY}` and `$x[0]{KEY}`, the key a constant whose shared record
 * has no flags: the peephole optimiser gives the rv2hv that takes the
 * reference this body, which does the dereference, the key's push and the
 * helem (already given a fused body of its own) in one step. It looks the
 * record up by address in a hash without magic, restriction, second seed
 * or flagged keys that shares its keys, just as the general lookup then
 * does, and pushes the entry's value, or undef when reading a missing
 * key. For an element dereferenced in turn (`$r->{KEY}[0]`, which helem
 * vivifies) the value must be defined without get-magic: then there is
 * nothing to vivify. A reference with get-magic or to anything else (an
 * object of an overloaded class included), a missing key to modify and a
 * value with get-magic to read take the ops one by one. */
enum class deref_use { read, modify, vivify };

/* The value such a run (its rv2hv `rv2hv`) pushes for the reference
 * `ref`, or null where the ops must run one by one. */
template <deref_use Use>
[[gnu::always_inline]] static inline SV* S_deref_helem_value(const OP* rv2hv, SV* ref) {
    if ((SvFLAGS(ref) & (SVf_ROK | SVs_GMG)) != SVf_ROK)
        return nullptr;
    SV* const hv = SvRV(ref);
    if ((SvFLAGS(hv) & (SVTYPEMASK | SVs_MAGICAL | SVf_READONLY | SVf_REHASH | SVf_OVERLOAD |
                        SVf_SHAREKEYS | SVf_HASKFLAGS)) != (SVt_PVHV | SVf_SHAREKEYS))
        return nullptr;
    const HEK* const want = Vesk_shared_key_hek(cSVOPx_sv(rv2hv->next));
    SV* sv = &VK_sv_undef;
    if (HE** const array = HvARRAY((HV*)hv)) {
        for (HE* he = array[HEK_HASH(want) & (U32)HvMAX((HV*)hv)]; he; he = HeNEXT(he))
            if (HeKEY_hek(he) == want) {
                sv = HeVAL(he);
                break;
            }
    }
    if (Use == deref_use::read ? SvGMAGICAL(sv)
        : Use == deref_use::modify
            ? sv == &VK_sv_undef
            : sv == &VK_sv_undef || SvGMAGICAL(sv) || !(SvOK(sv) || SvOKp(sv)))
        return nullptr;
    return sv;
}

template <deref_use Use>
[[gnu::always_inline]] static inline OP* S_fused_deref_helem(void) {
    const OP* const rv2hv = VK_op;
    const OP* const helem = rv2hv->next->next;
    SV* const sv = VK_UNLIKELY(VK_debug) ? nullptr : S_deref_helem_value<Use>(rv2hv, *VK_stack_sp);
    if (!sv)
        return Vesk_pp_rv2av();
    *VK_stack_sp = sv;
    return S_continue_with(helem->next);
}

extern "C" OP* Vesk_pp_fused_deref_helem_lvalue(void) {
    return S_fused_deref_helem<deref_use::modify>();
}
extern "C" OP* Vesk_pp_fused_deref_helem_rvalue(void) {
    return S_fused_deref_helem<deref_use::read>();
}
extern "C" OP* Vesk_pp_fused_deref_helem_deref(void) {
    return S_fused_deref_helem<deref_use::vivify>();
}

/* `$self->{KEY}`, the reference a lexical: the peephole optimiser gives
 * the lexical's push this body, which does the push and the run above in
 * one step. A lexical that is not a reference without get-magic (one the
 * push would vivify included) and a stack without room take the push
 * alone (`Alone`), and the run's own body after it. */
template <deref_use Use, OP* (*Alone)(void)>
[[gnu::always_inline]] static inline OP* S_push_deref_helem(const OP* rv2hv, SV* ref) {
    SV** const sp = VK_stack_sp;
    /* (a lexical is always there; a glob's scalar may not be yet) */
    const bool missing = Alone != Vesk_pp_padsv && !ref;
    SV* const sv = VK_UNLIKELY(VK_debug || VK_stack_max - sp < 1) || missing
                       ? nullptr
                       : S_deref_helem_value<Use>(rv2hv, ref);
    if (!sv)
        return Alone();
    sp[1] = sv;
    VK_stack_sp = sp + 1;
    return S_continue_with(rv2hv->next->next->next);
}

template <deref_use Use>
[[gnu::always_inline]] static inline OP* S_fused_pad_deref_helem(void) {
    return S_push_deref_helem<Use, Vesk_pp_padsv>(VK_op->next, VK_curpad[VK_op->targ]);
}

extern "C" OP* Vesk_pp_fused_pad_deref_helem_lvalue(void) {
    return S_fused_pad_deref_helem<deref_use::modify>();
}
extern "C" OP* Vesk_pp_fused_pad_deref_helem_rvalue(void) {
    return S_fused_pad_deref_helem<deref_use::read>();
}
extern "C" OP* Vesk_pp_fused_pad_deref_helem_deref(void) {
    return S_fused_pad_deref_helem<deref_use::vivify>();
}

/* `$_->{KEY}`, `$global->{KEY}`: the same for the glob's push and its
 * scalar's (the rv2sv), where the glob has its scalar already. */
template <deref_use Use>
[[gnu::always_inline]] static inline OP* S_fused_gv_sv_deref_helem(void) {
    SV* const gv = cSVOPx_sv(VK_op);
    return S_push_deref_helem<Use, Vesk_pp_gv>(
        VK_op->next->next, isGV_with_GP(gv) && GvGP((GV*)gv) ? GvSV((GV*)gv) : nullptr);
}

extern "C" OP* Vesk_pp_fused_gv_sv_deref_helem_lvalue(void) {
    return S_fused_gv_sv_deref_helem<deref_use::modify>();
}
extern "C" OP* Vesk_pp_fused_gv_sv_deref_helem_rvalue(void) {
    return S_fused_gv_sv_deref_helem<deref_use::read>();
}
extern "C" OP* Vesk_pp_fused_gv_sv_deref_helem_deref(void) {
    return S_fused_gv_sv_deref_helem<deref_use::vivify>();
}

/* The value an operand's push (a lexical, a constant or a package scalar,
 * the last null when its slot does not exist yet) puts on the stack. */
static inline SV* S_operand_value(const OP* o) {
    if (o->type == OP_PADSV)
        return VK_curpad[o->targ];
    if (o->type == OP_CONST)
        return cSVOPx_sv(o);
    GV* const gv = (GV*)cSVOPx_sv(o);
    return GvGP(gv) ? GvSV(gv) : nullptr;
}

/* `$lexical .= $lexical_array[INDEX]`, the index a lexical, a constant or
 * a package scalar: the peephole optimiser gives the target's push this
 * body, which appends an existing plain byte-string element to a plain
 * byte-string target where both live, as the ops do, and leaves the
 * target on the stack; anything else runs the ops one by one. */
extern "C" OP* Vesk_pp_fused_pad_append_elem(void) {
    const OP* const pad = VK_op;
    const OP* const array = pad->next;
    const OP* const index = array->next;
    const OP* const concat = index->next->next;
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 1))
        return Vesk_pp_fused_pad_then();
    SV* const elemsv = S_operand_value(index);
    SV* const sv = elemsv ? S_existing_elem(VK_curpad[array->targ], elemsv) : nullptr;
    SV* const targ = VK_curpad[pad->targ];
    if (!sv || SvGMAGICAL(sv) || !S_concat_plain(targ, targ, sv))
        return Vesk_pp_fused_pad_then();
    *++VK_stack_sp = targ;
    return concat->next;
}

/* The aelem of a fused element push whose first op is `first`. */
template <bool Deref>
[[gnu::always_inline]] static inline const OP* S_fused_elem_aelem(const OP* first) {
    return (Deref ? first->next->next : first->next)->next;
}

/* `$node->[0]`, a reference, of a node of a tree of arrays: a walk reads
 * its sibling `$node->[1]` once the first one's subtree is done, soon
 * where that is a leaf, so the sibling's head is fetched now. */
static inline void S_prefetch_next_child(AV* node, SV* first) {
    SV* const* const ary = AvARRAY(node);
    if (ary[0] == first && AvFILLp(node) >= 1)
        __builtin_prefetch(ary[1]);
}

/* The element such a fused push finds, as it is (its magic not looked
 * at), or null where the ops must run one by one. */
template <bool Deref, index_kind Kind>
[[gnu::always_inline]] static inline SV* S_fused_elem_sv(const OP* first) {
    const OP* const index = Deref ? first->next->next : first->next;
    SV* container = VK_curpad[first->targ];
    /* through a reference already (nothing to vivify) */
    if (Deref && !(container = (SV*)S_referenced_array(container)))
        return nullptr;
    SV* const elemsv = S_index_value<Kind>(index);
    if (Kind == index_kind::glob && !elemsv)
        return nullptr;
    if (!Deref)
        return S_existing_elem(container, elemsv);
    SV* const sv = S_plain_array_elem((AV*)container, elemsv);
    if (Kind == index_kind::constant && sv && SvROK(sv))
        S_prefetch_next_child((AV*)container, sv);
    return sv;
}

/* An element of a lexical array, or of the array a lexical refers to, by
 * a constant, lexical or package scalar index: the first op is the padav,
 * or the padsv the rv2av dereferences. */
template <bool Deref, index_kind Kind>
[[gnu::always_inline]] static inline OP* S_fused_elem(void) {
    const OP* const first = VK_op;
    const OP* const aelem = S_fused_elem_aelem<Deref>(first);
    if (VK_LIKELY(!VK_debug && VK_stack_sp < VK_stack_max)) {
        SV* const sv = S_fused_elem_sv<Deref, Kind>(first);
        if (sv && (!SvGMAGICAL(sv) || (aelem->flags & OPf_MOD))) {
            *++VK_stack_sp = sv;
            return S_continue_with(aelem->next);
        }
    }
    return Deref ? Vesk_pp_padsv() : Vesk_pp_padav();
}

extern "C" OP* Vesk_pp_fused_padav_const_elem(void) {
    return S_fused_elem<false, index_kind::constant>();
}
extern "C" OP* Vesk_pp_fused_padav_pad_elem(void) { return S_fused_elem<false, index_kind::pad>(); }
extern "C" OP* Vesk_pp_fused_padav_glob_elem(void) {
    return S_fused_elem<false, index_kind::glob>();
}
extern "C" OP* Vesk_pp_fused_deref_const_elem(void) {
    return S_fused_elem<true, index_kind::constant>();
}
extern "C" OP* Vesk_pp_fused_deref_pad_elem(void) { return S_fused_elem<true, index_kind::pad>(); }
extern "C" OP* Vesk_pp_fused_deref_glob_elem(void) {
    return S_fused_elem<true, index_kind::glob>();
}

/* `$a[$i] = VALUE`, `$r->[0] = VALUE`: the peephole optimiser gives the
 * push of an existing element for modification, when a plain assignment
 * takes it, this body, which copies a plain number or reference over the
 * element as the assignment's own body does and leaves the element on
 * the stack in the value's place. Any other element or value, and taint
 * mode, go on as the element's push alone, into the assignment. */
template <bool Deref, index_kind Kind>
[[gnu::always_inline]] static inline OP* S_fused_elem_assign(void) {
    const OP* const first = VK_op;
    const OP* const aelem = S_fused_elem_aelem<Deref>(first);
    if (VK_LIKELY(!VK_debug && !VK_tainting)) {
        SV* const sv = S_fused_elem_sv<Deref, Kind>(first);
        SV* const value = *VK_stack_sp;
        if (sv && sv != value && S_assign_plain(sv, value)) {
            *VK_stack_sp = sv;
            return S_continue_with(aelem->next->next);
        }
    }
    return S_fused_elem<Deref, Kind>();
}

/* `my $x = $a[$i]`, `my $x = $r->[0]`: the peephole optimiser gives the
 * push of an existing element that a declaration takes this body, which
 * copies a plain number or reference into the lexical and declares it,
 * leaving the lexical on the stack; anything else, and taint mode, go on
 * as the element's push alone, into the declaration's own body. */
template <bool Deref, index_kind Kind>
[[gnu::always_inline]] static inline OP* S_fused_elem_my(void) {
    const OP* const first = VK_op;
    const OP* const pad = S_fused_elem_aelem<Deref>(first)->next;
    if (VK_LIKELY(!VK_debug && !VK_tainting && VK_stack_max - VK_stack_sp >= 1 &&
                  VK_savestack_ix + 2 <= VK_savestack_max)) {
        SV* const sv = S_fused_elem_sv<Deref, Kind>(first);
        SV* const target = VK_curpad[pad->targ];
        if (sv && !SvGMAGICAL(sv) && sv != target && S_assign_plain(target, sv)) {
            Vesk_ss_clearsv_placed((I64)pad->targ, target);
            *++VK_stack_sp = target;
            return S_continue_with(pad->next->next);
        }
    }
    return S_fused_elem<Deref, Kind>();
}

extern "C" OP* Vesk_pp_fused_padav_pad_elem_my(void) {
    return S_fused_elem_my<false, index_kind::pad>();
}
extern "C" OP* Vesk_pp_fused_padav_const_elem_my(void) {
    return S_fused_elem_my<false, index_kind::constant>();
}
extern "C" OP* Vesk_pp_fused_deref_pad_elem_my(void) {
    return S_fused_elem_my<true, index_kind::pad>();
}
extern "C" OP* Vesk_pp_fused_deref_const_elem_my(void) {
    return S_fused_elem_my<true, index_kind::constant>();
}

extern "C" OP* Vesk_pp_fused_padav_pad_elem_assign(void) {
    return S_fused_elem_assign<false, index_kind::pad>();
}
extern "C" OP* Vesk_pp_fused_padav_const_elem_assign(void) {
    return S_fused_elem_assign<false, index_kind::constant>();
}
extern "C" OP* Vesk_pp_fused_deref_pad_elem_assign(void) {
    return S_fused_elem_assign<true, index_kind::pad>();
}
extern "C" OP* Vesk_pp_fused_deref_const_elem_assign(void) {
    return S_fused_elem_assign<true, index_kind::constant>();
}

/* The element the fused push `first` (of any of the forms above) finds,
 * with its aelem left in `aelem`; null for any other op. */
static SV* S_fused_elem_of(const OP* first, const OP** aelem) {
    const auto pp = first->ppaddr;
    SV* sv;
    if (pp == Vesk_pp_fused_deref_glob_elem)
        sv = S_fused_elem_sv<true, index_kind::glob>(first);
    else if (pp == Vesk_pp_fused_deref_pad_elem)
        sv = S_fused_elem_sv<true, index_kind::pad>(first);
    else if (pp == Vesk_pp_fused_deref_const_elem)
        sv = S_fused_elem_sv<true, index_kind::constant>(first);
    else if (pp == Vesk_pp_fused_padav_glob_elem)
        sv = S_fused_elem_sv<false, index_kind::glob>(first);
    else if (pp == Vesk_pp_fused_padav_pad_elem)
        sv = S_fused_elem_sv<false, index_kind::pad>(first);
    else if (pp == Vesk_pp_fused_padav_const_elem)
        sv = S_fused_elem_sv<false, index_kind::constant>(first);
    else
        return nullptr;
    *aelem = first->type == OP_PADSV ? S_fused_elem_aelem<true>(first)
                                     : S_fused_elem_aelem<false>(first);
    return sv;
}

/* `$r->{KEY}[INDEX]`, `$_->[INDEX]`: an element by a constant index of the
 * array the reference on the stack refers to (no vivifying dereference
 * after it). The peephole optimiser gives the rv2av this body, which does
 * the dereference, the index's push and the aelem at once for an existing
 * element of an array without magic through a reference without
 * get-magic; anything else runs the ops one by one. */
template <bool IndexConst>
[[gnu::always_inline]] static inline OP* S_rv2av_elem(void) {
    const OP* const index = VK_op->next;
    const OP* const aelem = index->next;
    AV* const av = VK_UNLIKELY(VK_debug) ? nullptr : S_referenced_array(*VK_stack_sp);
    SV* const sv = av ? S_plain_array_elem(av, S_pushed_value<IndexConst>(index)) : nullptr;
    if (!sv || (SvGMAGICAL(sv) && !(aelem->flags & OPf_MOD)))
        return Vesk_pp_rv2av();
    *VK_stack_sp = sv;
    return S_continue_with(aelem->next);
}

extern "C" OP* Vesk_pp_fused_rv2av_const_elem(void) { return S_rv2av_elem<true>(); }
/* The same by a lexical index (`$m->[$i][$j]`). */
extern "C" OP* Vesk_pp_fused_rv2av_pad_elem(void) { return S_rv2av_elem<false>(); }

/* The existing element `$_[INDEX]` of the body below (at the glob's push
 * `glob`), its magic and its value not looked at (the undefined value
 * standing for a missing element included: neither defined nor a
 * reference), or null where the ops must run one by one. The peephole
 * optimiser gives the body only for an index that is a non-negative
 * integer. */
[[gnu::always_inline]] static inline SV* S_gv_deref_elem(const OP* glob) {
    SV* const gv = cSVOPx_sv(glob);
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 1) || !isGV_with_GP(gv) ||
        !GvGP((GV*)gv))
        return nullptr;
    AV* const av = GvAV((GV*)gv);
    const IV ix = SvIVX(cSVOPx_sv(glob->next->next));
    if (!av || SvTYPE(av) != SVt_PVAV || SvMAGICAL(av) ||
        VK_UNLIKELY(VK_curcop->hints & HINT_ARYBASE) || ix > AvFILLp(av))
        return nullptr;
    SV* const sv = AvARRAY(av)[ix];
    return sv && !(AvREIFY(av) && SvIS_FREED(sv)) ? sv : nullptr;
}

/* The element the body below pushes for `$_[INDEX]`: defined, without
 * get-magic (nothing to vivify); else null. */
[[gnu::always_inline]] static inline SV* S_gv_deref_elem_value(const OP* glob) {
    SV* const sv = S_gv_deref_elem(glob);
    return sv && !SvGMAGICAL(sv) && (SvOK(sv) || SvOKp(sv)) ? sv : nullptr;
}

/* `$_[INDEX]{...}`, `$_[INDEX][...]`: an element of a package array by a
 * constant index, which the op after it dereferences. The peephole
 * optimiser gives the glob's push this body, which pushes an existing
 * defined element of an existing array without magic, as the glob's
 * push, the array's, the index's and the aelem (which has then nothing to
 * vivify) do; anything else runs the ops one by one. */
extern "C" OP* Vesk_pp_fused_gv_deref_elem(void) {
    const OP* const glob = VK_op;
    SV* const sv = S_gv_deref_elem_value(glob);
    if (!sv)
        return Vesk_pp_gv();
    *++VK_stack_sp = sv;
    return S_continue_with(glob->next->next->next->next);
}

/* `$_[INDEX]{KEY}`, the element a reference to a hash and KEY a constant
 * (the runs of the two bodies above, the hash's element for modification
 * or for reading): the peephole optimiser gives the glob's push this body,
 * which does both runs in one step; anything else runs the first run's
 * body, which finds the same and goes on to the second's. */
template <deref_use Use>
[[gnu::always_inline]] static inline OP* S_gv_deref_helem(void) {
    const OP* const glob = VK_op;
    const OP* const rv2hv = glob->next->next->next->next;
    /* (a reference without get-magic is defined: the hash's test is the
     * element's too) */
    SV* const elem = S_gv_deref_elem(glob);
    SV* const sv = elem ? S_deref_helem_value<Use>(rv2hv, elem) : nullptr;
    if (!sv)
        return Vesk_pp_fused_gv_deref_elem();
    *++VK_stack_sp = sv;
    return S_continue_with(rv2hv->next->next->next);
}

extern "C" OP* Vesk_pp_fused_gv_deref_helem_lvalue(void) {
    return S_gv_deref_helem<deref_use::modify>();
}
extern "C" OP* Vesk_pp_fused_gv_deref_helem_rvalue(void) {
    return S_gv_deref_helem<deref_use::read>();
}

/* `local` of one hash value: a stash's glob has its slots localised, an
 * existing key is saved, a missing one deleted at scope exit. */
static void S_localize_helem(HV* hv, SV* keysv, HE* he, bool existed) {
    SV** const svp = &HeVAL(he);
    if (HvNAME(hv) && isGV_with_GP(*svp)) {
        Vesk_save_gp((GV*)*svp, !(VK_op->flags & OPf_SPECIAL));
    } else if (existed) {
        Vesk_save_helem_flags(hv, keysv, svp, (VK_op->flags & OPf_SPECIAL) ? 0 : 1);
    } else {
        Vesk_save_hdelete(hv, keysv);
    }
}

OP* Vesk_pp_helem(void) {
    dSP;
    SV* const keysv = POPs;
    SV* const container = POPs;
    PUTBACK;
    const bool lval = S_lvalue_use();
    const bool localizing = (VK_op->private_ & OPpLVAL_INTRO) != 0;
    const bool defer = (VK_op->private_ & OPpLVAL_DEFER) != 0;
    if (SvTYPE(container) != SVt_PVHV) {
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    HV* const hv = (HV*)container;
    /* A tied hash's element read for its value needs no element of its
     * own: its FETCH is called at once. */
    if (VK_UNLIKELY(SvRMAGICAL(hv)) && !lval && !localizing) {
        if (SV* const value = Vesk_magic_tied_fetch(hv, keysv)) {
            SPAGAIN;
            XPUSHs(value);
            RETURN;
        }
    }
    /* A shared key's hash is read from its record where the lookup needs it. */
    const U32 hash = 0;
    bool existed = true;
    if (localizing && S_can_preserve_existence(container, true))
        existed = Vesk_hv_common(hv, keysv, nullptr, 0, 0, HVa_EXISTS, nullptr, hash) != nullptr;
    HE* const he = (HE*)Vesk_hv_common(hv, keysv, nullptr, 0, 0, (lval && !defer) ? HVa_LVALUE : 0,
                                       nullptr, hash);
    SV* sv = he ? HeVAL(he) : &VK_sv_undef;
    if (lval) {
        if (!he || sv == &VK_sv_undef) {
            if (!defer)
                Vesk_die("Modification of non-creatable hash value attempted, subscript \"%-p\"",
                         (void*)keysv);
            sv = S_new_defelem(container, 0, keysv);
            SPAGAIN;
            XPUSHs(sv);
            RETURN;
        }
        if (localizing) {
            S_localize_helem(hv, keysv, he, existed);
            sv = HeVAL(he);
        } else if (VK_op->private_ & OPpDEREF) {
            Vesk_vivify_ref(sv, VK_op->private_ & OPpDEREF);
        }
    } else if (SvGMAGICAL(sv)) {
        sv = Vesk_sv_mortalcopy(sv);
    }
    SPAGAIN;
    XPUSHs(sv);
    RETURN;
}

/* Outside list context a slice yields its last value (undef when empty),
 * one slot above the mark. */
static inline SV** S_slice_scalar(SV** mark, SV** sp) {
    SV* const last = sp > mark ? *sp : &VK_sv_undef;
    mark[1] = last;
    return mark + 1;
}

OP* Vesk_pp_aslice(void) {
    dSP;
    SV* const container = POPs;
    const SSize_t markoff = POPMARK;
    const bool lval = S_lvalue_use();
    const bool localizing = (VK_op->private_ & OPpLVAL_INTRO) != 0;
    PUTBACK;
    if (SvTYPE(container) == SVt_PVAV) {
        AV* const av = (AV*)container;
        const IV base = S_array_base();
        const bool preserve = localizing && S_can_preserve_existence(container, false);
        if (lval && localizing) {
            IV max = -1;
            for (SSize_t i = markoff + 1; VK_stack_base + i <= VK_stack_sp; i++) {
                const IV e = SvIV(VK_stack_base[i]);
                if (e > max)
                    max = e;
            }
            if (max > AvMAX(av))
                Vesk_av_extend(av, (I32)max);
        }
        const SSize_t top = VK_stack_sp - VK_stack_base;
        for (SSize_t i = markoff + 1; i <= top; i++) {
            IV elem = (I32)SvIV(VK_stack_base[i]);
            if (elem > 0)
                elem -= base;
            const I32 idx = (I32)elem;
            const bool existed = preserve ? Vesk_av_exists(av, idx) : true;
            SV** const svp = Vesk_av_fetch(av, idx, lval);
            if (lval) {
                if (!svp || *svp == &VK_sv_undef)
                    Vesk_die("Modification of non-creatable array value attempted, subscript %d", (int)idx);
                if (localizing) {
                    if (existed)
                        Vesk_save_aelem_flags(av, idx, svp, 1);
                    else
                        Vesk_save_adelete(av, idx);
                }
            }
            VK_stack_base[i] = svp ? *svp : &VK_sv_undef;
        }
    }
    SPAGAIN;
    if (OP_GIMME(VK_op, Vesk_block_gimme()) != G_ARRAY)
        sp = S_slice_scalar(VK_stack_base + markoff, sp);
    RETURN;
}

/* The parts of `@a[$i, $j] = @a[$j, $i];` whose right side's mark is
 * `mark`: the pad slots of the two indices, and the array. */
struct element_swap {
    SV* const* i;
    SV* const* j;
    AV* av;
};

[[gnu::always_inline]] static inline element_swap S_element_swap_of(const OP* mark) {
    /* the right side's slice: its mark, its list's mark, the two
     * indices, the list, the array */
    const OP* const first = mark->next->next->next;
    const OP* const second = first->next;
    const OP* const avop = second->next->next;
    return {&VK_curpad[first->targ], &VK_curpad[second->targ], (AV*)VK_curpad[avop->targ]};
}

/* Whether a swap's array, and the state the swap runs in, are ones the
 * swap in line is for. */
[[gnu::always_inline]] static inline bool S_swap_array_plain(AV* av) {
    return !VK_UNLIKELY(VK_debug || VK_tainting || SvMAGICAL(av) || !AvREAL(av) ||
                        (VK_curcop->hints & HINT_ARYBASE));
}

/* The two elements of a plain array that two indices name swapped where
 * they live: false, with nothing done, unless both indices are plain
 * integers naming elements within the array and both elements are plain
 * integers nothing but their value describes. */
[[gnu::always_inline]] static inline bool S_swap_values(AV* av, SV* i, SV* j) {
    if (((SvFLAGS(i) | SvFLAGS(j)) & (SVs_MAGICAL | SVf_ROK | SVf_IVisUV)) ||
        !(SvFLAGS(i) & SvFLAGS(j) & SVf_IOK))
        return false;
    const IV a = SvIVX(i);
    const IV b = SvIVX(j);
    if (a < 0 || b < 0 || a > AvFILLp(av) || b > AvFILLp(av))
        return false;
    SV* const x = AvARRAY(av)[a];
    SV* const y = AvARRAY(av)[b];
    /* a plain integer: of the integer type, with nothing but that value */
    constexpr U32 kind = SVTYPEMASK | SVs_MAGICAL | SVs_OBJECT | SVf_THINKFIRST | SVf_ROK |
                         SVf_POK | SVp_POK | SVf_NOK | SVp_NOK | SVf_IOK | SVp_IOK | SVf_IVisUV;
    constexpr U32 plain = SVt_IV | SVf_IOK | SVp_IOK;
    if (!x || !y || (SvFLAGS(x) & kind) != plain || (SvFLAGS(y) & kind) != plain)
        return false;
    const IV t = SvIVX(x);
    SvIV_set(x, SvIVX(y));
    SvIV_set(y, t);
    return true;
}

/* The op after the swap whose right side's mark is `mark`. */
extern "C" const OP* Vesk_element_swap_next(const OP* mark) {
    /* past the right side (its mark, its list's mark, the two indices,
     * the list, the array, the slice), the left side (the same) and the
     * assignment */
    const OP* o = mark;
#pragma GCC unroll 17
    for (int n = 0; n < 17; n++)
        o = o->next;
    return o;
}

/* `@a[$i, $j] = @a[$j, $i];` in void context, @a a lexical array: the
 * peephole optimiser gives the right side's mark this body. Where both
 * indices are plain integers naming elements within the array and both
 * elements are plain integers nothing but their value describes, the
 * assignment comes to the two values changing places in the same
 * scalars, which is what it leaves; anything else (magic, other values,
 * an index past the end, `$[`, taint, tracing) runs the ops one by one. */
extern "C" OP* Vesk_pp_fused_element_swap(void) {
    const element_swap swap = S_element_swap_of(VK_op);
    if (!S_swap_array_plain(swap.av) || !S_swap_values(swap.av, *swap.i, *swap.j))
        return Vesk_pp_pushmark();
    return (OP*)Vesk_element_swap_next(VK_op);
}

/* The element an index names in a plain array, as Vesk_av_fetch finds
 * it; null where the fetch has more to do (magic, a negative index, past
 * the end, a hole). */
static inline SV** S_plain_elem_slot(AV* av, I32 idx) {
    if (SvRMAGICAL(av) || idx < 0 || idx > AvFILLp(av))
        return nullptr;
    SV** const svp = &AvARRAY(av)[idx];
    SV* const sv = *svp;
    if (!sv || sv == &VK_sv_undef || (AvREIFY(av) && SvIS_FREED(sv)))
        return nullptr;
    return svp;
}

/* `@lexical[first .. last]` where the range is the whole subscript: the
 * range hands over its integer ends instead of pushing a new value per
 * index, and the slice fetches the elements as Vesk_pp_aslice does for
 * those indices (the same index conversion, fetch, lvalue check and
 * scalar-context result).
 *
 * Vesk_aslice_range_shape tells whether the ops after the range's `flop`
 * are of that shape: a lexical array and the slice, each with its
 * standard body, neither a `local` one. Vesk_aslice_range_take, with
 * VK_op at the flop of a range of that shape, takes the elements and
 * returns the op after the slice; or null, having done nothing, when the
 * slice has more subscripts. Vesk_aslice_range does both, and is null as
 * well for ops traced for debugging. */
OP* Vesk_aslice_range_take(IV first, IV last);
bool Vesk_reverse_of_stack(const OP* o);

bool Vesk_aslice_range_shape(const OP* flop) {
    const OP* const container = flop->next;
    if (!container || container->type != OP_PADAV || container->ppaddr != Vesk_pp_padav ||
        (container->private_ & OPpLVAL_INTRO) || !(container->flags & OPf_REF))
        return false;
    const OP* const slice = container->next;
    return slice && slice->type == OP_ASLICE && slice->ppaddr == Vesk_pp_aslice &&
           !(slice->private_ & OPpLVAL_INTRO);
}

/* What the take below may do after the slice as well: nothing, the
 * reverse of the slice's list, or the list assignment to the slice. */
enum class slice_next { NOTHING, REVERSE, ASSIGN };

/* Whether the slice of that shape is in list context by its own flags
 * and its list goes to a reverse of it alone (see Vesk_reverse_of_stack)
 * when the reverse's mark is the slice's. */
bool Vesk_aslice_range_reversed_shape(const OP* flop) {
    const OP* const slice = flop->next->next;
    return (slice->flags & OPf_WANT) == OPf_WANT_LIST && slice->next &&
           Vesk_reverse_of_stack(slice->next);
}

/* Whether the slice of that shape is the left side of a list assignment
 * with its standard body, in void context by its own flags, whose two
 * sides may share values: the assignment of numbers S_assign_bare_numbers
 * makes may be made by the slice. */
bool Vesk_aslice_range_assigned_shape(const OP* flop) {
    const OP* const slice = flop->next->next;
    const OP* const assign = slice->next;
    return (slice->flags & OPf_WANT) == OPf_WANT_LIST && assign &&
           assign->type == OP_AASSIGN && assign->ppaddr == Vesk_pp_aassign &&
           (assign->private_ & OPpASSIGN_COMMON) && (assign->flags & OPf_WANT) == OPf_WANT_VOID;
}

OP* Vesk_aslice_range(IV first, IV last) {
    if (VK_debug || !Vesk_aslice_range_shape(VK_op))
        return nullptr;
    return Vesk_aslice_range_take(first, last);
}

/* The list assignment after a range slice that is its whole left side
 * (see Vesk_aslice_range_assigned_shape), made as Vesk_pp_aassign makes
 * it when its values are all bare numbers: the op after it, or the
 * assignment itself, with the stack and marks as they were, for the
 * assignment to make. */
static OP* S_assign_to_range_slice(OP* assign, SSize_t markoff) {
    if (TOPMARK != markoff)
        return assign;
    const SSize_t lastlelem_off = VK_stack_sp - VK_stack_base;
    const SSize_t firstlelem_off = markoff + 1;
    const SSize_t firstrelem_off = VK_markstack_ptr[-1] + 1;
    const SSize_t lastrelem_off = firstlelem_off - 1;
    if (S_values_safe_from_target(lastlelem_off, firstlelem_off, firstrelem_off, lastrelem_off) ||
        !S_assign_bare_numbers(firstlelem_off, lastlelem_off, firstrelem_off, lastrelem_off))
        return assign;
    VK_markstack_ptr -= 2;
    VK_delaymagic = 0;
    VK_stack_sp = VK_stack_base + firstrelem_off - 1;
    return assign->next;
}

/* With `Next` REVERSE, the reverse after the slice is done too, while its
 * mark is the slice's: the elements go on the stack last first, and the
 * op after the reverse is next. With ASSIGN, the assignment to the slice
 * is made too where S_assign_to_range_slice can make it. */
template <slice_next Next>
static OP* S_aslice_range_take(IV first, IV last) {
    const OP* const container = VK_op->next;
    OP* const slice = container->next;
    if (TOPMARK != VK_stack_sp - VK_stack_base)
        return nullptr;
    const SSize_t count = last < first ? 0 : (SSize_t)((UV)last - (UV)first + 1);
    AV* const av = (AV*)PAD_SV(container->targ);
    VK_op = slice;
    const SSize_t markoff = POPMARK;
    const bool reversed = Next == slice_next::REVERSE && TOPMARK == markoff;
    const bool lval = S_lvalue_use();
    const IV base = S_array_base();
    dSP;
    EXTEND(sp, count);
    SSize_t k = 0;
    /* Within a plain array: the elements themselves until a hole. */
    if (base == 0 && !SvRMAGICAL(av) && first >= 0 && last <= AvFILLp(av)) {
        SV** const ary = AvARRAY(av) + first;
        const bool reify = AvREIFY(av) != 0;
        if (reversed) {
            /* all of them or none: a hole leaves the list to the way below */
            SV** const top = sp + count;
            for (; k < count; k++) {
                SV* const sv = ary[k];
                if (!sv || sv == &VK_sv_undef || (reify && SvIS_FREED(sv)))
                    break;
                top[-k] = sv;
            }
            if (k == count) {
                VK_stack_sp = top;
                (void)POPMARK;
                return slice->next->next;
            }
            k = 0;
        } else {
            for (; k < count; k++) {
                SV* const sv = ary[k];
                if (!sv || sv == &VK_sv_undef || (reify && SvIS_FREED(sv)))
                    break;
                *++sp = sv;
            }
        }
    }
    PUTBACK;
    for (; k < count; k++) {
        IV elem = (I32)(IV)((UV)first + (UV)k);
        if (elem > 0)
            elem -= base;
        const I32 idx = (I32)elem;
        SV** svp = S_plain_elem_slot(av, idx);
        if (!svp) {
            svp = Vesk_av_fetch(av, idx, lval);
            if (lval && (!svp || *svp == &VK_sv_undef))
                Vesk_die("Modification of non-creatable array value attempted, subscript %d", (int)idx);
        }
        *++VK_stack_sp = svp ? *svp : &VK_sv_undef;
    }
    if (reversed) {
        (void)POPMARK;
        std::reverse(VK_stack_base + markoff + 1, VK_stack_sp + 1);
        return slice->next->next;
    }
    if constexpr (Next == slice_next::ASSIGN)
        return S_assign_to_range_slice(slice->next, markoff);
    if (OP_GIMME(slice, Vesk_block_gimme()) != G_ARRAY)
        VK_stack_sp = S_slice_scalar(VK_stack_base + markoff, VK_stack_sp);
    return slice->next;
}

OP* Vesk_aslice_range_take(IV first, IV last) {
    return S_aslice_range_take<slice_next::NOTHING>(first, last);
}
OP* Vesk_aslice_range_take_reversed(IV first, IV last) {
    return S_aslice_range_take<slice_next::REVERSE>(first, last);
}
OP* Vesk_aslice_range_take_assigned(IV first, IV last) {
    return S_aslice_range_take<slice_next::ASSIGN>(first, last);
}

/* `@a[first .. last] = reverse @a[first .. last]` on a lexical array
 * without magic whose elements there are all plain integers, each to
 * take what S_assign_bare_numbers would give it: the values are read last
 * first into a local table, then written in order, which is what the two
 * slices and the assignment make of them (one value held twice ends with
 * the later write). False, having changed nothing, for anything else. */
bool Vesk_aslice_reverse_assign(AV* av, IV first, IV last) {
    if (VK_tainting || SvRMAGICAL(av) || AvREIFY(av) || S_array_base() != 0 || first < 0 ||
        last < first || last > AvFILLp(av) || last - first >= BARE_SWAP_MAX)
        return false;
    const SSize_t n = (SSize_t)(last - first + 1);
    SV** const ary = AvARRAY(av) + first;
    IV ivs[BARE_SWAP_MAX];
    /* The most common way first: signed integers with no other flag,
     * whose flags each copy leaves as they are. */
    constexpr U32 plain_iv = SVt_IV | SVf_IOK | SVp_IOK;
    SSize_t k = 0;
    for (; k < n; k++) {
        SV* const sv = ary[n - 1 - k];
        if (!sv || SvFLAGS(sv) != plain_iv)
            break;
        ivs[k] = SvIVX(sv);
    }
    if (k == n) {
        for (SSize_t i = 0; i < n; i++)
            SvIV_set(ary[i], ivs[i]);
        VK_tainted = false;
        return true;
    }
    U32 unsigned_bits[BARE_SWAP_MAX];
    for (SSize_t i = 0; i < n; i++) {
        SV* const sv = ary[n - 1 - i];
        if (!sv)
            return false;
        const U32 f = SvFLAGS(sv);
        if ((f & (SVTYPEMASK | SVf_IOK | SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK)) !=
            (SVt_IV | SVf_IOK))
            return false;
        ivs[i] = SvIVX(sv);
        unsigned_bits[i] = f & SVf_IVisUV;
    }
    for (SSize_t i = 0; i < n; i++) {
        SV* const target = ary[i];
        SvIV_set(target, ivs[i]);
        SvFLAGS(target) = (SvFLAGS(target) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_IOK |
                          SVp_IOK | unsigned_bits[i];
    }
    VK_tainted = false;
    return true;
}

OP* Vesk_pp_hslice(void) {
    dSP;
    SV* const container = POPs;
    const SSize_t markoff = POPMARK;
    const bool lval = S_lvalue_use();
    const bool localizing = (VK_op->private_ & OPpLVAL_INTRO) != 0;
    PUTBACK;
    if (SvTYPE(container) == SVt_PVHV) {
        HV* const hv = (HV*)container;
        const bool preserve = localizing && S_can_preserve_existence(container, true);
        const SSize_t top = VK_stack_sp - VK_stack_base;
        for (SSize_t i = markoff + 1; i <= top; i++) {
            SV* const keysv = VK_stack_base[i];
            const bool existed =
                preserve ? Vesk_hv_common(hv, keysv, nullptr, 0, 0, HVa_EXISTS, nullptr, 0) != nullptr : true;
            HE* const he = (HE*)Vesk_hv_common(hv, keysv, nullptr, 0, 0, lval ? HVa_LVALUE : 0, nullptr, 0);
            SV* sv = he ? HeVAL(he) : &VK_sv_undef;
            if (lval) {
                if (!he || sv == &VK_sv_undef)
                    Vesk_die("Modification of non-creatable hash value attempted, subscript \"%-p\"",
                             (void*)keysv);
                if (localizing) {
                    S_localize_helem(hv, keysv, he, existed);
                    sv = HeVAL(he);
                }
            }
            VK_stack_base[i] = sv;
        }
    }
    SPAGAIN;
    if (OP_GIMME(VK_op, Vesk_block_gimme()) != G_ARRAY)
        sp = S_slice_scalar(VK_stack_base + markoff, sp);
    RETURN;
}

OP* Vesk_pp_lslice(void) {
    dSP;
    SV** const lastrelem = sp;
    SV** const firstrelem = VK_stack_base + POPMARK + 1;
    SV** const firstlelem = VK_stack_base + POPMARK + 1;
    SV** const lastlelem = firstrelem - 1;
    const I32 n = (I32)(lastrelem - lastlelem);
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    PUTBACK;
    const IV base = S_array_base();
    /* The picked value of one index, or null when it picks nothing. */
    auto pick = [&](SV* indexsv) -> SV* {
        IV ix = (I32)SvIV(indexsv);
        if (ix < 0)
            ix += n;
        else
            ix -= base;
        if (ix < 0 || ix >= n)
            return nullptr;
        return firstrelem[ix];
    };
    if (gimme != G_ARRAY) {
        SV* const v = lastlelem >= firstlelem ? pick(*lastlelem) : nullptr;
        *firstlelem = v ? v : &VK_sv_undef;
        VK_stack_sp = firstlelem;
        return NORMAL;
    }
    if (n == 0) {
        VK_stack_sp = firstlelem - 1;
        return NORMAL;
    }
    bool any = false;
    for (SV** lelem = firstlelem; lelem <= lastlelem; lelem++) {
        SV* const v = pick(*lelem);
        if (v)
            any = true;
        *lelem = v ? v : &VK_sv_undef;
    }
    VK_stack_sp = any ? lastlelem : firstlelem - 1;
    return NORMAL;
}


/* ====================================================================== */
/* Arithmetic and comparison                                              */
/* ====================================================================== */
#include <cmath>
#include <cctype>

/* Numeric operators keep integers exact: when both operands are (or can
 * be made by the integer probe) exact 64-bit integers, signed or unsigned,
 * the result is computed on unsigned magnitudes with a sign and stored as
 * an integer; only operands that are not integers, or a result that does
 * not fit, go to doubles. The right operand is converted before the left
 * one, so conversion warnings name it first. */

/* Hint bit of the locale pragma. */
static constexpr U32 HINT_LOCALE_CMP = 4;

/* 2**53: up to here every integer is exact as a double, so a division of
 * smaller operands loses nothing by going through doubles. */
static constexpr UV UV_EXACT_IN_NV = UV(1) << 53;
/* 2**63, the magnitude of the most negative integer. */
static constexpr UV UV_IV_MIN_MAG = UV(1) << 63;
/* 2**64 as a double: the range of unsigned magnitudes. */
static constexpr NV NV_UV_RANGE = 18446744073709551616.0;
/* Products are split into 32-bit halves to detect overflow. */
static constexpr unsigned HALF_BITS = 32;
static constexpr UV LOW_HALF = (UV(1) << HALF_BITS) - 1;
/* The bit budget of an integer power: power × bit length <= 64. */
static constexpr unsigned UV_BITS = 64;

/* The overload step of a binary operator: when an operand is an
 * overloaded object and a method answers, the answer replaces both
 * operands (copied into the target when `has_targ` and the op assigns or
 * its target is a lexical) and the body is done. */
static bool S_amagic_bin_slow(int slot, bool has_targ) {
    SV** sp = VK_stack_sp;
    SV* const right = sp[0];
    SV* const left = sp[-1];
    if (!(SvAMAGIC(left) || SvAMAGIC(right)))
        return false;
    const bool stacked = (VK_op->flags & OPf_STACKED) != 0;
    SV* const r = Vesk_amagic_call(left, right, slot, has_targ && stacked ? AMGf_ASSIGN : 0);
    if (!r)
        return false;
    sp = VK_stack_sp - 1;
    if (has_targ) {
        SV* const targ = stacked ? left : PAD_SV(VK_op->targ);
        if (stacked || SvPADMY(targ)) {
            Vesk_sv_setsv_flags(targ, r, SV_OPT_ASSIGN);
            SvSETMAGIC(targ);
            *sp = targ;
            VK_stack_sp = sp;
            return true;
        }
    }
    *sp = r;
    VK_stack_sp = sp;
    return true;
}
static inline bool S_amagic_bin(SV* left, SV* right, int slot, bool has_targ) {
    if (VK_LIKELY(!((SvFLAGS(left) | SvFLAGS(right)) & SVf_ROK)))
        return false;
    return S_amagic_bin_slow(slot, has_targ);
}
bool Vesk_try_amagic_bin(int slot, bool has_targ) {
    return S_amagic_bin(VK_stack_sp[-1], VK_stack_sp[0], slot, has_targ);
}

/* The unary overload step: the answer replaces the operand (through the
 * target when it is a lexical). */
bool Vesk_try_amagic_unary(int slot, bool has_targ) {
    SV** const sp = VK_stack_sp;
    SV* const operand = *sp;
    if (!SvAMAGIC(operand))
        return false;
    SV* const r = Vesk_amagic_call(operand, &VK_sv_undef, slot, (AMGf_NORIGHT | AMGf_UNARY));
    if (!r)
        return false;
    if (has_targ) {
        SV* const targ = PAD_SV(VK_op->targ);
        if (SvPADMY(targ)) {
            Vesk_sv_setsv_flags(targ, r, SV_OPT_ASSIGN);
            SvSETMAGIC(targ);
            *sp = targ;
            return true;
        }
    }
    *sp = r;
    return true;
}

/* The overloaded "<>" of an object read from (readline) or globbed: the
 * answer goes into the op's target (the value under the operands with
 * OPf_STACKED), which becomes the result. `below` is the stack slot under
 * the operands, which the caller has taken off already. */
bool Vesk_try_amagic_iter(SV* operand, SV** below) {
    if (!SvAMAGIC(operand))
        return false;
    const SSize_t at = below - VK_stack_base;
    SV* const r = Vesk_amagic_call(operand, &VK_sv_undef, AMG_ITER, (AMGf_NORIGHT | AMGf_UNARY));
    if (!r)
        return false;
    SV** sp = VK_stack_base + at;
    SV* const targ = (VK_op->flags & OPf_STACKED) ? *sp-- : PAD_SV(VK_op->targ);
    Vesk_sv_setsv_flags(targ, r, SV_OPT_ASSIGN);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    VK_stack_sp = sp;
    return true;
}

/* A reference used as a number stands for its overloaded numeric value
 * or its referent's address. */
static inline SV* S_num(SV* sv) {
    return VK_UNLIKELY(SvROK(sv)) ? Vesk_sv_2num(sv) : sv;
}

/* The integer probe: a number or string not yet tried as an integer gets
 * its integer form computed (and cached); SVf_IOK then says it is exact. */
static constexpr NV NV_EXACT_INT = 9007199254740992.0;

/* The integer probe of a plain double (the usual operand of floating-point
 * code), done here where it is decided at once, with the cache sv_2iv
 * would leave: the truncated integer, SVp_IOK, and SVf_IOK for a whole
 * number within 2**53. A double that is not a whole number is within
 * 2**52, so one conversion decides it; nan, infinities, doubles outside
 * the integer range and whole numbers beyond 2**53 are left to the
 * general probe (false, nothing written). `f` is the value's flags. */
[[gnu::always_inline]] static inline bool S_probe_nv(SV* sv, U32 f, bool* whole) {
    const NV nv = SvNVX(sv);
#if defined(__x86_64__)
    /* The conversion gives IV_MIN for nan and for doubles out of range:
     * the one IV whose predecessor overflows, tested on the flags (a
     * compare with IV_MIN itself would take a register for it). */
    IV iv;
    bool out_of_range;
    asm("cvttsd2si %2, %0\n\tcmp $1, %0" : "=r"(iv), "=@cco"(out_of_range) : "x"(nv) : "cc");
    if (VK_UNLIKELY(out_of_range))
        return false;
#else
    if (!(std::fabs(nv) < NV_EXACT_INT))
        return false;
    const IV iv = IV(nv);
#endif
    const bool w = NV(iv) == nv;
    if (w && !(std::fabs(nv) < NV_EXACT_INT))
        return false;
    SvIV_set(sv, iv);
    SvFLAGS(sv) = f | (w ? (SVp_IOK | SVf_IOK) : SVp_IOK);
    *whole = w;
    return true;
}

/* Whether a value is a plain double never probed for an integer: no
 * magic, no reference, no string, a body with room for the integer (a
 * PVNV or a PVMG, the two types that differ only in their lowest bit). */
static_assert((SVt_PVNV & ~1) == SVt_PVNV && SVt_PVMG == (SVt_PVNV | 1));
[[gnu::always_inline]] static inline bool S_plain_nv(U32 f) {
    return (f & (SVf_NOK | SVp_IOK | SVf_POK | SVp_POK | SVs_GMG | SVf_THINKFIRST |
                 (SVTYPEMASK & ~1))) == (SVf_NOK | SVt_PVNV);
}

static inline bool S_iv_please(SV* sv) {
    if (!SvIOKp(sv) && (SvFLAGS(sv) & (SVf_NOK | SVf_POK))) {
        bool whole;
        if (!(S_plain_nv(SvFLAGS(sv)) && S_probe_nv(sv, SvFLAGS(sv), &whole)))
            (void)Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC);
    }
    return SvIOK(sv);
}

/* A value the integer probe has found a double that is not a whole
 * number (never a plain double not probed yet, which has no integer
 * flag). */
[[gnu::always_inline]] static inline bool S_probed_not_int(U32 f) {
    return (f & (SVf_NOK | SVp_IOK | SVf_IOK | SVs_GMG | SVf_ROK)) == (SVf_NOK | SVp_IOK);
}

/* Whether a plain value reads as a double that is not a whole number by
 * the integer probe (run here if it has not been yet). */
[[gnu::always_inline]] static inline bool S_nv_not_int(SV* sv) {
    const U32 f = SvFLAGS(sv);
    bool whole;
    if (S_plain_nv(f))
        return S_probe_nv(sv, f, &whole) && !whole;
    return S_probed_not_int(f);
}

/* Whether a binary op on these operands goes straight to its double path,
 * probing them exactly as the general path would: the right operand is
 * probed first, and the left one only when the right is an integer. */
[[gnu::always_inline]] static inline bool S_double_operands(SV* left, SV* right) {
    if (S_nv_not_int(right))
        return (SvFLAGS(left) & (SVf_NOK | SVs_GMG | SVf_ROK)) == SVf_NOK;
    return (SvFLAGS(right) & (SVf_IOK | SVs_GMG)) == SVf_IOK && S_nv_not_int(left);
}

/* Both operands plain signed integers. */
[[gnu::always_inline]] static inline bool S_iv_operands(SV* left, SV* right) {
    return ((SvFLAGS(left) & SvFLAGS(right)) & SVf_IOK) &&
           !((SvFLAGS(left) | SvFLAGS(right)) & SVf_IVisUV);
}

/* Both operands plain signed integers once S_double_operands has probed
 * them (a double that is a whole number): the general path's integer
 * probe finds the same and takes its integer path. */
[[gnu::always_inline]] static inline bool S_probed_iv_operands(SV* left, SV* right) {
    return S_iv_operands(left, right) && !((SvFLAGS(left) | SvFLAGS(right)) & SVs_GMG);
}

/* Signed magnitude of an exact integer operand. */
static inline UV S_magnitude(SV* sv, bool* neg) {
    if (SvIsUV(sv)) {
        *neg = false;
        return SvUVX(sv);
    }
    const IV iv = SvIVX(sv);
    *neg = iv < 0;
    return iv < 0 ? UV(0) - (UV)iv : (UV)iv;
}

/* The result rule of the integer paths. */
static inline void S_set_signed_magnitude(SV* targ, UV m, bool neg) {
    if (!neg)
        Vesk_sv_setuv(targ, m);
    else if (m <= UV_IV_MIN_MAG)
        Vesk_sv_setiv(targ, (IV)(UV(0) - m));
    else
        Vesk_sv_setnv(targ, -(NV)m);
}

[[gnu::always_inline]] static inline SV* S_binop_targ(SV* left) {
    return (VK_op->flags & OPf_STACKED) ? left : PAD_SV(VK_op->targ);
}

/* The end of every binary arithmetic body: the target, set-magic run,
 * replaces both operands. */
[[gnu::always_inline]] static inline OP* S_binop_done(SV* targ) {
    SvSETMAGIC(targ);
    SV** const sp = VK_stack_sp - 1;
    *sp = targ;
    VK_stack_sp = sp;
    return NORMAL;
}

/* Whether an assignment +=/-= reads its left operand: not when it is an
 * undefined plain variable, which counts as 0 without a warning. */
static inline bool S_use_left(SV* left) {
    return SvOK(left) || SvOKp(left) || SvGMAGICAL(left) || !(VK_op->flags & OPf_STACKED);
}

[[gnu::noinline]] static OP* S_add_subtract_slow(bool subtract) {
    SV* const rawright = VK_stack_sp[0];
    SV* const rawleft = VK_stack_sp[-1];
    if (S_amagic_bin(rawleft, rawright, subtract ? AMG_SUBTRACT : AMG_ADD, true))
        return NORMAL;
    SV* const targ = S_binop_targ(rawleft);
    const bool useleft = S_use_left(rawleft);
    SV* const left = useleft ? S_num(rawleft) : rawleft;
    SV* const right = S_num(rawright);
    if (S_iv_please(right)) {
        UV a = 0;
        bool aneg = false;
        bool ok = true;
        if (useleft) {
            if (S_iv_please(left))
                a = S_magnitude(left, &aneg);
            else
                ok = false;
        }
        if (ok) {
            /* Subtraction adds the right operand with its sign reversed. */
            bool rneg;
            const UV b = S_magnitude(right, &rneg);
            if (subtract)
                rneg = !rneg;
            UV r;
            bool resneg;
            bool overflow = false;
            if (aneg == rneg) {
                r = a + b;
                resneg = aneg;
                overflow = r < a;
            } else if (a >= b) {
                r = a - b;
                resneg = aneg;
            } else {
                r = b - a;
                resneg = rneg;
            }
            if (!overflow) {
                S_set_signed_magnitude(targ, r, resneg && r != 0);
                return S_binop_done(targ);
            }
        }
    }
    const NV r = SvNV(right);
    NV result;
    if (useleft) {
        const NV l = SvNV(left);
        result = subtract ? l - r : l + r;
    } else {
        result = subtract ? -r : r;
    }
    Vesk_sv_setnv(targ, result);
    return S_binop_done(targ);
}

/* The inline ends of the arithmetic bodies: a result goes straight into
 * a target that is a plain scalar with the slot for it, no magic, no
 * string offset and no taint mode, and replaces both operands. Anything
 * else leaves the body to its general path, which writes the target
 * through the value unit. */
static constexpr U32 TARG_NOT_PLAIN = SVf_THINKFIRST | SVs_MAGICAL | SVf_OOK;

/* (the type and the flags that rule a target out, tested together; a
 * PVNV first, the usual target, which has held integers too) */
[[gnu::always_inline]] static inline bool S_nv_targ_ready(SV* targ) {
    const U32 f = SvFLAGS(targ) & (TARG_NOT_PLAIN | SVTYPEMASK);
    return (f == SVt_PVNV || f == SVt_NV) && !VK_tainting;
}

[[gnu::always_inline]] static inline bool S_iv_targ_ready(SV* targ) {
    const U32 f = SvFLAGS(targ) & (TARG_NOT_PLAIN | SVTYPEMASK);
    return (f == SVt_IV || f - SVt_PVIV <= U32(SVt_PVMG - SVt_PVIV)) && !VK_tainting;
}

/* The result in `targ`, its flags made the result's alone. */
[[gnu::always_inline]] static inline void S_set_nv_result(SV* targ, NV v) {
    SvNV_set(targ, v);
    SvFLAGS(targ) = (SvFLAGS(targ) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_NOK | SVp_NOK;
}
[[gnu::always_inline]] static inline void S_set_iv_result(SV* targ, IV v) {
    SvIV_set(targ, v);
    SvFLAGS(targ) = (SvFLAGS(targ) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_IOK | SVp_IOK;
}

/* The target replaces both operands. */
[[gnu::always_inline]] static inline OP* S_replace_operands(SV* targ) {
    SV** const sp = VK_stack_sp - 1;
    *sp = targ;
    VK_stack_sp = sp;
    return NORMAL;
}

[[gnu::always_inline]] static inline OP* S_put_nv(SV* targ, NV v) {
    S_set_nv_result(targ, v);
    return S_replace_operands(targ);
}

/* S_double_operands, probing as it does, and both operands holding their
 * double already (the double path may take an integer operand, whose
 * double the general path computes and caches): where the right operand
 * is not a whole number it holds its double, and the left one must; where
 * the left one is not, the right one must. */
[[gnu::always_inline]] static inline bool S_cached_double_operands(SV* left, SV* right) {
    if (S_nv_not_int(right))
        return (SvFLAGS(left) & (SVf_NOK | SVs_GMG | SVf_ROK)) == SVf_NOK;
    return (SvFLAGS(right) & (SVf_IOK | SVs_GMG)) == SVf_IOK && S_nv_not_int(left) &&
           (SvFLAGS(right) & SVf_NOK);
}

/* Whether two signed integers are both within [-2**53, 2**53), where
 * their doubles are exact: each moved up by 2**53 lands below 2**54, so
 * one test of the two or-ed decides it (2**53 itself is left to the
 * general path, which takes the quotient in doubles too). */
static inline bool S_both_exact_in_nv(IV a, IV b) {
    return (((UV)a + UV_EXACT_IN_NV) | ((UV)b + UV_EXACT_IN_NV)) < 2 * UV_EXACT_IN_NV;
}

/* S_int_as_double of a value (with the flags `f`) that has passed its
 * first test already. */
[[gnu::always_inline]] static inline bool S_plain_int_as_double(SV* sv, U32 f, NV* nv) {
    /* the double cached already (a constant's too), as the call returns it */
    if (f & SVp_NOK) {
        *nv = SvNVX(sv);
        return true;
    }
    if (f & SVf_THINKFIRST)
        return false;
    *nv = NV(SvIVX(sv));
    SvNV_set(sv, *nv);
    SvFLAGS(sv) = f | (SVf_NOK | SVp_NOK);
    return true;
}

/* The double of a plain signed integer within 2**53 into `nv`, cached in
 * the value as Vesk_sv_2nv does (an exact double is public) when it has
 * the slot for it already. False for a value the conversion would
 * upgrade or treat first (magic, a reference, a read-only value without
 * its double yet): the general path converts it, once, and the operand
 * with a call in it would cost every quotient a stack frame. */
[[gnu::always_inline]] static inline bool S_int_as_double(SV* sv, NV* nv) {
    const U32 f = SvFLAGS(sv);
    /* no get magic, no reference, a PVNV or a PVMG (see S_plain_nv) */
    if ((f & (SVs_GMG | SVf_ROK | SVf_FAKE | (SVTYPEMASK & ~1))) == SVt_PVNV)
        return S_plain_int_as_double(sv, f, nv);
    /* a value of the bare number type with its double cached (an integer
     * constant once converted), which the conversion returns as it is */
    if ((f & (SVs_GMG | SVf_ROK | SVf_FAKE | SVTYPEMASK | SVp_NOK)) == (SVt_NV | SVp_NOK)) {
        *nv = SvNVX(sv);
        return true;
    }
    return false;
}

/* A plain signed integer within 2**53 as a double, by S_int_as_double. */
[[gnu::always_inline]] static inline bool S_exact_int_as_double(SV* sv, NV* nv) {
    return (SvFLAGS(sv) & (SVf_IOK | SVf_IVisUV)) == SVf_IOK &&
           S_both_exact_in_nv(SvIVX(sv), 0) && S_int_as_double(sv, nv);
}

/* The double path of S_double_operands where S_cached_double_operands
 * (which has probed the operands) found one without its double: a plain
 * integer beside a double that is not a whole number, the integer's
 * double computed and cached as the general path's conversion does. */
[[gnu::always_inline]] static inline bool S_mixed_double_operands(SV* left, SV* right, NV* l,
                                                                  NV* r) {
    if (S_probed_not_int(SvFLAGS(right))) {
        *r = SvNVX(right);
        return S_exact_int_as_double(left, l);
    }
    if (!S_probed_not_int(SvFLAGS(left)) || !S_exact_int_as_double(right, r))
        return false;
    *l = SvNVX(left);
    return true;
}

/* A further test a result's kind (an integer or not) may have to pass
 * before it goes in the target; this one passes all. */
static constexpr auto ANY_RESULT = [](bool) { return true; };

/* Plain signed integers without overflow, or plain doubles, into a ready
 * target that takes the result (`takes`, given whether it is an integer):
 * true once the result is there. False leaves the operator to its general
 * path, the operands probed as that path would probe them. */
template <typename IvOp, typename NvOp, typename Takes>
[[gnu::always_inline]] static inline bool S_arith_into(SV* left, SV* right, SV* targ, IvOp ivop,
                                                       NvOp nvop, Takes takes) {
    if (!S_iv_operands(left, right)) {
        if (S_cached_double_operands(left, right)) {
            if (!S_nv_targ_ready(targ) || !takes(false))
                return false;
            S_set_nv_result(targ, nvop(SvNVX(left), SvNVX(right)));
            return true;
        }
        if (!S_probed_iv_operands(left, right))
            return false;
    }
    IV r;
    if (ivop(SvIVX(left), SvIVX(right), &r) || !S_iv_targ_ready(targ) || !takes(true))
        return false;
    S_set_iv_result(targ, r);
    return true;
}

/* The inline arithmetic on the two operands on the stack; else the
 * general path. */
template <typename IvOp, typename NvOp>
[[gnu::always_inline]] static inline OP* S_arith_fast(IvOp ivop, NvOp nvop, OP* (*general)(void)) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    SV* const targ = S_binop_targ(left);
    if (S_arith_into(left, right, targ, ivop, nvop, ANY_RESULT))
        return S_replace_operands(targ);
    return general();
}

/* The first step of an operator's general path, entered from its inline
 * way once that has probed the operands: an integer beside a double that
 * is not a whole number (a sum's first pass through a loop of doubles)
 * takes the double path here, with no conversion call, when the target
 * is ready for it and the quotient's divisor is not zero. */
template <typename NvOp>
[[gnu::always_inline]] static inline bool S_mixed_done(NvOp nvop) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    SV* const targ = S_binop_targ(left);
    NV l, r;
    if (!S_mixed_double_operands(left, right, &l, &r) || r == 0.0 || !S_nv_targ_ready(targ))
        return false;
    S_set_nv_result(targ, nvop(l, r));
    S_replace_operands(targ);
    return true;
}

[[gnu::noinline]] static OP* S_add_general(void) {
    if (S_mixed_done([](NV l, NV r) { return l + r; }))
        return NORMAL;
    return S_add_subtract_slow(false);
}
[[gnu::noinline]] static OP* S_subtract_general(void) {
    if (S_mixed_done([](NV l, NV r) { return l - r; }))
        return NORMAL;
    return S_add_subtract_slow(true);
}

/* Whether the copy of a fresh result in `targ` (only its integer or only
 * its double form valid) into the lexical `dsv` is what S_copy_plain_number
 * does in place: a plain scalar of a type that holds the value as it is. */
[[gnu::always_inline]] static inline bool S_takes_result(SV* dsv, SV* targ, bool is_int) {
    const U32 dflags = SvFLAGS(dsv);
    if (dflags & (SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK))
        return false;
    const svtype dtype = svtype(dflags & SVTYPEMASK);
    const svtype stype = SvTYPE(targ);
    return dtype == SVt_PVNV || dtype == SVt_PVMG || dtype == stype ||
           (is_int && dtype == SVt_PVIV && stype == SVt_IV);
}

/* What `my $x = a OP b` works on: the operands, the declaration (the op
 * after the operator) and the declared lexical. */
struct my_operands {
    SV* left;
    SV* right;
    const OP* pad;
    SV* target;
};

[[gnu::always_inline]] static inline my_operands S_my_operands(void) {
    const OP* const pad = VK_op->next;
    return {VK_stack_sp[-1], VK_stack_sp[0], pad, VK_curpad[pad->targ]};
}

/* The operator's fresh result in its target copied, as the assignment
 * copies it, into the declared lexical. */
[[gnu::always_inline]] static inline void S_copy_result(SV* target, SV* targ) {
    if (SvIOK(targ))
        S_set_iv_result(target, SvIVX(targ));
    else
        S_set_nv_result(target, SvNVX(targ));
}

/* What a declared lexical must be to take a result as the assignment
 * would copy it in place. */
struct declared_takes {
    SV* target;
    SV* targ;
    [[gnu::always_inline]] bool operator()(bool is_int) const {
        return S_takes_result(target, targ, is_int);
    }
};
[[gnu::always_inline]] static inline declared_takes S_declared_takes(SV* target, SV* targ) {
    return {target, targ};
}

/* Whether the result may go straight into the declared lexical (ready
 * for it), never through the operator's target: the target plain and of
 * the lexical's type, or of the type with the result's slot only, so that
 * it would keep its type by taking the result (a fresh lexical takes its
 * type from the target by the copy, so a target left narrower than the
 * way through it leaves it would show later), and the copy would leave
 * the lexical as the write does. The target's value is never read after. */
struct declared_in_place {
    SV* target;
    SV* targ;
    [[gnu::always_inline]] bool operator()(bool is_int) const {
        const U32 f = SvFLAGS(targ) & (TARG_NOT_PLAIN | SVTYPEMASK);
        return f == (SvFLAGS(target) & (TARG_NOT_PLAIN | SVTYPEMASK)) ||
               f == (is_int ? SVt_IV : SVt_NV);
    }
};

/* The result of `my $x = a OP b` in the declared lexical as the operator
 * (whose target is `targ`) and the assignment would leave it: straight
 * in where declared_in_place allows it, else through the target and a
 * copy; false where neither runs inline. */
template <typename Op>
[[gnu::always_inline]] static inline bool S_into_declared(SV* left, SV* right, SV* targ,
                                                          SV* target) {
    if (Op::into(left, right, target, declared_in_place{target, targ}))
        return true;
    if (!Op::into(left, right, targ, S_declared_takes(target, targ)))
        return false;
    S_copy_result(target, targ);
    return true;
}

/* The declaration's work, and the declared lexical (the assignment's
 * value) in place of both operands; then the op after the assignment. */
[[gnu::always_inline]] static inline OP* S_done_my(const my_operands& m) {
    Vesk_ss_clearsv_placed((I64)m.pad->targ, m.target);
    SV** const sp = VK_stack_sp - 1;
    *sp = m.target;
    VK_stack_sp = sp;
    return m.pad->next->next;
}

static inline bool S_add_iv(IV a, IV b, IV* r) { return __builtin_add_overflow(a, b, r); }
static inline bool S_sub_iv(IV a, IV b, IV* r) { return __builtin_sub_overflow(a, b, r); }
static inline bool S_mul_iv(IV a, IV b, IV* r) { return __builtin_mul_overflow(a, b, r); }
static inline NV S_add_nv(NV a, NV b) { return a + b; }
static inline NV S_sub_nv(NV a, NV b) { return a - b; }
static inline NV S_mul_nv(NV a, NV b) { return a * b; }

/* The operators with an inline way, each with its body for a result a
 * declaration takes: `into` puts the result of two operands in a target. */
extern "C" OP* Vesk_pp_fused_add_my(void);
extern "C" OP* Vesk_pp_fused_subtract_my(void);
extern "C" OP* Vesk_pp_fused_multiply_my(void);
extern "C" OP* Vesk_pp_fused_divide_my(void);

struct add_op {
    static constexpr bool by_divisor = false;
    static constexpr auto nv = S_add_nv;
    static constexpr Vesk_ppaddr_t declared = Vesk_pp_fused_add_my;
    template <typename Takes>
    [[gnu::always_inline]] static bool into(SV* l, SV* r, SV* targ, Takes takes) {
        return S_arith_into(l, r, targ, S_add_iv, S_add_nv, takes);
    }
};
struct subtract_op {
    static constexpr bool by_divisor = false;
    static constexpr auto nv = S_sub_nv;
    static constexpr Vesk_ppaddr_t declared = Vesk_pp_fused_subtract_my;
    template <typename Takes>
    [[gnu::always_inline]] static bool into(SV* l, SV* r, SV* targ, Takes takes) {
        return S_arith_into(l, r, targ, S_sub_iv, S_sub_nv, takes);
    }
};
struct multiply_op {
    static constexpr bool by_divisor = false;
    static constexpr auto nv = S_mul_nv;
    static constexpr Vesk_ppaddr_t declared = Vesk_pp_fused_multiply_my;
    template <typename Takes>
    [[gnu::always_inline]] static bool into(SV* l, SV* r, SV* targ, Takes takes) {
        return S_arith_into(l, r, targ, S_mul_iv, S_mul_nv, takes);
    }
};

/* `my $x = a OP b`: the peephole optimiser gives the operator this body
 * when the declaration and the assignment follow it. Where the operator
 * runs inline, its result goes into its target as usual and is copied
 * into the declared lexical, the declaration done, in this one step;
 * everything else runs the operator's own body and the ops after it. */
template <typename Op>
[[gnu::always_inline]] static inline OP* S_arith_my(OP* (*plain)(void)) {
    /* a save stack to grow is left to the ops run one by one, so that
     * the inline way makes no call to keep registers around */
    if (VK_UNLIKELY(VK_debug || VK_savestack_ix + 2 > VK_savestack_max))
        return plain();
    const my_operands m = S_my_operands();
    if (!S_into_declared<Op>(m.left, m.right, PAD_SV(VK_op->targ), m.target))
        return plain();
    return S_done_my(m);
}

extern "C" OP* Vesk_pp_fused_add_my(void) { return S_arith_my<add_op>(Vesk_pp_add); }
extern "C" OP* Vesk_pp_fused_subtract_my(void) { return S_arith_my<subtract_op>(Vesk_pp_subtract); }
extern "C" OP* Vesk_pp_fused_multiply_my(void) { return S_arith_my<multiply_op>(Vesk_pp_multiply); }

OP* Vesk_pp_add(void) {
    return S_arith_fast(S_add_iv, S_add_nv, S_add_general);
}

OP* Vesk_pp_subtract(void) {
    return S_arith_fast(S_sub_iv, S_sub_nv, S_subtract_general);
}

static OP* S_multiply_general(void);

/* A product of signed integers that fits is what the general path's
 * magnitude rule gives too; the rest (unsigned results) goes there. */
OP* Vesk_pp_multiply(void) {
    return S_arith_fast(S_mul_iv, S_mul_nv, S_multiply_general);
}

[[gnu::noinline]] static OP* S_multiply_general(void) {
    if (S_mixed_done(S_mul_nv))
        return NORMAL;
    SV* const rawright = VK_stack_sp[0];
    SV* const rawleft = VK_stack_sp[-1];
    if (S_double_operands(rawleft, rawright)) {
        SV* const targ = S_binop_targ(rawleft);
        Vesk_set_targ_nv(targ, SvNV(rawleft) * SvNV(rawright));
        return S_binop_done(targ);
    }
    if (S_amagic_bin(rawleft, rawright, AMG_MULTIPLY, true))
        return NORMAL;
    SV* const targ = S_binop_targ(rawleft);
    SV* const left = S_num(rawleft);
    SV* const right = S_num(rawright);
    if (S_iv_please(right) && S_iv_please(left)) {
        bool aneg, bneg;
        const UV a = S_magnitude(left, &aneg);
        const UV b = S_magnitude(right, &bneg);
        const UV ahigh = a >> HALF_BITS, bhigh = b >> HALF_BITS;
        bool fits = true;
        UV p = 0;
        if (ahigh && bhigh) {
            fits = false;
        } else if (!ahigh && !bhigh) {
            p = (a & LOW_HALF) * (b & LOW_HALF);
        } else {
            const UV s = ahigh ? b : a;
            const UV g = ahigh ? a : b;
            const UV m = s * (g >> HALF_BITS);
            if (m > LOW_HALF) {
                fits = false;
            } else {
                const UV shifted = m << HALF_BITS;
                p = shifted + s * (g & LOW_HALF);
                if (p < shifted)
                    fits = false;
            }
        }
        if (fits) {
            const bool neg = aneg != bneg && p != 0;
            if (!neg) {
                Vesk_sv_setuv(targ, p);
                return S_binop_done(targ);
            }
            if (p <= UV_IV_MIN_MAG) {
                Vesk_sv_setiv(targ, (IV)(UV(0) - p));
                return S_binop_done(targ);
            }
        }
    }
    const NV r = SvNV(right);
    const NV l = SvNV(left);
    Vesk_sv_setnv(targ, l * r);
    return S_binop_done(targ);
}

static OP* S_divide_general(void);

/* The inline quotient: plain doubles, or plain integers within 2**53
 * (whose quotient the general path takes in doubles too), into a ready
 * target, which `targ_ok` may refuse too; false for the general path. */
template <typename TargOk>
[[gnu::always_inline]] static inline bool S_divide_inline(SV* left, SV* right, SV* targ,
                                                          TargOk targ_ok, NV* q) {
    if (!S_iv_operands(left, right)) {
        if (S_cached_double_operands(left, right)) {
            if (SvNVX(right) == 0.0 || !S_nv_targ_ready(targ) || !targ_ok())
                return false;
            *q = SvNVX(left) / SvNVX(right);
            return true;
        }
        /* a whole-number double that the probe has just given its integer
         * form (`1 / ($n * ($n + 1) / 2 + 1)`), beside an integer */
        if (!S_probed_iv_operands(left, right))
            return false;
    }
    NV l, r;
    if (SvIVX(right) == 0 || !S_both_exact_in_nv(SvIVX(left), SvIVX(right)) ||
        !S_nv_targ_ready(targ) || !targ_ok() || !S_int_as_double(right, &r) ||
        !S_int_as_double(left, &l))
        return false;
    *q = l / r;
    return true;
}

OP* Vesk_pp_divide(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    SV* const targ = S_binop_targ(left);
    NV q;
    if (S_divide_inline(left, right, targ, [] { return true; }, &q))
        return S_put_nv(targ, q);
    return S_divide_general();
}

struct divide_op {
    static constexpr bool by_divisor = true;
    static constexpr Vesk_ppaddr_t declared = Vesk_pp_fused_divide_my;
    static NV nv(NV l, NV r) { return l / r; }
    template <typename Takes>
    [[gnu::always_inline]] static bool into(SV* l, SV* r, SV* targ, Takes takes) {
        NV q;
        if (!S_divide_inline(l, r, targ, [&takes] { return takes(false); }, &q))
            return false;
        S_set_nv_result(targ, q);
        return true;
    }
};

extern "C" OP* Vesk_pp_fused_divide_my(void) { return S_arith_my<divide_op>(Vesk_pp_divide); }

/* The quotient by a constant the peephole optimiser has found a plain
 * signed integer, not zero and within 2**53 (read-only, so it stays one):
 * once the constant holds its double as well (the first quotient leaves
 * it there, or a conversion before), one test of its flags stands for
 * every test divide_op makes of it, and only the left operand is looked
 * at. Any other state of either goes the way divide_op goes. */
struct int_constant_divide_op {
    template <typename Takes>
    [[gnu::always_inline]] static bool into(SV* l, SV* r, SV* targ, Takes takes) {
        constexpr U32 plain = SVf_IOK | SVf_IVisUV | SVs_GMG | SVf_ROK | SVf_FAKE |
                              (SVTYPEMASK & ~1);
        constexpr U32 held = plain | SVp_NOK;
        /* the left operand a plain signed integer with the slot for its
         * double, as S_int_as_double takes it (one test of its flags for
         * both; any other goes the way that would refuse it too) */
        if (VK_UNLIKELY((SvFLAGS(r) & held) != (SVf_IOK | SVt_PVNV | SVp_NOK)) ||
            (SvFLAGS(l) & plain) != (SVf_IOK | SVt_PVNV))
            return divide_op::into(l, r, targ, takes);
        NV lv;
        if (!S_both_exact_in_nv(SvIVX(l), 0) || !S_nv_targ_ready(targ) || !takes(false) ||
            !S_plain_int_as_double(l, SvFLAGS(l), &lv))
            return false;
        S_set_nv_result(targ, lv / SvNVX(r));
        return true;
    }
};

/* An operator whose right operand is a constant the peephole optimiser
 * has found a double that is not a whole number (read-only, so it stays
 * one): once probed it is never an integer, so the test of both operands
 * for integers cannot pass and the double path is looked at first. The
 * test is the one the operator's own way makes there (see
 * S_cached_double_operands), and anything else goes that way. */
template <typename Op>
struct nv_constant_op {
    template <typename Takes>
    [[gnu::always_inline]] static bool into(SV* l, SV* r, SV* targ, Takes takes) {
        if (VK_LIKELY(S_probed_not_int(SvFLAGS(r)) &&
                      (SvFLAGS(l) & (SVf_NOK | SVs_GMG | SVf_ROK)) == SVf_NOK)) {
            if constexpr (Op::by_divisor)
                if (SvNVX(r) == 0.0)
                    return false;
            if (!S_nv_targ_ready(targ) || !takes(false))
                return false;
            S_set_nv_result(targ, Op::nv(SvNVX(l), SvNVX(r)));
            return true;
        }
        return Op::into(l, r, targ, takes);
    }
};

/* Operators whose operands come straight from the lexicals and constants
 * that would push them: the fused body of the first push reads both (or,
 * when the left operand is on the stack already, the one pushed), and,
 * where the operator's inline way applies, puts its result in its place
 * and goes on to the op after the operator, in this one step. Anything
 * else pushes the operands and runs the operator's own body, which finds
 * them as this body left them (an integer probe is asked once). */

[[gnu::always_inline]] static inline SV* S_operator_targ(const OP* binop, SV* left) {
    /* (both read, so that the choice takes no branch: an arithmetic op
     * has its pad slot whether it uses it or assigns to its left operand) */
    SV* const padded = VK_curpad[binop->targ];
    return (binop->flags & OPf_STACKED) ? left : padded;
}

/* The way on where a fused body of pushes does not do the operator's
 * work: the operands pushed (the left one unless it is on the stack
 * already), the operator's own body run. */
[[gnu::noinline]] static OP* S_run_pushed(SV* left, SV* right, OP* binop) {
    SV** sp = VK_stack_sp;
    if (left)
        *++sp = left;
    *++sp = right;
    VK_stack_sp = sp;
    VK_op = binop;
    return binop->ppaddr();
}

/* S_run_pushed where the stack has the room for the pushes, else the
 * first push's own body (`FirstConst`: a constant), which makes it. */
template <bool FirstConst>
[[gnu::noinline]] static OP* S_run_pushed_room(SV* left, SV* right, OP* binop) {
    if (VK_UNLIKELY(VK_stack_max - VK_stack_sp < (left ? 2 : 1)))
        return FirstConst ? Vesk_pp_const() : Vesk_pp_padsv();
    return S_run_pushed(left, right, binop);
}

/* The room on the stack is looked at only for what is pushed: the inline
 * way puts one value in place of the operands (none with the left one on
 * the stack already), and what it changes in them (an integer probe, a
 * cached double) is what the operator's own body would find and do. */
/* What a fused body does after the operator's inline result: go on
 * with the op after the operator, or be the `and` or `or` that is that
 * op (`... if $i % 2`, `... unless $i % 60`) and take its branch by the
 * result's truth at once, leaving on the stack what it would leave. */
enum class then_op { next, and_op, or_op };

/* The result `targ` goes into `slot`, the stack's top (a slot pushed
 * when `pushed`, else the left operand's); then `binop`'s next op, or
 * its branch as Then says. */
template <then_op Then>
[[gnu::always_inline]] static inline OP* S_result_then(SV** slot, bool pushed, SV* targ,
                                                       const OP* binop) {
    *slot = targ;
    if constexpr (Then == then_op::next) {
        if (pushed)
            VK_stack_sp = slot;
        return S_continue_with(binop->next);
    } else {
        const OP* const logop = binop->next;
        if (S_true(targ) == (Then == then_op::or_op)) {
            VK_stack_sp = slot;
            return S_continue_with(logop->next);
        }
        VK_stack_sp = slot - 1;
        return S_continue_with(cLOGOPx(logop)->other);
    }
}

template <bool FirstConst, bool SecondConst, typename Op, then_op Then = then_op::next>
[[gnu::always_inline]] static inline OP* S_push2_arith(void) {
    const OP* const first = VK_op;
    if (VK_UNLIKELY(VK_debug))
        return FirstConst ? Vesk_pp_const() : Vesk_pp_padsv();
    const OP* const second = first->next;
    OP* const binop = second->next;
    SV* const left = S_pushed_value<FirstConst>(first);
    SV* const right = S_pushed_value<SecondConst>(second);
    SV** const sp = VK_stack_sp;
    if (VK_UNLIKELY(sp >= VK_stack_max))
        return FirstConst ? Vesk_pp_const() : Vesk_pp_padsv();
    SV* const targ = S_operator_targ(binop, left);
    if (Op::into(left, right, targ, ANY_RESULT))
        return S_result_then<Then>(sp + 1, true, targ, binop);
    return S_run_pushed_room<FirstConst>(left, right, binop);
}

template <bool IsConst, typename Op, then_op Then = then_op::next>
[[gnu::always_inline]] static inline OP* S_push_arith(void) {
    const OP* const first = VK_op;
    if (VK_UNLIKELY(VK_debug))
        return IsConst ? Vesk_pp_const() : Vesk_pp_padsv();
    OP* const binop = first->next;
    SV** const sp = VK_stack_sp;
    SV* const left = *sp;
    SV* const right = S_pushed_value<IsConst>(first);
    SV* const targ = S_operator_targ(binop, left);
    if (Op::into(left, right, targ, ANY_RESULT))
        return S_result_then<Then>(sp, false, targ, binop);
    return S_run_pushed_room<IsConst>(nullptr, right, binop);
}

extern "C" OP* Vesk_pp_fused_pad_pad_add(void) { return S_push2_arith<false, false, add_op>(); }
extern "C" OP* Vesk_pp_fused_pad_const_add(void) { return S_push2_arith<false, true, add_op>(); }
extern "C" OP* Vesk_pp_fused_const_pad_add(void) { return S_push2_arith<true, false, add_op>(); }
extern "C" OP* Vesk_pp_fused_pad_add(void) { return S_push_arith<false, add_op>(); }
extern "C" OP* Vesk_pp_fused_const_add(void) { return S_push_arith<true, add_op>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_subtract(void) { return S_push2_arith<false, false, subtract_op>(); }
extern "C" OP* Vesk_pp_fused_pad_const_subtract(void) { return S_push2_arith<false, true, subtract_op>(); }
extern "C" OP* Vesk_pp_fused_const_pad_subtract(void) { return S_push2_arith<true, false, subtract_op>(); }
extern "C" OP* Vesk_pp_fused_pad_subtract(void) { return S_push_arith<false, subtract_op>(); }
extern "C" OP* Vesk_pp_fused_const_subtract(void) { return S_push_arith<true, subtract_op>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_multiply(void) { return S_push2_arith<false, false, multiply_op>(); }
extern "C" OP* Vesk_pp_fused_pad_const_multiply(void) { return S_push2_arith<false, true, multiply_op>(); }
extern "C" OP* Vesk_pp_fused_const_pad_multiply(void) { return S_push2_arith<true, false, multiply_op>(); }
extern "C" OP* Vesk_pp_fused_pad_multiply(void) { return S_push_arith<false, multiply_op>(); }
extern "C" OP* Vesk_pp_fused_const_multiply(void) { return S_push_arith<true, multiply_op>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_divide(void) { return S_push2_arith<false, false, divide_op>(); }
extern "C" OP* Vesk_pp_fused_pad_const_divide(void) { return S_push2_arith<false, true, divide_op>(); }
extern "C" OP* Vesk_pp_fused_const_pad_divide(void) { return S_push2_arith<true, false, divide_op>(); }
extern "C" OP* Vesk_pp_fused_pad_divide(void) { return S_push_arith<false, divide_op>(); }
extern "C" OP* Vesk_pp_fused_const_divide(void) { return S_push_arith<true, divide_op>(); }
extern "C" OP* Vesk_pp_fused_pad_int_constant_divide(void) {
    return S_push2_arith<false, true, int_constant_divide_op>();
}
extern "C" OP* Vesk_pp_fused_int_constant_divide(void) {
    return S_push_arith<true, int_constant_divide_op>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_add(void) {
    return S_push2_arith<false, true, nv_constant_op<add_op>>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_add(void) {
    return S_push_arith<true, nv_constant_op<add_op>>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_subtract(void) {
    return S_push2_arith<false, true, nv_constant_op<subtract_op>>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_subtract(void) {
    return S_push_arith<true, nv_constant_op<subtract_op>>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_multiply(void) {
    return S_push2_arith<false, true, nv_constant_op<multiply_op>>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_multiply(void) {
    return S_push_arith<true, nv_constant_op<multiply_op>>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_divide(void) {
    return S_push2_arith<false, true, nv_constant_op<divide_op>>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_divide(void) {
    return S_push_arith<true, nv_constant_op<divide_op>>();
}

/* `X OP $_[N]` and `X OP $lexical[N]` (an addition, subtraction or
 * multiplication, `X` on the stack already, `OP=` included): the peephole
 * optimiser gives the element's push this body, which takes the element
 * aelemfast would push as the right operand and does the operator's work
 * in line as S_push_arith does; anything else pushes the element and runs
 * the operator's body, and an element aelemfast cannot find in line
 * takes aelemfast's own body. */
template <typename Op>
[[gnu::always_inline]] static inline OP* S_elemfast_arith(void) {
    const OP* const elem = VK_op;
    SV* const right = VK_UNLIKELY(VK_debug) ? nullptr : S_elemfast_existing(elem);
    if (!right)
        return Vesk_pp_aelemfast();
    OP* const binop = elem->next;
    SV** const sp = VK_stack_sp;
    SV* const left = *sp;
    SV* const targ = S_operator_targ(binop, left);
    if (Op::into(left, right, targ, ANY_RESULT)) {
        *sp = targ;
        return S_continue_with(binop->next);
    }
    if (VK_UNLIKELY(sp >= VK_stack_max))
        return Vesk_pp_aelemfast();
    return S_run_pushed(nullptr, right, binop);
}

extern "C" OP* Vesk_pp_fused_elemfast_add(void) { return S_elemfast_arith<add_op>(); }
extern "C" OP* Vesk_pp_fused_elemfast_subtract(void) { return S_elemfast_arith<subtract_op>(); }
extern "C" OP* Vesk_pp_fused_elemfast_multiply(void) { return S_elemfast_arith<multiply_op>(); }

/* `$_[I]{KEY} OP= $_[J]`, the helem's run with the body that does the
 * glob's push and both runs before the element's push with the body
 * above: the peephole optimiser gives the glob's push this body, which
 * does all of it in one step, the array found once for both elements, the
 * hash's element the operator's target; anything else pushes the hash's
 * element and runs the element's push, or runs the helem's run alone. */
template <typename Op>
[[gnu::always_inline]] static inline OP* S_gv_deref_helem_arith(void) {
    const OP* const glob = VK_op;
    const OP* const rv2hv = glob->next->next->next->next;
    const OP* const elem = rv2hv->next->next->next;
    SV* const ref = S_gv_deref_elem(glob);
    SV* const left = ref ? S_deref_helem_value<deref_use::modify>(rv2hv, ref) : nullptr;
    if (!left)
        return Vesk_pp_fused_gv_deref_elem();
    SV* const right = S_elemfast_in<true>(GvAV((GV*)cSVOPx_sv(glob)), elem);
    if (right && Op::into(left, right, left, ANY_RESULT)) {
        *++VK_stack_sp = left;
        return S_continue_with(elem->next->next);
    }
    *++VK_stack_sp = left;
    return S_continue_with((OP*)elem);
}

extern "C" OP* Vesk_pp_fused_gv_deref_helem_add(void) { return S_gv_deref_helem_arith<add_op>(); }
extern "C" OP* Vesk_pp_fused_gv_deref_helem_subtract(void) {
    return S_gv_deref_helem_arith<subtract_op>();
}
extern "C" OP* Vesk_pp_fused_gv_deref_helem_multiply(void) {
    return S_gv_deref_helem_arith<multiply_op>();
}

/* `my $x = a OP b` whose operands two pushes put straight (the operator
 * given the declaration's body): the first push's body does the work of
 * the pushes, the operator and the declaration in this one step where the
 * operator runs inline, as that body would after the pushes; anything
 * else pushes both and runs that body. A save stack to grow is left to
 * the ops run one by one, as in S_arith_my; the stack needs room for the
 * declared lexical only, as in S_push2_arith. */
template <bool FirstConst, bool SecondConst, typename Op>
[[gnu::always_inline]] static inline OP* S_push2_arith_my(void) {
    const OP* const first = VK_op;
    if (VK_UNLIKELY(VK_debug || VK_stack_sp >= VK_stack_max ||
                    VK_savestack_ix + 2 > VK_savestack_max))
        return FirstConst ? Vesk_pp_const() : Vesk_pp_padsv();
    const OP* const second = first->next;
    OP* const binop = second->next;
    SV* const left = S_pushed_value<FirstConst>(first);
    SV* const right = S_pushed_value<SecondConst>(second);
    const OP* const pad = binop->next;
    SV* const target = VK_curpad[pad->targ];
    if (!S_into_declared<Op>(left, right, VK_curpad[binop->targ], target))
        return S_run_pushed_room<FirstConst>(left, right, binop);
    Vesk_ss_clearsv_placed((I64)pad->targ, target);
    *++VK_stack_sp = target;
    return S_continue_with(pad->next->next);
}

extern "C" OP* Vesk_pp_fused_pad_pad_add_my(void) { return S_push2_arith_my<false, false, add_op>(); }
extern "C" OP* Vesk_pp_fused_pad_const_add_my(void) { return S_push2_arith_my<false, true, add_op>(); }
extern "C" OP* Vesk_pp_fused_const_pad_add_my(void) { return S_push2_arith_my<true, false, add_op>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_subtract_my(void) {
    return S_push2_arith_my<false, false, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_pad_const_subtract_my(void) {
    return S_push2_arith_my<false, true, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_const_pad_subtract_my(void) {
    return S_push2_arith_my<true, false, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_pad_pad_multiply_my(void) {
    return S_push2_arith_my<false, false, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_pad_const_multiply_my(void) {
    return S_push2_arith_my<false, true, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_const_pad_multiply_my(void) {
    return S_push2_arith_my<true, false, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_pad_pad_divide_my(void) {
    return S_push2_arith_my<false, false, divide_op>();
}
extern "C" OP* Vesk_pp_fused_pad_const_divide_my(void) {
    return S_push2_arith_my<false, true, divide_op>();
}
extern "C" OP* Vesk_pp_fused_const_pad_divide_my(void) {
    return S_push2_arith_my<true, false, divide_op>();
}

/* `$lexical_array[$i + 1]`, the index the sum or difference of two
 * pushes already fused into it (lexicals or constants): the peephole
 * optimiser gives the array's push this body, which makes the index into
 * the operator's target as the fused operator does, and pushes the
 * element where it exists in an array without magic, to be modified or
 * to be read without get-magic.
 * Where the index is made but the element is not so plain, the array and
 * the index are left on the stack for the element op itself; where the
 * operator does not run in line, the ops run one by one. */
template <bool FirstConst, bool SecondConst, typename Op>
[[gnu::always_inline]] static inline OP* S_padav_arith_elem(void) {
    const OP* const array = VK_op;
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 2))
        return Vesk_pp_padav();
    const OP* const first = array->next;
    const OP* const second = first->next;
    OP* const binop = second->next;
    OP* const aelem = binop->next;
    SV* const left = S_pushed_value<FirstConst>(first);
    SV* const right = S_pushed_value<SecondConst>(second);
    SV* const targ = S_operator_targ(binop, left);
    if (!Op::into(left, right, targ, ANY_RESULT))
        return Vesk_pp_padav();
    SV* const av = VK_curpad[array->targ];
    SV** const sp = VK_stack_sp;
    SV* const sv = S_existing_elem(av, targ);
    if (VK_LIKELY(sv && (!SvGMAGICAL(sv) || (aelem->flags & OPf_MOD)))) {
        sp[1] = sv;
        VK_stack_sp = sp + 1;
        return S_continue_with(aelem->next);
    }
    sp[1] = av;
    sp[2] = targ;
    VK_stack_sp = sp + 2;
    return S_continue_with(aelem);
}

extern "C" OP* Vesk_pp_fused_padav_pad_pad_add_elem(void) {
    return S_padav_arith_elem<false, false, add_op>();
}
extern "C" OP* Vesk_pp_fused_padav_pad_const_add_elem(void) {
    return S_padav_arith_elem<false, true, add_op>();
}
extern "C" OP* Vesk_pp_fused_padav_const_pad_add_elem(void) {
    return S_padav_arith_elem<true, false, add_op>();
}
extern "C" OP* Vesk_pp_fused_padav_pad_pad_subtract_elem(void) {
    return S_padav_arith_elem<false, false, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_padav_pad_const_subtract_elem(void) {
    return S_padav_arith_elem<false, true, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_padav_const_pad_subtract_elem(void) {
    return S_padav_arith_elem<true, false, subtract_op>();
}

/* Operators with an operand that is an element, by a constant index, of
 * the array a lexical refers to (`$p->[0] - $q->[0]`, `$p->[6] * $m`), or
 * by a lexical index of a lexical array (`$xs[$i] - $xs[$j]`):
 * the first op of the left operand's run reads both operands where they
 * live, and where the element exists and the operator runs inline puts
 * the result in its place (and, for `my $x = ...`, in the declared
 * lexical), going on past the operator (or the assignment). Anything else
 * does the first op's own work and goes on as unfused. */
enum class operand_kind { pad, constant, elem, array_elem };

/* The operand whose ops start at `first`, and the last of those ops;
 * null where they would do more than push a plain value. */
template <operand_kind Kind>
[[gnu::always_inline]] static inline SV* S_read_operand(const OP* first, const OP** last) {
    if (Kind == operand_kind::pad || Kind == operand_kind::constant) {
        *last = first;
        return S_pushed_value<Kind == operand_kind::constant>(first);
    }
    if (Kind == operand_kind::array_elem) {
        /* as the array's fused push finds it, for reading */
        *last = S_fused_elem_aelem<false>(first);
        SV* const sv = S_fused_elem_sv<false, index_kind::pad>(first);
        return sv && !SvGMAGICAL(sv) ? sv : nullptr;
    }
    const OP* const index = first->next->next;
    *last = index->next;
    AV* const av = S_referenced_array(VK_curpad[first->targ]);
    SV* const sv = av ? S_plain_array_elem_nobase(av, cSVOPx_sv(index)) : nullptr;
    return sv && !SvGMAGICAL(sv) ? sv : nullptr;
}

/* The first op's own work, the rest of the run as unfused. */
template <operand_kind Kind>
[[gnu::always_inline]] static inline OP* S_first_op_alone(void) {
    if (Kind == operand_kind::elem)
        return Vesk_pp_fused_deref_const_elem();
    if (Kind == operand_kind::array_elem)
        return Vesk_pp_fused_padav_pad_elem();
    return Kind == operand_kind::constant ? Vesk_pp_const() : Vesk_pp_padsv();
}

template <operand_kind Left, operand_kind Right, typename Op>
[[gnu::always_inline]] static inline OP* S_operands_arith(void) {
    /* (an element operand's index is taken as it is, so no `$[` either) */
    if (VK_LIKELY(!VK_debug && VK_stack_sp < VK_stack_max &&
                  !(VK_curcop->hints & HINT_ARYBASE))) {
        const OP* lend;
        const OP* rend;
        SV* const left = S_read_operand<Left>(VK_op, &lend);
        SV* const right = left ? S_read_operand<Right>(lend->next, &rend) : nullptr;
        if (right) {
            OP* const binop = rend->next;
            if (binop->ppaddr == Op::declared) {
                const OP* const pad = binop->next;
                SV* const target = VK_curpad[pad->targ];
                if (S_into_declared<Op>(left, right, VK_curpad[binop->targ], target)) {
                    Vesk_ss_clearsv((I64)pad->targ, target);
                    *++VK_stack_sp = target;
                    return S_continue_with(pad->next->next);
                }
            } else {
                SV* const targ = S_operator_targ(binop, left);
                if (Op::into(left, right, targ, ANY_RESULT)) {
                    *++VK_stack_sp = targ;
                    return S_continue_with(binop->next);
                }
            }
        }
    }
    return S_first_op_alone<Left>();
}

extern "C" OP* Vesk_pp_fused_elem_elem_add(void) {
    return S_operands_arith<operand_kind::elem, operand_kind::elem, add_op>();
}
extern "C" OP* Vesk_pp_fused_elem_pad_add(void) {
    return S_operands_arith<operand_kind::elem, operand_kind::pad, add_op>();
}
extern "C" OP* Vesk_pp_fused_pad_elem_add(void) {
    return S_operands_arith<operand_kind::pad, operand_kind::elem, add_op>();
}
extern "C" OP* Vesk_pp_fused_elem_elem_subtract(void) {
    return S_operands_arith<operand_kind::elem, operand_kind::elem, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_elem_pad_subtract(void) {
    return S_operands_arith<operand_kind::elem, operand_kind::pad, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_pad_elem_subtract(void) {
    return S_operands_arith<operand_kind::pad, operand_kind::elem, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_elem_elem_multiply(void) {
    return S_operands_arith<operand_kind::elem, operand_kind::elem, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_elem_pad_multiply(void) {
    return S_operands_arith<operand_kind::elem, operand_kind::pad, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_pad_elem_multiply(void) {
    return S_operands_arith<operand_kind::pad, operand_kind::elem, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_elem_elem_divide(void) {
    return S_operands_arith<operand_kind::elem, operand_kind::elem, divide_op>();
}
extern "C" OP* Vesk_pp_fused_elem_pad_divide(void) {
    return S_operands_arith<operand_kind::elem, operand_kind::pad, divide_op>();
}
extern "C" OP* Vesk_pp_fused_pad_elem_divide(void) {
    return S_operands_arith<operand_kind::pad, operand_kind::elem, divide_op>();
}
extern "C" OP* Vesk_pp_fused_aelem_aelem_add(void) {
    return S_operands_arith<operand_kind::array_elem, operand_kind::array_elem, add_op>();
}
extern "C" OP* Vesk_pp_fused_aelem_pad_add(void) {
    return S_operands_arith<operand_kind::array_elem, operand_kind::pad, add_op>();
}
extern "C" OP* Vesk_pp_fused_pad_aelem_add(void) {
    return S_operands_arith<operand_kind::pad, operand_kind::array_elem, add_op>();
}
extern "C" OP* Vesk_pp_fused_aelem_aelem_subtract(void) {
    return S_operands_arith<operand_kind::array_elem, operand_kind::array_elem, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_aelem_pad_subtract(void) {
    return S_operands_arith<operand_kind::array_elem, operand_kind::pad, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_pad_aelem_subtract(void) {
    return S_operands_arith<operand_kind::pad, operand_kind::array_elem, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_aelem_aelem_multiply(void) {
    return S_operands_arith<operand_kind::array_elem, operand_kind::array_elem, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_aelem_pad_multiply(void) {
    return S_operands_arith<operand_kind::array_elem, operand_kind::pad, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_pad_aelem_multiply(void) {
    return S_operands_arith<operand_kind::pad, operand_kind::array_elem, multiply_op>();
}
extern "C" OP* Vesk_pp_fused_aelem_aelem_divide(void) {
    return S_operands_arith<operand_kind::array_elem, operand_kind::array_elem, divide_op>();
}
extern "C" OP* Vesk_pp_fused_aelem_pad_divide(void) {
    return S_operands_arith<operand_kind::array_elem, operand_kind::pad, divide_op>();
}
extern "C" OP* Vesk_pp_fused_pad_aelem_divide(void) {
    return S_operands_arith<operand_kind::pad, operand_kind::array_elem, divide_op>();
}

/* `$r->[INDEX] -= $x * $y` and `+=` (the product's right operand a
 * lexical or an element as above): the element's push reads the element
 * and the product's operands, and where all three run inline puts the
 * product in its target, the difference or sum in the element, and the
 * element on the stack, going on past the assignment. Where the product
 * runs inline but the assignment does not (an undefined, magic or
 * read-only element, an integer overflow), the element and the product
 * are pushed for the operator's own body; anything else does the push
 * alone, the rest as unfused. */
template <operand_kind Right, typename Op>
[[gnu::always_inline]] static inline OP* S_elem_assign_product(void) {
    const OP* const first = VK_op;
    if (VK_LIKELY(!VK_debug && VK_stack_max - VK_stack_sp >= 2 &&
                  !(VK_curcop->hints & HINT_ARYBASE))) {
        const OP* const mfirst = S_fused_elem_aelem<true>(first)->next;
        SV* const sv = S_fused_elem_sv<true, index_kind::constant>(first);
        const OP* rend;
        SV* const right = sv ? S_read_operand<Right>(mfirst->next, &rend) : nullptr;
        if (right) {
            const OP* const multiply = rend->next;
            OP* const binop = multiply->next;
            SV* const product = VK_curpad[multiply->targ];
            if (multiply_op::into(VK_curpad[mfirst->targ], right, product, ANY_RESULT)) {
                SV** const sp = VK_stack_sp;
                sp[1] = sv;
                if (Op::into(sv, product, sv, ANY_RESULT)) {
                    VK_stack_sp = sp + 1;
                    return S_continue_with(binop->next);
                }
                sp[2] = product;
                VK_stack_sp = sp + 2;
                return S_continue_with(binop);
            }
        }
    }
    return Vesk_pp_fused_deref_const_elem();
}

extern "C" OP* Vesk_pp_fused_elem_subtract_pad_product(void) {
    return S_elem_assign_product<operand_kind::pad, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_elem_add_pad_product(void) {
    return S_elem_assign_product<operand_kind::pad, add_op>();
}
extern "C" OP* Vesk_pp_fused_elem_subtract_elem_product(void) {
    return S_elem_assign_product<operand_kind::elem, subtract_op>();
}
extern "C" OP* Vesk_pp_fused_elem_add_elem_product(void) {
    return S_elem_assign_product<operand_kind::elem, add_op>();
}

/* `a + $x * $y` and `a - $x * $y`, a on the stack already (a product
 * before it, an assignment's target): the product's first push makes the
 * product into its target and, where the sum or difference runs inline
 * (into its target, or into the lexical a declaration takes it in, as
 * S_arith_my would), puts that in place of a, going on past the operator
 * (or the declaration). Where only the product runs inline, it is pushed
 * for the operator's own body; anything else runs the ops one by one. */
template <typename Op>
[[gnu::always_inline]] static inline OP* S_pad_product_then(void) {
    const OP* const first = VK_op;
    if (VK_UNLIKELY(VK_debug))
        return Vesk_pp_padsv();
    const OP* const second = first->next;
    OP* const multiply = second->next;
    OP* const binop = multiply->next;
    SV* const l = VK_curpad[first->targ];
    SV* const r = VK_curpad[second->targ];
    SV** const sp = VK_stack_sp;
    if (VK_UNLIKELY(sp >= VK_stack_max))
        return Vesk_pp_padsv();
    SV* const product = VK_curpad[multiply->targ];
    if (!multiply_op::into(l, r, product, ANY_RESULT))
        return S_run_pushed_room<false>(l, r, multiply);
    SV* const left = *sp;
    if (binop->ppaddr == Op::declared) {
        const OP* const pad = binop->next;
        SV* const target = VK_curpad[pad->targ];
        if (VK_savestack_ix + 2 <= VK_savestack_max &&
            S_into_declared<Op>(left, product, VK_curpad[binop->targ], target)) {
            Vesk_ss_clearsv_placed((I64)pad->targ, target);
            *sp = target;
            return S_continue_with(pad->next->next);
        }
    } else {
        SV* const targ = S_operator_targ(binop, left);
        if (Op::into(left, product, targ, ANY_RESULT)) {
            *sp = targ;
            return S_continue_with(binop->next);
        }
    }
    sp[1] = product;
    VK_stack_sp = sp + 1;
    return S_continue_with(binop);
}

extern "C" OP* Vesk_pp_fused_pad_pad_multiply_add(void) { return S_pad_product_then<add_op>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_multiply_subtract(void) {
    return S_pad_product_then<subtract_op>();
}

[[gnu::noinline]] static OP* S_divide_general(void) {
    if (S_mixed_done([](NV l, NV r) { return l / r; }))
        return NORMAL;
    SV* const rawright = VK_stack_sp[0];
    SV* const rawleft = VK_stack_sp[-1];
    if (S_double_operands(rawleft, rawright)) {
        SV* const targ = S_binop_targ(rawleft);
        const NV r = SvNV(rawright);
        const NV l = SvNV(rawleft);
        if (r == 0.0)
            Vesk_die("Illegal division by zero");
        Vesk_set_targ_nv(targ, l / r);
        return S_binop_done(targ);
    }
    if (S_amagic_bin(rawleft, rawright, AMG_DIVIDE, true))
        return NORMAL;
    SV* const targ = S_binop_targ(rawleft);
    SV* const left = S_num(rawleft);
    SV* const right = S_num(rawright);
    if (S_iv_please(right) && S_iv_please(left)) {
        bool aneg, bneg;
        const UV a = S_magnitude(left, &aneg);
        const UV b = S_magnitude(right, &bneg);
        if (b == 0)
            Vesk_die("Illegal division by zero");
        /* Only large exact quotients need integer division: below 2**53
         * doubles give the same answer. */
        if (a >= b && a > UV_EXACT_IN_NV) {
            const UV q = a / b;
            if (q * b == a) {
                S_set_signed_magnitude(targ, q, aneg != bneg);
                return S_binop_done(targ);
            }
        }
    }
    const NV r = SvNV(right);
    const NV l = SvNV(left);
    if (r == 0.0)
        Vesk_die("Illegal division by zero");
    Vesk_sv_setnv(targ, l / r);
    return S_binop_done(targ);
}

static OP* S_modulo_general(void);

/* Two plain non-negative signed integers, the right one not zero: the
 * remainder as it is, into a ready target. */
[[gnu::always_inline]] static inline bool S_modulo_into(SV* left, SV* right, SV* targ) {
    if (!S_iv_operands(left, right) || SvIVX(left) < 0 || SvIVX(right) <= 0 ||
        !S_iv_targ_ready(targ))
        return false;
    S_set_iv_result(targ, SvIVX(left) % SvIVX(right));
    return true;
}

OP* Vesk_pp_modulo(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    SV* const targ = S_binop_targ(left);
    if (S_modulo_into(left, right, targ))
        return S_replace_operands(targ);
    return S_modulo_general();
}

/* The remainder's pushes fused with it, as the other operators' are. */
struct modulo_op {
    template <typename Takes>
    [[gnu::always_inline]] static bool into(SV* l, SV* r, SV* targ, Takes takes) {
        return takes(true) && S_modulo_into(l, r, targ);
    }
};

extern "C" OP* Vesk_pp_fused_pad_pad_modulo(void) { return S_push2_arith<false, false, modulo_op>(); }
extern "C" OP* Vesk_pp_fused_pad_const_modulo(void) { return S_push2_arith<false, true, modulo_op>(); }
extern "C" OP* Vesk_pp_fused_const_pad_modulo(void) { return S_push2_arith<true, false, modulo_op>(); }
extern "C" OP* Vesk_pp_fused_pad_modulo(void) { return S_push_arith<false, modulo_op>(); }
extern "C" OP* Vesk_pp_fused_const_modulo(void) { return S_push_arith<true, modulo_op>(); }
/* The same with the `and` or `or` testing the remainder after it. */
extern "C" OP* Vesk_pp_fused_pad_pad_modulo_and(void) {
    return S_push2_arith<false, false, modulo_op, then_op::and_op>();
}
extern "C" OP* Vesk_pp_fused_pad_pad_modulo_or(void) {
    return S_push2_arith<false, false, modulo_op, then_op::or_op>();
}
extern "C" OP* Vesk_pp_fused_pad_const_modulo_and(void) {
    return S_push2_arith<false, true, modulo_op, then_op::and_op>();
}
extern "C" OP* Vesk_pp_fused_pad_const_modulo_or(void) {
    return S_push2_arith<false, true, modulo_op, then_op::or_op>();
}
extern "C" OP* Vesk_pp_fused_const_modulo_and(void) {
    return S_push_arith<true, modulo_op, then_op::and_op>();
}
extern "C" OP* Vesk_pp_fused_const_modulo_or(void) {
    return S_push_arith<true, modulo_op, then_op::or_op>();
}

[[gnu::noinline]] static OP* S_modulo_general(void) {
    SV* const rawright = VK_stack_sp[0];
    SV* const rawleft = VK_stack_sp[-1];
    if (S_amagic_bin(rawleft, rawright, AMG_MODULO, true))
        return NORMAL;
    SV* const targ = S_binop_targ(rawleft);
    SV* const right = S_num(rawright);
    UV b = 0, a = 0;
    NV dright = 0.0, dleft = 0.0;
    bool right_neg, left_neg;
    bool use_double = false;
    bool dright_valid = false;
    if (S_iv_please(right)) {
        b = S_magnitude(right, &right_neg);
    } else {
        dright = SvNV(right);
        right_neg = dright < 0;
        if (right_neg)
            dright = -dright;
        if (dright < NV_UV_RANGE) {
            b = Vesk_cast_uv(dright);
            dright_valid = true;
        } else {
            use_double = true;
        }
    }
    SV* const left = S_num(rawleft);
    if (!use_double && S_iv_please(left)) {
        a = S_magnitude(left, &left_neg);
    } else {
        dleft = SvNV(left);
        left_neg = dleft < 0;
        if (left_neg)
            dleft = -dleft;
        if (!use_double) {
            if (dleft < NV_UV_RANGE) {
                a = Vesk_cast_uv(dleft);
            } else {
                /* Beyond 2**64 the operands are rounded to whole numbers
                 * and the remainder is taken in doubles. */
                use_double = true;
                dleft = Vesk_floor(dleft + 0.5);
                dright = dright_valid ? Vesk_floor(dright + 0.5) : (NV)b;
            }
        }
    }
    if (use_double) {
        if (dright == 0.0)
            Vesk_die("Illegal modulus zero");
        NV x = Vesk_fmod(dleft, dright);
        if (left_neg != right_neg && x != 0.0)
            x = dright - x;
        if (right_neg)
            x = -x;
        Vesk_sv_setnv(targ, x);
        return S_binop_done(targ);
    }
    if (b == 0)
        Vesk_die("Illegal modulus zero");
    UV x = a % b;
    if (left_neg != right_neg && x != 0)
        x = b - x;
    if (right_neg)
        S_set_signed_magnitude(targ, x, x != 0);
    else
        Vesk_sv_setuv(targ, x);
    return S_binop_done(targ);
}

/* Bit length of a non-zero magnitude. */
static inline unsigned S_bit_length(UV v) {
    return UV_BITS - (unsigned)__builtin_clzll(v);
}

OP* Vesk_pp_pow(void) {
    SV* const rawright = VK_stack_sp[0];
    SV* const rawleft = VK_stack_sp[-1];
    if (S_amagic_bin(rawleft, rawright, AMG_POW, true))
        return NORMAL;
    SV* const targ = S_binop_targ(rawleft);
    SV* const left = S_num(rawleft);
    SV* const right = S_num(rawright);
    if (S_iv_please(right) && S_iv_please(left) && (SvIsUV(right) || SvIVX(right) >= 0)) {
        UV power = SvUVX(right);
        bool baseneg;
        const UV base = S_magnitude(left, &baseneg);
        if ((base & (base - 1)) == 0) {
            /* Zero and powers of two: exact in doubles at any power. */
            NV b = baseneg ? -(NV)base : (NV)base;
            NV result = 1.0;
            if (power & 1)
                result = b;
            while (power >>= 1) {
                b *= b;
                if (power & 1)
                    result *= b;
            }
            Vesk_sv_setnv(targ, result);
            return S_binop_done(targ);
        }
        const unsigned bits = S_bit_length(base);
        if (power <= UV_BITS / bits) {
            UV result = 1, b = base;
            const bool odd = power & 1;
            if (odd)
                result = b;
            while (power >>= 1) {
                b *= b;
                if (power & 1)
                    result *= b;
            }
            if (!baseneg || !odd)
                Vesk_sv_setuv(targ, result);
            else if (result <= UV_IV_MIN_MAG)
                Vesk_sv_setiv(targ, (IV)(UV(0) - result));
            else
                Vesk_sv_setnv(targ, -(NV)result);
            return S_binop_done(targ);
        }
    }
    const NV r = SvNV(right);
    const NV l = SvNV(left);
    static NV (*pow_fn)(NV, NV) = nullptr;
    Vesk_sv_setnv(targ, Vesk_libm(pow_fn, "pow")(l, r));
    return S_binop_done(targ);
}

/* Negation of an exact integer; false when the value needs a double. */
static bool S_negate_integer(SV* targ, SV* sv) {
    if (SvIsUV(sv)) {
        const UV u = SvUVX(sv);
        if (u == UV_IV_MIN_MAG) {
            Vesk_sv_setiv(targ, IV_MIN);
            return true;
        }
        if (u <= (UV)IV_MAX) {
            Vesk_sv_setiv(targ, -(IV)u);
            return true;
        }
        return false;
    }
    const IV iv = SvIVX(sv);
    if (iv == IV_MIN)
        Vesk_sv_setuv(targ, UV_IV_MIN_MAG);
    else
        Vesk_sv_setiv(targ, -iv);
    return true;
}

static bool S_negate_slow(SV* targ, SV* sv) {
    const U32 f = SvFLAGS(sv);
    if (((f & SVf_IOK) || (f & (SVp_IOK | SVp_NOK)) == SVp_IOK) && S_negate_integer(targ, sv))
        return true;
    if (f & (SVp_IOK | SVp_NOK)) {
        Vesk_sv_setnv(targ, -SvNV(sv));
        return true;
    }
    if (f & SVp_POK) {
        STRLEN len;
        const char* s = SvPOK(sv) ? (len = SvCUR(sv), SvPVX_const(sv))
                                  : Vesk_sv_2pv_flags(sv, &len, SV_OPT_GMAGIC | SV_OPT_CONST_RETURN);
        const unsigned char c = len ? (unsigned char)*s : 0;
        if (isalpha(c) || c == '_') {
            Vesk_sv_setpvn(targ, "-", 1);
            Vesk_sv_catsv_flags(targ, sv, SV_OPT_GMAGIC);
            return true;
        }
        if (c == '+' || c == '-') {
            Vesk_sv_setsv_flags(targ, sv, SV_OPT_ASSIGN);
            STRLEN tlen;
            char* const t = Vesk_sv_pvn_force_flags(targ, &tlen, 0);
            *t = c == '-' ? '+' : '-';
            return true;
        }
        if (SvUTF8(sv) && !IN_BYTES) {
            if (S_iv_please(sv) && S_negate_integer(targ, sv))
                return true;
            if (SvNOK(sv)) {
                Vesk_sv_setnv(targ, -SvNVX(sv));
                return true;
            }
            Vesk_sv_setpvn(targ, "-", 1);
            Vesk_sv_catsv_flags(targ, sv, SV_OPT_GMAGIC);
            return true;
        }
        if (S_iv_please(sv) && S_negate_integer(targ, sv))
            return true;
    }
    Vesk_sv_setnv(targ, -SvNV(sv));
    return true;
}

OP* Vesk_pp_negate(void) {
    if (Vesk_try_amagic_unary(AMG_NEG, true))
        return NORMAL;
    SV* sv = S_num(*VK_stack_sp);
    SV* const targ = PAD_SV(VK_op->targ);
    SvGETMAGIC(sv);
    if (SvIOK(sv) && !SvIsUV(sv) && SvIVX(sv) != IV_MIN)
        Vesk_sv_setiv(targ, -SvIVX(sv));
    else
        S_negate_slow(targ, sv);
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

/* ---------------------------------------------------------------------- */
/* Numeric comparison                                                     */
/* ---------------------------------------------------------------------- */

/* Result of a comparison that had a NaN operand. */
static constexpr int CMP_UNORDERED = 2;

static inline int S_sign3(bool gt, bool lt) {
    return (int)gt - (int)lt;
}

/* Exact comparison of two integer operands, signed against unsigned. */
static inline int S_cmp_integers(SV* left, SV* right) {
    const bool luv = SvIsUV(left), ruv = SvIsUV(right);
    if (luv == ruv) {
        if (luv)
            return S_sign3(SvUVX(left) > SvUVX(right), SvUVX(left) < SvUVX(right));
        return S_sign3(SvIVX(left) > SvIVX(right), SvIVX(left) < SvIVX(right));
    }
    if (luv) {
        const IV r = SvIVX(right);
        if (r < 0)
            return 1;
        return S_sign3(SvUVX(left) > (UV)r, SvUVX(left) < (UV)r);
    }
    const IV l = SvIVX(left);
    if (l < 0)
        return -1;
    return S_sign3((UV)l > SvUVX(right), (UV)l < SvUVX(right));
}

static inline int S_cmp_doubles(NV l, NV r) {
    if (std::isnan(l) || std::isnan(r))
        return CMP_UNORDERED;
    return S_sign3(l > r, l < r);
}

static int S_num_cmp_slow(SV* left, SV* right) {
    if (SvROK(left) && SvROK(right) && !(SvFLAGS(SvRV(left)) & SVf_OVERLOAD) &&
        !(SvFLAGS(SvRV(right)) & SVf_OVERLOAD)) {
        const uintptr_t l = (uintptr_t)SvRV(left), r = (uintptr_t)SvRV(right);
        return S_sign3(l > r, l < r);
    }
    if (S_iv_please(right) && S_iv_please(left))
        return S_cmp_integers(left, right);
    const NV r = SvNV(right);
    return S_cmp_doubles(SvNV(left), r);
}

/* -1, 0, 1, or CMP_UNORDERED. */
[[gnu::always_inline]] static inline int S_num_cmp(SV* left, SV* right) {
    if (S_iv_operands(left, right))
        return S_sign3(SvIVX(left) > SvIVX(right), SvIVX(left) < SvIVX(right));
    if (S_double_operands(left, right)) {
        const NV r = SvNV(right);
        return S_cmp_doubles(SvNV(left), r);
    }
    return S_num_cmp_slow(left, right);
}

/* The body of the six boolean comparisons: `accept` has bit c+1 set for
 * each result c (-1, 0, 1, unordered) that makes the comparison true. */
template <int Slot, unsigned Accept>
[[gnu::noinline]] static OP* S_num_compare_general(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, Slot, false))
        return NORMAL;
    const int c = S_num_cmp(left, right);
    SV** const sp = VK_stack_sp - 1;
    *sp = (Accept >> (c + 1)) & 1 ? &VK_sv_yes : &VK_sv_no;
    VK_stack_sp = sp;
    return NORMAL;
}

/* Accept masks: bit 0 for -1, bit 1 for 0, bit 2 for 1, bit 3 unordered. */
static constexpr unsigned CMP_LT = 1, CMP_EQ = 2, CMP_GT = 4, CMP_NAN = 8;

/* Whether a comparison of two integers or two doubles has a result the
 * mask accepts, as one machine comparison (a NaN is unordered with all,
 * which only `!=` accepts). */
template <unsigned Accept, typename T>
[[gnu::always_inline]] static inline bool S_accepts(T l, T r) {
    if constexpr (Accept == CMP_LT)
        return l < r;
    else if constexpr (Accept == CMP_GT)
        return l > r;
    else if constexpr (Accept == (CMP_LT | CMP_EQ))
        return l <= r;
    else if constexpr (Accept == (CMP_GT | CMP_EQ))
        return l >= r;
    else if constexpr (Accept == CMP_EQ)
        return l == r;
    else {
        static_assert(Accept == (CMP_LT | CMP_GT | CMP_NAN), "no such comparison");
        return l != r;
    }
}

/* Whether a comparison of two integers or two doubles has a result the
 * mask `accept`, known only at run time, accepts. */
template <typename T>
[[gnu::always_inline]] static inline bool S_accepts_mask(unsigned accept, T l, T r) {
    const unsigned result = l < r ? CMP_LT : l > r ? CMP_GT : l == r ? CMP_EQ : CMP_NAN;
    return accept & result;
}

/* Plain signed integers or plain doubles compare inline by `test`, the
 * truth of the comparison left in `yes`: false for the general path.
 * `NvFirst`: the right operand is a constant double that is not a whole
 * number (see nv_constant_op), whose double case is looked at first. */
template <bool NvFirst = false, typename Test>
[[gnu::always_inline]] static inline bool S_inline_test_by(SV* left, SV* right, bool* yes,
                                                           Test test) {
    if constexpr (NvFirst) {
        if (VK_LIKELY(S_probed_not_int(SvFLAGS(right)) &&
                      (SvFLAGS(left) & (SVf_NOK | SVs_GMG | SVf_ROK)) == SVf_NOK)) {
            *yes = test(SvNVX(left), SvNVX(right));
            return true;
        }
    }
    if (!S_iv_operands(left, right)) {
        /* The right operand is most often one compared again and again (a
         * bound, an entry of a table), probed already: the first case of
         * S_cached_double_operands, looked at first. */
        if ((S_probed_not_int(SvFLAGS(right)) &&
             (SvFLAGS(left) & (SVf_NOK | SVs_GMG | SVf_ROK)) == SVf_NOK) ||
            S_cached_double_operands(left, right)) {
            *yes = test(SvNVX(left), SvNVX(right));
            return true;
        }
        if (!S_probed_iv_operands(left, right))
            return false;
    }
    *yes = test(SvIVX(left), SvIVX(right));
    return true;
}

template <unsigned Accept, bool NvFirst = false>
[[gnu::always_inline]] static inline bool S_inline_test_of(SV* left, SV* right, bool* yes) {
    return S_inline_test_by<NvFirst>(left, right, yes,
                                     [](auto l, auto r) { return S_accepts<Accept>(l, r); });
}

/* The same with the mask known only at run time (see S_accept_of). */
[[gnu::always_inline]] static inline bool S_inline_test_as(unsigned accept, SV* left, SV* right,
                                                           bool* yes) {
    return S_inline_test_by(left, right, yes,
                            [accept](auto l, auto r) { return S_accepts_mask(accept, l, r); });
}

/* The accept mask of a numeric comparison op. */
static inline unsigned S_accept_of(const OP* cmp) {
    switch (cmp->type) {
    case OP_LT: return CMP_LT;
    case OP_GT: return CMP_GT;
    case OP_LE: return CMP_LT | CMP_EQ;
    case OP_GE: return CMP_GT | CMP_EQ;
    case OP_EQ: return CMP_EQ;
    default: return CMP_LT | CMP_GT | CMP_NAN;
    }
}

template <unsigned Accept>
[[gnu::always_inline]] static inline bool S_inline_test(bool* yes) {
    return S_inline_test_of<Accept>(VK_stack_sp[-1], VK_stack_sp[0], yes);
}

template <int Slot, unsigned Accept>
[[gnu::always_inline]] static inline OP* S_num_compare_body(void) {
    bool yes;
    if (!S_inline_test<Accept>(&yes))
        return S_num_compare_general<Slot, Accept>();
    SV** const sp = VK_stack_sp - 1;
    *sp = yes ? &VK_sv_yes : &VK_sv_no;
    VK_stack_sp = sp;
    return NORMAL;
}

/* A comparison whose value only an `and` tests (`$i < $n && ...`): the
 * peephole optimiser gives the comparison this body, which takes the
 * branch of the `and` at once when the comparison ran inline; otherwise
 * it pushes its result and the `and` runs as usual. */
template <int Slot, unsigned Accept>
[[gnu::always_inline]] static inline OP* S_compare_and(void) {
    bool yes;
    if (VK_UNLIKELY(VK_debug) || !S_inline_test<Accept>(&yes))
        return S_num_compare_general<Slot, Accept>();
    const OP* const andop = VK_op->next;
    if (yes) {
        VK_stack_sp -= 2;
        return cLOGOPx(andop)->other;
    }
    SV** const sp = VK_stack_sp - 1;
    *sp = &VK_sv_no;
    VK_stack_sp = sp;
    return andop->next;
}

/* A comparison tested by an `and` whose operands come straight from the
 * lexicals and constants that push them (`$i < 50 && ...`): the first
 * push's body compares them where they live and takes the branch of the
 * `and` at once, as S_compare_and would; anything else pushes them and
 * runs the comparison's body. */
/* The room on the stack is looked at only on the ways that push: an
 * inline comparison changes nothing that running the ops one by one
 * after it would not find as it is. */
/* A chain of statements that each start with the same test of a lexical
 * against a constant (`ConstFirst`: the constant on the left) and end
 * with it in the false case (`return 'a' if $r < 0.27;` one after the
 * other), from the one whose nextstate is `ns`, begun here: the tests
 * run in one loop until one is true or the chain ends. Nothing a
 * false test does pushes, makes a temporary or taints, so each next
 * statement's start only makes it the current one. Anything but the
 * plain false case goes back to the run loop with the statement's first
 * op, whose body then does what it does. */
template <bool ConstFirst, unsigned Accept, bool NvFirst, bool Or>
[[gnu::noinline]] static OP* S_compare_and_chain(OP* ns) {
    OP* start = S_run_statement(ns);
    const Vesk_ppaddr_t body = start->ppaddr;
    for (;;) {
        const OP* const second = start->next;
        const OP* const cmp = second->next;
        bool yes;
        if (!S_inline_test_of<Accept, NvFirst>(S_pushed_value<ConstFirst>(start),
                                               S_pushed_value<!ConstFirst>(second), &yes))
            return start;
        const OP* const logop = cmp->next;
        if (yes != Or) {
            VK_op = start;
            return S_continue_with(cLOGOPx(logop)->other);
        }
        OP* const next = logop->next;
        if (!S_statement_follows(next))
            return start;
        VK_curcop = (COP*)next;
        start = next->next;
        if (start->ppaddr != body)
            return start;
    }
}

/* `Or`: the same for a comparison tested by an `or` (`return 'a' unless
 * $r >= 0.27`), whose branch is taken when the comparison is false and
 * which leaves the true value where it goes on. */
template <bool FirstConst, bool SecondConst, unsigned Accept, bool NvFirst = false,
          bool Or = false>
[[gnu::always_inline]] static inline OP* S_push2_compare_and(void) {
    const OP* const first = VK_op;
    if (VK_UNLIKELY(VK_debug))
        return FirstConst ? Vesk_pp_const() : Vesk_pp_padsv();
    const OP* const second = first->next;
    OP* const cmp = second->next;
    SV* const left = S_pushed_value<FirstConst>(first);
    SV* const right = S_pushed_value<SecondConst>(second);
    bool yes;
    if (S_inline_test_of<Accept, NvFirst>(left, right, &yes)) {
        const OP* const logop = cmp->next;
        if (yes != Or)
            return S_continue_with(cLOGOPx(logop)->other);
        OP* const next = logop->next;
        if (S_statement_follows(next)) {
            /* a lexical tested against a constant, as chains test */
            if constexpr (FirstConst != SecondConst) {
                if (VK_UNLIKELY(next->next->ppaddr == first->ppaddr))
                    return S_compare_and_chain<FirstConst, Accept, NvFirst, Or>(next);
            }
            return S_run_statement(next);
        }
        if (VK_LIKELY(VK_stack_max - VK_stack_sp >= 1)) {
            *++VK_stack_sp = Or ? &VK_sv_yes : &VK_sv_no;
            return S_continue_with(next);
        }
    } else if (VK_LIKELY(VK_stack_max - VK_stack_sp >= 2)) {
        return S_run_pushed(left, right, cmp);
    }
    return FirstConst ? Vesk_pp_const() : Vesk_pp_padsv();
}

/* The same with the left operand on the stack already. */
template <bool IsConst, unsigned Accept, bool NvFirst = false>
[[gnu::always_inline]] static inline OP* S_push_compare_and(void) {
    const OP* const first = VK_op;
    if (VK_UNLIKELY(VK_debug))
        return IsConst ? Vesk_pp_const() : Vesk_pp_padsv();
    OP* const cmp = first->next;
    SV** const sp = VK_stack_sp;
    SV* const right = S_pushed_value<IsConst>(first);
    bool yes;
    if (S_inline_test_of<Accept, NvFirst>(*sp, right, &yes)) {
        const OP* const andop = cmp->next;
        if (yes) {
            VK_stack_sp = sp - 1;
            return S_continue_with(cLOGOPx(andop)->other);
        }
        OP* const next = andop->next;
        if (S_statement_follows(next))
            return S_run_statement(next);
        *sp = &VK_sv_no;
        return S_continue_with(next);
    }
    if (VK_UNLIKELY(VK_stack_max - sp < 1))
        return IsConst ? Vesk_pp_const() : Vesk_pp_padsv();
    return S_run_pushed(nullptr, right, cmp);
}

extern "C" OP* Vesk_pp_fused_pad_pad_lt_and(void) {
    return S_push2_compare_and<false, false, CMP_LT>();
}
extern "C" OP* Vesk_pp_fused_pad_const_lt_and(void) {
    return S_push2_compare_and<false, true, CMP_LT>();
}
extern "C" OP* Vesk_pp_fused_const_pad_lt_and(void) {
    return S_push2_compare_and<true, false, CMP_LT>();
}
extern "C" OP* Vesk_pp_fused_pad_lt_and(void) { return S_push_compare_and<false, CMP_LT>(); }
extern "C" OP* Vesk_pp_fused_const_lt_and(void) { return S_push_compare_and<true, CMP_LT>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_gt_and(void) {
    return S_push2_compare_and<false, false, CMP_GT>();
}
extern "C" OP* Vesk_pp_fused_pad_const_gt_and(void) {
    return S_push2_compare_and<false, true, CMP_GT>();
}
extern "C" OP* Vesk_pp_fused_const_pad_gt_and(void) {
    return S_push2_compare_and<true, false, CMP_GT>();
}
extern "C" OP* Vesk_pp_fused_pad_gt_and(void) { return S_push_compare_and<false, CMP_GT>(); }
extern "C" OP* Vesk_pp_fused_const_gt_and(void) { return S_push_compare_and<true, CMP_GT>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_le_and(void) {
    return S_push2_compare_and<false, false, CMP_LT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_pad_const_le_and(void) {
    return S_push2_compare_and<false, true, CMP_LT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_const_pad_le_and(void) {
    return S_push2_compare_and<true, false, CMP_LT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_pad_le_and(void) { return S_push_compare_and<false, CMP_LT | CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_const_le_and(void) { return S_push_compare_and<true, CMP_LT | CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_ge_and(void) {
    return S_push2_compare_and<false, false, CMP_GT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_pad_const_ge_and(void) {
    return S_push2_compare_and<false, true, CMP_GT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_const_pad_ge_and(void) {
    return S_push2_compare_and<true, false, CMP_GT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_pad_ge_and(void) { return S_push_compare_and<false, CMP_GT | CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_const_ge_and(void) { return S_push_compare_and<true, CMP_GT | CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_eq_and(void) {
    return S_push2_compare_and<false, false, CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_pad_const_eq_and(void) {
    return S_push2_compare_and<false, true, CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_const_pad_eq_and(void) {
    return S_push2_compare_and<true, false, CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_pad_eq_and(void) { return S_push_compare_and<false, CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_const_eq_and(void) { return S_push_compare_and<true, CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_pad_pad_ne_and(void) {
    return S_push2_compare_and<false, false, CMP_LT | CMP_GT | CMP_NAN>();
}
extern "C" OP* Vesk_pp_fused_pad_const_ne_and(void) {
    return S_push2_compare_and<false, true, CMP_LT | CMP_GT | CMP_NAN>();
}
extern "C" OP* Vesk_pp_fused_const_pad_ne_and(void) {
    return S_push2_compare_and<true, false, CMP_LT | CMP_GT | CMP_NAN>();
}
extern "C" OP* Vesk_pp_fused_pad_ne_and(void) {
    return S_push_compare_and<false, CMP_LT | CMP_GT | CMP_NAN>();
}
extern "C" OP* Vesk_pp_fused_const_ne_and(void) {
    return S_push_compare_and<true, CMP_LT | CMP_GT | CMP_NAN>();
}

/* `(my $x = $lexical_array[SMALL_CONSTANT]) != 0 && ...`, the test of
 * `while ((my $k = $a[0]) != 0)`: the element's push has this body, which
 * declares the lexical as Vesk_pp_fused_elemfast_my does and compares it
 * with the constant as the constant's push does (ConstBody, its body, is
 * looked at), taking the branch of the `and` at once; a comparison it
 * cannot make inline leaves the lexical on the stack for the constant's
 * push, and a declaration it cannot make runs the ops one by one. */
template <OP* (*ConstBody)(void), unsigned Accept>
[[gnu::always_inline]] static inline OP* S_elemfast_my_const_and(void) {
    const OP* const pad = VK_op->next;
    OP* const test = pad->next->next;
    SV* const target = test->ppaddr == ConstBody ? S_elemfast_declare<true>(VK_op, pad) : nullptr;
    if (VK_UNLIKELY(!target))
        return Vesk_pp_aelemfast();
    bool yes;
    if (!S_inline_test_of<Accept>(target, cSVOPx_sv(test), &yes)) {
        *++VK_stack_sp = target;
        return test;
    }
    const OP* const andop = test->next->next;
    if (yes)
        return S_continue_with(cLOGOPx(andop)->other);
    OP* const next = andop->next;
    if (S_statement_follows(next))
        return S_run_statement(next);
    *++VK_stack_sp = &VK_sv_no;
    return S_continue_with(next);
}

extern "C" OP* Vesk_pp_fused_elemfast_my_const_lt_and(void) {
    return S_elemfast_my_const_and<Vesk_pp_fused_const_lt_and, CMP_LT>();
}
extern "C" OP* Vesk_pp_fused_elemfast_my_const_gt_and(void) {
    return S_elemfast_my_const_and<Vesk_pp_fused_const_gt_and, CMP_GT>();
}
extern "C" OP* Vesk_pp_fused_elemfast_my_const_le_and(void) {
    return S_elemfast_my_const_and<Vesk_pp_fused_const_le_and, CMP_LT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_elemfast_my_const_ge_and(void) {
    return S_elemfast_my_const_and<Vesk_pp_fused_const_ge_and, CMP_GT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_elemfast_my_const_eq_and(void) {
    return S_elemfast_my_const_and<Vesk_pp_fused_const_eq_and, CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_elemfast_my_const_ne_and(void) {
    return S_elemfast_my_const_and<Vesk_pp_fused_const_ne_and, CMP_LT | CMP_GT | CMP_NAN>();
}

/* `$i < @a && ...`, `$i <= $#a && ...` (LastIndex): a lexical compared,
 * by any numeric comparison tested by an `and`, with the number of
 * elements or the last index of a lexical array, on either side
 * (ArrayFirst: `@a > $i`). The peephole optimiser gives the first push
 * this body, which, for a plain signed integer and an array without tie
 * magic, compares the two where they live and takes the branch of the
 * `and` at once, making no temporary for the size; anything else runs
 * the ops one by one. */
template <bool LastIndex, bool ArrayFirst>
[[gnu::always_inline]] static inline OP* S_pad_size_compare_and(void) {
    const OP* const first = VK_op;
    const OP* const array = ArrayFirst ? first : first->next;
    const OP* const size_end = LastIndex ? array->next : array;
    const OP* const pad = ArrayFirst ? size_end->next : first;
    OP* const cmp = ArrayFirst ? pad->next : size_end->next;
    SV* const counter = VK_curpad[pad->targ];
    const AV* const av = (const AV*)VK_curpad[array->targ];
    if (VK_UNLIKELY(VK_debug) || (SvFLAGS(counter) & (SVf_IOK | SVf_IVisUV)) != SVf_IOK ||
        SvRMAGICAL(av) || (LastIndex && (VK_curcop->hints & HINT_ARYBASE)) ||
        VK_UNLIKELY(VK_stack_max - VK_stack_sp < 1))
        return ArrayFirst ? Vesk_pp_padav() : Vesk_pp_padsv();
    const IV size = (IV)AvFILLp(av) + (LastIndex ? 0 : 1);
    const OP* const andop = cmp->next;
    const unsigned accept = S_accept_of(cmp);
    if (ArrayFirst ? S_accepts_mask(accept, size, SvIVX(counter))
                   : S_accepts_mask(accept, SvIVX(counter), size))
        return S_continue_with(cLOGOPx(andop)->other);
    *++VK_stack_sp = &VK_sv_no;
    return S_continue_with(andop->next);
}

extern "C" OP* Vesk_pp_fused_pad_count_compare_and(void) {
    return S_pad_size_compare_and<false, false>();
}

extern "C" OP* Vesk_pp_fused_pad_last_index_compare_and(void) {
    return S_pad_size_compare_and<true, false>();
}

extern "C" OP* Vesk_pp_fused_count_pad_compare_and(void) {
    return S_pad_size_compare_and<false, true>();
}

extern "C" OP* Vesk_pp_fused_last_index_pad_compare_and(void) {
    return S_pad_size_compare_and<true, true>();
}

extern "C" OP* Vesk_pp_fused_pad_nv_constant_lt_and(void) {
    return S_push2_compare_and<false, true, CMP_LT, true>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_lt_and(void) {
    return S_push_compare_and<true, CMP_LT, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_gt_and(void) {
    return S_push2_compare_and<false, true, CMP_GT, true>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_gt_and(void) {
    return S_push_compare_and<true, CMP_GT, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_le_and(void) {
    return S_push2_compare_and<false, true, CMP_LT | CMP_EQ, true>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_le_and(void) {
    return S_push_compare_and<true, CMP_LT | CMP_EQ, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_ge_and(void) {
    return S_push2_compare_and<false, true, CMP_GT | CMP_EQ, true>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_ge_and(void) {
    return S_push_compare_and<true, CMP_GT | CMP_EQ, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_eq_and(void) {
    return S_push2_compare_and<false, true, CMP_EQ, true>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_eq_and(void) {
    return S_push_compare_and<true, CMP_EQ, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_ne_and(void) {
    return S_push2_compare_and<false, true, CMP_LT | CMP_GT | CMP_NAN, true>();
}
extern "C" OP* Vesk_pp_fused_nv_constant_ne_and(void) {
    return S_push_compare_and<true, CMP_LT | CMP_GT | CMP_NAN, true>();
}

/* The same tested by an `or` (`... unless $r >= 0.27`). */
extern "C" OP* Vesk_pp_fused_pad_const_lt_or(void) {
    return S_push2_compare_and<false, true, CMP_LT, false, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_lt_or(void) {
    return S_push2_compare_and<false, true, CMP_LT, true, true>();
}
extern "C" OP* Vesk_pp_fused_pad_const_gt_or(void) {
    return S_push2_compare_and<false, true, CMP_GT, false, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_gt_or(void) {
    return S_push2_compare_and<false, true, CMP_GT, true, true>();
}
extern "C" OP* Vesk_pp_fused_pad_const_le_or(void) {
    return S_push2_compare_and<false, true, CMP_LT | CMP_EQ, false, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_le_or(void) {
    return S_push2_compare_and<false, true, CMP_LT | CMP_EQ, true, true>();
}
extern "C" OP* Vesk_pp_fused_pad_const_ge_or(void) {
    return S_push2_compare_and<false, true, CMP_GT | CMP_EQ, false, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_ge_or(void) {
    return S_push2_compare_and<false, true, CMP_GT | CMP_EQ, true, true>();
}
extern "C" OP* Vesk_pp_fused_pad_const_eq_or(void) {
    return S_push2_compare_and<false, true, CMP_EQ, false, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_eq_or(void) {
    return S_push2_compare_and<false, true, CMP_EQ, true, true>();
}
extern "C" OP* Vesk_pp_fused_pad_const_ne_or(void) {
    return S_push2_compare_and<false, true, CMP_LT | CMP_GT | CMP_NAN, false, true>();
}
extern "C" OP* Vesk_pp_fused_pad_nv_constant_ne_or(void) {
    return S_push2_compare_and<false, true, CMP_LT | CMP_GT | CMP_NAN, true, true>();
}

/* `$x >= $a[$i] && ...`: a comparison tested by an `and` whose left
 * operand is a plain lexical and whose right one an element of a lexical
 * array by a lexical index, the element's push fused already. The
 * peephole optimiser gives the left operand's push this body, which
 * compares the two where they live and takes the branch of the `and` at
 * once when the comparison runs inline on an existing element without
 * magic; anything else pushes the lexical and runs the element's push. */
template <unsigned Accept>
[[gnu::always_inline]] static inline OP* S_pad_elem_compare_and(void) {
    const OP* const pad = VK_op;
    const OP* const array = pad->next;
    const OP* const andop = S_fused_elem_aelem<false>(array)->next->next;
    if (VK_UNLIKELY(VK_debug))
        return Vesk_pp_fused_pad_then();
    SV* const elem = S_fused_elem_sv<false, index_kind::pad>(array);
    bool yes;
    if (!elem || SvGMAGICAL(elem) || !S_inline_test_of<Accept>(VK_curpad[pad->targ], elem, &yes))
        return Vesk_pp_fused_pad_then();
    if (yes)
        return S_continue_with(cLOGOPx(andop)->other);
    /* the room looked at only here, as S_push2_compare_and does */
    if (VK_UNLIKELY(VK_stack_max - VK_stack_sp < 1))
        return Vesk_pp_fused_pad_then();
    *++VK_stack_sp = &VK_sv_no;
    return S_continue_with(andop->next);
}

extern "C" OP* Vesk_pp_fused_pad_elem_lt_and(void) { return S_pad_elem_compare_and<CMP_LT>(); }
extern "C" OP* Vesk_pp_fused_pad_elem_gt_and(void) { return S_pad_elem_compare_and<CMP_GT>(); }
extern "C" OP* Vesk_pp_fused_pad_elem_le_and(void) {
    return S_pad_elem_compare_and<CMP_LT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_pad_elem_ge_and(void) {
    return S_pad_elem_compare_and<CMP_GT | CMP_EQ>();
}
extern "C" OP* Vesk_pp_fused_pad_elem_eq_and(void) { return S_pad_elem_compare_and<CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_pad_elem_ne_and(void) {
    return S_pad_elem_compare_and<CMP_LT | CMP_GT | CMP_NAN>();
}

extern "C" OP* Vesk_pp_fused_lt_and(void) { return S_compare_and<AMG_LT, CMP_LT>(); }
extern "C" OP* Vesk_pp_fused_gt_and(void) { return S_compare_and<AMG_GT, CMP_GT>(); }
extern "C" OP* Vesk_pp_fused_le_and(void) { return S_compare_and<AMG_LE, CMP_LT | CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_ge_and(void) { return S_compare_and<AMG_GE, CMP_GT | CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_eq_and(void) { return S_compare_and<AMG_EQ, CMP_EQ>(); }
extern "C" OP* Vesk_pp_fused_ne_and(void) {
    return S_compare_and<AMG_NE, CMP_LT | CMP_GT | CMP_NAN>();
}

OP* Vesk_pp_lt(void) { return S_num_compare_body<AMG_LT, CMP_LT>(); }
OP* Vesk_pp_gt(void) { return S_num_compare_body<AMG_GT, CMP_GT>(); }
OP* Vesk_pp_le(void) { return S_num_compare_body<AMG_LE, CMP_LT | CMP_EQ>(); }
OP* Vesk_pp_ge(void) { return S_num_compare_body<AMG_GE, CMP_GT | CMP_EQ>(); }
OP* Vesk_pp_eq(void) { return S_num_compare_body<AMG_EQ, CMP_EQ>(); }
OP* Vesk_pp_ne(void) { return S_num_compare_body<AMG_NE, CMP_LT | CMP_GT | CMP_NAN>(); }

OP* Vesk_pp_ncmp(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, AMG_NCMP, true))
        return NORMAL;
    const int c = S_num_cmp(left, right);
    if (c == CMP_UNORDERED) {
        SV** const sp = VK_stack_sp - 1;
        *sp = &VK_sv_undef;
        VK_stack_sp = sp;
        return NORMAL;
    }
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, c);
    return S_binop_done(targ);
}

/* ---------------------------------------------------------------------- */
/* Integer-pragma arithmetic and comparison                               */
/* ---------------------------------------------------------------------- */
/* Under `use integer` every operand is its signed 64-bit form (an
 * unsigned value read as the same bits) and results wrap. */

static inline IV S_ivof(SV* sv) {
    return SvIOK(sv) ? SvIVX(sv) : Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC);
}

/* Two's-complement arithmetic on the unsigned words: wraps without UB. */
static inline IV S_wrap(UV u) {
    return (IV)u;
}

template <int Slot, typename Fn>
static inline OP* S_int_arith(Fn fn) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, Slot, true))
        return NORMAL;
    SV* const targ = S_binop_targ(left);
    const IV r = S_ivof(right);
    const IV l = S_ivof(left);
    Vesk_sv_setiv(targ, fn(l, r));
    return S_binop_done(targ);
}

/* i_add and i_subtract: an undefined left of += and -= counts as 0. */
template <int Slot, typename Fn>
static inline OP* S_int_addsub(Fn fn) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, Slot, true))
        return NORMAL;
    SV* const targ = S_binop_targ(left);
    const IV r = S_ivof(right);
    const IV l = S_use_left(left) ? S_ivof(left) : 0;
    Vesk_sv_setiv(targ, fn(l, r));
    return S_binop_done(targ);
}

OP* Vesk_pp_i_add(void) {
    return S_int_addsub<AMG_ADD>([](IV l, IV r) { return S_wrap((UV)l + (UV)r); });
}
OP* Vesk_pp_i_subtract(void) {
    return S_int_addsub<AMG_SUBTRACT>([](IV l, IV r) { return S_wrap((UV)l - (UV)r); });
}
OP* Vesk_pp_i_multiply(void) {
    return S_int_arith<AMG_MULTIPLY>([](IV l, IV r) { return S_wrap((UV)l * (UV)r); });
}

OP* Vesk_pp_i_divide(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, AMG_DIVIDE, true))
        return NORMAL;
    SV* const targ = S_binop_targ(left);
    const IV r = S_ivof(right);
    if (r == 0)
        Vesk_die("Illegal division by zero");
    const IV l = S_ivof(left);
    /* -1 is the one divisor whose quotient can overflow: negate wrapping. */
    Vesk_sv_setiv(targ, r == -1 ? S_wrap(UV(0) - (UV)l) : l / r);
    return S_binop_done(targ);
}

OP* Vesk_pp_i_modulo(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, AMG_MODULO, true))
        return NORMAL;
    SV* const targ = S_binop_targ(left);
    const IV r = S_ivof(right);
    const IV l = S_ivof(left);
    if (r == 0)
        Vesk_die("Illegal modulus zero");
    Vesk_sv_setiv(targ, r == -1 ? 0 : l % r);
    return S_binop_done(targ);
}

OP* Vesk_pp_i_negate(void) {
    if (Vesk_try_amagic_unary(AMG_NEG, true))
        return NORMAL;
    SV* const sv = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, S_wrap(UV(0) - (UV)S_ivof(sv)));
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

template <int Slot, unsigned Accept>
static inline OP* S_int_compare_body(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, Slot, false))
        return NORMAL;
    const IV r = S_ivof(right);
    const IV l = S_ivof(left);
    const int c = S_sign3(l > r, l < r);
    SV** const sp = VK_stack_sp - 1;
    *sp = (Accept >> (c + 1)) & 1 ? &VK_sv_yes : &VK_sv_no;
    VK_stack_sp = sp;
    return NORMAL;
}

OP* Vesk_pp_i_lt(void) { return S_int_compare_body<AMG_LT, CMP_LT>(); }
OP* Vesk_pp_i_gt(void) { return S_int_compare_body<AMG_GT, CMP_GT>(); }
OP* Vesk_pp_i_le(void) { return S_int_compare_body<AMG_LE, CMP_LT | CMP_EQ>(); }
OP* Vesk_pp_i_ge(void) { return S_int_compare_body<AMG_GE, CMP_GT | CMP_EQ>(); }
OP* Vesk_pp_i_eq(void) { return S_int_compare_body<AMG_EQ, CMP_EQ>(); }
OP* Vesk_pp_i_ne(void) { return S_int_compare_body<AMG_NE, CMP_LT | CMP_GT>(); }

OP* Vesk_pp_i_ncmp(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, AMG_NCMP, true))
        return NORMAL;
    const IV r = S_ivof(right);
    const IV l = S_ivof(left);
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, S_sign3(l > r, l < r));
    return S_binop_done(targ);
}

/* ---------------------------------------------------------------------- */
/* String comparison                                                      */
/* ---------------------------------------------------------------------- */

static inline I32 S_str_cmp(SV* left, SV* right) {
    return (VK_curcop->hints & HINT_LOCALE_CMP) ? Vesk_sv_cmp_locale(left, right)
                                                : Vesk_sv_cmp(left, right);
}

OP* Vesk_pp_sle(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    int slot, sign, threshold;
    switch (VK_op->type) {
    case OP_SLT: slot = AMG_SLT; sign = 1; threshold = 0; break;
    case OP_SGT: slot = AMG_SGT; sign = -1; threshold = 0; break;
    case OP_SGE: slot = AMG_SGE; sign = -1; threshold = 1; break;
    default:     slot = AMG_SLE; sign = 1; threshold = 1; break;
    }
    if (S_amagic_bin(left, right, slot, false))
        return NORMAL;
    const I32 c = S_str_cmp(left, right);
    SV** const sp = VK_stack_sp - 1;
    *sp = sign * c < threshold ? &VK_sv_yes : &VK_sv_no;
    VK_stack_sp = sp;
    return NORMAL;
}

static inline OP* S_str_equal(bool want_equal) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, want_equal ? AMG_SEQ : AMG_SNE, false))
        return NORMAL;
    const bool eq = Vesk_sv_eq(left, right) != 0;
    SV** const sp = VK_stack_sp - 1;
    *sp = eq == want_equal ? &VK_sv_yes : &VK_sv_no;
    VK_stack_sp = sp;
    return NORMAL;
}

OP* Vesk_pp_seq(void) { return S_str_equal(true); }
OP* Vesk_pp_sne(void) { return S_str_equal(false); }

OP* Vesk_pp_scmp(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (S_amagic_bin(left, right, AMG_SCMP, true))
        return NORMAL;
    const I32 c = S_str_cmp(left, right);
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, c);
    return S_binop_done(targ);
}

/* ---------------------------------------------------------------------- */
/* Increment and decrement                                                */
/* ---------------------------------------------------------------------- */

/* Arrays, hashes, code, formats, handles and real globs cannot change. */
static inline void S_check_modifiable(SV* sv) {
    if (VK_UNLIKELY(SvTYPE(sv) > SVt_PVLV || isGV_with_GP(sv)))
        Vesk_die("%s", VK_no_modify);
}

/* The inline step of a plain signed integer away from the limit. */
static inline bool S_can_step_inline(SV* sv, IV limit) {
    return (SvFLAGS(sv) & (SVf_READONLY | SVf_IOK | SVf_IVisUV | SVf_NOK | SVf_POK)) == SVf_IOK &&
           SvIVX(sv) != limit;
}

/* S_can_step_inline of a scalar without magic that takes the step in
 * place: one test of its flags (a type past the magical scalar has a bit
 * above the low three) and one of its value. */
static inline bool S_steps_in_place(const SV* sv, IV limit) {
    return (SvFLAGS(sv) & (SVf_READONLY | SVf_IOK | SVf_IVisUV | SVf_NOK | SVf_POK | SVs_MAGICAL |
                           (SVTYPEMASK & ~7u))) == SVf_IOK &&
           SvIVX(sv) != limit;
}

static inline void S_step(SV* sv, bool inc) {
    if (S_can_step_inline(sv, inc ? IV_MAX : IV_MIN)) {
        SvIV_set(sv, SvIVX(sv) + (inc ? 1 : -1));
        SvFLAGS(sv) &= ~(SVp_NOK | SVp_POK);
    } else if (inc) {
        Vesk_sv_inc(sv);
    } else {
        Vesk_sv_dec(sv);
    }
    SvSETMAGIC(sv);
}

/* `$i++, $j--` ending a loop pass or as a statement: a void comma list
 * (see Vesk_pp_fused_void_list) of nothing but steps of lexicals, each
 * with the fused body above. The peephole optimiser gives the list's mark
 * this body, which steps each plain integer in place, pushing nothing
 * since nothing reads what the list leaves, and ends the pass as the
 * unstack after the list would. From the first step that needs more (a
 * value other than a plain integer, magic, the limit) the remaining ops
 * run one by one, as do all of them while tracing or when a signal waits. */
extern "C" OP* Vesk_pp_fused_void_steps(void) {
    if (VK_UNLIKELY(VK_debug || VK_sig_pending))
        return NORMAL;
    const OP* o = VK_op->next;
    for (; o->type == OP_PADSV; o = o->next->next) {
        SV* const sv = VK_curpad[o->targ];
        const bool inc = o->next->type == OP_PREINC;
        if (!S_steps_in_place(sv, inc ? IV_MAX : IV_MIN))
            return (OP*)o;
        SvIV_set(sv, SvIVX(sv) + (inc ? 1 : -1));
        SvFLAGS(sv) &= ~(SVp_NOK | SVp_POK);
    }
    const OP* const next = o->next;
    if (next->ppaddr != Vesk_pp_unstack)
        return (OP*)next;
    VK_op = (OP*)next;
    return S_unstack(next->next);
}

/* `++$x` of a lexical (and `$x++` in void context): the peephole
 * optimiser gives the lexical's push this body, which steps a plain
 * integer without magic at once and leaves it on the stack as the
 * increment does; anything else runs the two ops as usual. */
template <bool Inc>
[[gnu::always_inline]] static inline OP* S_fused_pad_step(void) {
    const OP* const pad = VK_op;
    SV* const sv = VK_curpad[pad->targ];
    if (VK_UNLIKELY(VK_debug || VK_stack_max - VK_stack_sp < 1) ||
        !S_steps_in_place(sv, Inc ? IV_MAX : IV_MIN))
        return Vesk_pp_padsv();
    *++VK_stack_sp = sv;
    SvIV_set(sv, SvIVX(sv) + (Inc ? 1 : -1));
    SvFLAGS(sv) &= ~(SVp_NOK | SVp_POK);
    return pad->next->next;
}

extern "C" OP* Vesk_pp_fused_pad_preinc(void) {
    return S_fused_pad_step<true>();
}

/* `--$x` of a lexical (and `$x--` in void context), as above. */
extern "C" OP* Vesk_pp_fused_pad_predec(void) {
    return S_fused_pad_step<false>();
}

/* `$i++` ending a loop pass (`$i++ while ...`, the step of a counting
 * loop): the peephole optimiser gives the lexical's push this body, which
 * steps a plain integer as Vesk_pp_fused_pad_preinc does and ends the
 * pass as the unstack after it would, the stack the increment leaves
 * being reset by that at once. A signal waiting between the two, like
 * anything but a plain integer, takes the ops one by one. */
template <bool Inc>
[[gnu::always_inline]] static inline OP* S_fused_pad_step_unstack(void) {
    const OP* const pad = VK_op;
    SV* const sv = VK_curpad[pad->targ];
    if (VK_UNLIKELY(VK_debug || VK_sig_pending) || !S_steps_in_place(sv, Inc ? IV_MAX : IV_MIN))
        return Vesk_pp_padsv();
    SvIV_set(sv, SvIVX(sv) + (Inc ? 1 : -1));
    SvFLAGS(sv) &= ~(SVp_NOK | SVp_POK);
    const OP* const unstack = pad->next->next;
    VK_op = (OP*)unstack;
    return S_unstack(unstack->next);
}

extern "C" OP* Vesk_pp_fused_pad_preinc_unstack(void) {
    return S_fused_pad_step_unstack<true>();
}

/* `$i--` ending a loop pass, as above. */
extern "C" OP* Vesk_pp_fused_pad_predec_unstack(void) {
    return S_fused_pad_step_unstack<false>();
}

/* `$i++ while $i < $n && $x >= $a[$i]`: a statement-modifier loop whose
 * condition compares the counter with a lexical, then a lexical with the
 * element of a lexical array the counter indexes, each comparison (any of
 * the six numeric ones) tested by an `and`, and whose body is the
 * counter's step ending the pass (Vesk_pp_fused_pad_preinc_unstack). The
 * peephole optimiser gives the first push of the condition (`top`) a body
 * that runs whole passes where the values live, each part as its own
 * fused body would, for as long as the counter is a plain integer, the
 * bound a signed one and the array without magic, and each comparison
 * runs inline. At the first part that would not, or a signal waiting, it
 * goes on with the op that part begins, the stack and the values as the
 * ops one by one would have left them.
 *
 * Run from the loop's block (InBlock), the values are looked at again
 * only when a pass's end has anything to free or restore (which may run
 * code); with nothing, it ends the first pass only, the later ones
 * finding the stack and temporaries just as it left them. Run from the
 * block's enter (a block without a frame whose loop ends straight at its
 * leave), it enters the block only when it hands over to the ops: the
 * passes it runs make no temporaries and save nothing, so a pass's end
 * only resets the stack, and the block's end, when the loop ends there,
 * leaves nothing else to undo. */
template <bool InBlock>
[[gnu::always_inline]] static inline OP* S_step_while(OP* top) {
    const OP* const bound = top->next;
    const OP* const cmp = bound->next;
    const OP* const andop = cmp->next;
    OP* const elem_test = cLOGOPx(andop)->other;
    const OP* const array = elem_test->next;
    const OP* const elem_cmp = S_fused_elem_aelem<false>(array)->next;
    const OP* const elem_and = elem_cmp->next;
    OP* const step = cLOGOPx(elem_and)->other;
    OP* const unstack = step->next->next;
    const unsigned accept = S_accept_of(cmp), elem_accept = S_accept_of(elem_cmp);
    /* the ops go on from `at`, within the block */
    const auto hand_over = [](OP* at) {
        if (!InBlock) {
            ENTER;
            Vesk_save_tmps_floor_in_block();
        }
        return at;
    };
    /* The loop's end, one of the `and`s (`test`) finding its comparison
     * false: the ops push the false value, which the block's leave takes
     * off again. */
    const auto finish = [elem_and](const OP* test) {
        if (!InBlock) {
            VK_tainted = false;
            VK_stack_sp = S_frame_base();
            return S_continue_with(elem_and->next->next);
        }
        *++VK_stack_sp = &VK_sv_no;
        return S_continue_with(test->next);
    };
    /* the room for the false value, which the ops make themselves */
    const auto no_room = [] { return InBlock && VK_UNLIKELY(VK_stack_max - VK_stack_sp < 1); };
    for (;;) {
        SV* const counter = VK_curpad[top->targ];
        SV* const limit = VK_curpad[bound->targ];
        SV* const av = VK_curpad[array->targ];
        SV* const x = VK_curpad[elem_test->targ];
        if (VK_UNLIKELY(VK_debug) || !S_steps_in_place(counter, IV_MAX) ||
            !S_iv_operands(counter, limit) ||
            SvTYPE(av) != SVt_PVAV || SvMAGICAL(av) || (VK_curcop->hints & HINT_ARYBASE))
            return InBlock ? Vesk_pp_padsv() : hand_over(top);
        bool ended = false;
        for (;;) {
            const IV k = SvIVX(counter);
            if (!S_accepts_mask(accept, k, SvIVX(limit)))
                return no_room() ? Vesk_pp_padsv() : finish(andop);
            SV* const elem = S_plain_array_elem_nobase((AV*)av, counter);
            bool yes;
            if (!elem || SvGMAGICAL(elem) || !S_inline_test_as(elem_accept, x, elem, &yes))
                return hand_over(elem_test);
            if (!yes)
                return no_room() ? elem_test : finish(elem_and);
            /* A signal waiting is taken before the step, the first part
             * with an effect: the comparisons change nothing, so taking it
             * after them is taking one that came a moment later. */
            if (VK_UNLIKELY(VK_sig_pending) || k == IV_MAX)
                return hand_over(step);
            SvIV_set(counter, k + 1);
            SvFLAGS(counter) &= ~(SVp_NOK | SVp_POK);
            if (ended)
                continue;
            ended = true;
            if (!InBlock) {
                VK_tainted = false;
                VK_stack_sp = S_frame_base();
                continue;
            }
            const bool plain_end = VK_tmps_ix <= VK_tmps_floor &&
                                   VK_savestack_ix <= VK_scopestack[VK_scopestack_ix - 1];
            VK_op = unstack;
            S_unstack(top);
            VK_op = top;
            if (!plain_end)
                break;
        }
    }
}

extern "C" OP* Vesk_pp_fused_step_while(void) { return S_step_while<true>(VK_op); }

extern "C" OP* Vesk_pp_fused_enter_step_while(void) {
    if (VK_UNLIKELY(VK_debug))
        return Vesk_pp_enter_frameless();
    return S_step_while<false>(VK_op->next);
}

/* A counting loop without a frame (`for (my $i = 0; $i < $n; $i++)`,
 * `for (...; $i < $j; $i++, $j--)`) whose test compares two lexicals or
 * constants numerically (by `Accept`, see S_accepts), or a lexical with
 * an array's size (`Bound`), for the loop's `and`, and whose step is nothing but `++` and `--` of lexicals in void
 * context, or one `+=` or `-=` of a constant, before the pass's end: the peephole optimiser gives its
 * enterloop the body below (see Vesk_counting_loop_body), which enters
 * the loop's scopes as Vesk_pp_enterloop_frameless does and then runs
 * the passes in a loop of its own: the test in line, the body's first op
 * as the run loop would run it, and the steps and the pass's end in line.
 * With `Arith` the step is the `+=` or `-=`. With `Swap` the body is
 * one swap of two elements (see Vesk_pp_fused_element_swap), done in
 * line as well.
 *
 * It goes back to the run loop when the loop ends, and hands over to the
 * ops at the point reached (the test, an op of the body, a step) when a
 * signal waits there, which the run loop delivers before that op, when
 * ops are traced, when a value is not the plain kind its inline parts
 * are for, and when the body takes more than one step of the run loop:
 * the ops go on from there as unfused. The body's first op is called
 * from here once a pass, never one call within another, so the C stack
 * stays as it is pass after pass. */
/* What a counting loop's test compares the counter with: a lexical or a
 * constant, or the size of a lexical array (`$i < @a`, see
 * Vesk_pp_fused_pad_count_compare_and). */
enum loop_bound { BOUND_VALUE, BOUND_COUNT };

template <unsigned Accept, bool Swap, bool Arith, loop_bound Bound = BOUND_VALUE>
static OP* S_loop_passes(void) {
    const LOOP* const loop = cLOOPx(VK_op);
    OP* const top = loop->next;
    /* The loop's scopes, entered before any op runs: the passes done in
     * line alone make no temporaries and save nothing, so that the
     * loop's end after them has nothing to undo. */
    bool entered = false;
    const auto enter = [&entered] {
        if (!entered) {
            entered = true;
            ENTER;
            Vesk_save_tmps_floor_in_block();
            ENTER;
        }
    };
    const auto hand_over = [&enter](OP* at) {
        enter();
        return at;
    };
    /* a body other than a swap runs as ops in every pass */
    if (!Swap)
        enter();
    if (VK_UNLIKELY(VK_debug))
        return hand_over(top);
    OP* const body = loop->redoop;
    OP* const step = loop->nextop;
    OP* const end = loop->lastop;
    /* where the test's operands live: a lexical's slot in the pad, which
     * nothing the loop runs moves, or a constant's */
    const auto slot = [](const OP* o) {
        return o->type == OP_CONST ? &cSVOPx(o)->sv : &VK_curpad[o->targ];
    };
    SV* const* const left = slot(top);
    SV* const* const right = Bound == BOUND_VALUE ? slot(top->next) : nullptr;
    /* an array bound: the array, and the comparison's mask */
    const AV* const av = Bound == BOUND_VALUE ? nullptr : (const AV*)VK_curpad[top->next->targ];
    const unsigned accept = Bound == BOUND_VALUE ? Accept : S_accept_of(top->next->next);
    /* the swap's array, looked at again only after the body ran as ops:
     * nothing else runs between the passes */
    const element_swap swap = Swap ? S_element_swap_of(body) : element_swap{};
    bool swap_plain = Swap && S_swap_array_plain(swap.av);
    for (;;) {
        if (VK_UNLIKELY(VK_sig_pending || VK_debug))
            return hand_over(top);
        bool yes;
        if constexpr (Bound == BOUND_VALUE) {
            if (!S_inline_test_of<Accept>(*left, *right, &yes))
                return hand_over(top);
        } else {
            SV* const counter = *left;
            if ((SvFLAGS(counter) & (SVf_IOK | SVf_IVisUV)) != SVf_IOK || SvRMAGICAL(av))
                return hand_over(top);
            yes = S_accepts_mask(accept, SvIVX(counter), (IV)AvFILLp(av) + 1);
        }
        if (!yes) {
            /* the loop's end, whose leave takes off the false value the
             * test leaves */
            if (!entered)
                return end->next;
            VK_op = end;
            return Vesk_pp_leaveloop_frameless();
        }
        /* A swap done in line and the steps push, make and save nothing,
         * so that the pass's end has nothing to undo: the loop starts
         * where a statement has just begun, and the passes before ended. */
        bool plain = true;
        OP* o = step;
        if (!Swap || !swap_plain || !S_swap_values(swap.av, *swap.i, *swap.j)) {
            /* The body's first op, as the run loop would run it: a body
             * that comes to its step in this one step of the run loop
             * (or runs into the step and the pass's end, coming to the
             * test) is looked at again in the next pass; any other is
             * left to the run loop, and the loop with it, as its ops run
             * their passes no worse themselves. */
            plain = false;
            enter();
            VK_op = body;
            o = body->ppaddr();
            if (Swap)
                swap_plain = S_swap_array_plain(swap.av);
            if (o == top)
                continue;
            if (o != step)
                return o;
        }
        if (VK_UNLIKELY(VK_sig_pending || VK_debug))
            return hand_over(step);
        /* the steps of a void list start after its mark */
        const OP* p = step->type == OP_PUSHMARK ? step->next : step;
        if (Arith) {
            /* `$i += N`, `$i -= N`: as the arithmetic does on two plain
             * integers into the left one */
            const OP* const binop = p->next->next;
            SV* const sv = VK_curpad[p->targ];
            SV* const n = cSVOPx_sv(p->next);
            IV r;
            if (!S_iv_operands(sv, n) || !S_iv_targ_ready(sv) ||
                (binop->type == OP_ADD ? S_add_iv(SvIVX(sv), SvIVX(n), &r)
                                       : S_sub_iv(SvIVX(sv), SvIVX(n), &r)))
                return hand_over(step);
            S_set_iv_result(sv, r);
            p = binop;
        }
        for (; p->type == OP_PADSV; p = p->next->next) {
            SV* const sv = VK_curpad[p->targ];
            const bool inc = p->next->type == OP_PREINC;
            if (!S_steps_in_place(sv, inc ? IV_MAX : IV_MIN))
                return hand_over(p == step || p == step->next ? step : (OP*)p);
            SvIV_set(sv, SvIVX(sv) + (inc ? 1 : -1));
            SvFLAGS(sv) &= ~(SVp_NOK | SVp_POK);
        }
        if (plain)
            continue;
        /* past the list of the steps to the pass's end */
        if (p->type != OP_UNSTACK)
            p = p->next;
        VK_op = (OP*)p;
        S_unstack(top);
    }
}

/* The bodies of S_loop_passes for a comparison: steps, a swap and
 * steps, an arithmetic step. */
template <unsigned Accept>
static constexpr Vesk_ppaddr_t S_loop_passes_of[3] = {
    S_loop_passes<Accept, false, false>, S_loop_passes<Accept, true, false>,
    S_loop_passes<Accept, false, true>};

/* The body of a counting loop by its comparison (in the order of
 * LT, GT, LE, GE, EQ, NE), whether its body is one swap and whether its
 * step is a `+=` or `-=`. */
extern "C" Vesk_ppaddr_t Vesk_counting_loop_body(int comparison, bool swap, bool arith) {
    static constexpr const Vesk_ppaddr_t (*bodies[])[3] = {
        &S_loop_passes_of<CMP_LT>, &S_loop_passes_of<CMP_GT>,
        &S_loop_passes_of<CMP_LT | CMP_EQ>, &S_loop_passes_of<CMP_GT | CMP_EQ>,
        &S_loop_passes_of<CMP_EQ>, &S_loop_passes_of<CMP_LT | CMP_GT | CMP_NAN>,
    };
    return (*bodies[comparison])[arith ? 2 : swap ? 1 : 0];
}

/* The body of a counting loop whose test compares the counter with the
 * size of an array, stepped by plain steps. */
extern "C" Vesk_ppaddr_t Vesk_array_size_loop_body(void) {
    return S_loop_passes<0, false, false, BOUND_COUNT>;
}

OP* Vesk_pp_preinc(void) {
    SV* const sv = *VK_stack_sp;
    S_check_modifiable(sv);
    S_step(sv, true);
    return NORMAL;
}

/* `$h{KEY}++` in void context (and `++$h{KEY}`) once the entry is found
 * or made (null: not found the plain way): a plain integer there, or the
 * undefined value the lookup has just stored, stepped in place, as the
 * increment does. The value is pushed, and the op to go on with returned:
 * the one after the increment, or the increment itself for a value of any
 * other kind. Null, with nothing done, without an entry or with a value
 * that cannot be modified. */
static inline OP* S_count_value(SV* sv, OP* inc);

static inline OP* S_count_entry(HE* he, OP* inc) {
    SV* const sv = he ? HeVAL(he) : nullptr;
    if (!sv || sv == &VK_sv_undef)
        return nullptr;
    return S_count_value(sv, inc);
}

/* The same for the value `sv` of an entry found. */
static inline OP* S_count_value(SV* sv, OP* inc) {
    *++VK_stack_sp = sv;
    if (SvFLAGS(sv) == SVt_NULL) {
        /* what the increment makes of a new value */
        Vesk_sv_upgrade(sv, SVt_IV);
        SvFLAGS(sv) |= SVf_IOK | SVp_IOK;
        SvIV_set(sv, 1);
        return inc->next;
    }
    if (!S_steps_in_place(sv, IV_MAX))
        return inc;
    SvIV_set(sv, SvIVX(sv) + 1);
    SvFLAGS(sv) &= ~(SVp_NOK | SVp_POK);
    return inc->next;
}

/* The same for a part of a string, looked up by its bytes in a plain hash
 * with no key value made. */
static inline OP* S_count_part(SV* container, const char* part, STRLEN partlen, OP* inc) {
    if (SvTYPE(container) != SVt_PVHV)
        return nullptr;
    return S_count_entry(Vesk_hv_fetch_lvalue_plain((HV*)container, part, partlen), inc);
}

/* The count of a part whose substr (VK_op) has its arguments on the
 * stack, above the hash: the peephole optimiser gives the substr this
 * body. A part the plain substr would not take, a hash the plain lookup
 * would not, taint mode and ops traced for debugging run the ops one by
 * one. */
extern "C" OP* Vesk_pp_fused_substr_helem_preinc(void) {
    const OP* const substr = VK_op;
    const int args = substr->private_ & SUBSTR_ARGS_MASK;
    SV** const sp = VK_stack_sp;
    const char* part;
    STRLEN partlen;
    if (VK_UNLIKELY(VK_debug || VK_tainting) || (args != 2 && args != 3) ||
        !Vesk_substr_plain_part(sp[1 - args], sp[2 - args], args == 3 ? sp[0] : nullptr, &part,
                                &partlen))
        return Vesk_pp_substr();
    VK_stack_sp = sp - args - 1;
    if (OP* const next = S_count_part(sp[-args], part, partlen, substr->next->next))
        return next;
    VK_stack_sp = sp;
    return Vesk_pp_substr();
}

/* `$h{$key}++` in void context (and `++$h{$key}`): the peephole optimiser
 * gives the helem this body, which counts in the entry above; any other
 * hash or key, and ops traced for debugging, take helem's own body. */
extern "C" OP* Vesk_pp_fused_helem_preinc(void) {
    SV** const sp = VK_stack_sp;
    HE* const he = VK_UNLIKELY(VK_debug) ? nullptr : S_plain_lvalue_entry(sp[-1], sp[0]);
    if (!he)
        return Vesk_pp_helem();
    VK_stack_sp = sp - 2;
    if (OP* const next = S_count_entry(he, VK_op->next))
        return next;
    VK_stack_sp = sp;
    return Vesk_pp_helem();
}

/* The whole `$lexical_hash{substr(...)}++` from the hash's push on, its
 * substr's arguments pushed by lexicals, constants or package scalars:
 * the peephole optimiser gives the hash's push this body, which reads
 * the arguments where they live. Whatever the body above would leave to
 * the ops runs them one by one from here. */
extern "C" OP* Vesk_pp_fused_padhv_substr_count(void) {
    const OP* const push = VK_op;
    const OP* const strop = push->next;
    const OP* const posop = strop->next;
    const OP* const third = posop->next;
    const bool has_len = third->type != OP_SUBSTR;
    const OP* const substr = has_len ? third->next : third;
    if (VK_UNLIKELY(VK_debug || VK_tainting || VK_stack_max - VK_stack_sp < 1))
        return Vesk_pp_padhv();
    SV* const sv = S_operand_value(strop);
    SV* const possv = S_operand_value(posop);
    SV* const lensv = has_len ? S_operand_value(third) : nullptr;
    const char* part;
    STRLEN partlen;
    if (!sv || !possv || (has_len && !lensv) ||
        !Vesk_substr_plain_part(sv, possv, lensv, &part, &partlen))
        return Vesk_pp_padhv();
    SV** const sp = VK_stack_sp;
    if (OP* const next = S_count_part(VK_curpad[push->targ], part, partlen, substr->next->next))
        return next;
    VK_stack_sp = sp;
    return Vesk_pp_padhv();
}

OP* Vesk_pp_predec(void) {
    SV* const sv = *VK_stack_sp;
    S_check_modifiable(sv);
    S_step(sv, false);
    return NORMAL;
}

OP* Vesk_pp_postinc(void) {
    SV* const sv = *VK_stack_sp;
    S_check_modifiable(sv);
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setsv_flags(targ, sv, SV_OPT_ASSIGN);
    S_step(sv, true);
    /* The old value of an undefined variable reads as 0, not undef. */
    if (!SvOK(targ))
        Vesk_sv_setiv(targ, 0);
    *VK_stack_sp = targ;
    return NORMAL;
}

OP* Vesk_pp_postdec(void) {
    SV* const sv = *VK_stack_sp;
    S_check_modifiable(sv);
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setsv_flags(targ, sv, SV_OPT_ASSIGN);
    S_step(sv, false);
    *VK_stack_sp = targ;
    return NORMAL;
}


/* ====================================================================== */
/* Sub calls                                                              */
/* ====================================================================== */
/* `entersub` turns whatever the call site left on top of the stack (a
 * code value, a glob, a reference, a name) into a code value and either
 * calls a compiled function directly or pushes a sub frame, makes the pad
 * of the new recursion depth current, aliases the arguments into that
 * pad's argument array and jumps into the body. `leavesub` copies the
 * results down to the caller's stack position, unwinds the body's scope
 * (which restores the caller's pad) and pops the frame. The call path
 * never recurses on the native stack: a script sub's body runs in the
 * same run loop as its caller, so call depth is bounded only by memory. */

extern "C" {
/* Overloading and the debugger's sub variable belong to other units. */
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags);
extern GV* VK_DBsub;
/* The statement of a debugged call site, handed to a compiled function. */
VK_EXPORT COP* VK_curcopdb = nullptr;
}

/* The depth at which a recursing sub is reported, once. */
static constexpr I32 DEEP_RECURSION_DEPTH = 100;
/* Warning category of deep recursion. */
static constexpr U32 WARN_RECURSION = 18;
/* The call's lvalue bits kept in the frame. */
static constexpr U8 ENTERSUB_LVAL_BITS = OPpLVAL_INTRO | OPpENTERSUB_INARGS;
/* A strict-refs message shows at most this many bytes of the name. */
static constexpr int CALL_NAME_SHOWN = 32;

VK_NORETURN static void S_not_a_code_ref(void) {
    Vesk_die("Not a CODE reference");
}

static OP* S_enter_code_ref(CV* cv);

void Vesk_sub_crush_depth(CV* cv) {
    if (CvANON(cv)) {
        Vesk_warner(WARN_RECURSION, "Deep recursion on anonymous subroutine");
        return;
    }
    SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_gv_efullname4(name, CvGV(cv), nullptr, true);
    Vesk_warner(WARN_RECURSION, "Deep recursion on subroutine \"%-p\"", (void*)name);
}

/* A reference as a call's code operand: overloaded `&{}` first, then the
 * referent must be a code value. */
static CV* S_call_deref(SV* sv) {
    while (SvAMAGIC(sv)) {
        SV* const r = Vesk_amagic_call(sv, &VK_sv_undef, AMG_DEREF_CV, (AMGf_NORIGHT | AMGf_UNARY));
        if (!r)
            break;
        if (!SvROK(r))
            Vesk_die("Overloaded dereference did not return a reference");
        if (SvRV(r) == SvRV(sv)) {
            sv = r;
            break;
        }
        sv = r;
    }
    SV* const target = SvRV(sv);
    if (SvTYPE(target) != SVt_PVCV)
        S_not_a_code_ref();
    return (CV*)target;
}

/* A name (or anything else that is not a glob or a reference) as a call's
 * code operand. A missing sub is declared without a body, so that the body
 * check below reports it by name. */
static CV* S_call_by_name(SV* sv) {
    const char* name = nullptr;
    STRLEN len = 0;
    if (SvGMAGICAL(sv)) {
        Vesk_mg_get(sv);
        if (SvROK(sv))
            return S_call_deref(sv);
        if (SvPOKp(sv)) {
            name = SvPVX(sv);
            len = SvCUR(sv);
        }
    } else {
        if (SvROK(sv))
            return S_call_deref(sv);
        if (SvOK(sv))
            name = SvPV_nomg(sv, len);
    }
    if (!name)
        Vesk_die("Can't use an undefined value as %s reference", "a subroutine");
    if (VK_op->private_ & OPpSTRICT_REFS)
        Vesk_die("Can't use string (\"%.32s\"%s) as a subroutine ref while \"strict refs\" in use",
                 name, len > (STRLEN)CALL_NAME_SHOWN ? "..." : "");
    return Vesk_get_cvn_flags(name, len, GVFETCH_ADD | (SvUTF8(sv) ? GVFETCH_UTF8 : 0));
}

/* The AUTOLOAD sub for a glob's missing sub, or an error naming it. */
static CV* S_call_autoload(GV* gv) {
    GV* const autogv = Vesk_gv_autoload4(GvSTASH(gv), GvNAME(gv), GvNAMELEN(gv), false);
    if (!autogv) {
        SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
        Vesk_gv_efullname4(name, gv, nullptr, true);
        Vesk_die("Undefined subroutine &%-p called", (void*)name);
    }
    return GvCV(autogv);
}

/* A code value without a body: the glob's current sub, or AUTOLOAD, or an
 * error naming the sub. */
static CV* S_call_find_body(CV* cv) {
    while (!CvROOT(cv) && !CvXSUB(cv)) {
        GV* const gv = CvGV(cv);
        if (CvANON(cv) || !gv)
            Vesk_die("Undefined subroutine called");
        CV* repl = GvGP(gv) ? GvCV(gv) : nullptr;
        if (!repl || repl == cv)
            repl = S_call_autoload(gv);
        if (!repl)
            S_not_a_code_ref();
        cv = repl;
    }
    return cv;
}

/* A call compiled under the debugger runs DB::sub (or DB::lsub for an
 * lvalue sub) in place of the sub itself. */
static CV* S_call_through_debugger(CV* cv) {
    Vesk_get_db_sub(nullptr, cv);
    if (CvISXSUB(cv))
        VK_curcopdb = VK_curcop;
    CV* db = nullptr;
    if (CvLVALUE(cv)) {
        GV* const lsub = Vesk_gv_fetchpv("DB::lsub", GVFETCH_ADDMULTI, SVt_PVHV);
        db = lsub ? GvCV(lsub) : nullptr;
    }
    if (!db)
        db = GvCV(VK_DBsub);
    if (!db || (!CvXSUB(db) && !CvSTART(db)))
        Vesk_die("No DB::sub routine defined");
    return db;
}

/* A compiled function gets the arguments above the mark (the caller's
 * `@_` copied there for an `&name;` call) and leaves its results there. */
static OP* S_call_xsub(CV* cv, I32 gimme, bool hasargs) {
    const I32 markix = TOPMARK;
    dSP;
    if (!hasargs) {
        AV* const av = GvAV(VK_defgv);
        const SSize_t items = av ? AvFILLp(av) + 1 : 0;
        if (items > 0) {
            EXTEND(sp, (I32)items);
            std::memcpy(sp + 1, AvARRAY(av), (size_t)items * sizeof(SV*));
            sp += items;
        }
    }
    PUTBACK;
    if (VK_curcopdb) {
        Vesk_save_vptr(&VK_curcop);
        VK_curcop = VK_curcopdb;
        VK_curcopdb = nullptr;
    }
    CvXSUB(cv)(cv);
    if (gimme == G_SCALAR) {
        SV** const want = VK_stack_base + markix + 1;
        if (VK_stack_sp != want) {
            *want = VK_stack_sp < want ? &VK_sv_undef : *VK_stack_sp;
            VK_stack_sp = want;
        }
    }
    LEAVE;
    return NORMAL;
}

/* Makes room for `items` pointers in a borrowing argument array: first by
 * taking back space that shifts left before its start, then by growing. */
[[gnu::noinline]] static void S_args_make_room(AV* av, SSize_t items) {
    if (items <= AvMAX(av) + 1)
        return;
    AvMAX(av) += AvARRAY(av) - AvALLOC(av);
    AvARRAY(av) = AvALLOC(av);
    if (items > AvMAX(av) + 1) {
        AvMAX(av) = items - 1;
        SV** alloc = AvALLOC(av);
        Renew(alloc, items, SV*);
        AvALLOC(av) = alloc;
        AvARRAY(av) = alloc;
    }
}

/* Whether `cv` is a script sub with its body (a compiled function keeps
 * its function where a script sub keeps its body). */
static inline bool S_has_script_body(const CV* cv) {
    return !CvISXSUB(cv) && CvROOT(cv);
}

/* The first op of a sub just entered, `start`, when it is the plain
 * statement op and no debugging loop traces ops: its work is done here,
 * as the stack is at the frame's base already, and the op after it is
 * the one to go on with. While temporaries made since the floor was
 * saved wait to be freed (a call that looked for its sub first), and for
 * any other first op, the op itself. */
static inline OP* S_enter_first_statement(OP* start) {
    if (start->ppaddr != Vesk_pp_nextstate || VK_tmps_ix > VK_tmps_floor || VK_debug)
        return start;
    VK_curcop = (COP*)start;
    VK_tainted = false;
    return start->next;
}

/* A call's entry into a sub whose first statement, `state`, is
 * `my (LIST) = @_;` of `Count` lexicals (the statement's mark with the
 * counted body next), its frame made the plain way with its `items`
 * arguments, one at least, at `args` (the call's `@_`, its fill set), the
 * room for the declarations' saves made with the call's own entry, no
 * code run since the caller found no debugging loop tracing ops: the
 * statement's start done as its op would do it, then the mark's body
 * from its counted copies on, the arguments in hand. Taint runs the ops
 * one by one from `state`. */
template <int Count>
[[gnu::always_inline]] static inline OP* S_enter_args_list(OP* state, SV** args, SSize_t items) {
    if (VK_UNLIKELY(VK_tainting))
        return state;
    VK_curcop = (COP*)state;
    VK_tainted = false;
    /* the mark's own body from here on, which reads its ops from the mark */
    OP* const mark_op = state->next;
    VK_op = mark_op;
    return S_args_my_counted<Count>(args, items, mark_op->next->next->next->next);
}

/* Save-stack words a call's own entry makes room for past its four, for
 * the declarations of a sub's first statement that takes its arguments:
 * `my $x = shift;`, or up to three lexicals of `@_`. */
static constexpr I32 ARGS_ENTRY_ROOM = 6;

/* The frame of a call of a sub with a body, in the wanted context:
 * `floor_saved` as for S_call_sub. The frame holds the base of the
 * call's scope; a scope entered for the call beforehand (where the floor
 * is saved) is taken over by the frame. `shift_entry` where the sub starts
 * `my $x = shift;` (see S_enter_shift_my), which the frame can do too, and
 * no debugging loop traces ops. */
[[gnu::always_inline]] static inline OP* S_call_frame(CV* cv, I32 gimme, bool floor_saved,
                                                      bool shift_entry) {
    /* the call op's fields read before any store, which (a byte may alias
     * anything) would make the compiler read them again */
    const OP* const call = VK_op;
    const bool hasargs = (call->flags & OPf_STACKED) != 0;
    const U16 lval_bits = (U16)(call->private_ & ENTERSUB_LVAL_BITS);
    OP* const return_op = call->next;
    dSP;
    const I32 mark_ix = POPMARK;
    SV** const mark = VK_stack_base + mark_ix;
    const SSize_t items = sp - mark;
    CONTEXT_FRAME* const cx = Vesk_cx_push_at(CXt_SUB, mark_ix, (U8)gimme, lval_bits);
    cx->code = cv;
    const I32 depth = CvDEPTH(cv) + 1;
    cx->saved_depth = depth - 1;
    /* the frame's own reference, and at depth 1 one the scope gives back */
    SvREFCNT(cv) += depth == 1 ? 2 : 0;
    AV* const oldpad = VK_comppad;
    if (VK_LIKELY(!floor_saved)) {
        /* with the room for the shift's declaration, at the entry's test */
        cx->scope_base = Vesk_ss_call(VK_tmps_floor, depth == 1 ? cv : nullptr, oldpad,
                                      shift_entry ? 4 + ARGS_ENTRY_ROOM : 4);
        VK_tmps_floor = VK_tmps_ix;
    } else {
        Vesk_cx_adopt_scope(cx);
        SAVE_WORD* w = Vesk_ss_words(4);
        if (depth == 1) {
            Vesk_ssw_ptr(w, cv);
            Vesk_ssw_i32(w, SAVEt_FREESV);
        }
        Vesk_ssw_ptr(w, oldpad);
        Vesk_ssw_i32(w, SAVEt_COMPPAD);
        Vesk_ss_done(w);
    }
    cx->return_op = return_op;

    AV* const padlist = (AV*)CvPADLIST(cv);
    CvDEPTH(cv) = depth;
    /* whether the entry went its plain way, for the shift's tests */
    bool plain = true;
    if (VK_UNLIKELY(depth > AvFILLp(padlist)) && depth >= 2) {
        /* the first call at this recursion depth makes its pad */
        PUTBACK;
        Vesk_pad_push((PADLIST*)padlist, depth);
        SPAGAIN;
        plain = false;
    }
    AV* const newpad = PADLIST_PAD(padlist, depth);
    SV** const curpad = AvARRAY(newpad);
    VK_comppad = newpad;
    VK_curpad = curpad;

    if (hasargs) {
        AV* const av = (AV*)curpad[0];
        if (VK_UNLIKELY(SvFLAGS(av) & (SVf_REAL | SVs_MAGICAL | SVf_READONLY))) {
            if (AvREAL(av)) {
                Vesk_av_clear(av);
                AvREIFY_only(av);
            }
            plain = false;
        }
        cx->saved_args = GvAV(VK_defgv);
        GvAV(VK_defgv) = (AV*)SvREFCNT_inc(av);
        cx->saved_pad = newpad;
        cx->args = av;
        /* Only now: a frame unwound before (running out of memory for
         * the new pad) has no arguments to give back. */
        cx->cx_kind |= CXp_HASARGS;
        if (VK_UNLIKELY(items > AvMAX(av) + 1))
            S_args_make_room(av, items);
        SV** const dst = AvARRAY(av);
        const SSize_t max = AvMAX(av);
        for (SSize_t i = 0; i < items; i++) {
            SV* const arg = mark[1 + i];
            if (arg)
                SvTEMP_off(arg);
            dst[i] = arg;
        }
        /* not where the recursion warning's handler may change anything */
        if (shift_entry && depth != DEEP_RECURSION_DEPTH) {
            VK_stack_sp = mark;
            if (VK_LIKELY(plain && items > 0)) {
                OP* const state = CvSTART(cv);
                const Vesk_ppaddr_t taking = state->next->ppaddr;
                if (VK_LIKELY(taking == Vesk_pp_fused_shift_my))
                    return S_enter_shift_my_known(state, av, mark, dst, max, items, curpad);
                AvFILLp(av) = items - 1;
                if (taking == Vesk_pp_fused_args_my1)
                    return S_enter_args_list<1>(state, dst, items);
                if (taking == Vesk_pp_fused_args_my2)
                    return S_enter_args_list<2>(state, dst, items);
                if (taking == Vesk_pp_fused_args_my3)
                    return S_enter_args_list<3>(state, dst, items);
                return state;
            }
            AvFILLp(av) = items - 1;
            return S_enter_shift_my(CvSTART(cv), av);
        }
        AvFILLp(av) = items - 1;
    }
    VK_stack_sp = mark;
    if (VK_UNLIKELY(depth == DEEP_RECURSION_DEPTH) && Vesk_ckwarn(WARN_RECURSION) &&
        !((VK_veskdb & VESKDB_SUB) && VK_DBsub && GvGP(VK_DBsub) && cv == GvCV(VK_DBsub))) {
        Vesk_sub_crush_depth(cv);
        return CvSTART(cv);
    }
    return S_enter_first_statement(CvSTART(cv));
}


/* The call of a sub with a body, not under the debugger, no scope entered
 * for it and its floor not yet saved: `ShiftEntry` as for S_call_frame
 * (and VK_debug tested by the caller then). */
template <bool ShiftEntry = false>
[[gnu::noinline]] static OP* S_call_plain(CV* cv) {
    /* the op's wanted context is the call context itself (0: the frame's) */
    static_assert(OPf_WANT_VOID == G_VOID && OPf_WANT_SCALAR == G_SCALAR &&
                  OPf_WANT_LIST == G_ARRAY, "wanted-context bits are the call contexts");
    I32 gimme = VK_op->flags & OPf_WANT;
    if (!gimme)
        gimme = Vesk_block_gimme();
    return S_call_frame(cv, gimme, false, ShiftEntry);
}

/* The call of `cv`: `floor_saved` when a scope is entered for it and the
 * temporaries floor has an entry of its own already. A call of a sub
 * with a body and no debugger saves the floor with the pad and the code
 * value in one entry, once its frame is made, and its frame holds its
 * scope; any other call enters its scope and saves the floor at once, as
 * before the sub is found. */
[[gnu::noinline]] static OP* S_call_sub(CV* cv, bool floor_saved) {
    if (VK_LIKELY(!floor_saved && S_has_script_body(cv) && !(VK_op->private_ & OPpENTERSUB_DB)))
        return S_call_plain(cv);
    if (!floor_saved) {
        ENTER;
        SAVETMPS;
    }
    if (VK_UNLIKELY(!CvROOT(cv) && !CvXSUB(cv)))
        cv = S_call_find_body(cv);
    if (VK_UNLIKELY(VK_op->private_ & OPpENTERSUB_DB) && VK_DBsub && GvGP(VK_DBsub) &&
        GvCV(VK_DBsub) && !(CvFLAGS(cv) & CVf_NODEBUG))
        cv = S_call_through_debugger(cv);
    I32 gimme = VK_op->flags & OPf_WANT;
    if (!gimme)
        gimme = Vesk_block_gimme();
    if (CvISXSUB(cv))
        return S_call_xsub(cv, gimme, (VK_op->flags & OPf_STACKED) != 0);
    return S_call_frame(cv, gimme, true, false);
}

OP* Vesk_pp_entersub(void) {
    dSP;
    SV* const sv = POPs;
    CV* cv = nullptr;
    if (VK_UNLIKELY(!sv))
        S_not_a_code_ref();
    PUTBACK;
    if (VK_LIKELY((SvFLAGS(sv) & (SVf_ROK | SVs_GMG)) == SVf_ROK)) {
        /* `$code->(...)`: a reference to a sub that no overloaded `&{}`
         * answers for is its sub, without the name's and the
         * dereference's tests */
        SV* const target = SvRV(sv);
        if (VK_LIKELY((SvFLAGS(target) & (SVTYPEMASK | SVf_OVERLOAD)) == SVt_PVCV))
            return S_enter_code_ref((CV*)target);
    }
    switch (SvTYPE(sv)) {
    case SVt_PVCV:
        cv = (CV*)sv;
        break;
    case SVt_PVGV:
        if (!isGV_with_GP(sv) || !GvGP((GV*)sv))
            S_not_a_code_ref();
        cv = GvCVGEN((GV*)sv) ? nullptr : GvCV((GV*)sv);
        if (!cv) {
            HV* stash;
            GV* gv;
            cv = Vesk_sv_2cv(sv, &stash, &gv, 0);
            if (!cv) {
                /* a glob without a sub: AUTOLOAD or the error, by name */
                ENTER;
                SAVETMPS;
                cv = S_call_autoload(gv ? gv : (GV*)sv);
                if (!cv)
                    S_not_a_code_ref();
                return S_call_sub(cv, true);
            }
        }
        break;
    case SVt_PVAV:
    case SVt_PVHV:
        S_not_a_code_ref();
    default:
        if (sv == &VK_sv_yes) {
            /* the placeholder a missing `import` leaves: nothing to call */
            if (VK_op->flags & OPf_STACKED)
                VK_stack_sp = VK_stack_base + POPMARK;
            return NORMAL;
        }
        cv = S_call_by_name(sv);
        break;
    }
    return S_call_sub(cv, false);
}

/* The assignment of a call's result to a plain lexical, when the call
 * returns to `$lexical = ...` (the lexical pushed, then assigned, with no
 * taint or tracing about): the assignment op, else null. */
static inline const OP* S_assigned_lexical(const OP* target_op) {
    if (!target_op || target_op->ppaddr != Vesk_pp_padsv ||
        ((target_op->flags & OPf_MOD) && (target_op->private_ & (OPpLVAL_INTRO | OPpDEREF))))
        return nullptr;
    const OP* const assign = target_op->next;
    if (assign->ppaddr != Vesk_pp_sassign ||
        (assign->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)) || VK_tainting || VK_debug)
        return nullptr;
    return assign;
}

/* An argument such an element gives an operator that runs no code and
 * warns of nothing: a number already cached, without magic or reference. */
static inline bool S_plain_number_arg(const SV* sv) {
    return sv && !(SvFLAGS(sv) & (SVs_MAGICAL | SVf_ROK)) && (SvFLAGS(sv) & (SVf_IOK | SVf_NOK));
}

/* The entry of `call`, a named sub's plain call of `cv`. */
static inline OP* S_enter_plain(CV* cv, OP* call) {
    VK_op = call;
    return S_call_plain(cv);
}

/* `work` run with the operator type of `op` (an addition, subtraction or
 * multiplication, not an assignment), passed as a value of that type. */
template <typename Work>
[[gnu::always_inline]] static inline bool S_by_operator(const OP* op, Work work) {
    if (op->ppaddr == Vesk_pp_add)
        return work(add_op{});
    if (op->ppaddr == Vesk_pp_subtract)
        return work(subtract_op{});
    return work(multiply_op{});
}

/* The in-line part of such an operator's body on `left` and `right` into
 * `targ`, the operator's target: true once done, false where the body
 * must run. */
static inline bool S_arith_in_line(const OP* op, SV* left, SV* right, SV* targ) {
    return S_by_operator(op, [&](auto kind) __attribute__((always_inline)) {
        return decltype(kind)::into(left, right, targ, ANY_RESULT);
    });
}

/* The same operator's result taken by `target`, the plain lexical the
 * call's result is assigned to, as the operator and the assignment would
 * leave it: false where that does not run inline. */
[[gnu::always_inline]] static inline bool S_arith_assigned_in_line(const OP* op, SV* left,
                                                                   SV* right, SV* targ,
                                                                   SV* target) {
    return S_by_operator(op, [&](auto kind) __attribute__((always_inline)) {
        return S_into_declared<decltype(kind)>(left, right, targ, target);
    });
}

/* The first statement of a sub whose whole body is one statement
 * `$_[i] OP $_[j]` (OP an addition, subtraction or multiplication): the
 * peephole optimiser gives its nextstate this body once it has found that
 * shape, so that a call need not look for it again. It is the nextstate
 * itself whenever the sub is entered. */
extern "C" OP* Vesk_pp_fused_one_operator_state(void) { return Vesk_pp_nextstate(); }

/* The operator's own body on `left` and `right` (put where the call's
 * entry would leave them), where its in-line part does not apply: with
 * the sub's statement the current one and its pad in place, as within
 * the sub; its result at `base[1]`. */
[[gnu::noinline]] static void S_one_operator_body(OP* op, const COP* st, AV* pad, SV** base,
                                                  SV* left, SV* right) {
    base[1] = left;
    base[2] = right;
    VK_stack_sp = base + 2;
    COP* const oldcop = VK_curcop;
    AV* const oldpad = VK_comppad;
    VK_curcop = (COP*)st;
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    VK_op = op;
    (void)op->ppaddr();
    VK_comppad = oldpad;
    VK_curpad = oldpad ? AvARRAY(oldpad) : nullptr;
    VK_curcop = oldcop;
}

/* The operator of such a sub and its two operands among the `items`
 * arguments at `args` ($_[0] first): false where an index is beyond the
 * arguments or an operand is not a plain number. */
struct one_operator {
    OP* op;
    SV* left;
    SV* right;
};
[[gnu::always_inline]] static inline bool S_one_operator_operands(const CV* cv, SV* const* args,
                                                                  SSize_t items, one_operator* o) {
    /* the shape the peephole optimiser kept in the statement's target:
     * the two argument indices, four bits each, then how many ops on the
     * operator is */
    const OP* op = CvSTART(cv);
    const PADOFFSET shape = op->targ;
    const SSize_t left = (SSize_t)(shape & 15);
    const SSize_t right = (SSize_t)((shape >> 4) & 15);
    if (left >= items || right >= items)
        return false;
    for (PADOFFSET steps = shape >> 8; steps; steps--)
        op = op->next;
    o->op = (OP*)op;
    o->left = args[left];
    o->right = args[right];
    return S_plain_number_arg(o->left) && S_plain_number_arg(o->right);
}

/* The call's context, as the call's entry takes it. */
static inline I32 S_call_gimme(const OP* call) {
    const I32 gimme = call->flags & OPf_WANT;
    return gimme ? gimme : Vesk_block_gimme();
}

/* The target of such a sub's operator at the first depth. */
static inline SV* S_one_operator_targ(CV* cv, const OP* op) {
    return AvARRAY(PADLIST_PAD(CvPADLIST(cv), 1))[op->targ];
}

/* The call of such a sub, at the first depth, with plain numbers there:
 * nothing in the body can run code, warn or die, so nothing can see the
 * call's frame, its @_ or its pad, and the call comes to the operator's
 * work on the arguments, with the sub's statement as the current one,
 * into the sub's own target, and the exit's copy of that target. Every
 * other call enters the sub. */
[[gnu::noinline]] static OP* S_call_one_operator(CV* cv, OP* call) {
    const OP* const st = CvSTART(cv);
    if (VK_tainting || !(call->flags & OPf_STACKED))
        return S_enter_plain(cv, call);
    SV** const base = VK_stack_base + TOPMARK;
    SV** const sp = VK_stack_sp;
    one_operator o;
    if (base + 2 > VK_stack_max || !S_one_operator_operands(cv, base + 1, sp - base, &o))
        return S_enter_plain(cv, call);
    OP* const op = o.op;
    SV* const lsv = o.left;
    SV* const rsv = o.right;
    const I32 gimme = S_call_gimme(call);
    /* what the call's entry does to its arguments */
    for (SV** a = base + 1; a <= sp; a++) {
        if (*a)
            SvTEMP_off(*a);
    }
    VK_markstack_ptr--;
    AV* const pad = PADLIST_PAD(CvPADLIST(cv), 1);
    SV* const targ = AvARRAY(pad)[op->targ];
    const OP* const assign = gimme == G_SCALAR ? S_assigned_lexical(call->next) : nullptr;
    SV* const target = assign ? VK_curpad[call->next->targ] : nullptr;
    /* the in-line work reads no current statement or pad */
    if (assign && VK_LIKELY(S_arith_assigned_in_line(op, lsv, rsv, targ, target))) {
        VK_op = (OP*)call;
        VK_tainted = false;
        base[1] = target;
        VK_stack_sp = base + 1;
        return assign->next;
    }
    if (VK_LIKELY(S_arith_in_line(op, lsv, rsv, targ)))
        base[1] = targ;
    else
        S_one_operator_body(op, (const COP*)st, pad, base, lsv, rsv);
    VK_op = (OP*)call;
    VK_tainted = false;
    SV* const result = base[1];
    VK_stack_sp = base + 1;
    if (assign && VK_LIKELY(S_assign_plain(target, result))) {
        base[1] = target;
        return assign->next;
    }
    if (gimme != G_VOID && !SvTEMP(result))
        base[1] = Vesk_sv_mortalcopy(result);
    return call->next;
}

extern "C" OP* Vesk_pp_fused_gv_entersub(void);

/* Arguments the one-operator mark below reads where they live, at most:
 * the ops the peephole optimiser's window holds between the mark and the
 * glob. */
static constexpr SSize_t ONE_OPERATOR_MAX_ARGS = 6;

/* What the mark of a call of a one-operator sub (see S_one_operator_call)
 * finds where the call can be done without the pushes: the sub's
 * operator and its operands, the operator's target and the call; where
 * the result is assigned, the lexical that takes it and the assignment. */
struct one_operator_found {
    one_operator o;
    SV* targ;
    SV* result;
    const OP* call;
    const OP* assign;
};

/* The arguments such a call's mark has read, their flags or-ed. */
struct one_operator_args {
    SSize_t items;
    U32 flags;
    SV* sv[ONE_OPERATOR_MAX_ARGS];
};

/* The tests of such a call up to the operator's work, for the mark
 * `mark`: false where the call must run its ops. */
template <bool Assigned>
[[gnu::always_inline]] static inline bool S_one_operator_find(const OP* mark, one_operator_args* a,
                                                              one_operator_found* f) {
    SSize_t items = 0;
    U32 flags = 0;
    const OP* glob = mark->next;
    for (; glob->ppaddr != Vesk_pp_fused_gv_entersub; glob = glob->next) {
        SV* const sv = S_operand_value(glob);
        if (!sv)
            return false;
        a->sv[items++] = sv;
        flags |= SvFLAGS(sv);
    }
    a->items = items;
    a->flags = flags;
    const OP* const call = glob->next;
    SV* const gv = cSVOPx_sv(glob);
    CV* cv;
    if (VK_UNLIKELY(VK_debug || VK_tainting) || !S_plain_glob(gv) || GvCVGEN((GV*)gv) ||
        !(cv = GvCV((GV*)gv)) || !S_has_script_body(cv) || (call->private_ & OPpENTERSUB_DB) ||
        CvDEPTH(cv) || CvSTART(cv)->ppaddr != Vesk_pp_fused_one_operator_state ||
        !S_one_operator_operands(cv, a->sv, items, &f->o) || VK_stack_sp >= VK_stack_max)
        return false;
    f->call = call;
    f->targ = S_one_operator_targ(cv, f->o.op);
    if (Assigned) {
        /* the lexical's push and the assignment, as the peephole
         * optimiser found them */
        const OP* const pad = call->next;
        f->assign = pad->next;
        f->result = VK_curpad[pad->targ];
        if (pad->ppaddr != Vesk_pp_padsv || f->assign->ppaddr != Vesk_pp_sassign)
            return false;
    }
    return true;
}

/* `name(ARGS)`, every argument a lexical, a package scalar or a constant
 * pushed alone, where the glob's sub was one operator on its arguments
 * when the call was compiled: the peephole optimiser gives the call's
 * mark one of the bodies below, the second where the call's result is
 * assigned to a plain lexical (`$x = name(...)`, the call in scalar
 * context). While the glob holds such a sub, called as the glob's push
 * and the call would call it (see S_call_one_operator), and the
 * operator's result goes in line into that lexical, or into the sub's
 * target, the call's whole work is done here without the pushes;
 * anything else pushes the mark and runs the ops one by one, the
 * operands untouched but for a probe the operator makes in any case. */
static inline bool S_result_read_at_once(const OP* next, const SV* top);
static inline bool S_operator_can_run_now(void);
static inline OP* S_run_operator_now(OP* op);

/* What the call's entry does to its arguments, done by such a call. */
[[gnu::always_inline]] static inline void S_one_operator_args_taken(const one_operator_args& a) {
    if (VK_UNLIKELY(a.flags & SVs_TEMP)) {
        for (SSize_t i = 0; i < a.items; i++)
            SvTEMP_off(a.sv[i]);
    }
    VK_tainted = false;
}

template <bool Assigned>
[[gnu::always_inline]] static inline OP* S_one_operator_call(void) {
    one_operator_args a;
    one_operator_found f;
    if (!S_one_operator_find<Assigned>(VK_op, &a, &f))
        return Vesk_pp_pushmark();
    SV* result;
    const OP* next;
    if (Assigned) {
        if (!S_arith_assigned_in_line(f.o.op, f.o.left, f.o.right, f.targ, f.result))
            return Vesk_pp_pushmark();
        result = f.result;
        next = f.assign->next;
    } else {
        const I32 gimme = S_call_gimme(f.call);
        if (!S_arith_in_line(f.o.op, f.o.left, f.o.right, f.targ))
            return Vesk_pp_pushmark();
        next = f.call->next;
        result = f.targ;
        if (gimme != G_VOID && !SvTEMP(f.targ)) {
            /* the right operand of an operator that reads it at once
             * (`$s += name(...)`), beside a plain number: the sub's target
             * as it is, read before anything can run the sub again */
            if (VK_LIKELY(S_result_read_at_once(next, f.targ) &&
                          cBINOPx(next)->last == f.call && S_plain_number_arg(*VK_stack_sp) &&
                          S_operator_can_run_now())) {
                S_one_operator_args_taken(a);
                *++VK_stack_sp = result;
                return S_run_operator_now((OP*)next);
            }
            result = Vesk_sv_mortalcopy(f.targ);
        }
    }
    S_one_operator_args_taken(a);
    *++VK_stack_sp = result;
    return (OP*)next;
}

extern "C" OP* Vesk_pp_fused_one_operator_call(void) { return S_one_operator_call<false>(); }
extern "C" OP* Vesk_pp_fused_one_operator_assign(void) { return S_one_operator_call<true>(); }

extern "C" OP* Vesk_pp_fused_iter_and(void);

/* The passes of a range loop over integers whose whole pass is such a
 * call assigned to a lexical, from the pass whose step the iteration `iter`
 * has just made, its next op the call's mark `mark`. Once the call is
 * found to run in line, with the loop variable alone and plain and no
 * temporaries or scope entries for the pass's end to clear, every pass
 * that runs in line leaves all of that as it was: it runs no code, so
 * the sub, the glob, the arguments' values, the frame and the variable
 * stay, and what is left of each pass is the operator's work, the stack
 * reset and the next step. The ops run one by one from the first pass
 * that does not run in line (at its mark, its step made), from the end
 * of the range, and for a signal (at the step, the pass before ended). */
[[gnu::noinline]] static OP* S_one_operator_passes(OP* iter, OP* mark) {
    one_operator_args a;
    one_operator_found f;
    if (mark->ppaddr != Vesk_pp_fused_one_operator_assign ||
        !S_one_operator_find<true>(mark, &a, &f))
        return mark;
    const OP* const unstack = f.assign->next;
    CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    SV* const var = *cx->iter_var;
    if (unstack->ppaddr != Vesk_pp_unstack || unstack->next != iter ||
        CxTYPE(cx) != CXt_LOOP_LAZYIV || !var || SvREFCNT(var) != 1 || !S_iv_targ_ready(var) ||
        (a.flags & SVs_TEMP) || VK_tmps_ix > VK_tmps_floor ||
        VK_savestack_ix > VK_scopestack[VK_scopestack_ix - 1])
        return mark;
    SV** const base = S_frame_base();
    for (;;) {
        if (!S_arith_assigned_in_line(f.o.op, f.o.left, f.o.right, f.targ, f.result))
            return mark;
        VK_tainted = false;
        VK_stack_sp = base;
        const IV cur = cx->lazyiv_cur;
        if (VK_UNLIKELY(VK_sig_pending) || cur > cx->lazyiv_end || cur == IV_MAX)
            return iter;
        S_set_iv_result(var, cur);
        cx->lazyiv_cur = cur + 1;
    }
}

/* `$x = name(ARGS) for A .. B;` (or that statement the whole block of
 * the loop), name's sub one operator on its arguments: the peephole
 * optimiser gives the loop's step this body, which makes the step as the
 * step and its `and` do and, when the pass begins, runs the passes while
 * they go in line. */
extern "C" OP* Vesk_pp_fused_iter_one_operator(void) {
    OP* const iter = VK_op;
    OP* next = Vesk_pp_fused_iter_and();
    if (next != cLOGOPx(iter->next)->other || VK_sig_pending)
        return next;
    if (next->ppaddr == Vesk_pp_nextstate) {
        /* a block's statement: each pass would make it the current one
         * again, with nothing more to do */
        VK_op = next;
        next = Vesk_pp_nextstate();
        VK_op = iter;
        if (VK_sig_pending)
            return next;
    }
    return S_one_operator_passes(iter, next);
}

/* The call of a compact sub (see compact_sub.h) without a frame. */

static_assert(COMPACT_CMP_LT == CMP_LT && COMPACT_CMP_EQ == CMP_EQ && COMPACT_CMP_GT == CMP_GT &&
                  COMPACT_CMP_NAN == CMP_NAN,
              "a compact program's comparisons accept results as the comparison ops do");

/* The value `o` stands for in a call, from `rows`: the call's arguments,
 * the sub's first-depth pad, the program's constants and its slots. */
[[gnu::always_inline]] static inline SV* S_compact_value(const compact_operand& o,
                                                        SV* const* const* rows) {
    return rows[o.where][o.index];
}

/* What a call's entry asks of a value (see compact_check_kind). */
static inline bool S_compact_checked(const SV* sv, U8 kind) {
    if (!sv)
        return false;
    const U32 f = SvFLAGS(sv);
    switch (kind) {
    case CK_NUMBER:
        return S_plain_number_arg(sv);
    case CK_WRITABLE:
        return !(f & (SVs_MAGICAL | SVf_ROK | SVf_READONLY | SVs_OBJECT | SVf_FAKE)) &&
               SvTYPE(sv) <= SVt_PVMG;
    default:
        return SvREFCNT(sv) == 1 &&
               !(f & (SVs_OBJECT | SVs_MAGICAL | SVf_READONLY | SVf_FAKE | SVf_OOK | SVf_ROK)) &&
               SvTYPE(sv) <= SVt_PVMG;
    }
}

/* The own lexicals the program writes, cleared as its scope's exit
 * clears them (each one nothing else holds, see CK_OWN). */
static inline void S_compact_clear(const compact_program* p, SV** pad) {
    for (U32 i = 0; i < p->clears; i++) {
        SV* const sv = pad[p->clear[i]];
        if (Vesk_clears_in_place(sv))
            Vesk_clear_in_place(sv);
    }
}

/* The op's own body on `a` (and `b` unless null), pushed above `sp`, the
 * top of the call's arguments, with the sub's statement the current one
 * and its pad in place, as within the sub: the value it leaves. */
[[gnu::noinline]] static SV* S_compact_body(const compact_step& s, SV** sp, AV* pad, SV* a,
                                            SV* b) {
    sp[1] = a;
    sp[2] = b;
    VK_stack_sp = sp + (b ? 2 : 1);
    COP* const oldcop = VK_curcop;
    AV* const oldpad = VK_comppad;
    VK_curcop = (COP*)s.cop;
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    VK_op = s.op;
    (void)VK_ppaddr[s.op->type]();
    SV* const result = *VK_stack_sp;
    VK_stack_sp = sp;
    VK_comppad = oldpad;
    VK_curpad = oldpad ? AvARRAY(oldpad) : nullptr;
    VK_curcop = oldcop;
    return result;
}

/* The arithmetic of step `s` on `l` and `r` into the op's target by the
 * operator's in-line part, or the first step of its general path, else
 * by its body. */
template <typename Kind>
[[gnu::always_inline]] static inline SV* S_compact_arith(const compact_step& s, SV** sp, AV* pad,
                                                         SV* l, SV* r) {
    SV* const targ = s.stacked ? l : AvARRAY(pad)[s.op->targ];
    if (VK_LIKELY(Kind::into(l, r, targ, ANY_RESULT)))
        return targ;
    if constexpr (requires { Kind::nv; }) {
        /* the first step of the operator's general path (S_mixed_done):
         * an integer beside a double that is not a whole number */
        NV lv, rv;
        if (S_mixed_double_operands(l, r, &lv, &rv) && rv != 0.0 && S_nv_targ_ready(targ)) {
            S_set_nv_result(targ, Kind::nv(lv, rv));
            return targ;
        }
    }
    return S_compact_body(s, sp, pad, l, r);
}

/* The copy `d = v` a step makes, as the assignment makes it. */
static void S_compact_copy(const compact_step& s, SV** sp, AV* pad, SV* d, SV* v) {
    if (d == v || S_assign_plain(d, v))
        return;
    if (s.op->type == OP_SASSIGN) {
        (void)S_compact_body(s, sp, pad, v, d);
        return;
    }
    if (!Vesk_sv_setsv_fresh(d, v))
        Vesk_sv_setsv_flags(d, v, SV_OPT_ASSIGN);
}

static OP* S_result_into_element_operator(OP* first, SV* top, SV** base);
static inline bool S_fused_elem_push(const OP* o);
static inline bool S_is_print(const OP* op);
static const OP* S_print_after_constants(const OP* op);
static inline bool S_result_printed_as_it_is(const SV* sv);
static inline VeskIOBuf* S_results_print_buffer(const OP* print, const OP* ret, SV** first,
                                                SV** mark, SV** sp);
static inline OP* S_results_printed(VeskIOBuf* b, const OP* print, const OP* ret, SV** first,
                                    SV** sp);
static OP* S_results_to_print_at_once(CONTEXT_FRAME* cx, PMOP* newpm, SV** mark, SV** sp,
                                      const OP* print, const OP* ret);

/* The program's result `result` (scalar or list context: one value) for
 * the op after the call, as the sub's exit would give it: to a plain
 * lexical assigned, to an operator that reads it at once, to a print, or
 * as a mortal copy. The own lexicals are cleared once it is taken. */
static OP* S_compact_result(const compact_program* p, SV** pad, OP* call, SV** base, SV* result,
                            I32 gimme) {
    OP* const next = call->next;
    if (!next) {
        /* a call from outside the run loop (a hook's, a sort's) */
    } else if (gimme == G_SCALAR) {
        if (const OP* const assign = S_assigned_lexical(next)) {
            SV* const target = VK_curpad[next->targ];
            if (target != result &&
                (S_assign_plain(target, result) || S_copy_string_into_buffer(target, result))) {
                S_compact_clear(p, pad);
                base[1] = target;
                VK_stack_sp = base + 1;
                return assign->next;
            }
        }
        /* the sub's targets, read before anything can run the sub again */
        if (!SvTEMP(result) && S_result_read_at_once(next, result) &&
            cBINOPx(next)->last == call && S_plain_number_arg(*base) &&
            S_operator_can_run_now()) {
            /* `$s += f(...)` */
            S_compact_clear(p, pad);
            base[1] = result;
            VK_stack_sp = base + 1;
            return S_run_operator_now(next);
        }
        if ((SvFLAGS(result) & (SVs_PADTMP | SVs_TEMP | SVs_MAGICAL | SVf_ROK | SVf_READONLY)) ==
                SVs_PADTMP &&
            S_fused_elem_push(next)) {
            /* `f(...) * $v->[$j]` */
            S_compact_clear(p, pad);
            base[1] = result;
            VK_stack_sp = base + 1;
            return S_result_into_element_operator(next, result, base);
        }
    } else if (S_is_print(next) || next->ppaddr == Vesk_pp_const) {
        if (const OP* const print = S_is_print(next) ? next : S_print_after_constants(next)) {
            base[1] = result;
            VK_stack_sp = base + 1;
            if (S_result_printed_as_it_is(result)) {
                /* a constant: the lexicals cleared leave it as it is */
                S_compact_clear(p, pad);
                SV** const first =
                    VK_stack_base + *VK_markstack_ptr + 1 + ((print->flags & OPf_STACKED) != 0);
                if (VeskIOBuf* const b = S_results_print_buffer(print, next, first, base + 1,
                                                                base + 1))
                    return S_results_printed(b, print, next, first, base + 1);
            }
            OP* const to = S_results_to_print_at_once(nullptr, nullptr, base + 1, base + 1, print,
                                                      next);
            S_compact_clear(p, pad);
            return to;
        }
    }
    base[1] = SvTEMP(result) ? result : Vesk_sv_mortalcopy(result);
    S_compact_clear(p, pad);
    VK_stack_sp = base + 1;
    return next;
}

/* The entry of `call`, a call of `cv`, a compact sub with the program
 * `p`, into its body. */
[[gnu::noinline]] static OP* S_compact_enter_body(const compact_program* p, CV* cv, OP* call) {
    VK_op = call;
    if (p->shift_entry && !VK_debug)
        return S_call_plain<true>(cv);
    return S_call_plain(cv);
}

/* The steps from `s` of a program `p` that test one value, the double
 * `v`, against constant doubles (CC_TEST_NV), as in a chain of
 * thresholds: the comparison the op's in-line part makes of two doubles
 * (which reads as the integer one where both are whole), each step to its
 * target or the next as the test goes; the first step that is no such
 * test of the same value. */
[[gnu::noinline]] static const compact_step* S_compact_thresholds(const compact_program* p,
                                                                 const compact_step* s, NV v) {
    const compact_operand of = s->a;
    for (;;) {
        if (S_accepts_mask(s->accept, v, s->nv) != (bool)s->sense)
            return s + 1;
        s = p->step + s->to;
        if (s->code != CC_TEST_NV || s->a.where != of.where || s->a.index != of.index)
            return s;
    }
}

/* The program `p` of `cv` run for the call `call`, its arguments from
 * base[1] to `sp`, which are plain numbers where it reads them: where its
 * other checks pass, in place of the body. */
[[gnu::noinline]] static OP* S_run_compact(const compact_program* p, CV* cv, OP* call, SV** base,
                                           SV** sp) {
    {
        SV** const args = base + 1;
        AV* const padav = PADLIST_PAD(CvPADLIST(cv), 1);
        SV** const pad = AvARRAY(padav);
        SV* slots[COMPACT_MAX_SLOTS];
        SV* const* const rows[CW_ROWS] = {args, pad, p->constant, slots};
        for (U32 i = 0; i < p->globals; i++) {
            GV* const gv = p->global[i].gv;
            slots[p->global[i].slot] = GvGP(gv) ? GvSV(gv) : nullptr;
        }
        for (U32 i = 0; i < p->checks; i++) {
            const compact_check& c = p->check[i];
            if (!S_compact_checked(S_compact_value(c.v, rows), c.kind))
                goto enter;
        }
        /* what the call's entry does to its arguments */
        for (SV** a = args; a <= sp; a++)
            if (*a)
                SvTEMP_off(*a);
        const compact_step* s = p->step;
        for (;;) {
            SV* const a = S_compact_value(s->a, rows);
            switch (s->code) {
            case CC_ADD:
                slots[s->to] = S_compact_arith<add_op>(*s, sp, padav, a,
                                                       S_compact_value(s->b, rows));
                break;
            case CC_SUBTRACT:
                slots[s->to] = S_compact_arith<subtract_op>(
                    *s, sp, padav, a, S_compact_value(s->b, rows));
                break;
            case CC_MULTIPLY:
                slots[s->to] = S_compact_arith<multiply_op>(
                    *s, sp, padav, a, S_compact_value(s->b, rows));
                break;
            case CC_DIVIDE:
            case CC_MODULO: {
                SV* const b = S_compact_value(s->b, rows);
                if (s->divisor_tested && compact_divisor_dies(b, s->code == CC_MODULO)) {
                    /* nothing outside the sub's own is written yet */
                    S_compact_clear(p, pad);
                    goto enter;
                }
                slots[s->to] = s->code == CC_DIVIDE
                                   ? S_compact_arith<divide_op>(*s, sp, padav, a, b)
                                   : S_compact_arith<modulo_op>(*s, sp, padav, a, b);
                break;
            }
            case CC_BODY1:
                slots[s->to] = S_compact_body(*s, sp, padav, a, nullptr);
                break;
            case CC_TEST_NV:
                if ((SvFLAGS(a) & (SVf_NOK | SVf_IOK | SVs_GMG | SVf_ROK)) == SVf_NOK) {
                    s = S_compact_thresholds(p, s, SvNVX(a));
                    continue;
                }
                [[fallthrough]];
            case CC_TEST:
            case CC_TEST_SET: {
                SV* const b = S_compact_value(s->b, rows);
                bool yes;
                if (!S_inline_test_as(s->accept, a, b, &yes))
                    yes = SvTRUE_nomg(S_compact_body(*s, sp, padav, a, b));
                if (s->code == CC_TEST_SET) {
                    slots[s->to] = yes ? &VK_sv_yes : &VK_sv_no;
                    break;
                }
                if (yes == (bool)s->sense) {
                    s = p->step + s->to;
                    continue;
                }
                break;
            }
            case CC_TRUTH:
                if (SvTRUE_nomg(a) == (bool)s->sense) {
                    s = p->step + s->to;
                    continue;
                }
                break;
            case CC_TRUTH_SET:
                slots[s->to] = SvTRUE_nomg(a) == (bool)s->sense ? &VK_sv_yes : &VK_sv_no;
                break;
            case CC_SET:
                slots[s->to] = a;
                break;
            case CC_JUMP:
                s = p->step + s->to;
                continue;
            case CC_ASSIGN:
                S_compact_copy(*s, sp, padav, S_compact_value(s->b, rows), a);
                break;
            default: {
                VK_markstack_ptr--;
                VK_op = call;
                VK_tainted = false;
                const I32 gimme = S_call_gimme(call);
                if (gimme == G_VOID) {
                    S_compact_clear(p, pad);
                    VK_stack_sp = base;
                    return call->next;
                }
                return S_compact_result(p, pad, call, base, a, gimme);
            }
            }
            s++;
        }
    }
enter:
    return S_compact_enter_body(p, cv, call);
}

/* The call `call` of `cv`, a compact sub, at the first depth: where its
 * checks pass, the program runs in place of the body; any other call, and
 * one that meets a zero divisor, enters the sub. */
static inline OP* S_call_compact(CV* cv, OP* call) {
    const compact_program* const p = (const compact_program*)CvSTART(cv)->targ;
    SV** const base = VK_stack_base + TOPMARK;
    SV** const sp = VK_stack_sp;
    if (VK_UNLIKELY(VK_tainting || VK_sig_pending || VK_debug) ||
        !(call->flags & OPf_STACKED) || (call->private_ & OPpENTERSUB_DB) ||
        sp - base < (SSize_t)p->min_args || VK_stack_max - sp < 2)
        return S_compact_enter_body(p, cv, call);
    SV** const args = base + 1;
    for (U32 m = p->number_args; m; m &= m - 1)
        if (!S_plain_number_arg(args[__builtin_ctz(m)]))
            return S_compact_enter_body(p, cv, call);
    return S_run_compact(p, cv, call, base, sp);
}

/* The first statement of a compact sub (see compact_sub.h), which holds
 * its program: the nextstate itself whenever the sub is entered. */
extern "C" OP* Vesk_pp_fused_compact_state(void) { return Vesk_pp_nextstate(); }

/* The entry of `call`, a call of `cv`, a compact sub: without a frame at
 * the first depth, else as the sub's first statement asks. */
[[gnu::noinline]] static OP* S_enter_compact(CV* cv, OP* call) {
    if (!CvDEPTH(cv))
        return S_call_compact(cv, call);
    return S_compact_enter_body((const compact_program*)CvSTART(cv)->targ, cv, call);
}

/* The entry of `call`, a named sub's plain call of `cv`, whose first op
 * `entry` is neither the plain nextstate nor the mark of a sub starting
 * `my $x = shift;`: a one-operator sub's mark, a compact sub's, or any
 * other op. */
[[gnu::noinline]] static OP* S_enter_marked(CV* cv, OP* call, Vesk_ppaddr_t entry) {
    if (entry == Vesk_pp_fused_one_operator_state && !CvDEPTH(cv))
        return S_call_one_operator(cv, call);
    if (entry == Vesk_pp_fused_compact_state)
        return S_enter_compact(cv, call);
    return S_enter_plain(cv, call);
}

/* The entry of `cv`, a script sub with its body, for the current call
 * op, not for the debugger: at once by its first op's kind. */
static inline OP* S_enter_by_first_op(CV* cv) {
    const Vesk_ppaddr_t entry = CvSTART(cv)->ppaddr;
    if (VK_UNLIKELY(entry == Vesk_pp_fused_one_operator_state) && !CvDEPTH(cv) && !VK_debug)
        return S_call_one_operator(cv, VK_op);
    if (VK_UNLIKELY(entry == Vesk_pp_fused_shift_my_state) && !VK_debug)
        return S_call_plain<true>(cv);
    if (VK_UNLIKELY(entry == Vesk_pp_fused_compact_state) && !VK_debug)
        return S_enter_compact(cv, VK_op);
    return S_call_plain(cv);
}

/* The entry of a sub a code reference gives the current call op: a script
 * sub with its body, not for the debugger, at once by its first op's kind;
 * any other sub by the general call. */
static OP* S_enter_code_ref(CV* cv) {
    if (VK_UNLIKELY(!S_has_script_body(cv) || (VK_op->private_ & OPpENTERSUB_DB)))
        return S_call_sub(cv, false);
    return S_enter_by_first_op(cv);
}

/* A named sub's call (`name(...)`): the peephole optimiser gives the
 * glob's push just before the call this body, which enters the glob's
 * sub with a body at once, as the call would find it; anything else
 * pushes the glob for the call. */
extern "C" OP* Vesk_pp_fused_gv_entersub(void) {
    SV* const gv = cSVOP_sv;
    OP* const call = VK_op->next;
    CV* cv;
    if (VK_UNLIKELY(VK_debug) || !S_plain_glob(gv) || GvCVGEN((GV*)gv) ||
        !(cv = GvCV((GV*)gv)) || !S_has_script_body(cv) || (call->private_ & OPpENTERSUB_DB))
        return Vesk_pp_gv();
    const Vesk_ppaddr_t entry = CvSTART(cv)->ppaddr;
    if (VK_UNLIKELY(entry != Vesk_pp_nextstate)) {
        if (entry == Vesk_pp_fused_shift_my_state) {
            VK_op = call;
            return S_call_plain<true>(cv);
        }
        return S_enter_marked(cv, call, entry);
    }
    return S_enter_plain(cv, call);
}

/* The frame, still on the context stack while results are copied (a copy
 * may run magic that looks at it); the caller pops it afterwards. */
static inline CONTEXT_FRAME* S_sub_frame_for_return(SV*** newsp, PMOP** newpm, U8* gimme) {
    CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    VK_curcop = cx->saved_cop;
    VK_markstack_ptr = VK_markstack + cx->saved_mark;
    VK_scopestack_ix = cx->saved_scope;
    *newsp = VK_stack_base + cx->saved_sp;
    *newpm = cx->saved_pm;
    *gimme = cx->gimme;
    VK_tainted = false;
    return cx;
}

/* Whether `sv`, the newest temporary, is a plain scalar that nothing
 * else holds (no code can reach it, and its freeing runs nothing), which
 * a recursing sub's result may take in place of a new copy. */
static inline bool S_spare_temporary(const SV* sv) {
    return SvREFCNT(sv) == 1 && SvTYPE(sv) <= SVt_PVMG &&
           !(SvFLAGS(sv) & (SVs_OBJECT | SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK));
}

/* A recursing sub's one result: its temporaries are freed here, before
 * its scope goes, so the result is protected across that cleanup. */
[[gnu::noinline]] static void S_sub_scalar_result_recursing(SV** mark, SV* top) {
    if ((SvFLAGS(top) & (SVs_TEMP | SVs_MAGICAL)) == SVs_TEMP && SvREFCNT(top) == 1 &&
        VK_tmps_ix > VK_tmps_floor && VK_tmps_stack[VK_tmps_ix] == top) {
        /* the newest temporary, which nothing else holds: the others go,
         * it stays in its entry */
        VK_tmps_ix--;
        FREETMPS;
        VK_tmps_stack[++VK_tmps_ix] = top;
        *mark = top;
        return;
    }
    const bool was_temp = SvTEMP(top) != 0;
    SvREFCNT_inc(top);
    /* The newest temporary, when it is a plain scalar that nothing else
     * holds (no code can reach it, and its freeing runs nothing), is kept
     * out of the cleanup to take the result's number in place of a new
     * copy, as the copy would hold it. */
    SV* spare = nullptr;
    if (!was_temp && VK_tmps_ix > VK_tmps_floor) {
        SV* const newest = VK_tmps_stack[VK_tmps_ix];
        if (newest != top && S_spare_temporary(newest)) {
            spare = newest;
            VK_tmps_ix--;
        }
    }
    FREETMPS;
    if (was_temp) {
        *mark = Vesk_sv_2mortal(top);
        return;
    }
    if (spare) {
        VK_tmps_stack[++VK_tmps_ix] = spare;
        if (!SvMAGICAL(top) && S_copy_plain_number(spare, top)) {
            *mark = spare;
            SvREFCNT_dec(top);
            return;
        }
    }
    *mark = Vesk_sv_mortalcopy(top);
    SvREFCNT_dec(top);
}

/* The half of S_result_read_at_once on `top` alone. */
static inline bool S_result_plain_at_once(const SV* top) {
    const U32 f = SvFLAGS(top);
    const U32 kind = f & (SVs_PADTMP | SVs_TEMP | SVs_MAGICAL | SVf_ROK | SVf_READONLY);
    return kind == SVs_PADTMP ? (f & (SVf_IOK | SVf_NOK)) != 0
                              : kind == SVf_READONLY && (f & SVf_IOK);
}

/* Whether `top`, a sub's one result, can go to `next`, the caller's step
 * after the call, as it is, without the copy the caller would get: when
 * `next` is an addition, subtraction or multiplication, which reads it at
 * once as its right operand and keeps nothing of it, and `top` an op
 * target of the sub or a read-only integer, a plain number that such an
 * operator reads without running code, warning or caching a form in it.
 * The target stays the sub's until it runs that op again, which no code
 * can make it do before the operator has read it: reading the left
 * operand could, unless it too is a plain number (see S_leave_into_operator). */
static inline bool S_result_read_at_once(const OP* next, const SV* top) {
    if (!S_result_plain_at_once(top))
        return false;
    return next &&
           (next->ppaddr == Vesk_pp_add || next->ppaddr == Vesk_pp_subtract ||
            next->ppaddr == Vesk_pp_multiply) &&
           !VK_tainting;
}

/* S_sub_scalar_result_recursing where the spare is the sub's one
 * temporary, so that the cleanup has nothing else to free: `top`, no
 * temporary, copied into it by the in-line copy; false, with nothing
 * changed, for everything else. */
static inline bool S_result_into_only_spare(SV** mark, SV* top) {
    if (VK_tmps_ix != VK_tmps_floor + 1 || (SvFLAGS(top) & (SVs_TEMP | SVs_MAGICAL)))
        return false;
    SV* const spare = VK_tmps_stack[VK_tmps_ix];
    if (spare == top || !S_spare_temporary(spare) || !S_copy_plain_number(spare, top))
        return false;
    *mark = spare;
    return true;
}

/* The one scalar result of a sub, left at `mark`. */
static inline void S_sub_scalar_result(CONTEXT_FRAME* cx, SV** mark, SV** sp) {
    if (mark > sp) {
        *mark = &VK_sv_undef;
        return;
    }
    SV* const top = *sp;
    /* A recursing sub with no temporaries to free, whose result is a plain
     * value (whose copy runs no code), has it copied as at the first depth. */
    if (CvDEPTH(cx->code) > 1 &&
        (VK_tmps_ix > VK_tmps_floor || (SvFLAGS(top) & (SVs_TEMP | SVs_MAGICAL)))) {
        if (!S_result_into_only_spare(mark, top))
            S_sub_scalar_result_recursing(mark, top);
    } else
        *mark = SvTEMP(top) ? top : Vesk_sv_mortalcopy(top);
}

/* List results: every value that is not already a mortal is copied. */
static void S_sub_list_results(SV** mark, SV** sp) {
    for (; mark <= sp; mark++) {
        if (!SvTEMP(*mark)) {
            *mark = Vesk_sv_mortalcopy(*mark);
            VK_tainted = false;
        }
    }
}

/* The frame `cx`, the innermost, taken off the context stack. */
static inline void S_sub_frame_off(CONTEXT_FRAME* cx) {
    cxstack_ix--;
    VK_curstackinfo->frame_sp = cx[-1].saved_sp;
}

/* The end of a call whose scope needs more than the in-line restores
 * (its plain lexicals on top cleared already): the rest of the scope and
 * the frame, in the order the way out asks for. The end of the body
 * leaves the scope with the frame still there; a return takes the frame
 * off first, its fields kept in hand, as code that leaving the scope
 * runs may push frames where it was. `result_at_top` as for
 * S_sub_release_result. */
[[gnu::noinline]] static OP* S_sub_release_running_code(CONTEXT_FRAME* cx, PMOP* newpm,
                                                        bool result_at_top) {
    const I32 base = cx->scope_base;
    CONTEXT_FRAME* frame = cx;
    CONTEXT_FRAME kept;
    if (cx->cx_kind & CXp_SUB_RETURNING) {
        kept = *cx;
        frame = &kept;
        S_sub_frame_off(cx);
    }
    if (VK_savestack_ix > base)
        Vesk_leave_scope(base);
    if (result_at_top && VK_UNLIKELY(!frame->saved_depth && SvREFCNT(frame->code) <= 1))
        *VK_stack_sp = Vesk_sv_mortalcopy(*VK_stack_sp);
    if (frame == cx)
        S_sub_frame_off(cx);
    Vesk_cx_pop_sub(frame, 1);
    VK_curpm = newpm;
    return frame->return_op;
}

/* The end of a call: the body's scope (its lexicals, the caller's pad
 * back), then the frame itself (`@_` and DEPTH back). */
[[gnu::always_inline]] static inline OP* S_sub_release(CONTEXT_FRAME* cx, PMOP* newpm) {
    if (VK_UNLIKELY(!Vesk_leave_call_scope_in_line(cx->scope_base)))
        return S_sub_release_running_code(cx, newpm, false);
    S_sub_frame_off(cx);
    Vesk_cx_pop_sub(cx, 2);
    VK_curpm = newpm;
    return cx->return_op;
}

/* S_sub_release for a call whose one result, at the stack's top, is an op
 * target of the sub, read after the release: when the frame takes the
 * sub's last counts with it (its scope's exit may have let the others
 * go), the sub and its pad are freed, so the result is copied first and
 * the copy takes its place. */
[[gnu::always_inline]] static inline OP* S_sub_release_result(CONTEXT_FRAME* cx, PMOP* newpm) {
    if (VK_UNLIKELY(!Vesk_leave_call_scope_in_line(cx->scope_base)))
        return S_sub_release_running_code(cx, newpm, true);
    if (VK_UNLIKELY(!cx->saved_depth && SvREFCNT(cx->code) <= 2))
        *VK_stack_sp = Vesk_sv_mortalcopy(*VK_stack_sp);
    S_sub_frame_off(cx);
    Vesk_cx_pop_sub(cx, 2);
    VK_curpm = newpm;
    return cx->return_op;
}

/* Whether the operator such a result goes to can run within this step,
 * so that no signal handler can run between the call's exit and the
 * operator's reading of the result: no signal waits and no debugging
 * loop traces ops (see S_continue_with). */
static inline bool S_operator_can_run_now(void) {
    return !VK_sig_pending && !VK_debug;
}
static inline OP* S_run_operator_now(OP* op) {
    VK_op = op;
    return op->ppaddr();
}

/* Whether `o`, an op other than a plain padsv, may be one of the fused
 * element pushes (whose first op is the padsv or padav), a cheap test
 * before S_fused_elem_of's. */
static inline bool S_fused_elem_push(const OP* o) {
    return (o->type == OP_PADSV || o->type == OP_PADAV) && o->ppaddr != Vesk_pp_padav;
}

/* The exit of a recursing call whose result S_result_read_at_once lets
 * go as it is: the sub's temporaries freed first, as for any result of a
 * recursing sub, then the frame; the copy is made after all when, by
 * then, the left operand is not a plain number (its reading could run
 * the sub again), or code those cleanups ran has begun taint checks or
 * changed the result. The operator after the call is the same op still. */
[[gnu::noinline]] static OP* S_leave_into_operator(CONTEXT_FRAME* cx, PMOP* newpm, SV* top) {
    const I32 base = cx->saved_sp;
    FREETMPS;
    VK_stack_base[base + 1] = top;
    VK_stack_sp = VK_stack_base + base + 1;
    OP* const next = S_sub_release(cx, newpm);
    if (VK_LIKELY(!VK_tainting && S_result_plain_at_once(top) &&
                  S_plain_number_arg(VK_stack_base[base]) && S_operator_can_run_now()))
        return S_run_operator_now(next);
    VK_stack_base[base + 1] = Vesk_sv_mortalcopy(top);
    return next;
}

/* Whether `top`, a sub's one result, is an integer a copy would carry
 * whole (a plain integer head that is no temporary: no magic, reference,
 * string or double form, no unsigned value) and `next`, the caller's step
 * after the call, an operator as in S_result_read_at_once, not an
 * assignment: what S_leave_int_into_operator takes. */
static inline bool S_int_copy_read_at_once(const OP* next, const SV* top) {
    constexpr U32 mask = SVTYPEMASK | SVs_TEMP | SVs_MAGICAL | SVf_ROK | SVf_POK | SVp_POK | SVf_NOK |
                         SVp_NOK | SVf_IOK | SVp_IOK | SVf_IVisUV;
    return (SvFLAGS(top) & mask) == (SVt_IV | SVf_IOK | SVp_IOK) && next &&
           (next->ppaddr == Vesk_pp_add || next->ppaddr == Vesk_pp_subtract ||
            next->ppaddr == Vesk_pp_multiply) &&
           !(next->flags & OPf_STACKED) && !VK_tainting;
}

/* The result of `left OP right`, OP the operator `op` as in
 * S_result_read_at_once, where `left` is a plain signed integer (as
 * S_plain_number_arg found it) and the result fits: what the operator's
 * in-line part computes for two such integers; false for the rest, which
 * its body takes. */
static inline bool S_int_result_at_once(const OP* op, const SV* left, IV right, IV* r) {
    if ((SvFLAGS(left) & (SVf_IOK | SVf_IVisUV)) != SVf_IOK)
        return false;
    const IV a = SvIVX(left);
    const bool overflows = op->ppaddr == Vesk_pp_add        ? S_add_iv(a, right, r)
                           : op->ppaddr == Vesk_pp_subtract ? S_sub_iv(a, right, r)
                                                            : S_mul_iv(a, right, r);
    return !overflows;
}

/* The exit of a call whose result S_int_copy_read_at_once takes, with no
 * temporaries of a recursing sub to free (a lexical of the sub above all,
 * which the scope exit clears): its number is taken before that exit, as
 * the copy the caller would get is made, and where, once the frame is
 * left, the left operand is an integer too and the result fits the
 * operator's target, the operator's work is done within this step, with
 * no copy made. Anything else has the copy after all, and the operator
 * runs as usual. */
[[gnu::noinline]] static OP* S_leave_int_into_operator(CONTEXT_FRAME* cx, PMOP* newpm, SV* top) {
    const I32 base = cx->saved_sp;
    const IV iv = SvIVX(top);
    VK_stack_sp = VK_stack_base + base;
    OP* const op = S_sub_release(cx, newpm);
    SV* const left = VK_stack_base[base];
    IV r;
    if (VK_LIKELY(!VK_tainting && S_plain_number_arg(left) && S_operator_can_run_now() &&
                  S_int_result_at_once(op, left, iv, &r))) {
        SV* const targ = VK_curpad[op->targ];
        if (VK_LIKELY(S_iv_targ_ready(targ))) {
            S_set_iv_result(targ, r);
            /* the op after (a sub's exit often) from the run loop, so that
             * calls left one after another take no C stack */
            VK_stack_base[base] = targ;
            return op->next;
        }
    }
    VK_stack_base[base + 1] = Vesk_sv_2mortal(Vesk_newSViv(iv));
    VK_stack_sp = VK_stack_base + base + 1;
    return op;
}

/* `NAME(...) OP $array[INDEX]` (or `$ref->[INDEX]`), OP as in
 * S_result_read_at_once, the element's push fused, and the call the first
 * depth: when, once the frame is left, that push finds a plain number
 * (no code can run before OP has read both), OP works on the sub's own
 * result, as it is, and the element within this step; else the result is
 * copied and the push runs. A product is made in line where its in-line
 * part applies; any other OP (and any other product) has the element
 * pushed and its body run, as the three in line here would cost a call
 * more than they save. */
[[gnu::noinline]] static OP* S_leave_into_element_operator(CONTEXT_FRAME* cx, PMOP* newpm,
                                                           SV* top) {
    const I32 base = cx->saved_sp;
    VK_stack_base[base + 1] = top;
    VK_stack_sp = VK_stack_base + base + 1;
    OP* const first = S_sub_release_result(cx, newpm);
    if (VK_UNLIKELY(VK_stack_base[base + 1] != top))
        return first;
    return S_result_into_element_operator(first, top, VK_stack_base + base);
}

/* The part of S_leave_into_element_operator once the call is left, its
 * one result `top` at base[1], the stack's top: the same for a call that
 * made no frame. */
static OP* S_result_into_element_operator(OP* first, SV* top, SV** base) {
    const OP* aelem = nullptr;
    if (VK_LIKELY(S_operator_can_run_now() && VK_stack_max - VK_stack_sp >= 1)) {
        SV* const sv = S_fused_elem_of(first, &aelem);
        OP* const op = aelem ? aelem->next : nullptr;
        if (sv && S_plain_number_arg(sv) && !(op->flags & OPf_STACKED) &&
            S_result_read_at_once(op, top)) {
            SV* const targ = VK_curpad[op->targ];
            if (op->ppaddr == Vesk_pp_multiply &&
                multiply_op::into(top, sv, targ, ANY_RESULT)) {
                base[1] = targ;
                return S_continue_with(op->next);
            }
            *++VK_stack_sp = sv;
            return S_run_operator_now(op);
        }
    }
    base[1] = Vesk_sv_mortalcopy(top);
    return first;
}

/* The copy of a string `ssv` (no reference or magic) into `dsv`, a plain
 * scalar that holds no reference and has no magic, so that the copy runs
 * no code and lets nothing go: false, with nothing done, for any other
 * pair. The lexical ends as the assignment of a copy of `ssv` would leave
 * it. */
[[gnu::noinline]] static bool S_copy_string_quietly(SV* dsv, SV* ssv) {
    const U32 sflags = SvFLAGS(ssv);
    const U32 dflags = SvFLAGS(dsv);
    if ((sflags & (SVs_MAGICAL | SVf_ROK | SVs_TEMP | SVp_POK)) != SVp_POK ||
        SvTYPE(ssv) > SVt_PVMG || SvTYPE(dsv) > SVt_PVMG ||
        (dflags & (SVs_MAGICAL | SVf_THINKFIRST)))
        return false;
    Vesk_sv_setsv_flags(dsv, ssv, SV_OPT_ASSIGN);
    return true;
}

/* Whether the strings of `a` and `b`, of the length of `b`'s, share no
 * byte, as a copy of one over the other needs. */
static inline bool S_buffers_apart(const SV* a, const SV* b) {
    const char* const d = SvPVX_const(a);
    const char* const s = SvPVX_const(b);
    const STRLEN len = SvCUR(b);
    return d + len <= s || s + len <= d;
}

/* A call's result copied into the caller's lexical as the assignment
 * would copy it, where that runs no code: a plain number, reference or
 * bare string (a constant, an operator's string) in line, any other
 * string by the general copy; false, with nothing done, otherwise. */
[[gnu::always_inline]] static inline bool S_result_into_lexical(SV* target, SV* top) {
    if (S_assign_plain(target, top))
        return true;
    /* a string with no number form over a string or number value of a
     * type as wide, with room: the general copy's in-place step */
    const U32 sflags = SvFLAGS(top);
    const U32 dflags = SvFLAGS(target);
    constexpr U32 source_mask = SVs_MAGICAL | SVs_TEMP | SVf_ROK | SVf_FAKE | SVf_OOK | SVf_IOK |
                                SVp_IOK | SVf_NOK | SVp_NOK | SVf_POK | SVp_POK;
    const U32 stype = sflags & SVTYPEMASK;
    const U32 dtype = dflags & SVTYPEMASK;
    if ((sflags & source_mask) == (SVf_POK | SVp_POK) && stype >= SVt_PV && stype <= dtype &&
        dtype <= SVt_PVNV && !(dflags & (SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK)) &&
        SvLEN(target) > SvCUR(top) && S_buffers_apart(target, top)) {
        S_copy_bare_string_bytes(target, top, dflags, sflags);
        return true;
    }
    return S_copy_string_quietly(target, top);
}

/* The assignment of a call's result to a package scalar, when the call
 * returns to `$name = ...` (the glob's scalar pushed, not localised,
 * then assigned, with no taint, tracing or signal about, so that nothing
 * can change the glob before the assignment would run): the assignment
 * op, else null. */
static inline const OP* S_assigned_global(const OP* target_op) {
    if (!target_op || target_op->ppaddr != Vesk_pp_gvsv || (target_op->private_ & OPpLVAL_INTRO))
        return nullptr;
    const OP* const assign = target_op->next;
    if (assign->ppaddr != Vesk_pp_sassign ||
        (assign->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)) || VK_tainting ||
        !S_operator_can_run_now())
        return nullptr;
    const SV* const gv = cSVOPx_sv(target_op);
    return S_plain_glob(gv) && GvSV((const GV*)gv) ? assign : nullptr;
}

/* The assignment of a call's result to a lexical it declares, when the
 * call returns to `my $lexical = ...` (the declaration's fused body, see
 * Vesk_pp_fused_my_assign, then the assignment, with no taint or tracing
 * about): the assignment op, else null. */
static inline const OP* S_assigned_declared(const OP* target_op) {
    const OP* const assign = target_op->next;
    if (assign->ppaddr != Vesk_pp_sassign ||
        (assign->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)) || VK_tainting || VK_debug)
        return nullptr;
    return assign;
}

/* What takes a call's one result: the push the call returns to, of a
 * plain lexical, a package scalar, or a lexical being declared. */
enum result_target { TO_LEXICAL, TO_GLOBAL, TO_DECLARED };

/* The assignment a call of the frame `cx` returns to, its one result
 * going to a plain lexical (see S_assigned_lexical), a package scalar or
 * a declared lexical, where the frame's `@_` goes back without freeing
 * anything: else null. */
template <result_target To = TO_LEXICAL>
static inline const OP* S_result_assignment(const CONTEXT_FRAME* cx) {
    const OP* const assign = To == TO_GLOBAL     ? S_assigned_global(cx->return_op)
                             : To == TO_DECLARED ? S_assigned_declared(cx->return_op)
                                                 : S_assigned_lexical(cx->return_op);
    if (!assign)
        return nullptr;
    if (CxHASARGS(cx)) {
        const AV* const args = GvAV(VK_defgv);
        if (!args || SvREFCNT(args) < 2 || AvREAL(cx->args))
            return nullptr;
    }
    return assign;
}

/* `$lexical = name(...)`, the call's one result an op target, a
 * read-only value of the sub or a value that is none of the sub's
 * lexicals (which its scope exit leaves alone) and the call the first
 * depth: the lexical takes it when the call is left, in
 * this same step, where the assignment would take a copy made before; the
 * copy is only made (after all) when neither the assignment's in-line
 * copies nor a quiet string copy apply. Only when
 * leaving the call runs no code and frees nothing, so that the result is
 * still the sub's when taken. Null for any other call. */
template <result_target To = TO_LEXICAL>
[[gnu::always_inline]] static inline OP* S_sub_result_assigned(CONTEXT_FRAME* cx, PMOP* newpm, SV** mark,
                                                   SV* top) {
    const OP* const target_op = cx->return_op;
    const OP* const assign = S_result_assignment<To>(cx);
    if (!assign)
        return nullptr;
    if (!Vesk_leave_call_scope_quietly(cx->scope_base, 2))
        return nullptr;
    S_sub_frame_off(cx);
    Vesk_cx_pop_sub(cx, 2);
    VK_curpm = newpm;
    SV* const target =
        To == TO_GLOBAL ? GvSV((GV*)cSVOPx_sv(target_op)) : VK_curpad[target_op->targ];
    if (VK_LIKELY(S_result_into_lexical(target, top))) {
        /* the declaration's work, in the caller's scope, as its body
         * would do it next; not where the copy falls back to that body */
        if (To == TO_DECLARED)
            Vesk_ss_clearsv((I64)target_op->targ, target);
        *mark = target;
        VK_stack_sp = mark;
        return assign->next;
    }
    *mark = Vesk_sv_mortalcopy(top);
    VK_stack_sp = mark;
    return cx->return_op;
}

/* S_sub_result_assigned for `$name = name(...)`, a package scalar taking
 * the result. */
[[gnu::noinline]] static OP* S_sub_result_assigned_global(CONTEXT_FRAME* cx, PMOP* newpm, SV** mark,
                                                          SV* top) {
    return S_sub_result_assigned<TO_GLOBAL>(cx, newpm, mark, top);
}

/* S_sub_result_assigned for `my $lexical = name(...)`, the lexical
 * declared taking the result. */
[[gnu::noinline]] static OP* S_sub_result_declared(CONTEXT_FRAME* cx, PMOP* newpm, SV** mark,
                                                   SV* top) {
    return S_sub_result_assigned<TO_DECLARED>(cx, newpm, mark, top);
}

/* Whether Vesk_leave_call_scope_quietly(base, code_refs) would restore
 * the call's whole scope, judged without changing anything: above the
 * call's own entry only plain lexicals that clear in place, those holding
 * a reference judged by the count their referent keeps once the lexicals
 * cleared before them have let go of theirs (taken at the worst, all on
 * the one referent), and the code value held by more than `code_refs`. */
static bool S_call_scope_quiet(I32 base, U32 code_refs) {
    const SAVE_WORD* const ss = VK_savestack;
    SV** const pad = VK_curpad;
    I32 ix = VK_savestack_ix;
    U32 dropped = 0;
    for (; ix > base + 4; ix -= 2) {
        if (ss[ix - 1].any_i32 != SAVEt_CLEARSV)
            return false;
        const SV* const sv = pad[ss[ix - 2].any_i64];
        if (!Vesk_clears_in_place(sv))
            return false;
        if (SvROK(sv) && SvREFCNT(SvRV(sv)) <= 1 + dropped++)
            return false;
    }
    if (ix != base + 4 || ss[ix - 1].any_i32 != SAVEt_CALL)
        return false;
    const SV* const code = (const SV*)ss[ix - 3].any_ptr;
    return !code || SvREFCNT(code) > code_refs;
}

/* `$lexical = name(...)`, the call's one result a lexical (the sub's own
 * above all, which its scope exit clears) and the call the first depth:
 * where that exit runs no code and frees nothing (see
 * S_call_scope_quiet), the caller's lexical takes its copy while the
 * result still holds its value, and the exit follows, in place of the
 * copy made for the assignment and the assignment's own. Null, with
 * nothing changed, for any other call. */
[[gnu::noinline]] static OP* S_sub_lexical_assigned(CONTEXT_FRAME* cx, PMOP* newpm, SV** mark,
                                                    SV* top) {
    const OP* const target_op = cx->return_op;
    const OP* const assign = S_result_assignment(cx);
    if (!assign)
        return nullptr;
    const I32 base = cx->scope_base;
    if (!S_call_scope_quiet(base, 2))
        return nullptr;
    /* the caller's pad, which the call's own entry keeps */
    const AV* const oldpad = (const AV*)VK_savestack[base + 2].any_ptr;
    if (!oldpad)
        return nullptr;
    SV* const target = AvARRAY(oldpad)[target_op->targ];
    if (target == top || !S_result_into_lexical(target, top))
        return nullptr;
    /* all in line, as judged */
    (void)Vesk_leave_call_scope_in_line(base);
    S_sub_frame_off(cx);
    Vesk_cx_pop_sub(cx, 2);
    VK_curpm = newpm;
    *mark = target;
    VK_stack_sp = mark;
    return assign->next;
}

/* Whether `top`, a sub's one result at its first depth, may go to
 * `test`, the caller's step after the call, as it is: a conditional
 * (`if ... else`, `?:`), or an `and` or `or` of a statement (void
 * context), which only test the result's truth and leave nothing that
 * refers to it, and `top` a plain number of the sub as in
 * S_result_plain_at_once, whose truth runs no code. */
static inline bool S_result_tested_at_once(const OP* test, const SV* top) {
    const bool tests = test->ppaddr == Vesk_pp_cond_expr ||
                       ((test->ppaddr == Vesk_pp_and || test->ppaddr == Vesk_pp_or) &&
                        (test->type == OP_AND || test->type == OP_OR) &&
                        (test->flags & OPf_WANT) == OPf_WANT_VOID);
    return tests && S_result_plain_at_once(top);
}

/* The exit of a call whose result S_result_tested_at_once lets go as it
 * is: the frame left first, as S_sub_release_result leaves it (which
 * copies the result should the sub go with its frame; code that leaving
 * the scope runs calls the sub at a depth of its own, if at all), then
 * the test run within this step, so that no signal handler can run the
 * sub again before the result is read. The copy is made after all where
 * the test cannot run now. */
[[gnu::noinline]] static OP* S_leave_into_test(CONTEXT_FRAME* cx, PMOP* newpm, SV* top) {
    const I32 base = cx->saved_sp;
    VK_stack_base[base + 1] = top;
    VK_stack_sp = VK_stack_base + base + 1;
    OP* const test = S_sub_release_result(cx, newpm);
    SV** const slot = VK_stack_base + base + 1;
    if (VK_UNLIKELY(*slot != top))
        return test;
    if (VK_LIKELY(S_operator_can_run_now()))
        return S_run_operator_now(test);
    *slot = Vesk_sv_mortalcopy(top);
    return test;
}

/* Whether `print`, a print or say op next to run, can run within this
 * step and hands its items to no script code: no signal waits, no
 * debugging loop traces ops, no taint checks, and it prints to the
 * default output, which is not tied. */
[[gnu::always_inline]] static inline bool S_print_at_once(const OP* print) {
    if (VK_sig_pending || VK_debug || VK_tainting || (print->flags & OPf_STACKED))
        return false;
    const GV* const gv = VK_defoutgv;
    if (!gv || !S_plain_glob((const SV*)gv))
        return false;
    const IO* const io = GvIOp(gv);
    return io && !SvRMAGICAL(io);
}

/* Whether `sv`, a result going to such a print, may go as it is, held by
 * a count of its own in place of a copy: a read-only string of the sub
 * (a constant), which nothing can change, whose printing caches no form
 * in it, and which the count keeps alive should the sub go meanwhile. */
static inline bool S_result_printed_as_held(const SV* sv) {
    return (SvFLAGS(sv) & (SVs_PADTMP | SVs_TEMP | SVs_MAGICAL | SVf_READONLY | SVf_ROK | SVf_IOK |
                           SVp_IOK | SVf_NOK | SVp_NOK | SVf_POK | SVp_POK)) ==
           (SVf_READONLY | SVf_POK | SVp_POK);
}

/* Constants a sub's results may have pushed after them on their way to
 * the print that takes them (`print f(), "\n"`), at most. */
static constexpr int PRINT_CONSTANTS_MAX = 4;

/* Whether `op` is a print or say, whichever body the optimiser gave it. */
static inline bool S_is_print(const OP* op) {
    return op->type == OP_PRINT || op->type == OP_SAY;
}

/* The print or say op that `op`, the op after a call, leads to through
 * constant pushes alone, or null. */
static const OP* S_print_after_constants(const OP* op) {
    for (int n = 0; n <= PRINT_CONSTANTS_MAX; n++, op = op->next) {
        if (S_is_print(op))
            return op;
        if (op->ppaddr != Vesk_pp_const)
            return nullptr;
    }
    return nullptr;
}

/* Whether `sv` may go to such a print as it is: a mortal, or a constant
 * as S_result_printed_as_held says. */
static inline bool S_result_printed_as_it_is(const SV* sv) {
    return SvTEMP(sv) || S_result_printed_as_held(sv);
}

/* Whether every one of the results mark .. sp is as
 * S_result_printed_as_it_is says. */
static bool S_results_outlive_exit(SV** mark, SV** sp) {
    for (; mark <= sp; mark++)
        if (!S_result_printed_as_it_is(*mark))
            return false;
    return true;
}

/* The plain buffer of the handle of `print` (the stacked glob or the
 * default output) that the print's items may go into at once, as
 * S_print_one puts one: its items from `first` up to `sp`, the results
 * mark .. sp among them (which S_result_printed_as_it_is has let go as
 * they are), then the constants from `ret` on up to the print, all byte
 * strings; no `$\` for a print, no `$,` between two items or more; the
 * handle neither tied nor autoflushed, its top layer the plain buffer,
 * open for writing and not line-buffered, with room for them all (and
 * say's newline). Null, with nothing changed, where the print must run
 * as it is. */
[[gnu::always_inline]] static inline VeskIOBuf* S_results_print_buffer(const OP* print,
                                                                        const OP* ret, SV** first,
                                                                        SV** mark, SV** sp) {
    const bool say = print->type == OP_SAY;
    if (VK_sig_pending || VK_debug || VK_tainting || (!say && VK_ors_sv))
        return nullptr;
    const GV* const gv = (print->flags & OPf_STACKED) ? (const GV*)first[-1] : VK_defoutgv;
    if (VK_LIKELY(first == sp && ret == print)) {
        /* the one item, the commonest print */
        VeskIOBuf* const b = S_print_buffer(gv, *sp, say);
        return b && !(b->base.flags & VESKIO_F_LINEBUF) ? b : nullptr;
    }
    if (first > mark || !gv || !S_plain_glob((const SV*)gv))
        return nullptr;
    const IO* const io = GvIOp(gv);
    if (!io || SvRMAGICAL(io) || (IoFLAGS(io) & IOf_FLUSH))
        return nullptr;
    VeskIOBuf* const b = VeskIO_plain_buffer(IoOFP(io));
    if (!b || (b->base.flags & (VESKIO_F_CANWRITE | VESKIO_F_RDBUF | VESKIO_F_UNBUF |
                                VESKIO_F_UTF8 | VESKIO_F_ERROR | VESKIO_F_LINEBUF)) !=
                  VESKIO_F_CANWRITE)
        return nullptr;
    size_t total = say;
    for (SV** p = first; p <= sp; p++) {
        if ((SvFLAGS(*p) & (SVf_POK | SVf_UTF8)) != SVf_POK)
            return nullptr;
        total += SvCUR(*p);
    }
    for (const OP* o = ret; o != print; o = o->next) {
        const SV* const sv = cSVOPx_sv(o);
        if ((SvFLAGS(sv) & (SVf_POK | SVf_UTF8)) != SVf_POK)
            return nullptr;
        total += SvCUR(sv);
    }
    const SV* const ofs = VK_ofsgv && GvGP(VK_ofsgv) ? GvSV(VK_ofsgv) : nullptr;
    if (ofs && (SvOK(ofs) || SvGMAGICAL(ofs)))
        return nullptr;
    if (total >= b->bufsiz - (Size_t)(b->ptr - b->buf))
        return nullptr;
    return b;
}

/* The print S_results_print_buffer found `b` for, done: its items from
 * `first` on, then the constants from `ret` on, go into the buffer, and
 * the print's true result takes the place of its mark, as S_print_one
 * leaves it. */
[[gnu::always_inline]] static inline OP* S_results_printed(VeskIOBuf* b, const OP* print,
                                                           const OP* ret, SV** first, SV** sp) {
    if (VK_LIKELY(first == sp && ret == print && SvCUR(*sp) == 1)) {
        *b->ptr++ = *SvPVX_const(*sp);
    } else {
        auto put = [b](const SV* sv) {
            Vesk_copy_short(b->ptr, SvPVX_const(sv), SvCUR(sv));
            b->ptr += SvCUR(sv);
        };
        for (SV** p = first; p <= sp; p++)
            put(*p);
        for (const OP* o = ret; o != print; o = o->next)
            put(cSVOPx_sv(o));
    }
    if (print->type == OP_SAY)
        *b->ptr++ = '\n';
    b->base.flags |= VESKIO_F_WRBUF;
    VK_markstack_ptr--;
    SV** const pmark = VK_stack_base + *(VK_markstack_ptr + 1);
    pmark[1] = &VK_sv_yes;
    VK_stack_sp = pmark + 1;
    return print->next;
}

/* The results mark .. sp other than mortals: the constants that
 * S_result_printed_as_held lets go as they are, each held by a count on
 * the temporaries stack as a copy would be, the rest copied. True when
 * one is held. */
static bool S_results_held_for_print(SV** mark, SV** sp) {
    bool held = false;
    for (; mark <= sp; mark++) {
        SV* const v = *mark;
        if (SvTEMP(v))
            continue;
        if (S_result_printed_as_held(v)) {
            VK_TMPS_PUSH(SvREFCNT_inc_simple_NN(v));
            held = true;
        } else {
            *mark = Vesk_sv_mortalcopy(v);
            VK_tainted = false;
        }
    }
    return held;
}

/* Whether the pop of `cx`, a sub's frame whose scope is left in line,
 * frees nothing and runs no code: the call's `@_` is the one it set up,
 * not made real, and the sub outlives the frame. */
static inline bool S_sub_pop_frees_nothing(const CONTEXT_FRAME* cx) {
    if (CxHASARGS(cx) && (GvAV(VK_defgv) != cx->args || AvREAL(cx->args)))
        return false;
    return cx->saved_depth || SvREFCNT(cx->code) > 2;
}

/* The frame `cx` popped after its scope's exit in line. */
static inline void S_sub_pop_in_line(CONTEXT_FRAME* cx, PMOP* newpm) {
    S_sub_frame_off(cx);
    Vesk_cx_pop_sub(cx, 2);
    VK_curpm = newpm;
}

/* The results mark .. sp, going to the print or say `print` after the
 * constants from `ret` on, handed to it within this step where it runs
 * at once (S_print_at_once), held as S_results_held_for_print holds
 * them, or else copied for the print the run loop gets to next. The
 * sub's scope has been left in line; its frame `cx` is popped here
 * unless null (popped already). */
static OP* S_results_to_print_at_once(CONTEXT_FRAME* cx, PMOP* newpm, SV** mark, SV** sp,
                                      const OP* print, const OP* ret) {
    if (!S_print_at_once(print) || (print != ret && VK_stack_max - sp < PRINT_CONSTANTS_MAX)) {
        S_sub_list_results(mark, sp);
        if (cx)
            S_sub_pop_in_line(cx, newpm);
        return (OP*)ret;
    }
    (void)S_results_held_for_print(mark, sp);
    if (cx)
        S_sub_pop_in_line(cx, newpm);
    for (const OP* o = ret; o != print; o = o->next)
        *++VK_stack_sp = cSVOPx_sv(o);
    return S_run_operator_now((OP*)print);
}

/* S_sub_results_to_print for results that may not outlive the sub's
 * exit as they are, or an exit that is not in line: for a print of the
 * default output, the sub's constant strings go to the print as they
 * are, held as S_results_held_for_print holds them, and the constants'
 * pushes and the print run within this step, where nothing can see them
 * but the print. Where leaving the sub's scope runs code, which may tie
 * the handle, the print gets its copies after all; the rest of the
 * results are copied as for any list. */
[[gnu::noinline]] static OP* S_sub_results_to_print_held(CONTEXT_FRAME* cx, PMOP* newpm,
                                                         SV** mark, SV** sp, const OP* print) {
    const OP* const ret = cx->return_op;
    if (!S_print_at_once(print) || (print != ret && VK_stack_max - sp < PRINT_CONSTANTS_MAX)) {
        S_sub_list_results(mark, sp);
        return S_sub_release(cx, newpm);
    }
    const SSize_t first = mark - VK_stack_base;
    const SSize_t last = sp - VK_stack_base;
    const bool held = S_results_held_for_print(mark, sp);
    if (VK_LIKELY(Vesk_leave_call_scope_in_line(cx->scope_base))) {
        /* nothing ran: the ops are as they were found */
        S_sub_pop_in_line(cx, newpm);
        for (const OP* o = ret; o != print; o = o->next)
            *++VK_stack_sp = cSVOPx_sv(o);
        return S_run_operator_now((OP*)print);
    }
    OP* const next = S_sub_release_running_code(cx, newpm, false);
    if (next == print && S_print_at_once(next))
        return S_run_operator_now(next);
    for (SSize_t i = first; held && i <= last; i++) {
        SV* const v = VK_stack_base[i];
        if (!SvTEMP(v) && S_result_printed_as_held(v))
            VK_stack_base[i] = Vesk_sv_mortalcopy(v);
    }
    return next;
}

/* `print f(...)` (or `print f(...), CONSTANTS`), the results mark .. sp of
 * a sub in list context going straight to a print or say. Results that
 * outlive the sub's exit as they are (see S_result_printed_as_it_is),
 * where the exit runs no code and frees nothing, go after it into the
 * handle's buffer with no copy and no count when the print takes them at
 * once (see S_results_print_buffer), as nothing can change or free them
 * before; anything else as S_sub_results_to_print_held hands it on. */
[[gnu::noinline]] static OP* S_sub_results_to_print(CONTEXT_FRAME* cx, PMOP* newpm, SV** mark,
                                                    SV** sp) {
    const OP* const ret = cx->return_op;
    const OP* const print = S_is_print(ret) ? ret : S_print_after_constants(ret);
    if (!print) {
        S_sub_list_results(mark, sp);
        return S_sub_release(cx, newpm);
    }
    if (VK_UNLIKELY(mark == sp ? !S_result_printed_as_it_is(*sp) : !S_results_outlive_exit(mark, sp)))
        return S_sub_results_to_print_held(cx, newpm, mark, sp, print);
    if (VK_UNLIKELY(!Vesk_leave_call_scope_in_line(cx->scope_base))) {
        /* the plain lexicals cleared, which frees nothing: the rest as
         * it would be from the start */
        return S_sub_results_to_print_held(cx, newpm, mark, sp, print);
    }
    /* nothing ran, nothing is freed: the ops are as they were found */
    if (VK_UNLIKELY(!S_sub_pop_frees_nothing(cx)))
        return S_results_to_print_at_once(cx, newpm, mark, sp, print, ret);
    S_sub_pop_in_line(cx, newpm);
    /* the print's first item, after its handle if it names one */
    SV** const first = VK_stack_base + *VK_markstack_ptr + 1 + ((print->flags & OPf_STACKED) != 0);
    if (VeskIOBuf* const b = S_results_print_buffer(print, ret, first, mark, sp))
        return S_results_printed(b, print, ret, first, sp);
    return S_results_to_print_at_once(nullptr, newpm, mark, sp, print, ret);
}

OP* Vesk_pp_leavesub(void) {
    if (CxMULTICALL(&cxstack[cxstack_ix]))
        return nullptr;
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = S_sub_frame_for_return(&newsp, &newpm, &gimme);
    dSP;
    SV** const mark = newsp + 1;
    if (gimme == G_SCALAR) {
        if (VK_LIKELY(mark <= sp)) {
            const U32 f = SvFLAGS(*sp);
            const OP* const ret = cx->return_op;
            if (CvDEPTH(cx->code) > 1) {
                /* a recursing sub's result, read at once */
                if (S_result_read_at_once(ret, *sp))
                    return S_leave_into_operator(cx, newpm, *sp);
                /* a number of the sub, copied, read at once */
                if (VK_tmps_ix <= VK_tmps_floor && S_int_copy_read_at_once(ret, *sp))
                    return S_leave_int_into_operator(cx, newpm, *sp);
            } else if ((f & (SVs_PADTMP | SVs_TEMP | SVs_MAGICAL)) == SVs_PADTMP && ret) {
                /* the first depth's op target, going back to a lexical or
                 * an operand with an element */
                if (ret->ppaddr == Vesk_pp_padsv) {
                    if (OP* const next = S_sub_result_assigned(cx, newpm, mark, *sp))
                        return next;
                } else if (ret->ppaddr == Vesk_pp_gvsv) {
                    if (OP* const next = S_sub_result_assigned_global(cx, newpm, mark, *sp))
                        return next;
                } else if (ret->ppaddr == Vesk_pp_fused_my_assign) {
                    if (OP* const next = S_sub_result_declared(cx, newpm, mark, *sp))
                        return next;
                } else if (!(f & (SVf_ROK | SVf_READONLY)) && S_fused_elem_push(ret)) {
                    return S_leave_into_element_operator(cx, newpm, *sp);
                } else if (S_result_tested_at_once(ret, *sp)) {
                    /* tested at once */
                    return S_leave_into_test(cx, newpm, *sp);
                }
            } else if (ret && !(f & (SVs_PADTMP | SVs_TEMP | SVs_MAGICAL)) &&
                       ret->ppaddr == Vesk_pp_padsv) {
                /* a lexical, copied before the exit clears it */
                if (f & SVs_PADMY) {
                    if (OP* const next = S_sub_lexical_assigned(cx, newpm, mark, *sp))
                        return next;
                }
                /* a constant of the sub or a value held elsewhere (an
                 * element, a package variable), going back to a lexical:
                 * the quiet scope exit clears only the sub's lexicals and
                 * frees nothing, so it leaves the value as it was */
                else if (OP* const next = S_sub_result_assigned(cx, newpm, mark, *sp)) {
                    return next;
                }
            } else if (ret && !(f & (SVs_PADTMP | SVs_TEMP | SVs_MAGICAL | SVs_PADMY)) &&
                       (ret->ppaddr == Vesk_pp_gvsv || ret->ppaddr == Vesk_pp_fused_my_assign)) {
                /* the same, going back to a package scalar or a declared
                 * lexical */
                if (OP* const next = ret->ppaddr == Vesk_pp_gvsv
                                         ? S_sub_result_assigned_global(cx, newpm, mark, *sp)
                                         : S_sub_result_declared(cx, newpm, mark, *sp))
                    return next;
            } else if (S_int_copy_read_at_once(ret, *sp)) {
                return S_leave_int_into_operator(cx, newpm, *sp);
            } else if (ret && S_result_tested_at_once(ret, *sp)) {
                /* a read-only integer (a truth value) of the sub, tested
                 * at once */
                return S_leave_into_test(cx, newpm, *sp);
            }
        }
        if (mark > sp) {
            EXTEND(sp, 1);
            /* the stack may have moved: the frame's base is an index */
            newsp = VK_stack_base + cx->saved_sp;
        }
        PUTBACK;
        S_sub_scalar_result(cx, newsp + 1, sp);
        sp = newsp + 1;
    } else if (gimme == G_ARRAY) {
        PUTBACK;
        const OP* const ret = cx->return_op;
        if (ret && (S_is_print(ret) || ret->ppaddr == Vesk_pp_const) && mark <= sp)
            return S_sub_results_to_print(cx, newpm, mark, sp);
        S_sub_list_results(mark, sp);
    }
    PUTBACK;
    return S_sub_release(cx, newpm);
}

extern "C" OP* Vesk_pp_leavesub_returned(void);

/* `return CONSTANT` or `return $lexical` (the value's push alone after
 * the return's mark), reached where no value is on the stack above the
 * innermost frame's base, as at the start of a statement: the mark's
 * body pushes the value and does the return's work as the leave op of a
 * sub that ends in such a return does (Vesk_pp_leavesub_returned), which
 * takes the values from the frame's base where the mark would have been;
 * anything else, or with a signal waiting or ops traced, pushes the mark
 * and runs the ops one by one. */
extern "C" OP* Vesk_pp_fused_mark_return(void) {
    const OP* const value = VK_op->next;
    SV** const sp = VK_stack_sp;
    if (VK_UNLIKELY(VK_sig_pending || VK_debug ||
                    sp != VK_stack_base + VK_curstackinfo->frame_sp || VK_stack_max - sp < 1))
        return Vesk_pp_pushmark();
    sp[1] = value->type == OP_CONST ? cSVOPx_sv(value) : VK_curpad[value->targ];
    VK_stack_sp = sp + 1;
    VK_op = value->next;
    return Vesk_pp_leavesub_returned();
}

/* Releases a sub frame before an lvalue return error, so that the error
 * unwinds from the caller's state. */
VK_NORETURN static void S_lvalue_return_error(CONTEXT_FRAME* cx, PMOP* newpm, const char* pat,
                                              const char* what) {
    (void)S_sub_release(cx, newpm);
    Vesk_die(pat, what);
}

/* Keeps an lvalue result alive across the sub's scope exit. */
static inline void S_keep_for_caller(SV* sv) {
    VK_TMPS_PUSH(SvREFCNT_inc(sv));
}

OP* Vesk_pp_leavesublv(void) {
    if (CxMULTICALL(&cxstack[cxstack_ix]))
        return nullptr;
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = S_sub_frame_for_return(&newsp, &newpm, &gimme);
    dSP;
    SV** mark = newsp + 1;
    const bool lvalue_sub = CvLVALUE(cx->code) != 0;

    if ((cx->cx_private & OPpENTERSUB_INARGS) && gimme == G_ARRAY && lvalue_sub) {
        /* an argument of another call: each value stays usable as an lvalue */
        PUTBACK;
        if (VK_tmps_ix + (sp - mark + 1) >= VK_tmps_max)
            Vesk_tmps_grow((I32)(sp - mark + 1));
        for (; mark <= sp; mark++) {
            SV* const v = *mark;
            if (SvTEMP(v))
                continue;
            if (SvFLAGS(v) & (SVs_PADTMP | SVf_READONLY))
                *mark = Vesk_sv_mortalcopy(v);
            else
                S_keep_for_caller(v);
        }
        return S_sub_release(cx, newpm);
    }
    if (!(cx->cx_private & OPpENTERSUB_INARGS) && cx->cx_private) {
        if (!lvalue_sub)
            S_lvalue_return_error(cx, newpm, "%s", "Can't modify non-lvalue subroutine call");
        if (gimme == G_SCALAR) {
            if (mark != sp)
                S_lvalue_return_error(cx, newpm, "%s returned from lvalue subroutine in scalar "
                                                 "context",
                                      mark > sp ? "Empty array" : "Array");
            SV* const v = *sp;
            const bool readonly = (SvFLAGS(v) & (SVf_READONLY | SVf_FAKE)) == SVf_READONLY;
            if ((SvTEMP(v) || SvPADTMP(v) || readonly) && !Vesk_mg_find(v, 'p'))
                S_lvalue_return_error(cx, newpm, "Can't return %s from lvalue subroutine",
                                      v == &VK_sv_undef ? "undef"
                                      : readonly        ? "a readonly value"
                                                        : "a temporary");
            PUTBACK;
            S_keep_for_caller(v);
            *mark = v;
            sp = mark;
        } else if (gimme == G_ARRAY) {
            PUTBACK;
            if (VK_tmps_ix + (sp - mark + 1) >= VK_tmps_max)
                Vesk_tmps_grow((I32)(sp - mark + 1));
            for (; mark <= sp; mark++) {
                SV* const v = *mark;
                if (v != &VK_sv_undef && (SvTEMP(v) || SvPADTMP(v) || SvREADONLY(v)))
                    S_lvalue_return_error(cx, newpm, "Can't return a %s from lvalue subroutine",
                                          SvREADONLY(v) ? "readonly value" : "temporary");
                S_keep_for_caller(v);
            }
        }
        PUTBACK;
        return S_sub_release(cx, newpm);
    }
    /* not an lvalue call: results as any sub's */
    if (gimme == G_SCALAR) {
        if (mark > sp) {
            EXTEND(sp, 1);
            newsp = VK_stack_base + cx->saved_sp;
        }
        PUTBACK;
        S_sub_scalar_result(cx, newsp + 1, sp);
        sp = newsp + 1;
    } else if (gimme == G_ARRAY) {
        PUTBACK;
        S_sub_list_results(mark, sp);
    }
    PUTBACK;
    return S_sub_release(cx, newpm);
}


/* ====================================================================== */
/* Anonymous subs and method lookup                                       */
/* ====================================================================== */
/* `anoncode` yields the code value of `sub {...}`: the prototype itself
 * when it captures nothing, else a new clone whose captured entries are
 * the enclosing code's variables as they are now. The reference is made
 * by the reference constructor that follows. */
OP* Vesk_pp_anoncode(void) {
    dSP;
    CV* cv = (CV*)PAD_SV(VK_op->targ);
    if (CvCLONE(cv)) {
        PUTBACK;
        cv = (CV*)Vesk_sv_2mortal((SV*)Vesk_cv_clone(cv));
        SPAGAIN;
    }
    XPUSHs((SV*)cv);
    RETURN;
}

/* A method call is an `entersub` whose code operand comes from `method`
 * (name computed at run time) or `method_named` (constant name, hashed
 * once). The invocant is the call's first argument, just above the mark.
 * Class names map to stashes through VK_stashcache; a named method found
 * in the class's own glob, or cached there under the current generation,
 * is returned without a full lookup. */

/* Whether a class name may start with its first character. */
static bool S_method_name_starts_ident(const char* s, STRLEN len, bool utf8) {
    if (!len)
        return false;
    const U8 c = (U8)s[0];
    if (std::isalpha(c) || c == '_')
        return true;
    static constexpr U8 UTF8_LEAD_MIN = 0xC0, UTF8_LEAD_MAX = 0xFD;
    return utf8 && !IN_BYTES && c >= UTF8_LEAD_MIN && c <= UTF8_LEAD_MAX &&
           Vesk_is_utf8_idcont((const U8*)s) && !Vesk_is_utf8_digit((const U8*)s);
}

VK_NORETURN static void S_method_on_nothing(SV* name, bool defined) {
    if (!defined)
        Vesk_die("Can't call method \"%-p\" on an undefined value", (void*)name);
    Vesk_die("Can't call method \"%-p\" %s", (void*)name,
             "without a package or object reference");
}

/* The stash of a class name the cache did not have; a found one is
 * remembered for the next call. */
static HV* S_method_class_stash(SV* sv, const char* pkg, STRLEN len) {
    HV* const stash = Vesk_gv_stashpvn(pkg, (U32)len, 0);
    if (stash)
        (void)hv_store(VK_stashcache, pkg, SvUTF8(sv) ? -(I32)len : (I32)len,
                       Vesk_newSViv((IV)reinterpret_cast<intptr_t>(stash)), 0);
    return stash;
}

/* The stash cached for a class name, or null. */
static inline HV* S_method_cached_stash(SV* sv) {
    HE* const he = (HE*)Vesk_hv_common(VK_stashcache, sv, nullptr, 0, 0, 0, nullptr, 0);
    return he ? reinterpret_cast<HV*>((intptr_t)SvIV(HeVAL(he))) : nullptr;
}

/* The entry of `chain` whose key equals the key record `want`. */
[[gnu::noinline]] static HE* S_method_probe_by_key(HE* chain, const HEK* want, U32 hash) {
    for (HE* he = chain; he; he = HeNEXT(he)) {
        const HEK* const hek = HeKEY_hek(he);
        if (HEK_HASH(hek) == hash && HEK_LEN(hek) == HEK_LEN(want) && !HEK_UTF8(hek) &&
            !memcmp(HEK_KEY(hek), HEK_KEY(want), (size_t)HEK_LEN(want)))
            return he;
    }
    return nullptr;
}

/* The stash entry of a method name that points into a shared key record,
 * read straight from the buckets: the entry the general fetch would give.
 * Only for a stash whose one kind of magic is the overload table (which a
 * fetch never consults) and which hashes with the first seed; `applies`
 * is false for every other stash, which then takes the general fetch.
 * `NameBytes` where the caller knows the name is not UTF-8. */
template <bool ByKey = true, bool NameBytes = false>
static inline HE* S_method_probe(HV* stash, SV* meth, U32 hash, bool* applies) {
    *applies = false;
    if (VK_UNLIKELY(HvREHASH(stash)) || (!NameBytes && SvUTF8(meth)))
        return nullptr;
    if (SvMAGICAL(stash)) {
        for (const MAGIC* mg = SvMAGIC(stash); mg; mg = mg->mg_moremagic)
            if (mg->mg_type != VESK_MAGIC_overload_table)
                return nullptr;
    }
    *applies = true;
    HE** const array = HvARRAY(stash);
    if (!array)
        return nullptr;
    const HEK* const want = Vesk_shared_key_hek(meth);
    HE* const chain = array[hash & (U32)HvMAX(stash)];
    /* A stash's keys are the shared ones, so the name's own key record
     * is what the entry holds; a key equal to it in another record is the
     * rare case, looked for apart (the keys of a hash are distinct, so
     * the entry found is the same in either order). */
    for (HE* he = chain; he; he = HeNEXT(he))
        if (HeKEY_hek(he) == want)
            return he;
    if (!ByKey) {
        /* the caller's general lookup looks again, by key */
        *applies = false;
        return nullptr;
    }
    return chain ? S_method_probe_by_key(chain, want, hash) : nullptr;
}

/* The sub a class's own glob (a stash entry) answers with: its own sub, or
 * an inherited one cached there under the class's current stamp; null
 * when the full lookup must run. */
static inline CV* S_method_entry_cv(HV* stash, HE* he) {
    GV* const gv = he ? (GV*)HeVAL(he) : nullptr;
    if (!gv || !S_plain_glob((SV*)gv) || !GvCV(gv))
        return nullptr;
    const U32 gen = GvCVGEN(gv);
    if (!gen)
        return GvCV(gv);
    struct mro_meta* const meta = HvAUX(stash)->xhv_mro_meta;
    return meta && gen == meta->cache_gen + VK_sub_generation ? GvCV(gv) : nullptr;
}

[[gnu::noinline]] static CV* S_method_cached_general(HV* stash, SV* meth, U32 hash) {
    return S_method_entry_cv(stash,
                             (HE*)Vesk_hv_common(stash, meth, nullptr, 0, 0, 0, nullptr, hash));
}

/* The cached answer for a named method in a class, or null. */
static inline CV* S_method_cached(HV* stash, SV* meth, U32 hash) {
    bool probed;
    HE* const he = S_method_probe(stash, meth, hash, &probed);
    if (VK_UNLIKELY(!probed))
        return S_method_cached_general(stash, meth, hash);
    return S_method_entry_cv(stash, he);
}

/* Whether a name computed at run time is a method's name alone, a plain
 * string, which the class's own glob may answer for. */
static inline bool S_method_plain_name(const SV* meth) {
    if ((SvFLAGS(meth) & (SVf_POK | SVf_ROK | SVs_GMG)) != SVf_POK || !SvCUR(meth))
        return false;
    /* names are short: one pass for both separators */
    for (const char *s = SvPVX(meth), *e = s + SvCUR(meth); s < e; s++)
        if (*s == ':' || *s == '\'')
            return false;
    return true;
}

static SV* S_method_common(SV* meth, const U32* hashp) {
    SV* sv = VK_stack_base[TOPMARK + 1];
    if (!sv)
        Vesk_die("Can't call method \"%-p\" on an undefined value", (void*)meth);
    SvGETMAGIC(sv);
    HV* stash = nullptr;
    SV* ob = nullptr;
    if (SvROK(sv)) {
        ob = SvRV(sv);
    } else {
        STRLEN len = 0;
        const char* pkg = SvOK(sv) ? SvPV_nomg(sv, len) : nullptr;
        if (pkg && len) {
            stash = S_method_cached_stash(sv);
            if (!stash) {
                GV* const iogv = Vesk_gv_fetchsv(sv, 0, SVt_PVIO);
                if (iogv && isGV_with_GP((SV*)iogv) && GvGP(iogv) && GvIOp(iogv)) {
                    /* a handle name: the call goes to its I/O object */
                    ob = (SV*)GvIOp(iogv);
                    VK_stack_base[TOPMARK + 1] = Vesk_sv_2mortal(Vesk_newRV((SV*)iogv));
                }
            }
        }
        if (!ob && !stash) {
            if (!pkg || !S_method_name_starts_ident(pkg, len, SvUTF8(sv)))
                S_method_on_nothing(meth, SvOK(sv));
            stash = S_method_class_stash(sv, pkg, len);
        }
    }
    if (ob) {
        if (!SvOBJECT(ob)) {
            IO* const io = SvTYPE(ob) == SVt_PVGV && isGV_with_GP(ob) && GvGP((GV*)ob)
                               ? GvIOp((GV*)ob) : nullptr;
            if (!io || !SvOBJECT((SV*)io)) {
                const char* name = SvPV_nolen(meth);
                if (std::strcmp(name, "isa") == 0 &&
                    (SvFLAGS(meth) & (SVp_SCREAM | SVp_POK)) == (SVp_SCREAM | SVp_POK))
                    name = "DOES";
                Vesk_die("Can't call method \"%s\" on unblessed reference", name);
            }
            ob = (SV*)io;
        }
        stash = SvSTASH(ob);
    }
    if (hashp && stash) {
        if (CV* const cv = S_method_cached(stash, meth, *hashp))
            return (SV*)cv;
    } else if (stash && S_method_plain_name(meth)) {
        /* `$obj->$name(...)`: the class's own glob answers as for a
         * constant name */
        if (CV* const cv = S_method_cached_general(stash, meth, 0))
            return (SV*)cv;
    }
    GV* const gv = Vesk_gv_fetchmethod_flags(stash ? stash : (HV*)sv, SvPV_nolen(meth),
                                             GVFETCH_AUTOLOAD | GVFETCH_CROAK);
    return isGV_with_GP((SV*)gv) && SvTYPE((SV*)gv) == SVt_PVGV ? (SV*)GvCV(gv) : (SV*)gv;
}

OP* Vesk_pp_method(void) {
    dSP;
    SV* const sv = TOPs;
    if (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVCV) {
        SETs(SvRV(sv));
        RETURN;
    }
    PUTBACK;
    SV* const cv = S_method_common(sv, nullptr);
    SPAGAIN;
    SETs(cv);
    RETURN;
}

/* `INVOCANT->Class::name(...)` or `INVOCANT->SUPER::name(...)`, the name a
 * constant: the peephole optimiser gives the method's push this body,
 * whose answer for an object or a known class name, where the name's
 * class part alone decides it, is kept at the call site. Only a sub found under its own name is
 * kept (an AUTOLOAD answer is looked for again, to set its variable); the
 * general lookup runs for any other invocant and name. */
[[gnu::noinline]] static OP* S_method_const_fill(METHQOP* site, SV* name) {
    SV* const cv = S_method_common(name, nullptr);
    if (cv && SvTYPE(cv) == SVt_PVCV && (CvROOT((CV*)cv) || CvXSUB((CV*)cv)) && CvGV((CV*)cv) &&
        SvREADONLY(name) && SvPOK(name) && !SvGMAGICAL(name)) {
        /* the name's last part, as the lookup splits it */
        const char* const s = SvPVX(name);
        const char* const split = Vesk_method_name_split(s, s + SvCUR(name));
        const char* const part = split ? split + 1 : s;
        GV* const gv = CvGV((CV*)cv);
        const STRLEN len = (STRLEN)(s + SvCUR(name) - part);
        if (part != s && (STRLEN)GvNAMELEN(gv) == len && !memcmp(GvNAME(gv), part, len)) {
            site->name = name;
            site->cv = (CV*)cv;
            site->stamp = Vesk_method_stamp();
        }
    }
    SV** const sp = VK_stack_sp;
    *sp = cv;
    return VK_op->next;
}

/* Whether the general lookup would take `inv` as it is, to no effect on
 * the answer for a name that names its class: an object, or a class name
 * whose stash is known (a name that is not may be a handle's). */
static inline bool S_method_const_invocant(SV* inv) {
    if (VK_UNLIKELY(!inv))
        return false;
    const U32 flags = SvFLAGS(inv);
    if ((flags & (SVf_ROK | SVs_GMG)) == SVf_ROK)
        return SvOBJECT(SvRV(inv));
    return (flags & (SVf_POK | SVf_ROK | SVs_GMG)) == SVf_POK && SvCUR(inv) &&
           S_method_cached_stash(inv);
}

extern "C" OP* Vesk_pp_fused_method_const(void) {
    SV* const name = *VK_stack_sp;
    METHQOP* const site = (METHQOP*)VK_op;
    if (VK_LIKELY(name == site->name && site->stamp == Vesk_method_stamp() &&
                  S_method_const_invocant(VK_stack_base[TOPMARK + 1]))) {
        *VK_stack_sp = (SV*)site->cv;
        return VK_op->next;
    }
    if (SvROK(name) && SvTYPE(SvRV(name)) == SVt_PVCV)
        return Vesk_pp_method();
    return S_method_const_fill(site, name);
}

/* A named method by the full lookup, and its code value pushed. */
[[gnu::noinline]] static OP* S_method_named_general(SV* meth, const U32* hashp) {
    SV* const cv = S_method_common(meth, hashp);
    dSP;
    XPUSHs(cv);
    RETURN;
}

/* The call op, made current, of a method found in line: the sub called
 * (apart, so that the lookup saves no registers for the entry's calls).
 * `Fused` for a call the peephole optimiser found compiled without the
 * debugger's flag. */
template <bool Fused = false>
[[gnu::noinline]] static OP* S_enter_method_sub(CV* cv) {
    /* by its first op's kind, as a named sub: one operator on its
     * arguments, `my $self = shift;` */
    if (VK_LIKELY(S_has_script_body(cv) && (Fused || !(VK_op->private_ & OPpENTERSUB_DB))))
        return S_enter_by_first_op(cv);
    return S_call_sub(cv, false);
}

/* The sub a named method, its name a shared key, comes to for the usual
 * invocant, a plain reference to an object, found in line: the same steps
 * as the general lookup's, up to its cached answer; null where the
 * general lookup must run. `Fused` for a name the peephole optimiser
 * found not UTF-8. */
template <bool Fused = false>
[[gnu::always_inline]] static inline CV* S_method_in_line_for(SV* inv, SV* meth) {
    if (VK_UNLIKELY(!inv || (SvFLAGS(inv) & (SVf_ROK | SVs_GMG)) != SVf_ROK))
        return nullptr;
    SV* const ob = SvRV(inv);
    HV* const stash = SvOBJECT(ob) ? SvSTASH(ob) : nullptr;
    bool probed;
    HE* const he = stash ? S_method_probe<false, Fused>(stash, meth,
                                                 HEK_HASH(Vesk_shared_key_hek(meth)),
                                                 &probed)
                         : nullptr;
    return VK_LIKELY(stash && probed) ? S_method_entry_cv(stash, he) : nullptr;
}

/* The answer for the object invocant `inv` at the call site `o` whose
 * first class is another: the site's second answer where it is for the
 * object's class, else the in-line lookup's, kept there with the object's
 * class and the stamp it holds under, the answer it replaces becoming the
 * second (a site that sees two classes in turn finds both). */
template <bool Fused>
[[gnu::noinline]] static CV* S_method_site_fill(OP* o, SV* inv) {
    METHOP* const site = (METHOP*)o;
    const U64 stamp = Vesk_method_stamp();
    const SV* const ob = SvRV(inv);
    const bool current = site->stamp == stamp;
    if (current && SvOBJECT(ob) && site->stash2 && SvSTASH(ob) == site->stash2)
        return site->cv2;
    CV* const cv = S_method_in_line_for<Fused>(inv, cSVOPx_sv(o));
    if (cv) {
        site->stash2 = current ? site->stash : nullptr;
        site->cv2 = current ? site->cv : nullptr;
        site->stash = SvSTASH(SvRV(inv));
        site->invocant = nullptr;
        site->cv = cv;
        site->stamp = stamp;
    }
    return cv;
}

/* The same for a class name `inv` (`Class->name(...)`), the constant of
 * the call's own invocant op (so that the constant lives as long as the
 * site, and no other string comes to its address): a string whose stash
 * the class-name cache has, the answer kept at the site with the constant
 * itself; null for anything else, which the general lookup takes (a name
 * the cache lacks may be a handle's). */
[[gnu::noinline]] static CV* S_method_site_class(OP* o, SV* inv) {
    METHOP* const site = (METHOP*)o;
    const U64 stamp = Vesk_method_stamp();
    if (inv == site->invocant && site->stamp == stamp)
        return site->cv;
    SV* const meth = cSVOPx_sv(o);
    if ((SvFLAGS(inv) & (SVf_READONLY | SVf_POK | SVf_ROK | SVs_GMG)) !=
            (SVf_READONLY | SVf_POK) || !SvCUR(inv) ||
        !(Vesk_is_shared_key_sv(meth) && SvPOK(meth)))
        return nullptr;
    HV* const stash = S_method_cached_stash(inv);
    CV* const cv = stash ? S_method_cached(stash, meth,
                                           HEK_HASH(Vesk_shared_key_hek(meth)))
                         : nullptr;
    if (cv) {
        site->stash = nullptr;
        site->stash2 = nullptr;
        site->invocant = inv;
        site->cv = cv;
        site->stamp = stamp;
    }
    return cv;
}

/* The sub the named-method call site `o` comes to for the invocant `inv`,
 * where that is a plain reference to an object: the site's own answer
 * while the object's class is the one it was found for and nothing that
 * could change it has happened since (see VK_method_generation), else the
 * in-line lookup's; where it is `own_const`, the constant the call's
 * invocant op pushes, the class name's answer; null where the general
 * lookup must run. */
template <bool Fused = false>
[[gnu::always_inline]] static inline CV* S_method_site_cv(OP* o, SV* inv,
                                                         const SV* own_const = nullptr) {
    if (VK_UNLIKELY(!inv || (SvFLAGS(inv) & (SVf_ROK | SVs_GMG)) != SVf_ROK))
        return inv && inv == own_const ? S_method_site_class(o, inv) : nullptr;
    const SV* const ob = SvRV(inv);
    const METHOP* const site = (const METHOP*)o;
    if (VK_LIKELY(SvOBJECT(ob) && SvSTASH(ob) == site->stash &&
                  site->stamp == Vesk_method_stamp()))
        return site->cv;
    return S_method_site_fill<Fused>(o, inv);
}

/* The same for the invocant just above the call's mark. */
template <bool Fused = false>
[[gnu::always_inline]] static inline CV* S_method_named_in_line(OP* o) {
    return S_method_site_cv<Fused>(o, VK_stack_base[TOPMARK + 1]);
}

/* The general lookup for the method push `o`, its name a shared key
 * (the in-line lookup, tried, did not find the sub): the hash lives in
 * the name's key record, which outlives the call. */
static OP* S_method_named_by_key(const OP* o) {
    SV* const meth = cSVOPx_sv(o);
    return S_method_named_general(meth, &HEK_HASH(Vesk_shared_key_hek(meth)));
}

OP* Vesk_pp_method_named(void) {
    SV* const meth = cSVOP_sv;
    if (VK_UNLIKELY(!(Vesk_is_shared_key_sv(meth) && SvPOK(meth))))
        return S_method_named_general(meth, nullptr);
    if (CV* const cv = S_method_named_in_line(VK_op)) {
        /* the call op that takes the sub is entered straight away */
        OP* const call = VK_op->next;
        if (VK_LIKELY(call->ppaddr == Vesk_pp_entersub && !VK_debug)) {
            VK_op = call;
            return S_enter_method_sub(cv);
        }
        SV** const sp = VK_stack_sp;
        if (VK_LIKELY(sp < VK_stack_max)) {
            sp[1] = (SV*)cv;
            VK_stack_sp = sp + 1;
            return VK_op->next;
        }
    }
    return S_method_named_by_key(VK_op);
}

/* `INVOCANT->name(...)`, the name a shared key and the call, just after
 * the method's push, with its standard body: the peephole optimiser gives
 * the push this body, which does the work of method_named's without the
 * tests the compiled ops answer once; anything the in-line lookup does
 * not find takes the general lookup at once, and the debugger's calls
 * method_named's body. */
extern "C" OP* Vesk_pp_fused_method_named_call(void) {
    if (VK_UNLIKELY(VK_debug))
        return Vesk_pp_method_named();
    /* a class name is the call's own constant where the site was given it */
    CV* const cv = S_method_site_cv<true>(VK_op, VK_stack_base[TOPMARK + 1],
                                          ((const METHOP*)VK_op)->invocant);
    if (!cv)
        return S_method_named_by_key(VK_op);
    VK_op = VK_op->next;
    return S_enter_method_sub<true>(cv);
}

/* The value a method call's argument push, as the mark below found it
 * compiled (its standard body, not one a later rewrite gave it), puts on
 * the stack, in `*sv`; false for any other op, and for a package scalar
 * whose slot does not exist yet. */
[[gnu::always_inline]] static inline bool S_method_arg_value(const OP* o, SV** sv) {
    /* by the body, not by S_operand_value's op type: one test fewer for
     * the common lexical */
    const Vesk_ppaddr_t pp = o->ppaddr;
    if (VK_LIKELY(pp == Vesk_pp_padsv)) {
        *sv = VK_curpad[o->targ];
        return true;
    }
    if (pp == Vesk_pp_gvsv) {
        GV* const gv = (GV*)cSVOPx_sv(o);
        return GvGP(gv) && (*sv = GvSV(gv));
    }
    return pp == Vesk_pp_const && (*sv = cSVOPx_sv(o));
}

/* `INVOCANT->name(ARGS)`, the invocant and every argument (`Items` in all)
 * a lexical, a package scalar or a constant pushed alone by its standard
 * body, the method's push with the body above: the peephole optimiser
 * gives the call's mark this body, which pushes the mark and the
 * arguments as their ops do and, where the in-line lookup finds the sub,
 * enters it as the method's push would, in this one step; anything else
 * runs the method's general lookup next, the pushes done, or runs the
 * mark alone. */
template <int Items>
[[gnu::always_inline]] static inline OP* S_mark_method_call(void) {
    SV** const sp = VK_stack_sp;
    I32* const mark = VK_markstack_ptr + 1;
    if (VK_UNLIKELY(VK_debug || mark == VK_markstack_max || VK_stack_max - sp < Items))
        return Vesk_pp_pushmark();
    const OP* meth = VK_op->next;
#pragma GCC unroll 8
    for (int i = 1; i <= Items; i++, meth = meth->next) {
        if (!S_method_arg_value(meth, &sp[i]))
            return Vesk_pp_pushmark();
    }
    if (VK_UNLIKELY(meth->ppaddr != Vesk_pp_fused_method_named_call))
        return Vesk_pp_pushmark();
    const OP* const inv_op = VK_op->next;
    CV* const cv = S_method_site_cv<true>((OP*)meth, sp[1],
                                          inv_op->ppaddr == Vesk_pp_const ? cSVOPx_sv(inv_op)
                                                                          : nullptr);
    *mark = (I32)(sp - VK_stack_base);
    VK_markstack_ptr = mark;
    VK_stack_sp = sp + Items;
    if (VK_UNLIKELY(!cv || VK_sig_pending)) {
        VK_op = (OP*)meth;
        return VK_sig_pending ? VK_op : S_method_named_by_key(VK_op);
    }
    VK_op = meth->next;
    return S_enter_method_sub<true>(cv);
}

extern "C" OP* Vesk_pp_fused_mark_method_call1(void) { return S_mark_method_call<1>(); }
extern "C" OP* Vesk_pp_fused_mark_method_call2(void) { return S_mark_method_call<2>(); }
extern "C" OP* Vesk_pp_fused_mark_method_call3(void) { return S_mark_method_call<3>(); }
extern "C" OP* Vesk_pp_fused_mark_method_call4(void) { return S_mark_method_call<4>(); }
extern "C" OP* Vesk_pp_fused_mark_method_call5(void) { return S_mark_method_call<5>(); }
extern "C" OP* Vesk_pp_fused_mark_method_call6(void) { return S_mark_method_call<6>(); }

/* `$code->(...)` (or `&$code(...)`), the code a lexical: the peephole
 * optimiser gives the lexical's push just before the call this body,
 * which, while the lexical holds a plain reference to a sub that no
 * overloaded `&{}` answers for, enters that sub as the call would,
 * without the push; anything else pushes the lexical for the call. */
extern "C" OP* Vesk_pp_fused_pad_entersub(void) {
    SV* const sv = VK_curpad[VK_op->targ];
    if (VK_LIKELY(!VK_debug && (SvFLAGS(sv) & (SVf_ROK | SVs_GMG)) == SVf_ROK)) {
        SV* const target = SvRV(sv);
        if (VK_LIKELY((SvFLAGS(target) & (SVTYPEMASK | SVf_OVERLOAD)) == SVt_PVCV)) {
            VK_op = VK_op->next;
            return S_enter_code_ref((CV*)target);
        }
    }
    return Vesk_pp_padsv();
}

/* ====================================================================== */
/* List construction and array modification                               */
/* ====================================================================== */
/* Anonymous arrays and hashes hold copies of their operands; push, pop,
 * shift and unshift change an array at its ends. A tied array is handed
 * to its tie object's method with the op's other operands unchanged. */

/* Warning category of odd anonymous hash lists. */
static constexpr U32 WARN_LIST_MISC = 12;
/* VK_delaymagic while push stores; the bit a store sets to ask for the
 * array's own set-magic (the @ISA case). */
static constexpr U16 LIST_DELAYMAGIC_ON = 0x100;
static constexpr U16 LIST_DELAYMAGIC_ISA = 0x04;

OP* Vesk_pp_anonlist(void) {
    dSP;
    const I32 markix = POPMARK;
    SV** const mark = VK_stack_base + markix;
    const I32 items = (I32)(sp - mark);
    PUTBACK;
    SV* result;
    if (!(VK_op->flags & OPf_SPECIAL))
        result = Vesk_sv_2mortal((SV*)Vesk_av_make(items, mark + 1));
    else if (!items || VK_tmps_ix <= VK_tmps_floor || VK_tmps_stack[VK_tmps_ix] != *sp ||
             !(result = Vesk_newRV_av_take_mortals(items, mark + 1)))
        result = Vesk_newRV_av_make_mortal(items, mark + 1);
    sp = VK_stack_base + markix;
    XPUSHs(result);
    RETURN;
}

/* `[]` and `{}`: the peephole optimiser gives the mark of an anonymous
 * array or hash of no operands this body, which makes the new empty
 * container and its mortal reference as anonlist and anonhash do for an
 * empty list, without the mark. */
SV* Vesk_newRV_empty_av_mortal(void);
SV* Vesk_newRV_empty_hv_mortal(void);

template <SV* (*Make)(void)>
[[gnu::always_inline]] static inline OP* S_empty_anon(void) {
    if (VK_UNLIKELY(VK_debug))
        return Vesk_pp_pushmark();
    SV* const result = Make();
    dSP;
    XPUSHs(result);
    PUTBACK;
    return VK_op->next->next;
}

extern "C" OP* Vesk_pp_fused_empty_anonlist(void) {
    return S_empty_anon<Vesk_newRV_empty_av_mortal>();
}
extern "C" OP* Vesk_pp_fused_empty_anonhash(void) {
    return S_empty_anon<Vesk_newRV_empty_hv_mortal>();
}

OP* Vesk_pp_anonhash(void) {
    dSP;
    const I32 markix = POPMARK;
    /* mortal first: a die frees it; the form that wants no reference
     * takes the hash itself */
    SV* const result = (VK_op->flags & OPf_SPECIAL) ? Vesk_newRV_empty_hv_mortal()
                                                    : Vesk_sv_2mortal((SV*)Vesk_newHV());
    HV* const hv = (HV*)((VK_op->flags & OPf_SPECIAL) ? SvRV(result) : result);
    PUTBACK;
    for (I32 i = markix + 1; i <= sp - VK_stack_base; i += 2) {
        SV* const key = VK_stack_base[i];
        const bool has_value = i + 1 <= sp - VK_stack_base;
        SV* val = has_value ? Vesk_newSVsv_plain(VK_stack_base[i + 1]) : nullptr;
        if (!val) {
            val = Vesk_newSV(0);
            if (has_value)
                Vesk_sv_setsv_flags(val, VK_stack_base[i + 1], SV_OPT_GMAGIC);
            else if (Vesk_ckwarn(WARN_LIST_MISC))
                Vesk_warner(WARN_LIST_MISC, "Odd number of elements in anonymous hash");
        }
        if (Vesk_is_shared_key_sv(key) && SvPOK(key) &&
            !HEK_FLAGS(Vesk_shared_key_hek(key)))
            (void)Vesk_hv_store_shared_hek(hv, Vesk_shared_key_hek(key), val);
        else
            (void)hv_store_ent(hv, key, val, 0);
    }
    sp = VK_stack_base + markix;
    XPUSHs(result);
    RETURN;
}

/* Hands a push, unshift or splice on a tied array to the tie object. */
static void S_list_tie_call(SV** mark, MAGIC* mg, const char* method, I32 flags) {
    mark[1] = mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV(mark[1]));
    PUSHMARK(mark);
    ENTER;
    (void)Vesk_call_method(method, flags);
    LEAVE;
}

static inline MAGIC* S_list_tied(AV* av) {
    return SvRMAGICAL((SV*)av) ? Vesk_mg_find((SV*)av, VESK_MAGIC_tied) : nullptr;
}

/* The element count push and unshift leave, unless called in void context. */
static OP* S_list_count_result(SV** mark, AV* av) {
    SV** sp = mark;
    if (OP_GIMME(VK_op, 0) != G_VOID) {
        SV* const targ = PAD_SV(VK_op->targ);
        Vesk_sv_setiv(targ, (IV)(AvFILL(av) + 1));
        SvSETMAGIC(targ);
        XPUSHs(targ);
    }
    RETURN;
}

OP* Vesk_pp_push(void) {
    dSP;
    const I32 markix = POPMARK;
    SV** const mark = VK_stack_base + markix;
    AV* const av = (AV*)mark[1];
    if (MAGIC* const mg = S_list_tied(av)) {
        PUTBACK;
        S_list_tie_call(mark, mg, "PUSH", G_SCALAR | G_DISCARD);
        return S_list_count_result(VK_stack_base + markix, av);
    }
    PUTBACK;
    VK_delaymagic = LIST_DELAYMAGIC_ON;
    for (I32 i = markix + 2; i <= VK_stack_sp - VK_stack_base; i++) {
        SV* const src = VK_stack_base[i];
        SV* v = src ? Vesk_newSVsv_plain(src) : nullptr;
        if (!v) {
            v = Vesk_newSV(0);
            if (src)
                Vesk_sv_setsv_flags(v, src, SV_OPT_GMAGIC);
        }
        const I32 key = AvFILLp(av) + 1;
        if (S_can_store_past_end(av, key)) {
            AvARRAY(av)[key] = v;
            AvFILLp(av) = key;
        } else {
            (void)Vesk_av_store(av, key, v);
        }
    }
    if (VK_delaymagic & LIST_DELAYMAGIC_ISA)
        Vesk_mg_set((SV*)av);
    VK_delaymagic = 0;
    return S_list_count_result(VK_stack_base + markix, av);
}

OP* Vesk_pp_unshift(void) {
    dSP;
    const I32 markix = POPMARK;
    SV** const mark = VK_stack_base + markix;
    AV* const av = (AV*)mark[1];
    if (MAGIC* const mg = S_list_tied(av)) {
        PUTBACK;
        S_list_tie_call(mark, mg, "UNSHIFT", G_SCALAR | G_DISCARD);
        return S_list_count_result(VK_stack_base + markix, av);
    }
    const I32 n = (I32)(sp - mark - 1);
    PUTBACK;
    Vesk_av_unshift(av, n);
    for (I32 i = 0; i < n; i++)
        (void)Vesk_av_store(av, i, Vesk_newSVsv(VK_stack_base[markix + 2 + i]));
    return S_list_count_result(VK_stack_base + markix, av);
}

/* shift and pop in general: magic, a real array, an empty one. */
[[gnu::noinline]] static OP* S_shift_general(void) {
    dSP;
    AV* const av = (AV*)POPs;
    PUTBACK;
    SV* sv = VK_op->type == OP_SHIFT ? Vesk_av_shift(av) : Vesk_av_pop(av);
    if (!sv)
        sv = &VK_sv_undef;
    else if (AvREAL(av) && sv != &VK_sv_undef)
        sv = Vesk_sv_2mortal(sv);
    SPAGAIN;
    XPUSHs(sv);
    RETURN;
}

OP* Vesk_pp_shift(void) {
    /* `shift` on an argument array that borrows its elements (`@_` as a
     * call made it): the first element moves out, nothing is counted. */
    SV** const sp = VK_stack_sp;
    AV* const av = (AV*)*sp;
    if (VK_LIKELY(VK_op->type == OP_SHIFT && !(SvFLAGS(av) & (SVs_MAGICAL | SVf_READONLY)) &&
                  !AvREAL(av) && AvFILLp(av) >= 0)) {
        SV* const first = AvARRAY(av)[0];
        AvARRAY(av) = AvARRAY(av) + 1;
        AvMAX(av)--;
        AvFILLp(av)--;
        *sp = first ? first : &VK_sv_undef;
        return VK_op->next;
    }
    return S_shift_general();
}

/* ====================================================================== */
/* grep and map                                                           */
/* ====================================================================== */
/* The list is walked in place on the argument stack with `$_` aliased to
 * each item. Three marks above the list's own mark hold the walk's state:
 * dst (where the next kept result goes), src (the current item) and, for
 * map, top (where the block's results for this item begin). Results are
 * written down over items already consumed; map opens more room by moving
 * the unconsumed items up when one item yields many results. */

/* The `$_` a grep or map aliases: the lexical's pad slot, else the glob's. */
static inline SV** S_grep_defsv_slot(void) {
    return (VK_op->private_ & OPpGREP_LEX) ? &PAD_SV(VK_op->targ) : &GvSVn(VK_defgv);
}

/* Aliases `$_` to the item at src and enters the per-item scope. */
static inline void S_grep_alias_item(SV** defslot, I32 src) {
    ENTER;
    Vesk_save_vptr(&VK_curpm);
    SV* const item = VK_stack_base[src];
    SvTEMP_off(item);
    *defslot = item;
}

OP* Vesk_pp_grepstart(void) {
    dSP;
    if (VK_stack_base + TOPMARK == sp) {
        (void)POPMARK;
        if (OP_GIMME(VK_op, 0) == G_SCALAR)
            XPUSHs(Vesk_sv_2mortal(Vesk_newSViv(0)));
        PUTBACK;
        return VK_op->next->next;
    }
    const I32 first = TOPMARK + 1;
    PUSHMARK(VK_stack_base + first);   /* dst */
    PUSHMARK(VK_stack_base + first);   /* src */
    PUTBACK;
    ENTER;
    SAVETMPS;
    SV** const defslot = S_grep_defsv_slot();
    Vesk_save_sptr(defslot);
    S_grep_alias_item(defslot, first);
    if (VK_op->type == OP_MAPSTART)
        PUSHMARK(VK_stack_sp);   /* top */
    return cLOGOPx(VK_op->next)->other;
}

/* The count a grep or map leaves in scalar context. */
static void S_grep_push_count(SV** sp, I32 count) {
    SV* targ;
    if (VK_op->private_ & OPpGREP_LEX) {
        targ = Vesk_sv_newmortal();
        Vesk_sv_setiv(targ, count);
    } else {
        targ = PAD_SV(VK_op->targ);
        Vesk_sv_setiv(targ, count);
        SvSETMAGIC(targ);
    }
    sp = VK_stack_sp;
    XPUSHs(targ);
    PUTBACK;
}

OP* Vesk_pp_grepwhile(void) {
    dSP;
    SV* const result = POPs;
    PUTBACK;
    const bool keep = SvTRUE(result);
    SPAGAIN;
    I32* const marks = VK_markstack_ptr;   /* [0] src, [-1] dst, [-2] base */
    if (keep)
        VK_stack_base[marks[-1]++] = VK_stack_base[marks[0]];
    ++marks[0];
    PUTBACK;
    LEAVE;
    if (VK_markstack_ptr[0] > sp - VK_stack_base) {
        const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
        LEAVE;
        (void)POPMARK;
        const I32 count = (I32)(--*VK_markstack_ptr - VK_markstack_ptr[-1]);
        (void)POPMARK;
        VK_stack_sp = VK_stack_base + POPMARK;
        if (gimme == G_SCALAR)
            S_grep_push_count(VK_stack_sp, count);
        else if (gimme == G_ARRAY)
            VK_stack_sp += count;
        return NORMAL;
    }
    S_grep_alias_item(S_grep_defsv_slot(), VK_markstack_ptr[0]);
    return cLOGOP->other;
}

OP* Vesk_pp_mapwhile(void) {
    dSP;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    I32* marks = VK_markstack_ptr;   /* [0] top, [-1] src, [-2] dst, [-3] base */
    I32 items = (I32)(sp - VK_stack_base) - marks[0];
    ++marks[-1];
    if (items && gimme != G_VOID) {
        if (items > marks[-1] - marks[-2]) {
            /* open room below the unconsumed items: move them up, by at
             * least their own number so that this happens rarely */
            I32 shift = items - (marks[-1] - marks[-2]);
            I32 count = (I32)(sp - VK_stack_base) - (marks[-1] - 1);
            if (shift < count)
                shift = count;
            EXTEND(sp, shift);
            marks = VK_markstack_ptr;
            SV** from = sp;
            SV** to = sp + shift;
            sp += shift;
            marks[-1] += shift;
            marks[0] += shift;
            while (count--)
                *to-- = *from--;
        }
        marks[-2] += items;
        SV** dst = VK_stack_base + marks[-2] - 1;
        if (gimme == G_ARRAY) {
            if (VK_tmps_ix + items >= VK_tmps_max)
                Vesk_tmps_grow(items);
            while (items-- > 0) {
                SV* v = POPs;
                if (!SvTEMP(v)) {
                    PUTBACK;
                    v = Vesk_sv_mortalcopy(v);
                }
                *dst-- = v;
            }
        } else {
            while (items-- > 0) {
                (void)POPs;
                *dst-- = &VK_sv_undef;
            }
        }
    }
    PUTBACK;
    LEAVE;
    marks = VK_markstack_ptr;
    if (marks[-1] > marks[0]) {
        (void)POPMARK;
        LEAVE;
        (void)POPMARK;
        const I32 count = (I32)(--*VK_markstack_ptr - VK_markstack_ptr[-1]);
        (void)POPMARK;
        VK_stack_sp = VK_stack_base + POPMARK;
        if (gimme == G_SCALAR)
            S_grep_push_count(VK_stack_sp, count);
        else if (gimme == G_ARRAY)
            VK_stack_sp += count;
        return NORMAL;
    }
    S_grep_alias_item(S_grep_defsv_slot(), VK_markstack_ptr[-1]);
    return cLOGOP->other;
}

/* `exists $ref->{KEY}`, `exists $self->{KEY}`: the run of `$self->{KEY}` ending in
 * the exists instead of the helem. The peephole optimiser gives the rv2hv,
 * or the lexical's push before it, a body that pushes whether the hash has
 * the key, found by its record as above, for a reference without
 * get-magic to a hash of that kind (nothing to vivify, no placeholders);
 * anything else runs the ops one by one. The answer: 1 or 0, or -1 where
 * the ops must run. */
[[gnu::always_inline]] static inline int S_deref_exists(const OP* rv2hv, SV* ref) {
    if (!ref || (SvFLAGS(ref) & (SVf_ROK | SVs_GMG)) != SVf_ROK)
        return -1;
    SV* const hv = SvRV(ref);
    if ((SvFLAGS(hv) & (SVTYPEMASK | SVs_MAGICAL | SVf_READONLY | SVf_REHASH | SVf_OVERLOAD |
                        SVf_SHAREKEYS | SVf_HASKFLAGS)) != (SVt_PVHV | SVf_SHAREKEYS))
        return -1;
    const HEK* const want = Vesk_shared_key_hek(cSVOPx_sv(rv2hv->next));
    if (HE** const array = HvARRAY((HV*)hv))
        for (HE* he = array[HEK_HASH(want) & (U32)HvMAX((HV*)hv)]; he; he = HeNEXT(he))
            if (HeKEY_hek(he) == want)
                return 1;
    return 0;
}

extern "C" OP* Vesk_pp_fused_deref_exists(void) {
    const OP* const rv2hv = VK_op;
    const int found = VK_UNLIKELY(VK_debug) ? -1 : S_deref_exists(rv2hv, *VK_stack_sp);
    if (found < 0)
        return Vesk_pp_rv2av();
    *VK_stack_sp = found ? &VK_sv_yes : &VK_sv_no;
    return S_continue_with(rv2hv->next->next->next);
}

extern "C" OP* Vesk_pp_fused_pad_deref_exists(void) {
    const OP* const rv2hv = VK_op->next;
    SV** const sp = VK_stack_sp;
    const int found = VK_UNLIKELY(VK_debug || VK_stack_max - sp < 1)
                          ? -1
                          : S_deref_exists(rv2hv, VK_curpad[VK_op->targ]);
    if (found < 0)
        return Vesk_pp_padsv();
    sp[1] = found ? &VK_sv_yes : &VK_sv_no;
    VK_stack_sp = sp + 1;
    return S_continue_with(rv2hv->next->next->next);
}

/* `$ref->{KEY}++` and `$self->{KEY}++` in void context (and `++$ref->{KEY}`),
 * KEY a shared key without flags: the peephole optimiser gives the rv2hv,
 * or the lexical's push before it, a body that does the element's run as
 * the element bodies above do and then the count's step. A missing key
 * and anything else the run's body would not take run the ops one by
 * one, the helem's own body making the entry. */
template <bool Pad>
[[gnu::always_inline]] static inline OP* S_deref_helem_preinc(void) {
    const OP* const rv2hv = Pad ? VK_op->next : VK_op;
    OP* const inc = rv2hv->next->next->next;
    SV** const sp = VK_stack_sp;
    SV* const sv = VK_UNLIKELY(VK_debug || (Pad && VK_stack_max - sp < 1))
                       ? nullptr
                       : S_deref_helem_value<deref_use::modify>(
                             rv2hv, Pad ? VK_curpad[VK_op->targ] : *sp);
    if (!sv)
        return Pad ? Vesk_pp_padsv() : Vesk_pp_rv2av();
    if (!Pad)
        VK_stack_sp = sp - 1;
    return S_count_value(sv, inc);
}

extern "C" OP* Vesk_pp_fused_deref_helem_preinc(void) { return S_deref_helem_preinc<false>(); }
extern "C" OP* Vesk_pp_fused_pad_deref_helem_preinc(void) { return S_deref_helem_preinc<true>(); }

/* `$_[I][J]`, J a constant (a tree's node handed to a sub): the run of the
 * glob's push above, then the array element run the rv2av's body does,
 * its rv2av `rv2av`. The peephole optimiser gives the glob's push this
 * body, which does both runs in one step for an element of an array
 * without magic that the first element refers to; anything else runs the
 * first run's body, which finds the same and goes on to the second's. */
extern "C" OP* Vesk_pp_fused_gv_deref_elem_elem(void) {
    const OP* const glob = VK_op;
    const OP* const rv2av = glob->next->next->next->next;
    const OP* const aelem = rv2av->next->next;
    SV* const ref = S_gv_deref_elem(glob);
    AV* const av = ref ? S_referenced_array(ref) : nullptr;
    SV* const sv = av ? S_plain_array_elem_nobase(av, cSVOPx_sv(rv2av->next)) : nullptr;
    if (!sv || (SvGMAGICAL(sv) && !(aelem->flags & OPf_MOD)))
        return Vesk_pp_fused_gv_deref_elem();
    *++VK_stack_sp = sv;
    return S_continue_with(aelem->next);
}

/* pp_ctl.cpp: op bodies of control flow: the call-context queries and,
 * later, loops, jumps, eval and require.
 *
 * Control-flow bodies find their frame on the context stack of the
 * current stack level only; crossing levels is left to die and caller. */
#include "vesk.h"
#include "dump.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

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
/* A loop owns two scopes and one frame: the outer scope holds the loop
 * variable's old value and the raised temporaries floor, the inner one what
 * one iteration saves. `next` keeps both, `last` and the loop exit drop
 * both, `redo` unwinds the inner one to its start. The loop ops find their
 * frame by search, so a jump out of a nested block or sub first unwinds
 * everything above the loop frame. */

/* The integer range a numeric foreach may cover: 64-bit signed values. */
static constexpr NV RANGE_NV_MIN = -9223372036854775808.0;   /* -2^63 */
static constexpr NV RANGE_NV_LIMIT = 18446744073709551616.0; /* 2^64 */

/* A deferred element's length: all ones marks "index only". */
static constexpr STRLEN DEFELEM_WHOLE = (STRLEN)-1;

/* Whether the range end `sv` makes a foreach range numeric on its own. */
static inline bool S_range_end_numeric(SV* sv) {
    return (SvFLAGS(sv) & (SVp_IOK | SVp_NOK)) || (SvOK(sv) && !(SvFLAGS(sv) & SVp_POK));
}

/* A string range unless either end is a number, or the left one is a
 * number-looking string that does not begin with 0 ("01" .. "03" counts
 * as strings, "1" .. "3" as integers). */
static bool S_range_is_numeric(SV* left, SV* right) {
    if (S_range_end_numeric(left) || S_range_end_numeric(right))
        return true;
    const bool ldef = SvOK(left);
    const bool rdef = SvOK(right);
    const bool left_ok =
        (!ldef && rdef) ||
        ((!ldef || Vesk_looks_like_number(left)) && (SvFLAGS(left) & SVp_POK) &&
         SvPVX(left)[0] != '0');
    return left_ok && (!rdef || Vesk_looks_like_number(right));
}

VK_NORETURN static void S_range_outside(void) {
    Vesk_croak("Range iterator outside integer range");
}

static inline bool S_integer_end(const SV* sv);
[[gnu::always_inline]] static inline void S_integer_end_nv(SV* sv);

/* The double of a range end, cached as Vesk_sv_2nv caches it: in line for
 * a plain integer end (the commonest, a sum such as `$i + 1` made afresh
 * each time), as the range of a list reads one. */
static inline NV S_range_end_nv(SV* sv) {
    if (!S_integer_end(sv))
        return Vesk_sv_2nv(sv);
    S_integer_end_nv(sv);
    return SvNVX(sv);
}

[[gnu::always_inline]] static inline void S_check_range_end(SV* sv) {
    if (!SvOK(sv))
        return;
    const NV nv = SvNOK(sv) ? SvNVX(sv) : S_range_end_nv(sv);
    if (nv <= RANGE_NV_MIN)
        S_range_outside();
    if (nv > 0) {
        const UV uv = SvIOK(sv) ? SvUVX(sv) : Vesk_sv_2uv_flags(sv, 0);
        if (uv > (UV)IV_MAX || nv > RANGE_NV_LIMIT)
            S_range_outside();
    }
}

/* A range of two plain signed integers within 2**53 (`0 .. $#a`,
 * `$i + 1 .. $n`): numeric, and within the iterator's range, with no
 * magic to run. */
static inline bool S_integer_range(const SV* left, const SV* right) {
    constexpr UV exact = UV(1) << 53;
    return S_integer_end(left) && S_integer_end(right) &&
           (((UV)SvIVX(left) + exact) | ((UV)SvIVX(right) + exact)) < 2 * exact;
}
/* The frame made a range's over the integers from `cur` to `end`. */
static inline void S_start_integer_range(CONTEXT_FRAME* cx, IV cur, IV end) {
    cx->cx_kind = (U8)((cx->cx_kind & ~CXTYPEMASK) | CXt_LOOP_LAZYIV);
    cx->lazyiv_cur = cur;
    cx->lazyiv_end = end;
}
OP* Vesk_pp_enteriter(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    const U8 gimme = (U8)OP_GIMME(VK_op, Vesk_block_gimme());
    ENTER;
    Vesk_save_tmps_floor_in_block();
    SV** svp;
    if (VK_op->targ) {
        const PADOFFSET off = VK_op->targ;
        SV* const padsv = VK_curpad[off];
        const bool intro = (VK_op->private_ & OPpLVAL_INTRO) != 0;
        /* the entries of save_set_svflags (for a declared variable) and
         * save_padsv_and_mortalize, written in one run */
        SAVE_WORD* w = Vesk_ss_words(8);
        if (intro) {
            SvFLAGS(padsv) &= ~SVs_PADSTALE;
            Vesk_ssw_ptr(w, padsv);
            Vesk_ssw_i32(w, (I32)SVs_PADSTALE);
            Vesk_ssw_i32(w, (I32)SVs_PADSTALE);
            Vesk_ssw_i32(w, SAVEt_SET_SVFLAGS);
        }
        Vesk_ssw_ptr(w, SvREFCNT_inc(padsv));
        Vesk_ssw_ptr(w, VK_comppad);
        (w++)->any_i64 = (I64)off;
        Vesk_ssw_i32(w, SAVEt_PADSV_AND_MORTALIZE);
        Vesk_ss_done(w);
        svp = &VK_curpad[off];
    } else {
        GV* const gv = (GV*)POPs;
        svp = &GvSV(gv);
        Vesk_save_generic_svref(svp);
        *svp = Vesk_newSV(0);
    }
    ENTER;
    U8 kind = CXt_LOOP_FOR | ((VK_op->private_ & OPpITER_DEF) ? CXp_FOR_DEF : 0);
    CONTEXT_FRAME* cx = Vesk_cx_push(kind, sp, gimme);
    cx->reset_sp = (I32)(mark - VK_stack_base);
    cx->loop_op = cLOOP;
    cx->next_op = cLOOP->nextop;
    cx->iter_var = svp;
    cx->iter_array = nullptr;
    cx->iter_index = 0;
    const bool reversed = (VK_op->private_ & OPpITER_REVERSED) != 0;
    if (!(VK_op->flags & OPf_STACKED)) {
        cx->iter_index = reversed ? cx->saved_sp + 1 : cx->reset_sp;
        RETURN;
    }
    SV* const top = *sp;
    if (SvTYPE(top) == SVt_PVAV) {
        AV* const av = (AV*)SvREFCNT_inc(top);
        cx->iter_array = av;
        cx->iter_index = reversed ? (IV)AvFILL(av) + 1 : -1;
        RETURN;
    }
    SV* const left = sp[-1];
    SV* const right = top;
    PUTBACK;
    if (S_integer_range(left, right)) {
        /* what S_check_range_end leaves on ends it can never reject */
        S_integer_end_nv(left);
        S_integer_end_nv(right);
        S_start_integer_range(cx, SvIVX(left), SvIVX(right));
        return NORMAL;
    }
    SvGETMAGIC(left);
    SvGETMAGIC(right);
    /* the frame may have moved while magic ran */
    cx = &cxstack[cxstack_ix];
    if (S_range_is_numeric(left, right)) {
        S_check_range_end(left);
        S_check_range_end(right);
        /* (the left end read first, as a warning or a conversion shows) */
        const IV cur = SvIV_nomg(left);
        S_start_integer_range(cx, cur, SvIV_nomg(right));
    } else {
        cx->cx_kind = (U8)((cx->cx_kind & ~CXTYPEMASK) | CXt_LOOP_LAZYSV);
        SV* const cur = Vesk_newSVsv(left);
        STRLEN len;
        (void)Vesk_sv_pvn_force_flags(cur, &len, 0);
        cx->lazysv_cur = cur;
        SvREFCNT_inc(right);
        (void)SvPV_nolen(right);
        cx = &cxstack[cxstack_ix];
        if (!SvOK(right)) {
            SvREFCNT_dec(right);
            cx->lazysv_end = &VK_sv_no;
        } else {
            cx->lazysv_end = right;
        }
    }
    SPAGAIN;
    RETURN;
}

OP* Vesk_pp_enterloop(void) {
    dSP;
    const U8 gimme = (U8)OP_GIMME(VK_op, Vesk_block_gimme());
    ENTER;
    Vesk_save_tmps_floor_in_block();
    ENTER;
    CONTEXT_FRAME* const cx = Vesk_cx_push(CXt_LOOP_PLAIN, sp, gimme);
    cx->reset_sp = cx->saved_sp;
    cx->loop_op = cLOOP;
    cx->next_op = cLOOP->nextop;
    cx->iter_var = nullptr;
    cx->iter_array = nullptr;
    cx->iter_index = 0;
    RETURN;
}

/* Copies a loop's results down to just above `base`: one mortal copy (or
 * undef) in scalar context, mortal copies of all in list context, nothing
 * in void context. Returns the new stack top. */
static SV** S_loop_results(U8 gimme, SV** base, SV** from, SV** sp) {
    if (gimme == G_SCALAR) {
        SV* const v = sp > from ? Vesk_sv_mortalcopy(*sp) : &VK_sv_undef;
        *++base = v;
        return base;
    }
    if (gimme == G_ARRAY) {
        for (SV** p = from + 1; p <= sp; p++) {
            *++base = Vesk_sv_mortalcopy(*p);
            VK_tainted = false;
        }
        return base;
    }
    return base;
}

/* Whether a loop's results need no copies: the loop's exit is in void
 * context and they are only constants such as the false value of the
 * loop's test, whose copies would run no code and be dropped unread. */
static inline bool S_loop_results_dropped(const SV* const* from, const SV* const* sp) {
    if ((VK_op->flags & OPf_WANT) != OPf_WANT_VOID)
        return false;
    for (const SV* const* p = from + 1; p <= sp; p++)
        if (*p != &VK_sv_no && *p != &VK_sv_yes && *p != &VK_sv_undef)
            return false;
    return true;
}

/* pop_loop_frame, in line for the kinds that hold nothing. */
static inline void S_pop_loop_frame(CONTEXT_FRAME* cx) {
    if (CxTYPE(cx) == CXt_LOOP_LAZYSV || CxTYPE(cx) == CXt_LOOP_FOR)
        Vesk_pop_loop_frame(cx);
}

/* The entries a foreach loop's lexical variable leaves on top of the
 * loop's outer scope (the slot's own value, then the declaration's stale
 * flag), restored at the top of the save stack, down to `base` at most,
 * as the scope exit restores them; the rest is left to the scope exit. */
static void S_restore_loop_variable(I32 base) {
    const SAVE_WORD* const ss = VK_savestack;
    for (I32 ix = VK_savestack_ix; ix > base; ix = VK_savestack_ix) {
        const I32 kind = ss[ix - 1].any_i32;
        if (kind == SAVEt_PADSV_AND_MORTALIZE) {
            const PADOFFSET off = (PADOFFSET)ss[ix - 2].any_i64;
            AV* const pad = (AV*)ss[ix - 3].any_ptr;
            SV* const saved = (SV*)ss[ix - 4].any_ptr;
            VK_savestack_ix = ix - 4;
            SV** const svp = &AvARRAY(pad)[off];
            Vesk_sv_2mortal(*svp);
            *svp = saved;
        } else if (kind == SAVEt_SET_SVFLAGS) {
            const U32 val = (U32)ss[ix - 2].any_i32;
            const U32 mask = (U32)ss[ix - 3].any_i32;
            SV* const sv = (SV*)ss[ix - 4].any_ptr;
            VK_savestack_ix = ix - 4;
            SvFLAGS(sv) = (SvFLAGS(sv) & ~mask) | val;
        } else {
            return;
        }
    }
}

[[gnu::noinline]] static OP* S_leaveloop_general(void) {
    dSP;
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* cx = Vesk_cx_pop(&newsp, &newpm, &gimme);
    const I32 reset = cx->reset_sp;
    PUTBACK;
    SV** const top = S_loop_results_dropped(newsp, sp)
                         ? VK_stack_base + reset
                         : S_loop_results(gimme, VK_stack_base + reset, newsp, sp);
    VK_stack_sp = top;
    /* the frame's storage stays readable after the pop */
    S_pop_loop_frame(&cxstack[cxstack_ix + 1]);
    VK_curpm = newpm;
    LEAVE;
    S_restore_loop_variable(VK_scopestack[VK_scopestack_ix - 1]);
    LEAVE;
    return NORMAL;
}

/* A value the loop variable held last that may go at once instead of at
 * the next statement: a scalar nothing else holds, with no magic (so no
 * weak reference to it), no object and no reference in it, whose release
 * runs no code and is seen by no one. */
static inline bool S_frees_quietly(const SV* sv) {
    return SvREFCNT(sv) == 1 &&
           !(SvFLAGS(sv) & (SVs_MAGICAL | SVs_OBJECT | SVf_ROK | (SVTYPEMASK & ~7u)));
}

/* The innermost frame, a loop whose two scopes have nothing left to
 * restore, popped with them. */
static inline void S_pop_quiet_loop(STACKINFO* si, const CONTEXT_FRAME* cx) {
    si->frame_ix--;
    si->frame_sp = cx[-1].saved_sp;
    VK_curcop = cx->saved_cop;
    VK_markstack_ptr = VK_markstack + cx->saved_mark;
    VK_scopestack_ix = cx->saved_scope - 2;
    VK_stack_sp = VK_stack_base + cx->reset_sp;
    VK_curpm = cx->saved_pm;
}

/* A loop whose results are dropped, over integers or over an array or a
 * list with a lexical variable (or a plain loop): with its pass scope
 * empty and its outer scope holding only the variable's entries (the
 * saved value on top, the declaration's stale flag below it), these are
 * restored as the scope exit restores them, the frame popped in line;
 * anything else (the array's last count, a saved temporaries floor, a
 * package variable) goes to the general way. */
[[gnu::noinline]] static OP* S_leaveloop_lexical(void) {
    STACKINFO* const si = VK_curstackinfo;
    const CONTEXT_FRAME* const cx = &si->frames[si->frame_ix];
    const U8 kind = CxTYPE(cx);
    const I32 outer = VK_scopestack[cx->saved_scope - 2];
    const I32 inner = VK_scopestack[cx->saved_scope - 1];
    const SAVE_WORD* const ss = VK_savestack;
    if (VK_savestack_ix != inner || (inner != outer && ss[inner - 1].any_i32 != SAVEt_PADSV_AND_MORTALIZE) ||
        (cx->gimme != G_VOID && !S_loop_results_dropped(VK_stack_base + cx->saved_sp, VK_stack_sp)) ||
        (kind != CXt_LOOP_LAZYIV && kind != CXt_LOOP_PLAIN &&
         (kind != CXt_LOOP_FOR || (cx->iter_array && SvREFCNT(cx->iter_array) <= 1))))
        return S_leaveloop_general();
    SV* last = nullptr;
    if (inner != outer) {
        const I32 var = inner - 4;
        if (var < outer || (var != outer && (var - outer != 4 || ss[var - 1].any_i32 != SAVEt_SET_SVFLAGS)))
            return S_leaveloop_general();
        SV** const svp = &AvARRAY((AV*)ss[var + 1].any_ptr)[ss[var + 2].any_i64];
        last = *svp;
        *svp = (SV*)ss[var].any_ptr;
        if (var != outer) {
            SV* const sv = (SV*)ss[outer].any_ptr;
            SvFLAGS(sv) = (SvFLAGS(sv) & ~(U32)ss[outer + 1].any_i32) | (U32)ss[outer + 2].any_i32;
        }
        VK_savestack_ix = outer;
    }
    if (kind == CXt_LOOP_FOR && cx->iter_array)
        --SvREFCNT(cx->iter_array);
    S_pop_quiet_loop(si, cx);
    if (last) {
        if (S_frees_quietly(last))
            SvREFCNT_dec(last);
        else
            Vesk_sv_2mortal(last);
    }
    return NORMAL;
}

/* A loop in void context that holds nothing (a plain loop, or a range over
 * integers) and whose two scopes have nothing saved: the frame and the
 * scopes go without a call. */
OP* Vesk_pp_leaveloop(void) {
    STACKINFO* const si = VK_curstackinfo;
    const CONTEXT_FRAME* const cx = &si->frames[si->frame_ix];
    const U8 kind = CxTYPE(cx);
    if (VK_UNLIKELY(cx->gimme != G_VOID || (kind != CXt_LOOP_PLAIN && kind != CXt_LOOP_LAZYIV) ||
                    VK_savestack_ix != VK_scopestack[cx->saved_scope - 2]))
        return S_leaveloop_lexical();
    S_pop_quiet_loop(si, cx);
    return NORMAL;
}

/* Finds the loop a `last`, `next` or `redo` means: the innermost without a
 * label, else the innermost whose statement carries the label. */
static I32 S_find_loop(const char* opname) {
    if (VK_op->flags & OPf_SPECIAL) {
        const I32 cxix = Vesk_dopoptoloop(cxstack_ix);
        if (cxix < 0)
            Vesk_croak("Can't \"%s\" outside a loop block", opname);
        return cxix;
    }
    const char* const label = cPVOP->pv;
    const I32 cxix = Vesk_dopoptolabel(label);
    if (cxix < 0)
        Vesk_croak("Label not found for \"%s %s\"", opname, label);
    return cxix;
}

OP* Vesk_pp_last(void) {
    const I32 cxix = S_find_loop("last");
    if (cxix < cxstack_ix)
        Vesk_dounwind(cxix);
    dSP;
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* cx = Vesk_cx_pop(&newsp, &newpm, &gimme);
    OP* const next = cx->loop_op->lastop->next;
    const I32 reset = cx->reset_sp;
    PUTBACK;
    VK_stack_sp = S_loop_results(gimme, VK_stack_base + reset, newsp, sp);
    LEAVE;
    S_pop_loop_frame(&cxstack[cxstack_ix + 1]);
    LEAVE;
    VK_curpm = newpm;
    return next;
}

OP* Vesk_pp_next(void) {
    const I32 cxix = S_find_loop("next");
    if (cxix < cxstack_ix)
        Vesk_dounwind(cxix);
    const I32 inner = VK_scopestack_ix;
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = Vesk_top_frame(&newsp, &newpm, &gimme);
    /* a body without a frame of its own is left */
    if (CxTYPE(cx) == CXt_LOOP_PLAIN)
        cx->body_cop = nullptr;
    if (VK_scopestack_ix < inner)
        Vesk_leave_scope(VK_scopestack[VK_scopestack_ix]);
    VK_curcop = cx->saved_cop;
    return cx->next_op;
}

extern "C" OP* Vesk_pp_enter_loop_body(void);

/* redo from inside a loop body without a frame of its own (see
 * Vesk_pp_enter_loop_body), the loop's frame innermost: the body's scope
 * stays entered, left back to its start as the block's frame would have
 * it, with the statement and the last match the body began with. */
static OP* S_redo_in_body(CONTEXT_FRAME* cx, const OP* enter) {
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    COP* const cop = cx->body_cop;
    PMOP* const pm = cx->body_pm;
    (void)Vesk_top_frame(&newsp, &newpm, &gimme);
    VK_curcop = cop;
    VK_curpm = pm;
    const I32 six = VK_scopestack_ix++;
    Vesk_leave_scope(VK_scopestack[six]);
    FREETMPS;
    VK_curcop = cop;
    return enter->next;
}

OP* Vesk_pp_redo(void) {
    I32 cxix = S_find_loop("redo");
    OP* redo_op = cxstack[cxix].loop_op->redoop;
    if (redo_op->ppaddr == Vesk_pp_enter_loop_body) {
        if (cxix < cxstack_ix)
            Vesk_dounwind(cxix);
        CONTEXT_FRAME* const cx = &cxstack[cxix];
        if (cx->body_cop)
            return S_redo_in_body(cx, redo_op);
    }
    /* A redo from the body of `while (my $x = ...)` keeps the body's block
     * entered: that frame, next above the loop's, stays intact through the
     * unwinding and is made the innermost again. From the condition there
     * is no such frame (a frame there is a call's, or none was ever made):
     * the body is entered afresh. */
    const bool in_block = redo_op->ppaddr != Vesk_pp_enter_loop_body && redo_op->type == OP_ENTER &&
                          cxix < cxstack_ix &&
                          CxTYPE(&cxstack[cxix + 1]) == CXt_BLOCK;
    if (cxix < cxstack_ix)
        Vesk_dounwind(cxix);
    if (in_block) {
        cxstack_ix++;
        Vesk_cx_top_sync(VK_curstackinfo);
        redo_op = redo_op->next;
    }
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = Vesk_top_frame(&newsp, &newpm, &gimme);
    Vesk_leave_scope(VK_scopestack[VK_scopestack_ix - 1]);
    FREETMPS;
    VK_curcop = cx->saved_cop;
    return redo_op;
}

/* How many items ahead a loop over a list fetches a shared key's record. */
static constexpr IV ITER_PREFETCH_KEYS = 8;

/* The flags word of a freed value head. */
static constexpr U32 FREED_FLAGS = 255;

/* Puts `value` (a counted reference) into the loop variable slot and drops
 * the slot's previous value. */
static inline void S_iter_store(SV** slot, SV* value) {
    SV* const old = *slot;
    *slot = value;
    SvREFCNT_dec(old);
}

/* The loop variable of a range loop takes the next value in place when
 * nothing else holds it, else a new value replaces it, so that a
 * reference taken in one pass keeps that pass's value. */
static inline bool S_iter_var_reusable(SV* sv) {
    return sv && SvREFCNT(sv) == 1 && !SvMAGICAL(sv);
}

/* A value that takes a new integer by a store of its integer word and
 * its OK bits, as Vesk_sv_setiv gives it one: a head with an integer
 * slot (an integer, or a body from string-and-integer up to the magical
 * kind; a string buffer stays, as there), no string offset, nothing
 * read-only, no reference, and no taint to record. */
static constexpr U32 INTEGER_SLOT_TYPES =
    1u << SVt_IV | 1u << SVt_PVIV | 1u << SVt_PVNV | 1u << SVt_PVMG;
static_assert(SVt_PVMG < 32, "the body kinds with an integer slot fit a mask");

/* The test of such a value's flags, with `also` (flags that rule it out
 * as well) in the same test: a type of 32 or more has a bit outside the
 * low five set. */
static inline bool S_integer_slot_flags(U32 flags, U32 also) {
    return !(flags & (also | SVf_THINKFIRST | SVf_OOK | (SVTYPEMASK & ~31u))) &&
           ((INTEGER_SLOT_TYPES >> (flags & 31u)) & 1) && !(VK_tainting && VK_tainted);
}

static inline bool S_plain_integer_slot(SV* sv) { return S_integer_slot_flags(SvFLAGS(sv), 0); }

/* S_iter_var_reusable and S_plain_integer_slot of a value known to be
 * there, as one test of the count and the flags together. */
static inline bool S_integer_slot_alone(const SV* sv) {
    return SvREFCNT(sv) == 1 && S_integer_slot_flags(SvFLAGS(sv), SVs_MAGICAL);
}

/* Keys of a big hash: each key's record (its hash value, read when the
 * key is looked up) lies somewhere else in memory; a loop over a list on
 * the stack fetches it a few items ahead. */
static inline void S_prefetch_key_ahead(const CONTEXT_FRAME* cx, IV ix) {
    if (ix + ITER_PREFETCH_KEYS <= cx->saved_sp) {
        const SV* const ahead = VK_stack_base[ix + ITER_PREFETCH_KEYS];
        if (SvIsCOW_shared_hash(ahead))
            __builtin_prefetch(SvPVX_const(ahead) - HEK_BASESIZE);
    }
}

/* What Vesk_sv_setiv does to a plain integer slot, in line. */
static inline void S_set_plain_integer(SV* var, IV iv) {
    SvFLAGS(var) = (SvFLAGS(var) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_IOK | SVp_IOK;
    SvIV_set(var, iv);
}

/* One step of a range loop over integers (the innermost frame): the loop
 * variable takes the next value, or false at the end of the range. */
[[gnu::always_inline]] static inline bool S_lazyiv_step(const CONTEXT_FRAME* cx) {
    if (cx->lazyiv_cur > cx->lazyiv_end)
        return false;
    SV** const itersvp = cx->iter_var;
    SV* const var = *itersvp;
    if (!S_iter_var_reusable(var)) {
        S_iter_store(itersvp, Vesk_newSViv(cx->lazyiv_cur));
    } else if (S_plain_integer_slot(var)) {
        S_set_plain_integer(var, cx->lazyiv_cur);
    } else {
        Vesk_sv_setiv(var, cx->lazyiv_cur);
    }
    /* the value dropped may have run code that moved the frames */
    CONTEXT_FRAME* const c = &cxstack[cxstack_ix];
    if (c->lazyiv_cur == IV_MAX) {
        /* The range ends at the largest integer: make the next test
         * fail without the increment overflowing. */
        c->lazyiv_cur = IV_MIN + 1;
        c->lazyiv_end = IV_MIN;
    } else {
        c->lazyiv_cur++;
    }
    return true;
}

/* A foreach step and the `and` that tests it: the peephole optimiser
 * gives the step the body below, which takes the branch of the `and` at
 * once on the step's yes or no; this is its way for every step. */
[[gnu::noinline]] static OP* S_iter_and_general(void) {
    const OP* const iter = VK_op;
    const CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    if (VK_LIKELY(CxTYPE(cx) == CXt_LOOP_LAZYIV && !VK_debug && VK_stack_max > VK_stack_sp)) {
        const OP* const andop = iter->next;
        if (S_lazyiv_step(cx))
            return cLOGOPx(andop)->other;
        *++VK_stack_sp = &VK_sv_no;
        return andop->next;
    }
    OP* const andop = Vesk_pp_iter();
    if (VK_UNLIKELY(VK_debug) || andop != iter->next)
        return andop;
    SV* const more = *VK_stack_sp;
    if (more == &VK_sv_yes) {
        --VK_stack_sp;
        return cLOGOPx(andop)->other;
    }
    return more == &VK_sv_no ? andop->next : andop;
}

/* A range step whose variable is held elsewhere too (the saved slot on a
 * loop's first pass, a reference kept from the pass before): a new value
 * with the next integer replaces it, and the old one lives on. */
[[gnu::noinline]] static OP* S_iter_new_integer(CONTEXT_FRAME* cx, SV* var, IV cur) {
    *cx->iter_var = Vesk_newSViv(cur);
    --SvREFCNT(var);
    cx->lazyiv_cur = cur + 1;
    return cLOGOPx(VK_op->next)->other;
}

/* The commonest steps first: the end of a range over integers, or a next
 * integer short of the largest into a loop variable that takes it in
 * place; they need no registers kept across a call. */
extern "C" OP* Vesk_pp_fused_iter_and(void) {
    CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    if (VK_LIKELY(CxTYPE(cx) == CXt_LOOP_LAZYIV && !VK_debug)) {
        const IV cur = cx->lazyiv_cur;
        IV next;
        if (cur > cx->lazyiv_end) {
            if (VK_stack_max > VK_stack_sp) {
                *++VK_stack_sp = &VK_sv_no;
                return VK_op->next->next;
            }
        } else if (!__builtin_add_overflow(cur, 1, &next)) {
            SV* const var = *cx->iter_var;
            if (var && S_integer_slot_alone(var)) {
                S_set_plain_integer(var, cur);
                cx->lazyiv_cur = next;
                return cLOGOPx(VK_op->next)->other;
            }
            if (var && SvREFCNT(var) > 1)
                return S_iter_new_integer(cx, var, cur);
        }
    } else if (CxTYPE(cx) == CXt_LOOP_FOR && !VK_debug && !(VK_op->private_ & OPpITER_REVERSED)) {
        /* a list on the stack, or an array without magic: its next item,
         * when there is one (an array's undef is a hole, as in
         * Vesk_pp_iter) and the variable's value before it lives on
         * elsewhere */
        AV* const av = cx->iter_array;
        if (av && (SvMAGICAL(av) || AvREIFY(av)))
            return S_iter_and_general();
        const IV ix = cx->iter_index + 1;
        if (ix > (av ? (IV)AvFILLp(av) : (IV)cx->saved_sp)) {
            if (VK_stack_max > VK_stack_sp) {
                *++VK_stack_sp = &VK_sv_no;
                return VK_op->next->next;
            }
        } else {
            SV* const sv = av ? AvARRAY(av)[ix] : VK_stack_base[ix];
            SV** const itersvp = cx->iter_var;
            SV* const old = *itersvp;
            if (sv && SvFLAGS(sv) != FREED_FLAGS && old && SvREFCNT(old) > 1 &&
                !(av && sv == &VK_sv_undef)) {
                cx->iter_index = ix;
                if (!av)
                    S_prefetch_key_ahead(cx, ix);
                SvTEMP_off(sv);
                SvREFCNT_inc(sv);
                *itersvp = sv;
                --SvREFCNT(old);
                return cLOGOPx(VK_op->next)->other;
            }
        }
    }
    return S_iter_and_general();
}

OP* Vesk_pp_iter(void) {
    dSP;
    EXTEND(sp, 1);
    CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    if (!CxTYPE_is_LOOP(cx) || CxTYPE(cx) == CXt_LOOP_PLAIN)
        Vesk_die("panic: pp_iter");
    SV** const itersvp = cx->iter_var;
    switch (CxTYPE(cx)) {
    case CXt_LOOP_LAZYSV: {
        SV* const cur = cx->lazysv_cur;
        SV* const end = cx->lazysv_end;
        PUTBACK;
        STRLEN maxlen = 0;
        const char* const max = SvPV(end, maxlen);
        SPAGAIN;
        if (SvNIOK(cur) || SvCUR(cur) > maxlen) {
            PUSHs(&VK_sv_no);
            RETURN;
        }
        PUTBACK;
        if (S_iter_var_reusable(*itersvp))
            Vesk_sv_setsv_flags(*itersvp, cur, SV_OPT_GMAGIC);
        else
            S_iter_store(itersvp, Vesk_newSVsv(cur));
        if (strcmp(SvPVX(cur), max) == 0)
            Vesk_sv_setiv(cur, 0);
        else
            Vesk_sv_inc(cur);
        SPAGAIN;
        PUSHs(&VK_sv_yes);
        RETURN;
    }
    case CXt_LOOP_LAZYIV: {
        PUTBACK;
        const bool more = S_lazyiv_step(cx);
        SPAGAIN;
        PUSHs(more ? &VK_sv_yes : &VK_sv_no);
        RETURN;
    }
    default:
        break;
    }
    AV* const av = cx->iter_array;
    SV* sv;
    if (VK_op->private_ & OPpITER_REVERSED) {
        const IV limit = av ? 0 : (IV)cx->reset_sp + 1;
        if (cx->iter_index <= limit) {
            PUSHs(&VK_sv_no);
            RETURN;
        }
        cx->iter_index--;
    } else {
        const IV limit = av ? (IV)AvFILL(av) : (IV)cx->saved_sp;
        if (cx->iter_index >= limit) {
            PUSHs(&VK_sv_no);
            RETURN;
        }
        cx->iter_index++;
    }
    const IV ix = cx->iter_index;
    if (!av) {
        sv = VK_stack_base[ix];
        S_prefetch_key_ahead(cx, ix);
    } else if (SvMAGICAL(av) || AvREIFY(av)) {
        PUTBACK;
        SV** const svp = Vesk_av_fetch(av, (I32)ix, false);
        SPAGAIN;
        sv = svp ? *svp : nullptr;
    } else {
        sv = ix <= AvFILLp(av) ? AvARRAY(av)[ix] : nullptr;
    }
    if (sv && SvFLAGS(sv) == FREED_FLAGS) {
        *itersvp = nullptr;
        Vesk_croak("Use of freed value in iteration");
    }
    if (sv) {
        SvTEMP_off(sv);
        SvREFCNT_inc(sv);
    } else {
        sv = &VK_sv_undef;
    }
    if (av && sv == &VK_sv_undef) {
        /* A hole: a proxy that creates the element when assigned to. */
        SV* const lv = Vesk_newSV_type(SVt_PVLV);
        LvTYPE(lv) = 'y';
        Vesk_sv_magic(lv, nullptr, VESK_MAGIC_defelem, nullptr, 0);
        LvTARG(lv) = SvREFCNT_inc((SV*)av);
        LvTARGOFF(lv) = (STRLEN)ix;
        LvTARGLEN(lv) = DEFELEM_WHOLE;
        sv = lv;
    }
    S_iter_store(cxstack[cxstack_ix].iter_var, sv);
    PUSHs(&VK_sv_yes);
    RETURN;
}


/* goto: to a sub (goto &sub), which replaces the running sub's frame by
 * one of the target with the same arguments; or to a label, searched for
 * in the op trees of the enclosing frames from the innermost outward,
 * re-entering the constructs on the way down to it. */

/* How many constructs a goto may re-enter on its way to the label. */
static constexpr int GOTO_MAX_DEPTH = 64;
/* Warning categories: deprecated constructs; deep recursion. */
static constexpr U32 WARN_GOTO_DEPRECATED = 2;
static constexpr U32 WARN_GOTO_RECURSION = 18;
/* The recursion depth at which the deep-recursion warning is given. */
static constexpr I32 GOTO_DEEP_RECURSION = 100;

/* The tree searched last, skipped when an outer search passes it again. */
static OP* S_lastgotoprobe = nullptr;

/* The deep-recursion warning belongs to the sub-call unit. */
void Vesk_sub_crush_depth(CV* cv);

static inline bool S_is_statement(const OP* o) {
    return o->type == OP_NEXTSTATE || o->type == OP_DBSTATE;
}

static bool S_has_label(const OP* o, const char* label) {
    const char* const l = Vesk_fetch_cop_label(((const COP*)o)->hints_hash, nullptr, nullptr);
    return l && strcmp(l, label) == 0;
}

/* Finds the statement carrying `label` in the tree `o`, recording in ops
 * (up to limit) the entry ops of the constructs that lead to it. */
static OP* S_dofindlabel(OP* o, const char* label, OP** ops, OP** limit) {
    static const char too_deep[] = "Target of goto is too deeply nested";
    if (ops >= limit)
        Vesk_croak(too_deep);
    switch (o->type) {
    case OP_LEAVE: case OP_SCOPE: case OP_LEAVELOOP: case OP_LEAVESUB: case OP_LEAVETRY:
        *ops++ = cUNOPx(o)->first;
        if (ops >= limit)
            Vesk_croak(too_deep);
        break;
    default:
        break;
    }
    *ops = nullptr;
    if (o->flags & OPf_KIDS) {
        OP** const start = ops;
        for (OP* kid = cUNOPx(o)->first; kid; kid = kid->sibling)
            if (S_is_statement(kid) && S_has_label(kid, label))
                return kid;
        for (OP* kid = cUNOPx(o)->first; kid; kid = kid->sibling) {
            if (kid == S_lastgotoprobe)
                continue;
            if (S_is_statement(kid)) {
                if (ops == start || !S_is_statement(ops[-1]))
                    *ops++ = kid;
                else
                    ops[-1] = kid;
            }
            if (OP* const hit = S_dofindlabel(kid, label, ops, limit))
                return hit;
        }
    }
    *ops = nullptr;
    return nullptr;
}

/* Under the debugger $DB::sub names the target of a goto &sub, and
 * DB::goto, when there is one, hears of it. */
static void S_tell_debugger_of_goto(CV* cv) {
    Vesk_get_db_sub(nullptr, cv);
    if (!(VK_veskdb & VESKDB_GOTO))
        return;
    GV* const hook = Vesk_gv_fetchpv("DB::goto", 0, SVt_PVCV);
    if (!hook || !isGV_with_GP((SV*)hook) || !GvCV(hook))
        return;
    dSP;
    PUSHMARK(sp);
    PUTBACK;
    (void)Vesk_call_sv((SV*)GvCV(hook), G_SCALAR | G_NODEBUG);
    VK_stack_sp--;
}

/* goto &sub: the target takes over the innermost sub frame. */
static OP* S_goto_sub(CV* cv) {
    while (!CvROOT(cv) && !CvXSUB(cv)) {
        GV* const gv = CvGV(cv);
        if (!gv)
            Vesk_die("Goto undefined subroutine");
        CV* const cur = GvCV(gv);
        if (cur && cur != cv) {
            cv = cur;
            continue;
        }
        GV* const autogv = Vesk_gv_autoload4(GvSTASH(gv), GvNAME(gv), GvNAMELEN(gv), false);
        if (autogv && GvCV(autogv)) {
            cv = GvCV(autogv);
            continue;
        }
        SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
        Vesk_gv_efullname4(name, gv, nullptr, true);
        Vesk_die("Goto undefined subroutine &%-p", (void*)name);
    }
    SvREFCNT_inc((SV*)cv);
    FREETMPS;
    const I32 cxix = Vesk_dopoptosub_at(cxstack, cxstack_ix);
    if (cxix < 0) {
        SvREFCNT_dec((SV*)cv);
        Vesk_die("Can't goto subroutine outside a subroutine");
    }
    if (cxix < cxstack_ix)
        Vesk_dounwind(cxix);
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* cx = Vesk_top_frame(&newsp, &newpm, &gimme);
    if (CxTYPE(cx) == CXt_EVAL) {
        SvREFCNT_dec((SV*)cv);
        if (CxREALEVAL(cx))
            Vesk_die("Can't goto subroutine from an eval-string");
        Vesk_die("Can't goto subroutine from an eval-block");
    }
    if (CxMULTICALL(cx)) {
        SvREFCNT_dec((SV*)cv);
        Vesk_die("Can't goto subroutine from a sort sub (or similar callback)");
    }
    dSP;
    SV** const mark = sp;
    SSize_t items = 0;
    bool reified = false;
    if (CxTYPE(cx) == CXt_SUB && CxHASARGS(cx)) {
        AV* av = cx->args;
        items = AvFILLp(av) + 1;
        EXTEND(sp, items);
        std::memcpy(sp + 1, AvARRAY(av), (size_t)items * sizeof(SV*));
        sp += items;
        cx = &cxstack[cxstack_ix];
        SvREFCNT_dec((SV*)GvAV(VK_defgv));
        GvAV(VK_defgv) = cx->saved_args;
        /* the copied items no longer belong to the old @_ */
        AvMAX(av) += AvARRAY(av) - AvALLOC(av);
        AvARRAY(av) = AvALLOC(av);
        AvFILLp(av) = -1;
        if (AvREAL(av)) {
            reified = true;
            SvREFCNT_dec((SV*)av);
            av = (AV*)Vesk_newSV_type(SVt_PVAV);
            if (items)
                Vesk_av_extend(av, (I32)(items - 1));
            AvREIFY_only(av);
            cx->args = av;
            AvARRAY(cx->saved_pad)[0] = (SV*)av;
        }
    } else if (CvISXSUB(cv)) {
        AV* const av = GvAV(VK_defgv);
        items = av ? AvFILLp(av) + 1 : 0;
        EXTEND(sp, items);
        if (items)
            std::memcpy(sp + 1, AvARRAY(av), (size_t)items * sizeof(SV*));
        sp += items;
    }
    const SSize_t markoff = mark - VK_stack_base;
    cx = &cxstack[cxstack_ix];
    /* a sub frame holds its scope's base; a format's scope is entered */
    const bool own_scope = CxTYPE(cx) == CXt_SUB;
    const I32 scope_base = own_scope ? cx->scope_base : VK_scopestack[VK_scopestack_ix - 1];
    if (own_scope) {
        CvDEPTH(cx->code) = cx->saved_depth;
        if (!cx->saved_depth)
            SvREFCNT_dec((SV*)cx->code);
    }
    PUTBACK;
    Vesk_leave_scope(scope_base);
    SAVETMPS;
    SAVEFREESV(cv);
    SPAGAIN;
    cx = &cxstack[cxstack_ix];

    if (CvISXSUB(cv)) {
        if (reified)
            for (SSize_t i = 1; i <= items; i++)
                Vesk_sv_2mortal(VK_stack_base[markoff + i]);
        OP* const retop = cx->return_op;
        SV** dummysp;
        PMOP* pm;
        U8 g;
        (void)Vesk_pop_frame(&dummysp, &pm, &g);
        VK_curpm = pm;
        PUSHMARK(VK_stack_base + markoff);
        PUTBACK;
        CvXSUB(cv)(cv);
        if (own_scope)
            Vesk_leave_scope(scope_base);
        else
            LEAVE;
        return retop;
    }

    cx->code = cv;
    cx->saved_depth = CvDEPTH(cv);
    AV* const padlist = (AV*)CvPADLIST(cv);
    const I32 depth = ++CvDEPTH(cv);
    if (depth < 2) {
        SvREFCNT_inc((SV*)cv);
    } else {
        if (depth == GOTO_DEEP_RECURSION && Vesk_ckwarn(WARN_GOTO_RECURSION))
            Vesk_sub_crush_depth(cv);
        PUTBACK;
        Vesk_pad_push((PADLIST*)padlist, depth);
        SPAGAIN;
    }
    Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
    VK_comppad = PADLIST_PAD(padlist, depth);
    VK_curpad = AvARRAY(VK_comppad);
    cx = &cxstack[cxstack_ix];
    if (CxHASARGS(cx)) {
        AV* const av = (AV*)VK_curpad[0];
        cx->saved_args = GvAV(VK_defgv);
        GvAV(VK_defgv) = (AV*)SvREFCNT_inc((SV*)av);
        cx->saved_pad = VK_comppad;
        cx->args = av;
        if (items > AvMAX(av) + 1) {
            AvMAX(av) += AvARRAY(av) - AvALLOC(av);
            AvARRAY(av) = AvALLOC(av);
            if (items > AvMAX(av) + 1) {
                SV** alloc = AvALLOC(av);
                Renew(alloc, items + 1, SV*);
                AvALLOC(av) = alloc;
                AvARRAY(av) = alloc;
                AvMAX(av) = items - 1;
            }
        }
        SV** const from = VK_stack_base + markoff + 1;
        std::memcpy(AvARRAY(av), from, (size_t)items * sizeof(SV*));
        AvFILLp(av) = items - 1;
        if (reified)
            AvREAL_only(av);
        for (SSize_t i = 0; i < items; i++)
            if (from[i])
                SvTEMP_off(from[i]);
    }
    VK_stack_sp = VK_stack_base + markoff;
    if (VK_veskdb & VESKDB_SUB)
        S_tell_debugger_of_goto(cv);
    return CvSTART(cv);
}

VK_NORETURN static void S_goto_into_foreach(void) {
    Vesk_die("Can't \"goto\" into the middle of a foreach loop");
}

/* goto LABEL: find the label, unwind to the frame whose tree holds it and
 * re-enter the constructs between that frame and the label. */
static OP* S_goto_label(const char* label) {
    OP* enterops[GOTO_MAX_DEPTH];
    enterops[0] = nullptr;
    OP* retop = nullptr;
    bool leaving_eval = false;
    bool in_block = false;
    const CONTEXT_FRAME* last_eval_cx = nullptr;
    S_lastgotoprobe = nullptr;
    I32 ix;
    for (ix = cxstack_ix; ix >= 0; ix--) {
        const CONTEXT_FRAME* const cx = &cxstack[ix];
        OP* probe = nullptr;
        switch (CxTYPE(cx)) {
        case CXt_EVAL:
            leaving_eval = true;
            if (!CxTRYBLOCK(cx)) {
                probe = last_eval_cx ? last_eval_cx->saved_eval_root : VK_eval_root;
                last_eval_cx = cx;
                break;
            }
            probe = cx->saved_cop->sibling;
            break;
        case CXt_LOOP_PLAIN:
            /* inside a body without a frame of its own, as inside the
             * block frame it would have */
            if (cx->body_cop)
                in_block = true;
            probe = cx->saved_cop->sibling;
            break;
        case CXt_LOOP_FOR: case CXt_LOOP_LAZYSV: case CXt_LOOP_LAZYIV:
        case CXt_GIVEN: case CXt_WHEN:
            probe = cx->saved_cop->sibling;
            break;
        case CXt_SUBST:
            continue;
        case CXt_BLOCK:
            if (ix) {
                probe = cx->saved_cop->sibling;
                in_block = true;
            } else {
                probe = VK_main_root;
            }
            break;
        case CXt_SUB:
            if (CvDEPTH(cx->code) && !CxMULTICALL(cx)) {
                probe = CvROOT(cx->code);
                break;
            }
            [[fallthrough]];
        default:
            Vesk_die("Can't \"goto\" out of a pseudo block");
        }
        if (probe) {
            retop = S_dofindlabel(probe, label, enterops, enterops + GOTO_MAX_DEPTH);
            if (retop)
                break;
        }
        S_lastgotoprobe = probe;
    }
    if (!retop)
        Vesk_die("Can't find label %s", label);
    const bool reenter = enterops[0] && enterops[1];
    const int first = reenter && enterops[1]->type == OP_ENTER && in_block ? 2 : 1;
    if (leaving_eval && reenter)
        for (int i = 1; enterops[i]; i++)
            if (enterops[i]->type == OP_ENTERITER)
                S_goto_into_foreach();
    if (reenter && enterops[first])
        Vesk_ck_warner_d(WARN_GOTO_DEPRECATED, "Use of \"goto\" to jump into a construct is deprecated");
    if (ix >= 0 && ix < cxstack_ix) {
        Vesk_dounwind(ix);
        SV** newsp;
        PMOP* newpm;
        U8 gimme;
        const I32 inner = VK_scopestack_ix;
        CONTEXT_FRAME* const cx = Vesk_top_frame(&newsp, &newpm, &gimme);
        if (CxTYPE(cx) == CXt_LOOP_PLAIN && cx->body_cop) {
            /* a body without a frame: its scope stays, as its frame would */
            VK_curcop = cx->body_cop;
            VK_curpm = cx->body_pm;
            VK_scopestack_ix++;
        }
        if (VK_scopestack_ix < inner)
            Vesk_leave_scope(VK_scopestack[VK_scopestack_ix]);
    }
    if (reenter) {
        OP* const oldop = VK_op;
        for (int i = first; enterops[i]; i++) {
            VK_op = enterops[i];
            if (VK_op->type == OP_ENTERITER)
                S_goto_into_foreach();
            (void)VK_op->ppaddr();
        }
        VK_op = oldop;
    }
    return retop;
}

OP* Vesk_pp_goto(void) {
    const bool is_goto = VK_op->type == OP_GOTO;
    const char* label = nullptr;
    if (VK_op->flags & OPf_STACKED) {
        dSP;
        SV* const sv = POPs;
        PUTBACK;
        if (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVCV)
            return S_goto_sub((CV*)SvRV(sv));
        label = SvPV_nolen(sv);
    } else if (!(VK_op->flags & OPf_SPECIAL)) {
        label = cPVOP->pv;
    }
    if (is_goto && (!label || !*label))
        Vesk_die("goto must have label");
    OP* retop = nullptr;
    if (label && *label)
        retop = S_goto_label(label);
    if (!is_goto) {
        VK_restartop = retop;
        VK_do_undump = true;
        Vesk_my_unexec();
        VK_restartop = nullptr;
        VK_do_undump = false;
    }
    return retop;
}

/* exit: the status is the operand's integer value, 0 without one. */
OP* Vesk_pp_exit(void) {
    dSP;
    U32 status = 0;
    if (VK_op->flags & OPf_KIDS) {
        SV* const sv = POPs;
        PUTBACK;
        status = (U32)SvIV(sv);
    }
    VK_exit_flags |= VESK_EXIT_EXPECTED;
    Vesk_my_exit(status);
}

/* ====================================================================== */
/* Returns                                                                */
/* ====================================================================== */
/* `return` leaves the innermost sub, eval or format frame from anywhere
 * inside it: the frames above it (loops, blocks) are unwound first, then
 * the results are copied down exactly as the frame's own leave op would. */

/* A return out of a sort block run by native code: the one value goes to
 * the bottom of the stack and the native caller's run loop stops. */
static OP* S_return_from_multicall(SV** sp, I32 gimme) {
    if (gimme == G_VOID) {
        VK_stack_sp = VK_stack_base;
    } else {
        VK_stack_base[1] = *sp;
        VK_stack_sp = VK_stack_base + 1;
    }
    return nullptr;
}

/* Whether every temporary a recursing sub's exit frees, those above the
 * floor, is a plain scalar that holds no reference, or `result`. */
static inline bool S_recursing_temporaries_quiet(const SV* result) {
    for (I32 t = VK_tmps_ix; t > VK_tmps_floor; t--) {
        const SV* const sv = VK_tmps_stack[t];
        if (sv != result && (SvREFCNT(sv) > 1 || SvTYPE(sv) > SVt_PVMG ||
                             (SvFLAGS(sv) & (SVs_OBJECT | SVs_MAGICAL | SVf_ROK | SVf_OOK))))
            return false;
    }
    return true;
}

/* Whether a return from the innermost frame `cx`, a sub's, with the
 * results mark+1 .. sp, may be left to the sub's own exit: no result has
 * get magic, and every temporary a recursing sub's exit frees is a plain
 * scalar that holds no reference (or the result itself), so that the
 * results are copied and the temporaries freed without running code,
 * before the frame goes or after alike. The scope is left by that exit
 * too, with the frame taken off first where that runs code (see
 * CXp_SUB_RETURNING). */
[[gnu::noinline]] static bool S_return_leaves_quietly(const CONTEXT_FRAME* cx, SV** mark, SV** sp) {
    for (SV** r = mark + 1; r <= sp; r++)
        if (SvGMAGICAL(*r))
            return false;
    return CvDEPTH(cx->code) <= 1 || S_recursing_temporaries_quiet(*sp);
}

/* S_return_leaves_quietly with its commonest case, one result, answered
 * in line. */
static inline bool S_return_quiet(const CONTEXT_FRAME* cx, SV** mark, SV** sp) {
    if (VK_LIKELY(sp == mark + 1))
        return !SvGMAGICAL(*sp) && (CvDEPTH(cx->code) <= 1 || S_recursing_temporaries_quiet(*sp));
    return S_return_leaves_quietly(cx, mark, sp);
}

/* A return from a sub (not an lvalue sub), its frame the innermost and
 * its results taken quietly: the results, moved down onto the frame's base
 * where an expression left values below them, are what the sub's last
 * statement would have left, so the sub's own exit takes them, with the
 * fast ways it has for one result going to a lexical or an operator. */
static inline OP* S_return_as_sub_end(CONTEXT_FRAME* cx, SV** mark, SV** sp) {
    cx->cx_kind |= CXp_SUB_RETURNING;
    SV** const base = VK_stack_base + cx->saved_sp;
    if (VK_UNLIKELY(mark != base)) {
        SV** out = base;
        while (mark < sp)
            *++out = *++mark;
        sp = out;
    }
    VK_stack_sp = sp;
    return Vesk_pp_leavesub();
}

/* A return of the values above `mark`, its mark taken off already. */
[[gnu::noinline]] static OP* S_return_general(SV** mark) {
    dSP;
    /* the usual case: the sub's own frame is the innermost */
    const I32 cxix = cxstack_ix >= 0 && CxTYPE(&cxstack[cxstack_ix]) == CXt_SUB
                         ? cxstack_ix
                         : Vesk_dopoptosub_at(cxstack, cxstack_ix);
    if (cxix < 0) {
        if (cxstack_ix >= 0 && CxMULTICALL(&cxstack[0])) {
            if (cxstack_ix > 0)
                Vesk_dounwind(0);
            return S_return_from_multicall(sp, G_SCALAR);
        }
        Vesk_die("Can't return outside a subroutine");
    }
    if (cxix < cxstack_ix) {
        const SSize_t markoff = mark - VK_stack_base;
        const SSize_t spoff = sp - VK_stack_base;
        Vesk_dounwind(cxix);
        mark = VK_stack_base + markoff;
        sp = VK_stack_base + spoff;
    }
    if (CxMULTICALL(&cxstack[cxix]))
        return S_return_from_multicall(sp, cxstack[cxix].gimme);

    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    const U8 in_eval = VK_in_eval;
    CONTEXT_FRAME* const cx = Vesk_cx_pop(&newsp, &newpm, &gimme);
    bool is_sub = false;
    bool clear_errsv = false;
    OP* const retop = cx->return_op;
    /* read before the results' copies, which may run code */
    const I32 scope_base = cx->scope_base;
    switch (CxTYPE(cx)) {
    case CXt_SUB:
        is_sub = true;
        break;
    case CXt_EVAL: {
        if (!(in_eval & EVAL_KEEPERR))
            clear_errsv = true;
        SV* const namesv = cx->eval_name;
        const I32 optype = Vesk_pop_eval_frame(cx);
        if (CxTRYBLOCK(cx))
            break;
        Vesk_lex_end();
        if (optype == OP_REQUIRE && (mark == sp || (gimme == G_SCALAR && !SvTRUE(*sp)))) {
            /* the file was entered in %INC on the assumption it would load */
            if (namesv)
                (void)hv_delete(GvHVn(VK_incgv), SvPVX(namesv), (I32)SvCUR(namesv), G_DISCARD);
            Vesk_die("%-p did not return a true value", (void*)namesv);
        }
        break;
    }
    case CXt_FORMAT:
        Vesk_pop_format_frame(cx);
        break;
    default:
        Vesk_die("panic: return");
    }

    VK_tainted = false;
    SV** const dst = newsp + 1;
    if (gimme == G_SCALAR) {
        if (mark < sp) {
            SV* const top = *sp;
            if (is_sub && CvDEPTH(cx->code) > 1) {
                const bool was_temp = SvTEMP(top) != 0;
                SvREFCNT_inc(top);
                PUTBACK;
                FREETMPS;
                if (was_temp) {
                    *dst = Vesk_sv_2mortal(top);
                } else {
                    *dst = Vesk_sv_mortalcopy(top);
                    SvREFCNT_dec(top);
                }
            } else {
                PUTBACK;
                *dst = is_sub && SvTEMP(top) ? top : Vesk_sv_mortalcopy(top);
            }
        } else {
            *dst = &VK_sv_undef;
        }
        sp = dst;
    } else if (gimme == G_ARRAY) {
        /* results move down onto the frame's base, in order */
        SV** out = newsp;
        PUTBACK;
        while (++mark <= sp) {
            SV* const v = *mark;
            *++out = is_sub && SvTEMP(v) ? v : Vesk_sv_mortalcopy(v);
            VK_tainted = false;
        }
        sp = out;
    } else {
        sp = newsp;
    }
    PUTBACK;
    if (is_sub) {
        const U32 counts = Vesk_leave_call_scope(scope_base);
        Vesk_cx_pop_sub(cx, counts);
    } else {
        LEAVE;
    }
    VK_curpm = newpm;
    if (clear_errsv)
        Vesk_clear_errsv();
    return retop;
}

/* The usual return, straight from the body of a sub whose frame is the
 * innermost and whose results are taken quietly, comes first; frames to
 * unwind, evals, formats, lvalue subs, sort blocks and results or
 * temporaries that may run code take the general way, which pops the
 * frame before it lets anything go. */
OP* Vesk_pp_return(void) {
    if (VK_LIKELY(cxstack_ix >= 0)) {
        CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
        SV** const mark = VK_stack_base + TOPMARK;
        if (VK_LIKELY((cx->cx_kind & (CXTYPEMASK | CXp_MULTICALL)) == CXt_SUB &&
                      !CvLVALUE(cx->code) && S_return_quiet(cx, mark, VK_stack_sp))) {
            VK_markstack_ptr--;
            return S_return_as_sub_end(cx, mark, VK_stack_sp);
        }
    }
    return S_return_general(VK_stack_base + POPMARK);
}

/* The leave op of a sub whose last statement is a return, reached only
 * by that statement, whose values start at the innermost frame's base
 * with no mark (see S_mark_tail_return in the optimiser): that return. */
extern "C" OP* Vesk_pp_leavesub_returned(void) {
    SV** const mark = VK_stack_base + VK_curstackinfo->frame_sp;
    if (VK_LIKELY(cxstack_ix >= 0)) {
        CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
        if (VK_LIKELY((cx->cx_kind & (CXTYPEMASK | CXp_MULTICALL)) == CXt_SUB &&
                      !CvLVALUE(cx->code) && S_return_quiet(cx, mark, VK_stack_sp))) {
            cx->cx_kind |= CXp_SUB_RETURNING;
            return Vesk_pp_leavesub();
        }
    }
    return S_return_general(mark);
}


/* ====================================================================== */
/* caller                                                                 */
/* ====================================================================== */
/* `caller` reads the sub, eval and format frames from the innermost
 * outwards, across stack levels back to the main one; calls routed
 * through DB::sub are not counted, and for them the call site reported is
 * the one DB::sub was called from. */

extern "C" {
extern AV* VK_dbargs;
extern GV* VK_DBsub;
}

/* Arguments of a frame: the operand of `caller`, counted in its private
 * byte's low bits. */
static constexpr U8 CALLER_ARGCOUNT_MASK = 0x0F;
/* Bytes of a warnings bit field with every category off. */
static const char S_no_warnings_bits[WARNsize] = {};

/* The innermost sub, eval or format frame at or below `ix` of a level,
 * searching back through the enclosing levels; null when none is left. */
static const CONTEXT_FRAME* S_caller_frame(const STACKINFO** sip, I32* ixp) {
    const STACKINFO* si = *sip;
    I32 ix = Vesk_dopoptosub_at(si->frames, *ixp);
    while (ix < 0 && si->si_kind != VESKSI_MAIN && si->prev) {
        si = si->prev;
        ix = Vesk_dopoptosub_at(si->frames, si->frame_ix);
    }
    *sip = si;
    *ixp = ix;
    return ix < 0 ? nullptr : &si->frames[ix];
}

static inline bool S_is_db_sub(const CONTEXT_FRAME* cx) {
    return CxTYPE(cx) != CXt_EVAL && VK_DBsub && GvGP(VK_DBsub) && GvCV(VK_DBsub) &&
           cx->code == GvCV(VK_DBsub);
}

/* The warnings of a statement as the bit string `caller` reports. */
static SV* S_caller_warnings(const COP* cop) {
    STRLEN* const w = cop->warnings;
    const bool std = w == WARNINGS_STD;
    if (w == WARNINGS_NONE || (std && !(VK_dowarn & G_WARN_ON)))
        return Vesk_newSVpvn(S_no_warnings_bits, WARNsize);
    if (w == WARNINGS_ALL || std) {
        HV* const bits = Vesk_get_hv("warnings::Bits", 0);
        SV** const all = bits ? hv_fetch(bits, "all", 3, false) : nullptr;
        return all ? Vesk_newSVsv(*all) : Vesk_newSVpvn(WARN_ALLstring, WARNsize);
    }
    return Vesk_newSVpvn((const char*)(w + 1), *w);
}

/* @DB::args: the frame's arguments from the start of their allocation, so
 * the ones already shifted off are included. */
static void S_fill_dbargs(const CONTEXT_FRAME* cx) {
    if (!VK_dbargs)
        Vesk_init_dbargs();
    if (!VK_dbargs)
        return;
    AV* const args = cx->args;
    const SSize_t shifted = AvARRAY(args) - AvALLOC(args);
    const SSize_t count = AvFILLp(args) + 1 + shifted;
    if (AvMAX(VK_dbargs) < count - 1)
        Vesk_av_extend(VK_dbargs, (I32)(count - 1));
    if (count > 0)
        std::memcpy(AvALLOC(VK_dbargs), AvALLOC(args), (size_t)count * sizeof(SV*));
    AvFILLp(VK_dbargs) = count - 1;
}

OP* Vesk_pp_caller(void) {
    dSP;
    const bool has_level = (VK_op->private_ & CALLER_ARGCOUNT_MASK) != 0;
    I32 level = 0;
    if (has_level) {
        SV* const lv = POPs;
        PUTBACK;
        level = (I32)SvIV(lv);
        SPAGAIN;
    }
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    const STACKINFO* si = VK_curstackinfo;
    I32 ix = si->frame_ix;
    const CONTEXT_FRAME* cx = nullptr;
    for (;;) {
        cx = S_caller_frame(&si, &ix);
        if (!cx) {
            if (gimme != G_ARRAY)
                XPUSHs(&VK_sv_undef);
            RETURN;
        }
        if (S_is_db_sub(cx))
            level++;
        if (!level--)
            break;
        ix--;
    }
    const CONTEXT_FRAME* const named = cx;   /* the frame whose sub is named */
    if (CxTYPE(cx) == CXt_SUB || CxTYPE(cx) == CXt_FORMAT) {
        const STACKINFO* dsi = si;
        I32 dix = ix - 1;
        const CONTEXT_FRAME* const below = S_caller_frame(&dsi, &dix);
        if (below && S_is_db_sub(below))
            cx = below;
    }
    const COP* const cop = cx->saved_cop;
    HV* const stash = CopSTASH(cop);
    const char* const pkg = stash ? HvNAME(stash) : nullptr;
    if (gimme != G_ARRAY) {
        if (!pkg) {
            XPUSHs(&VK_sv_undef);
        } else {
            SV* const targ = PAD_SV(VK_op->targ);
            PUTBACK;
            Vesk_sv_setpv(targ, pkg);
            SPAGAIN;
            XPUSHs(targ);
        }
        RETURN;
    }
    EXTEND(sp, 11);
    PUTBACK;
    SV* const pkgsv = pkg ? Vesk_sv_2mortal(Vesk_newSVpv(pkg, 0)) : &VK_sv_undef;
    const char* const file = CopFILE(cop);
    SV* const filesv = Vesk_sv_2mortal(Vesk_newSVpv(file ? file : "", 0));
    SV* const linesv = Vesk_sv_2mortal(Vesk_newSViv((IV)CopLINE(cop)));
    SPAGAIN;
    PUSHs(pkgsv);
    PUSHs(filesv);
    PUSHs(linesv);
    if (!has_level)
        RETURN;

    PUTBACK;
    const bool is_eval = CxTYPE(cx) == CXt_EVAL;
    SV* subname;
    if (!is_eval) {
        GV* const gv = CvGV(named->code);
        subname = Vesk_sv_2mortal(Vesk_newSV(0));
        if (gv)
            Vesk_gv_efullname4(subname, gv, nullptr, true);
        else
            Vesk_sv_setpvs(subname, "(unknown)");
    } else {
        subname = Vesk_sv_2mortal(Vesk_newSVpvs("(eval)"));
    }
    SV* const hasargs = is_eval ? Vesk_sv_2mortal(Vesk_newSViv(0))
                                : (CxHASARGS(cx) ? &VK_sv_yes : &VK_sv_no);
    SV* const want = cx->gimme == G_VOID ? &VK_sv_undef
                     : cx->gimme == G_ARRAY ? &VK_sv_yes : &VK_sv_no;
    SV* evaltext = &VK_sv_undef;
    SV* is_require = &VK_sv_undef;
    if (is_eval) {
        const I32 optype = cx->cx_private >> 7;
        if (optype == OP_ENTEREVAL && cx->source_text) {
            evaltext = cx->source_text;
            is_require = &VK_sv_no;
        } else if (cx->eval_name) {
            evaltext = Vesk_sv_mortalcopy(cx->eval_name);
            is_require = &VK_sv_yes;
        }
    }
    if (CxTYPE(cx) == CXt_SUB && CxHASARGS(cx) && CopSTASH(VK_curcop) == VK_debstash &&
        VK_debstash)
        S_fill_dbargs(cx);
    SV* const hints = Vesk_sv_2mortal(Vesk_newSViv((IV)CopHINTS(cop)));
    SV* const warnings = Vesk_sv_2mortal(S_caller_warnings(cop));
    SV* const hh = cop->hints_hash
                       ? Vesk_sv_2mortal(Vesk_newRV_noinc(
                             (SV*)Vesk_refcounted_he_chain_2hv(cop->hints_hash)))
                       : &VK_sv_undef;
    SPAGAIN;
    PUSHs(subname);
    PUSHs(hasargs);
    PUSHs(want);
    PUSHs(evaltext);
    PUSHs(is_require);
    PUSHs(hints);
    PUSHs(warnings);
    PUSHs(hh);
    RETURN;
}

/* ====================================================================== */
/* The debugger's statement hook                                          */
/* ====================================================================== */
/* With the debugger on, statements are dbstate ops: a statement that
 * also calls DB::DB before it runs when a breakpoint is set on it or the
 * debugger asked to single-step, trace or take a signal. DB::DB is not
 * re-entered from its own statements. */

extern "C" {
extern GV* VK_DBgv;
extern SV* VK_DBsingle;
extern SV* VK_DBtrace;
extern SV* VK_DBsignal;
extern U32 VK_debug;
}
/* Bit of VK_debug: DB::DB may be entered from its own statements. */
static constexpr U32 DEBUG_DB_RECURSE = 0x40000000;

static bool S_debugger_wants_stop(void) {
    return (VK_op->flags & OPf_SPECIAL) || (VK_DBsingle && SvIV(VK_DBsingle)) ||
           (VK_DBsignal && SvIV(VK_DBsignal)) || (VK_DBtrace && SvIV(VK_DBtrace));
}

OP* Vesk_pp_dbstate(void) {
    VK_curcop = (COP*)VK_op;
    VK_tainted = false;
    VK_stack_sp = VK_stack_base + VK_curstackinfo->frame_sp;
    FREETMPS;
    if (!S_debugger_wants_stop())
        return NORMAL;
    CV* const cv = VK_DBgv && GvGP(VK_DBgv) ? GvCV(VK_DBgv) : nullptr;
    if (!cv)
        Vesk_die("No DB::DB routine defined");
    if (CvDEPTH(cv) >= 1 && !(VK_debug & DEBUG_DB_RECURSE))
        return NORMAL;
    ENTER;
    SAVETMPS;
    Vesk_save_I32(reinterpret_cast<I32*>(&VK_debug));
    Vesk_save_stack_pos();
    VK_debug = 0;
    SV** sp = VK_stack_sp;
    if (CvISXSUB(cv)) {
        CvDEPTH(cv)++;
        PUSHMARK(sp);
        PUTBACK;
        CvXSUB(cv)(cv);
        CvDEPTH(cv)--;
        FREETMPS;
        LEAVE;
        return NORMAL;
    }
    CONTEXT_FRAME* const cx = Vesk_push_frame(CXt_SUB, sp, G_ARRAY);
    Vesk_cx_adopt_scope(cx);
    cx->code = cv;
    cx->saved_depth = CvDEPTH(cv);
    cx->cx_private = 0;
    cx->return_op = VK_op->next;
    if (!CvDEPTH(cv)) {
        /* the frame's own reference, and one the scope gives back */
        SvREFCNT_inc(cv);
        SvREFCNT_inc(cv);
        SAVEFREESV(cv);
    }
    CvDEPTH(cv)++;
    Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
    VK_comppad = PADLIST_PAD(CvPADLIST(cv), 1);
    VK_curpad = AvARRAY(VK_comppad);
    return CvSTART(cv);
}


/* ====================================================================== */
/* Ranges, flip-flops and xor                                             */
/* ====================================================================== */
/* `..` in list context is a list of integers or of magically incremented
 * strings, built by `flop`; in scalar context it is a flip-flop whose
 * on/off state lives in the `range` op's pad target and whose sequence
 * number lives in `flip`'s, so each range expression (and each recursion
 * depth) keeps its own state. */

/* The flip-flop of a constant operand compares it with the line number
 * of the last input handle, else with $. */
static bool S_flip_test(SV* sv, bool linenum) {
    if (!linenum)
        return SvTRUE(sv);
    if (VK_last_in_gv && SvTYPE((SV*)VK_last_in_gv) == SVt_PVGV && GvGP(VK_last_in_gv) &&
        GvIOp(VK_last_in_gv))
        return SvIV(sv) == (IV)IoLINES(GvIOp(VK_last_in_gv));
    GV* const dot = Vesk_gv_fetchpv(".", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
    SV* const line = dot && GvGP(dot) ? GvSV(dot) : nullptr;
    return line && SvOK(line) && SvIV(sv) == SvIV(line);
}

static inline bool S_range_list_context(void) {
    return OP_GIMME(VK_op, Vesk_block_gimme()) == G_ARRAY;
}

/* The value a one-op operand of a range pushes: a constant, or a lexical
 * read as it is; null for any other op, or one an extension gave its
 * own body. */
extern "C" OP* Vesk_pp_fused_const_then(void);
extern "C" OP* Vesk_pp_fused_pad_then(void);

static inline bool S_plain_operand_op(const OP* o) {
    /* the fused bodies push the same value and go on to the next op */
    if (o->type == OP_CONST)
        return o->ppaddr == Vesk_pp_const || o->ppaddr == Vesk_pp_fused_const_then;
    return o->type == OP_PADSV && !(o->flags & OPf_MOD) &&
           (o->ppaddr == Vesk_pp_padsv || o->ppaddr == Vesk_pp_fused_pad_then);
}

/* The value of an operand S_plain_operand_op accepts. */
static inline SV* S_operand_value(const OP* o) {
    return o->type == OP_CONST ? cSVOPx_sv(o) : PAD_SV(o->targ);
}

static inline SV* S_plain_operand(const OP* o) {
    return S_plain_operand_op(o) ? S_operand_value(o) : nullptr;
}

OP* Vesk_aslice_range(IV first, IV last);
bool Vesk_aslice_range_shape(const OP* flop);
bool Vesk_aslice_range_reversed_shape(const OP* flop);
bool Vesk_aslice_range_assigned_shape(const OP* flop);
OP* Vesk_aslice_range_take(IV first, IV last);
OP* Vesk_aslice_range_take_reversed(IV first, IV last);
OP* Vesk_aslice_range_take_assigned(IV first, IV last);

/* How the list of a range reaches a slice it may be the subscript of:
 * the slice is looked for, is known to follow (with a reverse of its
 * list, or a list assignment to it, after it), or is known not to. */
enum class range_slice { LOOK, FOLLOWS, REVERSED, ASSIGNED, NONE };

static OP* S_string_range(SV* left, SV* right);

template <range_slice Slice>
static OP* S_flop_list(SV* left, SV* right);

OP* Vesk_pp_range(void) {
    if (S_range_list_context()) {
        /* `0 .. $k`: both ends one op each, the list is made at once
         * from their values, as the flip and the flop would make it. */
        const OP* const left = VK_op->next;
        const OP* const right = cLOGOP->other;
        OP* const flip = left ? left->next : nullptr;
        OP* const flop = right ? right->next : nullptr;
        if (VK_debug || !flip || !flop || flip->type != OP_FLIP || flop->type != OP_FLOP ||
            cUNOPx(flip)->first != VK_op || cUNOPx(flop)->first != flip ||
            flip->ppaddr != Vesk_pp_flip || flop->ppaddr != Vesk_pp_flop ||
            OP_GIMME(flip, Vesk_block_gimme()) != G_ARRAY ||
            OP_GIMME(flop, Vesk_block_gimme()) != G_ARRAY)
            return NORMAL;
        SV* const lsv = S_plain_operand(left);
        SV* const rsv = lsv ? S_plain_operand(right) : nullptr;
        if (!rsv)
            return NORMAL;
        VK_op = flop;
        if (OP* const next = S_flop_list<range_slice::LOOK>(lsv, rsv))
            return next;
        return flop->next;
    }
    return SvTRUE(PAD_SV(VK_op->targ)) ? cLOGOP->other : NORMAL;
}

/* The bodies of a range whose shape Vesk_pp_range checks each time it
 * runs, once the compiler has found it to be that shape for good: its
 * ops, flip and flop each in list context by their own flags and with
 * their standard bodies, both ends one plain op each; followed by a
 * lexical array's slice or not. Tracing for debugging takes the general
 * way, which runs every op. */
template <range_slice Slice>
static OP* S_range_settled(void) {
    if (VK_UNLIKELY(VK_debug))
        return Vesk_pp_range();
    const OP* const left = VK_op->next;
    const OP* const right = cLOGOP->other;
    SV* const lsv = S_operand_value(left);
    SV* const rsv = S_operand_value(right);
    OP* const flop = right->next;
    VK_op = flop;
    if (OP* const next = S_flop_list<Slice>(lsv, rsv))
        return next;
    return flop->next;
}

extern "C" OP* Vesk_pp_range_list(void) { return S_range_settled<range_slice::NONE>(); }
extern "C" OP* Vesk_pp_range_slice(void) { return S_range_settled<range_slice::FOLLOWS>(); }
extern "C" OP* Vesk_pp_range_slice_reversed(void) {
    return S_range_settled<range_slice::REVERSED>();
}
extern "C" OP* Vesk_pp_range_slice_assigned(void) {
    return S_range_settled<range_slice::ASSIGNED>();
}

/* Whether a range end is a plain signed integer: its integer form is
 * valid, and it has no get-magic to run first. */
static inline bool S_integer_end(const SV* sv) {
    return (SvFLAGS(sv) & (SVf_IOK | SVf_IVisUV | SVs_GMG)) == SVf_IOK;
}

/* What reading a plain integer end as a number (SvNV) leaves on it: a
 * scalar that can hold a double and has none gets the integer's, exact
 * within 2**53; anything else is left to Vesk_sv_2nv. */
static void S_integer_end_nv_slow(SV* sv);

[[gnu::always_inline]] static inline void S_integer_end_nv(SV* sv) {
    if (!(SvFLAGS(sv) & SVf_NOK))
        S_integer_end_nv_slow(sv);
}

static void S_integer_end_nv_slow(SV* sv) {
    constexpr IV exact = IV(1) << 53;
    const U32 f = SvFLAGS(sv);
    const svtype type = SvTYPE(sv);
    const IV iv = SvIVX(sv);
    if ((type == SVt_PVNV || type == SVt_PVMG) && !(f & (SVp_NOK | SVf_ROK | SVf_FAKE)) &&
        iv >= -exact && iv <= exact) {
        SvNV_set(sv, (NV)iv);
        SvFLAGS(sv) |= SVf_NOK | SVp_NOK;
        return;
    }
    (void)Vesk_sv_2nv(sv);
}

/* The flop of a range in list context whose flip and flop have their
 * standard bodies and whose ends are one plain op each: the shape the
 * bodies above take for good; else null. */
static const OP* S_settled_flop(const OP* range) {
    constexpr U8 list = OPf_WANT_LIST;
    const OP* const left = range->next;
    const OP* const right = cLOGOPx(range)->other;
    const OP* const flip = left ? left->next : nullptr;
    const OP* const flop = right ? right->next : nullptr;
    if ((range->flags & OPf_WANT) != list || !flip || !flop || flip->type != OP_FLIP ||
        flop->type != OP_FLOP || cUNOPx(flip)->first != range || cUNOPx(flop)->first != flip ||
        flip->ppaddr != Vesk_pp_flip || flop->ppaddr != Vesk_pp_flop ||
        (flip->flags & OPf_WANT) != list || (flop->flags & OPf_WANT) != list ||
        !S_plain_operand_op(left) || !S_plain_operand_op(right))
        return nullptr;
    return flop;
}

static inline bool S_is_plain_mark(const OP* o) {
    return o && o->type == OP_PUSHMARK && o->ppaddr == Vesk_pp_pushmark;
}

bool Vesk_aslice_reverse_assign(AV* av, IV first, IV last);

/* `@a[X .. Y] = reverse @a[X .. Y]`, on the first mark of the statement:
 * the ranges, slices, reverse and assignment in one step where
 * Vesk_aslice_reverse_assign can make it, both ranges of the same plain
 * integer ends; else the mark, and the ops one by one. */
extern "C" OP* Vesk_pp_fused_slice_reverse_assign(void) {
    if (VK_LIKELY(!VK_debug)) {
        const OP* const range = VK_op->next->next->next;
        const OP* const right = cLOGOPx(range)->other;
        const OP* const array = right->next->next;
        const OP* const reverse = array->next->next;
        const OP* const range2 = reverse->next->next->next;
        const OP* const right2 = cLOGOPx(range2)->other;
        SV* const first = S_operand_value(range->next);
        SV* const last = S_operand_value(right);
        SV* const first2 = S_operand_value(range2->next);
        SV* const last2 = S_operand_value(right2);
        if (S_integer_end(first) && S_integer_end(last) && S_integer_end(first2) &&
            S_integer_end(last2) && SvIVX(first) == SvIVX(first2) &&
            SvIVX(last) == SvIVX(last2)) {
            /* each end read as each range would read it */
            S_integer_end_nv(first);
            S_integer_end_nv(last);
            S_integer_end_nv(first2);
            S_integer_end_nv(last2);
            if (Vesk_aslice_reverse_assign((AV*)PAD_SV(array->targ), SvIVX(first),
                                           SvIVX(last))) {
                VK_delaymagic = 0;
                return right2->next->next->next->next->next;
            }
        }
    }
    return Vesk_pp_pushmark();
}

/* A range of the reversed slice's shape that is the right side of
 * `@a[X .. Y] = reverse @a[X .. Y]` (the same lexical array, the left
 * range of the same shape and the list assignment of the assigned slice's
 * shape): the first mark of the statement takes the whole of it. */
static void S_settle_reverse_assign(const OP* range, const OP* flop) {
    const OP* const reverse = flop->next->next->next;
    const OP* const lmark = reverse->next;
    const OP* const smark = lmark ? lmark->next : nullptr;
    const OP* const range2 = smark ? smark->next : nullptr;
    if (!S_is_plain_mark(lmark) || !S_is_plain_mark(smark) || !range2 ||
        range2->type != OP_RANGE ||
        (range2->ppaddr != Vesk_pp_range && range2->ppaddr != Vesk_pp_range_slice_assigned))
        return;
    const OP* const flop2 = S_settled_flop(range2);
    if (!flop2 || !Vesk_aslice_range_shape(flop2) || !Vesk_aslice_range_assigned_shape(flop2) ||
        flop2->next->targ != flop->next->targ)
        return;
    const OP* const assign = flop2->next->next->next;
    const OP* const rlist = cBINOPx(assign)->first;
    if (!rlist || !(rlist->flags & OPf_KIDS))
        return;
    OP* const mark = cUNOPx(rlist)->first;
    const OP* const rmark = mark ? mark->next : nullptr;
    const OP* const amark = rmark ? rmark->next : nullptr;
    if (S_is_plain_mark(mark) && S_is_plain_mark(rmark) && S_is_plain_mark(amark) &&
        amark->next == range)
        mark->ppaddr = Vesk_pp_fused_slice_reverse_assign;
}

/* Gives a range with the standard body one of the bodies above when its
 * ops are of their shape; called when the compiler has linked all the
 * ops of the range's unit. */
void Vesk_range_settle(OP* range) {
    const OP* const flop = range->ppaddr == Vesk_pp_range ? S_settled_flop(range) : nullptr;
    if (!flop)
        return;
    if (!Vesk_aslice_range_shape(flop)) {
        range->ppaddr = Vesk_pp_range_list;
    } else if (Vesk_aslice_range_reversed_shape(flop)) {
        range->ppaddr = Vesk_pp_range_slice_reversed;
        S_settle_reverse_assign(range, flop);
    } else if (Vesk_aslice_range_assigned_shape(flop)) {
        range->ppaddr = Vesk_pp_range_slice_assigned;
    } else {
        range->ppaddr = Vesk_pp_range_slice;
    }
}

OP* Vesk_pp_flip(void) {
    LOGOP* const range = (LOGOP*)cUNOP->first;
    if (S_range_list_context())
        return range->other;
    dSP;
    SV* const left = TOPs;
    PUTBACK;
    SV* const result = PAD_SV(VK_op->targ);
    if (S_flip_test(left, (VK_op->private_ & OPpFLIP_LINENUM) != 0)) {
        Vesk_sv_setiv(PAD_SV(range->targ), 1);
        if (VK_op->flags & OPf_SPECIAL) {
            /* three dots: the right operand waits for the next evaluation */
            Vesk_sv_setiv(result, 1);
            SPAGAIN;
            SETs(result);
            RETURN;
        }
        Vesk_sv_setiv(result, 0);
        SPAGAIN;
        sp--;
        PUTBACK;
        return range->other;
    }
    Vesk_sv_setpvn(result, "", 0);
    SPAGAIN;
    SETs(result);
    RETURN;
}

/* The list of a range: integers, or strings stepped by the magic increment
 * up to the right end (or until they grow longer or turn numeric). An
 * integer range that is the whole subscript of a slice goes to the slice
 * as its two ends: returns the op after the slice then, else null. */
template <range_slice Slice>
static OP* S_flop_list(SV* left, SV* right) {
    IV first, last;
    if (S_integer_end(left) && S_integer_end(right)) {
        /* read as the general way below reads them */
        S_integer_end_nv(left);
        S_integer_end_nv(right);
        first = SvIVX(left);
        last = SvIVX(right);
    } else {
        SvGETMAGIC(left);
        SvGETMAGIC(right);
        if (!S_range_is_numeric(left, right))
            return S_string_range(left, right);
        if ((SvOK(left) && SvNV(left) < RANGE_NV_MIN) ||
            (SvOK(right) && SvNV(right) > -RANGE_NV_MIN))
            S_range_outside();
        first = SvIV(left);
        last = SvIV(right);
    }
    if (last >= first && (UV)last - (UV)first + 1 > (UV)I32_MAX)
        Vesk_croak("Out of memory during list extend");
    if constexpr (Slice == range_slice::LOOK) {
        if (OP* const next = Vesk_aslice_range(first, last))
            return next;
    } else if constexpr (Slice == range_slice::FOLLOWS) {
        if (OP* const next = Vesk_aslice_range_take(first, last))
            return next;
    } else if constexpr (Slice == range_slice::REVERSED) {
        if (OP* const next = Vesk_aslice_range_take_reversed(first, last))
            return next;
    } else if constexpr (Slice == range_slice::ASSIGNED) {
        if (OP* const next = Vesk_aslice_range_take_assigned(first, last))
            return next;
    }
    if (last < first)
        return nullptr;
    const UV count = (UV)last - (UV)first + 1;
    dSP;
    EXTEND(sp, (I32)count);
    if (VK_tmps_ix + (I32)count >= VK_tmps_max)
        Vesk_tmps_grow((I32)count);
    PUTBACK;
    for (UV k = 0; k < count; k++) {
        SV* const v = Vesk_sv_2mortal(Vesk_newSViv((IV)((UV)first + k)));
        *++VK_stack_sp = v;
    }
    return nullptr;
}

/* The list of a string range. */
static OP* S_string_range(SV* left, SV* right) {
    SV* const final = Vesk_sv_mortalcopy(right);
    STRLEN flen;
    const char* const fpv = SvPV(final, flen);
    SV* sv = Vesk_sv_2mortal(Vesk_newSVsv(left));
    (void)SvPV_force_nolen(sv);
    while (!(SvFLAGS(sv) & (SVp_IOK | SVp_NOK)) && SvCUR(sv) <= flen) {
        dSP;
        XPUSHs(sv);
        PUTBACK;
        if (SvCUR(sv) == flen && std::memcmp(SvPVX(sv), fpv, flen) == 0)
            break;
        /* a new value each step: a copy must not take over the buffer of
         * the mortal already on the stack */
        sv = Vesk_sv_2mortal(Vesk_newSVsv(sv));
        Vesk_sv_inc(sv);
    }
    return nullptr;
}

OP* Vesk_pp_flop(void) {
    if (S_range_list_context()) {
        dSP;
        SV* const right = POPs;
        SV* const left = POPs;
        PUTBACK;
        if (OP* const next = S_flop_list<range_slice::LOOK>(left, right))
            return next;
        return NORMAL;
    }
    dSP;
    OP* const flip = cUNOP->first;
    LOGOP* const range = (LOGOP*)cUNOPx(flip)->first;
    SV* const result = PAD_SV(flip->targ);
    PUTBACK;
    Vesk_sv_inc(result);
    SPAGAIN;
    SV* const right = TOPs;
    PUTBACK;
    if (S_flip_test(right, (VK_op->private_ & OPpFLIP_LINENUM) != 0)) {
        Vesk_sv_setiv(PAD_SV(range->targ), 0);
        Vesk_sv_catpvn_flags(result, "E0", 2, 0);
    }
    SPAGAIN;
    SETs(result);
    RETURN;
}

OP* Vesk_pp_xor(void) {
    dSP;
    SV* const right = POPs;
    SV* const left = TOPs;
    PUTBACK;
    const bool l = SvTRUE(left);
    const bool r = SvTRUE(right);
    SPAGAIN;
    SETs(l != r ? &VK_sv_yes : &VK_sv_no);
    RETURN;
}

/* ====================================================================== */
/* eval                                                                   */
/* ====================================================================== */
/* An eval frame records everything an error needs to come back to: the
 * argument-stack depth, the scope and mark depths, the statement, the
 * old VK_in_eval and the op type that pushed it (cx_private), and the
 * catch frame of the catch loop that runs its body. The compile step
 * S_doeval is shared by eval STRING, require and do FILE; its caller has
 * pushed the frame and opened the scope that the unit's exit leaves. */

VESK_EXTERN_C_BEGIN
VK_EXPORT U32 VK_evalseq = 0;
I32 Vesk_yyparse(void);
VESK_EXTERN_C_END

/* cx_private of an eval frame: the old VK_in_eval in the low bits, the
 * op type that pushed the frame above them. */
static constexpr U16 EVAL_PRIVATE_INEVAL_MASK = 0x7F;
static constexpr unsigned EVAL_PRIVATE_OPTYPE_SHIFT = 7;
/* Pad-list flag of a compilation unit: keep the compile-pad state. */
static constexpr int EVAL_PADNEW_FLAGS = PADNEW_SAVE;

void Vesk_clear_errsv(void) {
    GV* const gv = VK_errgv;
    if (!gv) {
        if (SV* const err = Vesk_errsv())
            Vesk_sv_setpvn(err, "", 0);
        return;
    }
    SV* err = GvSV(gv);
    if (!err) {
        Vesk_sv_setpvn(GvSVn(gv), "", 0);
        return;
    }
    if (SvREADONLY(err)) {
        SvREFCNT_dec(err);
        GvSV(gv) = Vesk_newSVpvn("", 0);
        return;
    }
    Vesk_sv_setpvn(err, "", 0);
    if (SvMAGICAL(err))
        Vesk_mg_free(err);
    SvPOK_only(err);
}

CONTEXT_FRAME* Vesk_push_eval_frame(U8 kind, SV** sp, U8 gimme, SV* eval_name) {
    CONTEXT_FRAME* const cx = Vesk_push_frame(kind, sp, gimme);
    const U16 optype = VK_op ? (U16)VK_op->type : 0;
    cx->cx_private = (U16)((optype << EVAL_PRIVATE_OPTYPE_SHIFT) |
                           (VK_in_eval & EVAL_PRIVATE_INEVAL_MASK));
    cx->eval_name = eval_name;
    cx->saved_eval_root = VK_eval_root;
    cx->source_text = VK_parser ? VK_parser->src_text : nullptr;
    cx->eval_code = nullptr;
    cx->return_op = nullptr;
    cx->saved_top_env = VK_top_env;
    return cx;
}

/* The catch loop: runs the body from `o` under a catch frame of its own,
 * so that an error caught by the eval resumes here, inside the native
 * call that is running the body, rather than in some outer frame that
 * would lose the native call's state. A jump meant for someone else is
 * passed on unchanged. */
static OP* S_docatch(OP* o) {
    OP* const oldop = VK_op;
    VK_op = o;
    int ret = 0;
    I32 pass_on = 0;
    JMPENV_PUSH(env, ret);
    switch (ret) {
    case JMPENV_FIRST_PASS:
        cxstack[cxstack_ix].saved_top_env = VK_top_env;
        VK_runops();
        break;
    case JMPENV_CAUGHT:
        if (VK_restartop && cxstack_ix < cxstack_max &&
            cxstack[cxstack_ix + 1].saved_top_env == VK_top_env) {
            VK_op = VK_restartop;
            VK_restartop = nullptr;
            VK_runops();
            break;
        }
        pass_on = ret;
        break;
    default:
        pass_on = ret;
        break;
    }
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    VK_op = oldop;
    if (pass_on)
        JMPENV_JUMP(pass_on);
    return nullptr;
}

OP* Vesk_docatch_if_needed(OP* o) {
    return CATCH_GET ? S_docatch(o) : o;
}

CV* Vesk_find_runcv(U32* db_seqp) {
    if (db_seqp)
        *db_seqp = VK_curcop ? VK_curcop->cop_seq : 0;
    for (STACKINFO* si = VK_curstackinfo; si; si = si->prev) {
        for (I32 ix = si->frame_ix; ix >= 0; ix--) {
            const CONTEXT_FRAME* cx = &si->frames[ix];
            if (CxTYPE(cx) == CXt_SUB || CxTYPE(cx) == CXt_FORMAT) {
                CV* const cv = cx->code;
                if (db_seqp && VK_debstash && CvSTASH(cv) == VK_debstash) {
                    *db_seqp = cx->saved_cop->cop_seq;
                    continue;
                }
                return cv;
            }
            if (CxTYPE(cx) == CXt_EVAL && !CxTRYBLOCK(cx))
                return VK_compcv;
        }
    }
    return VK_main_cv;
}

/* Pops the innermost eval frame after a failed compile; gives back the
 * op type that pushed it and the frame's unit name (mortal, or null). */
static I32 S_pop_failed_eval(SV** namep) {
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    const I32 optype = Vesk_pop_eval_frame(cx);
    VK_curpm = newpm;
    *namep = cx->eval_name;
    return optype;
}

/* A unit that failed inside `require` poisons its %INC entry, so that a
 * second require of the same name fails at once instead of half-loading
 * the file again. */
void Vesk_poison_inc_entry(SV* namesv) {
    if (!namesv)
        return;
    STRLEN len;
    const char* const name = SvPV_const(namesv, len);
    (void)hv_store(GvHVn(VK_incgv), name, (I32)len, &VK_sv_undef, 0);
}

static const char* S_errsv_text_or_unknown(void) {
    SV* const err = Vesk_errsv();
    STRLEN len = 0;
    const char* const pv = err ? SvPV_const(err, len) : "";
    return len ? pv : "Unknown error\n";
}

/* The compile step: compiles the unit whose parser state the caller has
 * started, under the eval frame the caller has pushed. True when the unit
 * compiled; on failure the frame and the caller's scope are gone, an
 * undef is on the stack, and require and code blocks have died. */
static bool S_doeval(int gimme, OP** startop, CV* outside, U32 seq) {
    OP* const saveop = VK_op;
    const bool in_require = saveop && saveop->type == OP_REQUIRE;
    VK_in_eval = in_require ? (U8)(EVAL_INREQUIRE | (VK_in_eval & EVAL_INEVAL)) : (U8)EVAL_INEVAL;
    PUSHMARK(VK_stack_sp);

    Vesk_save_sptr((SV**)&VK_compcv);
    VK_compcv = (CV*)Vesk_newSV_type(SVt_PVCV);
    CvFLAGS(VK_compcv) |= CVf_UNIQUE;
    cxstack[cxstack_ix].eval_code = VK_compcv;
    CvOUTSIDE_SEQ(VK_compcv) = seq;
    CvOUTSIDE(VK_compcv) = outside ? (CV*)SvREFCNT_inc((SV*)outside) : nullptr;
    CvPADLIST(VK_compcv) = Vesk_pad_new(EVAL_PADNEW_FLAGS);
    VK_op = nullptr;
    SAVEMORTALIZESV(VK_compcv);

    if (VK_curcop && VK_curstash != CopSTASH(VK_curcop)) {
        Vesk_save_hptr(&VK_curstash);
        VK_curstash = CopSTASH(VK_curcop);
    }
    Vesk_save_aptr(&VK_beginav);
    VK_beginav = Vesk_newAV();
    SAVEFREESV(VK_beginav);
    Vesk_save_aptr(&VK_unitcheckav);
    VK_unitcheckav = Vesk_newAV();
    SAVEFREESV(VK_unitcheckav);

    VK_eval_root = nullptr;
    VK_curcop = &VK_compiling;
    if (saveop && !in_require && (saveop->flags & OPf_SPECIAL))
        VK_in_eval |= EVAL_KEEPERR;
    else
        Vesk_clear_errsv();

    const int status = Vesk_yyparse();
    const bool failed = status || !VK_parser || VK_parser->error_total || !VK_eval_root;
    if (!failed) {
        CopLINE_set(&VK_compiling, 0);
        if (startop)
            *startop = VK_eval_root;
        else
            SAVEFREEOP(VK_eval_root);
        if ((gimme & G_WANT) == G_VOID)
            (void)Vesk_scalarvoid(VK_eval_root);
        else if ((gimme & G_WANT) == G_ARRAY)
            (void)Vesk_list(VK_eval_root);
        else
            (void)Vesk_scalar(VK_eval_root);
        if (VK_unitcheckav && AvFILLp(VK_unitcheckav) >= 0)
            Vesk_call_list(VK_scopestack_ix, VK_unitcheckav);
        CvDEPTH(VK_compcv) = 1;
        VK_stack_sp = VK_stack_base + POPMARK;
        VK_op = saveop;
        VK_parser->lex_mode = LM_NOT_PARSING;
        return true;
    }

    VK_op = saveop;
    if (VK_eval_root) {
        Vesk_op_free_failed(VK_eval_root);
        VK_eval_root = nullptr;
    }
    VK_stack_sp = VK_stack_base + POPMARK;
    SV* namesv = nullptr;
    const I32 optype = S_pop_failed_eval(&namesv);
    Vesk_lex_end();
    LEAVE;
    if (optype == OP_REQUIRE) {
        Vesk_poison_inc_entry(namesv);
        Vesk_croak("%sCompilation failed in require", S_errsv_text_or_unknown());
    }
    if (startop)
        Vesk_croak("%sCompilation failed in regexp", S_errsv_text_or_unknown());
    SV* const err = Vesk_errsv();
    if (err && !SvTRUE(err))
        Vesk_sv_setpvs(err, "Compilation error");
    dSP;
    XPUSHs(&VK_sv_undef);
    PUTBACK;
    return false;
}

/* The lines of an eval string for the debugger, from index 1 on. */
static void S_save_lines(AV* array, SV* src) {
    STRLEN len;
    const char* s = SvPV_const(src, len);
    const char* const end = s + len;
    for (I32 line = 1; s < end; line++) {
        const char* nl = (const char*)memchr(s, '\n', (size_t)(end - s));
        const char* const stop = nl ? nl + 1 : end;
        SV* const sv = Vesk_newSV_type(SVt_PVMG);
        Vesk_sv_setpvn(sv, s, (STRLEN)(stop - s));
        (void)Vesk_av_store(array, line, sv);
        s = stop;
    }
}

/* Names the unit being compiled: its statements report this file name. */
static void S_name_unit(const char* name, STRLEN len) {
    Vesk_save_generic_svref((SV**)&VK_compiling.filegv);
    VK_compiling.filegv = (GV*)SvREFCNT_inc((SV*)Vesk_gv_fetchfile_flags(name, len, 0));
}

/* The calling statement's warnings, copied for the unit: a real bit field
 * gets its own buffer, the shared markers are taken as they are. */
static void S_inherit_warnings(const COP* from) {
    Vesk_save_pushptr(VK_compiling.warnings, SAVEt_COMPILE_WARNINGS);
    STRLEN* const w = from ? from->warnings : WARNINGS_STD;
    VK_compiling.warnings =
        isWARNINGS_MARKER(w) ? w : Vesk_new_warnings_bitfield(nullptr, (const char*)(w + 1), w[0]);
}

/* The calling statement's hints chain, without its label: an eval does
 * not inherit the label of the statement that runs it. */
static void S_inherit_hints_chain(const COP* from) {
    REFCOUNTED_HE* chain = from ? from->hints_hash : nullptr;
    if (chain && Vesk_fetch_cop_label(chain, nullptr, nullptr))
        chain = chain->refcounted_he_next;
    Vesk_refcounted_he_free(VK_compiling.hints_hash);
    if (chain)
        chain->refcounted_he_refcnt++;
    VK_compiling.hints_hash = chain;
}

OP* Vesk_pp_entereval(void) {
    dSP;
    const U8 gimme = (U8)OP_GIMME(VK_op, Vesk_block_gimme());
    HV* saved_hh = nullptr;
    if (VK_op->private_ & OPpEVAL_HAS_HH)
        saved_hh = (HV*)SvREFCNT_inc(POPs);
    SV* const src = POPs;
    if (SvMAGICAL(src) && Vesk_sv_tainted(src))
        VK_tainted = true;
    if (VK_tainting)
        Vesk_taint_proper(nullptr, "eval");
    PUTBACK;

    ENTER;
    Vesk_lex_start(src, nullptr, false);
    SAVETMPS;
    const U32 unit = ++VK_evalseq;
    char name[128];
    int len;
    if ((VK_veskdb & VESKDB_NAMEEVAL) && VK_curcop && CopLINE(VK_curcop))
        len = snprintf(name, sizeof name, "(eval %lu)[%s:%ld]", (unsigned long)unit,
                       CopFILE(VK_curcop) ? CopFILE(VK_curcop) : "", (long)CopLINE(VK_curcop));
    else
        len = snprintf(name, sizeof name, "(eval %lu)", (unsigned long)unit);
    if (len < 0 || (size_t)len >= sizeof name)
        len = (int)strlen(name);
    S_name_unit(name, (STRLEN)len);
    Vesk_save_I32((I32*)&VK_compiling.line);
    CopLINE_set(&VK_compiling, 1);

    Vesk_save_hints();
    VK_hints = (U32)VK_op->targ;
    if (saved_hh && VK_hintgv) {
        SvREFCNT_dec((SV*)GvHV(VK_hintgv));
        GvHV(VK_hintgv) = saved_hh;
    } else if (saved_hh) {
        SvREFCNT_dec((SV*)saved_hh);
    }
    S_inherit_warnings(VK_curcop);
    S_inherit_hints_chain(VK_curcop);

    U32 seq = 0;
    CV* const runcv = Vesk_find_runcv(&seq);
    CONTEXT_FRAME* const cx = Vesk_push_eval_frame(CXt_EVAL | CXp_REAL, VK_stack_sp, gimme, nullptr);
    cx->return_op = VK_op->next;
    const bool keep_lines = (VK_veskdb & (VESKDB_LINE | VESKDB_SAVESRC)) && VK_curstash != VK_debstash;
    if (keep_lines)
        S_save_lines(GvAVn(VK_compiling.filegv), src);
    /* The unit's file glob "_<(eval N)" goes with the unit unless the
     * debugger keeps it. When it goes whatever the outcome (no debugger),
     * its removal is arranged before the compilation, so that one that
     * dies, rather than failing with its error count, loses it too. */
    std::string globname = "_<";
    globname.append(name, (size_t)len);
    const bool drop_after_success = !(keep_lines || (VK_veskdb & VESKDB_SAVESRC_NOSUBS));
    const bool drop_after_failure = !(keep_lines || (VK_veskdb & VESKDB_SAVESRC_INVALID));
    const bool drop_always = drop_after_success && drop_after_failure;
    if (drop_always)
        Vesk_save_delete(VK_defstash, Vesk_savepv(globname.c_str()), (I32)globname.size());
    if (S_doeval(gimme, nullptr, runcv, seq)) {
        if (drop_after_success && !drop_always)
            Vesk_save_delete(VK_defstash, Vesk_savepv(globname.c_str()), (I32)globname.size());
        return Vesk_docatch_if_needed(VK_eval_start);
    }
    if (drop_after_failure && !drop_always)
        (void)hv_delete(VK_defstash, globname.data(), (I32)globname.size(), G_DISCARD);
    return VK_op->next;
}

/* Moves a unit's results down to the frame's stack position `base`: one
 * value (the top: itself when it carries one of the `keep` flags, else a
 * mortal copy; undef when there is none) in scalar context, every value
 * in list context. Works on VK_stack_sp, which it leaves at the last
 * result. */
static void S_leave_results(SSize_t base, U8 gimme, U32 keep) {
    if (gimme == G_VOID) {
        VK_stack_sp = VK_stack_base + base;
        return;
    }
    if (gimme == G_SCALAR) {
        VK_stack_sp = Vesk_extend_stack(VK_stack_sp, 1);
        SV** const slot = VK_stack_base + base + 1;
        if (VK_stack_sp >= slot) {
            SV* const top = *VK_stack_sp;
            *slot = (SvFLAGS(top) & keep) ? top : Vesk_sv_mortalcopy(top);
        } else {
            *slot = &VK_sv_undef;
        }
        VK_stack_sp = slot;
        return;
    }
    for (SSize_t i = base + 1; VK_stack_base + i <= VK_stack_sp; i++) {
        SV* const item = VK_stack_base[i];
        if (!(SvFLAGS(item) & keep)) {
            SV* const copy = Vesk_sv_mortalcopy(item);
            VK_stack_base[i] = copy;
            VK_tainted = false;
        }
    }
}

/* The results of an eval are copied while its frame still stands, so that
 * a copy that dies (the FETCH of a tied value) is an error of this eval,
 * caught by it, rather than one that escapes past it. */
static void S_leave_eval_results(U32 keep) {
    const CONTEXT_FRAME* const cx = &cxstack[cxstack_ix];
    VK_tainted = false;
    S_leave_results(cx->saved_sp, cx->gimme, keep);
}

OP* Vesk_pp_leaveeval(void) {
    const bool keeperr = (VK_op->flags & OPf_SPECIAL) != 0;
    S_leave_eval_results(SVs_TEMP);
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    const I32 optype = Vesk_pop_eval_frame(cx);
    OP* const retop = cx->return_op;
    SV* const namesv = cx->eval_name;
    /* Judged on the copy: a tied result is fetched once. */
    const bool true_value =
        gimme == G_SCALAR ? SvTRUE(*VK_stack_sp) : VK_stack_sp > newsp;
    VK_curpm = newpm;
    if (VK_compcv)
        CvDEPTH(VK_compcv) = 0;
    Vesk_lex_end();
    if (optype == OP_REQUIRE && !true_value) {
        if (namesv) {
            STRLEN len;
            const char* const name = SvPV_const(namesv, len);
            (void)hv_delete(GvHVn(VK_incgv), name, (I32)len, G_DISCARD);
        }
        Vesk_croak("%-p did not return a true value", (void*)(namesv ? namesv : &VK_sv_undef));
    }
    LEAVE;
    if (!keeperr)
        Vesk_clear_errsv();
    return retop;
}

/* A trap around code that must not let an error escape: eval BLOCK and
 * the native callers (folding, call_sv with G_EVAL). */
static CONTEXT_FRAME* S_create_eval_scope(U32 flags) {
    const U8 gimme = (U8)(VK_op ? OP_GIMME(VK_op, Vesk_block_gimme()) : G_SCALAR);
    ENTER;
    SAVETMPS;
    CONTEXT_FRAME* const cx =
        Vesk_push_eval_frame(CXt_EVAL | CXp_TRYBLOCK, VK_stack_sp, gimme, nullptr);
    VK_in_eval = EVAL_INEVAL;
    if (flags & G_KEEPERR)
        VK_in_eval |= EVAL_KEEPERR;
    else
        Vesk_clear_errsv();
    if (flags & G_FAKINGEVAL)
        VK_eval_root = VK_op;
    return cx;
}

void Vesk_create_eval_scope(U32 flags) {
    (void)S_create_eval_scope(flags);
}

void Vesk_delete_eval_scope(void) {
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    (void)Vesk_pop_eval_frame(cx);
    VK_curpm = newpm;
    LEAVE;
}

OP* Vesk_pp_entertry(void) {
    CONTEXT_FRAME* const cx = S_create_eval_scope(0);
    cx->return_op = cLOGOP->other->next;
    return Vesk_docatch_if_needed(VK_op->next);
}

OP* Vesk_pp_leavetry(void) {
    S_leave_eval_results(SVs_TEMP | SVs_PADTMP);
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    (void)Vesk_pop_eval_frame(cx);
    VK_curpm = newpm;
    LEAVE;
    Vesk_clear_errsv();
    return NORMAL;
}

/* Compiles source text into a detached op tree for a code block of a
 * pattern: the caller owns the root (in *startop) and gets the pad it was
 * compiled with (counted) in *padp. Compiled at run time against the
 * running code's lexicals, at compile time against the unit being
 * compiled. */
OP* Vesk_sv_compile_2op(SV* sv, OP** startop, const char* code, AV** padp) {
    static constexpr int EVAL_ID_MAX = 10;   /* characters of the id in the unit name */
    const bool at_compile_time = VK_curcop == &VK_compiling;
    ENTER;
    Vesk_lex_start(sv, nullptr, false);
    SAVETMPS;
    if (at_compile_time) {
        Vesk_save_hptr(&VK_compiling.stash);
        VK_compiling.stash = VK_curstash;
    }
    const U32 unit = ++VK_evalseq;
    char name[160];
    int len;
    if ((VK_veskdb & VESKDB_NAMEEVAL) && VK_curcop && CopLINE(VK_curcop))
        len = snprintf(name, sizeof name, "(%.*seval %lu)[%s:%ld]", EVAL_ID_MAX, code,
                       (unsigned long)unit, CopFILE(VK_curcop) ? CopFILE(VK_curcop) : "",
                       (long)CopLINE(VK_curcop));
    else
        len = snprintf(name, sizeof name, "(%.*s_eval %lu)", EVAL_ID_MAX, code, (unsigned long)unit);
    if (len < 0 || (size_t)len >= sizeof name)
        len = (int)strlen(name);
    S_name_unit(name, (STRLEN)len);
    Vesk_save_I32((I32*)&VK_compiling.line);
    CopLINE_set(&VK_compiling, 1);
    const std::string globname = std::string("_<") + std::string(name, (size_t)len);
    Vesk_save_delete(VK_defstash, Vesk_savepv(globname.c_str()), (I32)globname.size());
    Vesk_save_hints();
    Vesk_save_op();
    CV* const runcv = at_compile_time ? nullptr : Vesk_find_runcv(nullptr);
    UNOP dummy = {};
    dummy.type = OP_ENTEREVAL;
    VK_op = (OP*)&dummy;
    Vesk_push_eval_frame(at_compile_time ? CXt_EVAL : (U8)(CXt_EVAL | CXp_REAL), VK_stack_sp,
                         G_VOID, nullptr);
    if (at_compile_time)
        (void)S_doeval(G_SCALAR, startop, VK_compcv, VK_cop_seqmax);
    else
        (void)S_doeval(G_SCALAR, startop, runcv, VK_curcop->cop_seq);
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    (void)Vesk_pop_eval_frame(cx);
    VK_curpm = newpm;
    if (*startop) {
        (*startop)->type = OP_NULL;
        (*startop)->ppaddr = VK_ppaddr[OP_NULL];
    }
    Vesk_lex_end();
    *padp = (AV*)SvREFCNT_inc((SV*)VK_comppad);
    LEAVE;
    if (at_compile_time)
        VK_compiling.hints = VK_hints;
    return VK_eval_start;
}

OP* Vesk_pp_hintseval(void) {
    dSP;
    HV* const copy = Vesk_hv_copy_hints_hv((HV*)cSVOP_sv);
    XPUSHs(Vesk_sv_2mortal((SV*)copy));
    RETURN;
}


/* ====================================================================== */
/* require and do FILE                                                    */
/* ====================================================================== */
/* require and do FILE share one body. A version argument is checked
 * against the interpreter's own version; a file name is looked up in
 * %INC (require only), found through @INC, recorded in %INC before it is
 * compiled (so that a recursive require of it returns at once), and run
 * as an eval unit whose last value decides whether require succeeded.
 * The search order is fixed: an absolute or ./ ../ name is tried as it
 * stands, anything else in each @INC directory in turn, and a
 * precompiled ".vkmc" beside a ".vkm" wins whenever it exists. */

/* A version as a list of integer parts, with the text it was written as
 * and whether it was a dotted-decimal (v-string) form. */
struct vesk_version_parts {
    std::vector<long> parts;
    std::string original;
    bool dotted = false;
};

/* Decimal versions give the fraction in groups of three digits, the last
 * group padded on the right: 5.6 is 5.600, 5.012003 is 5.12.3. */
static constexpr int VERSION_DIGITS_PER_PART = 3;
/* Decimal form of a number: enough fractional digits for 5.012003 and
 * no binary noise beyond them. */
static constexpr int VERSION_DECIMAL_PLACES = 9;
/* Versions from which `use VERSION` loads the feature bundle and from
 * which it turns strictness on. */
static const long S_feature_bundle_from[] = {5, 9, 5};
static const long S_strict_from[] = {5, 11};
/* Hint bits of strict refs, subs and vars together. */
static constexpr U32 HINT_STRICT_ALL = 0x602;

static void S_parse_decimal(vesk_version_parts* v, const std::string& text) {
    const size_t dot = text.find('.');
    v->parts.push_back(atol(text.substr(0, dot).c_str()));
    if (dot == std::string::npos)
        return;
    std::string frac = text.substr(dot + 1);
    while (frac.size() % VERSION_DIGITS_PER_PART)
        frac.push_back('0');
    for (size_t i = 0; i < frac.size(); i += VERSION_DIGITS_PER_PART)
        v->parts.push_back(atol(frac.substr(i, VERSION_DIGITS_PER_PART).c_str()));
}

/* A number prints with a fixed number of places, trailing zeros (and a
 * trailing dot) dropped; an integer prints as itself. */
static std::string S_number_text(SV* sv) {
    if (SvIOK(sv) && !SvNOK(sv))
        return std::to_string((long)SvIV(sv));
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", VERSION_DECIMAL_PLACES, (double)SvNV(sv));
    std::string text(buf);
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0')
            text.pop_back();
        if (!text.empty() && text.back() == '.')
            text.pop_back();
    }
    return text;
}

/* The parts of a version object (a hash with "version", an array of the
 * integer parts, "original", the text as written, and "qv" for the
 * dotted form); false when the object does not have that shape. */
static bool S_parts_of_object(SV* obj, vesk_version_parts* v) {
    if (!obj || !SvROK(obj) || SvTYPE(SvRV(obj)) != SVt_PVHV)
        return false;
    HV* const hv = (HV*)SvRV(obj);
    SV** const partsp = hv_fetch(hv, "version", 7, 0);
    if (!partsp || !SvROK(*partsp) || SvTYPE(SvRV(*partsp)) != SVt_PVAV)
        return false;
    AV* const parts = (AV*)SvRV(*partsp);
    for (I32 i = 0; i <= AvFILL(parts); i++) {
        SV** const e = Vesk_av_fetch(parts, i, 0);
        v->parts.push_back(e ? (long)SvIV(*e) : 0);
    }
    if (SV** const orig = hv_fetch(hv, "original", 8, 0))
        v->original = SvPV_nolen(*orig);
    v->dotted = hv_exists(hv, "qv", 2);
    return true;
}

/* Versions are made by the shared version objects when they are linked;
 * until then numbers and v-strings are read here. */
extern "C" SV* Vesk_new_version(SV* ver);

static vesk_version_parts S_version_of(SV* sv) {
    vesk_version_parts v;
    {
        SV* const obj = Vesk_sv_2mortal(Vesk_new_version(sv));
        if (S_parts_of_object(obj, &v))
            return v;
        v = vesk_version_parts();
    }
    MAGIC* const mg = SvMAGICAL(sv) ? Vesk_mg_find(sv, VESK_MAGIC_vstring) : nullptr;
    if (mg) {
        v.dotted = true;
        v.original.assign(mg->mg_ptr ? mg->mg_ptr : "", mg->mg_ptr ? (size_t)mg->mg_len : 0);
        STRLEN len;
        const U8* s = (const U8*)SvPV_const(sv, len);
        const U8* const end = s + len;
        while (s < end) {
            STRLEN clen = 1;
            const UV c = SvUTF8(sv) ? Vesk_utf8_to_uvchr(s, &clen) : *s;
            v.parts.push_back((long)c);
            s += clen ? clen : 1;
        }
        return v;
    }
    v.original = SvPOK(sv) && !SvNIOK(sv) ? std::string(SvPV_nolen(sv)) : S_number_text(sv);
    S_parse_decimal(&v, v.original);
    return v;
}

static vesk_version_parts S_own_version(void) {
    vesk_version_parts v;
    v.parts = {VESK_REVISION, VESK_VERSION, VESK_SUBVERSION};
    v.dotted = true;
    return v;
}

static int S_version_cmp(const std::vector<long>& a, const std::vector<long>& b) {
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        const long x = i < a.size() ? a[i] : 0;
        const long y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

/* "v" and at least three dot-separated parts. */
static std::string S_version_normal(const std::vector<long>& parts) {
    std::string text = "v";
    for (size_t i = 0; i < std::max<size_t>(parts.size(), 3); i++) {
        if (i)
            text += '.';
        text += std::to_string(i < parts.size() ? parts[i] : 0);
    }
    return text;
}

/* The fraction of a version meant as dotted but written as a decimal
 * (5.6 for 5.6.0) reads as hundreds from 600 on, else as tens. */
static constexpr long DID_YOU_MEAN_HUNDREDS_FROM = 600;

static OP* S_require_version(SV* sv) {
    const vesk_version_parts want = S_version_of(sv);
    const vesk_version_parts own = S_own_version();
    const std::string own_text = S_version_normal(own.parts);
    const std::string want_text = S_version_normal(want.parts);
    OP* const kid = (VK_op->flags & OPf_KIDS) ? cUNOP->first : nullptr;
    const bool is_no = kid && kid->type == OP_CONST && (kid->private_ & OPpCONST_NOVER);
    if (is_no) {
        if (S_version_cmp(want.parts, own.parts) <= 0)
            Vesk_die("Vesks since %s too modern--this is %s, stopped", want_text.c_str(),
                     own_text.c_str());
    } else if (S_version_cmp(want.parts, own.parts) > 0) {
        const long first = want.parts.empty() ? 0 : want.parts[0];
        if (first > 5 || want.dotted || want.parts.size() > 2 ||
            want.original.find(".0") != std::string::npos)
            Vesk_die("Vesk %s required--this is only %s, stopped", want_text.c_str(),
                     own_text.c_str());
        long second = want.parts.size() > 1 ? want.parts[1] : 0;
        second = second >= DID_YOU_MEAN_HUNDREDS_FROM ? second / 100 : second / 10;
        const std::string hint = S_version_normal({first, second, 0});
        Vesk_die("Vesk %s required (did you mean %s?)--this is only %s, stopped",
                 want_text.c_str(), hint.c_str(), own_text.c_str());
    }
    if (VK_compcv && !is_no) {
        const std::vector<long> bundle_from(std::begin(S_feature_bundle_from),
                                            std::end(S_feature_bundle_from));
        const std::vector<long> strict_from(std::begin(S_strict_from), std::end(S_strict_from));
        if (S_version_cmp(want.parts, bundle_from) >= 0) {
            std::string bundle = want_text;
            bundle[0] = ':';
            ENTER;
            Vesk_load_module(0, Vesk_newSVpvs("feature"), nullptr,
                             Vesk_newSVpvn(bundle.data(), bundle.size()), (SV*)nullptr);
            LEAVE;
        }
        if (S_version_cmp(want.parts, strict_from) >= 0)
            VK_hints |= HINT_STRICT_ALL;
    }
    dSP;
    XPUSHs(&VK_sv_yes);
    RETURN;
}

static bool S_path_is_absolute(const char* name) {
    return name[0] == '/' || (name[0] == '.' && name[1] == '/') ||
           (name[0] == '.' && name[1] == '.' && name[2] == '/');
}

static VeskIO* S_check_type_and_open(const char* name) {
    struct stat st;
    if (stat(name, &st) < 0)
        return nullptr;
    if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
        return nullptr;
    }
    return VeskIO_open(name, "r");
}

/* A module file prefers its precompiled form whenever that exists, even
 * when it then cannot be opened. */
static VeskIO* S_doopen_pm(const char* name, STRLEN len) {
    static const char suffix[] = ".vkm";
    const STRLEN slen = sizeof suffix - 1;
    if (len > slen && memcmp(name + len - slen, suffix, slen) == 0) {
        std::string compiled(name, len);
        compiled += 'c';
        struct stat st;
        if (stat(compiled.c_str(), &st) == 0)
            return S_check_type_and_open(compiled.c_str());
    }
    return S_check_type_and_open(name);
}

/* The text of "Can't locate": the name, hints for header-file names,
 * then every @INC entry. */
static SV* S_not_found_text(const char* name, STRLEN len) {
    SV* const msg = Vesk_sv_2mortal(Vesk_newSVpvn(name, len));
    if (errno == EMFILE) {
        Vesk_sv_catpvf(msg, ":   %s", strerror(EMFILE));
        return msg;
    }
    Vesk_sv_catpvs(msg, " in @INC");
    if (strstr(name, ".h "))
        Vesk_sv_catpvs(msg, " (change .h to .vkh maybe?)");
    if (strstr(name, ".vkh "))
        Vesk_sv_catpvs(msg, " (did you run h2vkh?)");
    Vesk_sv_catpvs(msg, " (@INC contains:");
    AV* const inc = GvAVn(VK_incgv);
    for (I32 i = 0; i <= AvFILL(inc); i++) {
        SV** const svp = Vesk_av_fetch(inc, i, 0);
        Vesk_sv_catpvs(msg, " ");
        if (svp && *svp)
            Vesk_sv_catsv_flags(msg, *svp, SV_OPT_GMAGIC);
    }
    Vesk_sv_catpvs(msg, ")");
    return msg;
}

/* What an @INC hook handed over: source text to serve first, a line
 * generator (with its state), and whether a handle is to be read. */
struct vesk_hook_supply {
    SV* source = nullptr;      /* counted */
    SV* filter_sub = nullptr;  /* counted reference to a code value */
    SV* filter_state = nullptr;/* counted */
    bool has_file = false;
    SV* entry = nullptr;       /* the @INC entry of the hook (not counted) */
    void release() {
        SvREFCNT_dec(source);
        SvREFCNT_dec(filter_sub);
        SvREFCNT_dec(filter_state);
        source = filter_sub = filter_state = nullptr;
        has_file = false;
    }
};

/* Reads a hook's results in order; gives the handle to read, or null. */
static VeskIO* S_take_hook_results(SV** results, I32 count, vesk_hook_supply* got) {
    VeskIO* handle = nullptr;
    I32 i = 0;
    if (i < count) {
        SV* const arg = results[i];
        if (SvROK(arg) && SvTYPE(SvRV(arg)) <= SVt_PVLV && SvTYPE(SvRV(arg)) != SVt_PVGV) {
            got->source = SvREFCNT_inc(SvRV(arg));
            i++;
        }
    }
    if (i < count) {
        SV* arg = results[i];
        if (SvROK(arg) && SvTYPE(SvRV(arg)) == SVt_PVGV)
            arg = SvRV(arg);
        if (SvTYPE(arg) == SVt_PVGV) {
            got->has_file = true;
            IO* const io = GvGP((GV*)arg) ? GvIO((GV*)arg) : nullptr;
            if (io && IoIFP(io)) {
                handle = IoIFP(io);
                if (IoOFP(io) && IoOFP(io) != IoIFP(io))
                    (void)Vesk_VeskIO_close(IoOFP(io));
                IoIFP(io) = nullptr;
                IoOFP(io) = nullptr;
            }
            i++;
        }
    }
    if (i < count) {
        SV* const arg = results[i];
        if (SvROK(arg) && SvTYPE(SvRV(arg)) == SVt_PVCV) {
            got->filter_sub = SvREFCNT_inc(arg);
            i++;
            if (i < count)
                got->filter_state = SvREFCNT_inc(results[i]);
        }
    }
    if (!handle && (got->source || got->filter_sub))
        handle = VeskIO_open("/dev/null", "r");
    return handle;
}

/* Calls one @INC hook for `name`. The file name used is the /loader/
 * form unless the hook stored its own %INC entry. */
static VeskIO* S_call_inc_hook(SV* entry, const char* name, STRLEN len, std::string* used,
                               vesk_hook_supply* got) {
    SV* loader = entry;
    SV* const referent = SvRV(entry);
    if (SvTYPE(referent) == SVt_PVAV && !SvOBJECT(referent)) {
        SV** const first = Vesk_av_fetch((AV*)referent, 0, 0);
        loader = first ? *first : &VK_sv_undef;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "/loader/0x%lx/", (unsigned long)(uintptr_t)referent);
    *used = std::string(buf) + std::string(name, len);
    const SSize_t base = VK_stack_sp - VK_stack_base;
    ENTER;
    SAVETMPS;
    {
        dSP;
        PUSHMARK(sp);
        EXTEND(sp, 2);
        PUSHs(entry);
        PUSHs(Vesk_sv_2mortal(Vesk_newSVpvn(name, len)));
        PUTBACK;
    }
    const I32 count = SvROK(loader) && SvOBJECT(SvRV(loader)) ? Vesk_call_method("INC", G_ARRAY)
                                                             : Vesk_call_sv(loader, G_ARRAY);
    VeskIO* const handle =
        count > 0 ? S_take_hook_results(VK_stack_sp - count + 1, count, got) : nullptr;
    VK_stack_sp = VK_stack_base + base;
    FREETMPS;
    LEAVE;
    if (SV** const svp = hv_fetch(GvHVn(VK_incgv), name, (I32)len, 0))
        if (SvOK(*svp))
            *used = SvPV_nolen(*svp);
    if (handle) {
        got->entry = entry;
        return handle;
    }
    got->release();
    return nullptr;
}

/* Walks @INC; the count is read again before each entry, since a hook
 * may change the array. Directories are tried for relative names only;
 * hooks are called for every name. Gives the handle and, in `used`, the
 * file name the compiled code will report. */
static VeskIO* S_search_inc(const char* name, STRLEN len, bool absolute, std::string* used,
                            vesk_hook_supply* got) {
    AV* const inc = GvAVn(VK_incgv);
    for (I32 i = 0; i <= AvFILL(inc); i++) {
        SV** const svp = Vesk_av_fetch(inc, i, 1);
        SV* const dirsv = svp ? *svp : nullptr;
        if (dirsv && SvGMAGICAL(dirsv))
            Vesk_mg_get(dirsv);
        if (dirsv && SvROK(dirsv)) {
            if (VeskIO* const f = S_call_inc_hook(dirsv, name, len, used, got))
                return f;
            continue;
        }
        if (absolute)
            continue;
        STRLEN dlen = 0;
        const char* const dir = dirsv && SvOK(dirsv) ? SvPV_const(dirsv, dlen) : "";
        std::string candidate(dir, dlen);
        candidate += '/';
        candidate.append(name, len);
        if (VK_tainting)
            Vesk_taint_proper(nullptr, "require");
        VeskIO* const f = S_doopen_pm(candidate.c_str(), candidate.size());
        if (f) {
            size_t skip = 0;
            if (candidate.compare(0, 2, "./") == 0) {
                skip = 2;
                while (skip < candidate.size() && candidate[skip] == '/')
                    skip++;
            }
            *used = candidate.substr(skip);
            return f;
        }
        if (errno == EMFILE)
            break;
    }
    return nullptr;
}

/* The source filter of a hook-supplied file: serves the hook's source
 * text first (line by line, or block by block), then lines of the handle
 * when the hook gave one, each passed through the hook's generator when
 * it gave one. Text beyond the request is kept for the next call. */
static I32 S_run_user_filter(int idx, SV* buf_sv, int maxlen) {
    SV* const datasv = AvARRAY(VK_parser->src_filters)[idx];
    IO* const rec = (IO*)datasv;
    const bool has_file = IoLINES(rec) != 0;
    SV* const filter_state = (SV*)IoTOP_GV(rec);
    SV* const filter_sub = (SV*)IoBOTTOM_GV(rec);
    I32 status = 0;
    bool read_from_cache = false;
    STRLEN want = maxlen > 0 ? (STRLEN)maxlen : 0;

    if (SvPOK(datasv)) {
        STRLEN cache_len;
        const char* const cache = SvPV_const(datasv, cache_len);
        STRLEN take = 0;
        if (want) {
            if (cache_len >= want)
                take = want;
        } else if (const char* nl = (const char*)memchr(cache, '\n', cache_len)) {
            take = (STRLEN)(nl + 1 - cache);
        }
        if (take) {
            Vesk_sv_catpvn_flags(buf_sv, cache, take, 0);
            Vesk_sv_chop(datasv, SvPVX(datasv) + take);
            return 1;
        }
        Vesk_sv_catpvn_flags(buf_sv, cache, cache_len, 0);
        if (want)
            want -= cache_len;
        SvFLAGS(datasv) &= ~(SVf_OK | SVf_IVisUV | SVf_UTF8);
        read_from_cache = true;
    }

    SV* const upstream = ((!SvOK(buf_sv) || !SvCUR(buf_sv)) && !SvGMAGICAL(buf_sv))
                             ? buf_sv
                             : Vesk_sv_newmortal();
    if (!SvPOK(upstream))
        Vesk_sv_setpvs(upstream, "");
    if (has_file)
        status = Vesk_filter_read(idx + 1, upstream, 0);
    if (filter_sub && status >= 0) {
        ENTER;
        Vesk_save_generic_svref(&GvSV(VK_defgv));
        GvSV(VK_defgv) = SvREFCNT_inc(upstream);
        SAVETMPS;
        const SSize_t base = VK_stack_sp - VK_stack_base;
        {
            dSP;
            PUSHMARK(sp);
            EXTEND(sp, 2);
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(0)));
            if (filter_state)
                PUSHs(filter_state);
            PUTBACK;
        }
        const I32 count = Vesk_call_sv(filter_sub, G_SCALAR);
        if (count > 0 && SvOK(*VK_stack_sp))
            status = (I32)SvIV(*VK_stack_sp);
        VK_stack_sp = VK_stack_base + base;
        FREETMPS;
        LEAVE;
    }

    if (SvOK(upstream)) {
        STRLEN ulen;
        const char* const text = SvPV_const(upstream, ulen);
        const char* cut = nullptr;
        if (want) {
            if (ulen > want)
                cut = text + want;
        } else if (const char* nl = (const char*)memchr(text, '\n', ulen)) {
            if (nl + 1 < text + ulen)
                cut = nl + 1;
        }
        if (cut) {
            Vesk_sv_setpvn(datasv, cut, (STRLEN)(text + ulen - cut));
            if (SvUTF8(upstream))
                SvUTF8_on(datasv);
            SvCUR_set(upstream, (STRLEN)(cut - text));
            SvPVX(upstream)[SvCUR(upstream)] = '\0';
            if (status == 0)
                status = 1;
        }
    }
    if (upstream != buf_sv && (SvOK(upstream) || SvGMAGICAL(upstream)))
        Vesk_sv_catsv_flags(buf_sv, upstream, SV_OPT_GMAGIC);
    if (status <= 0) {
        IoLINES(rec) = 0;
        SvREFCNT_dec(filter_state);
        IoTOP_GV(rec) = nullptr;
        SvREFCNT_dec(filter_sub);
        IoBOTTOM_GV(rec) = nullptr;
        Vesk_filter_del(S_run_user_filter);
    }
    if (status == 0 && read_from_cache)
        return 1;
    return status;
}

/* Bits of VK_dowarn: -W and -X. */
static constexpr U8 G_WARN_ALL_ON_BIT = 2;
static constexpr U8 G_WARN_ALL_OFF_BIT = 4;

/* Warnings a required file starts with: those of -W or -X, else none
 * lexically (the -w switch decides). */
static STRLEN* S_file_start_warnings(void) {
    if (VK_dowarn & G_WARN_ALL_ON_BIT)
        return WARNINGS_ALL;
    if (VK_dowarn & G_WARN_ALL_OFF_BIT)
        return WARNINGS_NONE;
    return WARNINGS_STD;
}

static OP* S_require_file(SV* sv) {
    const bool is_require = VK_op->type == OP_REQUIRE;
    STRLEN len = 0;
    const char* const name = SvOK(sv) ? SvPV_const(sv, len) : nullptr;
    if (!name || !len || !name[0])
        Vesk_die("Null filename used");
    if (VK_tainting)
        Vesk_taint_proper(nullptr, "require");
    const std::string wanted(name, len);
    if (is_require) {
        SV** const svp = hv_fetch(GvHVn(VK_incgv), wanted.data(), (I32)len, 0);
        if (svp) {
            if (*svp != &VK_sv_undef) {
                dSP;
                XPUSHs(&VK_sv_yes);
                RETURN;
            }
            Vesk_die("Attempt to reload %s aborted.\nCompilation failed in require",
                     wanted.c_str());
        }
    }
    std::string used = wanted;
    VeskIO* handle = nullptr;
    vesk_hook_supply hook;
    errno = 0;
    const bool absolute = S_path_is_absolute(wanted.c_str());
    if (absolute)
        handle = S_doopen_pm(wanted.c_str(), len);
    if (!handle)
        handle = S_search_inc(wanted.c_str(), len, absolute, &used, &hook);
    if (!handle) {
        if (!is_require) {
            dSP;
            XPUSHs(&VK_sv_undef);
            RETURN;
        }
        Vesk_die("Can't locate %-p", (void*)S_not_found_text(wanted.c_str(), len));
    }
    errno = 0;
    HV* const inchv = GvHVn(VK_incgv);
    if (!hook.entry)
        (void)hv_store(inchv, wanted.data(), (I32)len, Vesk_newSVpvn(used.data(), used.size()), 0);
    else if (!hv_exists(inchv, wanted.data(), (I32)len))
        (void)hv_store(inchv, wanted.data(), (I32)len, SvREFCNT_inc(hook.entry), 0);

    ENTER;
    SAVETMPS;
    Vesk_lex_start(nullptr, handle, true);
    S_name_unit(used.data(), used.size());
    Vesk_save_hints();
    VK_hints = 0;
    if (VK_hintgv && GvHV(VK_hintgv))
        Vesk_hv_clear(GvHV(VK_hintgv));
    Vesk_save_pushptr(VK_compiling.warnings, SAVEt_COMPILE_WARNINGS);
    VK_compiling.warnings = S_file_start_warnings();
    if (hook.filter_sub || hook.source) {
        SV* const rec = Vesk_filter_add(S_run_user_filter, hook.source);
        IoLINES((IO*)rec) = hook.has_file ? 1 : 0;
        IoTOP_GV((IO*)rec) = (GV*)hook.filter_state;
        IoBOTTOM_GV((IO*)rec) = (GV*)hook.filter_sub;
        hook.source = hook.filter_state = hook.filter_sub = nullptr;
    }
    hook.release();

    const U8 gimme = (U8)OP_GIMME(VK_op, Vesk_block_gimme());
    CONTEXT_FRAME* const cx = Vesk_push_eval_frame(
        CXt_EVAL, VK_stack_sp, gimme, Vesk_newSVpvn(wanted.data(), wanted.size()));
    cx->return_op = VK_op->next;
    Vesk_save_I32((I32*)&VK_compiling.line);
    CopLINE_set(&VK_compiling, 0);
    const U32 seq = VK_curcop ? VK_curcop->cop_seq : 0;
    if (S_doeval(gimme, nullptr, nullptr, seq))
        return Vesk_docatch_if_needed(VK_eval_start);
    return VK_op->next;
}

OP* Vesk_pp_require(void) {
    dSP;
    SV* const sv = POPs;
    PUTBACK;
    const bool is_version =
        (SvNIOKp(sv) || (SvMAGICAL(sv) && Vesk_mg_find(sv, VESK_MAGIC_vstring))) &&
        VK_op->type != OP_DOFILE;
    return is_version ? S_require_version(sv) : S_require_file(sv);
}

/* ====================================================================== */
/* Exceptions: unwinding to eval                                          */
/* ====================================================================== */
/* Every error ends in Vesk_die_where. Inside an eval it records the
 * message in $@, unwinds the context stack (crossing stack levels) to the
 * innermost eval frame, pops it, undoes the eval's scope and jumps with
 * code 3 to the innermost catch frame, which resumes at the eval's return
 * op. The message must be in $@ before anything is unwound: its bytes may
 * live in a native frame that the jump destroys. */

/* What a kept error (EVAL_KEEPERR) is prefixed with when appended. */
static const char S_in_cleanup[] = "\t(in cleanup) ";
static constexpr STRLEN IN_CLEANUP_LEN = sizeof S_in_cleanup - 1;
static_assert(IN_CLEANUP_LEN == 14, "the cleanup prefix is 14 bytes");
/* Warning category of a kept error. */
static constexpr U32 WARN_MISC = 12;

/* $@ of a kept error: the message is appended once after the cleanup
 * prefix and warned; the same error again adds nothing. */
static void S_keep_error(SV* err, const char* msg, STRLEN len) {
    if (!SvPOK(err))
        Vesk_sv_setpvs(err, "");
    STRLEN elen;
    const char* const e = SvPV_const(err, elen);
    if (elen >= len + IN_CLEANUP_LEN && memcmp(e + elen - len, msg, len) == 0)
        return;
    const STRLEN from = elen;
    Vesk_sv_catpvn_flags(err, S_in_cleanup, IN_CLEANUP_LEN, 0);
    Vesk_sv_catpvn_flags(err, msg, len, 0);
    const std::string appended(SvPVX(err) + from, SvCUR(err) - from);
    Vesk_ck_warner(WARN_MISC, "%s", appended.c_str());
}

/* Finds the innermost eval frame, unwinding and popping every stack
 * level above the one that holds it; -1 when there is none. */
static I32 S_find_eval_frame(void) {
    I32 ix = Vesk_dopoptoeval(cxstack_ix);
    while (ix < 0 && VK_curstackinfo->prev) {
        Vesk_dounwind(-1);
        Vesk_pop_stack_level();
        ix = Vesk_dopoptoeval(cxstack_ix);
    }
    return ix;
}

[[noreturn]] static void S_die_unwind(const char* msg, STRLEN len, bool utf8) {
    SV* const err = Vesk_errsv();
    if (VK_in_eval && err) {
        if (msg) {
            if (VK_in_eval & EVAL_KEEPERR) {
                S_keep_error(err, msg, len);
            } else {
                Vesk_sv_setpvn(err, msg, len);
                if (utf8)
                    SvUTF8_on(err);
            }
        }
        const I32 ix = S_find_eval_frame();
        if (ix >= 0) {
            if (ix < cxstack_ix)
                Vesk_dounwind(ix);
            SV** newsp;
            PMOP* newpm;
            U8 gimme;
            CONTEXT_FRAME* const cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
            const I32 optype = Vesk_pop_eval_frame(cx);
            SV* const namesv = cx->eval_name;
            COP* const oldcop = cx->saved_cop;
            OP* const retop = cx->return_op;
            VK_curpm = newpm;
            if (gimme == G_SCALAR) {
                newsp = Vesk_extend_stack(newsp, 1);
                *++newsp = &VK_sv_undef;
            }
            VK_stack_sp = newsp;
            LEAVE;
            VK_curcop = oldcop;
            if (optype == OP_REQUIRE) {
                Vesk_poison_inc_entry(namesv);
                Vesk_die("%sCompilation failed in require", S_errsv_text_or_unknown());
            }
            VK_restartop = retop;
            JMPENV_JUMP(JMPENV_CAUGHT);
        }
    }
    if (msg) {
        SV* const text = Vesk_newSVpvn_flags(msg, len, SVs_TEMP);
        Vesk_write_to_stderr(text);
    } else if (err) {
        Vesk_write_to_stderr(err);
    }
    Vesk_my_failure_exit();
}

void Vesk_die_where(SV* msv) {
    if (!msv)
        S_die_unwind(nullptr, 0, false);
    STRLEN len;
    const char* const pv = SvPV_const(msv, len);
    const std::string copy(pv, len);
    S_die_unwind(copy.data(), copy.size(), SvUTF8(msv) != 0);
}

/* The __DIE__ and __WARN__ hooks: a code reference, or the name of a
 * sub, called with the message on a stack level of its own so that it
 * cannot disturb the operands of the code that raised the message. A
 * die hook that dies itself replaces the error. */
static bool S_run_hook(SV* hook, const char* msg, STRLEN len, bool utf8, bool warn) {
    CV* cv = nullptr;
    if (SvROK(hook) && SvTYPE(SvRV(hook)) == SVt_PVCV) {
        cv = (CV*)SvRV(hook);
    } else if (SvPOK(hook) && SvCUR(hook)) {
        GV* const gv = Vesk_gv_fetchpvn_flags(SvPVX(hook), SvCUR(hook), 0, SVt_PVCV);
        cv = gv && isGV_with_GP((SV*)gv) ? GvCV(gv) : nullptr;
    }
    if (!cv)
        return false;
    Vesk_push_stack_level(warn ? VESKSI_WARNHOOK : VESKSI_DIEHOOK);
    ENTER;
    SAVETMPS;
    /* The hook sees a copy of a message it cannot change; an error raised
     * as $@ itself (a reference or an object) is handed over as it is. */
    SV* text;
    if (msg) {
        text = Vesk_sv_2mortal(Vesk_newSVpvn(msg, len));
        if (utf8)
            SvUTF8_on(text);
        SvREADONLY_on(text);
    } else {
        text = Vesk_errsv();
    }
    {
        dSP;
        PUSHMARK(sp);
        XPUSHs(text);
        PUTBACK;
    }
    (void)Vesk_call_sv((SV*)cv, G_VOID | G_DISCARD);
    FREETMPS;
    LEAVE;
    Vesk_pop_stack_level();
    return true;
}

/* Every raised error reaches the unwinding above, and every message its
 * hook, through the message layer's seams. */
namespace {
struct S_register_die_where {
    S_register_die_where() {
        VK_mess_seams.die_where = S_die_unwind;
        VK_mess_seams.run_hook = S_run_hook;
    }
} S_die_where_registered;
}

/* ====================================================================== */
/* Format lines                                                           */
/* ====================================================================== */
/* A picture compiles into 32-bit format codes stored in its own string
 * buffer, after the text, at the first multiple of 4 above its length; the
 * compiled flag and magic 'f' mark the codes valid, and any assignment to
 * the picture drops both (the magic's set hook), so the codes never
 * describe a text other than the one in front of them. formline runs the
 * codes over its arguments and appends to VK_formtarget, whose integer
 * slot counts the lines added since it was last emptied. */
enum : U32 {
    FMT_END = 0, FMT_LINE_START = 1, FMT_LITERAL = 2, FMT_SKIP = 3, FMT_FETCH = 4,
    FMT_CHECK_LINE = 5, FMT_CHECK_CHOP = 6, FMT_PAD = 7, FMT_CENTER = 8, FMT_ITEM = 9,
    FMT_CHOP = 10, FMT_ALL_LINES = 11, FMT_NUMBER = 12, FMT_NEWLINE = 13, FMT_BLANK_LINE = 14,
    FMT_ELLIPSIS = 15, FMT_ZERO_NUMBER = 16, FMT_ONE_LINE = 17,
};
/* Numeric flags: decimals in the low byte, then "has a point", then "^ field". */
static constexpr U32 FMT_NUM_DECIMALS = 0xff;
static constexpr U32 FMT_NUM_POINT = 256;
static constexpr U32 FMT_NUM_CHOPPED = 512;
/* Short operands (counts, distances, flags) keep 16 bits. */
static constexpr U32 FMT_SHORT_MASK = 0xffff;
/* Code space: a fixed head plus the most codes one field or line can emit. */
static constexpr STRLEN FMT_BASE_WORDS = 12;
static constexpr STRLEN FMT_WORDS_PER_MARK = 10;
/* A compiled picture's text grows by this factor at most in the output. */
static constexpr STRLEN FMT_SLACK_FACTOR = 3;
/* Bytes 0..31 are control bytes: shown as spaces, never content. */
static constexpr U8 FMT_LAST_CONTROL = 31;
/* Hint bit of the locale pragma: numeric fields then use the locale's point. */
static constexpr U32 FMT_HINT_LOCALE = 0x4;
/* Warning category of missing format arguments. */
static constexpr U32 WARN_FORMAT_ARGS = 28;

static inline bool S_fmt_is_space(U8 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

static inline U32* S_fmt_codes(SV* sv) {
    const STRLEN off = (SvCUR(sv) + 4) & ~(STRLEN)3;
    return (U32*)(SvPVX(sv) + off);
}

static void S_doparseform(SV* sv) {
    STRLEN len;
    char* const s = SvPOK(sv) ? SvPVX(sv) : SvPV_force(sv, len);
    len = SvCUR(sv);
    if (len == 0)
        Vesk_croak("Null picture in formline");
    STRLEN marks = 0;
    for (STRLEN i = 0; i <= len; i++)
        if (s[i] == '\n' || s[i] == '@' || s[i] == '^' || s[i] == '\0')
            marks++;
    if (marks > ((STRLEN)-1 / sizeof(U32) - FMT_BASE_WORDS) / FMT_WORDS_PER_MARK)
        Vesk_croak("%s", VK_memory_wrap);
    const STRLEN maxops = FMT_BASE_WORDS + marks * FMT_WORDS_PER_MARK;
    U32* const ops = (U32*)Vesk_safesysmalloc(maxops * sizeof(U32));
    U32* fpc = ops;
    const char* base = s;
    STRLEN blanks = 0;
    bool postspace = false, noblank = false, repeat = false, unchopnum = false;
    U32* linepc = fpc;

    *fpc++ = FMT_LINE_START;
    for (STRLEN i = 0;; i++) {
        char* const p = s + i;
        const bool at_end = i == len;
        const char c = at_end ? '\0' : *p;
        if (!at_end && (c == ' ' || c == '\t')) {
            blanks++;
            continue;
        }
        if (!at_end && c == '~') {
            *p = ' ';
            if (i + 1 < len && p[1] == '~') {
                p[1] = ' ';
                repeat = true;
            }
            noblank = true;
            blanks++;
            continue;
        }
        if (at_end || c == '\n') {
            const STRLEN n = (STRLEN)(p - base) - blanks;
            if (n) {
                if (postspace)
                    *fpc++ = FMT_PAD;
                *fpc++ = FMT_LITERAL;
                *fpc++ = (U32)(n & FMT_SHORT_MASK);
            }
            postspace = false;
            if (!at_end) {
                if (blanks) {
                    *fpc++ = FMT_SKIP;
                    *fpc++ = (U32)(blanks & FMT_SHORT_MASK);
                }
            } else {
                *fpc++ = FMT_SKIP;
                *fpc++ = (U32)((blanks + 1) & FMT_SHORT_MASK);
            }
            blanks = 0;
            if (!at_end)
                *fpc++ = FMT_NEWLINE;
            if (noblank) {
                *fpc++ = FMT_BLANK_LINE;
                *fpc = repeat ? (U32)(((fpc - linepc) + 1) & FMT_SHORT_MASK) : 0;
                fpc++;
            }
            if (!at_end && i + 1 < len) {
                linepc = fpc;
                *fpc++ = FMT_LINE_START;
                noblank = repeat = false;
                base = p + 1;
                continue;
            }
            break;
        }
        if (c == '@' || c == '^') {
            const bool ischop = c == '^';
            if (postspace) {
                *fpc++ = FMT_PAD;
                postspace = false;
            }
            if (p > base) {
                *fpc++ = FMT_LITERAL;
                *fpc++ = (U32)((p - base) & FMT_SHORT_MASK);
            }
            U32* const fetch = fpc;
            *fpc++ = FMT_FETCH;
            fpc++;   /* the width, filled below */
            char* q = p + 1;
            char* const end = s + len;
            if (q < end && *q == '*') {
                q++;
                if (ischop) {
                    *fpc++ = FMT_ONE_LINE;
                    *fpc++ = FMT_CHOP;
                } else {
                    *fpc++ = FMT_ALL_LINES;
                }
            } else if (q < end && (*q == '#' || (*q == '.' && q + 1 < end && q[1] == '#') ||
                                   (*q == '0' && q + 1 < end && q[1] == '#'))) {
                const bool zero = *q == '0';
                if (zero)
                    q++;
                U32 flags = ischop ? FMT_NUM_CHOPPED : 0;
                while (q < end && *q == '#')
                    q++;
                if (q < end && *q == '.') {
                    q++;
                    const char* const f = q;
                    while (q < end && *q == '#')
                        q++;
                    flags |= FMT_NUM_POINT + (U32)(q - f);
                }
                *fpc++ = zero ? FMT_ZERO_NUMBER : FMT_NUMBER;
                *fpc++ = flags & FMT_SHORT_MASK;
                if (!ischop)
                    unchopnum = true;
            } else {
                const char kind = q < end ? *q : '\0';
                bool ellipsis = false;
                /* any other byte ends a one-byte field made of the marker alone */
                if (kind == '>' || kind == '|' || kind == '<')
                    while (q < end && *q == kind)
                        q++;
                if (kind != '>')
                    postspace = true;
                if (end - q >= 3 && q[0] == '.' && q[1] == '.' && q[2] == '.') {
                    q += 3;
                    ellipsis = true;
                }
                *fpc++ = ischop ? FMT_CHECK_CHOP : FMT_CHECK_LINE;
                if (kind == '>')
                    *fpc++ = FMT_PAD;
                else if (kind == '|')
                    *fpc++ = FMT_CENTER;
                *fpc++ = FMT_ITEM;
                if (ellipsis)
                    *fpc++ = FMT_ELLIPSIS;
                if (ischop)
                    *fpc++ = FMT_CHOP;
            }
            fetch[1] = (U32)(q - p);
            base = q;
            blanks = 0;
            i = (STRLEN)(q - s) - 1;
            continue;
        }
        blanks = 0;
    }
    *fpc++ = FMT_END;

    const STRLEN nwords = (STRLEN)(fpc - ops);
    const STRLEN off = (len + 4) & ~(STRLEN)3;
    SvGROW(sv, off + nwords * sizeof(U32) + 4);
    memcpy(SvPVX(sv) + len, "\0\0\0\0", off - len);
    memcpy(SvPVX(sv) + off, ops, nwords * sizeof(U32));
    Vesk_safesysfree(ops);
    Vesk_sv_magic(sv, nullptr, VESK_MAGIC_fm, nullptr, 0);
    SvFLAGS(sv) |= SVpfm_COMPILED;
    if (unchopnum && repeat)
        Vesk_die("Repeated format line will never terminate (~~ and @#)");
}

/* True when v cannot be printed in a numeric field of width `fieldsize`. */
static bool S_num_overflow(NV v, I32 fieldsize, U32 flags) {
    const I32 frcsize = (I32)(flags & FMT_NUM_DECIMALS);
    I32 intsize = fieldsize - frcsize;
    if (v < 0)
        intsize--;
    if (flags & FMT_NUM_POINT)
        intsize--;
    NV pwr = 1, eps = 0.5;
    for (I32 i = 0; i < intsize; i++)
        pwr *= 10.0;
    for (I32 i = 0; i < frcsize; i++)
        eps /= 10.0;
    if (v >= 0)
        return v + eps >= pwr;
    return v - eps <= -pwr;
}

/* Makes room for `extra` more bytes after the write position `t` of the
 * accumulator and returns the (possibly moved) write position. */
static char* S_fmt_room(SV* tgt, char* t, STRLEN extra) {
    const STRLEN used = (STRLEN)(t - SvPVX(tgt));
    SvCUR_set(tgt, used);
    SvGROW(tgt, used + extra + 1);
    return SvPVX(tgt) + used;
}

/* Turns the accumulator into UTF-8 up to the write position `t` and returns
 * the new write position; room is kept for `extra` more bytes. */
static char* S_fmt_upgrade(SV* tgt, char* t, STRLEN extra) {
    SvCUR_set(tgt, (STRLEN)(t - SvPVX(tgt)));
    *t = '\0';
    (void)Vesk_sv_utf8_upgrade_flags_grow(tgt, 0, extra + 1);
    return SvPVX(tgt) + SvCUR(tgt);
}

/* Copies n bytes into a UTF-8 accumulator, each byte above 127 as two;
 * with `blank_controls` control bytes are written as spaces. */
static char* S_fmt_copy_bytes_as_utf8(SV* tgt, char* t, const char* from, STRLEN n,
                                      STRLEN fudge, bool blank_controls) {
    t = S_fmt_room(tgt, t, 2 * n + fudge);
    for (STRLEN i = 0; i < n; i++) {
        const U8 ch = (U8)from[i];
        if (ch < 0x80) {
            *t++ = blank_controls && ch <= FMT_LAST_CONTROL ? ' ' : (char)ch;
        } else {
            *t++ = (char)(0xC0 | (ch >> 6));
            *t++ = (char)(0x80 | (ch & 0x3F));
        }
    }
    return t;
}

/* Scans a UTF-8 item of at most `maxchars` characters, stopping before a
 * newline (when `stop_nl`) or a carriage return (when `stop_cr`); returns
 * the bytes scanned and stores the characters in *chars. */
static STRLEN S_fmt_scan_utf8(const char* s, STRLEN len, STRLEN maxchars, bool stop_nl,
                              bool stop_cr, bool* gotsome, STRLEN* chars) {
    STRLEN i = 0, n = 0;
    while (i < len && n < maxchars) {
        const U8 ch = (U8)s[i];
        if ((stop_nl && ch == '\n') || (stop_cr && ch == '\r'))
            break;
        if (ch > FMT_LAST_CONTROL)
            *gotsome = true;
        const STRLEN step = VK_utf8skip[ch];
        i = i + step > len ? len : i + step;
        n++;
    }
    *chars = n;
    return i;
}

OP* Vesk_pp_formline(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    SV* const tmpForm = *++mark;
    SV** const first_arg = mark;
    const bool chopspace = strchr(VK_chopset, ' ') != nullptr;
    SV* const tgt = VK_formtarget;

    if (!SvMAGICAL(tmpForm) || !(SvFLAGS(tmpForm) & SVpfm_COMPILED) ||
        !Vesk_mg_find(tmpForm, VESK_MAGIC_fm)) {
        const bool ro = SvREADONLY(tmpForm) != 0;
        if (ro)
            SvREADONLY_off(tmpForm);
        S_doparseform(tmpForm);
        if (ro)
            SvREADONLY_on(tmpForm);
    }
    const STRLEN fudge = SvPOK(tmpForm) ? SvCUR(tmpForm) * FMT_SLACK_FACTOR + 1 : 0;
    STRLEN tlen;
    if (!SvPOK(tgt))
        (void)SvPV_force(tgt, tlen);
    char* t = S_fmt_room(tgt, SvPVX(tgt) + SvCUR(tgt), fudge);
    bool targ_is_utf8 = SvUTF8(tgt) && !IN_BYTES;
    bool item_is_utf8 = false;
    const char* f = SvPVX(tmpForm);
    const U32* fpc = S_fmt_codes(tmpForm);

    IV lines = 0;
    bool gotsome = false;
    /* an offset: the buffer moves whenever a field grows it */
    STRLEN linemark = (STRLEN)(t - SvPVX(tgt));
    SV* sv = nullptr;
    const char* item = nullptr;
    STRLEN itemsize = 0, fieldsize = 0;
    const char* chophere = nullptr;
    bool chop_space = chopspace;

    for (;;) {
        const U32 code = *fpc++;
        switch (code) {
        case FMT_LINE_START:
            linemark = (STRLEN)(t - SvPVX(tgt));
            lines++;
            gotsome = false;
            break;
        case FMT_LITERAL: {
            const U32 n = *fpc++;
            if (targ_is_utf8 && !SvUTF8(tmpForm)) {
                t = S_fmt_copy_bytes_as_utf8(tgt, t, f, n, fudge, false);
            } else {
                if (!targ_is_utf8 && SvUTF8(tmpForm)) {
                    t = S_fmt_upgrade(tgt, t, fudge);
                    targ_is_utf8 = true;
                }
                t = S_fmt_room(tgt, t, n + fudge);
                memcpy(t, f, n);
                t += n;
            }
            f += n;
            break;
        }
        case FMT_SKIP:
            f += *fpc++;
            break;
        case FMT_FETCH:
            fieldsize = *fpc++;
            f += fieldsize;
            if (mark < sp) {
                sv = *++mark;
            } else {
                sv = &VK_sv_no;
                Vesk_ck_warner(WARN_FORMAT_ARGS, "Not enough format arguments");
            }
            break;
        case FMT_CHECK_LINE: {
            STRLEN len;
            const char* const s = SvPV_const(sv, len);
            item = s;
            item_is_utf8 = SvUTF8(sv) && !IN_BYTES;
            if (item_is_utf8) {
                chophere = s + S_fmt_scan_utf8(s, len, fieldsize, true, false, &gotsome, &itemsize);
                break;
            }
            const STRLEN lim = len < fieldsize ? len : fieldsize;
            STRLEN i = 0;
            for (; i < lim; i++) {
                const U8 ch = (U8)s[i];
                if (ch == '\n')
                    break;
                if (ch > FMT_LAST_CONTROL)
                    gotsome = true;
            }
            itemsize = i;
            /* an @ field shows no more than this; "..." tells whether more follows */
            chophere = s + i;
            break;
        }
        case FMT_CHECK_CHOP: {
            STRLEN len;
            const char* const s = SvPV_const(sv, len);
            item = s;
            item_is_utf8 = SvUTF8(sv) && !IN_BYTES;
            if (item_is_utf8) {
                const STRLEN chars_all = Vesk_utf8_length((const U8*)s, (const U8*)s + len);
                if (chars_all <= fieldsize) {
                    chophere = s + S_fmt_scan_utf8(s, len, chars_all, false, true, &gotsome, &itemsize);
                    break;
                }
                bool ignored = false;
                STRLEN chars = 0;
                const char* const fend = s + S_fmt_scan_utf8(s, len, fieldsize, false, false, &ignored, &chars);
                chophere = fend;
                const char* q = s;
                for (; q < fend || (q == fend && q < s + len && S_fmt_is_space((U8)*q));) {
                    const U8 ch = (U8)*q;
                    if (S_fmt_is_space(ch)) {
                        if (chop_space)
                            chophere = q;
                        if (ch == '\r')
                            break;
                    } else {
                        if (ch > FMT_LAST_CONTROL)
                            gotsome = true;
                        if (ch < 0x80 && strchr(VK_chopset, ch))
                            chophere = q + 1;
                    }
                    if (q == fend)
                        break;
                    q += VK_utf8skip[ch];
                }
                itemsize = Vesk_utf8_length((const U8*)s, (const U8*)chophere);
                break;
            }
            if (len <= fieldsize) {
                STRLEN i = 0;
                for (; i < len; i++) {
                    const U8 ch = (U8)s[i];
                    if (ch == '\r')
                        break;
                    if (ch > FMT_LAST_CONTROL)
                        gotsome = true;
                }
                itemsize = i;
                chophere = s + i;
            } else {
                const char* const fend = s + fieldsize;
                chophere = fend;
                for (const char* q = s; q < fend || (q == fend && S_fmt_is_space((U8)*q)); q++) {
                    const U8 ch = (U8)*q;
                    if (S_fmt_is_space(ch)) {
                        if (chop_space)
                            chophere = q;
                        if (ch == '\r')
                            break;
                    } else {
                        if (ch > FMT_LAST_CONTROL)
                            gotsome = true;
                        if (strchr(VK_chopset, ch))
                            chophere = q + 1;
                    }
                    if (q == fend)
                        break;
                }
                itemsize = (STRLEN)(chophere - s);
            }
            break;
        }
        case FMT_PAD: {
            const I64 n = (I64)fieldsize - (I64)itemsize;
            if (n) {
                fieldsize = itemsize;
                if (n > 0) {
                    t = S_fmt_room(tgt, t, (STRLEN)n + fudge);
                    memset(t, ' ', (size_t)n);
                    t += n;
                }
            }
            break;
        }
        case FMT_CENTER: {
            const I64 n = ((I64)fieldsize - (I64)itemsize) / 2;
            fieldsize -= n;
            if (n > 0) {
                t = S_fmt_room(tgt, t, (STRLEN)n + fudge);
                memset(t, ' ', (size_t)n);
                t += n;
            }
            break;
        }
        case FMT_ITEM: {
            if (item_is_utf8) {
                if (!targ_is_utf8) {
                    t = S_fmt_upgrade(tgt, t, fudge);
                    targ_is_utf8 = true;
                }
                const char* q = item;
                for (STRLEN i = 0; i < itemsize; i++) {
                    const U8 ch = (U8)*q;
                    const STRLEN step = ch & 0x80 ? VK_utf8skip[ch] : 1;
                    t = S_fmt_room(tgt, t, step + fudge);
                    if (ch & 0x80) {
                        memcpy(t, q, step);
                        t += step;
                    } else {
                        *t++ = ch <= FMT_LAST_CONTROL ? ' ' : (char)ch;
                    }
                    q += step;
                }
                break;
            }
            if (targ_is_utf8) {
                t = S_fmt_copy_bytes_as_utf8(tgt, t, item, itemsize, fudge, true);
                break;
            }
            t = S_fmt_room(tgt, t, itemsize + fudge);
            for (STRLEN i = 0; i < itemsize; i++) {
                const U8 ch = (U8)item[i];
                *t++ = ch <= FMT_LAST_CONTROL ? ' ' : (char)ch;
            }
            break;
        }
        case FMT_CHOP: {
            const char* s = chophere;
            STRLEN len;
            const char* const start = SvPV_const(sv, len);
            const char* const send = start + len;
            if (chop_space)
                while (s < send && S_fmt_is_space((U8)*s))
                    s++;
            if (s > start && sv != &VK_sv_no) {
                Vesk_sv_chop(sv, s);
                SvSETMAGIC(sv);
            }
            break;
        }
        case FMT_ONE_LINE:
            chop_space = false;
            [[fallthrough]];
        case FMT_ALL_LINES: {
            const bool oneline = code == FMT_ONE_LINE;
            STRLEN len;
            const char* const s = SvPV_const(sv, len);
            if (!len)
                break;
            gotsome = true;
            chophere = s + len;
            STRLEN to_copy = len;
            if (oneline) {
                if (const char* nl = (const char*)memchr(s, '\n', len)) {
                    to_copy = (STRLEN)(nl - s);
                    chophere = nl + 1;
                }
            } else {
                if (s[len - 1] == '\n')
                    to_copy = len - 1;
                for (STRLEN i = 0; i < to_copy; i++)
                    if (s[i] == '\n')
                        lines++;
            }
            const bool value_utf8 = SvUTF8(sv) && !IN_BYTES;
            if (targ_is_utf8 && !value_utf8) {
                t = S_fmt_copy_bytes_as_utf8(tgt, t, s, to_copy, fudge, false);
            } else {
                if (value_utf8 && !targ_is_utf8) {
                    t = S_fmt_upgrade(tgt, t, fudge);
                    targ_is_utf8 = true;
                }
                t = S_fmt_room(tgt, t, to_copy + fudge);
                memcpy(t, s, to_copy);
                t += to_copy;
            }
            itemsize = value_utf8 ? Vesk_utf8_length((const U8*)s, (const U8*)s + to_copy) : to_copy;
            break;
        }
        case FMT_NUMBER:
        case FMT_ZERO_NUMBER: {
            const U32 flags = *fpc++;
            const char* const fmt = code == FMT_ZERO_NUMBER
                                        ? (flags & FMT_NUM_POINT ? "%#0*.*f" : "%0*.*f")
                                        : (flags & FMT_NUM_POINT ? "%#*.*f" : "%*.*f");
            t = S_fmt_room(tgt, t, fieldsize + fudge);
            if ((flags & FMT_NUM_CHOPPED) && !SvOK(sv)) {
                memset(t, ' ', fieldsize);
                t += fieldsize;
                break;
            }
            gotsome = true;
            const NV value = SvNV(sv);
            if (S_num_overflow(value, (I32)fieldsize, flags)) {
                memset(t, '#', fieldsize);
                t += fieldsize;
                break;
            }
            const STRLEN room = SvLEN(tgt) - (STRLEN)(t - SvPVX(tgt));
            /* under the locale pragma the decimal point is the locale's */
            const U32 hints = VK_curcop == &VK_compiling ? VK_hints : VK_curcop->hints;
            const bool to_local = VK_numeric_standard && (hints & FMT_HINT_LOCALE);
            if (to_local)
                Vesk_set_numeric_local();
            const int w = snprintf(t, room, fmt, (int)fieldsize, (int)(flags & FMT_NUM_DECIMALS),
                                   (double)value);
            if (to_local)
                Vesk_set_numeric_standard();
            if (w < 0 || (STRLEN)w >= room)
                Vesk_croak("panic: my_snprintf buffer overflow");
            t += fieldsize;
            break;
        }
        case FMT_NEWLINE:
            f++;
            while (t > SvPVX(tgt) + linemark && t[-1] == ' ')
                t--;
            t = S_fmt_room(tgt, t, 1 + fudge);
            *t++ = '\n';
            break;
        case FMT_BLANK_LINE: {
            const U32 d = *fpc++;
            if (gotsome) {
                if (d) {
                    *t = '\0';
                    SvCUR_set(tgt, (STRLEN)(t - SvPVX(tgt)));
                    if (targ_is_utf8)
                        SvUTF8_on(tgt);
                    SvIVX(tgt) += lines;
                    VK_stack_sp = first_arg - 1;
                    /* run the arguments again: from the first op of the
                     * first kid's subtree in execution order */
                    OP* kid = cLISTOPx(VK_op)->first;
                    while (kid->flags & OPf_KIDS)
                        kid = cUNOPx(kid)->first;
                    return kid;
                }
            } else {
                t = SvPVX(tgt) + linemark;
                lines--;
            }
            break;
        }
        case FMT_ELLIPSIS: {
            STRLEN len;
            const char* const start = SvPV_const(sv, len);
            const char* s = chophere ? chophere : start;
            const char* const send = start + len;
            if (chop_space)
                while (s < send && S_fmt_is_space((U8)*s))
                    s++;
            if (s < send) {
                const I64 n = (I64)fieldsize - (I64)itemsize;
                if (n)
                    fieldsize = itemsize;
                if (n > 0) {
                    t = S_fmt_room(tgt, t, (STRLEN)n + fudge);
                    memset(t, ' ', (size_t)n);
                    t += n;
                }
                t = S_fmt_room(tgt, t, 3 + fudge);
                char* const start_t = SvPVX(tgt);
                char* at = t - 3 < start_t ? start_t : t - 3;
                if (t - start_t >= 3 && at[0] == ' ' && at[1] == ' ' && at[2] == ' ')
                    while (at > start_t && S_fmt_is_space((U8)at[-1]))
                        at--;
                memcpy(at, "...", 3);
            }
            break;
        }
        case FMT_END:
            *t = '\0';
            SvCUR_set(tgt, (STRLEN)(t - SvPVX(tgt)));
            if (targ_is_utf8)
                SvUTF8_on(tgt);
            SvIVX(tgt) += lines;
            sp = first_arg - 1;
            PUSHs(&VK_sv_yes);
            RETURN;
        default:
            break;   /* unknown codes are passed over */
        }
    }
}

/* ====================================================================== */
/* given, when and smart matching                                         */
/* ====================================================================== */
/* `given` and `when` blocks each hold one frame and one scope while their
 * block runs; the frame's leave_op is the construct's leave op, where
 * `break` and `continue` resume after unwinding. A smart match replaces
 * its two operands by one result; every helper it calls (subs, pattern
 * matches, equality bodies) works on the stack above them. */

/* The statement hint bit of integer arithmetic. */
static constexpr U32 HINT_INTEGER_BIT = 0x1;
/* Flags of a matcher's match op: scalar context, target on the stack. */
static constexpr U8 MATCHER_FLAGS = OPf_WANT_SCALAR | OPf_STACKED;
static_assert(MATCHER_FLAGS == 0x42, "matcher op flags");

OP* Vesk_pp_entergiven(void) {
    dSP;
    const U8 gimme = (U8)OP_GIMME(VK_op, Vesk_block_gimme());
    ENTER;
    SAVETMPS;
    SV* const topic = POPs;
    if (VK_op->targ) {
        PUTBACK;
        Vesk_sv_setsv_flags(PAD_SV(VK_op->targ), topic, SV_OPT_GMAGIC);
        SPAGAIN;
    }
    CONTEXT_FRAME* const cx = Vesk_push_frame(CXt_GIVEN, sp, gimme);
    cx->leave_op = cLOGOP->other;
    RETURN;
}

/* Leaving a `given` or `when` drops what its block left on the stack. */
static OP* S_leave_givwhen(void) {
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    (void)Vesk_pop_frame(&newsp, &newpm, &gimme);
    VK_stack_sp = newsp;
    VK_curpm = newpm;
    LEAVE;
    return NORMAL;
}

OP* Vesk_pp_leavegiven(void) { return S_leave_givwhen(); }
OP* Vesk_pp_leavewhen(void) { return S_leave_givwhen(); }

OP* Vesk_pp_enterwhen(void) {
    dSP;
    const U8 gimme = (U8)OP_GIMME(VK_op, Vesk_block_gimme());
    if (!(VK_op->flags & OPf_SPECIAL)) {
        SV* const cond = POPs;
        PUTBACK;
        const bool truth = SvTRUE(cond);
        SPAGAIN;
        if (!truth) {
            PUTBACK;
            return cLOGOP->other->next;
        }
    }
    ENTER;
    SAVETMPS;
    CONTEXT_FRAME* const cx = Vesk_push_frame(CXt_WHEN, sp, gimme);
    cx->leave_op = cLOGOP->other;
    RETURN;
}

/* Makes frame `cxix` the innermost again with its stack, mark, scopes and
 * current pattern as they were when it was pushed; returns it. */
static CONTEXT_FRAME* S_reenter_frame(I32 cxix) {
    if (cxix < cxstack_ix)
        Vesk_dounwind(cxix);
    const I32 inner = VK_scopestack_ix;
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* const cx = Vesk_top_frame(&newsp, &newpm, &gimme);
    if (VK_scopestack_ix < inner)
        Vesk_leave_scope(VK_scopestack[VK_scopestack_ix]);
    VK_curcop = cx->saved_cop;
    return cx;
}

OP* Vesk_pp_continue(void) {
    const I32 cxix = Vesk_dopoptowhen(cxstack_ix);
    if (cxix < 0)
        Vesk_die("Can't \"continue\" outside a when block");
    return S_reenter_frame(cxix)->leave_op;
}

OP* Vesk_pp_break(void) {
    const bool implicit = (VK_op->flags & OPf_SPECIAL) != 0;
    const I32 cxix = Vesk_dopoptogiven(cxstack_ix);
    if (cxix < 0) {
        if (implicit)
            Vesk_die("Can't use when() outside a topicalizer");
        Vesk_die("Can't \"break\" outside a given block");
    }
    if (CxFOREACHDEF(&cxstack[cxix]) && !implicit)
        Vesk_die("Can't \"break\" in a loop topicalizer");
    CONTEXT_FRAME* const cx = S_reenter_frame(cxix);
    /* the implicit break of a `when` inside a foreach is its `next` */
    return CxFOREACHDEF(cx) ? cx->next_op : cx->leave_op;
}

/* A matcher runs a compiled pattern against values for a smart match:
 * a match op of its own holding a counted reference to the pattern. The
 * op is freed when the scope around the smart match ends; each use runs
 * in a scope of its own that puts VK_op back. */
static PMOP* S_make_matcher(REGEXP* re) {
    PMOP* const matcher = (PMOP*)Vesk_newPMOP(OP_MATCH, MATCHER_FLAGS);
    matcher->pmregexp = (REGEXP*)SvREFCNT_inc((SV*)re);
    SAVEFREEOP((OP*)matcher);
    ENTER;
    SAVETMPS;
    Vesk_save_op();
    return matcher;
}

static bool S_matcher_matches_sv(PMOP* matcher, SV* sv) {
    dSP;
    VK_op = (OP*)matcher;
    XPUSHs(sv);
    PUTBACK;
    (void)VK_ppaddr[OP_MATCH]();
    SPAGAIN;
    SV* const result = POPs;
    PUTBACK;
    return result && SvTRUE(result);
}

static void S_destroy_matcher(PMOP* matcher) {
    (void)matcher;
    FREETMPS;
    LEAVE;
}

/* A blessed reference that is not a compiled pattern. */
static inline bool S_is_object(SV* sv) {
    return SvROK(sv) && SvOBJECT(SvRV(sv)) && SvTYPE(SvRV(sv)) != SVt_REGEXP;
}

static inline bool S_is_ref_to(SV* sv, svtype type) {
    return SvROK(sv) && SvTYPE(SvRV(sv)) == type;
}

/* Calls `code` with one argument (none when null) in scalar context and
 * gives its truth; false when it returned nothing. */
static bool S_call_test(SV* code, SV* arg) {
    ENTER;
    SAVETMPS;
    dSP;
    PUSHMARK(sp);
    if (arg)
        XPUSHs(arg);
    PUTBACK;
    const I32 count = Vesk_call_sv(code, G_SCALAR);
    SPAGAIN;
    bool truth = false;
    if (count > 0) {
        SV* const r = POPs;
        PUTBACK;
        truth = SvTRUE(r);
    }
    PUTBACK;
    FREETMPS;
    LEAVE;
    return truth;
}

static inline bool S_hv_has(HV* hv, SV* key) {
    return hv_exists_ent(hv, key, 0);
}

/* Whether some existing element of `av`, used as a key, is in `hv`. */
static bool S_any_element_is_key(AV* av, HV* hv) {
    const I32 last = Vesk_av_len(av);
    for (I32 i = 0; i <= last; i++) {
        SV** const svp = Vesk_av_fetch(av, i, 0);
        if (svp && S_hv_has(hv, *svp))
            return true;
    }
    return false;
}

/* Whether a key of `hv` matches `re`; the iteration is reset on a hit. */
static bool S_any_key_matches(HV* hv, REGEXP* re) {
    PMOP* const matcher = S_make_matcher(re);
    bool found = false;
    (void)Vesk_hv_iterinit(hv);
    while (HE* he = hv_iternext(hv)) {
        if (S_matcher_matches_sv(matcher, Vesk_hv_iterkeysv(he))) {
            (void)Vesk_hv_iterinit(hv);
            found = true;
            break;
        }
    }
    S_destroy_matcher(matcher);
    return found;
}

/* Whether an existing element of `av` matches `re`. */
static bool S_any_element_matches(AV* av, REGEXP* re) {
    PMOP* const matcher = S_make_matcher(re);
    bool found = false;
    const I32 last = Vesk_av_len(av);
    for (I32 i = 0; i <= last && !found; i++) {
        SV** const svp = Vesk_av_fetch(av, i, 0);
        if (svp && S_matcher_matches_sv(matcher, *svp))
            found = true;
    }
    S_destroy_matcher(matcher);
    return found;
}

static bool S_hashes_match(HV* this_hv, HV* other_hv) {
    bool tied = false;
    bool other_tied = false;
    if (SvTIED_mg((SV*)this_hv, VESK_MAGIC_tied)) {
        tied = true;
    } else if (SvTIED_mg((SV*)other_hv, VESK_MAGIC_tied)) {
        std::swap(this_hv, other_hv);
        tied = true;
    }
    if (SvTIED_mg((SV*)other_hv, VESK_MAGIC_tied))
        other_tied = true;
    if (!tied && HvUSEDKEYS(this_hv) != HvUSEDKEYS(other_hv))
        return false;
    I32 this_keys = 0;
    (void)Vesk_hv_iterinit(this_hv);
    while (HE* he = hv_iternext(this_hv)) {
        if (!S_hv_has(other_hv, Vesk_hv_iterkeysv(he))) {
            (void)Vesk_hv_iterinit(this_hv);
            return false;
        }
        this_keys++;
    }
    I32 other_keys = 0;
    if (other_tied) {
        (void)Vesk_hv_iterinit(other_hv);
        while (hv_iternext(other_hv))
            other_keys++;
    } else {
        other_keys = (I32)HvUSEDKEYS(other_hv);
    }
    return this_keys == other_keys;
}

static bool S_do_smartmatch(HV* seen_this, HV* seen_other);

/* Smart-matches `left` against `right` on the stack; gives the truth. */
static bool S_smartmatch_pair(SV* left, SV* right, HV* seen_this, HV* seen_other) {
    dSP;
    EXTEND(sp, 2);
    PUSHs(left);
    PUSHs(right);
    PUTBACK;
    (void)S_do_smartmatch(seen_this, seen_other);
    SPAGAIN;
    SV* const r = POPs;
    PUTBACK;
    return SvTRUE(r);
}

/* The address of a value as a key of a seen-table. */
static SV* S_address_key(SV* sv) {
    return Vesk_sv_2mortal(Vesk_newSViv((IV)(intptr_t)sv));
}

static bool S_arrays_match(AV* this_av, AV* other_av, HV* seen_this, HV* seen_other) {
    if (Vesk_av_len(this_av) != Vesk_av_len(other_av))
        return false;
    if (!seen_this)
        seen_this = (HV*)Vesk_sv_2mortal((SV*)Vesk_newHV());
    if (!seen_other)
        seen_other = (HV*)Vesk_sv_2mortal((SV*)Vesk_newHV());
    const I32 last = Vesk_av_len(other_av);
    for (I32 i = 0; i <= last; i++) {
        SV** const this_elem = Vesk_av_fetch(this_av, i, 0);
        SV** const other_elem = Vesk_av_fetch(other_av, i, 0);
        if (!this_elem || !other_elem) {
            if ((this_elem && SvOK(*this_elem)) || (other_elem && SvOK(*other_elem)))
                return false;
            continue;
        }
        SV* const this_key = S_address_key(*this_elem);
        SV* const other_key = S_address_key(*other_elem);
        if (S_hv_has(seen_this, this_key) || S_hv_has(seen_other, other_key)) {
            if (*this_elem != *other_elem)
                return false;
            continue;
        }
        (void)hv_store_ent(seen_this, this_key, &VK_sv_undef, 0);
        (void)hv_store_ent(seen_other, other_key, &VK_sv_undef, 0);
        if (!S_smartmatch_pair(*other_elem, *this_elem, seen_this, seen_other))
            return false;
    }
    return true;
}

/* Compares two plain values: numerically when the right one holds a
 * number, or looks like one while the left one holds a number; else as
 * strings. The comparison ops leave their result on the stack. */
static bool S_compare_scalars(SV* left, SV* right) {
    const bool numeric = (SvFLAGS(right) & (SVf_IOK | SVf_NOK)) ||
                         ((SvFLAGS(right) & SVf_POK) && Vesk_looks_like_number(right) &&
                          (SvFLAGS(left) & (SVf_IOK | SVf_NOK)));
    I32 type = OP_SEQ;
    if (numeric)
        type = (CopHINTS(VK_curcop) & HINT_INTEGER_BIT) ? OP_I_EQ : OP_EQ;
    dSP;
    EXTEND(sp, 2);
    PUSHs(left);
    PUSHs(right);
    PUTBACK;
    (void)VK_ppaddr[type]();
    SPAGAIN;
    SV* const r = POPs;
    PUTBACK;
    return SvTRUE(r);
}

/* The smart match of the two values on top of the stack (left below,
 * right on top), leaving one result in their place. A code reference on
 * the right may give its own value as the result; every other rule gives
 * yes or no. Returns the result's truth. */
static bool S_do_smartmatch(HV* seen_this, HV* seen_other) {
    dSP;
    SV* e = TOPs;
    SV* d = sp[-1];
    if (!e)
        e = &VK_sv_undef;
    if (!d)
        d = &VK_sv_undef;
    if (SvAMAGIC(e)) {
        PUTBACK;
        SV* const r = Vesk_amagic_call(d, e, AMG_SMART, 0);
        SPAGAIN;
        if (r) {
            sp -= 1;
            SETs(r);
            PUTBACK;
            return SvTRUE(r);
        }
    }
    sp -= 2;
    PUTBACK;
    if (SvGMAGICAL(e))
        e = Vesk_sv_mortalcopy(e);
    if (SvGMAGICAL(d))
        d = Vesk_sv_mortalcopy(d);

    auto answer = [](bool yes) {
        dSP;
        XPUSHs(yes ? &VK_sv_yes : &VK_sv_no);
        PUTBACK;
        return yes;
    };

    if (!SvOK(e))
        return answer(!SvOK(d));
    if (S_is_object(e))
        Vesk_die("Smart matching a non-overloaded object breaks encapsulation");
    const bool d_object = S_is_object(d);

    if (S_is_ref_to(e, SVt_PVCV)) {
        if (!d_object && S_is_ref_to(d, SVt_PVHV)) {
            HV* const hv = (HV*)SvRV(d);
            bool all = true;
            (void)Vesk_hv_iterinit(hv);
            while (HE* he = hv_iternext(hv))
                if (!S_call_test(e, Vesk_hv_iterkeysv(he)))
                    all = false;
            return answer(all);
        }
        if (!d_object && S_is_ref_to(d, SVt_PVAV)) {
            AV* const av = (AV*)SvRV(d);
            bool all = true;
            const I32 last = Vesk_av_len(av);
            for (I32 i = 0; i <= last; i++) {
                SV** const svp = Vesk_av_fetch(av, i, 0);
                if (!S_call_test(e, svp ? *svp : nullptr))
                    all = false;
            }
            return answer(all);
        }
        ENTER;
        SAVETMPS;
        PUSHMARK(sp);
        XPUSHs(d);
        PUTBACK;
        const I32 count = Vesk_call_sv(e, G_SCALAR);
        SPAGAIN;
        SV* result = &VK_sv_no;
        bool kept = false;
        if (count > 0) {
            result = POPs;
            /* a temporary result outlives the call's cleanup, then goes
             * back to the caller's temporaries */
            if (SvTEMP(result)) {
                SvREFCNT_inc_simple_void_NN(result);
                kept = true;
            }
        }
        PUTBACK;
        FREETMPS;
        LEAVE;
        if (kept)
            (void)Vesk_sv_2mortal(result);
        SPAGAIN;
        XPUSHs(result);
        PUTBACK;
        return SvTRUE(result);
    }

    if (S_is_ref_to(e, SVt_PVHV)) {
        HV* const hv = (HV*)SvRV(e);
        if (d_object)
            return answer(S_hv_has(hv, d));
        if (!SvOK(d))
            return answer(false);
        if (S_is_ref_to(d, SVt_PVHV))
            return answer(S_hashes_match(hv, (HV*)SvRV(d)));
        if (S_is_ref_to(d, SVt_PVAV))
            return answer(S_any_element_is_key((AV*)SvRV(d), hv));
        if (S_is_ref_to(d, SVt_REGEXP))
            return answer(S_any_key_matches(hv, (REGEXP*)SvRV(d)));
        return answer(S_hv_has(hv, d));
    }

    if (S_is_ref_to(e, SVt_PVAV)) {
        AV* const av = (AV*)SvRV(e);
        const I32 last = Vesk_av_len(av);
        if (!d_object) {
            if (S_is_ref_to(d, SVt_PVHV))
                return answer(S_any_element_is_key(av, (HV*)SvRV(d)));
            if (S_is_ref_to(d, SVt_PVAV))
                return answer(S_arrays_match(av, (AV*)SvRV(d), seen_this, seen_other));
            if (S_is_ref_to(d, SVt_REGEXP))
                return answer(S_any_element_matches(av, (REGEXP*)SvRV(d)));
            if (!SvOK(d)) {
                for (I32 i = 0; i <= last; i++) {
                    SV** const svp = Vesk_av_fetch(av, i, 0);
                    if (!svp || !SvOK(*svp))
                        return answer(true);
                }
                return answer(false);
            }
        }
        for (I32 i = 0; i <= last; i++) {
            SV** const svp = Vesk_av_fetch(av, i, 0);
            if (svp && S_smartmatch_pair(d, *svp, nullptr, nullptr))
                return answer(true);
        }
        return answer(false);
    }

    if (S_is_ref_to(e, SVt_REGEXP)) {
        REGEXP* const re = (REGEXP*)SvRV(e);
        if (!d_object && S_is_ref_to(d, SVt_PVHV))
            return answer(S_any_key_matches((HV*)SvRV(d), re));
        if (!d_object && S_is_ref_to(d, SVt_PVAV))
            return answer(S_any_element_matches((AV*)SvRV(d), re));
        PMOP* const matcher = S_make_matcher(re);
        const bool yes = S_matcher_matches_sv(matcher, d);
        S_destroy_matcher(matcher);
        return answer(yes);
    }

    if (d_object && SvAMAGIC(d)) {
        SV* const r = Vesk_amagic_call(d, e, AMG_SMART, AMGf_NORIGHT);
        if (r) {
            SPAGAIN;
            XPUSHs(r);
            PUTBACK;
            return SvTRUE(r);
        }
    } else if (!SvOK(d)) {
        return answer(false);
    }
    return answer(S_compare_scalars(d, e));
}

OP* Vesk_pp_smartmatch(void) {
    (void)S_do_smartmatch(nullptr, nullptr);
    return NORMAL;
}

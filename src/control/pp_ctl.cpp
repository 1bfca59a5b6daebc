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

static void S_check_range_end(SV* sv) {
    if (!SvOK(sv))
        return;
    const NV nv = SvNOK(sv) ? SvNVX(sv) : Vesk_sv_2nv(sv);
    if (nv <= RANGE_NV_MIN)
        S_range_outside();
    if (nv > 0) {
        const UV uv = SvIOK(sv) ? SvUVX(sv) : Vesk_sv_2uv_flags(sv, 0);
        if (uv > (UV)IV_MAX || nv > RANGE_NV_LIMIT)
            S_range_outside();
    }
}

OP* Vesk_pp_enteriter(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    const U8 gimme = (U8)OP_GIMME(VK_op, Vesk_block_gimme());
    ENTER;
    SAVETMPS;
    SV** svp;
    if (VK_op->targ) {
        SV* const padsv = VK_curpad[VK_op->targ];
        if (VK_op->private_ & OPpLVAL_INTRO) {
            SvFLAGS(padsv) &= ~SVs_PADSTALE;
            Vesk_save_set_svflags(padsv, SVs_PADSTALE, SVs_PADSTALE);
        }
        Vesk_save_padsv_and_mortalize(VK_op->targ);
        svp = &VK_curpad[VK_op->targ];
    } else {
        GV* const gv = (GV*)POPs;
        svp = &GvSV(gv);
        Vesk_save_generic_svref(svp);
        *svp = Vesk_newSV(0);
    }
    ENTER;
    U8 kind = CXt_LOOP_FOR | ((VK_op->private_ & OPpITER_DEF) ? CXp_FOR_DEF : 0);
    CONTEXT_FRAME* cx = Vesk_push_frame(kind, sp, gimme);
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
    SvGETMAGIC(left);
    SvGETMAGIC(right);
    /* the frame may have moved while magic ran */
    cx = &cxstack[cxstack_ix];
    if (S_range_is_numeric(left, right)) {
        S_check_range_end(left);
        S_check_range_end(right);
        cx->cx_kind = (U8)((cx->cx_kind & ~CXTYPEMASK) | CXt_LOOP_LAZYIV);
        cx->lazyiv_cur = SvIV_nomg(left);
        cx->lazyiv_end = SvIV_nomg(right);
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
    SAVETMPS;
    ENTER;
    CONTEXT_FRAME* const cx = Vesk_push_frame(CXt_LOOP_PLAIN, sp, gimme);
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

OP* Vesk_pp_leaveloop(void) {
    dSP;
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    CONTEXT_FRAME* cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    const I32 reset = cx->reset_sp;
    PUTBACK;
    SV** const top = S_loop_results(gimme, VK_stack_base + reset, newsp, sp);
    VK_stack_sp = top;
    /* the frame's storage stays readable after the pop */
    Vesk_pop_loop_frame(&cxstack[cxstack_ix + 1]);
    VK_curpm = newpm;
    LEAVE;
    LEAVE;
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
    CONTEXT_FRAME* cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    OP* const next = cx->loop_op->lastop->next;
    const I32 reset = cx->reset_sp;
    PUTBACK;
    VK_stack_sp = S_loop_results(gimme, VK_stack_base + reset, newsp, sp);
    LEAVE;
    Vesk_pop_loop_frame(&cxstack[cxstack_ix + 1]);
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
    if (VK_scopestack_ix < inner)
        Vesk_leave_scope(VK_scopestack[VK_scopestack_ix]);
    VK_curcop = cx->saved_cop;
    return cx->next_op;
}

OP* Vesk_pp_redo(void) {
    I32 cxix = S_find_loop("redo");
    OP* redo_op = cxstack[cxix].loop_op->redoop;
    if (cxix < cxstack_ix)
        Vesk_dounwind(cxix);
    if (redo_op->type == OP_ENTER) {
        /* The block of `while (my $x = ...)` stays entered: its frame,
         * still intact above the loop's, is the innermost again. */
        cxstack_ix++;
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
        if (cx->lazyiv_cur > cx->lazyiv_end) {
            PUSHs(&VK_sv_no);
            RETURN;
        }
        PUTBACK;
        if (S_iter_var_reusable(*itersvp))
            Vesk_sv_setiv(*itersvp, cx->lazyiv_cur);
        else
            S_iter_store(itersvp, Vesk_newSViv(cx->lazyiv_cur));
        SPAGAIN;
        CONTEXT_FRAME* const c = &cxstack[cxstack_ix];
        if (c->lazyiv_cur == IV_MAX) {
            /* The range ends at the largest integer: make the next test
             * fail without the increment overflowing. */
            c->lazyiv_cur = IV_MIN + 1;
            c->lazyiv_end = IV_MIN;
        } else {
            c->lazyiv_cur++;
        }
        PUSHs(&VK_sv_yes);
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


/* ====================================================================== */
/* Returns                                                                */
/* ====================================================================== */
/* `return` leaves the innermost sub, eval or format frame from anywhere
 * inside it: the frames above it (loops, blocks) are unwound first, then
 * the results are copied down exactly as the frame's own leave op would. */

/* $@ emptied to a plain string after an eval that returned normally. */
static void S_return_clear_errsv(void) {
    SV* err = GvSVn(VK_errgv);
    if (SvREADONLY(err)) {
        SvREFCNT_dec(err);
        GvSV(VK_errgv) = Vesk_newSVpvn("", 0);
        return;
    }
    Vesk_sv_setpvn(err, "", 0);
    if (SvMAGICAL(err))
        Vesk_mg_free(err);
    SvFLAGS(err) &= ~(SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK | SVf_ROK | SVf_IVisUV | SVf_UTF8);
    SvFLAGS(err) |= SVf_POK | SVp_POK;
}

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

OP* Vesk_pp_return(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    const I32 cxix = Vesk_dopoptosub_at(cxstack, cxstack_ix);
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
    CONTEXT_FRAME* const cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    bool is_sub = false;
    bool clear_errsv = false;
    OP* const retop = cx->return_op;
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
    LEAVE;
    if (is_sub)
        Vesk_pop_sub_frame(cx);
    VK_curpm = newpm;
    if (clear_errsv)
        S_return_clear_errsv();
    return retop;
}


/* ====================================================================== */
/* eval                                                                   */
/* ====================================================================== */


/* ====================================================================== */
/* require and do FILE                                                    */
/* ====================================================================== */


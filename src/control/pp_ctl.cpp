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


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

/* ====================================================================== */
/* Entry points of subsystems still being built                           */
/* ====================================================================== */
extern "C" {
GV* Vesk_gv_add_by_type(GV* gv, svtype type) __attribute__((weak));
}

/* ====================================================================== */
/* Truth                                                                  */
/* ====================================================================== */
/* The truth test of the short-circuit and conditional ops: the cached
 * string or number decides inline, everything else goes to the slow path
 * (magic, references, overloading). */
static inline bool S_true(SV* sv) {
    if (!sv)
        return false;
    const U32 f = SvFLAGS(sv);
    if (f & SVf_POK) {
        if (!SvANY(sv))
            return false;
        const STRLEN cur = SvCUR(sv);
        return cur > 1 || (cur == 1 && *SvPVX_const(sv) != '0');
    }
    if (f & SVf_IOK)
        return SvIVX(sv) != 0;
    if (f & SVf_NOK)
        return SvNVX(sv) != 0.0;
    return Vesk_sv_2bool(sv);
}

/* ====================================================================== */
/* Statement, constant and variable ops                                   */
/* ====================================================================== */
OP* Vesk_pp_null(void) {
    return NORMAL;
}

OP* Vesk_pp_pushmark(void) {
    PUSHMARK(VK_stack_sp);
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
#ifdef GvSVn
    if (VK_op->private_ & OPpLVAL_INTRO) {
        PUTBACK;
        SV* sv = Vesk_save_scalar(gv);
        SPAGAIN;
        PUSHs(sv);
    } else {
        PUSHs(GvSVn(gv));
    }
#else
    (void)gv;
    Vesk_croak("panic: glob slots are not built yet");
#endif
    RETURN;
}

OP* Vesk_pp_padsv(void) {
    dSP;
    EXTEND(sp, 1);
    SV** padentry = &VK_curpad[VK_op->targ];
    PUSHs(*padentry);
    if (VK_op->flags & OPf_MOD) {
        PUTBACK;
        if ((VK_op->private_ & (OPpLVAL_INTRO | OPpPAD_STATE)) == OPpLVAL_INTRO)
            Vesk_save_clearsv(padentry);
        if (VK_op->private_ & OPpDEREF)
            Vesk_vivify_ref(VK_curpad[VK_op->targ], VK_op->private_ & OPpDEREF);
        SPAGAIN;
    }
    RETURN;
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

OP* Vesk_pp_nextstate(void) {
    VK_curcop = (COP*)VK_op;
    VK_tainted = false;
    VK_stack_sp = VK_stack_base + cxstack[cxstack_ix].saved_sp;
    FREETMPS;
    return NORMAL;
}

OP* Vesk_pp_unstack(void) {
    VK_tainted = false;
    VK_stack_sp = VK_stack_base + cxstack[cxstack_ix].saved_sp;
    FREETMPS;
    const I32 oldsave = VK_scopestack[VK_scopestack_ix - 1];
    if (VK_savestack_ix > oldsave)
        Vesk_leave_scope(oldsave);
    return NORMAL;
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
    SAVETMPS;
    Vesk_push_frame(CXt_BLOCK, sp, (U8)gimme);
    RETURN;
}

OP* Vesk_pp_leave(void) {
    if (VK_op->flags & OPf_SPECIAL)
        cxstack[cxstack_ix].saved_pm = VK_curpm;
    SV** newsp;
    PMOP* newpm;
    U8 frame_gimme;
    Vesk_pop_frame(&newsp, &newpm, &frame_gimme);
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
    LEAVE;
    return NORMAL;
}

OP* Vesk_pp_list(void) {
    dSP;
    const I32 mark = POPMARK;
    I32 gimme = OP_GIMME(VK_op, 0);
    if (gimme == 0)
        gimme = Vesk_dowantarray();
    if (gimme != G_ARRAY) {
        SV** base = VK_stack_base + mark;
        if (++base <= sp)
            *base = *sp;
        else
            *base = &VK_sv_undef;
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

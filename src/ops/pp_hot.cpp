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

#include <cerrno>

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

/* The depth a statement boundary resets the stack to: that of the
 * innermost frame, or the bottom when no frame is open (a chain run
 * without an enclosing block), never a read below the context array. */
static inline SV** S_frame_base(void) {
    return VK_stack_base + (cxstack_ix >= 0 ? cxstack[cxstack_ix].saved_sp : 0);
}

OP* Vesk_pp_nextstate(void) {
    VK_curcop = (COP*)VK_op;
    VK_tainted = false;
    VK_stack_sp = S_frame_base();
    FREETMPS;
    return NORMAL;
}

OP* Vesk_pp_unstack(void) {
    VK_tainted = false;
    VK_stack_sp = S_frame_base();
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

extern "C" {
/* The method call of the call-in API; a tied handle needs it. */
__attribute__((weak)) I32 Vesk_call_method(const char* methname, I32 flags) {
    Vesk_croak("panic: %s is not available", "call_method");
}
}

/* Warning categories of handle misuse. */
static constexpr U32 WARN_IO_DIRECTION = 5;
static constexpr U32 WARN_CLOSED_HANDLE = 6;
static constexpr U32 WARN_UNOPENED_HANDLE = 11;
/* Pseudo-op of the report: the handle is open only for input. */
static constexpr I32 OP_INPUT_ONLY = -1;
/* Call flag: one result in scalar context. */
static constexpr I32 CALL_SCALAR = 2;

/* The tie object of a handle tied with 'q' magic, or null. */
static SV* S_tied_handle_object(IO* io) {
    if (!io || !SvRMAGICAL((SV*)io))
        return nullptr;
    MAGIC* mg = Vesk_mg_find((SV*)io, VESK_MAGIC_tiedscalar);
    if (!mg)
        return nullptr;
    return mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV((SV*)io));
}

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

OP* Vesk_pp_print(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    SV** first = mark + 1;
    const bool stacked = (VK_op->flags & OPf_STACKED) != 0;
    GV* const gv = stacked ? (GV*)*first++ : VK_defoutgv;
    const bool say = VK_op->type == OP_SAY;
    IO* io = (gv && SvTYPE((SV*)gv) == SVt_PVGV && isGV_with_GP((SV*)gv) && GvGP(gv))
                 ? GvIOp(gv) : nullptr;

    SV* tied = S_tied_handle_object(io);
    if (!tied && !io && gv && GvGP(gv) && GvEGV(gv) && GvEGV(gv) != gv && GvGP(GvEGV(gv)))
        tied = S_tied_handle_object(GvIOp(GvEGV(gv)));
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
                if (!Vesk_do_print(*p, fp)) {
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
/* The uninitialised-value report with the variable's name; the
 * diagnostics unit supplies the full form. */
__attribute__((weak)) void Vesk_report_uninit(SV* sv) {
    (void)sv;
    const char* desc = VK_op ? OP_DESC(VK_op) : nullptr;
    Vesk_warner(S_WARN_UNINIT_CAT, "Use of uninitialized value%s%s%s", "",
                desc ? " in " : "", desc ? desc : "");
}
/* Emptying a sub and making a constant sub belong to the sub unit; they
 * are weak references, null until that unit is linked in, and other units
 * test them the same way. */
void Vesk_cv_undef(CV* cv) __attribute__((weak));
CV* Vesk_newCONSTSUB(HV* stash, const char* name, SV* sv) __attribute__((weak));
}

/* The lookup flag of Vesk_gv_fetchsv: find only, never add. */
static constexpr I32 GV_FETCH_NOADD = 16;
/* The lookup flag that creates the glob when missing. */
static constexpr I32 GV_FETCH_ADD = 1;

/* A string counts as UTF-8 unless the statement is under the bytes hint. */
static inline bool S_do_utf8(SV* sv) {
    return SvUTF8(sv) && !IN_BYTES;
}

/* Glob assignment of a sub or constant reference (`*name = \&code` or
 * `*name = \"const"` as the compiler turns a constant declaration). */
static SV* S_sassign_cv_to_gv(SV* value, SV* target) {
    SV* const referent = SvRV(value);
    const svtype rtype = SvTYPE(referent);
    const bool is_code = rtype == SVt_PVCV || rtype == SVt_PVFM;
    if (!is_code && SvTYPE(target) != SVt_PVGV && OP_GIMME(VK_op, Vesk_block_gimme()) == G_VOID) {
        /* A constant into a fresh symbol: the slot can hold the reference
         * itself, no sub needs to be built. */
        GV* gv = Vesk_gv_fetchsv(target, GV_FETCH_NOADD, SVt_PVGV);
        if (gv && SvTYPE((SV*)gv) != SVt_PVGV && !SvOK((SV*)gv)) {
            SV* slot = (SV*)gv;
            if (SvTYPE(slot) < SVt_IV)
                Vesk_sv_upgrade(slot, SVt_IV);
            SvRV_set(slot, SvREFCNT_inc(SvRV(value)));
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
            if (!Vesk_newCONSTSUB)
                Vesk_croak("panic: %s is not available", "newCONSTSUB");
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

OP* Vesk_pp_sassign(void) {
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
    if (value != target) {
        PUTBACK;
        Vesk_sv_setsv_flags(target, value, SV_OPT_ASSIGN);
        SvSETMAGIC(target);
        SPAGAIN;
    }
    SETs(target);
    RETURN;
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

OP* Vesk_pp_concat(void) {
    dSP;
    SV* right = TOPs;
    SV* left = sp[-1];
    SV* const targ = (VK_op->flags & OPf_STACKED) ? left : PAD_SV(VK_op->targ);
    PUTBACK;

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
    if (VK_op->private_ & OPpASSIGN_COMMON) {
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
    for (SSize_t lelem = firstlelem_off; lelem <= lastlelem_off;) {
        SV* const target = VK_stack_base[lelem++];
        VK_tainted = false;
        switch (SvTYPE(target)) {
        case SVt_PVAV: {
            ary = (AV*)target;
            const bool magic = SvMAGICAL(target) != 0;
            Vesk_av_clear(ary);
            if (lastrelem_off >= relem)
                Vesk_av_extend(ary, (I32)(lastrelem_off - relem));
            for (I32 i = 0; relem <= lastrelem_off; i++) {
                SV* const src = VK_stack_base[relem];
                SV* const copy = Vesk_newSV(0);
                if (src)
                    Vesk_sv_setsv_flags(copy, src, SV_OPT_ASSIGN);
                VK_stack_base[relem++] = copy;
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
        if (!Vesk_cv_undef)
            Vesk_croak("panic: %s is not available", "cv_undef");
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

/* Gives a record buffer's spare room back down to `len` bytes. */
static void S_trim_buffer(SV* sv, STRLEN len) {
    if (SvOOK(sv) || SvLEN(sv) <= len)
        return;
    SvPV_set(sv, (char*)Vesk_safesysrealloc(SvPVX(sv), len));
    SvLEN_set(sv, len);
}

/* A scalar read that found nothing leaves its target undefined. */
static void S_target_undef(SV* targ) {
    if (SvFLAGS(targ) & (SVf_READONLY | SVf_FAKE | SVf_ROK))
        Vesk_sv_force_normal_flags(targ, SV_OPT_COW_DROP_PV);
    SvOK_off(targ);
}

/* The handle's tie object when it is tied, else null. */
static SV* S_tied_io(IO* io) {
    if (!io || !SvRMAGICAL((SV*)io))
        return nullptr;
    MAGIC* const mg = Vesk_mg_find((SV*)io, VESK_MAGIC_tiedscalar);
    if (!mg)
        return nullptr;
    return mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV((SV*)io));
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

OP* Vesk_do_readline(void) {
    dSP;
    SV* const targ = (VK_op->flags & OPf_STACKED) ? POPs : PAD_SV(VK_op->targ);
    GV* const gv = VK_last_in_gv;
    IO* const io = S_real_glob((SV*)gv) ? GvIOp(gv) : nullptr;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    const bool rcat = VK_op->type == OP_RCATLINE;
    if (SV* const obj = S_tied_io(io)) {
        PUTBACK;
        return S_readline_tied(obj, targ, gimme);
    }
    VeskIO* fp = io ? IoIFP(io) : nullptr;
    if (io && !fp && (IoFLAGS(io) & IOf_ARGV)) {
        PUTBACK;
        if ((IoFLAGS(io) & IOf_START) && (IoLINES(io) = 0, Vesk_av_len(GvAVn(gv)) < 0)) {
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
        if ((!io || !(IoFLAGS(io) & IOf_START)) && Vesk_ckwarn(WARN_GLOB | (WARN_READ_CLOSED << 8)))
            Vesk_report_evil_fh(gv, io, (I32)VK_op->type);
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
                { STRLEN l; (void)SvPV_force(sv, l); }
            else
                Vesk_sv_unref_flags(sv, 0);
        } else if (isGV_with_GP(sv)) {
            { STRLEN l; (void)SvPV_force(sv, l); }
        }
        SvUPGRADE(sv, SVt_PV);
        had_buffer = SvLEN(sv) != 0;
        if (!had_buffer && !SvREADONLY(sv))
            SvGROW(sv, RECORD_BUFSIZE);
        if (rcat && SvOK(sv)) {
            { STRLEN l; (void)SvPV_force(sv, l); }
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
        if (!(IoFLAGS(io) & IOf_TRUSTED))
            VK_tainted = true;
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
    if (SV* const obj = S_tied_io(io)) {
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


/* ====================================================================== */
/* Arithmetic and comparison                                              */
/* ====================================================================== */


/* ====================================================================== */
/* Sub calls                                                              */
/* ====================================================================== */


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
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags) __attribute__((weak));
/* Non-zero once any package has overloading. */
extern U32 VK_amagic_generation;
}

/* Overload slots and the call flags the pattern builder uses. */
static constexpr int AMG_QR_SLOT = 67;
static constexpr int AMG_CONCAT_SLOT = 63;
static constexpr int AMGf_ASSIGN_FLAG = 4;
static constexpr int AMGf_UNARY_FLAG = 8;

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
        if ((RX_BODY(rx)->extflags & RXf_USE_INTUIT) &&
            (SvUTF8(targ) && !IN_BYTES) == (SvUTF8((SV*)rx) != 0)) {
            VK_reg_state.subject_start = truebase;
            s = RX_BODY(rx)->engine->intuit(rx, targ, s, strend, r_flags, nullptr);
            if (!s)
                break;
        }
        if (!RX_BODY(rx)->engine->exec(rx, s, strend, truebase, minmatch, targ, (void*)gpos,
                                       r_flags))
            break;
        VK_curpm = pm;
        if (dynpm->pmflags & PMf_ONCE)
            dynpm->pmflags |= PMf_USED;

        if (rxtainted)
            RX_BODY(rx)->extflags |= RXf_TAINTED_SEEN;
        if (RX_BODY(rx)->extflags & RXf_TAINTED_SEEN)
            VK_tainted = true;
        offs = RX_OFFS(rx);
        const char* const subbeg = RX_BODY(rx)->subbeg ? RX_BODY(rx)->subbeg : truebase;
        const I32 sublen = RX_BODY(rx)->subbeg ? RX_BODY(rx)->sublen : (I32)len;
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
                    if (offs[i].end < 0 || offs[i].start < 0 || plen < 0 ||
                        offs[i].end > sublen)
                        Vesk_die("panic: pp_match start/end pointers");
                    const char* const p = subbeg + offs[i].start;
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
    if (!Vesk_amagic_call || !SvAMAGIC(part))
        return part;
    SV* const r = Vesk_amagic_call(part, &VK_sv_undef, AMG_QR_SLOT, AMGf_UNARY_FLAG);
    if (!r)
        return part;
    SV* const referent = SvROK(r) ? SvRV(r) : r;
    if (SvTYPE(referent) != SVt_REGEXP)
        Vesk_croak("Overloaded qr did not return a REGEXP");
    return referent;
}

/* The engine a new pattern compiles with when the op had none: the
 * address stored under "regcomp" in the statement's hints. */
static const regexp_engine* S_hinted_engine(void) {
    if (!VK_curcop || !VK_curcop->hints_hash)
        return nullptr;
    SV* const e = Vesk_refcounted_he_fetch(VK_curcop->hints_hash, nullptr, "regcomp", 7, 0, 0);
    if (e && e != &VK_sv_placeholder && (SvFLAGS(e) & SVf_IOK) && SvIVX(e))
        return (const regexp_engine*)SvIVX(e);
    return nullptr;
}

/* Hint bit: the statement sets the array base ("$[" in its hints chain). */
static constexpr U32 HINT_ARYBASE_BIT = 0x10;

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
            if (Vesk_amagic_call && (SvAMAGIC(tmpstr) || SvAMAGIC(part))) {
                SV* const r = Vesk_amagic_call(tmpstr, part, AMG_CONCAT_SLOT, AMGf_ASSIGN_FLAG);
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
        if (SvOK(tmpstr) || SvPOKp(tmpstr))
            t = SvPV(tmpstr, len);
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
            if (VK_curcop->hints & HINT_ARYBASE_BIT)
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
 * per group 0 to n; dies rather than wrap. */
static size_t S_rxres_words(U32 nparens) {
    const size_t pairs = (size_t)nparens + 1;
    if (pairs > ((size_t)I32_MAX - 4) / 2)
        Vesk_croak("%s", "panic: memory wrap");
    return 4 + 2 * pairs;
}

void Vesk_rxres_save(void** rsp, REGEXP* rx) {
    UV* p = (UV*)*rsp;
    const U32 nparens = RX_BODY(rx)->paren_count;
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
        U32 r_flags = (RX_BODY(rx)->paren_count || SvTEMP(targ) || VK_sawampersand ||
                       (RX_BODY(rx)->extflags & (RXf_EVAL_SEEN | RXf_PMf_KEEPCOPY)))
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
        SV* const dstr = Vesk_newSVpvn(m, (STRLEN)(s - m));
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
            if ((RX_BODY(rx)->extflags & RXf_COPY_DONE) && RX_BODY(rx)->subbeg != orig) {
                m = s;
                s = orig;
                orig = RX_BODY(rx)->subbeg;
                s = orig + (m - s);
                strend = s + (strend - m);
            }
            const paren_pair* const offs = RX_OFFS(rx);
            m = offs[0].start + orig;
            if (doutf8 && !SvUTF8(dstr))
                S_cat_upgraded(dstr, s, (STRLEN)(m - s));
            else
                Vesk_sv_catpvn_flags(dstr, s, (STRLEN)(m - s), 0);
            s = offs[0].end + orig;
            if (clen)
                Vesk_sv_catpvn_flags(dstr, c, clen, 0);
            if (once)
                break;
        } while (RX_BODY(rx)->engine->exec(rx, s, strend, orig, s == m, targ, nullptr, r_flags));
        if (doutf8 && !(SvUTF8(targ) && !IN_BYTES))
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
    if ((RX_BODY(rx)->extflags & RXf_COPY_DONE) && RX_BODY(rx)->subbeg != orig) {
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
    if (old != rx)
        SvREFCNT_inc((SV*)rx);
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


/* ====================================================================== */
/* Variables and element access                                           */
/* ====================================================================== */


/* ====================================================================== */
/* Arithmetic and comparison                                              */
/* ====================================================================== */


/* ====================================================================== */
/* Sub calls                                                              */
/* ====================================================================== */


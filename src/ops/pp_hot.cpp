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


/* ====================================================================== */
/* Variables and element access                                           */
/* ====================================================================== */


/* ====================================================================== */
/* Arithmetic and comparison                                              */
/* ====================================================================== */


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
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags) __attribute__((weak));
void Vesk_get_db_sub(SV** svp, CV* cv) __attribute__((weak));
extern GV* VK_DBsub;
/* The statement of a debugged call site, handed to a compiled function. */
VK_EXPORT COP* VK_curcopdb = nullptr;
}

/* Overload slot of code dereference; a unary call without right operand. */
static constexpr int CALL_AMG_CODE_DEREF = 5;
static constexpr int CALL_AMG_UNARY = 9;
/* The depth at which a recursing sub is reported, once. */
static constexpr I32 DEEP_RECURSION_DEPTH = 100;
/* Warning category of deep recursion. */
static constexpr U32 WARN_RECURSION = 18;
/* Debugger bit: sub calls are routed through DB::sub. */
static constexpr U32 VESKDB_CALLS = 0x01;
/* The call's lvalue bits kept in the frame. */
static constexpr U8 ENTERSUB_LVAL_BITS = OPpLVAL_INTRO | OPpENTERSUB_INARGS;
/* A strict-refs message shows at most this many bytes of the name. */
static constexpr int CALL_NAME_SHOWN = 32;

VK_NORETURN static void S_not_a_code_ref(void) {
    Vesk_die("Not a CODE reference");
}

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
    while (SvAMAGIC(sv) && Vesk_amagic_call) {
        SV* const r = Vesk_amagic_call(sv, &VK_sv_undef, CALL_AMG_CODE_DEREF, CALL_AMG_UNARY);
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

/* A code value without a body: the glob's current sub, or AUTOLOAD, or an
 * error naming the sub. */
static CV* S_call_find_body(CV* cv) {
    while (!CvROOT(cv) && !CvXSUB(cv)) {
        GV* const gv = CvGV(cv);
        if (CvANON(cv) || !gv)
            Vesk_die("Undefined subroutine called");
        CV* repl = GvGP(gv) ? GvCV(gv) : nullptr;
        if (!repl || repl == cv) {
            GV* const autogv = Vesk_gv_autoload4(GvSTASH(gv), GvNAME(gv), GvNAMELEN(gv), false);
            if (!autogv) {
                SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
                Vesk_gv_efullname4(name, gv, nullptr, true);
                Vesk_die("Undefined subroutine &%-p called", (void*)name);
            }
            repl = GvCV(autogv);
        }
        if (!repl)
            S_not_a_code_ref();
        cv = repl;
    }
    return cv;
}

/* A call compiled under the debugger runs DB::sub (or DB::lsub for an
 * lvalue sub) in place of the sub itself. */
static CV* S_call_through_debugger(CV* cv) {
    if (Vesk_get_db_sub)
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
static void S_args_make_room(AV* av, SSize_t items) {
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

OP* Vesk_pp_entersub(void) {
    dSP;
    SV* const sv = POPs;
    const bool hasargs = (VK_op->flags & OPf_STACKED) != 0;
    CV* cv = nullptr;
    if (VK_UNLIKELY(!sv))
        S_not_a_code_ref();
    PUTBACK;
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
                GV* const g = gv ? gv : (GV*)sv;
                GV* const autogv =
                    Vesk_gv_autoload4(GvSTASH(g), GvNAME(g), GvNAMELEN(g), false);
                if (!autogv) {
                    SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
                    Vesk_gv_efullname4(name, g, nullptr, true);
                    Vesk_die("Undefined subroutine &%-p called", (void*)name);
                }
                cv = GvCV(autogv);
                if (!cv)
                    S_not_a_code_ref();
                goto have_scope;
            }
        }
        break;
    case SVt_PVAV:
    case SVt_PVHV:
        S_not_a_code_ref();
    default:
        if (sv == &VK_sv_yes) {
            /* the placeholder a missing `import` leaves: nothing to call */
            if (hasargs)
                VK_stack_sp = VK_stack_base + POPMARK;
            return NORMAL;
        }
        cv = S_call_by_name(sv);
        break;
    }
    ENTER;
    SAVETMPS;
have_scope:
    if (VK_UNLIKELY(!CvROOT(cv) && !CvXSUB(cv)))
        cv = S_call_find_body(cv);

    I32 gimme = OP_GIMME(VK_op, 0);
    if (!gimme)
        gimme = Vesk_block_gimme();

    if (VK_UNLIKELY(VK_op->private_ & OPpENTERSUB_DB) && VK_DBsub && GvGP(VK_DBsub) &&
        GvCV(VK_DBsub) && !(CvFLAGS(cv) & CVf_NODEBUG))
        cv = S_call_through_debugger(cv);

    if (CvISXSUB(cv))
        return S_call_xsub(cv, gimme, hasargs);

    SPAGAIN;
    SV** const mark = VK_stack_base + POPMARK;
    const SSize_t items = sp - mark;
    CONTEXT_FRAME* const cx = Vesk_push_frame(CXt_SUB, mark, (U8)gimme);
    cx->code = cv;
    cx->saved_depth = CvDEPTH(cv);
    if (hasargs)
        cx->cx_kind |= CXp_HASARGS;
    if (!CvDEPTH(cv)) {
        /* the frame's own reference, and one the scope gives back */
        SvREFCNT_inc(cv);
        SvREFCNT_inc(cv);
        SAVEFREESV(cv);
    }
    cx->cx_private = (U16)(VK_op->private_ & ENTERSUB_LVAL_BITS);
    cx->return_op = VK_op->next;

    AV* const padlist = (AV*)CvPADLIST(cv);
    const I32 depth = ++CvDEPTH(cv);
    if (depth >= 2) {
        PUTBACK;
        Vesk_pad_push((PADLIST*)padlist, depth);
        SPAGAIN;
    }
    Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
    VK_comppad = PADLIST_PAD(padlist, depth);
    VK_curpad = AvARRAY(VK_comppad);

    if (hasargs) {
        AV* const av = (AV*)VK_curpad[0];
        if (VK_UNLIKELY(AvREAL(av))) {
            Vesk_av_clear(av);
            AvREIFY_only(av);
        }
        cx->saved_args = GvAV(VK_defgv);
        GvAV(VK_defgv) = (AV*)SvREFCNT_inc(av);
        cx->saved_pad = VK_comppad;
        cx->args = av;
        S_args_make_room(av, items);
        SV** const dst = AvARRAY(av);
        for (SSize_t i = 0; i < items; i++) {
            SV* const arg = mark[1 + i];
            if (arg)
                SvTEMP_off(arg);
            dst[i] = arg;
        }
        AvFILLp(av) = items - 1;
    }
    VK_stack_sp = mark;
    if (VK_UNLIKELY(depth == DEEP_RECURSION_DEPTH) && Vesk_ckwarn(WARN_RECURSION) &&
        !((VK_veskdb & VESKDB_CALLS) && VK_DBsub && GvGP(VK_DBsub) && cv == GvCV(VK_DBsub)))
        Vesk_sub_crush_depth(cv);
    return CvSTART(cv);
}

/* The frame, still on the context stack while results are copied (a copy
 * may run magic that looks at it); the caller pops it afterwards. */
static CONTEXT_FRAME* S_sub_frame_for_return(SV*** newsp, PMOP** newpm, U8* gimme) {
    CONTEXT_FRAME* const cx = Vesk_pop_frame(newsp, newpm, gimme);
    cxstack_ix++;
    VK_tainted = false;
    return cx;
}

/* The one scalar result of a sub, left at `mark`. A recursing sub's
 * temporaries are freed here, before its scope goes, so the result is
 * protected across that cleanup. */
static void S_sub_scalar_result(CONTEXT_FRAME* cx, SV** mark, SV** sp) {
    if (mark > sp) {
        *mark = &VK_sv_undef;
        return;
    }
    SV* const top = *sp;
    if (CvDEPTH(cx->code) > 1) {
        const bool was_temp = SvTEMP(top) != 0;
        SvREFCNT_inc(top);
        FREETMPS;
        if (was_temp) {
            *mark = Vesk_sv_2mortal(top);
        } else {
            *mark = Vesk_sv_mortalcopy(top);
            SvREFCNT_dec(top);
        }
    } else {
        *mark = SvTEMP(top) ? top : Vesk_sv_mortalcopy(top);
    }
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

/* The end of a call: the body's scope (its lexicals, the caller's pad
 * back), then the frame itself (`@_` and DEPTH back). */
static OP* S_sub_release(CONTEXT_FRAME* cx, PMOP* newpm) {
    LEAVE;
    cxstack_ix--;
    Vesk_pop_sub_frame(cx);
    VK_curpm = newpm;
    return cx->return_op;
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
        S_sub_list_results(mark, sp);
    }
    PUTBACK;
    return S_sub_release(cx, newpm);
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


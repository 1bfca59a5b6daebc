/* ListUtil.cpp: the compiled functions of List::Util (min, max, sum,
 * minstr, maxstr, reduce, first, shuffle) and Scalar::Util (blessed,
 * reftype, refaddr, looks_like_number, dualvar, weaken, isweak, readonly,
 * tainted, isvstring, set_prototype), one library for both packages.
 *
 * reduce and first run their block once per element through a multicall
 * frame: one sub frame flagged CXp_MULTICALL on a stack level of its own,
 * set up once per call; each element only re-runs the block's ops, whose
 * final sub exit meets the flag and stops the run loop. Everything the
 * frame changes (temporaries floor, current op, $a/$b/$_, pad, stack
 * level, frame, must-catch flag, block depth) goes back at tear-down,
 * either by the tear-down itself or by the scope it closes; a block that
 * dies unwinds the frame like any sub frame, and the two references taken
 * on the block at depth 0 are dropped one by the frame's pop and one by
 * the scope's exit on either path. */
#include <cstdlib>
#include "extsupport.h"

static constexpr const char* XS_VERSION = "1.22";
static constexpr const char* XS_FILE = "ListUtil.c";

/* The private bits of the calling op a multicall frame keeps: the
 * lvalue-introduction and in-arguments bits. */
static constexpr U16 MULTICALL_PRIVATE_MASK = 0x84;

/* ====================================================================== */
/* Numbers                                                                */
/* ====================================================================== */

/* The numeric value min, max and sum work with: a valid integer form
 * (unsigned when so marked), else a valid double, else the interpreter's
 * conversion (get-magic and overloaded numification included). */
static inline NV S_value(SV* sv) {
    if (SvIOK(sv))
        return SvIOK_UV(sv) ? (NV)SvUVX(sv) : (NV)SvIVX(sv);
    if (SvNOK(sv))
        return SvNVX(sv);
    return Vesk_sv_2nv(sv);
}

static inline bool S_overloaded(SV* sv) {
    return SvAMAGIC(sv);
}

/* min (index 0) and max (index 1): the chosen element itself. min keeps
 * the first of equal elements, max the last. */
XS(XS_List__Util_min) {
    dXSARGS;
    const I32 ix = CvXSUBANY(cv).any_i32;
    if (!items)
        XSRETURN_UNDEF;
    SV* choice = ST(0);
    bool magic = S_overloaded(choice);
    NV value = magic ? 0 : S_value(choice);
    for (I32 i = 1; i < items; i++) {
        SV* const arg = ST(i);
        SV* answer = nullptr;
        if ((magic || S_overloaded(arg)) &&
            (answer = Vesk_amagic_call(choice, arg, AMG_GT, 0)) != nullptr) {
            if (SvTRUE(answer) ? !ix : ix) {
                choice = arg;
                magic = S_overloaded(choice);
                if (!magic)
                    value = S_value(choice);
            }
            continue;
        }
        const NV v = S_value(arg);
        if (magic) {
            value = S_value(choice);
            magic = false;
        }
        if (v < value ? !ix : ix) {
            choice = arg;
            value = v;
        }
    }
    ST(0) = choice;
    XSRETURN(1);
}

/* sum: a double total while no operand overloads; from the first one
 * that does, a value total run through the addition overload. */
XS(XS_List__Util_sum) {
    dXSARGS;
    if (!items)
        XSRETURN_UNDEF;
    SV* total = nullptr;
    NV value = 0;
    if (S_overloaded(ST(0))) {
        total = Vesk_sv_newmortal();
        Vesk_sv_setsv_flags(total, ST(0), SV_OPT_ASSIGN);
    } else {
        value = S_value(ST(0));
    }
    for (I32 i = 1; i < items; i++) {
        SV* const arg = ST(i);
        if (!total && S_overloaded(arg)) {
            total = Vesk_sv_newmortal();
            Vesk_sv_setnv(total, value);
        }
        if (!total) {
            value += S_value(arg);
            continue;
        }
        if (SV* const r = Vesk_amagic_call(total, arg, AMG_ADD, AMGf_ASSIGN)) {
            total = r;
        } else {
            value = S_value(total) + S_value(arg);
            total = nullptr;
        }
    }
    if (!total) {
        total = Vesk_sv_newmortal();
        Vesk_sv_setnv(total, value);
    }
    ST(0) = total;
    XSRETURN(1);
}

/* minstr (index 2) and maxstr (index 0): an argument replaces the choice
 * when the choice compares as index - 1 with it, so ties keep the
 * earlier element. */
XS(XS_List__Util_minstr) {
    dXSARGS;
    const I32 want = CvXSUBANY(cv).any_i32 - 1;
    if (!items)
        XSRETURN_UNDEF;
    SV* choice = ST(0);
    for (I32 i = 1; i < items; i++) {
        if (Vesk_sv_cmp(choice, ST(i)) == want)
            choice = ST(i);
    }
    ST(0) = choice;
    XSRETURN(1);
}

/* ====================================================================== */
/* The multicall frame                                                    */
/* ====================================================================== */

struct multicall {
    CV*  cv;
    OP*  start;
    bool oldcatch;
};

static void S_multicall_push(multicall* mc, SV* block) {
    HV* stash = nullptr;
    GV* gv = nullptr;
    CV* const cv = Vesk_sv_2cv(block, &stash, &gv, 0);
    if (!cv)
        Vesk_croak("Not a subroutine reference");
    mc->cv = cv;

    ENTER;
    mc->oldcatch = CATCH_GET;
    SAVETMPS;
    Vesk_save_op();
    CATCH_SET(true);

    /* A level of its own: the caller's arguments stay where they are
     * (the current stack records its depth up to the last of them). */
    Vesk_push_stack_level(VESKSI_SORT);

    CONTEXT_FRAME* const cx = Vesk_push_frame(CXt_SUB | CXp_MULTICALL, VK_stack_sp, G_SCALAR);
    cx->cx_private = (U16)(VK_op->private_ & MULTICALL_PRIVATE_MASK);
    cx->return_op = nullptr;
    cx->code = cv;
    cx->saved_depth = CvDEPTH(cv);
    cx->args = nullptr;
    cx->saved_args = nullptr;
    cx->saved_pad = nullptr;
    if (!CvDEPTH(cv)) {
        SvREFCNT_inc_simple_void_NN(cv);
        SvREFCNT_inc_simple_void_NN(cv);
        SAVEFREESV(cv);
    }

    PADLIST* const padlist = CvPADLIST(cv);
    const I32 depth = ++CvDEPTH(cv);
    if (depth >= 2)
        Vesk_pad_push(padlist, depth);
    Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
    VK_comppad = PADLIST_PAD(padlist, depth);
    VK_curpad = AvARRAY(VK_comppad);
    mc->start = CvSTART(cv);
}

/* Runs the block once; its result is the value on top of the stack. */
static inline SV* S_multicall_run(const multicall* mc) {
    VK_stack_sp = VK_stack_base;
    VK_op = mc->start;
    VK_runops();
    return *VK_stack_sp;
}

static void S_multicall_pop(const multicall* mc) {
    if (!--CvDEPTH(mc->cv))
        SvREFCNT_dec(mc->cv);
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    (void)Vesk_pop_frame(&newsp, &newpm, &gimme);
    VK_curpm = newpm;
    Vesk_pop_stack_level();
    CATCH_SET(mc->oldcatch);
    LEAVE;
}

/* reduce: $a holds the accumulator, $b each further element in turn. */
XS(XS_List__Util_reduce) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "block, ...");
    if (items <= 1)
        XSRETURN_UNDEF;
    SV* const acc = Vesk_sv_newmortal();
    SV** const args = &ST(0);   /* the caller's level, untouched meanwhile */
    multicall mc;
    S_multicall_push(&mc, args[0]);
    GV* const agv = Vesk_gv_fetchpv("a", GVFETCH_ADD, SVt_PV);
    GV* const bgv = Vesk_gv_fetchpv("b", GVFETCH_ADD, SVt_PV);
    Vesk_save_sptr(&GvSV(agv));
    Vesk_save_sptr(&GvSV(bgv));
    GvSV(agv) = acc;
    if (acc != args[1])
        Vesk_sv_setsv_flags(acc, args[1], SV_OPT_ASSIGN);
    for (I32 i = 2; i < items; i++) {
        GvSV(bgv) = args[i];
        SV* const r = S_multicall_run(&mc);
        if (r != acc)
            Vesk_sv_setsv_flags(acc, r, SV_OPT_ASSIGN);
    }
    S_multicall_pop(&mc);
    ST(0) = acc;
    XSRETURN(1);
}

/* first: $_ aliased to each element until the block is true. */
XS(XS_List__Util_first) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "block, ...");
    if (items <= 1)
        XSRETURN_UNDEF;
    SV** const args = &ST(0);
    multicall mc;
    S_multicall_push(&mc, args[0]);
    Vesk_save_sptr(&GvSV(VK_defgv));
    for (I32 i = 1; i < items; i++) {
        GvSV(VK_defgv) = args[i];
        SV* const r = S_multicall_run(&mc);
        if (r && SvTRUE(r)) {
            S_multicall_pop(&mc);
            ST(0) = args[i];
            XSRETURN(1);
        }
    }
    S_multicall_pop(&mc);
    XSRETURN_UNDEF;
}

/* shuffle: a Fisher-Yates walk from the top with the generator rand uses,
 * seeded here when nothing has seeded it yet. */
XS(XS_List__Util_shuffle) {
    dXSARGS;
    if (!VK_srand_called) {
        srand48((long)(U32)Vesk_seed());
        VK_srand_called = true;
    }
    for (I32 n = items; n > 1;) {
        const I32 swap = (I32)(drand48() * (double)(n--));
        SV* const tmp = ST(swap);
        ST(swap) = ST(n);
        ST(n) = tmp;
    }
    XSRETURN(items);
}

/* ====================================================================== */
/* Scalar::Util                                                           */
/* ====================================================================== */

XS(XS_Scalar__Util_dualvar) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "num, str");
    SV* const num = ST(0);
    SV* const str = ST(1);
    STRLEN len;
    const char* const ptr = SvPV(str, len);
    SV* const r = Vesk_sv_newmortal();
    SvUPGRADE(r, SVt_PVNV);
    Vesk_sv_setpvn(r, ptr, len);
    if (SvUTF8(str))
        SvUTF8_on(r);
    if (SvNOK(num) || SvPOK(num) || SvMAGICAL(num)) {
        SvNV_set(r, SvNV(num));
        SvNOK_on(r);
    } else if (SvIOK_UV(num)) {
        SvUV_set(r, SvUVX(num));
        SvIOK_on(r);
        SvIsUV_on(r);
    } else {
        SvIV_set(r, SvIV(num));
        SvIOK_on(r);
    }
    if (VK_tainting && ((SvMAGICAL(num) && Vesk_sv_tainted(num)) ||
                        (SvMAGICAL(str) && Vesk_sv_tainted(str))))
        Vesk_sv_magic(r, nullptr, VESK_MAGIC_taint, nullptr, 0);
    ST(0) = r;
    XSRETURN(1);
}

/* The one argument of a value inspection, after its get-magic for the
 * functions that look through magic. */
static SV* S_sv_arg(CV* cv, I32 ax, I32 items, bool getmagic) {
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    SV* const sv = ST(0);
    if (getmagic && SvMAGICAL(sv))
        Vesk_mg_get(sv);
    return sv;
}

static void S_return_text(I32 ax, const char* text) {
    dXSTARG;
    Vesk_sv_setpv(TARG, text);
    SvSETMAGIC(TARG);
    ST(0) = TARG;
}

XS(XS_Scalar__Util_blessed) {
    dXSARGS;
    SV* const sv = S_sv_arg(cv, ax, items, true);
    if (!Vesk_sv_isobject(sv))
        XSRETURN_UNDEF;
    S_return_text(ax, Vesk_sv_reftype(SvRV(sv), 1));
    XSRETURN(1);
}

XS(XS_Scalar__Util_reftype) {
    dXSARGS;
    SV* const sv = S_sv_arg(cv, ax, items, true);
    if (!SvROK(sv))
        XSRETURN_UNDEF;
    S_return_text(ax, Vesk_sv_reftype(SvRV(sv), 0));
    XSRETURN(1);
}

static void S_return_integer(I32 ax, IV iv, bool is_unsigned) {
    dXSTARG;
    if (is_unsigned)
        Vesk_sv_setuv(TARG, (UV)iv);
    else
        Vesk_sv_setiv(TARG, iv);
    SvSETMAGIC(TARG);
    ST(0) = TARG;
}

XS(XS_Scalar__Util_refaddr) {
    dXSARGS;
    SV* const sv = S_sv_arg(cv, ax, items, true);
    if (!SvROK(sv))
        XSRETURN_UNDEF;
    S_return_integer(ax, (IV)(UV)(uintptr_t)SvRV(sv), true);
    XSRETURN(1);
}

XS(XS_Scalar__Util_weaken) {
    dXSARGS;
    (void)Vesk_sv_rvweaken(S_sv_arg(cv, ax, items, false));
    XSRETURN_EMPTY;
}

XS(XS_Scalar__Util_isweak) {
    dXSARGS;
    ST(0) = SvWEAKREF(S_sv_arg(cv, ax, items, false)) ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

XS(XS_Scalar__Util_readonly) {
    dXSARGS;
    S_return_integer(ax, (IV)SvREADONLY(S_sv_arg(cv, ax, items, false)), false);
    XSRETURN(1);
}

XS(XS_Scalar__Util_tainted) {
    dXSARGS;
    SV* const sv = S_sv_arg(cv, ax, items, false);
    S_return_integer(ax, SvMAGICAL(sv) && Vesk_sv_tainted(sv) ? 1 : 0, false);
    XSRETURN(1);
}

XS(XS_Scalar__Util_isvstring) {
    dXSARGS;
    SV* const sv = S_sv_arg(cv, ax, items, false);
    const bool v = SvMAGICAL(sv) && Vesk_mg_find(sv, VESK_MAGIC_vstring);
    ST(0) = v ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

XS(XS_Scalar__Util_looks_like_number) {
    dXSARGS;
    SV* sv = S_sv_arg(cv, ax, items, false);
    SV* numified = nullptr;
    if (SvAMAGIC(sv) &&
        (numified = Vesk_amagic_call(sv, &VK_sv_undef, AMG_NUMER, AMGf_NORIGHT | AMGf_UNARY)))
        sv = numified;
    else if (SvGMAGICAL(sv))
        Vesk_mg_get(sv);
    S_return_integer(ax, Vesk_looks_like_number(sv), false);
    XSRETURN(1);
}

XS(XS_Scalar__Util_set_prototype) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "subref, proto");
    SV* const code = ST(0);
    SV* const proto = ST(1);
    if (!SvROK(code))
        Vesk_croak("set_prototype: not a reference");
    SV* const target = SvRV(code);
    if (SvTYPE(target) != SVt_PVCV)
        Vesk_croak("set_prototype: not a subroutine reference");
    if (SvPOK(proto))
        Vesk_sv_setpvn(target, SvPVX(proto), SvCUR(proto));
    else
        SvPOK_off(target);
    XSRETURN(1);
}

/* ====================================================================== */
/* Boot                                                                   */
/* ====================================================================== */

/* One row per script name; a body serving two names tells them apart by
 * the alias index stored in the code value. */
static const xs_alias S_functions[] = {
    {"List::Util::max", XS_List__Util_min, "@", 1},
    {"List::Util::min", XS_List__Util_min, "@", 0},
    {"List::Util::sum", XS_List__Util_sum, "@", 0},
    {"List::Util::minstr", XS_List__Util_minstr, "@", 2},
    {"List::Util::maxstr", XS_List__Util_minstr, "@", 0},
    {"List::Util::reduce", XS_List__Util_reduce, "&@", 0},
    {"List::Util::first", XS_List__Util_first, "&@", 0},
    {"List::Util::shuffle", XS_List__Util_shuffle, "@", 0},
    {"Scalar::Util::dualvar", XS_Scalar__Util_dualvar, "$$", 0},
    {"Scalar::Util::blessed", XS_Scalar__Util_blessed, "$", 0},
    {"Scalar::Util::reftype", XS_Scalar__Util_reftype, "$", 0},
    {"Scalar::Util::refaddr", XS_Scalar__Util_refaddr, "$", 0},
    {"Scalar::Util::weaken", XS_Scalar__Util_weaken, "$", 0},
    {"Scalar::Util::isweak", XS_Scalar__Util_isweak, "$", 0},
    {"Scalar::Util::readonly", XS_Scalar__Util_readonly, "$", 0},
    {"Scalar::Util::tainted", XS_Scalar__Util_tainted, "$", 0},
    {"Scalar::Util::isvstring", XS_Scalar__Util_isvstring, "$", 0},
    {"Scalar::Util::looks_like_number", XS_Scalar__Util_looks_like_number, "$", 0},
    {"Scalar::Util::set_prototype", XS_Scalar__Util_set_prototype, "&$", 0},
    {nullptr, nullptr, nullptr, 0},
};

extern "C" VK_EXPORT void boot_List__Util(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    ext_register_aliases(S_functions, XS_FILE);
    /* Tells script code that reduce and first run through a real
     * multicall frame. */
    GV* const rmc = Vesk_gv_fetchpv("List::Util::REAL_MULTICALL", GVFETCH_ADD | GVFETCH_ADDMULTI,
                                    SVt_PV);
    Vesk_sv_setsv_flags(GvSVn(rmc), &VK_sv_yes, SV_OPT_ASSIGN);
    Vesk_xs_boot_epilog(ax);
}

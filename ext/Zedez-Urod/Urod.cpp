/* Urod.cpp: a look at the interpreter's own data from a script. Values
 * and the main program are dumped to standard error with the
 * interpreter's dumper, reference counts are read and changed, the pads
 * of every compiled sub are surveyed, and the run loop can be switched
 * to its debugging variant. */
#include "extsupport.h"

#include "dump.h"

static constexpr const char* XS_VERSION = "1.04";
/* The indentation per level of the dumps made here. */
static constexpr I32 DUMP_INDENT = 2;
/* The bytes an argument array takes per allocated slot in the survey. */
static constexpr I32 ARGS_SLOT_BYTES = 8;
static const char NO_MSTATS[] = "Cannot report mstats without Vesk malloc";

XS(XS_Zedez__Urod_mstat) {
    dXSARGS;
    if (items > 1)
        Vesk_croak_xs_usage(cv, "str=\"Zedez::Urod::mstat: \"");
    const char* const str = items ? SvPV_nolen(ST(0)) : "Zedez::Urod::mstat: ";
    VeskIO_printf(Vesk_VeskIO_stderr(), "%s: vesk not compiled with MYMALLOC\n", str);
    XSRETURN_EMPTY;
}

/* The three statistics entry points of the interpreter's own allocator,
 * which this one is built without. */
XS(XS_Zedez__Urod_fill_mstats) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "sv, level= 0");
    Vesk_croak("%s", NO_MSTATS);
}

XS(XS_Zedez__Urod_mstats_fillhash) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "sv, level= 0");
    Vesk_croak("%s", NO_MSTATS);
}

XS(XS_Zedez__Urod_mstats2hash) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "sv, rv, level= 0");
    Vesk_croak("%s", NO_MSTATS);
}

/* The dump settings a script leaves in the package's variables. */
struct dump_limits {
    bool   dump_ops;
    STRLEN pv_limit;
};

static dump_limits S_dump_limits(void) {
    dump_limits limits{false, 0};
    if (SV* const ops = Vesk_get_sv("Zedez::Urod::dump_ops", 0))
        limits.dump_ops = SvTRUE(ops);
    if (SV* const lim = Vesk_get_sv("Zedez::Urod::pv_limit", 0); lim && SvOK(lim)) {
        const IV n = SvIV(lim);
        limits.pv_limit = n > 0 ? (STRLEN)n : 0;
    }
    return limits;
}

static void S_dump(SV* sv, I32 maxnest, const dump_limits& limits) {
    const I32 old_indent = VK_dumpindent;
    VK_dumpindent = DUMP_INDENT;
    Vesk_do_sv_dump(0, Vesk_VeskIO_stderr(), sv, 0, maxnest, limits.dump_ops, limits.pv_limit);
    VK_dumpindent = old_indent;
}

XS(XS_Zedez__Urod_Dump) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "sv, lim=4");
    const I32 lim = items > 1 ? (I32)SvIV(ST(1)) : 4;
    S_dump(ST(0), lim, S_dump_limits());
    XSRETURN_EMPTY;
}

XS(XS_Zedez__Urod_DumpArray) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "lim, ...");
    const I32 lim = (I32)SvIV(ST(0));
    const dump_limits limits = S_dump_limits();
    for (I32 i = 1; i < items; i++) {
        VeskIO_printf(Vesk_VeskIO_stderr(), "Elt No. %ld  0x%lx\n", (long)(i - 1),
                      (unsigned long)(uintptr_t)ST(i));
        S_dump(ST(i), lim, limits);
    }
    XSRETURN_EMPTY;
}

XS(XS_Zedez__Urod_DumpProg) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    Vesk_warn("dumpindent is %d", (int)VK_dumpindent);
    if (VK_main_root)
        Vesk_op_dump(VK_main_root);
    XSRETURN_EMPTY;
}

XS(XS_Zedez__Urod_SvREFCNT) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    EXT_RETURN_IV(SvREFCNT(ST(0)));
}

XS(XS_Zedez__Urod_SvREFCNT_inc) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    SvREFCNT_inc(ST(0));
    XSRETURN(1);
}

/* The argument after one reference is let go; undef when that was the
 * last, since the value is gone. */
XS(XS_Zedez__Urod_SvREFCNT_dec) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    SV* const sv = ST(0);
    const bool last = SvREFCNT(sv) <= 1;
    Vesk_sv_free(sv);
    if (last)
        ST(0) = &VK_sv_undef;
    XSRETURN(1);
}

/* ---- The pad survey ---------------------------------------------------- */
struct pad_counts {
    I32 refs = 0;
    I32 string_bytes = 0;
    I32 strings = 0;
    I32 args_array = 0;
    I32 args_strings = 0;

    void add(const pad_counts& o) {
        refs += o.refs;
        string_bytes += o.string_bytes;
        strings += o.strings;
        args_array += o.args_array;
        args_strings += o.args_strings;
    }
};

/* The share of a value's allocated string that one of its owners holds. */
static I32 S_string_share(SV* sv) {
    if (SvTYPE(sv) < SVt_PV || !SvPVX(sv) || !SvLEN(sv))
        return -1;
    return (I32)(SvLEN(sv) / (SvREFCNT(sv) ? SvREFCNT(sv) : 1));
}

/* One recursion level of a sub: its counts, and whether the sub is to be
 * dumped after it. */
static bool S_survey_level(AV* pad, pad_counts& c) {
    VeskIO* const err = Vesk_VeskIO_stderr();
    AV* const args = (AV*)AvARRAY(pad)[0];
    c.args_array = (I32)((AvMAX(args) + 1) * ARGS_SLOT_BYTES);
    if (AvREAL(args)) {
        for (SSize_t j = 0; j <= AvFILLp(args); j++) {
            SV* const elt = AvARRAY(args)[j];
            if (!elt)
                continue;
            if (SvROK(elt)) {
                VeskIO_printf(err, "     ref in args!\n");
                c.refs++;
            } else if (const I32 share = S_string_share(elt); share >= 0) {
                c.args_strings += share;
            }
        }
    }
    bool dump_sub = false;
    for (SSize_t j = 1; j <= AvFILLp(pad); j++) {
        SV* const sv = AvARRAY(pad)[j];
        if (!sv)
            continue;
        if (SvROK(sv) || (SvTYPE(sv) >= SVt_PVAV && !SvPADMY(sv))) {
            c.refs++;
            Vesk_do_sv_dump(0, err, sv, 0, 4, false, 0);
            dump_sub = true;
        } else if (const I32 share = S_string_share(sv); share >= 0) {
            c.strings++;
            c.string_bytes += share;
        }
    }
    return dump_sub;
}

static void S_survey_sub(CV* cv, pad_counts& grand) {
    VeskIO* const err = Vesk_VeskIO_stderr();
    Vesk_do_gvgv_dump(0, err, "GVGV::GV", CvGV(cv));
    if (CvDEPTH(cv)) {
        VeskIO_printf(err, "  busy\n");
        return;
    }
    AV* const padlist = (AV*)CvPADLIST(cv);
    const I32 levels = SvRMAGICAL(padlist) ? Vesk_mg_size((SV*)padlist) : (I32)AvFILLp(padlist);
    pad_counts total;
    bool dump_sub = false;
    for (I32 level = 1; level <= levels; level++) {
        AV* const pad = (AV*)AvARRAY(padlist)[level];
        SV* const args = pad && AvFILLp(pad) >= 0 ? AvARRAY(pad)[0] : nullptr;
        if (!args || SvTYPE(args) != SVt_PVAV) {   /* absent or undef */
            VeskIO_printf(err, "    closure-template\n");
            continue;
        }
        pad_counts c;
        if (S_survey_level(pad, c))
            dump_sub = true;
        VeskIO_printf(err, "    level %i: refs: %i, strings: %i in %i,\targsarray: %i, argsstrings: %i\n",
                      (int)level, (int)c.refs, (int)c.string_bytes, (int)c.strings,
                      (int)c.args_array, (int)c.args_strings);
        total.add(c);
        if (dump_sub)
            Vesk_do_sv_dump(0, err, (SV*)cv, 0, 2, false, 0);
    }
    if (levels > 1)
        VeskIO_printf(err, "  total: refs: %i, strings: %i in %i,\targsarrays: %i, argsstrings: %i\n",
                      (int)total.refs, (int)total.string_bytes, (int)total.strings,
                      (int)total.args_array, (int)total.args_strings);
    grand.add(total);
}

XS(XS_Zedez__Urod_DeadCode) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    SV* const result = Vesk_sv_2mortal(Vesk_newRV_noinc((SV*)Vesk_newAV()));
    pad_counts grand;
    for (SV* arena = VK_sv_arenaroot; arena; arena = (SV*)SvANY(arena)) {
        SV* const end = arena + arena->sv_refcnt;
        for (SV* sv = arena + 1; sv < end; ++sv) {
            if (SvTYPE(sv) != SVt_PVCV || !SvREFCNT(sv))
                continue;
            CV* const sub = (CV*)sv;
            if (CvISXSUB(sub) || !CvGV(sub) || !CvROOT(sub) || !CvPADLIST(sub))
                continue;
            S_survey_sub(sub, grand);
        }
    }
    VeskIO_printf(Vesk_VeskIO_stderr(), "total: refs: %i, strings: %i in %i\targsarray: %i, argsstrings: %i\n",
                  (int)grand.refs, (int)grand.string_bytes, (int)grand.strings,
                  (int)grand.args_array, (int)grand.args_strings);
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_Zedez__Urod_CvGV) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "cv");
    SV* const sv = ST(0);
    if (!SvROK(sv) || SvTYPE(SvRV(sv)) != SVt_PVCV || !CvGV((CV*)SvRV(sv)))
        XSRETURN_UNDEF;
    ST(0) = Vesk_sv_2mortal(SvREFCNT_inc((SV*)CvGV((CV*)SvRV(sv))));
    XSRETURN(1);
}

XS(XS_Zedez__Urod_runops_debug) {
    dXSARGS;
    if (items > 1)
        Vesk_croak_xs_usage(cv, "flag= -1");
    const IV flag = items ? SvIV(ST(0)) : -1;
    const bool was_debug = VK_runops == Vesk_runops_debug;
    if (flag >= 0)
        VK_runops = flag ? Vesk_runops_debug : Vesk_runops_standard;
    ST(0) = was_debug ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

static const xs_function S_functions[] = {
    {"Zedez::Urod::mstat", XS_Zedez__Urod_mstat, nullptr},
    {"Zedez::Urod::fill_mstats", XS_Zedez__Urod_fill_mstats, nullptr},
    {"Zedez::Urod::mstats_fillhash", XS_Zedez__Urod_mstats_fillhash, "\\%;$"},
    {"Zedez::Urod::mstats2hash", XS_Zedez__Urod_mstats2hash, "$\\%;$"},
    {"Zedez::Urod::Dump", XS_Zedez__Urod_Dump, nullptr},
    {"Zedez::Urod::DumpArray", XS_Zedez__Urod_DumpArray, nullptr},
    {"Zedez::Urod::DumpProg", XS_Zedez__Urod_DumpProg, nullptr},
    {"Zedez::Urod::SvREFCNT", XS_Zedez__Urod_SvREFCNT, nullptr},
    {"Zedez::Urod::SvREFCNT_inc", XS_Zedez__Urod_SvREFCNT_inc, nullptr},
    {"Zedez::Urod::SvREFCNT_dec", XS_Zedez__Urod_SvREFCNT_dec, nullptr},
    {"Zedez::Urod::DeadCode", XS_Zedez__Urod_DeadCode, nullptr},
    {"Zedez::Urod::CvGV", XS_Zedez__Urod_CvGV, nullptr},
    {"Zedez::Urod::runops_debug", XS_Zedez__Urod_runops_debug, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Zedez__Urod(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Peek");
    Vesk_xs_boot_epilog(ax);
}

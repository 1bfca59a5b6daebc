/* attributes.cpp (attributes): the attributes the interpreter itself
 * knows, and the helpers the script half uses to find a package's
 * handlers for the others.
 *
 * Subs know "lvalue" and "method" (bits of the code value's flags); every
 * other value knows "shared", which asks the sharing hook to share it
 * (with one thread, a no-op). A name a value does not know is handed back
 * unchanged, its leading '-' kept, for the script half to pass on. */
#include "extsupport.h"

static constexpr const char* XS_VERSION = "0.12";

/* The length of the names the library knows ("lvalue", "method",
 * "shared"). */
static constexpr STRLEN BUILTIN_NAME_LEN = 6;

/* Applies what it knows of names[0..count) to `sv`; the others are
 * written to result[] in order. Returns how many were not handled. */
static int S_modify_SV_attributes(SV* sv, SV** result, SV** names, int count) {
    int unhandled = 0;
    for (int i = 0; i < count && names[i]; i++) {
        SV* const attr = names[i];
        STRLEN len;
        const char* name = SvPV(attr, len);
        const bool negated = *name == '-';
        if (negated) {
            name++;
            len--;
        }
        bool handled = false;
        if (SvTYPE(sv) == SVt_PVCV) {
            if (len == BUILTIN_NAME_LEN && memcmp(name, "lvalue", len) == 0) {
                if (negated)
                    CvFLAGS((CV*)sv) &= ~CVf_LVALUE;
                else
                    CvFLAGS((CV*)sv) |= CVf_LVALUE;
                handled = true;
            } else if (len == BUILTIN_NAME_LEN && memcmp(name, "method", len) == 0) {
                if (negated)
                    CvFLAGS((CV*)sv) &= ~CVf_METHOD;
                else
                    CvFLAGS((CV*)sv) |= CVf_METHOD;
                handled = true;
            }
        } else if (len >= BUILTIN_NAME_LEN && memcmp(name, "shared", BUILTIN_NAME_LEN) == 0) {
            if (negated)
                Vesk_croak("A variable may not be unshared");
            VK_sharehook(sv);
            handled = true;
        }
        if (!handled)
            result[unhandled++] = attr;
    }
    return unhandled;
}

/* The referent of the one argument every function but _modify_attrs
 * takes, or the usage croak. */
static SV* S_referent(CV* cv, I32 items, SV* arg) {
    if (items != 1 || !SvOK(arg) || !SvROK(arg))
        Vesk_croak_xs_usage(cv, "$reference");
    return SvRV(arg);
}

XS(XS_attributes__modify_attrs) {
    dXSARGS;
    if (items < 1 || !SvOK(ST(0)) || !SvROK(ST(0)))
        Vesk_croak_xs_usage(cv, "@attributes");
    if (items == 1)
        XSRETURN(0);
    SV* const sv = SvRV(ST(0));
    XSRETURN(S_modify_SV_attributes(sv, &ST(0), &ST(1), items - 1));
}

XS(XS_attributes__fetch_attrs) {
    dXSARGS;
    SV* const sv = S_referent(cv, items, ST(0));
    I32 count = 0;
    if (SvTYPE(sv) == SVt_PVCV) {
        const cv_flags_t flags = CvFLAGS((CV*)sv);
        XS_EXTEND(2);
        if (flags & CVf_LVALUE)
            ST(count++) = Vesk_newSVpvn_flags("lvalue", 6, SVs_TEMP);
        if (flags & CVf_METHOD)
            ST(count++) = Vesk_newSVpvn_flags("method", 6, SVs_TEMP);
    }
    XSRETURN(count);
}

XS(XS_attributes__guess_stash) {
    dXSARGS;
    SV* const sv = S_referent(cv, items, ST(0));
    dXSTARG;
    HV* stash = nullptr;
    bool found = false;
    if (SvOBJECT(sv)) {
        stash = SvSTASH(sv);
        found = true;
    } else if (SvTYPE(sv) == SVt_PVCV) {
        GV* const gv = CvGV((CV*)sv);
        if (gv && isGV_with_GP((SV*)gv) && GvSTASH(gv)) {
            stash = GvSTASH(gv);
            found = true;
        } else if (CvSTASH((CV*)sv)) {
            stash = CvSTASH((CV*)sv);
            found = true;
        }
    } else if (SvTYPE(sv) == SVt_PVGV && isGV_with_GP(sv) && GvGP(sv)) {
        GV* const gv = GvEGV((GV*)sv) ? GvEGV((GV*)sv) : (GV*)sv;
        if (GvSTASH(gv)) {
            stash = GvSTASH(gv);
            found = true;
        }
    }
    if (found) {
        const char* const name = HvNAME(stash);
        if (name)
            Vesk_sv_setpv(TARG, name);
        else
            Vesk_sv_setsv_flags(TARG, &VK_sv_undef, 0);
    }
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

XS(XS_attributes_reftype) {
    dXSARGS;
    if (items == 1)
        SvGETMAGIC(ST(0));
    SV* const sv = S_referent(cv, items, ST(0));
    dXSTARG;
    Vesk_sv_setpv(TARG, Vesk_sv_reftype(sv, 0));
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

static const xs_function S_functions[] = {
    {"attributes::_modify_attrs", XS_attributes__modify_attrs, nullptr},
    {"attributes::_fetch_attrs", XS_attributes__fetch_attrs, "$"},
    {"attributes::_guess_stash", XS_attributes__guess_stash, "$"},
    {"attributes::reftype", XS_attributes_reftype, "$"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_attributes(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "attributes");
    Vesk_xs_boot_epilog(ax);
}

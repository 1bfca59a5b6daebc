/* Util.cpp (Hash::Util): the hidden keys of restricted hashes and an
 * aliasing store. A restricted hash keeps keys that are allowed but
 * deleted as entries holding the placeholder, which plain iteration skips;
 * these functions walk the hash with placeholders included (restarting
 * any iteration in progress). */
#include "extsupport.h"

static constexpr const char* XS_VERSION = "0.07";
/* Iteration flag: placeholders are entries too. */
static constexpr I32 ITER_PLACEHOLDERS = 1;

/* The hash a reference argument names, or a croak with `message`. */
static HV* S_hash_arg(SV* ref, const char* message) {
    if (!SvROK(ref) || SvTYPE(SvRV(ref)) != SVt_PVHV)
        Vesk_croak("%s", message);
    return (HV*)SvRV(ref);
}

XS(XS_Hash__Util_all_keys) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "hash, keys, placeholder");
    HV* const hv = S_hash_arg(ST(0), "First argument to all_keys() must be an HASH reference");
    if (!SvROK(ST(1)) || SvTYPE(SvRV(ST(1))) != SVt_PVAV)
        Vesk_croak("Second argument to all_keys() must be an ARRAY reference");
    AV* const keys = (AV*)SvRV(ST(1));
    if (!SvROK(ST(2)) || SvTYPE(SvRV(ST(2))) != SVt_PVAV)
        Vesk_croak("Third argument to all_keys() must be an ARRAY reference");
    AV* const placeholder = (AV*)SvRV(ST(2));
    Vesk_av_clear(keys);
    Vesk_av_clear(placeholder);
    Vesk_hv_iterinit(hv);
    while (HE* const he = Vesk_hv_iternext_flags(hv, ITER_PLACEHOLDERS)) {
        SV* const key = Vesk_hv_iterkeysv(he);
        Vesk_av_push(HeVAL(he) == &VK_sv_placeholder ? placeholder : keys, SvREFCNT_inc(key));
    }
    XSRETURN(1);
}

/* The keys of the hash: only the hidden ones, or all it allows. */
static void S_ref_keys(CV* cv, const char* message, bool hidden_only) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "hash");
    HV* const hv = S_hash_arg(ST(0), message);
    VK_stack_sp = VK_stack_base + ax - 1;
    I32 count = 0;
    Vesk_hv_iterinit(hv);
    while (HE* const he = Vesk_hv_iternext_flags(hv, ITER_PLACEHOLDERS)) {
        if (hidden_only && HeVAL(he) != &VK_sv_placeholder)
            continue;
        XS_EXTEND(count + 1);
        ST(count++) = Vesk_sv_mortalcopy(Vesk_hv_iterkeysv(he));
    }
    XSRETURN(count);
}

XS(XS_Hash__Util_hidden_ref_keys) {
    S_ref_keys(cv, "First argument to hidden_keys() must be an HASH reference", true);
}

XS(XS_Hash__Util_legal_ref_keys) {
    S_ref_keys(cv, "First argument to legal_keys() must be an HASH reference", false);
}

XS(XS_Hash__Util_hv_store) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "hvref, key, val");
    HV* const hv = S_hash_arg(ST(0), "First argument to hv_store() must be a hash reference");
    SV* const val = SvREFCNT_inc(ST(2));
    if (!hv_store_ent(hv, ST(1), val, 0)) {
        SvREFCNT_dec(val);
        XSRETURN_NO;
    }
    XSRETURN_YES;
}

static const xs_function S_functions[] = {
    {"Hash::Util::all_keys", XS_Hash__Util_all_keys, "\\%\\@\\@"},
    {"Hash::Util::hidden_ref_keys", XS_Hash__Util_hidden_ref_keys, nullptr},
    {"Hash::Util::legal_ref_keys", XS_Hash__Util_legal_ref_keys, nullptr},
    {"Hash::Util::hv_store", XS_Hash__Util_hv_store, "\\%$$"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Hash__Util(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Util");
    Vesk_xs_boot_epilog(ax);
}

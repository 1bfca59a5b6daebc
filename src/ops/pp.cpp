/* pp.cpp: op bodies of general operators.
 *
 * The bodies follow the contract stated in pp_hot.cpp. `Vesk_vivify_ref`
 * turns an undefined value that is about to be dereferenced into a
 * reference to a new container, in place. */
#include "vesk.h"

/* ====================================================================== */
/* Small ops                                                              */
/* ====================================================================== */
OP* Vesk_pp_stub(void) {
    dSP;
    if (OP_GIMME(VK_op, Vesk_block_gimme()) == G_SCALAR)
        XPUSHs(&VK_sv_undef);
    RETURN;
}

/* ====================================================================== */
/* Autovivification of references                                         */
/* ====================================================================== */
SV* Vesk_vivify_ref(SV* sv, U32 to_what) {
    SvGETMAGIC(sv);
    if (SvOK(sv) || SvOKp(sv))
        return sv;
    if (SvREADONLY(sv))
        Vesk_croak("Modification of a read-only value attempted");
    if (SvTYPE(sv) < SVt_PV && SvTYPE(sv) != SVt_IV) {
        Vesk_sv_upgrade(sv, SVt_IV);
    } else if (SvTYPE(sv) >= SVt_PV && SvPVX(sv) && SvLEN(sv)) {
        SvOOK_off(sv);
        Vesk_safesysfree(SvPVX(sv));
        SvPV_set(sv, nullptr);
        SvLEN_set(sv, 0);
        SvCUR_set(sv, 0);
    }
    SV* target;
    switch (to_what) {
    case OPpDEREF_AV: target = Vesk_newSV_type(SVt_PVAV); break;
    case OPpDEREF_HV: target = Vesk_newSV_type(SVt_PVHV); break;
    default:          target = Vesk_newSV(0); break;
    }
    SvRV_set(sv, target);
    SvROK_on(sv);
    SvSETMAGIC(sv);
    return sv;
}

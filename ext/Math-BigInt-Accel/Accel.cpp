/* Accel.cpp: the hot limb operations of a big-integer back end whose
 * arithmetic lives in script code. A number is a reference to an array of
 * limbs, least significant first, each one base-XS_BASE digit held as a
 * decimal string, an unsigned integer or a double; a normalised number has
 * no zero limbs above the lowest, and zero is [0].
 *
 * Nothing here trusts its arguments: a number must be a reference to an
 * array whose limbs all exist, and the base must have been set (a power
 * of ten of at least one digit), else the call dies instead of looping or
 * reading past the limbs. */
#include "extsupport.h"

static constexpr const char* XS_VERSION = "0.19";
static constexpr const char* XS_FILE = "Accel";

/* The limb base and its digits, 0 until the script half sets them. */
static NV XS_BASE = 0;
static NV XS_BASE_LEN = 0;

static void S_need_base(CV* cv) {
    if (XS_BASE_LEN < 1 || XS_BASE < 2)
        Vesk_croak("Math::BigInt::Accel::%s: the limb base is not set (call _set_XS_BASE first)",
                   GvNAME(CvGV(cv)));
}

/* The limb array of a number argument. */
static AV* S_limbs(CV* cv, SV* x, const char* what) {
    if (!SvROK(x) || SvTYPE(SvRV(x)) != SVt_PVAV)
        Vesk_croak("Math::BigInt::Accel::%s: %s is not of type %s", GvNAME(CvGV(cv)), what,
                   "ARRAY reference");
    return (AV*)SvRV(x);
}

/* A limb that must exist: a number has every limb from 0 to its last. */
static SV* S_limb(CV* cv, AV* av, I32 i) {
    SV** const svp = i >= 0 ? Vesk_av_fetch(av, i, 0) : nullptr;
    if (!svp)
        Vesk_croak("Math::BigInt::Accel::%s: limb %ld of the number is missing",
                   GvNAME(CvGV(cv)), (long)i);
    return *svp;
}

/* The limbs of a number that must have at least one. */
static AV* S_number(CV* cv, SV* x, const char* what) {
    AV* const av = S_limbs(cv, x, what);
    (void)S_limb(cv, av, 0);
    return av;
}

/* The limbs of the number x of a (class, x) call; with at least one limb
 * unless only the array is asked for. */
static AV* S_class_x(CV* cv, I32 ax, I32 items, bool any_length) {
    if (items != 2)
        Vesk_croak_xs_usage(cv, "class, x");
    return any_length ? S_limbs(cv, ST(1), "x") : S_number(cv, ST(1), "x");
}

static inline NV S_nv(SV* sv) {
    return SvNOK(sv) ? SvNVX(sv) : Vesk_sv_2nv(sv);
}

static inline IV S_iv(SV* sv) {
    return SvIOK(sv) ? SvIVX(sv) : Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC);
}

static SV* S_new_number(AV* av) {
    return Vesk_sv_2mortal(Vesk_newRV((SV*)av));
}

XS(XS_Math__BigInt__Accel__set_XS_BASE) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "BASE, BASE_LEN");
    XS_BASE = S_nv(ST(0));
    XS_BASE_LEN = (NV)S_iv(ST(1));
    XSRETURN_EMPTY;
}

/* _new: from the value's text, cut into limbs of XS_BASE_LEN digits from
 * the end; an unsigned integer below the base is one limb. */
XS(XS_Math__BigInt__Accel__new) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "class, x");
    S_need_base(cv);
    SV* const x = ST(1);
    AV* const av = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    if (SvIOK_UV(x) && (NV)SvUVX(x) < XS_BASE) {
        Vesk_av_push(av, Vesk_newSVuv(SvUVX(x)));
    } else {
        STRLEN len;
        const char* const text = SvPV(x, len);
        const STRLEN step = (STRLEN)XS_BASE_LEN;
        while (len > 0) {
            const STRLEN take = len < step ? len : step;
            Vesk_av_push(av, Vesk_newSVpvn(text + len - take, take));
            len -= take;
        }
    }
    ST(0) = S_new_number(av);
    XSRETURN(1);
}

XS(XS_Math__BigInt__Accel__copy) {
    dXSARGS;
    AV* const x = S_class_x(cv, ax, items, true);
    const I32 last = Vesk_av_len(x);
    AV* const av = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    Vesk_av_extend(av, last);
    for (I32 i = last; i >= 0; i--)
        Vesk_av_store(av, i, Vesk_newSVnv(S_nv(S_limb(cv, x, i))));
    ST(0) = S_new_number(av);
    XSRETURN(1);
}

XS(XS_Math__BigInt__Accel___strip_zeros) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "x");
    AV* const av = S_limbs(cv, ST(0), "x");
    const I32 last = Vesk_av_len(av);
    if (last == -1) {
        Vesk_av_push(av, Vesk_newSViv(0));
        XSRETURN(1);
    }
    I32 top = last;
    while (top > 0 && S_nv(S_limb(cv, av, top)) == 0)
        top--;
    for (I32 n = last - top; n > 0; n--)
        SvREFCNT_dec(Vesk_av_pop(av));
    XSRETURN(1);
}

XS(XS_Math__BigInt__Accel__dec) {
    dXSARGS;
    AV* const av = S_class_x(cv, ax, items, false);
    S_need_base(cv);

    const I32 last = Vesk_av_len(av);
    for (I32 i = 0; i <= last; i++) {
        SV* const limb = S_limb(cv, av, i);
        Vesk_sv_setnv(limb, S_nv(limb) - 1);
        if (SvNVX(limb) >= 0)
            break;
        Vesk_sv_setnv(limb, XS_BASE - 1);
    }
    if (last > 0 && S_iv(S_limb(cv, av, last)) == 0)
        SvREFCNT_dec(Vesk_av_pop(av));
    ST(0) = ST(1);
    XSRETURN(1);
}

XS(XS_Math__BigInt__Accel__inc) {
    dXSARGS;
    AV* const av = S_class_x(cv, ax, items, false);
    S_need_base(cv);

    const I32 last = Vesk_av_len(av);
    ST(0) = ST(1);
    for (I32 i = 0; i <= last; i++) {
        SV* const limb = S_limb(cv, av, i);
        Vesk_sv_setnv(limb, S_nv(limb) + 1);
        if (SvNVX(limb) < XS_BASE)
            XSRETURN(1);
        Vesk_sv_setiv(limb, 0);
    }
    if (S_iv(S_limb(cv, av, last)) == 0)
        Vesk_av_push(av, Vesk_newSViv(1));
    XSRETURN(1);
}

XS(XS_Math__BigInt__Accel__num) {
    dXSARGS;
    AV* const av = S_class_x(cv, ax, items, false);

    const I32 last = Vesk_av_len(av);
    if (last == 0) {
        ST(0) = S_limb(cv, av, 0);
        XSRETURN(1);
    }
    S_need_base(cv);
    NV num = 0, fac = 1;
    for (I32 i = 0; i <= last; i++) {
        num += fac * S_nv(S_limb(cv, av, i));
        fac *= XS_BASE;
    }
    ST(0) = Vesk_sv_2mortal(Vesk_newSVnv(num));
    XSRETURN(1);
}

/* _zero (0), _one (1), _two (2) and _ten (10): the alias is the value. */
XS(XS_Math__BigInt__Accel__zero) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "class");
    AV* const av = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    Vesk_av_push(av, Vesk_newSViv(CvXSUBANY(cv).any_i32));
    ST(0) = S_new_number(av);
    XSRETURN(1);
}

/* _is_even (0) and _is_odd (1): the lowest limb's parity. */
XS(XS_Math__BigInt__Accel__is_even) {
    dXSARGS;
    AV* const av = S_class_x(cv, ax, items, false);

    const bool odd = (S_iv(S_limb(cv, av, 0)) & 1) != 0;
    ST(0) = odd == (CvXSUBANY(cv).any_i32 == 1) ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

/* _is_zero, _is_one, _is_two and _is_ten: one limb holding the alias. */
XS(XS_Math__BigInt__Accel__is_zero) {
    dXSARGS;
    AV* const av = S_class_x(cv, ax, items, false);

    const bool is = Vesk_av_len(av) == 0 && S_iv(S_limb(cv, av, 0)) == CvXSUBANY(cv).any_i32;
    ST(0) = is ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

XS(XS_Math__BigInt__Accel__len) {
    dXSARGS;
    AV* const av = S_class_x(cv, ax, items, false);
    S_need_base(cv);

    const I32 last = Vesk_av_len(av);
    STRLEN len;
    (void)SvPV(S_limb(cv, av, last), len);
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv((IV)len + (IV)last * (IV)XS_BASE_LEN));
    XSRETURN(1);
}

XS(XS_Math__BigInt__Accel__acmp) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "class, cx, cy");
    AV* const x = S_number(cv, ST(1), "cx");
    AV* const y = S_number(cv, ST(2), "cy");
    const I32 lx = Vesk_av_len(x);
    const I32 ly = Vesk_av_len(y);
    IV r = lx > ly ? 1 : lx < ly ? -1 : 0;
    if (!r) {
        STRLEN nx, ny;
        (void)SvPV(S_limb(cv, x, lx), nx);
        (void)SvPV(S_limb(cv, y, lx), ny);
        r = (I32)nx > (I32)ny ? 1 : (I32)nx < (I32)ny ? -1 : 0;
    }
    for (I32 i = lx; !r && i >= 0; i--) {
        const NV d = S_nv(S_limb(cv, x, i)) - S_nv(S_limb(cv, y, i));
        r = d > 0 ? 1 : d < 0 ? -1 : 0;
    }
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv(r));
    XSRETURN(1);
}

static const xs_alias S_functions[] = {
    {"Math::BigInt::Accel::_set_XS_BASE", XS_Math__BigInt__Accel__set_XS_BASE, nullptr, 0},
    {"Math::BigInt::Accel::_new", XS_Math__BigInt__Accel__new, nullptr, 0},
    {"Math::BigInt::Accel::_copy", XS_Math__BigInt__Accel__copy, nullptr, 0},
    {"Math::BigInt::Accel::__strip_zeros", XS_Math__BigInt__Accel___strip_zeros, nullptr, 0},
    {"Math::BigInt::Accel::_dec", XS_Math__BigInt__Accel__dec, nullptr, 0},
    {"Math::BigInt::Accel::_inc", XS_Math__BigInt__Accel__inc, nullptr, 0},
    {"Math::BigInt::Accel::_num", XS_Math__BigInt__Accel__num, nullptr, 0},
    {"Math::BigInt::Accel::_zero", XS_Math__BigInt__Accel__zero, nullptr, 0},
    {"Math::BigInt::Accel::_one", XS_Math__BigInt__Accel__zero, nullptr, 1},
    {"Math::BigInt::Accel::_two", XS_Math__BigInt__Accel__zero, nullptr, 2},
    {"Math::BigInt::Accel::_ten", XS_Math__BigInt__Accel__zero, nullptr, 10},
    {"Math::BigInt::Accel::_is_even", XS_Math__BigInt__Accel__is_even, nullptr, 0},
    {"Math::BigInt::Accel::_is_odd", XS_Math__BigInt__Accel__is_even, nullptr, 1},
    {"Math::BigInt::Accel::_is_one", XS_Math__BigInt__Accel__is_zero, nullptr, 1},
    {"Math::BigInt::Accel::_is_two", XS_Math__BigInt__Accel__is_zero, nullptr, 2},
    {"Math::BigInt::Accel::_is_ten", XS_Math__BigInt__Accel__is_zero, nullptr, 10},
    {"Math::BigInt::Accel::_is_zero", XS_Math__BigInt__Accel__is_zero, nullptr, 0},
    {"Math::BigInt::Accel::_len", XS_Math__BigInt__Accel__len, nullptr, 0},
    {"Math::BigInt::Accel::_acmp", XS_Math__BigInt__Accel__acmp, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

extern "C" VK_EXPORT void boot_Math__BigInt__Accel(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    ext_register_aliases(S_functions, XS_FILE);
    Vesk_xs_boot_epilog(ax);
}

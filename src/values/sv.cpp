/* sv.cpp: the scalar value.
 *
 * (unit overview: to be written with the value core)
 */
#include "vesk.h"

/* ====================================================================== */
/* Heads, bodies and arenas                                               */
/* ====================================================================== */




/* ====================================================================== */
/* Type upgrade and string buffers                                        */
/* ====================================================================== */




/* ====================================================================== */
/* Numeric values and conversions                                         */
/* ====================================================================== */
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>

/* How far a cached number can be trusted decides everything below: the
 * public SVf_IOK/SVf_NOK say a form is the exact value, the private
 * SVp_IOK/SVp_NOK only that a form is present. A conversion caches what it
 * computed and raises the public flag only when nothing was lost. */

/* Services of units that are not linked in yet. Each seam gives what its
 * unit will answer for the values the conversions meet today; the unit's
 * own entry point replaces the body when it lands. */

/* Description of the running op, or null when no op runs. */
static inline const char* S_op_desc() { return nullptr; }
/* Name of the running op, or null when no op runs. */
static inline const char* S_op_name() { return S_op_desc(); }
/* True while a localisation copies values (no uninitialised warnings). */
static inline bool S_localizing() { return false; }
/* The unary overload of a reference's referent ("(0+", "(\"\"", "(bool",
 * "(++", "(--"): the method's result, or null when there is none. */
static inline SV* S_amagic_unary(SV* ref, const char* method) { return nullptr; }
/* Taint a value just given a number while tainted data is in use. */
static inline void S_taint_if_tainted(SV* sv) {}
/* The encoding object of the encoding pragma, null when none is in force. */
static inline SV* S_encoding() { return nullptr; }
/* Full name with a leading "*" of a real glob, as a new mortal. */
static inline SV* S_glob_fullname(SV* gv) { return Vesk_sv_newmortal(); }
/* Turns the character-length cache off until the enclosing scope ends. */
static inline void S_utf8cache_off_for_scope() { VK_utf8cache = 0; }

/* Warning categories the conversions issue under. */
static constexpr U32 S_WARN_NUMERIC       = 13;
static constexpr U32 S_WARN_UNINITIALIZED = 41;
static constexpr U32 S_WARN_IMPRECISION   = 46;

/* The uninitialised-value warning; the variable's name is found by the
 * diagnostics unit when it is linked in. */
static void S_report_uninit(SV* sv) {
    const char* desc = S_op_desc();
    Vesk_warner(S_WARN_UNINITIALIZED, "Use of uninitialized value%s%s%s", "",
                desc ? " in " : "", desc ? desc : "");
}

static inline void S_uninit_if_warning(SV* sv) {
    if (Vesk_ckwarn(S_WARN_UNINITIALIZED))
        S_report_uninit(sv);
}

/* Doubles hold every integer exactly up to 2^53; 2^63 and 2^64 bound the
 * IV and UV ranges (IV_MAX itself rounds to 2^63 as a double). */
static constexpr NV S_NV_EXACT_INT = 9007199254740992.0;
static constexpr NV S_NV_TWO_63    = 9223372036854775808.0;
static constexpr NV S_NV_TWO_64    = 18446744073709551616.0;
/* The magnitude of IV_MIN, as a UV. */
static constexpr UV S_UV_IV_MIN_ABS = UV(1) << 63;

/* Dies unless the value's type can hold a number. */
static void S_check_coerce(SV* sv, bool integer) {
    switch (SvTYPE(sv)) {
    case SVt_PVGV:
        if (!isGV_with_GP(sv))
            return;
        [[fallthrough]];
    case SVt_PVAV:
    case SVt_PVHV:
    case SVt_PVCV:
    case SVt_PVFM:
    case SVt_PVIO:
        if (integer)
            Vesk_croak("Can't coerce %s to integer in %s", Vesk_sv_reftype(sv, 0),
                       S_op_desc() ? S_op_desc() : "");
        Vesk_croak("Can't coerce %s to number in %s", Vesk_sv_reftype(sv, 0),
                   S_op_name() ? S_op_name() : "");
    default:
        return;
    }
}

extern "C" void Vesk_sv_setiv(SV* sv, IV i) {
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    switch (SvTYPE(sv)) {
    case SVt_NULL:
    case SVt_NV:
        Vesk_sv_upgrade(sv, SVt_IV);
        break;
    case SVt_PV:
        Vesk_sv_upgrade(sv, SVt_PVIV);
        break;
    default:
        S_check_coerce(sv, true);
        break;
    }
    (void)SvIOK_only(sv);
    SvIV_set(sv, i);
    S_taint_if_tainted(sv);
}

extern "C" void Vesk_sv_setiv_mg(SV* sv, IV i) {
    Vesk_sv_setiv(sv, i);
    SvSETMAGIC(sv);
}

extern "C" void Vesk_sv_setuv(SV* sv, UV u) {
    if (u <= UV(IV_MAX)) {
        Vesk_sv_setiv(sv, IV(u));
        return;
    }
    Vesk_sv_setiv(sv, 0);
    SvIsUV_on(sv);
    SvUV_set(sv, u);
}

extern "C" void Vesk_sv_setuv_mg(SV* sv, UV u) {
    Vesk_sv_setuv(sv, u);
    SvSETMAGIC(sv);
}

extern "C" void Vesk_sv_setnv(SV* sv, NV num) {
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    switch (SvTYPE(sv)) {
    case SVt_NULL:
    case SVt_IV:
        Vesk_sv_upgrade(sv, SVt_NV);
        break;
    case SVt_PV:
    case SVt_PVIV:
        Vesk_sv_upgrade(sv, SVt_PVNV);
        break;
    default:
        S_check_coerce(sv, false);
        break;
    }
    (void)SvNOK_only(sv);
    SvNV_set(sv, num);
    S_taint_if_tainted(sv);
}

extern "C" void Vesk_sv_setnv_mg(SV* sv, NV num) {
    Vesk_sv_setnv(sv, num);
    SvSETMAGIC(sv);
}

extern "C" I32 Vesk_looks_like_number(SV* sv) {
    if (SvPOK(sv))
        return Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), nullptr);
    if (SvPOKp(sv)) {
        STRLEN len;
        const char* s = Vesk_sv_2pv_flags(sv, &len, SV_OPT_CONST_RETURN | SV_OPT_GMAGIC);
        return Vesk_grok_number(s, len, nullptr);
    }
    return I32(SvFLAGS(sv) & (SVf_IOK | SVf_NOK | SVp_IOK | SVp_NOK));
}

/* Bytes of a quoted non-numeric string in the warning: the text stops after
 * 56 bytes of output, leaving room for one 4-byte rendering, "..." and NUL. */
static constexpr size_t S_NAN_BUF_SIZE = 64;
static constexpr size_t S_NAN_TEXT_LIMIT = 56;
/* Characters of a UTF-8 string shown in the warning. */
static constexpr STRLEN S_NAN_UNI_LIMIT = 10;

/* Appends a piece of a display rendering to the value in ctx. */
static void S_display_put(void* ctx, const char* bytes, STRLEN len) {
    Vesk_sv_catpvn_flags((SV*)ctx, bytes, len, 0);
}

/* The warning for a string used as a number that is not one. */
static void S_not_a_number(SV* sv) {
    char tmpbuf[S_NAN_BUF_SIZE];
    const char* pv;

    if (SvUTF8(sv) && !IN_BYTES) {
        SV* dsv = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
        Vesk_uni_display_to(S_display_put, dsv, (const U8*)SvPVX_const(sv), SvCUR(sv),
                            S_NAN_UNI_LIMIT, 0);
        pv = SvPVX_const(dsv);
    } else {
        char* d = tmpbuf;
        const char* const limit = tmpbuf + S_NAN_TEXT_LIMIT;
        const U8* s = (const U8*)SvPVX_const(sv);
        const U8* const end = s + SvCUR(sv);
        for (; s < end && d < limit; ++s) {
            int ch = *s;
            if ((ch & 0x80) && !std::isprint(ch)) {
                *d++ = 'M';
                *d++ = '-';
                ch &= 0x7f;
            }
            switch (ch) {
            case '\n': *d++ = '\\'; *d++ = 'n'; break;
            case '\r': *d++ = '\\'; *d++ = 'r'; break;
            case '\f': *d++ = '\\'; *d++ = 'f'; break;
            case '\\': *d++ = '\\'; *d++ = '\\'; break;
            case '\0': *d++ = '\\'; *d++ = '0'; break;
            default:
                if (std::isprint(ch)) {
                    *d++ = char(ch);
                } else {
                    *d++ = '^';
                    *d++ = char(std::toupper(ch ^ 0x40));
                }
            }
        }
        if (s < end) {
            *d++ = '.';
            *d++ = '.';
            *d++ = '.';
        }
        *d = '\0';
        pv = tmpbuf;
    }

    if (const char* desc = S_op_desc())
        Vesk_warner(S_WARN_NUMERIC, "Argument \"%s\" isn't numeric in %s", pv, desc);
    else
        Vesk_warner(S_WARN_NUMERIC, "Argument \"%s\" isn't numeric", pv);
}

/* Numeric use of a real glob: warns about its name, and the number is 0. */
static bool S_glob_2number(SV* gv) {
    const U32 fake = SvFAKE(gv);
    SvFAKE_off(gv);
    SV* name = S_glob_fullname(gv);
    SvFLAGS(gv) |= fake;
    if (Vesk_ckwarn(S_WARN_NUMERIC) && SvPOK(name))
        S_not_a_number(name);
    return true;
}

/* Caches an integer for a double outside the range where doubles hold
 * every integer: saturate at the ends, flag exactness. */
static void S_sv_2iuv_non_preserve(SV* sv) {
    const NV nv = SvNVX(sv);
    (void)SvIOKp_on(sv);
    (void)SvNOK_on(sv);
    if (nv < -S_NV_TWO_63) {
        SvIV_set(sv, IV_MIN);
    } else if (nv > S_NV_TWO_64) {
        SvIsUV_on(sv);
        SvUV_set(sv, UV_MAX);
    } else if (nv < S_NV_TWO_63) {
        /* 2^63 itself is the first value an IV cannot hold: it goes to
         * the unsigned branch, so it never reads back as IV_MIN. */
        SvIV_set(sv, Vesk_cast_iv(nv));
        if (NV(SvIVX(sv)) == nv)
            SvIOK_on(sv);
    } else {
        SvIsUV_on(sv);
        SvUV_set(sv, Vesk_cast_uv(nv));
        if (NV(SvUVX(sv)) == nv && SvUVX(sv) != UV_MAX)
            SvIOK_on(sv);
    }
}

/* Computes and caches the integer form. True means "the answer is 0": the
 * value is undefined or a glob, and nothing was cached. */
static bool S_sv_2iuv_common(SV* sv) {
    if (SvNOKp(sv)) {
        if (SvTYPE(sv) == SVt_NV)
            Vesk_sv_upgrade(sv, SVt_PVNV);
        (void)SvIOKp_on(sv);
        const NV nv = SvNVX(sv);
        if (nv < S_NV_TWO_63) {
            SvIV_set(sv, Vesk_cast_iv(nv));
            if (NV(SvIVX(sv)) == nv && std::fabs(nv) < S_NV_EXACT_INT && SvNOK(sv))
                SvIOK_on(sv);
        } else {
            /* 2^63 and above, or NaN: the unsigned reading. */
            SvIsUV_on(sv);
            SvUV_set(sv, Vesk_cast_uv(nv));
        }
        return false;
    }

    if (SvPOKp(sv) && SvLEN(sv)) {
        UV value = 0;
        const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), &value);
        const bool plain_int = (numtype & (NUMTYPE_IN_UV | NUMTYPE_NOT_INT)) == NUMTYPE_IN_UV;

        if (plain_int) {
            if (SvTYPE(sv) < SVt_PVIV)
                Vesk_sv_upgrade(sv, SVt_PVIV);
            (void)SvIOK_on(sv);
        } else if (SvTYPE(sv) < SVt_PVNV) {
            Vesk_sv_upgrade(sv, SVt_PVNV);
        }

        if (numtype & NUMTYPE_IN_UV) {
            (void)SvIOKp_on(sv);
            if (!(numtype & NUMTYPE_NEG)) {
                if (value <= UV(IV_MAX)) {
                    SvIV_set(sv, IV(value));
                } else {
                    SvUV_set(sv, value);
                    SvIsUV_on(sv);
                }
            } else if (value <= S_UV_IV_MIN_ABS) {
                SvIV_set(sv, IV(UV(0) - value));
            } else {
                /* Too negative for an IV: the double is the value. */
                if (SvTYPE(sv) < SVt_PVNV)
                    Vesk_sv_upgrade(sv, SVt_PVNV);
                (void)SvIOK_off(sv);
                (void)SvNOK_on(sv);
                (void)SvIOKp_on(sv);
                SvNV_set(sv, -NV(value));
                SvIV_set(sv, IV_MIN);
            }
        }

        if (!plain_int) {
            SvNV_set(sv, Vesk_my_atof(SvPVX_const(sv)));
            if (!numtype && Vesk_ckwarn(S_WARN_NUMERIC))
                S_not_a_number(sv);
            const NV nv = SvNVX(sv);
            if ((numtype & (NUMTYPE_IN_UV | NUMTYPE_NOT_INT)) ==
                (NUMTYPE_IN_UV | NUMTYPE_NOT_INT)) {
                (void)SvNOK_on(sv);
            } else if (Vesk_cast_uv(std::fabs(nv)) < UV(S_NV_EXACT_INT)) {
                (void)SvIOKp_on(sv);
                (void)SvNOK_on(sv);
                SvIV_set(sv, Vesk_cast_iv(nv));
                if (NV(SvIVX(sv)) == nv)
                    SvIOK_on(sv);
            } else {
                S_sv_2iuv_non_preserve(sv);
            }
        }
        if (!numtype)
            SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK);
        return false;
    }

    if (isGV_with_GP(sv))
        return S_glob_2number(sv);
    if (!SvPADTMP(sv) && !S_localizing())
        S_uninit_if_warning(sv);
    if (SvTYPE(sv) < SVt_IV)
        Vesk_sv_upgrade(sv, SVt_IV);
    return true;
}

/* A compiled search table lives in a glob-typed value; it converts like a
 * magical value, without caching. */
static inline bool S_is_search_table(SV* sv) {
    return SvTYPE(sv) == SVt_PVGV && (SvFLAGS(sv) & SVpbm_VALID);
}

/* The integer of a reference: its "(0+" overload's, or the address. */
static UV S_ref_2uv(SV* sv, bool want_uv) {
    SV* referent = SvRV(sv);
    if (SvAMAGIC(sv)) {
        SV* tmp = S_amagic_unary(sv, "(0+");
        if (tmp && (!SvROK(tmp) || SvRV(tmp) != referent)) {
            if (SvIOK(tmp))
                return SvUVX(tmp);
            return want_uv ? Vesk_sv_2uv_flags(tmp, SV_OPT_GMAGIC)
                           : UV(Vesk_sv_2iv_flags(tmp, SV_OPT_GMAGIC));
        }
    }
    return UV(reinterpret_cast<uintptr_t>(referent));
}

/* The shared shape of Vesk_sv_2iv_flags and Vesk_sv_2uv_flags: the two
 * differ only in how doubles and large positive strings are read. */
static UV S_sv_2iuv_flags(SV* sv, I32 flags, bool want_uv) {
    if (!sv)
        return 0;
    if (SvGMAGICAL(sv) || S_is_search_table(sv)) {
        if (flags & SV_OPT_GMAGIC)
            Vesk_mg_get(sv);
        if (SvIOKp(sv))
            return SvUVX(sv);
        if (SvNOKp(sv))
            return want_uv ? Vesk_cast_uv(SvNVX(sv)) : UV(Vesk_cast_iv(SvNVX(sv)));
        if (SvPOKp(sv) && SvLEN(sv)) {
            UV value = 0;
            const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), &value);
            if ((numtype & (NUMTYPE_IN_UV | NUMTYPE_NOT_INT)) == NUMTYPE_IN_UV) {
                if (numtype & NUMTYPE_NEG) {
                    if (value <= S_UV_IV_MIN_ABS)
                        return UV(0) - value;
                } else if (want_uv || value <= UV(IV_MAX)) {
                    return value;
                }
            }
            if (!numtype && Vesk_ckwarn(S_WARN_NUMERIC))
                S_not_a_number(sv);
            const NV nv = Vesk_my_atof(SvPVX_const(sv));
            return want_uv ? Vesk_cast_uv(nv) : UV(Vesk_cast_iv(nv));
        }
        if (SvROK(sv))
            return S_ref_2uv(sv, want_uv);
    } else if (SvTHINKFIRST(sv)) {
        if (SvROK(sv))
            return S_ref_2uv(sv, want_uv);
        if (SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        if (SvREADONLY(sv) && !SvOK(sv)) {
            S_uninit_if_warning(sv);
            return 0;
        }
    }
    if (!SvIOKp(sv) && S_sv_2iuv_common(sv))
        return 0;
    return SvUVX(sv);
}

extern "C" IV Vesk_sv_2iv_flags(SV* sv, I32 flags) {
    return IV(S_sv_2iuv_flags(sv, flags, false));
}

extern "C" UV Vesk_sv_2uv_flags(SV* sv, I32 flags) {
    return S_sv_2iuv_flags(sv, flags, true);
}

/* The double of a reference: its "(0+" overload's, or the address. */
static NV S_ref_2nv(SV* sv) {
    SV* referent = SvRV(sv);
    if (SvAMAGIC(sv)) {
        SV* tmp = S_amagic_unary(sv, "(0+");
        if (tmp && (!SvROK(tmp) || SvRV(tmp) != referent))
            return SvNOK(tmp) ? SvNVX(tmp) : Vesk_sv_2nv(tmp);
    }
    return NV(reinterpret_cast<uintptr_t>(referent));
}

extern "C" NV Vesk_sv_2nv(SV* sv) {
    if (!sv)
        return 0.0;
    if (SvGMAGICAL(sv) || S_is_search_table(sv)) {
        Vesk_mg_get(sv);
        if (SvNOKp(sv))
            return SvNVX(sv);
        if (SvPOKp(sv) && SvLEN(sv) && !SvIOKp(sv)) {
            if (Vesk_ckwarn(S_WARN_NUMERIC) &&
                !Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), nullptr))
                S_not_a_number(sv);
            return Vesk_my_atof(SvPVX_const(sv));
        }
        if (SvIOKp(sv))
            return SvIsUV(sv) ? NV(SvUVX(sv)) : NV(SvIVX(sv));
        if (SvROK(sv))
            return S_ref_2nv(sv);
    } else if (SvTHINKFIRST(sv)) {
        if (SvROK(sv))
            return S_ref_2nv(sv);
        if (SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        if (SvREADONLY(sv) && !SvOK(sv)) {
            S_uninit_if_warning(sv);
            return 0.0;
        }
    }

    if (SvTYPE(sv) < SVt_NV)
        Vesk_sv_upgrade(sv, SVt_NV);
    else if (SvTYPE(sv) < SVt_PVNV)
        Vesk_sv_upgrade(sv, SVt_PVNV);

    if (SvNOKp(sv))
        return SvNVX(sv);

    if (SvIOKp(sv)) {
        const NV nv = SvIsUV(sv) ? NV(SvUVX(sv)) : NV(SvIVX(sv));
        SvNV_set(sv, nv);
        bool exact;
        if (SvIOK(sv) && SvIsUV(sv))
            exact = SvUVX(sv) != UV_MAX && Vesk_cast_uv(nv) == SvUVX(sv);
        else
            exact = Vesk_cast_iv(nv) == SvIVX(sv);
        if (exact)
            (void)SvNOK_on(sv);
        else
            (void)SvNOKp_on(sv);
    } else if (SvPOKp(sv) && SvLEN(sv)) {
        UV value = 0;
        const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), &value);
        if (!SvIOKp(sv) && !numtype && Vesk_ckwarn(S_WARN_NUMERIC))
            S_not_a_number(sv);
        const NV nv = Vesk_my_atof(SvPVX_const(sv));
        SvNV_set(sv, nv);
        if (Vesk_cast_uv(std::fabs(nv)) < UV(S_NV_EXACT_INT) || !(numtype & NUMTYPE_IN_UV) ||
            nv < -S_NV_TWO_63) {
            (void)SvNOK_on(sv);
        } else {
            /* Digits a double cannot hold exactly: keep them as the
             * integer, and the double only as a private form. */
            (void)SvNOKp_on(sv);
            (void)SvIOKp_on(sv);
            if (numtype & NUMTYPE_NEG) {
                SvIV_set(sv, value <= S_UV_IV_MIN_ABS ? IV(UV(0) - value) : IV_MIN);
            } else if (value <= UV(IV_MAX)) {
                SvIV_set(sv, IV(value));
            } else {
                SvUV_set(sv, value);
                SvIsUV_on(sv);
            }
            if (!(numtype & NUMTYPE_NOT_INT)) {
                if (nv < S_NV_TWO_63) {
                    if (Vesk_cast_iv(nv) == SvIVX(sv))
                        (void)SvNOK_on(sv);
                } else if (Vesk_cast_uv(nv) == value && SvUVX(sv) != UV_MAX) {
                    (void)SvNOK_on(sv);
                }
                SvIOK_on(sv);
            }
        }
        if (!numtype)
            SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK);
    } else {
        if (isGV_with_GP(sv)) {
            S_glob_2number(sv);
            return 0.0;
        }
        if (!S_localizing() && !SvPADTMP(sv))
            S_uninit_if_warning(sv);
        return 0.0;
    }
    return SvNVX(sv);
}

extern "C" SV* Vesk_sv_2num(SV* sv) {
    while (SvROK(sv)) {
        SV* referent = SvRV(sv);
        if (SvAMAGIC(sv)) {
            SV* tmp = S_amagic_unary(sv, "(0+");
            if (tmp && !SvROK(tmp))
                return tmp;
            if (tmp && SvRV(tmp) != referent) {
                sv = tmp;
                continue;
            }
        }
        return Vesk_sv_2mortal(Vesk_newSVuv(UV(reinterpret_cast<uintptr_t>(referent))));
    }
    return sv;
}

/* Two decimal digits per table entry halve the divisions of S_uiv_2buf. */
static constexpr char S_digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* Writes the decimal digits of the integer so that they end at
 * buf + VK_UIV_BUF_SIZE; returns the first character. No NUL is written. */
static char* S_uiv_2buf(char* buf, IV iv, UV uv, bool is_uv, char** peob) {
    char* const eob = buf + VK_UIV_BUF_SIZE;
    char* p = eob;
    bool negative = false;
    if (!is_uv) {
        if (iv >= 0) {
            uv = UV(iv);
        } else {
            uv = UV(0) - UV(iv);
            negative = true;
        }
    }
    while (uv >= 100) {
        const unsigned pair = unsigned(uv % 100) * 2;
        uv /= 100;
        *--p = S_digit_pairs[pair + 1];
        *--p = S_digit_pairs[pair];
    }
    if (uv >= 10) {
        const unsigned pair = unsigned(uv) * 2;
        *--p = S_digit_pairs[pair + 1];
        *--p = S_digit_pairs[pair];
    } else {
        *--p = char('0' + uv);
    }
    if (negative)
        *--p = '-';
    *peob = eob;
    return p;
}




/* ====================================================================== */
/* String form, truth and UTF-8 form                                      */
/* ====================================================================== */
/* The string form is cached in the value (SVf_POK) except for magical
 * values, references and globs, whose text may change between reads. */

/* Significant digits of a double's string form: 15 is the most that every
 * double survives a round trip through text with. */
static constexpr int S_NV_DIG = 15;
/* Buffer a formatted double needs: sign, 15 digits, point, exponent, NUL. */
static constexpr STRLEN S_NV_BUF_SIZE = 35;
/* Bytes a reference's text needs beyond its type and package names:
 * "(0x", 16 hex digits, ")" and the NUL. */
static constexpr STRLEN S_REF_TEXT_EXTRA = 21;

static char S_empty_string[] = "";

/* Name of a blessed referent's package, or null when the stash is
 * anonymous; its UTF-8 flag through *utf8. */
static const char* S_stash_name(HV* stash, STRLEN* lenp, bool* utf8) {
    *lenp = 0;
    *utf8 = false;
    return nullptr;
}

/* The text of a reference: "TYPE(0xADDR)" or "Pkg=TYPE(0xADDR)", built
 * backwards in a block that lives until the statement ends. */
static char* S_ref_text(SV* sv, SV* referent, STRLEN* lp) {
    const char* type = Vesk_sv_reftype(referent, 0);
    const STRLEN typelen = std::strlen(type);
    const char* pkg = nullptr;
    STRLEN pkglen = 0;
    bool pkg_utf8 = false;
    if (SvOBJECT(referent)) {
        pkg = S_stash_name(SvSTASH(referent), &pkglen, &pkg_utf8);
        if (pkg) {
            if (pkg_utf8)
                SvUTF8_on(sv);
            else
                SvUTF8_off(sv);
        } else {
            pkg = "__ANON__";
            pkglen = 8;
        }
    }
    const STRLEN size = (pkg ? pkglen + 1 : 0) + typelen + S_REF_TEXT_EXTRA;
    SV* holder = Vesk_sv_2mortal(Vesk_newSV(size));
    char* const buf = Vesk_sv_grow(holder, size);
    char* p = buf + size;
    *--p = '\0';
    *--p = ')';
    UV addr = UV(reinterpret_cast<uintptr_t>(referent));
    do {
        *--p = VK_hexdigit[addr & 0xf];
        addr >>= 4;
    } while (addr);
    *--p = 'x';
    *--p = '0';
    *--p = '(';
    p -= typelen;
    std::memcpy(p, type, typelen);
    if (pkg) {
        *--p = '=';
        p -= pkglen;
        std::memcpy(p, pkg, pkglen);
    }
    if (lp)
        *lp = STRLEN(buf + size - 1 - p);
    return p;
}

/* The reference rule of the string conversion. */
static char* S_ref_2pv(SV* sv, STRLEN* lp, I32 flags) {
    SV* referent = SvRV(sv);
    if (SvAMAGIC(sv)) {
        SV* tmp = S_amagic_unary(sv, "(\"\"");
        if (tmp && (!SvROK(tmp) || SvRV(tmp) != referent)) {
            STRLEN len;
            char* pv = SvPOK(tmp) ? (len = SvCUR(tmp), SvPVX(tmp))
                                  : Vesk_sv_2pv_flags(tmp, &len, flags);
            if (SvUTF8(tmp))
                SvUTF8_on(sv);
            else
                SvUTF8_off(sv);
            if (lp)
                *lp = len;
            return pv;
        }
    }
    if (!referent) {
        SV* holder = Vesk_sv_2mortal(Vesk_newSVpvn("NULLREF", 7));
        if (lp)
            *lp = 7;
        return SvPVX(holder);
    }
    if (SvTYPE(referent) == SVt_REGEXP) {
        /* A pattern prints as its wrapped source text. */
        if (SvUTF8(referent))
            SvUTF8_on(sv);
        else
            SvUTF8_off(sv);
        if (lp)
            *lp = SvCUR(referent);
        return SvPVX(referent);
    }
    return S_ref_text(sv, referent, lp);
}

/* Stores a formatted number as the value's string and returns it. */
static char* S_store_text(SV* sv, const char* text, STRLEN len) {
    char* buf = SvGROW(sv, len + 1);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    SvCUR_set(sv, len);
    return buf;
}

/* Formats a double with the interpreter's 15 significant digits. */
static inline int S_format_nv(char* buf, size_t size, NV nv) {
    const int saved_errno = errno;
    const int n = std::snprintf(buf, size, "%.*g", S_NV_DIG, nv);
    errno = saved_errno;
    return n;
}

/* The magical-value branch: format afresh, keep only the private flag. */
static char* S_magic_2pv(SV* sv, STRLEN* lp) {
    char tbuf[64];
    int len;
    if (SvIOKp(sv))
        len = SvIsUV(sv) ? std::snprintf(tbuf, sizeof tbuf, "%lu", (unsigned long)SvUVX(sv))
                         : std::snprintf(tbuf, sizeof tbuf, "%ld", (long)SvIVX(sv));
    else
        len = S_format_nv(tbuf, sizeof tbuf, SvNVX(sv));
    if (SvTYPE(sv) < SVt_PV)
        Vesk_sv_upgrade(sv, SVt_PV);
    char* s = S_store_text(sv, tbuf, STRLEN(len));
    SvPOKp_on(sv);
    if (lp)
        *lp = STRLEN(len);
    return s;
}

/* An undefined value read as a string: empty, or null when asked for. */
static char* S_undef_2pv(SV* sv, STRLEN* lp, I32 flags, bool warn) {
    if (lp)
        *lp = 0;
    if (flags & SV_OPT_UNDEF_NULL)
        return nullptr;
    if (warn)
        S_uninit_if_warning(sv);
    return S_empty_string;
}

extern "C" char* Vesk_sv_2pv_flags(SV* sv, STRLEN* lp, I32 flags) {
    if (!sv) {
        if (lp)
            *lp = 0;
        return S_empty_string;
    }
    if (SvGMAGICAL(sv)) {
        if (flags & SV_OPT_GMAGIC)
            Vesk_mg_get(sv);
        if (SvPOKp(sv)) {
            if (lp)
                *lp = SvCUR(sv);
            return SvPVX(sv);
        }
        if (SvIOKp(sv) || SvNOKp(sv))
            return S_magic_2pv(sv, lp);
        if (SvROK(sv))
            return S_ref_2pv(sv, lp, flags);
    } else if (SvTHINKFIRST(sv)) {
        if (SvROK(sv))
            return S_ref_2pv(sv, lp, flags);
        if (SvREADONLY(sv) && !SvOK(sv))
            return S_undef_2pv(sv, lp, flags, true);
    }

    STRLEN len;
    char* s;
    if (SvIOK(sv) || (SvIOKp(sv) && !SvNOKp(sv))) {
        char buf[VK_UIV_BUF_SIZE];
        char* eob;
        if (SvTYPE(sv) < SVt_PVIV)
            Vesk_sv_upgrade(sv, SVt_PVIV);
        char* digits = S_uiv_2buf(buf, SvIVX(sv), SvUVX(sv), SvIsUV(sv), &eob);
        len = STRLEN(eob - digits);
        s = S_store_text(sv, digits, len);
    } else if (SvNOKp(sv)) {
        if (SvTYPE(sv) < SVt_PVNV)
            Vesk_sv_upgrade(sv, SVt_PVNV);
        s = SvGROW(sv, S_NV_BUF_SIZE);
        len = STRLEN(S_format_nv(s, SvLEN(sv), SvNVX(sv)));
        SvCUR_set(sv, len);
    } else if (isGV_with_GP(sv)) {
        const U32 fake = SvFAKE(sv);
        SvFAKE_off(sv);
        SV* name = S_glob_fullname(sv);
        SvFLAGS(sv) |= fake;
        if (SvPOK(name)) {
            if (lp)
                *lp = SvCUR(name);
            return SvPVX(name);
        }
        if (lp)
            *lp = 0;
        return S_empty_string;
    } else {
        char* r = S_undef_2pv(sv, lp, flags, !S_localizing() && !SvPADTMP(sv));
        if (r && SvTYPE(sv) < SVt_PV)
            Vesk_sv_upgrade(sv, SVt_PV);
        return r;
    }
    (void)SvPOK_on(sv);
    if (lp)
        *lp = len;
    return s;
}

extern "C" void Vesk_sv_copypv(SV* dsv, SV* ssv) {
    STRLEN len;
    const char* s = SvPOK(ssv) ? (len = SvCUR(ssv), SvPVX_const(ssv))
                               : Vesk_sv_2pv_flags(ssv, &len, SV_OPT_CONST_RETURN | SV_OPT_GMAGIC);
    Vesk_sv_setpvn(dsv, s, len);
    if (SvUTF8(ssv))
        SvUTF8_on(dsv);
    else
        SvUTF8_off(dsv);
}

extern "C" char* Vesk_sv_2pvbyte(SV* sv, STRLEN* lp) {
    Vesk_sv_utf8_downgrade(sv, false);
    if (SvPOK(sv)) {
        if (lp)
            *lp = SvCUR(sv);
        return SvPVX(sv);
    }
    return Vesk_sv_2pv_flags(sv, lp, SV_OPT_GMAGIC);
}

extern "C" char* Vesk_sv_2pvutf8(SV* sv, STRLEN* lp) {
    Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC, 0);
    if (SvPOK(sv)) {
        if (lp)
            *lp = SvCUR(sv);
        return SvPVX(sv);
    }
    return Vesk_sv_2pv_flags(sv, lp, SV_OPT_GMAGIC);
}

/* Truth of the cached forms: string, then integer, then double. */
static bool S_forms_true(SV* sv) {
    if (SvPOKp(sv)) {
        const STRLEN cur = SvCUR(sv);
        return cur > 1 || (cur == 1 && *SvPVX_const(sv) != '0');
    }
    if (SvIOKp(sv))
        return SvIVX(sv) != 0;
    if (SvNOKp(sv))
        return SvNVX(sv) != 0.0;
    return isGV_with_GP(sv);
}

extern "C" bool Vesk_sv_2bool(SV* sv) {
    SvGETMAGIC(sv);
    if (!SvOK(sv))
        return false;
    if (SvROK(sv)) {
        if (SvAMAGIC(sv)) {
            SV* tmp = S_amagic_unary(sv, "(bool");
            if (tmp && (!SvROK(tmp) || SvRV(tmp) != SvRV(sv)))
                return Vesk_sv_2bool(tmp);
        }
        return SvRV(sv) != nullptr;
    }
    return S_forms_true(sv);
}

/* Two bytes of UTF-8 for a byte of 0x80 or above. */
static inline U8* S_encode_high_byte(U8* d, U8 b) {
    *d++ = U8(0xC0 | (b >> 6));
    *d++ = U8(0x80 | (b & 0x3F));
    return d;
}

extern "C" STRLEN Vesk_sv_utf8_upgrade_flags_grow(SV* sv, I32 flags, STRLEN extra) {
    if (sv == &VK_sv_undef)
        return 0;
    if (!SvPOK(sv)) {
        STRLEN len = 0;
        if (SvREADONLY(sv) && (SvPOKp(sv) || SvIOKp(sv) || SvNOKp(sv))) {
            (void)Vesk_sv_2pv_flags(sv, &len, flags);
            if (SvUTF8(sv)) {
                if (extra)
                    SvGROW(sv, SvCUR(sv) + extra);
                return len;
            }
        } else {
            (void)Vesk_sv_pvn_force_flags(sv, &len, flags | SV_OPT_GMAGIC);
        }
    }
    if (SvUTF8(sv)) {
        if (extra)
            SvGROW(sv, SvCUR(sv) + extra);
        return SvCUR(sv);
    }
    if (SvIsCOW_shared_hash(sv))
        Vesk_sv_force_normal_flags(sv, 0);
    if (S_encoding() && !(flags & SV_OPT_NO_ENCODING)) {
        /* Recoding through the encoding object comes with its unit. */
    }

    if (SvCUR(sv) == 0) {
        if (extra)
            SvGROW(sv, extra);
    } else {
        U8* const s = (U8*)SvPVX(sv);
        U8* const e = s + SvCUR(sv);
        U8* t = s;
        if (!(flags & SV_OPT_FORCE_UTF8)) {
            while (t < e && *t < 0x80)
                ++t;
            if (t == e) {
                SvUTF8_on(sv);
                return SvCUR(sv);
            }
        }
        const STRLEN head = STRLEN(t - s);
        const STRLEN tail = STRLEN(e - t);
        const STRLEN need = head + 2 * tail + 1 + extra;
        if (SvLEN(sv) < need) {
            U8* const dst = (U8*)Vesk_safesysmalloc(need);
            std::memcpy(dst, s, head);
            U8* d = dst + head;
            for (const U8* p = t; p < e; ++p)
                d = *p < 0x80 ? (*d = *p, d + 1) : S_encode_high_byte(d, *p);
            *d = '\0';
            if (SvLEN(sv)) {
                SvOOK_off(sv);
                Vesk_safesysfree(SvPVX(sv));
            }
            SvPV_set(sv, (char*)dst);
            SvCUR_set(sv, STRLEN(d - dst));
            SvLEN_set(sv, need);
        } else {
            STRLEN high = 0;
            for (const U8* p = t; p < e; ++p)
                high += *p >= 0x80;
            /* Encode from the end so that no byte is overwritten unread. */
            U8* d = e + high;
            *d = '\0';
            for (U8* p = e; p > t;) {
                const U8 b = *--p;
                if (b < 0x80) {
                    *--d = b;
                } else {
                    *--d = U8(0x80 | (b & 0x3F));
                    *--d = U8(0xC0 | (b >> 6));
                }
            }
            SvCUR_set(sv, SvCUR(sv) + high);
        }
    }
    SvUTF8_on(sv);
    return SvCUR(sv);
}

extern "C" bool Vesk_sv_utf8_downgrade(SV* sv, bool fail_ok) {
    if (SvPOKp(sv) && SvUTF8(sv) && SvCUR(sv)) {
        if (SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        STRLEN len;
        U8* s = (U8*)(SvPOK(sv) ? (len = SvCUR(sv), SvPVX(sv))
                                : Vesk_sv_2pv_flags(sv, &len, SV_OPT_GMAGIC));
        if (!Vesk_utf8_to_bytes(s, &len)) {
            if (fail_ok)
                return false;
            if (const char* desc = S_op_desc())
                Vesk_croak("Wide character in %s", desc);
            Vesk_croak("Wide character");
        }
        SvCUR_set(sv, len);
    }
    SvUTF8_off(sv);
    return true;
}

extern "C" void Vesk_sv_utf8_encode(SV* sv) {
    if (SvIsCOW_shared_hash(sv))
        Vesk_sv_force_normal_flags(sv, 0);
    if (SvREADONLY(sv))
        Vesk_croak("%s", "Modification of a read-only value attempted");
    (void)Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC, 0);
    SvUTF8_off(sv);
}

extern "C" bool Vesk_sv_utf8_decode(SV* sv) {
    if (!SvPOKp(sv))
        return true;
    if (!Vesk_sv_utf8_downgrade(sv, true))
        return false;
    const U8* c = (const U8*)SvPVX_const(sv);
    /* The terminating NUL is checked too: it is an invariant byte. */
    if (!Vesk_is_utf8_string(c, SvCUR(sv) + 1))
        return false;
    for (const U8* e = c + SvCUR(sv); c < e; ++c) {
        if (*c >= 0x80) {
            SvUTF8_on(sv);
            break;
        }
    }
    return true;
}




/* ====================================================================== */
/* Assignment and normalisation                                           */
/* ====================================================================== */




/* ====================================================================== */
/* Magic attachment and weak references                                   */
/* ====================================================================== */
/* Entries are attached at the head of the chain; the chain hangs off body
 * word 4, so a value is upgraded to SVt_PVMG before its first entry. A
 * weak reference does not count its referent; the referent lists it (in
 * its hash aux record, or in '<' magic) so that its death can clear it. */

/* The hook table of each built-in kind. Kinds whose hooks are not built
 * yet attach without a table and behave as plain markers. */
static const MGVTBL* S_vtbl_for(int how, bool* known) {
    *known = true;
    switch (how) {
    case VESK_MAGIC_backref:
        return &VK_vtbl_backref;
    case VESK_MAGIC_hintselem:
        return &VK_vtbl_hintselem;
    case VESK_MAGIC_hints:
        return &VK_vtbl_hints;
    case VESK_MAGIC_sv: case VESK_MAGIC_arylen: case VESK_MAGIC_rhash: case VESK_MAGIC_pos:
    case VESK_MAGIC_symtab: case VESK_MAGIC_arylen_p: case VESK_MAGIC_overload:
    case VESK_MAGIC_bm: case VESK_MAGIC_regdata: case VESK_MAGIC_env:
    case VESK_MAGIC_isa: case VESK_MAGIC_dbfile: case VESK_MAGIC_tied: case VESK_MAGIC_sig:
    case VESK_MAGIC_uvar: case VESK_MAGIC_vstring: case VESK_MAGIC_overload_elem:
    case VESK_MAGIC_overload_table: case VESK_MAGIC_regdatum: case VESK_MAGIC_envelem:
    case VESK_MAGIC_fm: case VESK_MAGIC_regex_global:
    case VESK_MAGIC_isaelem: case VESK_MAGIC_nkeys: case VESK_MAGIC_dbline:
    case VESK_MAGIC_collxfrm: case VESK_MAGIC_tiedelem: case VESK_MAGIC_tiedscalar:
    case VESK_MAGIC_qr: case VESK_MAGIC_sigelem: case VESK_MAGIC_taint: case VESK_MAGIC_vec:
    case VESK_MAGIC_utf8: case VESK_MAGIC_substr: case VESK_MAGIC_defelem: case VESK_MAGIC_ext:
        return nullptr;
    default:
        *known = false;
        return nullptr;
    }
}

/* Whether a glob's slots hold the value: such an object is not counted,
 * or the value and its glob would keep each other alive. */
static bool S_glob_holds(SV* obj, SV* sv) {
    return SvTYPE(obj) == SVt_PVGV && Vesk_gv_holds((GV*)obj, sv);
}

MAGIC* Vesk_sv_magicext(SV* sv, SV* obj, int how, const MGVTBL* vtbl, const char* name,
                        I32 namlen) {
    SvUPGRADE(sv, SVt_PVMG);
    MAGIC* const mg = (MAGIC*)Vesk_safesyscalloc(1, sizeof(MAGIC));
    mg->mg_moremagic = SvMAGIC(sv);
    SvMAGIC_set(sv, mg);
    if (!obj || obj == sv || how == VESK_MAGIC_arylen || how == VESK_MAGIC_symtab ||
        S_glob_holds(obj, sv)) {
        mg->mg_obj = obj;
    } else {
        mg->mg_obj = SvREFCNT_inc(obj);
        mg->mg_flags |= MGf_REFCOUNTED;
    }
    if (how == VESK_MAGIC_tiedscalar && SvTYPE(sv) == SVt_PVIO && obj && SvROK(obj) &&
        Vesk_io_of_glob_ref(obj) == (IO*)sv)
        Vesk_sv_rvweaken(obj);
    mg->mg_type = (char)how;
    mg->mg_len = namlen;
    if (name) {
        if (namlen > 0)
            mg->mg_ptr = Vesk_savepvn(name, namlen);
        else if (namlen == HEf_SVKEY)
            mg->mg_ptr = (char*)SvREFCNT_inc((SV*)name);
        else
            mg->mg_ptr = (char*)name;
    }
    mg->mg_virtual = (MGVTBL*)vtbl;
    Vesk_mg_magical(sv);
    if (SvGMAGICAL(sv))
        SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVf_POK);
    return mg;
}

void Vesk_sv_magic(SV* sv, SV* obj, int how, const char* name, I32 namlen) {
    if (SvREADONLY(sv) && !(SvFAKE(sv) && SvTYPE(sv) < SVt_PVMG) && !Vesk_compiling_now() &&
        how != VESK_MAGIC_regex_global && how != VESK_MAGIC_bm && how != VESK_MAGIC_fm &&
        how != VESK_MAGIC_sv && how != VESK_MAGIC_backref)
        Vesk_croak("%s", "Modification of a read-only value attempted");
    if (SvMAGICAL(sv) || (how == VESK_MAGIC_taint && SvTYPE(sv) >= SVt_PVMG)) {
        if (MAGIC* mg = Vesk_mg_find(sv, how)) {
            if (how == VESK_MAGIC_taint) {
                mg->mg_len |= 1;
                SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVf_POK);
            }
            return;
        }
    }
    bool known;
    const MGVTBL* const vtbl = S_vtbl_for(how, &known);
    if (!known)
        Vesk_croak("Don't know how to handle magic of type \\%o", how);
    Vesk_sv_magicext(sv, obj, how, vtbl, name, namlen);
    if (how == VESK_MAGIC_dbfile || how == VESK_MAGIC_ext)
        SvRMAGICAL_on(sv);
    else if (how == VESK_MAGIC_taint)
        SvMAGIC(sv)->mg_len = 1;
}

int Vesk_sv_unmagic(SV* sv, int type) {
    if (SvTYPE(sv) < SVt_PVMG || !SvMAGIC(sv))
        return 0;
    MAGIC** mgp = &SvMAGIC(sv);
    for (MAGIC* mg = *mgp; mg; mg = *mgp) {
        if (mg->mg_type != (char)type) {
            mgp = &mg->mg_moremagic;
            continue;
        }
        *mgp = mg->mg_moremagic;
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (vtbl && vtbl->svt_free)
            vtbl->svt_free(sv, mg);
        if (mg->mg_ptr && type != VESK_MAGIC_regex_global) {
            if (mg->mg_len > 0 || type == VESK_MAGIC_utf8)
                Vesk_safesysfree(mg->mg_ptr);
            else if (mg->mg_len == HEf_SVKEY)
                SvREFCNT_dec((SV*)mg->mg_ptr);
        }
        if (mg->mg_flags & MGf_REFCOUNTED)
            SvREFCNT_dec(mg->mg_obj);
        Vesk_safesysfree(mg);
    }
    if (!SvMAGIC(sv)) {
        SvMAGICAL_off(sv);
        SvFLAGS(sv) |= (SvFLAGS(sv) & (SVp_IOK | SVp_NOK | SVp_POK)) >> 4;
    } else if (SvMAGICAL(sv)) {
        Vesk_mg_magical(sv);
    }
    return 0;
}

SV* Vesk_sv_rvweaken(SV* sv) {
    SV* const target = SvTYPE(sv) == SVt_BIND && SvRV(sv) ? SvRV(sv) : sv;
    if (!SvOK(target))
        return sv;
    if (!SvROK(sv))
        Vesk_croak("Can't weaken a nonreference");
    if (SvWEAKREF(sv)) {
        Vesk_ck_warner(12, "Reference is already weak");
        return sv;
    }
    SV* const referent = SvRV(sv);
    Vesk_sv_add_backref(referent, sv);
    SvWEAKREF_on(sv);
    SvREFCNT_dec(referent);
    return sv;
}

static AV* S_new_backref_array() {
    AV* const av = (AV*)Vesk_newSV_type(SVt_PVAV);
    AvREAL_off(av);
    return av;
}

void Vesk_sv_add_backref(SV* tsv, SV* sv) {
    AV* av;
    if (SvTYPE(tsv) == SVt_PVHV) {
        AV** const avp = Vesk_hv_backreferences_p((HV*)tsv);
        av = *avp;
        if (!av) {
            MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
            if (mg) {
                /* Move the magic's list into the aux record, without the
                 * removal releasing it or running its free hook. */
                av = (AV*)mg->mg_obj;
                mg->mg_obj = nullptr;
                mg->mg_virtual = nullptr;
                mg->mg_flags &= ~MGf_REFCOUNTED;
                Vesk_sv_unmagic(tsv, VESK_MAGIC_backref);
            } else {
                av = S_new_backref_array();
                SvREFCNT(av) = 2;
            }
            *Vesk_hv_backreferences_p((HV*)tsv) = av;
        }
    } else {
        MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
        if (mg) {
            av = (AV*)mg->mg_obj;
        } else {
            av = S_new_backref_array();
            Vesk_sv_magic(tsv, (SV*)av, VESK_MAGIC_backref, nullptr, 0);
        }
    }
    if (AvFILLp(av) >= AvMAX(av))
        Vesk_av_extend(av, (I32)(AvFILLp(av) + 1));
    AvARRAY(av)[++AvFILLp(av)] = sv;
}

void Vesk_sv_del_backref(SV* tsv, SV* sv) {
    AV* av = nullptr;
    if (SvTYPE(tsv) == SVt_PVHV && HvHAS_AUX((HV*)tsv))
        av = *Vesk_hv_backreferences_p((HV*)tsv);
    if (!av) {
        MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
        if (mg)
            av = (AV*)mg->mg_obj;
    }
    if (!av)
        Vesk_croak("panic: del_backref");
    SV** const ary = AvARRAY(av);
    for (I64 i = AvFILLp(av); i >= 0; i--) {
        if (ary[i] != sv)
            continue;
        const I64 fill = AvFILLp(av);
        if (i != fill)
            ary[i] = ary[fill];
        ary[fill] = nullptr;
        AvFILLp(av)--;
    }
}

int Vesk_sv_kill_backrefs(SV* sv, AV* av) {
    SV** const ary = AvARRAY(av);
    for (I64 i = 0; ary && i <= AvFILLp(av); i++) {
        SV* const referrer = ary[i];
        if (!referrer)
            continue;
        if (SvWEAKREF(referrer)) {
            SvRV_set(referrer, nullptr);
            SvOK_off(referrer);
            SvWEAKREF_off(referrer);
            if (SvSMAGICAL(referrer))
                Vesk_mg_set(referrer);
        } else if (SvTYPE(referrer) == SVt_PVGV || SvTYPE(referrer) == SVt_PVLV) {
            GvSTASH(referrer) = nullptr;
        } else {
            Vesk_croak("panic: magic_killbackrefs (flags=%lx)", (unsigned long)SvFLAGS(referrer));
        }
        ary[i] = nullptr;
    }
    SvREFCNT_dec((SV*)av);
    return 0;
}




/* ====================================================================== */
/* Reference counts and destruction                                       */
/* ====================================================================== */




/* ====================================================================== */
/* String setting, chopping and appending                                 */
/* ====================================================================== */




/* ====================================================================== */
/* Lengths and UTF-8 position caches                                      */
/* ====================================================================== */
/* Character offsets of a UTF-8 string are found by walking it. The 'w'
 * magic entry remembers the character length and two (character, byte)
 * offset pairs, so a loop over a long string walks only from the nearest
 * known point. The pairs are emptied whenever the value is assigned (the
 * entry's set hook), so a cache never outlives its text. Pair array:
 * words 0/1 the later pair, 2/3 the earlier one; byte offset 0 = empty. */

I8 VK_utf8cache = 1;

/* Magic type letter of the character-offset cache. */
static constexpr int S_MG_UTF8 = 'w';
/* Words of the pair array. */
static constexpr size_t S_UTF8_CACHE_WORDS = 4;

static inline bool S_is_continuation(U8 b) { return (b & 0xC0) == 0x80; }

/* Panics of the cache self-check: the cache goes off for the rest of the
 * scope first, because formatting the message may ask for lengths again. */
[[noreturn]] static void S_utf8cache_panic(const char* what, STRLEN cached, STRLEN real, SV* sv) {
    S_utf8cache_off_for_scope();
    Vesk_croak("panic: %s cache %lu real %lu for %-p", what, (unsigned long)cached,
               (unsigned long)real, (void*)sv);
}

/* The value's cache entry, when it has one. */
static inline MAGIC* S_find_utf8_mg(SV* sv) {
    return (SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv)) ? Vesk_mg_find(sv, S_MG_UTF8) : nullptr;
}

extern "C" STRLEN Vesk_sv_len(SV* sv) {
    if (!sv)
        return 0;
    if (SvGMAGICAL(sv))
        return STRLEN(Vesk_mg_length(sv));
    STRLEN len;
    (void)SvPV_flags_const(sv, len, SV_OPT_FETCH);
    return len;
}

extern "C" STRLEN Vesk_sv_len_utf8(SV* sv) {
    if (!sv)
        return 0;
    if (SvGMAGICAL(sv))
        return STRLEN(Vesk_mg_length(sv));
    STRLEN len;
    const U8* s = (const U8*)SvPV_flags_const(sv, len, SV_OPT_FETCH);
    if (!VK_utf8cache)
        return Vesk_utf8_length(s, s + len);

    MAGIC* mg = SvMAGICAL(sv) ? S_find_utf8_mg(sv) : nullptr;
    if (mg && mg->mg_len != -1) {
        if (VK_utf8cache < 0) {
            const STRLEN real = Vesk_utf8_length(s, s + len);
            if (real != STRLEN(mg->mg_len))
                S_utf8cache_panic("sv_len_utf8", STRLEN(mg->mg_len), real, sv);
        }
        return STRLEN(mg->mg_len);
    }
    const STRLEN ulen = Vesk_utf8_length(s, s + len);
    if (!SvREADONLY(sv)) {
        if (!mg && !(mg = S_find_utf8_mg(sv)))
            mg = Vesk_sv_magicext(sv, nullptr, S_MG_UTF8, &VK_vtbl_utf8, nullptr, 0);
        mg->mg_len = ulen <= STRLEN(I32_MAX) ? I32(ulen) : -1;
    }
    return ulen;
}

/* Advances n characters from start, never past send. *clamped is set when
 * the end came first: the offset lies beyond the string, or its last
 * character runs past the end. */
static STRLEN S_sv_pos_u2b_forwards(const U8* start, const U8* send, STRLEN n, bool* clamped) {
    const STRLEN len = STRLEN(send - start);
    STRLEN pos = 0;
    while (n && pos < len) {
        pos += VK_utf8skip[start[pos]];
        --n;
    }
    if (n || pos > len) {
        *clamped = true;
        pos = len;
    }
    return pos;
}

/* The offset of character n between start and send, which hold total
 * characters: walks from whichever end is nearer. */
static STRLEN S_sv_pos_u2b_midway(const U8* start, const U8* send, STRLEN n, STRLEN total,
                                  bool* clamped) {
    if (n >= total || n < 2 * (total - n))
        return S_sv_pos_u2b_forwards(start, send, n, clamped);
    const U8* s = send;
    for (STRLEN back = total - n; back && s > start; --back) {
        --s;
        while (s > start && S_is_continuation(*s))
            --s;
    }
    return STRLEN(s - start);
}

/* Keeps the two pairs that cut the string most evenly: the cost of cut
 * points x < y in a string of len bytes is the sum of the squared piece
 * lengths, in single precision as the cache has always compared them. */
static inline float S_three_way_square(STRLEN x, STRLEN y, STRLEN len) {
    const float a = float(len - y), b = float(y - x), c = float(x);
    return a * a + b * b + c * c;
}

static void S_utf8_mg_pos_cache_update(SV* sv, MAGIC** mgp, STRLEN byte, STRLEN utf8,
                                       STRLEN blen) {
    if (SvREADONLY(sv))
        return;
    if (!*mgp && !(*mgp = S_find_utf8_mg(sv))) {
        *mgp = Vesk_sv_magicext(sv, nullptr, S_MG_UTF8, &VK_vtbl_utf8, nullptr, 0);
        (*mgp)->mg_len = -1;
    }
    STRLEN* cache = (STRLEN*)(*mgp)->mg_ptr;
    if (!cache) {
        cache = (STRLEN*)Vesk_safesyscalloc(S_UTF8_CACHE_WORDS, sizeof(STRLEN));
        (*mgp)->mg_ptr = (char*)cache;
    }

    if (VK_utf8cache < 0 && SvPOKp(sv)) {
        const U8* start = (const U8*)SvPVX_const(sv);
        const STRLEN real = Vesk_utf8_length(start, start + byte);
        if (real != utf8)
            S_utf8cache_panic("utf8_mg_pos_cache_update", utf8, real, sv);
    }

    if (cache[1] == 0) {
        cache[0] = utf8;
        cache[1] = byte;
        return;
    }
    if (cache[3] == 0) {
        if (byte > cache[1]) {
            cache[2] = cache[0];
            cache[3] = cache[1];
            cache[0] = utf8;
            cache[1] = byte;
        } else {
            cache[2] = utf8;
            cache[3] = byte;
        }
        return;
    }

    const float existing = S_three_way_square(cache[3], cache[1], blen);
    if (byte > cache[1]) {
        const float keep_earlier = S_three_way_square(cache[3], byte, blen);
        const float keep_later = S_three_way_square(cache[1], byte, blen);
        if (keep_later < keep_earlier) {
            if (keep_later < existing) {
                cache[2] = cache[0];
                cache[3] = cache[1];
                cache[0] = utf8;
                cache[1] = byte;
            }
        } else if (keep_earlier < existing) {
            cache[0] = utf8;
            cache[1] = byte;
        }
    } else if (byte > cache[3]) {
        const float keep_earlier = S_three_way_square(cache[3], byte, blen);
        const float keep_later = S_three_way_square(byte, cache[1], blen);
        if (keep_later < keep_earlier) {
            if (keep_later < existing) {
                cache[2] = utf8;
                cache[3] = byte;
            }
        } else if (keep_earlier < existing) {
            cache[0] = utf8;
            cache[1] = byte;
        }
    } else {
        const float keep_earlier = S_three_way_square(byte, cache[3], blen);
        const float keep_later = S_three_way_square(byte, cache[1], blen);
        if (keep_later < keep_earlier) {
            if (keep_later < existing) {
                cache[2] = utf8;
                cache[3] = byte;
            }
        } else if (keep_earlier < existing) {
            cache[0] = cache[2];
            cache[1] = cache[3];
            cache[2] = utf8;
            cache[3] = byte;
        }
    }
}

/* Byte offset of character uoffset, given a known pair (uoffset0,
 * boffset0) at or before it; consults and feeds the cache. */
static STRLEN S_sv_pos_u2b_cached(SV* sv, MAGIC** mgp, const U8* start, const U8* send,
                                  STRLEN uoffset, STRLEN uoffset0, STRLEN boffset0) {
    STRLEN boffset = 0;
    bool found = false;
    bool clamped = false;
    STRLEN from_u = uoffset0, from_b = boffset0;

    if (!SvREADONLY(sv) && VK_utf8cache && (*mgp || (*mgp = S_find_utf8_mg(sv)))) {
        const MAGIC* mg = *mgp;
        const STRLEN* cache = (const STRLEN*)mg->mg_ptr;
        if (cache) {
            if (cache[0] == uoffset)
                return cache[1];
            if (cache[2] == uoffset)
                return cache[3];
            if (cache[0] < uoffset) {
                if (cache[0] > from_u) {
                    from_u = cache[0];
                    from_b = cache[1];
                }
                if (mg->mg_len != -1)
                    boffset = from_b + S_sv_pos_u2b_midway(start + from_b, send, uoffset - from_u,
                                                           STRLEN(mg->mg_len) - from_u, &clamped);
                else
                    boffset = from_b + S_sv_pos_u2b_forwards(start + from_b, send,
                                                             uoffset - from_u, &clamped);
            } else if (cache[2] < uoffset) {
                if (cache[2] > from_u) {
                    from_u = cache[2];
                    from_b = cache[3];
                }
                boffset = from_b + S_sv_pos_u2b_midway(start + from_b, start + cache[1],
                                                       uoffset - from_u, cache[0] - from_u,
                                                       &clamped);
            } else {
                boffset = from_b + S_sv_pos_u2b_midway(start + from_b, start + cache[3],
                                                       uoffset - from_u, cache[2] - from_u,
                                                       &clamped);
            }
            found = true;
        } else if (mg->mg_len != -1) {
            boffset = from_b + S_sv_pos_u2b_midway(start + from_b, send, uoffset - from_u,
                                                   STRLEN(mg->mg_len) - from_u, &clamped);
            found = true;
        }
    }

    if (!found || VK_utf8cache < 0) {
        bool real_clamped = false;
        const STRLEN real = boffset0 + S_sv_pos_u2b_forwards(start + boffset0, send,
                                                             uoffset - uoffset0, &real_clamped);
        if (found && VK_utf8cache < 0 && real != boffset)
            S_utf8cache_panic("sv_pos_u2b_cache", boffset, real, sv);
        boffset = real;
        clamped = real_clamped;
    }
    /* An offset beyond the end maps to the end but is no point of the
     * string: caching it would make the end read back as that offset. */
    if (VK_utf8cache && !clamped)
        S_utf8_mg_pos_cache_update(sv, mgp, boffset, uoffset, STRLEN(send - start));
    return boffset;
}

extern "C" STRLEN Vesk_sv_pos_u2b_flags(SV* sv, STRLEN uoffset, STRLEN* lenp, U32 flags) {
    STRLEN len;
    const U8* start = (const U8*)SvPV_flags(sv, len, I32(flags));
    if (!len) {
        if (lenp)
            *lenp = 0;
        return 0;
    }
    const U8* const send = start + len;
    MAGIC* mg = nullptr;
    const STRLEN boffset = S_sv_pos_u2b_cached(sv, &mg, start, send, uoffset, 0, 0);
    if (lenp) {
        const STRLEN bend =
            S_sv_pos_u2b_cached(sv, &mg, start, send, uoffset + *lenp, uoffset, boffset);
        *lenp = bend - boffset;
    }
    return boffset;
}

extern "C" void Vesk_sv_pos_u2b(SV* sv, I32* offsetp, I32* lenp) {
    if (lenp) {
        STRLEN ulen = STRLEN(*lenp);
        *offsetp = I32(Vesk_sv_pos_u2b_flags(sv, STRLEN(*offsetp), &ulen, SV_OPT_FETCH));
        *lenp = I32(ulen);
    } else {
        *offsetp = I32(Vesk_sv_pos_u2b_flags(sv, STRLEN(*offsetp), nullptr, SV_OPT_FETCH));
    }
}

/* Characters from start to target, knowing that total characters lie
 * between start and stop: counts back from stop when that is shorter. */
static STRLEN S_sv_pos_b2u_midway(const U8* start, const U8* target, const U8* stop,
                                  STRLEN total) {
    if (STRLEN(target - start) < 2 * STRLEN(stop - target))
        return Vesk_utf8_length(start, target);
    STRLEN n = total;
    while (target < stop) {
        --stop;
        while (target < stop && S_is_continuation(*stop))
            --stop;
        --n;
    }
    return n;
}

extern "C" void Vesk_sv_pos_b2u(SV* sv, I32* offsetp) {
    if (!sv)
        return;
    STRLEN blen;
    const U8* s = (const U8*)SvPV_flags_const(sv, blen, SV_OPT_FETCH);
    /* A negative offset reads as a huge one and is refused the same way. */
    const STRLEN byte = STRLEN(SSize_t(*offsetp));
    if (byte > blen)
        Vesk_croak("panic: sv_pos_b2u: bad byte offset");
    const U8* const send = s + byte;

    MAGIC* mg = nullptr;
    STRLEN len = 0;
    bool found = false;
    if (!SvREADONLY(sv) && VK_utf8cache && (mg = S_find_utf8_mg(sv))) {
        const STRLEN* cache = (const STRLEN*)mg->mg_ptr;
        if (cache) {
            if (cache[1] == byte) {
                *offsetp = I32(cache[0]);
                return;
            }
            if (cache[3] == byte) {
                *offsetp = I32(cache[2]);
                return;
            }
            if (cache[1] < byte) {
                if (mg->mg_len != -1)
                    len = cache[0] + S_sv_pos_b2u_midway(s + cache[1], send, s + blen,
                                                         STRLEN(mg->mg_len) - cache[0]);
                else
                    len = cache[0] + Vesk_utf8_length(s + cache[1], send);
            } else if (cache[3] < byte) {
                len = cache[2] + S_sv_pos_b2u_midway(s + cache[3], send, s + cache[1],
                                                     cache[0] - cache[2]);
            } else {
                len = S_sv_pos_b2u_midway(s, send, s + cache[3], cache[2]);
            }
            found = true;
        } else if (mg->mg_len != -1) {
            len = S_sv_pos_b2u_midway(s, send, s + blen, STRLEN(mg->mg_len));
            found = true;
        }
    }
    if (!found || VK_utf8cache < 0) {
        const STRLEN real = Vesk_utf8_length(s, send);
        if (found && VK_utf8cache < 0 && real != len)
            S_utf8cache_panic("sv_pos_b2u", len, real, sv);
        len = real;
    }
    *offsetp = I32(len);
    if (VK_utf8cache)
        S_utf8_mg_pos_cache_update(sv, &mg, byte, len, blen);
}




/* ====================================================================== */
/* Comparison, collation and increment                                    */
/* ====================================================================== */
/* The locale unit's collation state and key builder. */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern bool VK_collation_standard;
VK_EXPORT extern U32  VK_collation_ix;
VK_EXPORT char* Vesk_mem_collxfrm(const char* s, STRLEN len, STRLEN* xlen);
VESK_EXTERN_C_END

/* String comparison works on bytes; when one side is UTF-8 and the other
 * is not, the byte side is read as Latin-1 characters (upgraded, or the
 * UTF-8 side downgraded into a temporary copy), so equal characters
 * compare equal whatever their encoding. */

/* Magic type letter of the cached collation key. */
static constexpr int S_MG_COLLXFRM = 'o';
/* The key buffer starts with the collation generation it was made under. */
static constexpr STRLEN S_COLLXFRM_PREFIX = sizeof(U32);
/* ++ and -- through an overloaded referent. */
static const char S_OVL_INC[] = "(++";
static const char S_OVL_DEC[] = "(--";

/* The string of a comparison operand; null counts as empty. */
static inline const char* S_cmp_string(SV* sv, STRLEN* len) {
    if (!sv) {
        *len = 0;
        return "";
    }
    return SvPV_flags_const(sv, *len, SV_OPT_FETCH);
}

extern "C" I32 Vesk_sv_eq(SV* sv1, SV* sv2) {
    STRLEN cur1, cur2;
    char* tpv = nullptr;

    if (sv1 && sv1 == sv2 && (SvTHINKFIRST(sv1) || SvGMAGICAL(sv1))) {
        /* Fetching the second string could change the first: copy it. */
        STRLEN len;
        const char* pv = SvPV_flags_const(sv1, len, SV_OPT_FETCH);
        SV* copy = Vesk_sv_2mortal(Vesk_newSVpvn(pv, len));
        if (SvUTF8(sv1))
            SvUTF8_on(copy);
        sv1 = copy;
    }
    const char* pv1 = S_cmp_string(sv1, &cur1);
    const char* pv2 = S_cmp_string(sv2, &cur2);

    if (cur1 && cur2 && SvUTF8(sv1) != SvUTF8(sv2) && !IN_BYTES) {
        /* Recoding through an encoding object comes with its unit. */
        SV* utf8_side = SvUTF8(sv1) ? sv1 : sv2;
        const char** pvp = utf8_side == sv1 ? &pv1 : &pv2;
        STRLEN* curp = utf8_side == sv1 ? &cur1 : &cur2;
        bool is_utf8 = true;
        const U8* bytes = Vesk_bytes_from_utf8((const U8*)*pvp, curp, &is_utf8);
        if (is_utf8)
            return 0; /* a character above 255 equals no byte string */
        if ((const char*)bytes != *pvp)
            tpv = (char*)bytes;
        *pvp = (const char*)bytes;
    }

    I32 eq = 0;
    if (cur1 == cur2)
        eq = pv1 == pv2 || std::memcmp(pv1, pv2, cur1) == 0;
    if (tpv)
        Vesk_safesysfree(tpv);
    return eq;
}

extern "C" I32 Vesk_sv_cmp(SV* sv1, SV* sv2) {
    STRLEN cur1, cur2;
    char* tpv = nullptr;
    const char* pv1 = S_cmp_string(sv1, &cur1);
    const char* pv2 = S_cmp_string(sv2, &cur2);

    if (cur1 && cur2 && SvUTF8(sv1) != SvUTF8(sv2) && !IN_BYTES) {
        const bool upgrade_second = SvUTF8(sv1);
        const char** pvp = upgrade_second ? &pv2 : &pv1;
        STRLEN* curp = upgrade_second ? &cur2 : &cur1;
        tpv = (char*)Vesk_bytes_to_utf8((const U8*)*pvp, curp);
        *pvp = tpv;
    }

    I32 cmp;
    if (!cur1) {
        cmp = cur2 ? -1 : 0;
    } else if (!cur2) {
        cmp = 1;
    } else {
        const int r = std::memcmp(pv1, pv2, cur1 < cur2 ? cur1 : cur2);
        if (r)
            cmp = r < 0 ? -1 : 1;
        else
            cmp = cur1 == cur2 ? 0 : cur1 < cur2 ? -1 : 1;
    }
    if (tpv)
        Vesk_safesysfree(tpv);
    return cmp;
}

extern "C" I32 Vesk_sv_cmp_locale(SV* sv1, SV* sv2) {
    if (VK_collation_standard)
        return Vesk_sv_cmp(sv1, sv2);
    STRLEN len1 = 0, len2 = 0;
    const char* pv1 = sv1 ? Vesk_sv_collxfrm(sv1, &len1) : nullptr;
    const char* pv2 = sv2 ? Vesk_sv_collxfrm(sv2, &len2) : nullptr;
    if (!pv1 || !len1) {
        if (pv2 && len2)
            return -1;
        return Vesk_sv_cmp(sv1, sv2);
    }
    if (!pv2 || !len2)
        return 1;
    const int r = std::memcmp(pv1, pv2, len1 < len2 ? len1 : len2);
    if (r)
        return r < 0 ? -1 : 1;
    /* Keys that collate equal: order by the raw bytes, so sorting stays
     * deterministic. */
    return Vesk_sv_cmp(sv1, sv2);
}

extern "C" char* Vesk_sv_collxfrm(SV* sv, STRLEN* nxp) {
    MAGIC* mg = SvMAGICAL(sv) ? Vesk_mg_find(sv, S_MG_COLLXFRM) : nullptr;
    bool stale = !mg || !mg->mg_ptr;
    if (!stale) {
        U32 generation;
        std::memcpy(&generation, mg->mg_ptr, sizeof generation);
        stale = generation != VK_collation_ix;
    }
    if (stale) {
        if (mg && mg->mg_ptr) {
            Vesk_safesysfree(mg->mg_ptr);
            mg->mg_ptr = nullptr;
        }
        STRLEN len, xlen = 0;
        const char* s = SvPV_flags_const(sv, len, SV_OPT_FETCH);
        char* key = Vesk_mem_collxfrm(s, len, &xlen);
        if (key) {
            if (!mg)
                mg = Vesk_sv_magicext(sv, nullptr, S_MG_COLLXFRM, &VK_vtbl_collxfrm, nullptr, 0);
            mg->mg_ptr = key;
            mg->mg_len = I32(xlen);
        } else if (mg) {
            mg->mg_len = -1;
        }
    }
    if (mg && mg->mg_ptr) {
        *nxp = STRLEN(mg->mg_len);
        return mg->mg_ptr + S_COLLXFRM_PREFIX;
    }
    *nxp = 0;
    return nullptr;
}

static inline bool S_is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static inline bool S_is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/* What ++ and -- do first to a read-only, shared or reference value.
 * True when an overloaded method did the work. */
static bool S_incdec_thinkfirst(SV* sv, const char* method) {
    if (SvIsCOW_shared_hash(sv))
        Vesk_sv_force_normal_flags(sv, 0);
    if (SvREADONLY(sv) && VK_curcop != &VK_compiling)
        Vesk_croak("%s", "Modification of a read-only value attempted");
    if (SvROK(sv)) {
        if (SvAMAGIC(sv) && S_amagic_unary(sv, method))
            return true;
        const IV address = IV(reinterpret_cast<uintptr_t>(SvRV(sv)));
        Vesk_sv_unref_flags(sv, 0);
        Vesk_sv_setiv(sv, address);
    }
    return false;
}

/* A value without a usable string becomes the integer given. */
static void S_incdec_from_nothing(SV* sv, IV result) {
    if (SvTYPE(sv) == SVt_NULL)
        Vesk_sv_upgrade(sv, SVt_IV);
    else if (SvTYPE(sv) > SVt_IV && SvTYPE(sv) < SVt_PVIV)
        Vesk_sv_upgrade(sv, SVt_PVIV);
    (void)SvIOK_only(sv);
    SvIV_set(sv, result);
}

static inline bool S_is_integer_form(U32 flags) {
    return (flags & SVf_IOK) || (flags & (SVp_IOK | SVp_NOK)) == SVp_IOK;
}

/* The string increment: "aa9" -> "ab0", "Az" -> "Ba", "zz" -> "aaa".
 * The string is letters followed by digits; each position carries into
 * the one on its left, and a carry out of the first grows the string. */
static void S_magic_increment(SV* sv) {
    char* const start = SvPVX(sv);
    char* d = start + SvCUR(sv) - 1;
    for (; d >= start; --d) {
        if (S_is_ascii_digit(*d)) {
            if (*d < '9') {
                ++*d;
                return;
            }
            *d = '0';
        } else if (*d == 'z') {
            *d = 'a';
        } else if (*d == 'Z') {
            *d = 'A';
        } else {
            ++*d;
            return;
        }
    }
    char* buf = SvGROW(sv, SvCUR(sv) + 2);
    SvCUR_set(sv, SvCUR(sv) + 1);
    std::memmove(buf + 1, buf, SvCUR(sv));  /* the string and its NUL */
    buf[0] = S_is_ascii_digit(buf[1]) ? '1' : buf[1];
}

/* The integer case of ++: past IV_MAX the value goes unsigned, past
 * UV_MAX it becomes a double. */
static void S_inc_integer(SV* sv) {
    if (SvIsUV(sv)) {
        if (SvUVX(sv) == UV_MAX) {
            Vesk_sv_setnv(sv, S_NV_TWO_64);
        } else {
            (void)SvIOK_only_UV(sv);
            SvUV_set(sv, SvUVX(sv) + 1);
        }
    } else if (SvIVX(sv) == IV_MAX) {
        Vesk_sv_setuv(sv, UV(IV_MAX) + 1);
    } else {
        (void)SvIOK_only(sv);
        SvIV_set(sv, SvIVX(sv) + 1);
    }
}

extern "C" void Vesk_sv_inc(SV* sv) {
    if (!sv)
        return;
    SvGETMAGIC(sv);
    if (SvTHINKFIRST(sv) && S_incdec_thinkfirst(sv, S_OVL_INC))
        return;

    U32 flags = SvFLAGS(sv);
    if ((flags & (SVp_NOK | SVp_IOK)) == SVp_NOK) {
        /* A double that was never read as an integer may be one. */
        (void)SvIV(sv);
        flags = SvFLAGS(sv);
    }
    if (S_is_integer_form(flags)) {
        S_inc_integer(sv);
        return;
    }
    if (flags & SVp_NOK) {
        const NV was = SvNVX(sv);
        if (was >= S_NV_EXACT_INT)
            Vesk_ck_warner(S_WARN_IMPRECISION, "Lost precision when incrementing %f by 1", was);
        (void)SvNOK_only(sv);
        SvNV_set(sv, was + 1.0);
        return;
    }
    if (!(flags & SVp_POK) || SvCUR(sv) == 0) {
        S_incdec_from_nothing(sv, 1);
        return;
    }

    const char* d = SvPVX_const(sv);
    const char* const end = d + SvCUR(sv);
    while (d < end && S_is_ascii_alpha(*d))
        ++d;
    while (d < end && S_is_ascii_digit(*d))
        ++d;
    if (d == end) {
        S_magic_increment(sv);
        return;
    }

    const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), nullptr);
    if (numtype && !(numtype & NUMTYPE_INFINITY)) {
        (void)Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC);
        if (SvIOK(sv)) {
            S_inc_integer(sv);
            return;
        }
        if (flags & SVp_NOK) {
            (void)SvNOK_only(sv);
            SvNV_set(sv, SvNVX(sv) + 1.0);
            return;
        }
    }
    Vesk_sv_setnv(sv, Vesk_my_atof(SvPVX_const(sv)) + 1.0);
}

/* The double case of --, shared by the step below the smallest IV. */
static void S_dec_double(SV* sv) {
    const NV was = SvNVX(sv);
    if (was <= -S_NV_EXACT_INT)
        Vesk_ck_warner(S_WARN_IMPRECISION, "Lost precision when decrementing %f by 1", was);
    (void)SvNOK_only(sv);
    SvNV_set(sv, was - 1.0);
}

/* The integer case of --. */
static void S_dec_integer(SV* sv) {
    if (SvIsUV(sv)) {
        if (SvUVX(sv) == 0) {
            (void)SvIOK_only(sv);
            SvIV_set(sv, -1);
        } else {
            (void)SvIOK_only_UV(sv);
            SvUV_set(sv, SvUVX(sv) - 1);
        }
    } else if (SvIVX(sv) == IV_MIN) {
        Vesk_sv_setnv(sv, NV(IV_MIN));
        S_dec_double(sv);
    } else {
        (void)SvIOK_only(sv);
        SvIV_set(sv, SvIVX(sv) - 1);
    }
}

extern "C" void Vesk_sv_dec(SV* sv) {
    if (!sv)
        return;
    SvGETMAGIC(sv);
    if (SvTHINKFIRST(sv) && S_incdec_thinkfirst(sv, S_OVL_DEC))
        return;

    const U32 flags = SvFLAGS(sv);
    if (S_is_integer_form(flags)) {
        S_dec_integer(sv);
        return;
    }
    if (flags & SVp_NOK) {
        S_dec_double(sv);
        return;
    }
    if (!(flags & SVp_POK)) {
        S_incdec_from_nothing(sv, -1);
        return;
    }
    const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), nullptr);
    if (numtype && !(numtype & NUMTYPE_INFINITY)) {
        (void)Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC);
        if (SvIOK(sv)) {
            S_dec_integer(sv);
            return;
        }
        if (flags & SVp_NOK) {
            (void)SvNOK_only(sv);
            SvNV_set(sv, SvNVX(sv) - 1.0);
            return;
        }
    }
    Vesk_sv_setnv(sv, Vesk_my_atof(SvPVX_const(sv)) - 1.0);
}




/* ====================================================================== */
/* Constructors, mortals, references and blessing                         */
/* ====================================================================== */




/* ====================================================================== */
/* Formatted output engine                                                */
/* ====================================================================== */
/* The engine works on a byte target and reads values through an argops
 * table (sv.h); the value-facing calls at the end of this section adapt
 * a value to both. Invariants: a directive either emits exactly one piece
 * (or one piece per vector element) or, when invalid, its own bytes and
 * takes no argument; the target's `cur` only grows, and is published
 * after every piece. */

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

const struct vesk_curop_names* VK_curop_names = nullptr;
char*  VK_efloatbuf = nullptr;
STRLEN VK_efloatsize = 0;

/* Room for four 64-bit integers in decimal (20 digits each), the 15
 * significant digits of a double and 32 bytes of sign, point, exponent and
 * format letters: integer digits, the %.Ng fast path and the floating
 * format string are all built here without allocating. */
static constexpr size_t FMT_DIGIT_BUFSIZE = 4 * 20 + 15 + 32;
static_assert(FMT_DIGIT_BUFSIZE == 127);
/* The longest extended UTF-8 sequence: a 64-bit code point. */
static constexpr size_t FMT_UTF8_MAXBYTES = 13;
/* %.Ng takes the fast path for 1 to this many significant digits; the
 * result (sign, point, exponent included) still fits the digit buffer. */
static constexpr unsigned FMT_FAST_G_MAXDIGITS = 101;
/* Slack kept above the estimate of a floating conversion's length: the
 * sign, point, exponent and NUL the estimate leaves out. */
static constexpr STRLEN FMT_EFLOAT_SLACK = 20;
static constexpr STRLEN FMT_EFLOAT_EXTRA = 40;
/* Decimal digits per binary digit of the integer part, as 146/485
 * (a close upper bound of log10(2)). */
static constexpr long FMT_LOG10_2_NUM = 146;
static constexpr long FMT_LOG10_2_DEN = 485;
/* Default precision of e, f and g. */
static constexpr STRLEN FMT_DEFAULT_PRECISION = 6;
/* Category numbers the engine warns under. */
static constexpr U32 WARN_PRINTF = 34;
static constexpr U32 WARN_UNINITIALIZED = 41;
static constexpr U32 WARN_INTERNAL = 24;


/* ---- UTF-8 on bytes (the forms the engine needs) ---------------------- */

static STRLEN S_fmt_uv_to_utf8(U8* d, UV uv) {
    if (uv < 0x80) { d[0] = (U8)uv; return 1; }
    static const struct { UV below; U8 lead; int cont; } forms[] = {
        {0x800, 0xC0, 1}, {0x10000, 0xE0, 2}, {0x200000, 0xF0, 3},
        {0x4000000, 0xF8, 4}, {0x80000000, 0xFC, 5}, {(UV)1 << 36, 0xFE, 6},
    };
    for (const auto& f : forms) {
        if (uv < f.below) {
            d[0] = (U8)(f.lead | (f.cont < 6 ? (uv >> (6 * f.cont)) : 0));
            for (int i = 1; i <= f.cont; ++i)
                d[i] = (U8)(0x80 | ((uv >> (6 * (f.cont - i))) & 0x3F));
            return (STRLEN)f.cont + 1;
        }
    }
    d[0] = 0xFF;
    d[1] = 0x80;
    d[2] = (U8)(0x80 | (uv >> 60));
    for (int i = 3; i < 13; ++i)
        d[i] = (U8)(0x80 | ((uv >> (6 * (12 - i))) & 0x3F));
    return FMT_UTF8_MAXBYTES;
}

static STRLEN S_fmt_utf8_skip(U8 b) {
    if (b < 0xC0) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return b == 0xFE ? 7 : 13;
}

/* Permissive decode, as a vector walk wants it: every byte sequence gives
 * some code, and nothing past `e` is read. */
static UV S_fmt_utf8_decode(const U8* s, const U8* e, STRLEN* retlen) {
    STRLEN n = S_fmt_utf8_skip(*s);
    if (n == 1) { *retlen = 1; return *s; }
    if ((STRLEN)(e - s) < n) n = (STRLEN)(e - s);
    UV uv;
    STRLEN i = 1;
    if (*s == 0xFF) { uv = 0; i = 2 <= n ? 2 : n; }
    else if (*s == 0xFE) uv = 0;
    else uv = *s & (0x7F >> S_fmt_utf8_skip(*s));
    for (; i < n && (s[i] & 0xC0) == 0x80; ++i)
        uv = (uv << 6) | (s[i] & 0x3F);
    *retlen = i;
    return uv;
}

static STRLEN S_fmt_utf8_chars(const char* s, STRLEN n) {
    STRLEN chars = 0;
    for (STRLEN i = 0; i < n; ++chars)
        i += S_fmt_utf8_skip((U8)s[i]);
    return chars;
}

static STRLEN S_fmt_utf8_bytes_of(const char* s, STRLEN n, STRLEN chars) {
    STRLEN i = 0;
    while (chars-- && i < n)
        i += S_fmt_utf8_skip((U8)s[i]);
    return i < n ? i : n;
}

static STRLEN S_fmt_upgraded_len(const char* s, STRLEN n) {
    STRLEN extra = 0;
    for (STRLEN i = 0; i < n; ++i)
        extra += (U8)s[i] >> 7;
    return n + extra;
}

static void S_fmt_upgrade_copy(const char* s, STRLEN n, std::string* out) {
    out->clear();
    out->reserve(S_fmt_upgraded_len(s, n));
    for (STRLEN i = 0; i < n; ++i) {
        U8 c = (U8)s[i];
        if (c < 0x80) {
            out->push_back((char)c);
        } else {
            out->push_back((char)(0xC0 | (c >> 6)));
            out->push_back((char)(0x80 | (c & 0x3F)));
        }
    }
}

/* ---- target ----------------------------------------------------------- */

/* Overflow-checked size arithmetic: every size the engine asks for goes
 * through here, so a wrap dies instead of under-allocating. */
[[noreturn]] static void S_fmt_memory_wrap(void) {
    Vesk_croak("%s", "panic: memory wrap");
}

static void S_fmt_reserve(vesk_fmt_target* t, STRLEN more) {
    STRLEN need;
    if (__builtin_add_overflow(t->cur, more, &need) || __builtin_add_overflow(need, 1, &need))
        S_fmt_memory_wrap();
    if (need > t->len)
        t->grow(t, need);
}

static void S_fmt_finish(vesk_fmt_target* t) {
    t->pv[t->cur] = '\0';
    t->commit(t);
}

static void S_fmt_append(vesk_fmt_target* t, const char* s, STRLEN n) {
    S_fmt_reserve(t, n);
    memcpy(t->pv + t->cur, s, n);
    t->cur += n;
    S_fmt_finish(t);
}

/* The target's text becomes UTF-8: each byte of 0x80 and above turns into
 * two, converted from the end so that it can be done in place. */
static void S_fmt_target_upgrade(vesk_fmt_target* t) {
    if (t->utf8)
        return;
    STRLEN newlen = S_fmt_upgraded_len(t->pv, t->cur);
    if (newlen != t->cur) {
        S_fmt_reserve(t, newlen - t->cur);
        char* s = t->pv + t->cur;
        char* d = t->pv + newlen;
        while (s > t->pv) {
            U8 c = (U8)*--s;
            if (c < 0x80) {
                *--d = (char)c;
            } else {
                *--d = (char)(0x80 | (c & 0x3F));
                *--d = (char)(0xC0 | (c >> 6));
            }
        }
        t->cur = newlen;
    }
    t->utf8 = true;
    S_fmt_finish(t);
}

/* ---- names of the running op ----------------------------------------- */

static const char* S_fmt_op_desc(void) {
    return VK_curop_names ? VK_curop_names->desc : "sv_vcatpvfn()";
}

static const char* S_fmt_op_name(void) {
    return VK_curop_names ? VK_curop_names->name : "sv_vcatpvfn";
}

/* ---- small readers ---------------------------------------------------- */

[[noreturn]] static void S_fmt_number_overflow(void) {
    Vesk_croak("Integer overflow in format string for %s", S_fmt_op_name());
}

/* A directive number (index or width): starts with 1-9, so that a leading
 * '0' stays a flag; it must fit a signed 32-bit integer. */
static I32 S_expect_number(const char** pattern) {
    const char* p = *pattern;
    if (*p < '1' || *p > '9')
        return 0;
    I32 var = 0;
    while (*p >= '0' && *p <= '9') {
        if (__builtin_mul_overflow(var, 10, &var) || __builtin_add_overflow(var, *p - '0', &var))
            S_fmt_number_overflow();
        ++p;
    }
    *pattern = p;
    return var;
}

/* Precision digits after '.', leading zeros allowed, none meaning 0. They
 * are held to the same signed 32-bit limit as a width: an unbounded count
 * would wrap and ask for a piece of the wrapped size. */
static I32 S_expect_precision(const char** pattern) {
    const char* p = *pattern;
    I32 var = 0;
    while (*p >= '0' && *p <= '9') {
        if (__builtin_mul_overflow(var, 10, &var) || __builtin_add_overflow(var, *p - '0', &var))
            S_fmt_number_overflow();
        ++p;
    }
    *pattern = p;
    return var;
}

/* "%.0f": round half to even in 64-bit integers, for magnitudes below
 * 2**64. Writes the digits backwards before `end`; false when the value is
 * out of that range (or NaN) and the general form must do it. From 2**52
 * up every double is an integer, and adding 0.5 there would round to the
 * even neighbour instead (2**52 + 1 would print as 2**52 + 2), so such a
 * value is taken as it is. */
static bool S_F0convert(NV nv, char* end, STRLEN* len, char** start) {
    static constexpr NV TWO_TO_64 = 18446744073709551616.0;
    static constexpr NV TWO_TO_52 = 4503599627370496.0;
    const bool neg = nv < 0;
    if (neg)
        nv = -nv;
    if (!(nv < TWO_TO_64))
        return false;
    UV uv;
    if (nv >= TWO_TO_52) {
        uv = (UV)nv;
    } else {
        uv = (UV)(nv + 0.5);
        if ((uv & 1) && (NV)uv == nv + 0.5)
            uv--;
    }
    char* p = end;
    do {
        *--p = (char)('0' + uv % 10);
        uv /= 10;
    } while (uv);
    if (neg)
        *--p = '-';
    *start = p;
    *len = (STRLEN)(end - p);
    return true;
}

/* ---- argument access -------------------------------------------------- */

struct fmt_args {
    va_list*       list;
    SV**           svargs;
    I32            svmax;
    I32            svix;     /* next-argument position */
    const vesk_fmt_argops* ops;
};

static SV* S_vcatpvfn_missing_argument(const fmt_args* a) {
    if (Vesk_ckwarn(WARN_UNINITIALIZED))
        Vesk_warner(WARN_UNINITIALIZED, "Missing argument in %s", S_fmt_op_desc());
    return a->ops->missing;
}

/* The conversion's argument: explicit index n (1-based) or the next one. */
static SV* S_fmt_arg(fmt_args* a, I32 efix) {
    if (efix)
        return (efix > 0 && efix <= a->svmax) ? a->svargs[efix - 1] : S_vcatpvfn_missing_argument(a);
    if (a->svix >= 0 && a->svix < a->svmax)
        return a->svargs[a->svix++];
    return S_vcatpvfn_missing_argument(a);
}

/* A width or precision from '*': no warning when the argument is missing. */
static IV S_fmt_star_arg(fmt_args* a, I32 ix) {
    if (a->list)
        return va_arg(*a->list, int);
    SV* sv = nullptr;
    if (ix) {
        if (ix > 0 && ix <= a->svmax)
            sv = a->svargs[ix - 1];
    } else if (a->svix < a->svmax) {
        sv = a->svargs[a->svix++];
    }
    return sv ? (IV)(I32)a->ops->iv(sv) : 0;
}

/* ---- emitting a piece ------------------------------------------------- */

struct fmt_piece {
    const char* pv;
    STRLEN len;
    bool   utf8;
};

struct fmt_layout {
    char   esignbuf[4];
    STRLEN esignlen;
    STRLEN zeros;
    STRLEN width;
    bool   left;
    char   fill;
    const char* join;     /* printed after the piece while `more` is set */
    STRLEN joinlen;
    bool   more;
};

static void S_fmt_emit(vesk_fmt_target* t, bool* has_utf8, fmt_piece pc, fmt_layout* l,
                       std::string* scratch) {
    if (pc.utf8 && !*has_utf8) {
        *has_utf8 = true;
        if (t->cur)
            S_fmt_target_upgrade(t);
    }
    if (*has_utf8 && !pc.utf8 && pc.len) {
        STRLEN grown = S_fmt_upgraded_len(pc.pv, pc.len);
        if (grown != pc.len) {
            S_fmt_upgrade_copy(pc.pv, pc.len, scratch);
            l->width += grown - pc.len;
            pc.pv = scratch->data();
            pc.len = grown;
        }
    }
    STRLEN have, need;
    if (__builtin_add_overflow(l->esignlen, l->zeros, &have) || __builtin_add_overflow(have, pc.len, &have))
        S_fmt_memory_wrap();
    need = have > l->width ? have : l->width;
    const STRLEN joinlen = l->more ? l->joinlen : 0;
    if (need >= (STRLEN)PTRDIFF_MAX - t->cur - joinlen - 1)
        S_fmt_memory_wrap();
    S_fmt_reserve(t, need + joinlen);
    const STRLEN gap = need - have;
    char* p = t->pv + t->cur;
    if (l->fill == '0') {
        memcpy(p, l->esignbuf, l->esignlen);
        p += l->esignlen;
        if (!l->left) {
            memset(p, '0', gap);
            p += gap;
        }
    } else {
        if (!l->left) {
            memset(p, ' ', gap);
            p += gap;
        }
        memcpy(p, l->esignbuf, l->esignlen);
        p += l->esignlen;
    }
    memset(p, '0', l->zeros);
    p += l->zeros;
    if (pc.len) {
        memcpy(p, pc.pv, pc.len);
        p += pc.len;
    }
    if (l->left) {
        memset(p, ' ', gap);
        p += gap;
    }
    if (joinlen) {
        memcpy(p, l->join, joinlen);
        p += joinlen;
    }
    t->cur = (STRLEN)(p - t->pv);
    if (*has_utf8)
        t->utf8 = true;
    S_fmt_finish(t);
}

/* ---- invalid directives ----------------------------------------------- */

static void S_fmt_invalid_warning(const char* after_pct, const char* q, const char* patend) {
    const int kind = VK_curop_names ? VK_curop_names->printf_kind : 0;
    if (!kind || !Vesk_ckwarn(WARN_PRINTF))
        return;
    std::string msg = "Invalid conversion in ";
    msg += kind == 2 ? "sprintf: " : "printf: ";
    if (after_pct < patend) {
        msg += "\"%";
        const char* stop = q < patend ? q : patend;
        for (const char* f = after_pct; f < stop; ++f) {
            U8 c = (U8)*f;
            if (c >= 0x20 && c <= 0x7E) {
                msg += (char)c;
            } else {
                char oct[8];
                snprintf(oct, sizeof oct, "\\%03o", c);
                msg += oct;
            }
        }
        msg += '"';
    } else {
        msg += "end of string";
    }
    Vesk_warner(WARN_PRINTF, "%s", msg.c_str());
}

/* ---- floating conversions --------------------------------------------- */

static void S_fmt_efloat_reserve(STRLEN need) {
    if (VK_efloatsize < need + FMT_EFLOAT_SLACK) {
        STRLEN size;
        if (__builtin_add_overflow(need, FMT_EFLOAT_EXTRA, &size))
            S_fmt_memory_wrap();
        std::free(VK_efloatbuf);
        VK_efloatbuf = (char*)std::malloc(size);
        if (!VK_efloatbuf) {
            VK_efloatsize = 0;
            S_fmt_memory_wrap();
        }
        VK_efloatsize = size;
        VK_efloatbuf[0] = '\0';
    }
}

/* ---- the engine -------------------------------------------------------- */

void Vesk_fmt_vcatpvfn(vesk_fmt_target* t, const char* pat, STRLEN patlen, va_list* args,
                       SV** svargs, I32 svmax, const vesk_fmt_argops* ops) {
    const char* const patend = pat + patlen;
    const STRLEN origlen = t->cur;
    fmt_args a{args, svargs, svmax, 0, ops};
    char ebuf[FMT_DIGIT_BUFSIZE];
    std::string upgraded;   /* literal text or a piece in UTF-8 */
    std::string joincopy;   /* an upgraded join string */

    if (patlen == 0)
        return;

    /* Fast paths for the most common patterns. */
    if (patlen == 2 && pat[0] == '%' && pat[1] == 's') {
        if (args) {
            const char* s = va_arg(*args, const char*);
            if (!s)
                s = "(null)";
            S_fmt_append(t, s, strlen(s));
        } else if (svmax > 0) {
            bool has_utf8 = t->utf8 && !IN_BYTES;
            fmt_piece pc;
            pc.pv = ops->pv(svargs[0], &pc.len, &pc.utf8);
            fmt_layout l{};
            l.fill = ' ';
            S_fmt_emit(t, &has_utf8, pc, &l, &upgraded);
        }
        return;
    }
    if (args && patlen == 3 && pat[0] == '%' && pat[1] == '-' && pat[2] == 'p') {
        SV* sv = va_arg(*args, SV*);
        bool has_utf8 = t->utf8 && !IN_BYTES;
        fmt_piece pc;
        pc.pv = ops->pv(sv, &pc.len, &pc.utf8);
        fmt_layout l{};
        l.fill = ' ';
        S_fmt_emit(t, &has_utf8, pc, &l, &upgraded);
        return;
    }
    if (!args && patlen <= 5 && pat[0] == '%' && pat[1] == '.'
        && (patend[-1] == 'g' || patend[-1] == 'f')) {
        unsigned digits = 0;
        const char* pp = pat + 2;
        while (pp < patend - 1 && *pp >= '0' && *pp <= '9')
            digits = digits * 10 + (unsigned)(*pp++ - '0');
        if (pp == patend - 1) {
            if (svmax < 1)
                return;
            const NV nv = ops->nv(svargs[0]);
            if (patend[-1] == 'g' && digits >= 1 && digits <= FMT_FAST_G_MAXDIGITS) {
                int n = snprintf(ebuf, sizeof ebuf, "%.*g", (int)digits, nv);
                if (n > 0 && (size_t)n < sizeof ebuf) {
                    S_fmt_append(t, ebuf, (STRLEN)n);
                    return;
                }
            } else if (patend[-1] == 'f' && digits == 0) {
                char* start;
                STRLEN len;
                if (S_F0convert(nv, ebuf + sizeof ebuf, &len, &start)) {
                    S_fmt_append(t, start, len);
                    return;
                }
            }
        }
    }

    bool has_utf8 = t->utf8 && !IN_BYTES;
    const bool pat_utf8 = has_utf8;
    if (!args && svmax > 0 && !has_utf8 && ops->is_utf8(svargs[0]) && !IN_BYTES)
        has_utf8 = true;

    for (const char* p = pat; p < patend;) {
        /* Literal text up to the next '%'. */
        const char* q = p;
        while (q < patend && *q != '%')
            ++q;
        if (q > p) {
            if (has_utf8 && !pat_utf8) {
                S_fmt_upgrade_copy(p, (STRLEN)(q - p), &upgraded);
                S_fmt_append(t, upgraded.data(), upgraded.size());
            } else {
                S_fmt_append(t, p, (STRLEN)(q - p));
            }
            p = q;
        }
        if (q++ >= patend)
            break;

        const char* const fmtstart = p;   /* the directive's '%' */
        const char* const after_pct = q;
        const I32 svix_before = a.svix;

        /* Per-directive state. */
        I32 efix = 0;
        bool left = false, alt = false, vectorize = false, has_precis = false;
        char plus = 0, fill = ' ';
        bool asterisk = false;
        I32 ewix = 0, evix = 0;
        STRLEN width = 0, precis = 0;
        bool vectorarg = false;
        const char* dotstr = ".";
        STRLEN dotstrlen = 1;
        bool dot_utf8 = false;
        char intsize = 0;
        char c = 0;
        bool conv_read = false;   /* `c` holds the conversion byte */
        fmt_piece pc{nullptr, 0, false};
        fmt_layout lay{};
        const char* vecstr = nullptr;
        STRLEN veclen = 0;
        bool vec_utf8 = false;
        bool is_value_directive = false;
        bool invalid = false;

        /* %-Np / %Np (list mode only). */
        if (args) {
            const char* r = q;
            const bool minus = *r == '-';
            if (minus)
                ++r;
            const I32 n = S_expect_number(&r);
            if (*r == 'p') {
                if (minus) {
                    q = r + 1;
                    SV* sv = va_arg(*args, SV*);
                    pc.pv = ops->pv(sv, &pc.len, &pc.utf8);
                    if (pc.utf8 && IN_BYTES)
                        pc.utf8 = false;
                    if (n) {
                        precis = (STRLEN)n;
                        has_precis = true;
                    }
                    is_value_directive = true;
                } else if (n) {
                    Vesk_ck_warner_d(WARN_INTERNAL,
                                     "internal %%%" "d" "p might conflict with future printf extensions",
                                     (int)n);
                }
            }
        }

        if (!is_value_directive) {
            bool width_seen = false;
            {
                const char* r = q;
                const I32 n = S_expect_number(&r);
                if (n) {
                    if (*r == '$') {
                        efix = n;
                        q = r + 1;
                    } else {
                        width = (STRLEN)n;
                        width_seen = true;
                        q = r;
                    }
                }
            }
            if (!width_seen) {
                /* Flags. */
                for (;; ++q) {
                    if (*q == ' ' || *q == '+') {
                        if (plus == '+' && *q == ' ')
                            continue;
                        plus = *q;
                    } else if (*q == '-') {
                        left = true;
                    } else if (*q == '0') {
                        fill = '0';
                    } else if (*q == '#') {
                        alt = true;
                    } else {
                        break;
                    }
                }
              tryasterisk:
                if (*q == '*') {
                    ++q;
                    const char* r = q;
                    ewix = S_expect_number(&r);
                    if (ewix) {
                        if (*r != '$') {
                            invalid = true;
                            goto directive_done;
                        }
                        q = r + 1;
                    }
                    asterisk = true;
                }
                if (*q == 'v') {
                    ++q;
                    if (vectorize) {
                        invalid = true;
                        goto directive_done;
                    }
                    vectorize = true;
                    if (asterisk) {
                        evix = ewix;
                        ewix = 0;
                        asterisk = false;
                        vectorarg = true;
                        goto tryasterisk;
                    }
                }
                if (!asterisk) {
                    if (*q == '0')
                        fill = *q++;
                    const I32 n = S_expect_number(&q);
                    width = (STRLEN)n;
                }
                if (vectorize && vectorarg) {
                    SV* vsv;
                    if (args) {
                        vsv = va_arg(*args, SV*);
                    } else if (evix) {
                        vsv = (evix > 0 && evix <= svmax) ? svargs[evix - 1]
                                                          : S_vcatpvfn_missing_argument(&a);
                    } else {
                        vsv = (a.svix < svmax) ? svargs[a.svix++] : S_vcatpvfn_missing_argument(&a);
                    }
                    dotstr = ops->pv(vsv, &dotstrlen, &dot_utf8);
                    if (!dot_utf8 && has_utf8) {
                        S_fmt_upgrade_copy(dotstr, dotstrlen, &joincopy);
                        dotstr = joincopy.data();
                        dotstrlen = joincopy.size();
                    }
                }
                if (asterisk) {
                    IV i = S_fmt_star_arg(&a, ewix);
                    i = (I32)i;
                    left |= (i < 0);
                    width = i < 0 ? (STRLEN)(-(I64)i) : (STRLEN)i;
                }
            }

            /* Precision. */
            if (*q == '.') {
                ++q;
                if (*q == '*') {
                    ++q;
                    const char* r = q;
                    if (S_expect_number(&r)) {
                        invalid = true;   /* an explicit precision index */
                        goto directive_done;
                    }
                    IV i = (I32)S_fmt_star_arg(&a, ewix);
                    has_precis = i >= 0;
                    precis = has_precis ? (STRLEN)i : 0;
                } else {
                    precis = (STRLEN)S_expect_precision(&q);
                    has_precis = true;
                }
            }

            /* Size. */
            switch (*q) {
            case 'L':
            case 'q':
                intsize = 'q';
                ++q;
                break;
            case 'l':
                ++q;
                if (*q == 'l') {
                    ++q;
                    intsize = 'q';
                } else {
                    intsize = 'l';
                }
                break;
            case 'h':
            case 'V':
                intsize = *q++;
                break;
            default:
                break;
            }

            /* The vector's string. */
            if (vectorize && *q != '%') {
                SV* vsv = nullptr;
                if (args) {
                    vsv = va_arg(*args, SV*);
                } else if (efix) {
                    if (efix > 0 && efix <= svmax)
                        vsv = svargs[efix - 1];
                } else if (a.svix < svmax) {
                    vsv = svargs[a.svix++];
                }
                if (vsv) {
                    if (ops->vector(vsv, &vecstr, &veclen, &vec_utf8) < 0) {
                        invalid = true;
                        ++q;
                        goto directive_done;
                    }
                    if (vec_utf8 && IN_BYTES)
                        vec_utf8 = false;
                }
            }

            c = *q++;
            conv_read = true;
        } else {
            c = 's';
        }

        lay.left = left;
        lay.fill = fill;
        lay.width = width;

        switch (c) {
        case '%':
            if (vectorize) {
                invalid = true;
                break;
            }
            pc.pv = "%";
            pc.len = 1;
            goto string_step;

        case 'c': {
            if (vectorize) {
                invalid = true;
                break;
            }
            UV uv = args ? (UV)(IV)va_arg(*args, int) : (UV)ops->iv(S_fmt_arg(&a, efix));
            if ((uv > 255 || (uv > 127 && t->utf8)) && !IN_BYTES) {
                pc.len = S_fmt_uv_to_utf8((U8*)ebuf, uv);
                pc.utf8 = true;
            } else {
                ebuf[0] = (char)uv;
                pc.len = 1;
            }
            pc.pv = ebuf;
            goto string_step;
        }

        case 's':
            if (vectorize) {
                invalid = true;
                break;
            }
            if (is_value_directive) {
                /* piece already taken */
            } else if (args) {
                pc.pv = va_arg(*args, const char*);
                if (!pc.pv)
                    pc.pv = "(null)";
                pc.len = strlen(pc.pv);
            } else {
                pc.pv = ops->pv(S_fmt_arg(&a, efix), &pc.len, &pc.utf8);
                if (pc.utf8 && IN_BYTES)
                    pc.utf8 = false;
            }
            if (pc.utf8 && !is_value_directive) {
                /* Width and precision count characters. */
                if (has_precis && precis < pc.len) {
                    const STRLEN chars = S_fmt_utf8_chars(pc.pv, pc.len);
                    const STRLEN p_chars = precis < chars ? precis : chars;
                    const STRLEN p_bytes = S_fmt_utf8_bytes_of(pc.pv, pc.len, p_chars);
                    if (width)
                        lay.width += p_bytes - p_chars;
                    precis = p_bytes;
                } else if (width) {
                    lay.width += pc.len - S_fmt_utf8_chars(pc.pv, pc.len);
                }
            }
        string_step:
            if (has_precis && precis < pc.len)
                pc.len = precis;
            S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
            break;

        case 'p': {
            if (vectorize || alt) {
                invalid = true;
                break;
            }
            UV uv = args ? (UV)(uintptr_t)va_arg(*args, void*) : (UV)(uintptr_t)S_fmt_arg(&a, efix);
            char* e = ebuf + sizeof ebuf;
            char* s = e;
            do {
                *--s = VK_hexdigit[uv & 15];
                uv >>= 4;
            } while (uv);
            pc.pv = s;
            pc.len = (STRLEN)(e - s);
            if (has_precis && precis > pc.len)
                lay.zeros = precis - pc.len;
            S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
            break;
        }

        case 'D':
        case 'd':
        case 'i':
        case 'U':
        case 'u':
        case 'O':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
        case 'B': {
            if (c == 'D' || c == 'U' || c == 'O') {
                intsize = 'q';
                c = (char)(c == 'D' ? 'd' : c == 'U' ? 'u' : 'o');
            }
            const bool is_signed = c == 'd' || c == 'i';
            unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : (c == 'b' || c == 'B') ? 2 : 10;
            const U8* vs = (const U8*)vecstr;
            const U8* ve = vs ? vs + veclen : vs;
            if (vectorize && veclen == 0)
                break;   /* an empty vector prints nothing, not even the width */
            bool first = true;
            for (;;) {
                UV uv = 0;
                bool neg = false;
                lay.esignlen = 0;
                lay.zeros = 0;
                lay.width = width;
                if (vectorize) {
                    STRLEN ulen = 1;
                    uv = vec_utf8 ? S_fmt_utf8_decode(vs, ve, &ulen) : *vs;
                    vs += ulen;
                    lay.more = vs < ve;
                    lay.join = dotstr;
                    lay.joinlen = dotstrlen;
                    if (is_signed && first && plus)
                        lay.esignbuf[lay.esignlen++] = plus;
                } else if (is_signed) {
                    IV iv;
                    if (args) {
                        switch (intsize) {
                        case 'h': iv = (I16)va_arg(*args, int); break;
                        case 'l': case 'V': case 'q': iv = va_arg(*args, IV); break;
                        default: iv = va_arg(*args, int); break;
                        }
                    } else {
                        iv = ops->iv(S_fmt_arg(&a, efix));
                        if (intsize == 'h')
                            iv = (I16)iv;
                    }
                    if (iv < 0) {
                        neg = true;
                        uv = (UV)0 - (UV)iv;
                        lay.esignbuf[lay.esignlen++] = '-';
                    } else {
                        uv = (UV)iv;
                        if (plus)
                            lay.esignbuf[lay.esignlen++] = plus;
                    }
                } else {
                    if (args) {
                        switch (intsize) {
                        case 'h': uv = (U16)va_arg(*args, unsigned); break;
                        case 'l': case 'V': case 'q': uv = va_arg(*args, UV); break;
                        default: uv = va_arg(*args, unsigned); break;
                        }
                    } else {
                        uv = ops->uv(S_fmt_arg(&a, efix));
                        if (intsize == 'h')
                            uv = (U16)uv;
                    }
                }
                (void)neg;
                first = false;

                char* const e = ebuf + sizeof ebuf;
                char* s = e;
                const bool prefix = alt && uv;
                switch (base) {
                case 16: {
                    const char* digits = c == 'X' ? VK_hexdigit + 16 : VK_hexdigit;
                    UV v = uv;
                    do { *--s = digits[v & 15]; v >>= 4; } while (v);
                    if (prefix) {
                        lay.esignbuf[lay.esignlen++] = '0';
                        lay.esignbuf[lay.esignlen++] = c;
                    }
                    break;
                }
                case 8: {
                    UV v = uv;
                    do { *--s = (char)('0' + (v & 7)); v >>= 3; } while (v);
                    if (alt && *s != '0')
                        *--s = '0';
                    break;
                }
                case 2: {
                    UV v = uv;
                    do { *--s = (char)('0' + (v & 1)); v >>= 1; } while (v);
                    if (prefix) {
                        lay.esignbuf[lay.esignlen++] = '0';
                        lay.esignbuf[lay.esignlen++] = c;
                    }
                    break;
                }
                default: {
                    UV v = uv;
                    do { *--s = (char)('0' + v % 10); v /= 10; } while (v);
                    break;
                }
                }
                pc.pv = s;
                pc.len = (STRLEN)(e - s);
                pc.utf8 = false;
                if (has_precis) {
                    if (precis > pc.len)
                        lay.zeros = precis - pc.len;
                    else if (precis == 0 && pc.len == 1 && *s == '0' && !(base == 8 && alt))
                        pc.len = 0;
                    if (lay.fill == '0')
                        lay.fill = ' ';
                }
                S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
                if (!vectorize || vs >= ve)
                    break;
            }
            break;
        }

        case 'F':
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            if (c == 'F')
                c = 'f';
            if (vectorize || intsize == 'h') {
                invalid = true;
                break;
            }
            long double nv;
            if (args)
                nv = intsize == 'q' ? va_arg(*args, long double) : (long double)va_arg(*args, double);
            else
                nv = ops->nv(S_fmt_arg(&a, efix));

            STRLEN need = 0;
            if (c != 'e' && c != 'E' && nv * 0 == 0) {
                int i = INT32_MIN;
                (void)std::frexp((NV)nv, &i);
                if (i == INT32_MIN)
                    Vesk_die("panic: frexp");
                if (i > 0)
                    need = (STRLEN)(i * FMT_LOG10_2_NUM / FMT_LOG10_2_DEN + 1);
            }
            if (__builtin_add_overflow(need, has_precis ? precis : FMT_DEFAULT_PRECISION, &need))
                S_fmt_memory_wrap();
            if (need < width)
                need = width;
            S_fmt_efloat_reserve(need);

            if (!width && !left && !plus && !alt && fill != '0' && has_precis && intsize != 'q') {
                if (c == 'g' && precis) {
                    if (precis <= (STRLEN)INT32_MAX) {
                        snprintf(VK_efloatbuf, VK_efloatsize, "%.*g", (int)precis, (NV)nv);
                        if (*VK_efloatbuf) {
                            pc.pv = VK_efloatbuf;
                            pc.len = strlen(VK_efloatbuf);
                            S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
                            break;
                        }
                    }
                } else if (c == 'f' && !precis) {
                    char* start;
                    STRLEN len;
                    if (S_F0convert((NV)nv, ebuf + sizeof ebuf, &len, &start)) {
                        pc.pv = start;
                        pc.len = len;
                        S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
                        break;
                    }
                }
            }

            /* The general form: a printf format built backwards at the
             * end of the digit buffer, then the platform formatter. */
            char* const e = ebuf + sizeof ebuf;
            char* f = e;
            *--f = '\0';
            *--f = c;
            if (intsize == 'q')
                *--f = 'L';
            if (has_precis) {
                STRLEN v = precis;
                do { *--f = (char)('0' + v % 10); v /= 10; } while (v);
                *--f = '.';
            }
            if (width) {
                STRLEN v = width;
                do { *--f = (char)('0' + v % 10); v /= 10; } while (v);
            }
            if (fill == '0')
                *--f = '0';
            if (left)
                *--f = '-';
            if (plus)
                *--f = plus;
            if (alt)
                *--f = '#';
            *--f = '%';
            int n;
            if (intsize == 'q')
                n = snprintf(VK_efloatbuf, VK_efloatsize, f, nv);
            else
                n = snprintf(VK_efloatbuf, VK_efloatsize, f, (NV)nv);
            if (n < 0 || (STRLEN)n >= VK_efloatsize)
                Vesk_croak("panic: snprintf buffer overflow");
            pc.pv = VK_efloatbuf;
            pc.len = (STRLEN)n;
            lay.width = 0;
            lay.left = false;
            lay.fill = ' ';
            S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
            break;
        }

        case 'n': {
            if (vectorize) {
                invalid = true;
                break;
            }
            const I32 i = (I32)(t->cur - origlen);
            if (args) {
                switch (intsize) {
                case 'h': *va_arg(*args, short*) = (short)i; break;
                case 'l': case 'V': case 'q': *va_arg(*args, I64*) = i; break;
                default: *va_arg(*args, int*) = i; break;
                }
            } else {
                ops->set_uv(S_fmt_arg(&a, efix), (UV)(IV)i);
            }
            break;
        }

        default:
            invalid = true;
            break;
        }

    directive_done:
        if (invalid) {
            if (!args)
                S_fmt_invalid_warning(after_pct, q, patend);
            if (conv_read && c == '\0')
                --q;
            if (q > patend)
                q = patend;
            S_fmt_append(t, fmtstart, (STRLEN)(q - fmtstart));
            a.svix = svix_before;
        }
        p = q;
    }
}




/* ---- the value-facing calls ------------------------------------------ */

/* A value as the engine's target: its buffer, published back after every
 * piece so that an error leaves the value holding the text so far. The
 * numeric forms are dropped: they no longer describe the string. */
static void S_sv_target_grow(vesk_fmt_target* t, STRLEN need) {
    SV* sv = static_cast<SV*>(t->owner);
    SvCUR_set(sv, t->cur);
    t->pv = SvGROW(sv, need);
    t->len = SvLEN(sv);
}

static void S_sv_target_commit(vesk_fmt_target* t) {
    SV* sv = static_cast<SV*>(t->owner);
    SvCUR_set(sv, t->cur);
    SvPOK_only_UTF8(sv);
    if (t->utf8)
        SvUTF8_on(sv);
}

static IV S_sv_fmt_iv(SV* sv) { return SvIV(sv); }
static UV S_sv_fmt_uv(SV* sv) { return SvUV(sv); }
static NV S_sv_fmt_nv(SV* sv) { return SvNV(sv); }
static bool S_sv_fmt_is_utf8(SV* sv) { return SvUTF8(sv) != 0; }

static const char* S_sv_fmt_pv(SV* sv, STRLEN* len, bool* utf8) {
    STRLEN l;
    const char* pv = SvPV_flags_const(sv, l, SV_OPT_GMAGIC);
    *len = l;
    *utf8 = SvUTF8(sv) != 0;
    return pv;
}

static void S_sv_fmt_set_uv(SV* sv, UV uv) { Vesk_sv_setuv_mg(sv, uv); }

/* A version object's vector is its version string; until version objects
 * exist every value is walked as its own string. */
static int S_sv_fmt_vector(SV* sv, const char** pv, STRLEN* len, bool* utf8) {
    *pv = S_sv_fmt_pv(sv, len, utf8);
    return 0;
}

const struct vesk_fmt_argops VK_sv_fmt_argops = {
    S_sv_fmt_iv, S_sv_fmt_uv, S_sv_fmt_nv, S_sv_fmt_pv, S_sv_fmt_is_utf8,
    S_sv_fmt_set_uv, S_sv_fmt_vector, &VK_sv_no,
};

void Vesk_sv_vcatpvfn(SV* sv, const char* pat, STRLEN patlen, va_list* args, SV** svargs,
                      I32 svmax, bool* maybe_tainted) {
    (void)maybe_tainted;
    if (!SvPOK(sv) || (SvFLAGS(sv) & (SVf_READONLY | SVf_FAKE | SVf_ROK))) {
        STRLEN len;
        (void)Vesk_sv_pvn_force_flags(sv, &len, SV_OPT_GMAGIC);
    }
    vesk_fmt_target t{};
    t.owner = sv;
    t.pv = SvPVX(sv);
    t.cur = SvCUR(sv);
    t.len = SvLEN(sv);
    t.utf8 = SvUTF8(sv) != 0;
    t.grow = S_sv_target_grow;
    t.commit = S_sv_target_commit;
    if (t.len <= t.cur)
        S_sv_target_grow(&t, t.cur + 1);
    Vesk_fmt_vcatpvfn(&t, pat, patlen, args, svargs, svmax, &VK_sv_fmt_argops);
}

void Vesk_sv_vsetpvfn(SV* sv, const char* pat, STRLEN patlen, va_list* args, SV** svargs,
                      I32 svmax, bool* maybe_tainted) {
    Vesk_sv_setpvn(sv, "", 0);
    Vesk_sv_vcatpvfn(sv, pat, patlen, args, svargs, svmax, maybe_tainted);
}

void Vesk_sv_vsetpvf(SV* sv, const char* pat, va_list* args) {
    Vesk_sv_vsetpvfn(sv, pat, strlen(pat), args, nullptr, 0, nullptr);
}

void Vesk_sv_setpvf(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vsetpvf(sv, pat, &args);
    va_end(args);
}

void Vesk_sv_vsetpvf_mg(SV* sv, const char* pat, va_list* args) {
    Vesk_sv_vsetpvf(sv, pat, args);
    SvSETMAGIC(sv);
}

void Vesk_sv_setpvf_mg(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vsetpvf_mg(sv, pat, &args);
    va_end(args);
}

void Vesk_sv_vcatpvf(SV* sv, const char* pat, va_list* args) {
    Vesk_sv_vcatpvfn(sv, pat, strlen(pat), args, nullptr, 0, nullptr);
}

void Vesk_sv_catpvf(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vcatpvf(sv, pat, &args);
    va_end(args);
}

void Vesk_sv_vcatpvf_mg(SV* sv, const char* pat, va_list* args) {
    Vesk_sv_vcatpvf(sv, pat, args);
    SvSETMAGIC(sv);
}

void Vesk_sv_catpvf_mg(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vcatpvf_mg(sv, pat, &args);
    va_end(args);
}

void Vesk_sv_setpviv(SV* sv, IV iv) {
    char buf[VK_UIV_BUF_SIZE];
    char* eob;
    char* p = S_uiv_2buf(buf, iv, 0, false, &eob);
    Vesk_sv_setpvn(sv, p, (STRLEN)(eob - p));
}

void Vesk_sv_setpviv_mg(SV* sv, IV iv) {
    Vesk_sv_setpviv(sv, iv);
    SvSETMAGIC(sv);
}

/* ====================================================================== */
/* Coercions, truth and reset                                             */
/* ====================================================================== */





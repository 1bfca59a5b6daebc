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




/* ====================================================================== */
/* String form, truth and UTF-8 form                                      */
/* ====================================================================== */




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




/* ====================================================================== */
/* Comparison, collation and increment                                    */
/* ====================================================================== */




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

static const char VK_hexdigit[] = "0123456789abcdef0123456789ABCDEF";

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




/* ====================================================================== */
/* Coercions, truth and reset                                             */
/* ====================================================================== */





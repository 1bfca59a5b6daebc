/* Unicode.cpp (Encode::Unicode): the UTF-16, UCS-2 and UTF-32 codec, in
 * either byte order, with byte order marks, surrogate pairs and
 * non-character checks.
 *
 * The encoding object (a hash made by the script half) says the unit size
 * ("size"), the byte order ("endian": n, v for 16 bits, N, V for 32, or
 * empty to take it from a byte order mark) and whether surrogate pairs
 * are refused ("ucs2"). A renewed object (one per I/O handle) keeps the
 * byte order it found or chose in its "endian", so only the first buffer
 * carries a mark. A partial unit at the end of the input stays in the
 * source, so the encoding layer can hand it over to the next buffer. */
#include "encode.h"

static constexpr const char* XS_VERSION = "2.07";

/* Check bits this codec reads. */
static constexpr IV ENCODE_DIE_ON_ERR = 0x0001;
static constexpr IV ENCODE_WARN_ON_ERR = 0x0002;
static constexpr IV ENCODE_LEAVE_SRC = 0x0008;

static constexpr UV BOM_BE = 0xFEFF;
static constexpr UV BOM16LE = 0xFFFE;
static constexpr UV BOM32LE = 0xFFFE0000;
static constexpr UV FFFD = 0xFFFD;
static constexpr U32 WARN_UTF8 = 44;
/* A full buffer of the encoding layer: its decoded result is freed soon,
 * so it keeps the generous reservation instead of being trimmed. */
static constexpr STRLEN LAYER_BUFFER = 1024;
/* Room kept free for one more character: the longest UTF-8 form plus one. */
static constexpr STRLEN CHAR_ROOM = 14;
/* Growth cap beyond the remaining unit count. */
static constexpr STRLEN GROWTH_CAP = 8 * 1024 * 1024;
/* A result wasting more than this many bytes is copied to an exact fit. */
static constexpr STRLEN SPARE_LIMIT = 42;

static inline bool S_is_surrogate(UV u) { return u >= 0xD800 && u <= 0xDFFF; }
static inline bool S_is_high_surrogate(UV u) { return u >= 0xD800 && u <= 0xDBFF; }
static inline bool S_is_low_surrogate(UV u) { return u >= 0xDC00 && u <= 0xDFFF; }
static inline bool S_is_nonchar(UV u) {
    return (u & 0xFFFE) == 0xFFFE || (u >= 0xFDD0 && u <= 0xFDEF);
}

/* An attribute of the object, or undef when the key is missing. */
static SV* S_attr(HV* hv, const char* key) {
    const I32 len = (I32)strlen(key);
    if (!hv_exists(hv, key, len))
        return &VK_sv_undef;
    SV** const svp = hv_fetch(hv, key, len, 0);
    return svp ? *svp : &VK_sv_undef;
}

static HV* S_object(SV* obj) {
    if (!SvROK(obj) || SvTYPE(SvRV(obj)) != SVt_PVHV)
        Vesk_croak("%s: %s is not of type %s", "Encode::Unicode", "obj", "HASH");
    return (HV*)SvRV(obj);
}

/* The first character of "endian", or 0 when it is empty. */
static char S_endian(HV* hv) {
    SV* const sv = S_attr(hv, "endian");
    STRLEN len;
    const char* const s = SvOK(sv) ? SvPV(sv, len) : "";
    return *s;
}

static void S_store_endian(HV* hv, char endian) {
    (void)hv_store(hv, "endian", 6, Vesk_newSVpvn(&endian, 1), 0);
}

/* One unit of a known size and byte order: the loops below are made once
 * for each of the four forms, so that the byte order is no test per unit. */
template <STRLEN SIZE, bool BIG>
static inline UV S_load(const U8* s) {
    if constexpr (SIZE == 2)
        return BIG ? (UV)s[0] << 8 | s[1] : (UV)s[1] << 8 | s[0];
    else
        return BIG ? (UV)s[0] << 24 | (UV)s[1] << 16 | (UV)s[2] << 8 | s[3]
                   : (UV)s[3] << 24 | (UV)s[2] << 16 | (UV)s[1] << 8 | s[0];
}

template <STRLEN SIZE, bool BIG>
static inline U8* S_store(U8* d, UV value) {
    for (STRLEN i = 0; i < SIZE; i++)
        d[i] = (U8)(value >> (8 * (BIG ? SIZE - 1 - i : i)));
    return d + SIZE;
}

/* A result with much spare room, replaced by an exact copy. */
static SV* S_fit(SV* result) {
    if (SvLEN(result) - SvCUR(result) <= SPARE_LIMIT)
        return result;
    SV* const copy = Vesk_sv_2mortal(Vesk_newSVpvn(SvPVX(result), SvCUR(result)));
    if (SvUTF8(result))
        SvUTF8_on(copy);
    return copy;
}

/* What both directions read of the object once per call. */
struct unicode_call {
    HV* obj;
    SV* name;
    IV check;
    char endian;
    STRLEN size;
};

static unicode_call S_unicode_call(CV* cv, I32 ax, I32 items, const char* usage) {
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, usage);
    unicode_call c;
    c.obj = S_object(ST(0));
    c.check = items > 2 ? SvIV(ST(2)) : 0;
    c.name = S_attr(c.obj, "Name");
    c.endian = S_endian(c.obj);
    const IV size = SvIV(S_attr(c.obj, "size"));
    c.size = size > 0 ? (STRLEN)size : 1;
    return c;
}

/* Decodes whole units from s into result, which is UTF-8; returns where
 * it stopped: at a partial unit, or at a high surrogate whose pair is cut
 * off by the end of the buffer. */
template <STRLEN SIZE, bool BIG>
static const U8* S_decode_units(const unicode_call& c, const U8* s, const U8* const e, SV* result) {
    int ucs2 = -1;
    U8* d = (U8*)SvEND(result);
    U8* limit = (U8*)SvPVX(result) + SvLEN(result) - CHAR_ROOM;
    while (s + SIZE <= e) {
        if (d > limit) {
            const STRLEN cur = (STRLEN)(d - (U8*)SvPVX(result));
            const STRLEN r = (STRLEN)(e - s) / SIZE;
            const STRLEN more = r * 13 < r + GROWTH_CAP ? r * 13 : r + GROWTH_CAP;
            Vesk_sv_grow(result, SvLEN(result) + more + CHAR_ROOM);
            d = (U8*)SvPVX(result) + cur;
            limit = (U8*)SvPVX(result) + SvLEN(result) - CHAR_ROOM;
        }
        UV ord = S_load<SIZE, BIG>(s);
        s += SIZE;
        if (ord < 0x80) {
            *d++ = (U8)ord;
            continue;
        }
        if (S_is_surrogate(ord)) {
            if (ucs2 < 0)
                ucs2 = SvTRUE(S_attr(c.obj, "ucs2")) ? 1 : 0;
            if (ucs2 || SIZE == 4) {
                if (c.check)
                    Vesk_croak("%-p:no surrogates allowed %lx", c.name, (unsigned long)ord);
                if (s + SIZE <= e)
                    s += SIZE;
                ord = FFFD;
            } else if (!S_is_high_surrogate(ord)) {
                if (c.check)
                    Vesk_croak("%-p:Malformed HI surrogate %lx", c.name, (unsigned long)ord);
                ord = FFFD;
            } else if (s + SIZE > e) {
                /* The pair's second half is in the next buffer. */
                s -= SIZE;
                break;
            } else {
                const UV lo = S_load<SIZE, BIG>(s);
                s += SIZE;
                if (!S_is_low_surrogate(lo)) {
                    if (c.check)
                        Vesk_croak("%-p:Malformed LO surrogate %lx", c.name, (unsigned long)ord);
                    ord = FFFD;
                } else {
                    ord = 0x10000 + ((ord - 0xD800) << 10) + (lo - 0xDC00);
                }
            }
        }
        if (S_is_nonchar(ord)) {
            if (c.check)
                Vesk_croak("%-p:Unicode character %lx is illegal", c.name, (unsigned long)ord);
            ord = FFFD;
        }
        d = Vesk_uvuni_to_utf8_flags(d, ord, 0);
    }
    SvCUR_set(result, (STRLEN)(d - (U8*)SvPVX(result)));
    return s;
}

static const U8* S_decode_form(const unicode_call& c, char endian, const U8* s, const U8* e,
                               SV* result) {
    switch (endian) {
    case 'n': return S_decode_units<2, true>(c, s, e, result);
    case 'v': return S_decode_units<2, false>(c, s, e, result);
    case 'N': return S_decode_units<4, true>(c, s, e, result);
    case 'V': return S_decode_units<4, false>(c, s, e, result);
    default:
        if (s + c.size <= e)
            Vesk_croak("Unknown endian %c", endian);
        return s;
    }
}

/* Encodes the UTF-8 text from s into result, which has room for `size`
 * bytes per byte of text; returns where a partial character starts, or e. */
template <STRLEN SIZE, bool BIG>
static const U8* S_encode_units(const unicode_call& c, const U8* s, const U8* const e, SV* result) {
    int ucs2 = -1;
    U8* d = (U8*)SvEND(result);
    while (s < e) {
        if (*s < 0x80) {
            d = S_store<SIZE, BIG>(d, *s++);
            continue;
        }
        if ((STRLEN)(e - s) < UTF8SKIP(s))
            break;
        STRLEN len;
        const UV ord = Vesk_utf8n_to_uvuni(s, (STRLEN)(e - s), &len, 0);
        s += len && len <= (STRLEN)(e - s) ? len : 1;
        if (SIZE == 4) {
            d = S_store<SIZE, BIG>(d, ord & 0xFFFFFFFF);
        } else if (ord <= 0xFFFF && !S_is_surrogate(ord)) {
            d = S_store<SIZE, BIG>(d, ord);
        } else if (S_is_surrogate(ord)) {
            d = S_store<SIZE, BIG>(d, FFFD);
        } else {
            if (ucs2 < 0)
                ucs2 = SvTRUE(S_attr(c.obj, "ucs2")) ? 1 : 0;
            if (ucs2 || ord > 0x10FFFF) {
                if (c.check) {
                    SvCUR_set(result, (STRLEN)(d - (U8*)SvPVX(result)));
                    Vesk_croak("%-p:code point \"\\x{%lx}\" too high", c.name, (unsigned long)ord);
                }
                d = S_store<SIZE, BIG>(d, FFFD);
            } else {
                d = S_store<SIZE, BIG>(d, ((ord - 0x10000) >> 10) + 0xD800);
                d = S_store<SIZE, BIG>(d, ((ord - 0x10000) & 0x3FF) + 0xDC00);
            }
        }
    }
    SvCUR_set(result, (STRLEN)(d - (U8*)SvPVX(result)));
    return s;
}

static const U8* S_encode_form(const unicode_call& c, char endian, const U8* s, const U8* e,
                               SV* result) {
    switch (endian) {
    case 'n': return S_encode_units<2, true>(c, s, e, result);
    case 'v': return S_encode_units<2, false>(c, s, e, result);
    case 'N': return S_encode_units<4, true>(c, s, e, result);
    case 'V': return S_encode_units<4, false>(c, s, e, result);
    default:
        if (s < e)
            Vesk_croak("Unknown endian %c", endian);
        return s;
    }
}

XS(XS_Encode__Unicode_decode_xs) {
    dXSARGS;
    const unicode_call c = S_unicode_call(cv, ax, items, "obj, str, check = 0");
    HV* const obj = c.obj;
    SV* const str = ST(1);
    const IV check = c.check;
    SV* const name = c.name;
    char endian = c.endian;
    const STRLEN size = c.size;
    STRLEN slen;
    const U8* s = (const U8*)Vesk_sv_2pvbyte(str, &slen);
    const U8* const e = s + slen;

    if (!endian && s + (size == 4 ? 4 : 2) <= e) {
        const char be = size == 4 ? 'N' : 'n';
        const UV bom = size == 4 ? S_load<4, true>(s) : S_load<2, true>(s);
        s += size;
        if (bom == BOM_BE)
            endian = be;
        else if (bom == BOM16LE && size == 2)
            endian = 'v';
        else if (bom == BOM32LE)
            endian = 'V';
        else
            Vesk_croak("%-p:Unrecognised BOM %lx", name, (unsigned long)bom);
        if (SvTRUE(S_attr(obj, "renewed")))
            S_store_endian(obj, endian);
    }
    SV* const result = Vesk_sv_2mortal(
        Vesk_newSV(slen == LAYER_BUFFER ? slen / size * 13 + 1 : slen / size + CHAR_ROOM));
    SvPOK_only(result);
    SvCUR_set(result, 0);
    SvUTF8_on(result);

    s = S_decode_form(c, endian, s, e, result);
    STRLEN rest = (STRLEN)(e - s);
    if (rest && (check & ENCODE_WARN_ON_ERR)) {
        /* A warning handler may change or free the source: what is left of
         * it is copied first. */
        s = (const U8*)SvPVX(Vesk_sv_2mortal(Vesk_newSVpvn((const char*)s, rest)));
        Vesk_warner(WARN_UTF8, "%-p:Partial character", name);
    }
    if (check && !(check & ENCODE_LEAVE_SRC))
        Encode_keep_rest(str, s, rest);
    *SvEND(result) = '\0';
    ST(0) = slen == LAYER_BUFFER ? result : S_fit(result);
    XSRETURN(1);
}

XS(XS_Encode__Unicode_encode_xs) {
    dXSARGS;
    const unicode_call c = S_unicode_call(cv, ax, items, "obj, utf8, check = 0");
    HV* const obj = c.obj;
    SV* const utf8 = ST(1);
    const IV check = c.check;
    SV* const name = c.name;
    char endian = c.endian;
    const STRLEN size = c.size;
    STRLEN ulen;
    const U8* s = (const U8*)Vesk_sv_2pvutf8(utf8, &ulen);
    const U8* const e = s + ulen;
    SV* const result = Vesk_sv_2mortal(Vesk_newSV((ulen + 1) * size));
    SvPOK_only(result);
    SvCUR_set(result, 0);

    if (!endian) {
        endian = size == 4 ? 'N' : 'n';
        U8* const d = (U8*)SvEND(result);
        U8* const end = size == 4 ? S_store<4, true>(d, BOM_BE) : S_store<2, true>(d, BOM_BE);
        SvCUR_set(result, (STRLEN)(end - (U8*)SvPVX(result)));
        if (SvTRUE(S_attr(obj, "renewed")))
            S_store_endian(obj, endian);
    }
    s = S_encode_form(c, endian, s, e, result);
    if (s < e && (check & (ENCODE_DIE_ON_ERR | ENCODE_LEAVE_SRC)))
        Vesk_croak("%-p:partial character is not allowed when CHECK = 0x%lu", name,
                   (unsigned long)check);
    if (check && !(check & ENCODE_LEAVE_SRC))
        Encode_keep_rest(utf8, s, (STRLEN)(e - s));
    *SvEND(result) = '\0';
    SvSETMAGIC(utf8);
    ST(0) = ulen == LAYER_BUFFER ? result : S_fit(result);
    XSRETURN(1);
}

static const xs_function S_functions[] = {
    {"Encode::Unicode::decode_xs", XS_Encode__Unicode_decode_xs, nullptr},
    {"Encode::Unicode::encode_xs", XS_Encode__Unicode_encode_xs, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Encode__Unicode(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Unicode");
    Vesk_xs_boot_epilog(ax);
}

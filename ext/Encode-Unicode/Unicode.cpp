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
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "unicode_vector.h"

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
/* Bytes of text passed before ASCII is tried a word at a time again, after
 * a word that was not all ASCII: mixed text then costs a compare a unit. */
static constexpr STRLEN WORD_RETRY = 16;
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

/* A word of units is all ASCII when none of these bits is set: the high
 * bits of each unit's value and bit 7 of its low byte. */
template <STRLEN SIZE, bool BIG>
static constexpr uint64_t S_ascii_mask() {
    if constexpr (SIZE == 2)
        return BIG ? 0x80FF80FF80FF80FFull : 0xFF80FF80FF80FF80ull;
    else
        return BIG ? 0x80FFFFFF80FFFFFFull : 0xFFFFFF80FFFFFF80ull;
}

/* The ASCII characters of a word of units (8 bytes, as loaded). */
template <STRLEN SIZE, bool BIG>
static inline U8* S_ascii_units(U8* d, uint64_t w) {
    constexpr int first = BIG ? (int)SIZE - 1 : 0;
    for (STRLEN i = 0; i < 8 / SIZE; i++)
        d[i] = (U8)(w >> (8 * (first + SIZE * i)));
    return d + 8 / SIZE;
}

/* Eight ASCII characters as a word of units each (8 * SIZE bytes). */
template <STRLEN SIZE, bool BIG>
static inline U8* S_units_of_ascii(U8* d, const U8* s) {
    U8 out[8 * SIZE] = {};
    for (STRLEN i = 0; i < 8; i++)
        out[SIZE * i + (BIG ? SIZE - 1 : 0)] = s[i];
    memcpy(d, out, sizeof out);
    return d + sizeof out;
}

/* A result with much spare room, cut down to fit. */
static SV* S_fit(SV* result) {
    if (SvLEN(result) - SvCUR(result) <= SPARE_LIMIT)
        return result;
    SvPV_renew(result, SvCUR(result) + 1);
    return result;
}

/* What both directions read of the object once per call, and the source
 * as it was when its bytes were taken. Reading "ucs2" and "renewed",
 * storing "endian" and warning can run script code (a tied or overloaded
 * attribute, a warning handler), which may change or free the source: the
 * object, the name and the source are held for the call, and after each
 * such step a source that moved ends the conversion, its bytes no longer
 * being there to read or to trim. */
struct unicode_call {
    HV* obj;
    SV* name;
    IV check;
    char endian;
    STRLEN size;
    SV* src;
    const char* src_pv;
    STRLEN src_len;
};

/* A counted reference for the rest of the call. */
static SV* S_hold(SV* sv) {
    return Vesk_sv_2mortal(SvREFCNT_inc(sv));
}

static const char* S_buffer_of(SV* sv) {
    return SvTYPE(sv) >= SVt_PV ? SvPVX(sv) : nullptr;
}

/* Notes the source's buffer once its bytes are taken. */
static void S_take_source(unicode_call& c, SV* src) {
    c.src = S_hold(src);
    c.src_pv = S_buffer_of(src);
    c.src_len = c.src_pv ? SvCUR(src) : 0;
}

static bool S_source_moved(const unicode_call& c) {
    const char* const pv = S_buffer_of(c.src);
    return pv != c.src_pv || (pv && SvCUR(c.src) != c.src_len);
}

/* The object is a hash a script can change, and the buffers are sized
 * for its unit size while the loops step by the unit of its byte order:
 * the two must name one of the four forms. A letter outside them is left
 * to the conversion, which dies with "Unknown endian" when there is input. */
static void S_check_form(const unicode_call& c, IV size) {
    if (size != 2 && size != 4)
        Vesk_croak("%-p:Unknown unit size %ld", c.name, (long)size);
    const IV letter_size = c.endian == 'n' || c.endian == 'v'   ? 2
                           : c.endian == 'N' || c.endian == 'V' ? 4
                                                                : size;
    if (letter_size != size)
        Vesk_croak("%-p:Unit size %ld does not match endian %c", c.name, (long)size, c.endian);
}

static unicode_call S_unicode_call(CV* cv, I32 ax, I32 items, const char* usage) {
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, usage);
    unicode_call c;
    c.obj = (HV*)S_hold((SV*)S_object(ST(0)));
    c.check = items > 2 ? SvIV(ST(2)) : 0;
    c.name = S_hold(S_attr(c.obj, "Name"));
    c.endian = S_endian(c.obj);
    const IV size = SvIV(S_attr(c.obj, "size"));
    S_check_form(c, size);
    c.size = (STRLEN)size;
    return c;
}

#if defined(__SSE2__)
/* Rounds of vectors a count's lanes take before they are summed: 16-bit
 * lanes lose three at most a round, and must not reach -32768. */
static constexpr int ROOM_ROUNDS = 8192;

/* The sum of four signed 32-bit lanes. */
static inline int64_t S_sum_lanes(__m128i v) {
    alignas(16) int32_t lane[4];
    _mm_store_si128((__m128i*)lane, v);
    return (int64_t)lane[0] + lane[1] + lane[2] + lane[3];
}
#endif

/* Decodes whole units from s into result, which is UTF-8; returns where
 * it stopped: at a partial unit, or at a high surrogate whose pair is cut
 * off by the end of the buffer. */
/* The UTF-8 bytes whole units from s decode to: exact for characters and
 * surrogate pairs, each replaced unit counted as the three bytes of its
 * U+FFFD; only a lone surrogate, or a UTF-32 value past U+10FFFF, can
 * take more. */
template <STRLEN SIZE, bool BIG>
static STRLEN S_utf8_room(const U8* s, const U8* const e) {
    STRLEN n = 0;
#if VESK_UNICODE_VECTOR
    if (S_have_wide_vector())
        n = S_wide_utf8_room<SIZE, BIG>(s, e);
#endif
#if defined(__SSE2__)
    if constexpr (SIZE == 2) {
        /* Eight units at a time: three bytes each, one less below 0x800,
         * one less below 0x80, one less for a surrogate. The lanes count
         * the lessening down from 0 (a true compare is -1) and are summed
         * before they can wrap. */
        const __m128i ascii_max = _mm_set1_epi16(0x7F);
        const __m128i two_max = _mm_set1_epi16(0x7FF);
        const __m128i top5 = _mm_set1_epi16((short)0xF800);
        const __m128i surrogate = _mm_set1_epi16((short)0xD800);
        const __m128i zero = _mm_setzero_si128();
        while (e - s >= 16) {
            __m128i lanes = zero;
            for (int i = 0; i < ROOM_ROUNDS && e - s >= 16; i++, s += 16) {
                __m128i x = _mm_loadu_si128((const __m128i*)s);
                if (BIG)
                    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
                const __m128i small = _mm_cmpeq_epi16(_mm_subs_epu16(x, ascii_max), zero);
                const __m128i below = _mm_cmpeq_epi16(_mm_subs_epu16(x, two_max), zero);
                const __m128i sur = _mm_cmpeq_epi16(_mm_and_si128(x, top5), surrogate);
                lanes = _mm_add_epi16(lanes, _mm_add_epi16(_mm_add_epi16(small, below), sur));
                n += 8 * 3;
            }
            n += (STRLEN)(ptrdiff_t)S_sum_lanes(_mm_madd_epi16(lanes, _mm_set1_epi16(1)));
        }
    } else {
        /* Four units at a time: one byte each, one more from 0x80, 0x800
         * and 0x10000 on, compared as signed after moving the range. */
        const __m128i bias = _mm_set1_epi32((int)0x80000000);
        const __m128i from80 = _mm_set1_epi32((int)(0x7F ^ 0x80000000));
        const __m128i from800 = _mm_set1_epi32((int)(0x7FF ^ 0x80000000));
        const __m128i from10000 = _mm_set1_epi32((int)(0xFFFF ^ 0x80000000));
        while (e - s >= 16) {
            __m128i lanes = _mm_setzero_si128();
            for (int i = 0; i < ROOM_ROUNDS && e - s >= 16; i++, s += 16) {
                __m128i x = _mm_loadu_si128((const __m128i*)s);
                if (BIG) {
                    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
                    x = _mm_shufflelo_epi16(_mm_shufflehi_epi16(x, 0xB1), 0xB1);
                }
                x = _mm_xor_si128(x, bias);
                lanes = _mm_add_epi32(lanes, _mm_add_epi32(_mm_add_epi32(_mm_cmpgt_epi32(x, from80),
                                                                         _mm_cmpgt_epi32(x, from800)),
                                                           _mm_cmpgt_epi32(x, from10000)));
                n += 4;
            }
            n -= (STRLEN)(ptrdiff_t)S_sum_lanes(lanes);
        }
    }
#endif
    for (; e - s >= (ptrdiff_t)SIZE; s += SIZE) {
        const U32 o = (U32)S_load<SIZE, BIG>(s);
        n += 1 + (o >= 0x80) + (o >= 0x800);
        if (SIZE == 2)
            n -= o >= 0xD800 && o <= 0xDFFF;
        else
            n += o >= 0x10000;
    }
    return n;
}

template <STRLEN SIZE, bool BIG>
static const U8* S_decode_units(const unicode_call& c, const U8* s, const U8* const e, SV* result) {
    int ucs2 = -1;
    /* The result is made as long as the text needs at once: one block of
     * the size the next conversion of that much text asks for again. */
    const STRLEN want = SvCUR(result) + S_utf8_room<SIZE, BIG>(s, e) + CHAR_ROOM + 1;
    if (SvLEN(result) < want)
        SvPV_renew(result, want);
    U8* d = (U8*)SvEND(result);
    U8* limit = (U8*)SvPVX(result) + SvLEN(result) - CHAR_ROOM;
    const U8* words_at = s;
#if VESK_UNICODE_VECTOR
    const bool vector = S_have_vector();
    const bool wide_vector = S_have_wide_vector();
#else
    const bool vector = false;
#endif
    while (s + SIZE <= e) {
        if (d > limit) {
            const STRLEN cur = (STRLEN)(d - (U8*)SvPVX(result));
            const STRLEN r = (STRLEN)(e - s) / SIZE;
            const STRLEN more = r * 13 < r + GROWTH_CAP ? r * 13 : r + GROWTH_CAP;
            Vesk_sv_grow(result, SvLEN(result) + more + CHAR_ROOM);
            d = (U8*)SvPVX(result) + cur;
            limit = (U8*)SvPVX(result) + SvLEN(result) - CHAR_ROOM;
        }
        /* Plain text a vector or else ASCII a word at a time, then the
         * common characters inline. */
        if (s >= words_at) {
#if VESK_UNICODE_VECTOR
            if (vector) {
                const U8* const d_end = (U8*)SvPVX(result) + SvLEN(result);
                if (wide_vector)
                    d = S_wide_vector_decode<SIZE, BIG>(s, e, d, d_end);
                d = S_vector_decode<SIZE, BIG>(s, e, d, d_end);
            }
#endif
            while (e - s >= 8 && limit - d >= 8) {
                uint64_t w;
                memcpy(&w, s, 8);
                if (w & S_ascii_mask<SIZE, BIG>())
                    break;
                d = S_ascii_units<SIZE, BIG>(d, w);
                s += 8;
            }
            words_at = s + WORD_RETRY;
            if (s + SIZE > e)
                break;
        }
        /* Characters of the BMP that are no surrogate or non-character,
         * in a loop of their own. Mixed text changes length often: all
         * three forms are made, one is kept without a branch. */
        const U8* run_end = e - (e - s) % SIZE;
        /* With vectors, only the block they stopped at is taken here. */
        if (vector && run_end - s > (ptrdiff_t)(8 * SIZE))
            run_end = s + 8 * SIZE;
        while (s < run_end && d <= limit) {
            const U32 o = (U32)S_load<SIZE, BIG>(s);
            if (!(o < 0xD800 || (o >= 0xE000 && o < 0xFDD0) || (o > 0xFDEF && o < 0xFFFE)))
                break;
            s += SIZE;
            const U32 two = (0xC0 | o >> 6) | (0x80 | (o & 0x3F)) << 8;
            const U32 three = (0xE0 | o >> 12) | (0x80 | (o >> 6 & 0x3F)) << 8 | (0x80 | (o & 0x3F)) << 16;
            const U32 v = o < 0x80 ? o : o < 0x800 ? two : three;
            memcpy(d, &v, 4);
            d += 1 + (o >= 0x80) + (o >= 0x800);
        }
        if (s + SIZE > e)
            break;
        if (d > limit)
            continue;
        UV ord = S_load<SIZE, BIG>(s);
        s += SIZE;
        if (S_is_surrogate(ord)) {
            if (ucs2 < 0) {
                ucs2 = SvTRUE(S_attr(c.obj, "ucs2")) ? 1 : 0;
                if (S_source_moved(c))
                    break;
            }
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

/* The bytes of the units UTF-8 text from s to e encodes to when it is
 * well-formed: a unit for each byte that starts a character, two in
 * UTF-16 for one of four bytes or more. Malformed text can need more only
 * for continuation bytes that stand alone. */
template <STRLEN SIZE>
static STRLEN S_units_room(const U8* s, const U8* const e) {
    STRLEN units = 0;
#if VESK_UNICODE_VECTOR
    if (S_have_wide_vector())
        units = S_wide_units_room<SIZE>(s, e);
#endif
#if defined(__SSE2__)
    /* As signed bytes, a continuation byte is below -64; a lead of four
     * bytes or more is one that 0xEF taken off (unsigned, saturating)
     * leaves above 0. Byte lanes count, as -1 for each true compare, for
     * fewer rounds than make them wrap: two a round at most in UTF-16. */
    constexpr int rounds = SIZE == 2 ? 127 : 255;
    const __m128i cont_max = _mm_set1_epi8(-65);
    const __m128i three_max = _mm_set1_epi8((char)0xEF);
    const __m128i zero = _mm_setzero_si128();
    while (e - s >= 16) {
        __m128i lanes = zero;
        for (int i = 0; i < rounds && e - s >= 16; i++, s += 16) {
            const __m128i x = _mm_loadu_si128((const __m128i*)s);
            lanes = _mm_sub_epi8(lanes, _mm_cmpgt_epi8(x, cont_max));
            if (SIZE == 2)
                lanes = _mm_sub_epi8(lanes, _mm_andnot_si128(_mm_cmpeq_epi8(_mm_subs_epu8(x, three_max), zero),
                                                             _mm_set1_epi8(-1)));
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        units += (STRLEN)_mm_cvtsi128_si64(sums) + (STRLEN)_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    for (; s < e; s++)
        units += ((*s & 0xC0) != 0x80) + (SIZE == 2 && *s >= 0xF0);
    return units * SIZE;
}

/* Encodes the UTF-8 text from s into result; returns where a partial
 * character starts, or e. */
template <STRLEN SIZE, bool BIG>
static const U8* S_encode_units(const unicode_call& c, const U8* s, const U8* const e, SV* result) {
    int ucs2 = -1;
    /* Room for the units of well-formed text, made at once (see
     * S_units_room); a stray continuation byte, a unit no count foresaw,
     * first gives the rest of the text room for a unit per byte. */
    const STRLEN want = SvCUR(result) + S_units_room<SIZE>(s, e) + 2 * SIZE + 1;
    if (SvLEN(result) < want)
        SvPV_renew(result, want);
    bool room_for_strays = false;
    U8* d = (U8*)SvEND(result);
    const U8* words_at = s;
#if VESK_UNICODE_VECTOR
    const bool vector = S_have_vector();
#endif
    while (s < e) {
        /* Plain text a vector or else ASCII eight characters at a time,
         * then well-formed two- and three-byte characters that are not
         * surrogates or non-characters inline; everything else through
         * the full decoder. */
        if (s >= words_at) {
#if VESK_UNICODE_VECTOR
            if (vector)
                d = S_vector_encode<SIZE, BIG>(s, e, d, (U8*)SvPVX(result) + SvLEN(result));
#endif
            while (e - s >= 8) {
                uint64_t w;
                memcpy(&w, s, 8);
                if (w & 0x8080808080808080ull)
                    break;
                d = S_units_of_ascii<SIZE, BIG>(d, s);
                s += 8;
            }
            words_at = s + WORD_RETRY;
            if (s == e)
                break;
        }
        const U8 c0 = *s;
        if (c0 < 0x80) {
            d = S_store<SIZE, BIG>(d, *s++);
            continue;
        }
        if (e - s >= 3) {
            /* Mixed text changes length often: both forms are made and
             * checked, and one kept, without a branch on the length. */
            const U32 b1 = s[1], b2 = s[2];
            const bool three = c0 >= 0xE0;
            const U32 two_ord = (U32)(c0 & 0x1F) << 6 | (b1 & 0x3F);
            const U32 three_ord = (U32)(c0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
            const U32 ord = three ? three_ord : two_ord;
            const bool two_ok = c0 >= 0xC2 && (b1 & 0xC0) == 0x80;
            const bool three_ok = c0 < 0xF0 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 &&
                                  ord >= 0x800 && (ord < 0xD800 || (ord >= 0xE000 && ord < 0xFDD0) ||
                                                   (ord > 0xFDEF && ord < 0xFFFE));
            if (three ? three_ok : two_ok) {
                d = S_store<SIZE, BIG>(d, ord);
                s += 2 + three;
                continue;
            }
        } else if (c0 >= 0xC2 && c0 < 0xE0 && e - s == 2 && (s[1] & 0xC0) == 0x80) {
            d = S_store<SIZE, BIG>(d, (UV)(c0 & 0x1F) << 6 | (s[1] & 0x3F));
            s += 2;
            continue;
        }
        if ((STRLEN)(e - s) < UTF8SKIP(s))
            break;
        if (UTF8_IS_CONTINUATION(*s) && !room_for_strays) {
            const STRLEN cur = (STRLEN)(d - (U8*)SvPVX(result));
            Vesk_sv_grow(result, cur + ((STRLEN)(e - s) + 2) * SIZE + 1);
            d = (U8*)SvPVX(result) + cur;
            room_for_strays = true;
        }
        STRLEN len;
        const UV got = Vesk_utf8n_to_uvuni(s, (STRLEN)(e - s), &len, 0);
        /* A malformed character, or a non-character the decoder refuses,
         * comes back as 0 and was reported through the warnings; it is
         * written as the substitute, never as a NUL the text did not hold. */
        const bool refused = got == 0 && *s != '\0';
        if (refused && S_source_moved(c))
            break;
        const UV ord = refused ? FFFD : got;
        s += len && len <= (STRLEN)(e - s) ? len : 1;
        if (SIZE == 4) {
            d = S_store<SIZE, BIG>(d, ord & 0xFFFFFFFF);
        } else if (ord <= 0xFFFF && !S_is_surrogate(ord)) {
            d = S_store<SIZE, BIG>(d, ord);
        } else if (S_is_surrogate(ord)) {
            d = S_store<SIZE, BIG>(d, FFFD);
        } else {
            if (ucs2 < 0) {
                ucs2 = SvTRUE(S_attr(c.obj, "ucs2")) ? 1 : 0;
                if (S_source_moved(c))
                    break;
            }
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
    unicode_call c = S_unicode_call(cv, ax, items, "obj, str, check = 0");
    HV* const obj = c.obj;
    SV* const str = ST(1);
    const IV check = c.check;
    SV* const name = c.name;
    char endian = c.endian;
    const STRLEN size = c.size;
    STRLEN slen;
    const U8* s = (const U8*)Vesk_sv_2pvbyte(str, &slen);
    const U8* const e = s + slen;
    S_take_source(c, str);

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
    SV* const result = Vesk_sv_2mortal(Vesk_newSV(slen == LAYER_BUFFER ? slen / size * 13 + 1 : CHAR_ROOM));
    SvPOK_only(result);
    SvCUR_set(result, 0);
    SvUTF8_on(result);

    if (!S_source_moved(c))
        s = S_decode_form(c, endian, s, e, result);
    /* A source changed by script code the conversion ran leaves nothing to
     * keep: its old buffer may be gone. */
    if (!S_source_moved(c)) {
        const STRLEN rest = (STRLEN)(e - s);
        if (rest && (check & ENCODE_WARN_ON_ERR)) {
            /* A warning handler may change or free the source: what is left
             * of it is copied first. */
            s = (const U8*)SvPVX(Vesk_sv_2mortal(Vesk_newSVpvn((const char*)s, rest)));
            Vesk_warner(WARN_UTF8, "%-p:Partial character", name);
        }
        if (check && !(check & ENCODE_LEAVE_SRC))
            Encode_keep_rest(str, s, rest);
    }
    *SvEND(result) = '\0';
    ST(0) = slen == LAYER_BUFFER ? result : S_fit(result);
    XSRETURN(1);
}

XS(XS_Encode__Unicode_encode_xs) {
    dXSARGS;
    unicode_call c = S_unicode_call(cv, ax, items, "obj, utf8, check = 0");
    HV* const obj = c.obj;
    SV* const utf8 = ST(1);
    const IV check = c.check;
    SV* const name = c.name;
    char endian = c.endian;
    const STRLEN size = c.size;
    STRLEN ulen;
    const U8* s = (const U8*)Vesk_sv_2pvutf8(utf8, &ulen);
    const U8* const e = s + ulen;
    S_take_source(c, utf8);
    SV* const result = Vesk_sv_2mortal(Vesk_newSV(ulen == LAYER_BUFFER ? (ulen + 1) * size : 2 * size));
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
    if (!S_source_moved(c))
        s = S_encode_form(c, endian, s, e, result);
    const bool moved = S_source_moved(c);
    if (!moved && s < e && (check & (ENCODE_DIE_ON_ERR | ENCODE_LEAVE_SRC)))
        Vesk_croak("%-p:partial character is not allowed when CHECK = 0x%lu", name,
                   (unsigned long)check);
    if (check && !(check & ENCODE_LEAVE_SRC) && !moved)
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

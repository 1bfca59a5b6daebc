/* unicode_vector.h (Encode::Unicode): vector kernels for the common run of
 * text, eight or sixteen units, or a window of up to twelve UTF-8 bytes,
 * at a time.
 *
 * A kernel converts only what the unit-at-a-time loops of Unicode.cpp
 * would convert without a second look: ASCII, two-byte characters, and
 * three-byte characters that are no surrogate and no non-character. It
 * stops at the first block holding anything else (a surrogate, a
 * non-character, a character beyond the BMP, malformed UTF-8, the end
 * of the input) and returns with both pointers on a character boundary,
 * so that the caller's loop takes over that block with its exact rules.
 * A kernel writes whole vectors: it runs only while the result buffer
 * has room for all a round may store, and advances past the bytes it
 * means. It reads nothing past the end of its input.
 *
 * The kernels need SSSE3 and SSE4.1 (byte shuffles, unsigned minimum,
 * 32-to-16-bit packing), and have AVX2 forms for some steps;
 * `S_have_vector` and `S_have_wide_vector` tell at run time whether the
 * machine has them. The shuffle tables are generated at build time. */
#ifndef VESK_ENCODE_UNICODE_VECTOR_H
#define VESK_ENCODE_UNICODE_VECTOR_H

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define VESK_UNICODE_VECTOR 1
#include <immintrin.h>

/* Free room a kernel needs in the result: a UTF-32 store of eight units. */
static constexpr STRLEN VECTOR_ROOM = 32;

/* And for the AVX2 decoder: four UTF-8 stores of up to twelve bytes. */
static constexpr STRLEN WIDE_VECTOR_ROOM = 64;

static bool S_have_vector() {
    static const bool have = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    return have;
}

static bool S_have_wide_vector() {
    static const bool have = S_have_vector() && __builtin_cpu_supports("avx2");
    return have;
}

/* Decoding: four units, each made into a 32-bit lane holding its UTF-8
 * bytes in order, are packed together by a shuffle chosen by which units
 * need a second and a third byte (a bit each per unit). */
struct utf8_pack {
    alignas(16) uint8_t shuffle[16];
    uint8_t length;
};

/* Encoding: the bytes of a window of UTF-8 that start a character (bit 0
 * always, bits 1 to 12 the index of the table) fix where its first
 * characters lie. Up to eight characters of one to three bytes are taken,
 * each into a 16-bit lane by two shuffles: the last byte and the one
 * before it, and the lead of a three-byte character; a character of four
 * bytes or more ends the window before it. */
struct utf8_window {
    alignas(16) uint8_t tail[16];
    alignas(16) uint8_t lead[16];
    uint8_t chars;    /* 0: nothing to take, the loop decides */
    uint8_t consumed; /* bytes of those characters */
    uint16_t upto;    /* a bit for each of them and the start after them */
};

/* Both tables, made by tools/gen_utf16_tables.py: utf16_packs and
 * utf16_windows. */
#include "utf16_tables.h"

/* Whether a vector of eight units holds one the kernels leave to the
 * loops: a surrogate, U+FDD0 to U+FDEF, U+FFFE or U+FFFF. Text below the
 * surrogates, the most of it, is told by one compare. */
__attribute__((target("ssse3,sse4.1"))) static inline bool S_unusual_units(__m128i x) {
    const __m128i above = _mm_subs_epu16(x, _mm_set1_epi16((short)0xD7FF));
    if (_mm_testz_si128(above, above))
        return false;
    const __m128i sur = _mm_cmpeq_epi16(_mm_and_si128(x, _mm_set1_epi16((short)0xF800)),
                                        _mm_set1_epi16((short)0xD800));
    const __m128i fdd = _mm_cmpeq_epi16(
        _mm_and_si128(_mm_sub_epi16(x, _mm_set1_epi16((short)0xFDD0)), _mm_set1_epi16((short)0xFFE0)),
        _mm_setzero_si128());
    const __m128i top = _mm_cmpeq_epi16(_mm_or_si128(x, _mm_set1_epi16(1)), _mm_set1_epi16(-1));
    const __m128i unusual = _mm_or_si128(sur, _mm_or_si128(fdd, top));
    return !_mm_testz_si128(unusual, unusual);
}

/* The same for sixteen units. */
__attribute__((target("avx2"))) static inline bool S_wide_unusual_units(__m256i x) {
    const __m256i above = _mm256_subs_epu16(x, _mm256_set1_epi16((short)0xD7FF));
    if (_mm256_testz_si256(above, above))
        return false;
    const __m256i sur = _mm256_cmpeq_epi16(_mm256_and_si256(x, _mm256_set1_epi16((short)0xF800)),
                                           _mm256_set1_epi16((short)0xD800));
    const __m256i fdd = _mm256_cmpeq_epi16(
        _mm256_and_si256(_mm256_sub_epi16(x, _mm256_set1_epi16((short)0xFDD0)), _mm256_set1_epi16((short)0xFFE0)),
        _mm256_setzero_si256());
    const __m256i top = _mm256_cmpeq_epi16(_mm256_or_si256(x, _mm256_set1_epi16(1)), _mm256_set1_epi16(-1));
    const __m256i unusual = _mm256_or_si256(sur, _mm256_or_si256(fdd, top));
    return !_mm256_testz_si256(unusual, unusual);
}

/* The UTF-8 form of eight BMP units (no surrogates) at d; returns its end. */
__attribute__((target("ssse3,sse4.1"))) static inline U8* S_utf8_of_bmp(__m128i x, U8* d,
                                                                         const utf8_pack* packs) {
    const __m128i one_byte = _mm_cmpeq_epi16(_mm_min_epu16(x, _mm_set1_epi16(0x7F)), x);
    const __m128i two_bytes = _mm_cmpeq_epi16(_mm_min_epu16(x, _mm_set1_epi16(0x7FF)), x);
    const __m128i hi6 = _mm_srli_epi16(x, 6);
    const __m128i last = _mm_or_si128(_mm_and_si128(x, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i mid = _mm_or_si128(_mm_and_si128(hi6, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i lead2 = _mm_or_si128(hi6, _mm_set1_epi16(0xC0));
    const __m128i lead3 = _mm_or_si128(_mm_srli_epi16(x, 12), _mm_set1_epi16(0xE0));
    const __m128i first = _mm_blendv_epi8(_mm_blendv_epi8(lead3, lead2, two_bytes), x, one_byte);
    const __m128i second = _mm_blendv_epi8(mid, last, two_bytes);
    const __m128i head = _mm_or_si128(first, _mm_slli_epi16(second, 8));
    const unsigned more = ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(one_byte, two_bytes));
    const utf8_pack& p0 = packs[(more & 0x0F) | (more >> 4 & 0xF0)];
    const utf8_pack& p1 = packs[(more >> 4 & 0x0F) | (more >> 8 & 0xF0)];
    _mm_storeu_si128((__m128i*)d, _mm_shuffle_epi8(_mm_unpacklo_epi16(head, last),
                                                   _mm_load_si128((const __m128i*)p0.shuffle)));
    d += p0.length;
    _mm_storeu_si128((__m128i*)d, _mm_shuffle_epi8(_mm_unpackhi_epi16(head, last),
                                                   _mm_load_si128((const __m128i*)p1.shuffle)));
    return d + p1.length;
}

/* Eight units of SIZE bytes from s, in native order, as 16-bit lanes; false
 * when one of them is beyond the BMP. */
template <STRLEN SIZE, bool BIG>
__attribute__((target("ssse3,sse4.1"))) static inline bool S_load_units(const U8* s, __m128i& x) {
    if constexpr (SIZE == 2) {
        x = _mm_loadu_si128((const __m128i*)s);
        if (BIG)
            x = _mm_shuffle_epi8(x, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
        return true;
    } else {
        __m128i a = _mm_loadu_si128((const __m128i*)s);
        __m128i b = _mm_loadu_si128((const __m128i*)(s + 16));
        if (BIG) {
            const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
            a = _mm_shuffle_epi8(a, swap);
            b = _mm_shuffle_epi8(b, swap);
        }
        if (!_mm_testz_si128(_mm_or_si128(a, b), _mm_set1_epi32((int)0xFFFF0000)))
            return false;
        x = _mm_packus_epi32(a, b);
        return true;
    }
}

/* Decodes blocks of eight units from s to d while they are plain BMP text
 * and VECTOR_ROOM bytes are free before d_end. */
template <STRLEN SIZE, bool BIG>
__attribute__((target("ssse3,sse4.1"))) static U8* S_vector_decode(const U8*& sp, const U8* e, U8* d,
                                                                    const U8* d_end) {
    const utf8_pack* const packs = utf16_packs;
    const U8* s = sp;
    while (e - s >= (ptrdiff_t)(8 * SIZE) && d_end - d >= (ptrdiff_t)VECTOR_ROOM) {
        __m128i x;
        if (!S_load_units<SIZE, BIG>(s, x))
            break;
        if (_mm_testz_si128(x, _mm_set1_epi16((short)0xFF80))) {
            _mm_storel_epi64((__m128i*)d, _mm_packus_epi16(x, x));
            d += 8;
            s += 8 * SIZE;
            continue;
        }
        if (S_unusual_units(x))
            break;
        d = S_utf8_of_bmp(x, d, packs);
        s += 8 * SIZE;
    }
    sp = s;
    return d;
}

/* The UTF-8 bytes of the units from s on, a vector at a time, as
 * S_utf8_room counts them (a unit of a surrogate pair two bytes, and one
 * byte more from 0x80, 0x800 and, in UTF-32, 0x10000 on); s is left where
 * less than a vector remains. */
template <STRLEN SIZE, bool BIG>
__attribute__((target("avx2"))) static STRLEN S_wide_utf8_room(const U8*& sp, const U8* e) {
    const U8* s = sp;
    STRLEN n = 0;
    while (e - s >= 32) {
        /* A lane counts down from 0 by a true compare (-1) at most three
         * times a round; its sum is taken before it could wrap. */
        __m256i lanes = _mm256_setzero_si256();
        for (int i = 0; i < 8192 && e - s >= 32; i++, s += 32) {
            __m256i x = _mm256_loadu_si256((const __m256i*)s);
            if constexpr (SIZE == 2) {
                if (BIG)
                    x = _mm256_or_si256(_mm256_slli_epi16(x, 8), _mm256_srli_epi16(x, 8));
                const __m256i two = _mm256_cmpeq_epi16(_mm256_min_epu16(x, _mm256_set1_epi16(0x7F)), x);
                const __m256i three = _mm256_cmpeq_epi16(_mm256_min_epu16(x, _mm256_set1_epi16(0x7FF)), x);
                const __m256i sur = _mm256_cmpeq_epi16(_mm256_and_si256(x, _mm256_set1_epi16((short)0xF800)),
                                                       _mm256_set1_epi16((short)0xD800));
                lanes = _mm256_add_epi16(lanes, _mm256_add_epi16(_mm256_add_epi16(two, three), sur));
                n += 16 * 3;
            } else {
                if (BIG)
                    x = _mm256_shuffle_epi8(x, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13,
                                                                12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15,
                                                                14, 13, 12));
                const __m256i two = _mm256_cmpeq_epi32(_mm256_min_epu32(x, _mm256_set1_epi32(0x7F)), x);
                const __m256i three = _mm256_cmpeq_epi32(_mm256_min_epu32(x, _mm256_set1_epi32(0x7FF)), x);
                const __m256i four = _mm256_cmpeq_epi32(_mm256_min_epu32(x, _mm256_set1_epi32(0xFFFF)), x);
                lanes = _mm256_add_epi32(lanes, _mm256_add_epi32(_mm256_add_epi32(two, three), four));
                n += 8 * 4;
            }
        }
        if constexpr (SIZE == 2)
            lanes = _mm256_madd_epi16(lanes, _mm256_set1_epi16(1));
        alignas(32) int32_t lane[8];
        _mm256_store_si256((__m256i*)lane, lanes);
        int64_t sum = 0;
        for (int i = 0; i < 8; i++)
            sum += lane[i];
        n += (STRLEN)(ptrdiff_t)sum;
    }
    sp = s;
    return n;
}

/* The units of the UTF-8 from s on, a vector at a time, as S_units_room
 * counts them (one for each byte that is no continuation, two in UTF-16
 * for a lead of four bytes or more); s is left where less than a vector
 * remains. */
template <STRLEN SIZE>
__attribute__((target("avx2"))) static STRLEN S_wide_units_room(const U8*& sp, const U8* e) {
    const U8* s = sp;
    STRLEN units = 0;
    const __m256i zero = _mm256_setzero_si256();
    while (e - s >= 32) {
        /* Byte lanes count by true compares (-1), two a round at most. */
        __m256i lanes = zero;
        for (int i = 0; i < 127 && e - s >= 32; i++, s += 32) {
            const __m256i x = _mm256_loadu_si256((const __m256i*)s);
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpgt_epi8(x, _mm256_set1_epi8(-65)));
            if (SIZE == 2)
                lanes = _mm256_sub_epi8(
                    lanes, _mm256_cmpeq_epi8(_mm256_max_epu8(x, _mm256_set1_epi8((char)0xF0)), x));
        }
        const __m256i sums = _mm256_sad_epu8(lanes, zero);
        alignas(32) uint64_t lane[4];
        _mm256_store_si256((__m256i*)lane, sums);
        units += (STRLEN)(lane[0] + lane[1] + lane[2] + lane[3]);
    }
    sp = s;
    return units;
}

/* The AVX2 form of the decoder: sixteen units a round. A round it does
 * not take is left to S_vector_decode, eight units at a time. */
template <STRLEN SIZE, bool BIG>
__attribute__((target("avx2"))) static U8* S_wide_vector_decode(const U8*& sp, const U8* e, U8* d,
                                                                 const U8* d_end) {
    const utf8_pack* const packs = utf16_packs;
    const __m256i swap16 = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2,
                                            5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i swap32 = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                            0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const U8* s = sp;
    while (e - s >= (ptrdiff_t)(16 * SIZE) && d_end - d >= (ptrdiff_t)WIDE_VECTOR_ROOM) {
        __m256i x;
        if constexpr (SIZE == 2) {
            x = _mm256_loadu_si256((const __m256i*)s);
            if (BIG)
                x = _mm256_shuffle_epi8(x, swap16);
        } else {
            __m256i a = _mm256_loadu_si256((const __m256i*)s);
            __m256i b = _mm256_loadu_si256((const __m256i*)(s + 32));
            if (BIG) {
                a = _mm256_shuffle_epi8(a, swap32);
                b = _mm256_shuffle_epi8(b, swap32);
            }
            if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_set1_epi32((int)0xFFFF0000)))
                break;
            /* Packing works within 128-bit halves: units 0-3, 8-11, 4-7,
             * 12-15 come out, put in order by the permute. */
            x = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        }
        if (_mm256_testz_si256(x, _mm256_set1_epi16((short)0xFF80))) {
            const __m256i p = _mm256_packus_epi16(x, x);
            _mm_storeu_si128((__m128i*)d, _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08)));
            d += 16;
            s += 16 * SIZE;
            continue;
        }
        if (S_wide_unusual_units(x))
            break;
        const __m256i one_byte = _mm256_cmpeq_epi16(_mm256_min_epu16(x, _mm256_set1_epi16(0x7F)), x);
        const __m256i two_bytes = _mm256_cmpeq_epi16(_mm256_min_epu16(x, _mm256_set1_epi16(0x7FF)), x);
        const __m256i hi6 = _mm256_srli_epi16(x, 6);
        const __m256i last = _mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi16(0x3F)), _mm256_set1_epi16(0x80));
        const __m256i mid = _mm256_or_si256(_mm256_and_si256(hi6, _mm256_set1_epi16(0x3F)), _mm256_set1_epi16(0x80));
        const __m256i lead2 = _mm256_or_si256(hi6, _mm256_set1_epi16(0xC0));
        const __m256i lead3 = _mm256_or_si256(_mm256_srli_epi16(x, 12), _mm256_set1_epi16(0xE0));
        const __m256i first = _mm256_blendv_epi8(_mm256_blendv_epi8(lead3, lead2, two_bytes), x, one_byte);
        const __m256i second = _mm256_blendv_epi8(mid, last, two_bytes);
        const __m256i head = _mm256_or_si256(first, _mm256_slli_epi16(second, 8));
        /* Per half: a bit for each unit of two bytes or more, then one
         * for each of three. */
        const unsigned more = ~(unsigned)_mm256_movemask_epi8(_mm256_packs_epi16(one_byte, two_bytes));
        const __m256i lo = _mm256_unpacklo_epi16(head, last); /* units 0-3, 8-11 */
        const __m256i hi = _mm256_unpackhi_epi16(head, last); /* units 4-7, 12-15 */
        const utf8_pack& p0 = packs[(more & 0x0F) | (more >> 4 & 0xF0)];
        const utf8_pack& p1 = packs[(more >> 4 & 0x0F) | (more >> 8 & 0xF0)];
        const utf8_pack& p2 = packs[(more >> 16 & 0x0F) | (more >> 20 & 0xF0)];
        const utf8_pack& p3 = packs[(more >> 20 & 0x0F) | (more >> 24 & 0xF0)];
        _mm_storeu_si128((__m128i*)d, _mm_shuffle_epi8(_mm256_castsi256_si128(lo),
                                                       _mm_load_si128((const __m128i*)p0.shuffle)));
        d += p0.length;
        _mm_storeu_si128((__m128i*)d, _mm_shuffle_epi8(_mm256_castsi256_si128(hi),
                                                       _mm_load_si128((const __m128i*)p1.shuffle)));
        d += p1.length;
        _mm_storeu_si128((__m128i*)d, _mm_shuffle_epi8(_mm256_extracti128_si256(lo, 1),
                                                       _mm_load_si128((const __m128i*)p2.shuffle)));
        d += p2.length;
        _mm_storeu_si128((__m128i*)d, _mm_shuffle_epi8(_mm256_extracti128_si256(hi, 1),
                                                       _mm_load_si128((const __m128i*)p3.shuffle)));
        d += p3.length;
        s += 16 * SIZE;
    }
    sp = s;
    return d;
}

/* What a kernel needs to know of 64 bytes of UTF-8, a bit a byte. */
struct utf8_bits {
    uint64_t high; /* not ASCII */
    uint64_t cont; /* a continuation byte */
    /* A continuation byte no lead asks for, or the reverse; or the byte
     * after a lead of four bytes or more or an over-long form's lead (one
     * on, so that the lead's bit falls in the range of its window). */
    uint64_t wrong;
};

__attribute__((target("ssse3,sse4.1"))) static inline utf8_bits S_utf8_bits(const U8* s) {
    /* Bytes a lead byte announces, by its top four bits (0 for a
     * continuation byte). */
    const __m128i announced = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4);
    utf8_bits b = {0, 0, 0};
    uint64_t bad_leads = 0;
    __m128i prev_ann = _mm_setzero_si128();
    __m128i x = _mm_loadu_si128((const __m128i*)s);
    for (int k = 0; k < 4; k++) {
        const __m128i next = k < 3 ? _mm_loadu_si128((const __m128i*)(s + 16 * (k + 1))) : _mm_setzero_si128();
        const __m128i cont = _mm_cmplt_epi8(x, _mm_set1_epi8(-64));
        const __m128i ann =
            _mm_shuffle_epi8(announced, _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi8(0x0F)));
        const __m128i expect =
            _mm_or_si128(_mm_cmpgt_epi8(_mm_alignr_epi8(ann, prev_ann, 15), _mm_set1_epi8(1)),
                         _mm_cmpgt_epi8(_mm_alignr_epi8(ann, prev_ann, 14), _mm_set1_epi8(2)));
        const __m128i bad = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(ann, _mm_set1_epi8(4)),
                         _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8((char)0xFE)), _mm_set1_epi8((char)0xC0))),
            _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8((char)0xE0)),
                          _mm_cmplt_epi8(_mm_alignr_epi8(next, x, 1), _mm_set1_epi8((char)0xA0))));
        const int at = 16 * k;
        b.high |= (uint64_t)(unsigned)_mm_movemask_epi8(x) << at;
        b.cont |= (uint64_t)(unsigned)_mm_movemask_epi8(cont) << at;
        b.wrong |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_xor_si128(expect, cont)) << at;
        bad_leads |= (uint64_t)(unsigned)_mm_movemask_epi8(bad) << at;
        prev_ann = ann;
        x = next;
    }
    b.wrong |= bad_leads << 1;
    return b;
}

/* S_utf8_bits with AVX2, two vectors for the 64 bytes. */
__attribute__((target("avx2"), noinline)) static utf8_bits S_wide_utf8_bits(const U8* s) {
    const __m256i announced = _mm256_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4, 1, 1, 1, 1, 1, 1,
                                               1, 1, 0, 0, 0, 0, 2, 2, 3, 4);
    utf8_bits b = {0, 0, 0};
    uint64_t bad_leads = 0;
    const __m256i zero = _mm256_setzero_si256();
    __m256i prev_ann = zero;
    __m256i x = _mm256_loadu_si256((const __m256i*)s);
    for (int k = 0; k < 2; k++) {
        const __m256i next = k == 0 ? _mm256_loadu_si256((const __m256i*)(s + 32)) : zero;
        const __m256i cont = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), x);
        const __m256i ann =
            _mm256_shuffle_epi8(announced, _mm256_and_si256(_mm256_srli_epi16(x, 4), _mm256_set1_epi8(0x0F)));
        /* Byte i of these is byte i - 1 or i - 2 of ann, byte i + 1 of x,
         * across the halves and the vectors beside. */
        const __m256i ann_before = _mm256_permute2x128_si256(prev_ann, ann, 0x21);
        const __m256i x_after = _mm256_permute2x128_si256(x, next, 0x21);
        const __m256i expect =
            _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_alignr_epi8(ann, ann_before, 15), _mm256_set1_epi8(1)),
                            _mm256_cmpgt_epi8(_mm256_alignr_epi8(ann, ann_before, 14), _mm256_set1_epi8(2)));
        const __m256i bad = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(ann, _mm256_set1_epi8(4)),
                            _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8((char)0xFE)),
                                              _mm256_set1_epi8((char)0xC0))),
            _mm256_and_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8((char)0xE0)),
                             _mm256_cmpgt_epi8(_mm256_set1_epi8((char)0xA0), _mm256_alignr_epi8(x_after, x, 1))));
        const int at = 32 * k;
        b.high |= (uint64_t)(unsigned)_mm256_movemask_epi8(x) << at;
        b.cont |= (uint64_t)(unsigned)_mm256_movemask_epi8(cont) << at;
        b.wrong |= (uint64_t)(unsigned)_mm256_movemask_epi8(_mm256_xor_si256(expect, cont)) << at;
        bad_leads |= (uint64_t)(unsigned)_mm256_movemask_epi8(bad) << at;
        prev_ann = ann;
        x = next;
    }
    b.wrong |= bad_leads << 1;
    return b;
}

/* Encodes UTF-8 from s to units at d while it is well-formed text the
 * loops would take, and VECTOR_ROOM bytes are free before d_end. The
 * bits of 64 bytes are found at once; windows are taken from them while
 * a window's thirteen bytes (twelve and the start after them) lie within
 * the 64, then the next 64 start where the last window ended. */
template <STRLEN SIZE, bool BIG>
__attribute__((target("ssse3,sse4.1"))) static U8* S_vector_encode(const U8*& sp, const U8* e, U8* d,
                                                                    const U8* d_end) {
    const utf8_window* const windows = utf16_windows;
    const bool wide = S_have_wide_vector();
    const __m128i swap16 = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m128i swap32 = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m128i zero = _mm_setzero_si128();
    const U8* s = sp;
    /* The 64 bytes, and the last window's load of sixteen from byte 51. */
    while (e - s >= 51 + 16) {
        /* Sixty-four characters at most, each a unit, and a last store. */
        if (d_end - d < (ptrdiff_t)(64 * SIZE + VECTOR_ROOM))
            break;
        const utf8_bits bits = wide ? S_wide_utf8_bits(s) : S_utf8_bits(s);
        unsigned pos = 0;
        while (pos <= 64 - 13) {
            const __m128i x = _mm_loadu_si128((const __m128i*)(s + pos));
            if (!(bits.high >> pos & 0xFF)) {
                /* Eight ASCII characters. */
                const __m128i u = _mm_unpacklo_epi8(x, zero);
                if constexpr (SIZE == 2) {
                    _mm_storeu_si128((__m128i*)d, BIG ? _mm_shuffle_epi8(u, swap16) : u);
                } else {
                    __m128i a = _mm_unpacklo_epi16(u, zero), b = _mm_unpackhi_epi16(u, zero);
                    if (BIG) {
                        a = _mm_shuffle_epi8(a, swap32);
                        b = _mm_shuffle_epi8(b, swap32);
                    }
                    _mm_storeu_si128((__m128i*)d, a);
                    _mm_storeu_si128((__m128i*)(d + 16), b);
                }
                d += 8 * SIZE;
                pos += 8;
                continue;
            }
            const unsigned starts = ~(unsigned)(bits.cont >> pos);
            if (!(starts & 1))
                goto done;
            const utf8_window& w = windows[starts >> 1 & 0xFFF];
            /* Every byte up to the start after the last character is a
             * continuation exactly when a lead before it says so. A lead
             * the bits mark as bad moves its mark to the byte after it:
             * the byte before the window is never one, being ASCII or the
             * end of a character taken. */
            if (!w.chars || ((unsigned)(bits.wrong >> pos) & w.upto))
                goto done;
            const __m128i tail = _mm_shuffle_epi8(x, _mm_load_si128((const __m128i*)w.tail));
            const __m128i lead = _mm_shuffle_epi8(x, _mm_load_si128((const __m128i*)w.lead));
            const __m128i v = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(tail, _mm_set1_epi16(0x7F)),
                             _mm_srli_epi16(_mm_and_si128(tail, _mm_set1_epi16(0x3F00)), 2)),
                _mm_slli_epi16(_mm_and_si128(lead, _mm_set1_epi16(0x0F00)), 4));
            if (S_unusual_units(v))
                goto done;
            if constexpr (SIZE == 2) {
                _mm_storeu_si128((__m128i*)d, BIG ? _mm_shuffle_epi8(v, swap16) : v);
            } else {
                __m128i a = _mm_unpacklo_epi16(v, zero), b = _mm_unpackhi_epi16(v, zero);
                if (BIG) {
                    a = _mm_shuffle_epi8(a, swap32);
                    b = _mm_shuffle_epi8(b, swap32);
                }
                _mm_storeu_si128((__m128i*)d, a);
                _mm_storeu_si128((__m128i*)(d + 16), b);
            }
            d += SIZE * w.chars;
            pos += w.consumed;
        }
        s += pos;
        continue;
    done:
        s += pos;
        break;
    }
    sp = s;
    return d;
}

#endif
#endif

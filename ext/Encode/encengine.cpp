/* encengine.cpp (Encode): the table walker, the one loop that converts
 * in both directions through any compiled table.
 *
 * One input byte per step: find its entry on the current page, copy the
 * entry's output for that byte, go to the entry's next page. Output is
 * only ever produced by the byte that completes a character, so a stop
 * in the middle of one leaves nothing of it written, and the consumed
 * count always ends at the last complete character. */
#include "encode.h"
#include <algorithm>
#include <atomic>
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#include <cstring>
#include <mutex>
#include <vector>

int do_encode(const encoding_page* root, const U8* src, STRLEN* slen, U8* dst, STRLEN dlen,
              STRLEN* dout, int approx, const U8* term, STRLEN tlen) {
    const U8* s = src;
    const U8* const send = src + *slen;
    const U8* last = src;
    STRLEN d = 0;      /* output position, also when only counting */
    STRLEN dlast = 0;  /* output position after the last complete character */
    const encoding_page* page = root;
    int code = CONVERT_DONE;
    while (s < send) {
        const U8 byte = *s;
        const encoding_page* e = page;
        while (byte > e->last_byte)
            e++;
        const U8 left = e->in_left & ENCODE_IN_LEFT;
        if (byte < e->first_byte || left == 0 || ((e->in_left & ENCODE_APPROX_BIT) && !approx)) {
            code = CONVERT_NO_MAP;
            break;
        }
        if ((STRLEN)(send - s) < left) {
            code = CONVERT_PARTIAL;
            break;
        }
        if (const STRLEN n = e->out_length) {
            if (dst) {
                if (n > dlen - d) {
                    code = CONVERT_DST_FULL;
                    break;
                }
                const U8* const out = e->out_bytes + n * (byte - e->first_byte);
                if (n == 1)
                    dst[d] = *out;
                else
                    memcpy(dst + d, out, n);
            }
            d += n;
        }
        page = e->next_page;
        s++;
        if (left == 1) {
            if (approx && (e->in_left & ENCODE_APPROX_BIT))
                code = CONVERT_APPROX;
            last = s;
            if (term && dst && d - dlast == tlen && memcmp(dst + dlast, term, tlen) == 0) {
                code = CONVERT_TERM_FOUND;
                break;
            }
            dlast = d;
        }
    }
    *slen = (STRLEN)(last - src);
    *dout = d;
    return code;
}

/* ---- Direct lookups ------------------------------------------------------
 *
 * The characters a table converts from its root in one step are looked up
 * by their bytes: a single byte in `one`, a two-byte sequence in the block
 * of its first byte in `two`, a three-byte one of UTF-8's shape (E0-EF
 * 80-BF 80-BF) in a block of `three`. Each index is a one-to-one function
 * of the bytes, and an entry is filled only from a path the table's pages
 * hold, so a lookup that finds an entry gives exactly what the walk of
 * those bytes gives.
 * An entry is the output (up to three bytes, first byte lowest) and, in
 * its top byte, the output's length; 0 sends the character to the walker.
 * Built once per root page, on first use, and kept for the process, like
 * the tables themselves. */
namespace {

/* A block of `three`: one entry per last byte's low six bits. */
constexpr int FAST_BLOCK = 64;

struct fast_lookup {
    U32 one[256];
    U32* two[256];                      /* by first byte, 256 entries each; null: none */
    U16 three_block[16 * FAST_BLOCK];   /* lead & 0x0F, then second & 0x3F; 0: none */
    std::vector<U32> three;             /* blocks, the first all zero */
    bool ascii_as_is;                   /* every byte below 0x80 converts to itself */
    bool latin1_decode;                 /* every byte converts to the UTF-8 of its own value:
                                           the output's length is known beforehand */
    bool latin1_encode;                 /* every character up to U+00FF converts to its value */
    bool latin1_decode_mapped;          /* every byte converts to a character up to U+00FF,
                                           to_latin1[byte] (the EBCDIC tables) */
    bool latin1_encode_mapped;          /* every character up to U+00FF converts to one byte,
                                           from_latin1[character] */
    U8 to_latin1[256];
    U8 from_latin1[256];
};

constexpr U32 FAST_LENGTH_SHIFT = 24;

void S_fast_add(fast_lookup* f, const U8* path, int depth, const U8* out, U32 n) {
    if (n == 0 || n > 3)
        return;
    U32 v = n << FAST_LENGTH_SHIFT;
    for (U32 i = 0; i < n; i++)
        v |= (U32)out[i] << (8 * i);
    const auto cont = [](U8 b) { return (b & 0xC0) == 0x80; };
    if (depth == 1) {
        f->one[path[0]] = v;
    } else if (depth == 2) {
        U32*& b = f->two[path[0]];
        if (!b)
            b = new U32[256]();
        b[path[1]] = v;
    } else if (depth == 3 && path[0] >= 0xE0 && path[0] < 0xF0 && cont(path[1]) && cont(path[2])) {
        U16& b = f->three_block[(path[0] & 0x0F) * FAST_BLOCK + (path[1] & 0x3F)];
        if (b == 0) {
            b = (U16)(f->three.size() / FAST_BLOCK);
            f->three.resize(f->three.size() + FAST_BLOCK, 0);
        }
        f->three[b * FAST_BLOCK + (path[2] & 0x3F)] = v;
    }
}

/* Every path of up to three bytes from `page` that completes a character
 * without the approximate mark. */
void S_fast_walk(fast_lookup* f, const encoding_page* page, U8* path, int depth) {
    for (const encoding_page* e = page;; e++) {
        const U8 left = e->in_left & ENCODE_IN_LEFT;
        if (left != 0 && !(e->in_left & ENCODE_APPROX_BIT)) {
            for (unsigned b = e->first_byte; b <= e->last_byte; b++) {
                path[depth] = (U8)b;
                if (left == 1)
                    S_fast_add(f, path, depth + 1, e->out_bytes + e->out_length * (b - e->first_byte),
                               e->out_length);
                else if (depth + 1 < 3)
                    S_fast_walk(f, e->next_page, path, depth + 1);
            }
        }
        if (e->last_byte == 0xFF)
            break;
    }
}

fast_lookup* S_fast_build(const encoding_page* root) {
    fast_lookup* const f = new fast_lookup();
    f->three.assign(FAST_BLOCK, 0);
    U8 path[3];
    S_fast_walk(f, root, path, 0);
    f->ascii_as_is = true;
    for (U32 b = 0; b < 0x80; b++)
        if (f->one[b] != ((1u << FAST_LENGTH_SHIFT) | b))
            f->ascii_as_is = false;
    f->latin1_decode = f->ascii_as_is;
    for (U32 b = 0x80; b < 0x100 && f->latin1_decode; b++)
        if (f->one[b] != ((2u << FAST_LENGTH_SHIFT) | (0xC0 | b >> 6) | (0x80 | (b & 0x3F)) << 8))
            f->latin1_decode = false;
    f->latin1_encode = f->ascii_as_is && f->two[0xC2] && f->two[0xC3];
    for (U32 b = 0x80; b < 0x100 && f->latin1_encode; b++)
        if (f->two[0xC0 | b >> 6][0x80 | (b & 0x3F)] != ((1u << FAST_LENGTH_SHIFT) | b))
            f->latin1_encode = false;
    /* A byte table over the Latin-1 repertoire in another order converts
     * as Latin-1 does, its bytes translated on the way. */
    f->latin1_decode_mapped = !f->latin1_decode;
    for (U32 b = 0; b < 0x100 && f->latin1_decode_mapped; b++) {
        const U32 v = f->one[b];
        const U32 n = v >> FAST_LENGTH_SHIFT;
        const U8 lead = (U8)v, cont = (U8)(v >> 8);
        if (n == 1 && lead < 0x80)
            f->to_latin1[b] = lead;
        else if (n == 2 && (lead & 0xFE) == 0xC2 && (cont & 0xC0) == 0x80)
            f->to_latin1[b] = (U8)((lead & 0x03) << 6 | (cont & 0x3F));
        else
            f->latin1_decode_mapped = false;
    }
    f->latin1_encode_mapped = !f->latin1_encode && f->two[0xC2] && f->two[0xC3];
    for (U32 c = 0; c < 0x100 && f->latin1_encode_mapped; c++) {
        const U32 v = c < 0x80 ? f->one[c] : f->two[0xC0 | c >> 6][0x80 | (c & 0x3F)];
        if (v >> FAST_LENGTH_SHIFT == 1)
            f->from_latin1[c] = (U8)v;
        else
            f->latin1_encode_mapped = false;
    }
    return f;
}

/* The lookups of each root page seen, in an open-addressed table that is
 * read without a lock; a full table leaves later roots to the walker. */
constexpr size_t FAST_SLOTS = 1024;
struct fast_slot {
    std::atomic<const encoding_page*> root;
    std::atomic<const fast_lookup*> lookup;
};
fast_slot S_fast_slots[FAST_SLOTS];
std::mutex S_fast_building;

const fast_lookup* S_fast_for(const encoding_page* root) {
    const size_t start = ((uintptr_t)root >> 4) % FAST_SLOTS;
    for (size_t i = 0; i < FAST_SLOTS; i++) {
        fast_slot& slot = S_fast_slots[(start + i) % FAST_SLOTS];
        const encoding_page* const r = slot.root.load(std::memory_order_acquire);
        if (r == root)
            return slot.lookup.load(std::memory_order_relaxed);
        if (r == nullptr)
            break;
    }
    const std::lock_guard<std::mutex> hold(S_fast_building);
    for (size_t i = 0; i < FAST_SLOTS; i++) {
        fast_slot& slot = S_fast_slots[(start + i) % FAST_SLOTS];
        const encoding_page* const r = slot.root.load(std::memory_order_relaxed);
        if (r == root)
            return slot.lookup.load(std::memory_order_relaxed);
        if (r == nullptr) {
            slot.lookup.store(S_fast_build(root), std::memory_order_relaxed);
            slot.root.store(root, std::memory_order_release);
            return slot.lookup.load(std::memory_order_relaxed);
        }
    }
    return nullptr;
}

/* The entry for the character at s (k: its length), or 0. */
inline U32 S_fast_entry(const fast_lookup* f, const U8* s, const U8* send, unsigned* k) {
    const U8 c = *s;
    if (const U32 v = f->one[c]) {
        *k = 1;
        return v;
    }
    if (const U32* const b = f->two[c]) {
        if (send - s < 2)
            return 0;
        *k = 2;
        return b[s[1]];
    }
    if (c < 0xE0 || c >= 0xF0)
        return 0;
    if (send - s < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80)
        return 0;
    *k = 3;
    const U16 b = f->three_block[(c & 0x0F) * FAST_BLOCK + (s[1] & 0x3F)];
    return f->three[b * FAST_BLOCK + (s[2] & 0x3F)];
}

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
/* Bytes skipped before ASCII is tried a word at a time again, after a
 * word that was not all ASCII: mixed text then costs one compare a byte. */
constexpr STRLEN WORD_RETRY = 16;

/* ---- Vector kernels ------------------------------------------------------
 *
 * SSE2 is always there on x86-64; the Latin-1 kernels need SSSE3's byte
 * shuffle (and POPCNT for the lengths), so they are compiled for it and
 * chosen at run time, with the word-at-a-time code as the fallback. Each
 * kernel converts whole characters only and stops, leaving *sp at a
 * character boundary, before anything it does not handle, so that the
 * code after it sees the input as if the kernel had not run. Stores write
 * a whole vector, only ever inside the output area. */

constexpr STRLEN VEC = 16;

bool S_have_avx2();

/* S_ascii_copy 64 bytes at a time. */
[[gnu::target("avx2")]] void S_ascii_copy_avx2(const U8** sp, const U8* send, U8* dst, STRLEN dlen,
                                               STRLEN* dp) {
    const U8* s = *sp;
    U8* d = dst + *dp;
    while (STRLEN steps = std::min((STRLEN)(send - s), (STRLEN)(dst + dlen - d)) / (8 * VEC)) {
        for (; steps; steps--) {
            const __m256i a = _mm256_loadu_si256((const __m256i*)s);
            const __m256i b = _mm256_loadu_si256((const __m256i*)(s + 2 * VEC));
            const __m256i c = _mm256_loadu_si256((const __m256i*)(s + 4 * VEC));
            const __m256i e = _mm256_loadu_si256((const __m256i*)(s + 6 * VEC));
            if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, e))))
                goto out;
            _mm256_storeu_si256((__m256i*)d, a);
            _mm256_storeu_si256((__m256i*)(d + 2 * VEC), b);
            _mm256_storeu_si256((__m256i*)(d + 4 * VEC), c);
            _mm256_storeu_si256((__m256i*)(d + 6 * VEC), e);
            s += 8 * VEC;
            d += 8 * VEC;
        }
    }
out:
    while (send - s >= (ptrdiff_t)(2 * VEC) && dst + dlen - d >= (ptrdiff_t)(2 * VEC)) {
        const __m256i a = _mm256_loadu_si256((const __m256i*)s);
        if (_mm256_movemask_epi8(a))
            break;
        _mm256_storeu_si256((__m256i*)d, a);
        s += 2 * VEC;
        d += 2 * VEC;
    }
    *sp = s;
    *dp = (STRLEN)(d - dst);
}

/* Copies the ASCII from *sp on, a vector or two at a time. */
inline void S_ascii_copy(const U8** sp, const U8* send, U8* dst, STRLEN dlen, STRLEN* dp) {
    if (S_have_avx2())
        S_ascii_copy_avx2(sp, send, dst, dlen, dp);
    const U8* s = *sp;
    STRLEN d = *dp;
    while (send - s >= (ptrdiff_t)(2 * VEC) && dlen - d >= 2 * VEC) {
        const __m128i a = _mm_loadu_si128((const __m128i*)s);
        const __m128i b = _mm_loadu_si128((const __m128i*)(s + VEC));
        if (_mm_movemask_epi8(_mm_or_si128(a, b)))
            break;
        _mm_storeu_si128((__m128i*)(dst + d), a);
        _mm_storeu_si128((__m128i*)(dst + d + VEC), b);
        s += 2 * VEC;
        d += 2 * VEC;
    }
    while (send - s >= (ptrdiff_t)VEC && dlen - d >= VEC) {
        const __m128i a = _mm_loadu_si128((const __m128i*)s);
        if (_mm_movemask_epi8(a))
            break;
        _mm_storeu_si128((__m128i*)(dst + d), a);
        s += VEC;
        d += VEC;
    }
    *sp = s;
    *dp = d;
}

/* Shuffles for the Latin-1 kernels, by an 8-bit mask. expand[m] takes 8
 * byte pairs (a lead or ASCII byte, then a continuation) to the bytes
 * kept: the first of every pair, the second where bit i of m is set.
 * compress[m] gathers the bytes at the set bits of m to the front, and
 * compress_high[m] those at 8 plus the set bits. Unused places are 0x80,
 * which the shuffle turns into zero. */
struct alignas(VEC) latin1_shuffles {
    U8 expand[256][VEC];
    U8 compress[256][VEC];
    U8 compress_high[256][VEC];
    constexpr latin1_shuffles() : expand(), compress(), compress_high() {
        for (int m = 0; m < 256; m++) {
            int e = 0, c = 0;
            for (int i = 0; i < 8; i++) {
                expand[m][e++] = (U8)(2 * i);
                if (m >> i & 1) {
                    expand[m][e++] = (U8)(2 * i + 1);
                    compress_high[m][c] = (U8)(8 + i);
                    compress[m][c++] = (U8)i;
                }
            }
            while (e < (int)VEC)
                expand[m][e++] = 0x80;
            for (; c < (int)VEC; c++)
                compress[m][c] = compress_high[m][c] = 0x80;
        }
    }
};
constexpr latin1_shuffles S_latin1_shuffles;

bool S_have_ssse3() {
    static const bool have = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    return have;
}

bool S_have_avx2() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return have;
}

/* One vector of S_latin1_decode_avx2 (m: its high bits) written at *dp,
 * which moves past it. The unpacks work per lane, so `lo` holds the
 * pairs of bytes 0-7 and 16-23, `hi` those of 8-15 and 24-31; each group
 * of eight is shuffled and stored on its own, at an offset counted from
 * the high bits before it, so that the only chain from one vector to the
 * next is the output position. Writes up to 64 bytes. */
[[gnu::target("avx2,popcnt")]] inline void S_latin1_decode_vector(__m256i v, uint32_t m, U8** dp) {
    U8* const d = *dp;
    const __m256i c2 = _mm256_set1_epi8((char)0xC2);
    const __m256i bf = _mm256_set1_epi8((char)0xBF);
    /* As signed bytes, 0xC0-0xFF (and ASCII) are above 0xBF: their lead
     * is C3, the others' C2. The blend on each byte's own top bit keeps
     * ASCII as it is. */
    const __m256i lead = _mm256_sub_epi8(c2, _mm256_cmpgt_epi8(v, bf));
    const __m256i first = _mm256_blendv_epi8(v, lead, v);
    const __m256i second = _mm256_and_si256(v, bf);
    const __m256i lo = _mm256_unpacklo_epi8(first, second);
    const __m256i hi = _mm256_unpackhi_epi8(first, second);
    /* Table rows are VEC bytes apart: the mask scaled once. */
    const uint64_t rows = (uint64_t)m * VEC;
    const auto& expand = S_latin1_shuffles.expand;
    const __m128i* const r0 = (const __m128i*)((const U8*)expand + (rows & (0xFF * VEC)));
    const __m128i* const r1 = (const __m128i*)((const U8*)expand + (rows >> 8 & (0xFF * VEC)));
    const __m128i* const r2 = (const __m128i*)((const U8*)expand + (rows >> 16 & (0xFF * VEC)));
    const __m128i* const r3 = (const __m128i*)((const U8*)expand + (rows >> 24 & (0xFF * VEC)));
    _mm_storeu_si128((__m128i*)d, _mm_shuffle_epi8(_mm256_castsi256_si128(lo), _mm_load_si128(r0)));
    _mm_storeu_si128((__m128i*)(d + 8 + _mm_popcnt_u64(m & 0xFF)),
                     _mm_shuffle_epi8(_mm256_castsi256_si128(hi), _mm_load_si128(r1)));
    _mm_storeu_si128((__m128i*)(d + 16 + _mm_popcnt_u64(m & 0xFFFF)),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(lo, 1), _mm_load_si128(r2)));
    _mm_storeu_si128((__m128i*)(d + 24 + _mm_popcnt_u64(m & 0xFFFFFF)),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(hi, 1), _mm_load_si128(r3)));
    *dp = d + 2 * VEC + _mm_popcnt_u64(m);
}

/* S_latin1_decode_ssse3 64 bytes at a time: two vectors a step, stored
 * as they are when both are ASCII. */
[[gnu::target("avx2,popcnt")]] void S_latin1_decode_avx2(const U8** sp, const U8* send, U8* dst,
                                                         STRLEN dlen, STRLEN* dp) {
    const U8* s = *sp;
    U8* d = dst + *dp;
    U8* const dend = dst + dlen;
    /* Steps counted by what each may read and write at most, so none
     * checks the bounds; then counted again for what is left. */
    while (STRLEN steps = std::min((STRLEN)(send - s) / (4 * VEC), (STRLEN)(dend - d) / (8 * VEC))) {
        for (; steps; steps--) {
            const __m256i v = _mm256_loadu_si256((const __m256i*)s);
            const __m256i w = _mm256_loadu_si256((const __m256i*)(s + 2 * VEC));
            const uint32_t mv = (uint32_t)_mm256_movemask_epi8(v);
            const uint32_t mw = (uint32_t)_mm256_movemask_epi8(w);
            if ((mv | mw) == 0) {
                _mm256_storeu_si256((__m256i*)d, v);
                _mm256_storeu_si256((__m256i*)(d + 2 * VEC), w);
                d += 4 * VEC;
            } else {
                S_latin1_decode_vector(v, mv, &d);
                S_latin1_decode_vector(w, mw, &d);
            }
            s += 4 * VEC;
        }
    }
    *sp = s;
    *dp = (STRLEN)(d - dst);
}

/* S_latin1_encode_ssse3 32 bytes at a time. A lead's Latin-1 value is
 * its continuation, plus 0x40 after C3; each group of eight output
 * candidates is gathered by its own shuffle (the upper group of a lane
 * by compress_high), at an offset counted from the kept bytes before it.
 * Every step takes 32 bytes, so no load waits for the one before: a lead
 * in the last place is written with the continuation after it, which
 * the next step then drops (`carry`), and which is checked at the end. */
[[gnu::target("avx2,popcnt")]] void S_latin1_encode_avx2(const U8** sp, const U8* send, U8* dst,
                                                         STRLEN dlen, STRLEN* dp) {
    const U8* s = *sp;
    U8* d = dst + *dp;
    U8* const dend = dst + dlen;
    const __m256i lead_bits = _mm256_set1_epi8((char)0xFE);
    const __m256i c2 = _mm256_set1_epi8((char)0xC2);
    const __m256i c3 = _mm256_set1_epi8((char)0xC3);
    const __m256i upper = _mm256_set1_epi8(0x40);
    const auto& low = S_latin1_shuffles.compress;
    const auto& high = S_latin1_shuffles.compress_high;
    uint32_t carry = 0;
    /* Steps counted as in S_latin1_decode_avx2, each reading a byte past
     * its vector. */
    while (STRLEN steps = std::min((STRLEN)(send - s) > 2 * VEC ? (STRLEN)(send - s - 1) / (2 * VEC) : 0,
                                   (STRLEN)(dend - d) / (2 * VEC))) {
        for (; steps; steps--) {
            const __m256i v = _mm256_loadu_si256((const __m256i*)s);
            const uint32_t m = (uint32_t)_mm256_movemask_epi8(v);
            if ((m | carry) == 0) {
                _mm256_storeu_si256((__m256i*)d, v);
                s += 2 * VEC;
                d += 2 * VEC;
                continue;
            }
            /* Bit 6 of each byte: with the top bit, it tells C0-FF from 80-BF. */
            const uint32_t b6 = (uint32_t)_mm256_movemask_epi8(_mm256_add_epi8(v, v));
            const __m256i is_lead = _mm256_cmpeq_epi8(_mm256_and_si256(v, lead_bits), c2);
            const uint32_t lead = (uint32_t)_mm256_movemask_epi8(is_lead);
            const uint32_t cont = m & ~b6;
            /* Every byte from C0 up is C2 or C3, and the continuations are
             * exactly the bytes after them. */
            if ((m & b6) != lead || cont != (lead << 1 | carry))
                goto out;
            carry = lead >> 31;
            const uint32_t keep = ~cont;
            const __m256i next = _mm256_loadu_si256((const __m256i*)(s + 1));
            const __m256i value = _mm256_add_epi8(next, _mm256_and_si256(_mm256_cmpeq_epi8(v, c3), upper));
            const __m256i out = _mm256_blendv_epi8(v, value, v);
            const __m128i a = _mm256_castsi256_si128(out), b = _mm256_extracti128_si256(out, 1);
            const uint64_t rows = (uint64_t)keep * VEC;
            const auto row = [&](const U8 (*table)[VEC], int group) {
                return _mm_load_si128((const __m128i*)((const U8*)table + (rows >> (8 * group) & (0xFF * VEC))));
            };
            _mm_storel_epi64((__m128i*)d, _mm_shuffle_epi8(a, row(low, 0)));
            _mm_storel_epi64((__m128i*)(d + _mm_popcnt_u64(keep & 0xFF)), _mm_shuffle_epi8(a, row(high, 1)));
            _mm_storel_epi64((__m128i*)(d + _mm_popcnt_u64(keep & 0xFFFF)), _mm_shuffle_epi8(b, row(low, 2)));
            _mm_storel_epi64((__m128i*)(d + _mm_popcnt_u64(keep & 0xFFFFFF)), _mm_shuffle_epi8(b, row(high, 3)));
            d += _mm_popcnt_u64(keep);
            s += 2 * VEC;
        }
    }
out:
    /* A lead written with the byte at s: kept if that byte is its
     * continuation, else taken back for the code after this to see. */
    if (carry) {
        if ((*s & 0xC0) == 0x80) {
            s++;
        } else {
            s--;
            d--;
        }
    }
    *sp = s;
    *dp = (STRLEN)(d - dst);
}

/* Latin-1 bytes to UTF-8: 0x80-0xFF become C2/C3 and a continuation. Up
 * to 16 bytes of input give up to 32 of output, hence the room asked. */
[[gnu::target("ssse3,popcnt")]] void S_latin1_decode_ssse3(const U8** sp, const U8* send, U8* dst,
                                                           STRLEN dlen, STRLEN* dp) {
    const U8* s = *sp;
    STRLEN d = *dp;
    const __m128i c2 = _mm_set1_epi8((char)0xC2);
    const __m128i below_c0 = _mm_set1_epi8((char)0xBF);
    const __m128i cont_bits = _mm_set1_epi8((char)0xBF);
    while (send - s >= (ptrdiff_t)VEC && dlen - d >= 2 * VEC) {
        const __m128i v = _mm_loadu_si128((const __m128i*)s);
        const unsigned m = (unsigned)_mm_movemask_epi8(v);
        if (m == 0) {
            _mm_storeu_si128((__m128i*)(dst + d), v);
            s += VEC;
            d += VEC;
            continue;
        }
        /* As signed bytes, 0x80-0xFF are negative and 0xC0-0xFF above 0xBF. */
        const __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
        const __m128i upper = _mm_and_si128(high, _mm_cmpgt_epi8(v, below_c0));
        const __m128i lead = _mm_sub_epi8(c2, upper);
        const __m128i first = _mm_or_si128(_mm_and_si128(high, lead), _mm_andnot_si128(high, v));
        const __m128i second = _mm_and_si128(v, cont_bits);
        const unsigned lo = m & 0xFF, hi = m >> 8;
        const __m128i a = _mm_shuffle_epi8(_mm_unpacklo_epi8(first, second),
                                           _mm_loadu_si128((const __m128i*)S_latin1_shuffles.expand[lo]));
        _mm_storeu_si128((__m128i*)(dst + d), a);
        d += 8 + (STRLEN)__builtin_popcount(lo);
        const __m128i b = _mm_shuffle_epi8(_mm_unpackhi_epi8(first, second),
                                           _mm_loadu_si128((const __m128i*)S_latin1_shuffles.expand[hi]));
        _mm_storeu_si128((__m128i*)(dst + d), b);
        d += 8 + (STRLEN)__builtin_popcount(hi);
        s += VEC;
    }
    *sp = s;
    *dp = d;
}

/* UTF-8 to Latin-1 bytes, 16 bytes at a time where each byte is ASCII, a
 * C2/C3 lead whose continuation follows, or that continuation; a lead in
 * the last place waits for the next step. Stops before any other vector,
 * which the word-at-a-time code then takes. Reads one byte past the
 * vector (the continuation of a last lead), so asks for 17. */
[[gnu::target("ssse3,popcnt")]] void S_latin1_encode_ssse3(const U8** sp, const U8* send, U8* dst,
                                                           STRLEN dlen, STRLEN* dp) {
    const U8* s = *sp;
    STRLEN d = *dp;
    const __m128i top2 = _mm_set1_epi8((char)0xC0);
    const __m128i cont_tag = _mm_set1_epi8((char)0x80);
    const __m128i lead_bits = _mm_set1_epi8((char)0xFE);
    const __m128i lead_tag = _mm_set1_epi8((char)0xC2);
    const __m128i low2 = _mm_set1_epi8(0x03);
    const __m128i low6 = _mm_set1_epi8(0x3F);
    while (send - s > (ptrdiff_t)VEC && dlen - d >= VEC) {
        const __m128i v = _mm_loadu_si128((const __m128i*)s);
        const unsigned m = (unsigned)_mm_movemask_epi8(v);
        if (m == 0) {
            _mm_storeu_si128((__m128i*)(dst + d), v);
            s += VEC;
            d += VEC;
            continue;
        }
        const __m128i is_lead = _mm_cmpeq_epi8(_mm_and_si128(v, lead_bits), lead_tag);
        unsigned lead = (unsigned)_mm_movemask_epi8(is_lead);
        const unsigned cont = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top2), cont_tag));
        STRLEN take = VEC;
        if (lead & 0x8000) {
            lead &= 0x7FFF;
            take = VEC - 1;
        }
        const unsigned in_take = (1u << take) - 1;
        /* Every high byte is a lead or a continuation, and the
         * continuations are exactly the bytes after the leads. */
        if (((lead | cont) & in_take) != (m & in_take) || (cont & in_take) != lead << 1)
            break;
        const __m128i next = _mm_loadu_si128((const __m128i*)(s + 1));
        /* The two low bits of a lead go to the top of its byte; a 16-bit
         * shift by 6 moves no bit across a byte here. */
        const __m128i value = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low2), 6), _mm_and_si128(next, low6));
        const __m128i out = _mm_or_si128(_mm_and_si128(is_lead, value), _mm_andnot_si128(is_lead, v));
        const unsigned keep = ~cont & in_take;
        const unsigned klo = keep & 0xFF, khi = keep >> 8;
        const __m128i a = _mm_shuffle_epi8(out, _mm_loadu_si128((const __m128i*)S_latin1_shuffles.compress[klo]));
        _mm_storel_epi64((__m128i*)(dst + d), a);
        d += (STRLEN)__builtin_popcount(klo);
        const __m128i b = _mm_shuffle_epi8(_mm_srli_si128(out, 8),
                                           _mm_loadu_si128((const __m128i*)S_latin1_shuffles.compress[khi]));
        _mm_storel_epi64((__m128i*)(dst + d), b);
        d += (STRLEN)__builtin_popcount(khi);
        s += take;
    }
    *sp = s;
    *dp = d;
}

/* Converts from *sp while the lookups cover the characters; stops before
 * the first one they do not, or returns CONVERT_DST_FULL before one whose
 * output does not fit. A character whose output is the terminator is left
 * to the walker, which stops after it. */
template <bool AsciiWords, bool Term>
int S_fast_run(const fast_lookup* f, const U8** sp, const U8* send, U8* dst, STRLEN dlen,
               STRLEN* dp, const U8* term, STRLEN tlen) {
    const U8* s = *sp;
    STRLEN d = *dp;
    const U8* words_at = s;
    int code = CONVERT_DONE;
    while (s < send) {
        if (AsciiWords && s >= words_at) {
            /* Returns whether `most` words were all ASCII. */
            const auto words = [&](STRLEN most) {
                for (; most; most--) {
                    if (send - s < 8 || dlen - d < 8)
                        return false;
                    uint64_t w;
                    memcpy(&w, s, 8);
                    if (w & HIGH_BITS)
                        return false;
                    memcpy(dst + d, &w, 8);
                    s += 8;
                    d += 8;
                }
                return true;
            };
            /* Text with a few letters beyond ASCII per word has short
             * runs: the vectors are worth it only past a long one. */
            if (words(WORD_RETRY / 8)) {
                S_ascii_copy(&s, send, dst, dlen, &d);
                words((STRLEN)-1);
            }
            words_at = s + WORD_RETRY;
            if (s == send)
                break;
        }
        if (!Term) {
            /* Runs of single bytes, four at a time. */
            while (send - s >= 4 && dlen - d >= 16) {
                const U32 v0 = f->one[s[0]], v1 = f->one[s[1]], v2 = f->one[s[2]], v3 = f->one[s[3]];
                if ((v0 == 0) | (v1 == 0) | (v2 == 0) | (v3 == 0))
                    break;
                memcpy(dst + d, &v0, 4);
                d += v0 >> FAST_LENGTH_SHIFT;
                memcpy(dst + d, &v1, 4);
                d += v1 >> FAST_LENGTH_SHIFT;
                memcpy(dst + d, &v2, 4);
                d += v2 >> FAST_LENGTH_SHIFT;
                memcpy(dst + d, &v3, 4);
                d += v3 >> FAST_LENGTH_SHIFT;
                s += 4;
            }
            if (s == send)
                break;
        }
        unsigned k;
        const U32 v = S_fast_entry(f, s, send, &k);
        if (v == 0)
            break;
        const STRLEN n = v >> FAST_LENGTH_SHIFT;
        if (Term && n == tlen && memcmp(&v, term, n) == 0)
            break;
        if (__builtin_expect(dlen - d >= 4, 1)) {
            memcpy(dst + d, &v, 4);
        } else if (dlen - d >= n) {
            for (STRLEN i = 0; i < n; i++)
                dst[d + i] = (U8)(v >> (8 * i));
        } else {
            code = CONVERT_DST_FULL;
            break;
        }
        d += n;
        s += k;
    }
    *sp = s;
    *dp = d;
    return code;
}

/* Per byte of a word, bit 7 set where the byte is C2 or C3, the leads of
 * U+0080-U+00FF. */
inline uint64_t S_latin1_leads(uint64_t w) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t y = (w & 0xFEFEFEFEFEFEFEFEull) ^ 0xC2C2C2C2C2C2C2C2ull;
    return ~(((y & low7) + low7) | y | low7);
}

/* UTF-8 to Latin-1 bytes: ASCII a word at a time; a word of ASCII and
 * C2/C3 leads each followed by a continuation byte is folded at once,
 * without a branch on which byte is which; anything else one character
 * at a time, stopping before a character that is not ASCII or a plain
 * C2/C3 pair. */
void S_latin1_encode(const U8** sp, const U8* send, U8* dst, STRLEN dlen, STRLEN* dp) {
    if (S_have_avx2())
        S_latin1_encode_avx2(sp, send, dst, dlen, dp);
    if (S_have_ssse3())
        S_latin1_encode_ssse3(sp, send, dst, dlen, dp);
    const U8* s = *sp;
    STRLEN d = *dp;
    while (send - s >= 9 && dlen - d >= 8) {
        uint64_t w;
        memcpy(&w, s, 8);
        const uint64_t high = w & HIGH_BITS;
        if (!high) {
            memcpy(dst + d, &w, 8);
            s += 8;
            d += 8;
            continue;
        }
        const uint64_t cont = high & ~(w << 1);  /* 10xxxxxx */
        const uint64_t lead = S_latin1_leads(w);
        const bool last_lead = lead >> 63;
        if ((lead | cont) == high && cont == lead << 8 && (!last_lead || (s[8] & 0xC0) == 0x80)) {
            for (int i = 0; i < 8; i++) {
                const U8 c = s[i];
                const U8 next = s[i + 1];
                const bool is_lead = (lead >> (8 * i + 7)) & 1;
                const bool is_cont = (cont >> (8 * i + 7)) & 1;
                /* A continuation's slot is written over by the next byte. */
                dst[d] = is_lead ? (U8)((c & 0x03) << 6 | (next & 0x3F)) : c;
                d += !is_cont;
            }
            s += 8 + last_lead;
            continue;
        }
        /* The characters before the one that does not fold. */
        const U8* const stop = s + 8;
        while (s < stop) {
            const U8 c = *s;
            if (c < 0x80) {
                dst[d++] = c;
                s++;
            } else if ((c & 0xFE) == 0xC2 && (s[1] & 0xC0) == 0x80) {
                dst[d++] = (U8)((c & 0x03) << 6 | (s[1] & 0x3F));
                s += 2;
            } else {
                goto out;
            }
        }
    }
    while (s < send && d < dlen) {
        const U8 c = *s;
        if (c < 0x80) {
            dst[d++] = c;
            s++;
        } else if ((c & 0xFE) == 0xC2 && send - s >= 2 && (s[1] & 0xC0) == 0x80) {
            dst[d++] = (U8)((c & 0x03) << 6 | (s[1] & 0x3F));
            s += 2;
        } else {
            break;
        }
    }
out:
    *sp = s;
    *dp = d;
}

/* Latin-1 decoding, vector at a time, where the kernels are there. */
inline void S_latin1_decode(const U8** sp, const U8* send, U8* dst, STRLEN dlen, STRLEN* dp) {
    if (S_have_avx2())
        S_latin1_decode_avx2(sp, send, dst, dlen, dp);
    S_latin1_decode_ssse3(sp, send, dst, dlen, dp);
}

/* Bytes translated to Latin-1 in pieces this long, on the stack. */
constexpr STRLEN MAPPED_PIECE = 512;

/* A mapped table's decoding: each piece of the source translated to
 * Latin-1, then decoded as Latin-1; the source advances by what the
 * kernels took, one to one. Stops where they stop short. */
void S_mapped_decode(const fast_lookup* f, const U8** sp, const U8* send, U8* dst, STRLEN dlen,
                     STRLEN* dp) {
    U8 piece[MAPPED_PIECE];
    while (send - *sp >= (ptrdiff_t)VEC) {
        const STRLEN n = (STRLEN)(send - *sp) < MAPPED_PIECE ? (STRLEN)(send - *sp) : MAPPED_PIECE;
        for (STRLEN i = 0; i < n; i++)
            piece[i] = f->to_latin1[(*sp)[i]];
        const U8* p = piece;
        S_latin1_decode(&p, piece + n, dst, dlen, dp);
        *sp += p - piece;
        if (p < piece + n)
            break;
    }
}

inline int S_fast_run(const fast_lookup* f, const U8** sp, const U8* send, U8* dst, STRLEN dlen,
                      STRLEN* dp, const U8* term, STRLEN tlen) {
    if (!term && f->latin1_encode_mapped) {
        const STRLEN from = *dp;
        S_latin1_encode(sp, send, dst, dlen, dp);
        for (STRLEN i = from; i < *dp; i++)
            dst[i] = f->from_latin1[dst[i]];
        return S_fast_run<false, false>(f, sp, send, dst, dlen, dp, term, tlen);
    }
    if (!term && f->latin1_decode_mapped && S_have_ssse3()) {
        S_mapped_decode(f, sp, send, dst, dlen, dp);
        return S_fast_run<false, false>(f, sp, send, dst, dlen, dp, term, tlen);
    }
    if (!term && f->latin1_encode) {
        S_latin1_encode(sp, send, dst, dlen, dp);
        /* What stopped the run goes to the lookups, which leave what they
         * do not cover to the walker. */
        return S_fast_run<true, false>(f, sp, send, dst, dlen, dp, term, tlen);
    }
    if (!term && f->latin1_decode && S_have_ssse3()) {
        S_latin1_decode(sp, send, dst, dlen, dp);
        return S_fast_run<true, false>(f, sp, send, dst, dlen, dp, term, tlen);
    }
    if (term)
        return S_fast_run<false, true>(f, sp, send, dst, dlen, dp, term, tlen);
    if (f->ascii_as_is)
        return S_fast_run<true, false>(f, sp, send, dst, dlen, dp, term, tlen);
    return S_fast_run<false, false>(f, sp, send, dst, dlen, dp, term, tlen);
}

} // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lookup entries are copied as stored");

/* The bytes of src from 0x80 up, counted 64 at a time: each byte's high
 * bit in a byte lane (as 0 - -1), the lanes summed before they overflow.
 * Leaves *ip at the first byte not counted. */
[[gnu::target("avx2")]] STRLEN S_count_high_avx2(const U8* src, STRLEN len, STRLEN* ip) {
    constexpr STRLEN LANE_ROUNDS = 255;
    STRLEN i = 0, high = 0;
    const __m256i zero = _mm256_setzero_si256();
    while (len - i >= 4 * VEC) {
        __m256i a = zero, b = zero;
        for (STRLEN r = 0; r < LANE_ROUNDS && len - i >= 4 * VEC; r++, i += 4 * VEC) {
            a = _mm256_sub_epi8(a, _mm256_cmpgt_epi8(zero, _mm256_loadu_si256((const __m256i*)(src + i))));
            b = _mm256_sub_epi8(b, _mm256_cmpgt_epi8(zero, _mm256_loadu_si256((const __m256i*)(src + i + 2 * VEC))));
        }
        const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero));
        high += (STRLEN)_mm256_extract_epi64(sums, 0) + (STRLEN)_mm256_extract_epi64(sums, 1) +
                (STRLEN)_mm256_extract_epi64(sums, 2) + (STRLEN)_mm256_extract_epi64(sums, 3);
    }
    *ip = i;
    return high;
}

STRLEN do_convert_size(const encoding_page* root, const U8* src, STRLEN len) {
    const fast_lookup* const f = S_fast_for(root);
    if (!f || !f->latin1_decode)
        return 0;
    STRLEN high = 0;
    STRLEN i = 0;
    if (S_have_avx2())
        high = S_count_high_avx2(src, len, &i);
    /* Each byte's high bit counted in a byte lane (as 0 - -1), the lanes
     * summed before they can overflow. */
    constexpr STRLEN LANE_ROUNDS = 255;
    while (len - i >= VEC) {
        __m128i counts = _mm_setzero_si128();
        for (STRLEN r = 0; r < LANE_ROUNDS && len - i >= VEC; r++, i += VEC)
            counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(_mm_loadu_si128((const __m128i*)(src + i)),
                                                         _mm_setzero_si128()));
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        high += (STRLEN)_mm_cvtsi128_si64(sums) + (STRLEN)_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
    for (; i < len; i++)
        high += src[i] >> 7;
    return len + high;
}

int do_convert(const encoding_page* root, const U8* src, STRLEN* slen, U8* dst, STRLEN dlen,
               STRLEN* dout, int approx, const U8* term, STRLEN tlen) {
    const fast_lookup* const f = dst ? S_fast_for(root) : nullptr;
    if (!f)
        return do_encode(root, src, slen, dst, dlen, dout, approx, term, tlen);
    const U8* s = src;
    const U8* const send = src + *slen;
    STRLEN d = 0;
    int code = CONVERT_DONE;
    for (;;) {
        if (S_fast_run(f, &s, send, dst, dlen, &d, term, tlen) == CONVERT_DST_FULL) {
            code = CONVERT_DST_FULL;
            break;
        }
        if (s == send)
            break;
        /* One character through the walker, its length told by its first
         * byte's entry on the root page. */
        const encoding_page* e = root;
        while (*s > e->last_byte)
            e++;
        const STRLEN left = e->in_left & ENCODE_IN_LEFT;
        STRLEN n = left == 0 ? 1 : left < (STRLEN)(send - s) ? left : (STRLEN)(send - s);
        STRLEN produced = 0;
        const int one = do_encode(root, s, &n, dst + d, dlen - d, &produced, approx, term, tlen);
        s += n;
        d += produced;
        if (one == CONVERT_APPROX) {
            code = CONVERT_APPROX;
            continue;
        }
        if (one != CONVERT_DONE) {
            code = one;
            break;
        }
    }
    *slen = (STRLEN)(s - src);
    *dout = d;
    return code;
}

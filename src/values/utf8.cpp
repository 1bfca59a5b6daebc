/* utf8.cpp: the extended UTF-8 codec, code-point wrappers, printable
 * display, caseless compare, swashes and the character-class and case
 * tests built on them.
 *
 * Invariant: no function here reads a byte outside the range its caller
 * gave, whatever the options; a malformed sequence is reported (or
 * accepted by option) and skipped by a length that stays inside that
 * range. The class and case swashes load once from the generated Unicode
 * tables and are never replaced; their block caches only grow, so a
 * pointer into a stored swatch stays valid while its swash lives. */
#include "vesk.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "unicode_tables.h"

/* Warnings about malformed or unusual characters go under this category. */
static constexpr U32 UTF8_WARN_CATEGORY = 44;

/* ====================================================================== */
/* Encoding and decoding                                                  */
/* ====================================================================== */

/* Sequence length by first byte. Continuation bytes count 1 so that a walk
 * by this table always moves forward. */
extern "C" const U8 VK_utf8skip[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, /* 0x00 invariant */
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, /* 0x80 continuation */
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, /* 0xC0 */
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, /* 0xE0 */
    4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 7, 13, /* 0xF0 */
};

/* Malformation kinds, in the order the decoder tests them. */
enum utf8_malformation {
    UTF8_MAL_NONE = 0,
    UTF8_MAL_EMPTY = 1,
    UTF8_MAL_CONTINUATION = 2,
    UTF8_MAL_NON_CONTINUATION = 3,
    UTF8_MAL_FE_FF = 4,
    UTF8_MAL_SHORT = 5,
    UTF8_MAL_OVERFLOW = 6,
    UTF8_MAL_SURROGATE = 7,
    UTF8_MAL_LONG = 8,
    UTF8_MAL_FFFF = 9,
};

/* Code points the encoder may warn about. */
static constexpr UV UNI_SURROGATE_FIRST = 0xD800, UNI_SURROGATE_LAST = 0xDFFF;
static constexpr UV UNI_FDD0_FIRST = 0xFDD0, UNI_FDD0_LAST = 0xFDEF;
static constexpr UV UNI_LAST_CODE_POINT = 0x10FFFF; /* "super" above this */
/* The seven-byte form (lead FE) carries 36 bits; above them comes the
 * thirteen-byte form (lead FF). */
static constexpr UV UTF8_SEVEN_BYTE_LIMIT = (UV)1 << 36;

/* The description of the running op for a message, null when none runs
 * (the message then stands alone). */
static const char* S_current_op_desc() { return VK_curop_names ? VK_curop_names->desc : nullptr; }

static bool S_is_noncharacter(UV uv) {
    return (uv >= UNI_FDD0_FIRST && uv <= UNI_FDD0_LAST) || (uv & 0xFFFE) == 0xFFFE;
}

/* Warnings of the encoder; only reached for surrogates and non-characters. */
static void S_encode_warn(UV uv, UV flags) {
    if (!Vesk_ckwarn(UTF8_WARN_CATEGORY))
        return;
    if (uv >= UNI_SURROGATE_FIRST && uv <= UNI_SURROGATE_LAST) {
        if (!(flags & UNI_OK_SURROGATE))
            Vesk_warner(UTF8_WARN_CATEGORY, "UTF-16 surrogate 0x%04lx", (unsigned long)uv);
        return;
    }
    if (uv > UNI_LAST_CODE_POINT && (flags & UNI_OK_SUPER))
        return;
    bool fdd0 = uv >= UNI_FDD0_FIRST && uv <= UNI_FDD0_LAST;
    if ((fdd0 && !(flags & UNI_OK_FDD0)) || (!fdd0 && !(flags & UNI_OK_FFFE)))
        Vesk_warner(UTF8_WARN_CATEGORY, "Unicode non-character 0x%04lx is illegal for interchange",
                    (unsigned long)uv);
}

extern "C" U8* Vesk_uvuni_to_utf8_flags(U8* d, UV uv, UV flags) {
    if (VK_LIKELY(uv < 0x80)) {
        *d++ = (U8)uv;
        return d;
    }
    if (VK_UNLIKELY((uv >= UNI_SURROGATE_FIRST && uv <= UNI_SURROGATE_LAST) ||
                    S_is_noncharacter(uv)))
        S_encode_warn(uv, flags);
    if (uv < 0x800) {
        *d++ = (U8)(0xC0 | (uv >> 6));
        *d++ = (U8)(0x80 | (uv & 0x3F));
        return d;
    }
    if (uv < 0x10000) {
        *d++ = (U8)(0xE0 | (uv >> 12));
        *d++ = (U8)(0x80 | ((uv >> 6) & 0x3F));
        *d++ = (U8)(0x80 | (uv & 0x3F));
        return d;
    }
    int n; /* continuation bytes after the lead */
    if (uv < 0x200000)                   { *d++ = (U8)(0xF0 | (uv >> 18)); n = 3; }
    else if (uv < 0x4000000)             { *d++ = (U8)(0xF8 | (uv >> 24)); n = 4; }
    else if (uv < 0x80000000)            { *d++ = (U8)(0xFC | (uv >> 30)); n = 5; }
    else if (uv < UTF8_SEVEN_BYTE_LIMIT) { *d++ = 0xFE; n = 6; }
    else {
        /* FF, 80, then the top 4 bits, then ten groups of 6 bits. */
        *d++ = 0xFF;
        *d++ = 0x80;
        *d++ = (U8)(0x80 | (uv >> 60));
        n = 10;
    }
    for (int i = n - 1; i >= 0; i--)
        *d++ = (U8)(0x80 | ((uv >> (6 * i)) & 0x3F));
    return d;
}

/* The high bit of every byte of a word: zero for eight invariant bytes,
 * which the walks then pass at once. */
static constexpr U64 UTF8_WORD_HIGH_BITS = 0x8080808080808080ULL;

extern "C" bool Vesk_is_ascii_string(const U8* s, STRLEN len) {
    const U8* e = s + (len ? len : strlen((const char*)s));
    for (; s < e; s++)
        if (!UTF8_IS_INVARIANT(*s))
            return false;
    return true;
}

/* The 5-, 6-, 7- and 13-byte forms: grown byte by byte, rejecting any
 * decrease (overflow) and any form longer than its value needs. */
static STRLEN S_is_utf8_char_slow(const U8* s, STRLEN len) {
    if (!UTF8_IS_START(s[0]) || !UTF8_IS_CONTINUATION(s[1]))
        return 0;
    UV uv = len < 7 ? (s[0] & (0x1F >> (len - 2))) : 0;
    for (STRLEN i = 1; i < len; i++) {
        if (!UTF8_IS_CONTINUATION(s[i]))
            return 0;
        UV ouv = uv;
        uv = (uv << 6) | (s[i] & 0x3F);
        if (uv < ouv)
            return 0;
    }
    return (STRLEN)UNISKIP(uv) < len ? 0 : len;
}

/* One character of at most `avail` bytes; 0 when malformed or cut short. */
static inline STRLEN S_utf8_char_len(const U8* s, STRLEN avail) {
    const U8 c = s[0];
    if (UTF8_IS_INVARIANT(c))
        return 1;
    const STRLEN n = VK_utf8skip[c];
    if (n > avail)
        return 0;
    switch (n) {
    case 1:
        return 0;
    case 2:
        return c >= 0xC2 && UTF8_IS_CONTINUATION(s[1]) ? 2 : 0;
    case 3:
        if (c == 0xE0 ? (s[1] < 0xA0 || s[1] > 0xBF) : !UTF8_IS_CONTINUATION(s[1]))
            return 0;
        return UTF8_IS_CONTINUATION(s[2]) ? 3 : 0;
    case 4:
        if (c == 0xF0 ? (s[1] < 0x90 || s[1] > 0xBF) : !UTF8_IS_CONTINUATION(s[1]))
            return 0;
        return UTF8_IS_CONTINUATION(s[2]) && UTF8_IS_CONTINUATION(s[3]) ? 4 : 0;
    default:
        return S_is_utf8_char_slow(s, n);
    }
}

/* The character's own length bounds the read: a NUL or any other
 * non-continuation byte inside it fails the test before the next byte. */
extern "C" STRLEN Vesk_is_utf8_char(const U8* s) {
    const U8 c = s[0];
    if (UTF8_IS_INVARIANT(c))
        return 1;
    const STRLEN n = VK_utf8skip[c];
    for (STRLEN i = 1; i < n; i++)
        if (!UTF8_IS_CONTINUATION(s[i]))
            return 0;
    return S_utf8_char_len(s, n);
}

extern "C" bool Vesk_is_utf8_string_loclen(const U8* s, STRLEN len, const U8** ep, STRLEN* el) {
    const U8* x = s;
    const U8* const e = s + (len ? len : strlen((const char*)s));
    STRLEN count = 0;
    while (x < e) {
        if ((STRLEN)(e - x) >= sizeof(U64)) {
            U64 w;
            memcpy(&w, x, sizeof w);
            if (!(w & UTF8_WORD_HIGH_BITS)) {
                x += sizeof w;
                count += sizeof w;
                continue;
            }
        }
        STRLEN n = UTF8_IS_INVARIANT(*x) ? 1 : S_utf8_char_len(x, (STRLEN)(e - x));
        if (n == 0)
            break;
        x += n;
        count++;
    }
    if (ep)
        *ep = x;
    if (el)
        *el = count;
    return x == e;
}

extern "C" bool Vesk_is_utf8_string(const U8* s, STRLEN len) {
    return Vesk_is_utf8_string_loclen(s, len, nullptr, nullptr);
}

/* Builds and issues the warning for a malformation (never for kind 0). */
static void S_malformed_warn(int kind, const U8* s, STRLEN curlen, STRLEN expectlen,
                             STRLEN at, UV uv, U8 byte) {
    char detail[160];
    const unsigned long lead = s[0];
    switch (kind) {
    case UTF8_MAL_EMPTY:
        snprintf(detail, sizeof detail, "(empty string)");
        break;
    case UTF8_MAL_CONTINUATION:
        snprintf(detail, sizeof detail,
                 "(unexpected continuation byte 0x%02lx, with no preceding start byte)", lead);
        break;
    case UTF8_MAL_NON_CONTINUATION:
        if (at == 1)
            snprintf(detail, sizeof detail,
                     "(unexpected non-continuation byte 0x%02lx, immediately after start byte 0x%02lx)",
                     (unsigned long)byte, lead);
        else
            snprintf(detail, sizeof detail,
                     "(unexpected non-continuation byte 0x%02lx, %d byte%s after start byte 0x%02lx, "
                     "expected %d bytes)",
                     (unsigned long)byte, (int)(at - 1), at - 1 > 1 ? "s" : "", lead, (int)expectlen);
        break;
    case UTF8_MAL_FE_FF:
        snprintf(detail, sizeof detail, "(byte 0x%02lx)", lead);
        break;
    case UTF8_MAL_SHORT:
        snprintf(detail, sizeof detail, "(%d byte%s, need %d, after start byte 0x%02lx)",
                 (int)curlen, curlen == 1 ? "" : "s", (int)expectlen, lead);
        break;
    case UTF8_MAL_OVERFLOW:
        snprintf(detail, sizeof detail, "(overflow at 0x%lx, byte 0x%02x, after start byte 0x%02lx)",
                 (unsigned long)uv, (unsigned)byte, lead);
        break;
    case UTF8_MAL_SURROGATE:
        snprintf(detail, sizeof detail, "(UTF-16 surrogate 0x%04lx)", (unsigned long)uv);
        break;
    case UTF8_MAL_LONG:
        snprintf(detail, sizeof detail, "(%d byte%s, need %d, after start byte 0x%02lx)",
                 (int)expectlen, expectlen == 1 ? "" : "s", (int)UNISKIP(uv), lead);
        break;
    }
    char msg[256];
    if (kind == UTF8_MAL_FFFF)
        snprintf(msg, sizeof msg, "Unicode non-character 0x%04lx is illegal for interchange",
                 (unsigned long)uv);
    else
        snprintf(msg, sizeof msg, "Malformed UTF-8 character %s", detail);
    if (const char* desc = S_current_op_desc())
        Vesk_warner(UTF8_WARN_CATEGORY, "%s in %s", msg, desc);
    else
        Vesk_warner(UTF8_WARN_CATEGORY, "%s", msg);
}

/* Reads one character of at most curlen bytes. Under UTF8_OK_SHORT a
 * sequence cut short by curlen is read as far as it goes, and under
 * UTF8_OK_NON_CONTINUATION one ends at the first byte that does not
 * continue it; either way the length is the bytes read, and nothing past
 * curlen, or past a NUL inside a sequence, is ever read. */
extern "C" UV Vesk_utf8n_to_uvuni(const U8* s, STRLEN curlen, STRLEN* retlen, U32 flags) {
    int kind = UTF8_MAL_NONE;
    STRLEN expectlen = 0, at = 0;
    UV uv = 0;
    U8 byte = 0;

    if (curlen == 0) {
        if (!(flags & UTF8_OK_EMPTY)) {
            kind = UTF8_MAL_EMPTY;
            goto malformed;
        }
        if (retlen)
            *retlen = 0;
        return 0;
    }
    uv = s[0];
    if (VK_LIKELY(UTF8_IS_INVARIANT(uv))) {
        if (retlen)
            *retlen = 1;
        return uv;
    }
    if (UTF8_IS_CONTINUATION(uv) && !(flags & UTF8_OK_CONTINUATION)) {
        kind = UTF8_MAL_CONTINUATION;
        goto malformed;
    }
    if (UTF8_IS_START(uv) && curlen > 1 && !UTF8_IS_CONTINUATION(s[1]) &&
        !(flags & UTF8_OK_NON_CONTINUATION)) {
        kind = UTF8_MAL_NON_CONTINUATION;
        at = 1;
        byte = s[1];
        goto malformed;
    }
    if ((uv == 0xFE || uv == 0xFF) && !(flags & UTF8_OK_FE_FF)) {
        kind = UTF8_MAL_FE_FF;
        goto malformed;
    }
    /* A continuation byte read as a lead matches none of the prefixes and
     * so takes the last, thirteen-byte form. */
    if ((uv & 0xE0) == 0xC0)      { expectlen = 2; uv &= 0x1F; }
    else if ((uv & 0xF0) == 0xE0) { expectlen = 3; uv &= 0x0F; }
    else if ((uv & 0xF8) == 0xF0) { expectlen = 4; uv &= 0x07; }
    else if ((uv & 0xFC) == 0xF8) { expectlen = 5; uv &= 0x03; }
    else if ((uv & 0xFE) == 0xFC) { expectlen = 6; uv &= 0x01; }
    else if (uv == 0xFE)          { expectlen = 7; uv = 0; }
    else                          { expectlen = 13; uv = 0; }
    {
        STRLEN readlen = expectlen;
        if (curlen < expectlen) {
            if (!(flags & UTF8_OK_SHORT)) {
                kind = UTF8_MAL_SHORT;
                goto malformed;
            }
            readlen = curlen;
        }
        for (STRLEN i = 1; i < readlen; i++) {
            const U8 c = s[i];
            if (!UTF8_IS_CONTINUATION(c)) {
                if (!(flags & UTF8_OK_NON_CONTINUATION)) {
                    kind = UTF8_MAL_NON_CONTINUATION;
                    at = i;
                    byte = c;
                    goto malformed;
                }
                /* Accepted, it ends the sequence: callers that cannot
                 * give a length rely on the NUL after a string stopping
                 * every read, and the next character starts here. */
                readlen = i;
                break;
            }
            /* Exact overflow test: any of the top six bits set would be
             * shifted out, whether or not the result happens to shrink. */
            if (uv > (UV_MAX >> 6)) {
                kind = UTF8_MAL_OVERFLOW;
                byte = c;
                goto malformed;
            }
            const UV ouv = uv;
            uv = (uv << 6) | (c & 0x3F);
            if (uv == ouv && expectlen != 13 && !(flags & UTF8_OK_LONG)) {
                kind = UTF8_MAL_LONG;
                goto malformed;
            }
        }
        if (readlen < expectlen) {
            /* Accepted short sequence: the partial value, the bytes read. */
            if (retlen)
                *retlen = readlen;
            return uv;
        }
    }
    if (uv >= UNI_SURROGATE_FIRST && uv <= UNI_SURROGATE_LAST && !(flags & UTF8_OK_SURROGATE))
        kind = UTF8_MAL_SURROGATE;
    else if (expectlen > (STRLEN)UNISKIP(uv) && !(flags & UTF8_OK_LONG))
        kind = UTF8_MAL_LONG;
    else if (uv == 0xFFFF && !(flags & UTF8_OK_FFFF))
        kind = UTF8_MAL_FFFF;
    else {
        if (retlen)
            *retlen = expectlen;
        return uv;
    }

malformed:
    if (flags & UTF8_QUIET_CHECK) {
        if (retlen)
            *retlen = (STRLEN)-1;
        return 0;
    }
    if (Vesk_ckwarn_d(UTF8_WARN_CATEGORY))
        S_malformed_warn(kind, s, curlen, expectlen, at, uv, byte);
    /* A malformation found inside a short sequence accepted under
     * UTF8_OK_SHORT would otherwise claim bytes past the ones given, and
     * a caller stepping by the length would walk off its string. */
    if (retlen) {
        const STRLEN len = kind == UTF8_MAL_SHORT ? curlen : expectlen ? expectlen : 1;
        *retlen = curlen && len > curlen ? curlen : len;
    }
    return 0;
}

/* The options of a caller that cannot say how many bytes follow: check
 * everything when UTF-8 warnings are on, accept anything when they are off. */
static inline U32 S_default_decode_flags() {
    return Vesk_ckwarn_d(UTF8_WARN_CATEGORY) ? 0 : UTF8_OK_ANY;
}

/* Looking a character up by its code point: surrogates, U+FFFF and the
 * seven- and thirteen-byte forms are characters this system stores, not
 * broken bytes, so they decode to themselves. Read as malformed they
 * would become 0 and take the entries (or the case map) of U+0000. */
static inline U32 S_lookup_decode_flags() {
    return S_default_decode_flags() | UTF8_OK_SURROGATE | UTF8_OK_FFFF | UTF8_OK_FE_FF;
}

extern "C" UV Vesk_utf8_to_uvchr(const U8* s, STRLEN* retlen) {
    return Vesk_utf8n_to_uvuni(s, UTF8_MAXBYTES, retlen, S_default_decode_flags());
}

extern "C" UV Vesk_utf8_to_uvuni(const U8* s, STRLEN* retlen) {
    return Vesk_utf8n_to_uvuni(s, UTF8_MAXBYTES, retlen, S_default_decode_flags());
}

/* Decode within a known range: like Vesk_utf8_to_uvchr, bounded by e. */
static inline UV S_utf8_to_uvchr_bounded(const U8* s, const U8* e, STRLEN* retlen) {
    return Vesk_utf8n_to_uvuni(s, (STRLEN)(e - s), retlen, S_default_decode_flags());
}

static void S_unexpected_end_warn() {
    static const char msg[] = "Malformed UTF-8 character (unexpected end of string)";
    if (const char* desc = S_current_op_desc())
        Vesk_ck_warner_d(UTF8_WARN_CATEGORY, "%s in %s", msg, desc);
    else
        Vesk_ck_warner_d(UTF8_WARN_CATEGORY, "%s", msg);
}

extern "C" STRLEN Vesk_utf8_length(const U8* s, const U8* e) {
    if (VK_UNLIKELY(e < s)) {
        S_unexpected_end_warn();
        return 0;
    }
    STRLEN len = 0;
    while (s < e) {
        /* Runs of invariant bytes go a word at a time: each is a character. */
        if ((STRLEN)(e - s) >= sizeof(U64)) {
            U64 w;
            memcpy(&w, s, sizeof w);
            if (!(w & UTF8_WORD_HIGH_BITS)) {
                s += sizeof w;
                len += sizeof w;
                continue;
            }
        }
        const STRLEN n = UTF8SKIP(s);
        if (VK_UNLIKELY((STRLEN)(e - s) < n)) {
            S_unexpected_end_warn();
            break;
        }
        s += n;
        len++;
    }
    return len;
}

extern "C" IV Vesk_utf8_distance(const U8* a, const U8* b) {
    return a < b ? -(IV)Vesk_utf8_length(a, b) : (IV)Vesk_utf8_length(b, a);
}

extern "C" U8* Vesk_utf8_hop(const U8* s, I32 off) {
    if (off >= 0) {
        while (off--)
            s += UTF8SKIP(s);
    } else {
        while (off++) {
            s--;
            while (UTF8_IS_CONTINUATION(*s))
                s--;
        }
    }
    return (U8*)s;
}

/* Counts the two-byte sequences of a downgradeable string; -1 when some
 * character is not below 256. */
static SSize_t S_count_downgradeable(const U8* s, STRLEN len) {
    const U8* const e = s + len;
    SSize_t pairs = 0;
    for (; s < e; s++) {
        if (UTF8_IS_INVARIANT(*s))
            continue;
        if (!UTF8_IS_DOWNGRADEABLE_START(*s) || s + 1 >= e || !UTF8_IS_CONTINUATION(s[1]))
            return -1;
        s++;
        pairs++;
    }
    return pairs;
}

extern "C" U8* Vesk_utf8_to_bytes(U8* s, STRLEN* len) {
    const U8* const e = s + *len;
    if (S_count_downgradeable(s, *len) < 0) {
        *len = (STRLEN)-1;
        return nullptr;
    }
    U8* d = s;
    for (const U8* p = s; p < e;) {
        STRLEN ulen;
        *d++ = (U8)S_utf8_to_uvchr_bounded(p, e, &ulen);
        p += ulen;
    }
    *d = '\0';
    *len = (STRLEN)(d - s);
    return s;
}

extern "C" U8* Vesk_bytes_from_utf8(const U8* s, STRLEN* len, bool* is_utf8) {
    if (!*is_utf8)
        return (U8*)s;
    const SSize_t pairs = S_count_downgradeable(s, *len);
    if (pairs < 0)
        return (U8*)s;
    U8* const out = (U8*)Vesk_safesysmalloc(*len - (STRLEN)pairs + 1);
    U8* d = out;
    const U8* const e = s + *len;
    while (s < e) {
        if (UTF8_IS_INVARIANT(*s)) {
            *d++ = *s++;
        } else {
            *d++ = (U8)((s[0] << 6) | (s[1] & 0x3F));
            s += 2;
        }
    }
    *d = '\0';
    *len = (STRLEN)(d - out);
    *is_utf8 = false;
    return out;
}

extern "C" U8* Vesk_bytes_to_utf8(const U8* s, STRLEN* len) {
    U8* const out = (U8*)Vesk_safesysmalloc(*len * 2 + 1);
    U8* d = out;
    for (const U8* const e = s + *len; s < e; s++) {
        if (UTF8_IS_INVARIANT(*s)) {
            *d++ = *s;
        } else {
            *d++ = (U8)(0xC0 | (*s >> 6));
            *d++ = (U8)(0x80 | (*s & 0x3F));
        }
    }
    *d = '\0';
    *len = (STRLEN)(d - out);
    return out;
}

/* UTF-16 code units that pair into one character above U+FFFF. */
static constexpr UV UTF16_HIGH_FIRST = 0xD800, UTF16_HIGH_LAST = 0xDBFF;
static constexpr UV UTF16_LOW_FIRST = 0xDC00, UTF16_LOW_LAST = 0xDFFF;
static constexpr UV UTF16_PLANE1 = 0x10000;

extern "C" U8* Vesk_utf16_to_utf8(U8* p, U8* d, I32 bytelen, I32* newlen) {
    if (bytelen & 1)
        Vesk_croak("panic: utf16_to_utf8: odd bytelen %lu", (unsigned long)bytelen);
    U8* const start = d;
    const U8* const e = p + bytelen;
    while (p < e) {
        UV uv = ((UV)p[0] << 8) | p[1];
        p += 2;
        if (uv < 0x80) {
            *d++ = (U8)uv;
            continue;
        }
        if (uv < 0x800) {
            *d++ = (U8)(0xC0 | (uv >> 6));
            *d++ = (U8)(0x80 | (uv & 0x3F));
            continue;
        }
        if (uv >= UTF16_HIGH_FIRST && uv <= UTF16_HIGH_LAST) {
            if (p >= e)
                Vesk_croak("Malformed UTF-16 surrogate");
            const UV low = ((UV)p[0] << 8) | p[1];
            if (low < UTF16_LOW_FIRST || low > UTF16_LOW_LAST)
                Vesk_croak("Malformed UTF-16 surrogate");
            p += 2;
            uv = ((uv - UTF16_HIGH_FIRST) << 10) + (low - UTF16_LOW_FIRST) + UTF16_PLANE1;
        } else if (uv >= UTF16_LOW_FIRST && uv <= UTF16_LOW_LAST) {
            Vesk_croak("Malformed UTF-16 surrogate");
        }
        if (uv < UTF16_PLANE1) {
            *d++ = (U8)(0xE0 | (uv >> 12));
            *d++ = (U8)(0x80 | ((uv >> 6) & 0x3F));
            *d++ = (U8)(0x80 | (uv & 0x3F));
        } else {
            *d++ = (U8)(0xF0 | (uv >> 18));
            *d++ = (U8)(0x80 | ((uv >> 12) & 0x3F));
            *d++ = (U8)(0x80 | ((uv >> 6) & 0x3F));
            *d++ = (U8)(0x80 | (uv & 0x3F));
        }
    }
    *newlen = (I32)(d - start);
    return d;
}

extern "C" U8* Vesk_utf16_to_utf8_reversed(U8* p, U8* d, I32 bytelen, I32* newlen) {
    if (bytelen & 1)
        Vesk_croak("panic: utf16_to_utf8_reversed: odd bytelen %lu", (unsigned long)bytelen);
    for (U8 *s = p, *e = p + bytelen; s < e; s += 2) {
        const U8 t = s[0];
        s[0] = s[1];
        s[1] = t;
    }
    return Vesk_utf16_to_utf8(p, d, bytelen, newlen);
}

/* ====================================================================== */
/* Code-point wrappers, display and caseless compare                      */
/* ====================================================================== */

/* The native character set is Unicode: the native forms forward as they are. */
extern "C" U8* Vesk_uvchr_to_utf8(U8* d, UV uv) {
    return Vesk_uvuni_to_utf8_flags(d, uv, 0);
}

extern "C" U8* Vesk_uvchr_to_utf8_flags(U8* d, UV uv, UV flags) {
    return Vesk_uvuni_to_utf8_flags(d, uv, flags);
}

extern "C" UV Vesk_utf8n_to_uvchr(const U8* s, STRLEN curlen, STRLEN* retlen, U32 flags) {
    return Vesk_utf8n_to_uvuni(s, curlen, retlen, flags);
}

/* Characters shown as a backslash and a letter under UNI_SHOW_ESCAPES. */
static char S_display_escape(UV uv) {
    switch (uv) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\f': return 'f';
    case '\a': return 'a';
    case '\\': return '\\';
    default:   return 0;
    }
}

/* Printable ASCII, shown as itself under UNI_SHOW_PRINTABLE. */
static constexpr UV ASCII_PRINT_FIRST = 0x20, ASCII_PRINT_LAST = 0x7E;

/* Every character is decoded within the given length, so text cut off in
 * the middle of a character is shown without reading past it. */
extern "C" STRLEN Vesk_uni_display_to(uni_display_put put_fn, void* ctx, const U8* spv,
                                      STRLEN len, STRLEN pvlim, UV flags) {
    STRLEN out = 0;
    auto put = [&](const char* b, STRLEN n) {
        put_fn(ctx, b, n);
        out += n;
    };
    bool truncated = false;
    for (const U8 *s = spv, *e = spv + len; s < e;) {
        if (pvlim && out >= pvlim) {
            truncated = true;
            break;
        }
        const UV uv = S_utf8_to_uvchr_bounded(s, e, nullptr);
        bool shown = false;
        if (uv < 256) {
            const char esc = S_display_escape(uv);
            if ((flags & UNI_SHOW_ESCAPES) && esc) {
                const char two[2] = {'\\', esc};
                put(two, 2);
                shown = true;
            } else if ((flags & UNI_SHOW_PRINTABLE) && uv >= ASCII_PRINT_FIRST &&
                       uv <= ASCII_PRINT_LAST) {
                const char one = (char)uv;
                put(&one, 1);
                shown = true;
            }
        }
        if (!shown) {
            char hex[32];
            const int n = snprintf(hex, sizeof hex, "\\x{%lx}", (unsigned long)uv);
            put(hex, (STRLEN)n);
        }
        const STRLEN skip = UTF8SKIP(s);
        s += skip < (STRLEN)(e - s) ? skip : (STRLEN)(e - s);
    }
    if (truncated)
        put("...", 3);
    return out;
}

static void S_display_cat(void* dsv, const char* bytes, STRLEN len) {
    Vesk_sv_catpvn_flags((SV*)dsv, bytes, len, 0);
}

extern "C" char* Vesk_pv_uni_display(SV* dsv, const U8* spv, STRLEN len, STRLEN pvlim, UV flags) {
    Vesk_sv_setpvn(dsv, "", 0);
    SvUTF8_off(dsv);
    Vesk_uni_display_to(S_display_cat, dsv, spv, len, pvlim, flags);
    return SvPVX(dsv);
}

/* The source's buffer as it stands: no get-magic, no conversion. */
extern "C" char* Vesk_sv_uni_display(SV* dsv, SV* ssv, STRLEN pvlim, UV flags) {
    return Vesk_pv_uni_display(dsv, (const U8*)SvPVX_const(ssv), SvCUR(ssv), pvlim, flags);
}

/* One side of a caseless compare: where it is, where it must stop, and
 * the part of its current fold not yet matched. */
struct ibcmp_side {
    const U8* p;
    const U8* e;      /* end pointer, or null */
    const U8* f;      /* stop point, or null */
    bool utf8;
    U8 fold[UTF8_MAXBYTES_CASE + 1];
    const U8* q;      /* next unmatched byte of fold */
    STRLEN rest;      /* unmatched bytes of fold */
};

static void S_ibcmp_side_init(ibcmp_side& side, const char* s, char** pe, UV l, bool u) {
    side.p = (const U8*)s;
    side.e = pe ? (const U8*)*pe : nullptr;
    side.f = (!side.e || (l && l < (UV)(side.e - side.p))) ? side.p + l : nullptr;
    side.utf8 = u;
    side.q = side.fold;
    side.rest = 0;
}

static inline bool S_ibcmp_side_open(const ibcmp_side& side) {
    return (!side.e || side.p < side.e) && (!side.f || side.p < side.f);
}

static void S_ibcmp_side_fold(ibcmp_side& side) {
    STRLEN foldlen = 0;
    if (side.utf8) {
        Vesk_to_utf8_fold(side.p, side.fold, &foldlen);
    } else {
        U8 nat[UTF8_MAXBYTES + 1];
        Vesk_uvuni_to_utf8_flags(nat, *side.p, 0);
        Vesk_to_utf8_fold(nat, side.fold, &foldlen);
    }
    side.q = side.fold;
    side.rest = foldlen;
}

static void S_ibcmp_side_step(ibcmp_side& side) {
    if (side.rest == 0)
        side.p += side.utf8 ? UTF8SKIP(side.p) : 1;
}

/* At least one side must be bounded by a length: two open-ended strings
 * cannot be said to match. */
extern "C" I32 Vesk_ibcmp_utf8(const char* s1, char** pe1, UV l1, bool u1,
                               const char* s2, char** pe2, UV l2, bool u2) {
    ibcmp_side a, b;
    S_ibcmp_side_init(a, s1, pe1, l1, u1);
    S_ibcmp_side_init(b, s2, pe2, l2, u2);
    if ((!a.e && !a.f) || (!b.e && !b.f) || (!a.f && !b.f))
        return 1;
    while (S_ibcmp_side_open(a) && S_ibcmp_side_open(b)) {
        if (a.rest == 0)
            S_ibcmp_side_fold(a);
        if (b.rest == 0)
            S_ibcmp_side_fold(b);
        while (a.rest && b.rest) {
            const STRLEN n = UTF8SKIP(a.q);
            if (n != UTF8SKIP(b.q) || n > a.rest || n > b.rest || memcmp(a.q, b.q, n) != 0)
                return 1;
            a.q += n;
            b.q += n;
            a.rest -= n;
            b.rest -= n;
        }
        S_ibcmp_side_step(a);
        S_ibcmp_side_step(b);
    }
    if (a.rest || b.rest || (a.f && a.p != a.f) || (b.f && b.p != b.f))
        return 1;
    if (pe1)
        *pe1 = (char*)a.p;
    if (pe2)
        *pe2 = (char*)b.p;
    return 0;
}

/* ====================================================================== */
/* Swashes                                                                */
/* ====================================================================== */

/* A swash is a reference to a hash holding "LIST", "TYPE", "BITS",
 * "NONE" and "EXTRAS", a reference to another swash under each name that
 * EXTRAS lists, and the swatches under their keys. The loader is built in:
 * it fills the hash from the generated tables, so no script code runs. A
 * stored swatch is never changed, so its bytes stay where the one-entry
 * cache points while the hash lives. */

extern "C" {
HV* VK_last_swash_hv = nullptr;
U8 VK_last_swash_klen = 0;
U8 VK_last_swash_key[SWASH_KEY_MAX];
const U8* VK_last_swash_tmps = nullptr;
STRLEN VK_last_swash_slen = 0;
}

/* Entries per block: all invariant characters share one block; any other
 * character shares its block with those differing only in the last byte. */
static constexpr UV SWASH_INVARIANT_BLOCK = 128;
static constexpr UV SWASH_BLOCK = 64;

/* Case maps carry code points up to 0x10FFFF, so their entries are 32 bits. */
static constexpr U32 SWASH_MAP_BITS = 32;

/* Loose form of a property name: case, blanks, '-' and '_' do not count. */
static std::string S_loose_name(const char* name) {
    std::string out;
    for (const char* p = name; *p; p++) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '-' || c == '_')
            continue;
        out += (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

static const vk_uni_prop* S_find_prop_loose(const std::string& key) {
    U32 lo = 0, hi = VK_uni_naliases;
    while (lo < hi) {
        const U32 mid = (lo + hi) / 2;
        const int c = strcmp(VK_uni_strings + VK_uni_aliases[mid].loose, key.c_str());
        if (c == 0)
            return &VK_uni_props[VK_uni_aliases[mid].prop];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

/* A property by any of its names, with or without the "Is" prefix;
 * a "utf8::" package prefix is ignored. */
static const vk_uni_prop* S_find_prop(const char* name) {
    if (strncmp(name, "utf8::", 6) == 0)
        name += 6;
    const std::string key = S_loose_name(name);
    if (const vk_uni_prop* p = S_find_prop_loose(key))
        return p;
    if (key.size() > 2 && key.compare(0, 2, "is") == 0)
        return S_find_prop_loose(key.substr(2));
    return nullptr;
}

static const vk_uni_map* S_find_map(const char* name) {
    if (strncmp(name, "utf8::", 6) == 0)
        name += 6;
    const std::string key = S_loose_name(name);
    for (U32 i = 0; i < VK_uni_nmaps; i++)
        if (S_loose_name(VK_uni_maps[i].name) == key)
            return &VK_uni_maps[i];
    return nullptr;
}

static void S_append_hex(std::string& out, UV v) {
    char buf[24];
    snprintf(buf, sizeof buf, "%04lX", (unsigned long)v);
    out += buf;
}

/* The operators of an EXTRAS line: add, add the complement, remove,
 * intersect. */
static inline bool S_is_extras_op(char c) {
    return c == '+' || c == '!' || c == '-' || c == '&';
}

static inline U32 S_bits_for(I32 minbits) {
    return minbits <= 1 ? 1 : minbits <= 8 ? 8 : minbits <= 16 ? 16 : 32;
}

static void S_hv_put(HV* hv, const char* key, SV* val) {
    hv_store(hv, key, (I32)strlen(key), val, 0);
}

static SV* S_hv_get(HV* hv, const char* key, STRLEN klen) {
    SV** svp = hv_fetch(hv, key, (I32)klen, 0);
    return svp ? *svp : nullptr;
}

/* A new property hash with its five fields; the caller adds to it. */
static HV* S_swash_hv(const std::string& list, const std::string& type, U32 bits, I32 none,
                      const std::string& extras) {
    HV* hv = Vesk_newHV();
    S_hv_put(hv, "LIST", Vesk_newSVpvn(list.data(), list.size()));
    S_hv_put(hv, "TYPE", Vesk_newSVpvn(type.data(), type.size()));
    S_hv_put(hv, "BITS", Vesk_newSViv((IV)bits));
    S_hv_put(hv, "NONE", Vesk_newSViv((IV)(U32)none));
    S_hv_put(hv, "EXTRAS", Vesk_newSVpvn(extras.data(), extras.size()));
    return hv;
}

/* The swash of one table of the generated data, or null for an unknown
 * name. */
static SV* S_swash_table(const char* name, I32 minbits, I32 none) {
    const vk_uni_map* m = S_find_map(name);
    const vk_uni_prop* p = m ? nullptr : S_find_prop(name);
    if (!m && !p)
        return nullptr;
    std::string list;
    if (m) {
        for (U32 i = 0; i < m->count; i++) {
            S_append_hex(list, m->ranges[i].lo);
            list += '\t';
            S_append_hex(list, m->ranges[i].hi);
            list += '\t';
            S_append_hex(list, m->ranges[i].value);
            list += '\n';
        }
        return Vesk_newRV_noinc((SV*)S_swash_hv(list, m->name, SWASH_MAP_BITS, none, ""));
    }
    for (U32 i = 0; i < p->count; i++) {
        S_append_hex(list, VK_uni_prop_ranges[p->first + i].lo);
        list += '\t';
        S_append_hex(list, VK_uni_prop_ranges[p->first + i].hi);
        list += '\n';
    }
    return Vesk_newRV_noinc((SV*)S_swash_hv(list, VK_uni_strings + p->name, S_bits_for(minbits), none, ""));
}

static SV* S_swash_load(const char* name, SV* listsv, I32 minbits, I32 none);

/* The call of script code from the loader, on a stack level of its own
 * with the compile-time hints and the match state saved, so that a loader running in the middle of a
 * match or an op body disturbs neither. The frame's scope is left in
 * reverse order when the call ends; a die unwinds it instead. */
namespace {
struct loader_call_frame {
    loader_call_frame() {
        Vesk_push_stack_level(VESKSI_MAGIC);
        ENTER;
        SAVETMPS;
        Vesk_save_hints();
        Vesk_save_re_context();
    }
    loader_call_frame(const loader_call_frame&) = delete;
    loader_call_frame& operator=(const loader_call_frame&) = delete;
    void leave() {
        FREETMPS;
        LEAVE;
        Vesk_pop_stack_level();
    }
};
}  // namespace

/* Whether script code can be called: an interpreter is running. */
static inline bool S_can_call_script(void) {
    return VK_defstash && VK_curstackinfo && VK_curcop;
}

/* A property defined by the script: a sub whose name begins with "In" or
 * "Is", in the named package or else that of the running statement,
 * returns the property's text (ranges, and lines naming further
 * properties). Null when there is no such sub. */
static SV* S_user_property_text(const char* name) {
    if (strncmp(name, "utf8::", 6) == 0)
        name += 6;
    const char* const sep = strstr(name, "::") ? strrchr(name, ':') + 1 : nullptr;
    const char* const base = sep ? sep : name;
    if (!S_can_call_script() || (strncmp(base, "In", 2) != 0 && strncmp(base, "Is", 2) != 0))
        return nullptr;
    std::string full;
    if (sep) {
        full = name;
    } else {
        HV* const stash = CopSTASH(VK_curcop);
        full = std::string(stash && HvNAME(stash) ? HvNAME(stash) : "main") + "::" + name;
    }
    CV* const cv = Vesk_get_cvn_flags(full.data(), full.size(), 0);
    if (!cv || (!CvROOT(cv) && !CvXSUB(cv)))
        return nullptr;
    loader_call_frame frame;
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    PUTBACK;
    const I32 count = Vesk_call_sv((SV*)cv, G_SCALAR);
    SV* const text = count > 0 ? Vesk_newSVsv(*VK_stack_sp) : nullptr;
    frame.leave();
    return text;
}

/* The swash of a property named in a text's lines: the script's own
 * definition when it has one, else the generated table; null when the
 * name is unknown. */
static SV* S_property_swash(const char* name, I32 bits, I32 none) {
    if (SV* const text = S_user_property_text(name)) {
        SV* const sw = S_swash_load("", text, bits, none);
        SvREFCNT_dec(text);
        return sw;
    }
    return S_swash_table(name, bits, none);
}

/* The property loader: the swash of a named table, or of the caller's
 * extra text combined with it. The extra text's range lines become LIST
 * and its lines that start with an EXTRAS operator name more tables; the
 * named table joins as one more "+" line, because LIST is read in order
 * and stops at the first range past the block asked for, so two sorted
 * lists cannot simply be appended. Null for an unknown name without
 * extra text; an unknown name in the text dies. */
static SV* S_swash_load(const char* name, SV* listsv, I32 minbits, I32 none) {
    SV* table = *name ? S_swash_table(name, minbits, none) : nullptr;
    if (!listsv || !SvOK(listsv))
        return table;
    if (*name && !table)
        return nullptr;
    STRLEN llen;
    const char* l = SvPV_const(listsv, llen);
    const char* const lend = l + llen;
    std::string list, extras;
    std::vector<std::pair<std::string, SV*>> others;
    if (table) {
        others.emplace_back(name, table);
        extras = std::string("+") + name + "\n";
    }
    const U32 bits = table ? (U32)SvIV(S_hv_get((HV*)SvRV(table), "BITS", 4)) : S_bits_for(minbits);
    while (l < lend) {
        const char* nl = (const char*)memchr(l, '\n', (STRLEN)(lend - l));
        const std::string line(l, nl ? nl : lend);
        l = nl ? nl + 1 : lend;
        if (line.empty())
            continue;
        if (!S_is_extras_op(line[0])) {
            list += line;
            list += '\n';
            continue;
        }
        const std::string other = line.substr(1);
        bool known = false;
        for (auto& o : others)
            known = known || o.first == other;
        if (!known) {
            SV* o = S_property_swash(other.c_str(), (I32)bits, none);
            if (!o) {
                for (auto& k : others)
                    SvREFCNT_dec(k.second);
                Vesk_croak("Can't find Unicode property definition \"%s\"", other.c_str());
            }
            others.emplace_back(other, o);
        }
        extras += line;
        extras += '\n';
    }
    const std::string type =
        table ? std::string(SvPV_nolen_const(S_hv_get((HV*)SvRV(table), "TYPE", 4))) : name;
    HV* hv = S_swash_hv(list, type, bits, none, extras);
    for (auto& o : others)
        hv_store(hv, o.first.data(), (I32)o.first.size(), o.second, 0);
    return Vesk_newRV_noinc((SV*)hv);
}

/* A loader the script has put in the package: its SWASHNEW method,
 * called as the class method it is, gives the swash. `$@` keeps its value
 * unless the call leaves an error in it. */
static SV* S_swash_by_method(const char* pkg, const char* name, SV* listsv, I32 minbits,
                             I32 none) {
    loader_call_frame frame;
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    EXTEND(sp, 5);
    PUSHs(Vesk_sv_2mortal(Vesk_newSVpvn(pkg, strlen(pkg))));
    PUSHs(Vesk_sv_2mortal(Vesk_newSVpvn(name, strlen(name))));
    PUSHs(listsv);
    PUSHs(Vesk_sv_2mortal(Vesk_newSViv(minbits)));
    PUSHs(Vesk_sv_2mortal(Vesk_newSViv(none)));
    PUTBACK;
    SV* const errsv = GvSVn(VK_errgv);
    SV* const saved_err = Vesk_sv_2mortal(Vesk_newSVsv(errsv));
    const I32 count = Vesk_call_method("SWASHNEW", G_SCALAR);
    SV* const result = count > 0 ? Vesk_newSVsv(*VK_stack_sp) : &VK_sv_undef;
    if (!SvTRUE(errsv))
        Vesk_sv_setsv_flags(errsv, saved_err, SV_OPT_GMAGIC);
    frame.leave();
    return result;
}

extern "C" SV* Vesk_swash_init(const char* pkg, const char* name, SV* listsv, I32 minbits,
                               I32 none) {
    /* The loader is compiled in; a SWASHNEW the script defines in the
     * package takes its place. */
    HV* const stash = S_can_call_script() ? Vesk_gv_stashpv(pkg, 0) : nullptr;
    SV* sw;
    if (stash && Vesk_gv_fetchmeth(stash, "SWASHNEW", 8, -1)) {
        sw = S_swash_by_method(pkg, name, listsv, minbits, none);
    } else {
        sw = S_swash_load(name, listsv, minbits, none);
        if (!sw)
            sw = Vesk_newSVpvn(name, strlen(name));
    }
    if (VK_curcop == &VK_compiling)
        VK_compiling.hints = VK_hints;
    if (SvROK(sw) && SvTYPE(SvRV(sw)) == SVt_PVHV)
        return sw;
    Vesk_sv_2mortal(sw);
    if (SvPOK(sw))
        Vesk_croak("Can't find Unicode property definition \"%-p\"", (void*)sw);
    Vesk_croak("SWASHNEW didn't return an HV ref");
}

/* A hexadecimal number without prefix, ending at the first other
 * character; *len is the count of digits read (0: no number). */
static UV S_read_hex(const char*& p, const char* e, STRLEN* len) {
    STRLEN n = (STRLEN)(e - p);
    I32 flags = SCAN_NO_PREFIX | SCAN_SILENT_ILLDIGIT;
    NV overflow;
    const UV v = Vesk_grok_hex(p, &n, &flags, &overflow);
    p += n;
    *len = n;
    return v;
}

static inline bool S_is_blank(char c) { return c == ' ' || c == '\t'; }

static void S_swatch_store(std::string& sw, STRLEN i, U32 octets, UV v) {
    U8* d = (U8*)sw.data() + i * octets;
    for (U32 k = 0; k < octets; k++)
        d[k] = (U8)(v >> (8 * (octets - 1 - k)));
}

static UV S_swatch_entry(const U8* s, STRLEN i, U32 bits) {
    if (bits == 1)
        return (s[i >> 3] >> (i & 7)) & 1;
    const U32 octets = bits / 8;
    UV v = 0;
    for (U32 k = 0; k < octets; k++)
        v = (v << 8) | s[i * octets + k];
    return v;
}

/* A field of the property hash as text; empty when it is missing. */
static std::string S_field_text(HV* hv, const char* key) {
    SV* sv = S_hv_get(hv, key, strlen(key));
    if (!sv || !SvOK(sv))
        return std::string();
    STRLEN len;
    const char* pv = SvPV_const(sv, len);
    return std::string(pv, len);
}

static UV S_field_uv(HV* hv, const char* key) {
    SV* sv = S_hv_get(hv, key, strlen(key));
    return sv && SvOK(sv) ? (UV)SvIV(sv) : 0;
}

/* Decodes LIST (and combines EXTRAS) for code points start .. start+span-1
 * into a new swatch value. */
static SV* S_swash_get(HV* hv, UV start, UV span) {
    const UV end = start + span;
    const std::string type = S_field_text(hv, "TYPE");
    const bool typeto = type.compare(0, 2, "To") == 0;
    const UV bits = S_field_uv(hv, "BITS");
    if (bits != 1 && bits != 8 && bits != 16 && bits != 32)
        Vesk_croak("panic: swash_get doesn't expect bits %lu", (unsigned long)bits);
    const U32 octets = (U32)bits / 8;
    const UV none = S_field_uv(hv, "NONE");

    std::string swatch;
    if (octets) {
        swatch.assign(span * octets, '\0');
        if (none)
            for (STRLEN i = 0; i < span; i++)
                S_swatch_store(swatch, i, octets, none);
    } else {
        swatch.assign((span + 7) / 8, '\0');
    }

    /* LIST is read in place: it can be long, and nothing changes it. */
    SV* const listsv = S_hv_get(hv, "LIST", 4);
    STRLEN listlen = 0;
    const char* l = listsv && SvOK(listsv) ? SvPV_const(listsv, listlen) : "";
    const char* const lend = l + listlen;
    while (l < lend) {
        STRLEN numlen;
        const UV min0 = S_read_hex(l, lend, &numlen);
        const bool have_min = numlen > 0;
        UV min = min0, max = min0, val = 0;
        if (have_min) {
            bool have_val = false;
            if (l < lend && S_is_blank(*l)) {
                l++;
                max = S_read_hex(l, lend, &numlen);
                if (!numlen)
                    max = min;
                if (octets && l < lend && S_is_blank(*l)) {
                    l++;
                    val = S_read_hex(l, lend, &numlen);
                    have_val = numlen > 0;
                }
            }
            if (octets && typeto && !have_val) {
                const char* nl = (const char*)memchr(l, '\n', (STRLEN)(lend - l));
                const std::string rest(l, nl ? nl : lend);
                Vesk_croak("%s: illegal mapping '%s'", type.c_str(), rest.c_str());
            }
        }
        const char* nl = (const char*)memchr(l, '\n', (STRLEN)(lend - l));
        l = nl ? nl + 1 : lend;
        if (!have_min || max < start)
            continue;
        if (octets == 0) {
            for (UV key = min < start ? start : min; key <= max; key++) {
                if (key >= end)
                    goto list_done;
                swatch[(key - start) >> 3] |= (char)(1 << ((key - start) & 7));
            }
        } else {
            if (min < start) {
                if (!(none && val >= none))
                    val += start - min;
                min = start;
            }
            for (UV key = min; key <= max; key++) {
                if (key >= end)
                    goto list_done;
                S_swatch_store(swatch, key - start, octets, val);
                if (!(none && val >= none))
                    val++;
            }
        }
    }
list_done:

    const std::string extras = S_field_text(hv, "EXTRAS");
    const char* x = extras.data();
    const char* const xend = x + extras.size();
    while (x < xend) {
        const char* nl = (const char*)memchr(x, '\n', (STRLEN)(xend - x));
        const std::string line(x, nl ? nl : xend);
        x = nl ? nl + 1 : xend;
        if (line.empty() || !S_is_extras_op(line[0]))
            continue;
        const char op = line[0];
        SV* otherref = S_hv_get(hv, line.data() + 1, line.size() - 1);
        if (!otherref || !SvROK(otherref))
            continue;
        HV* other = (HV*)SvRV(otherref);
        const UV obits = S_field_uv(other, "BITS");
        if (obits > bits)
            Vesk_croak("panic: swash_get found swatch size mismatch");
        SV* const osv = S_swash_get(other, start, span);
        const U8* const os = (const U8*)SvPVX_const(osv);
        const STRLEN olen = SvCUR(osv);
        if (!olen) {
            SvREFCNT_dec(osv);
            Vesk_croak("panic: swash_get got improper swatch");
        }
        if (bits == 1 && obits == 1) {
            if (olen != swatch.size()) {
                SvREFCNT_dec(osv);
                Vesk_croak("panic: swash_get found swatch length mismatch");
            }
            for (STRLEN i = 0; i < swatch.size(); i++) {
                const U8 a = (U8)swatch[i], b = os[i];
                swatch[i] = (char)(op == '+' ? a | b : op == '!' ? a | (U8)~b
                                 : op == '-' ? a & (U8)~b : a & b);
            }
        } else {
            for (STRLEN i = 0; i < span; i++) {
                const UV o = S_swatch_entry(os, i, (U32)obits);
                UV v;
                if (op == '+' && o) v = o;
                else if (op == '!' && !o) v = 1;
                else if (op == '-' && o) v = 0;
                else if (op == '&' && !o) v = 0;
                else continue;
                if (bits == 1) {
                    if (v) swatch[i >> 3] |= (char)(1 << (i & 7));
                    else   swatch[i >> 3] &= (char)~(1 << (i & 7));
                } else {
                    S_swatch_store(swatch, i, octets, v);
                }
            }
        }
        SvREFCNT_dec(osv);
    }
    return Vesk_newSVpvn(swatch.data(), swatch.size());
}

extern "C" UV Vesk_swash_fetch(SV* swash, const U8* ptr, bool do_utf8) {
    HV* const hv = (HV*)SvRV(swash);
    U8 tmputf8[2];
    if (!do_utf8 && !UTF8_IS_INVARIANT(*ptr)) {
        tmputf8[0] = (U8)(0xC0 | (*ptr >> 6));
        tmputf8[1] = (U8)(0x80 | (*ptr & 0x3F));
        ptr = tmputf8;
    }
    /* A continuation byte starts no character; taken as one, its offset
     * would lie past the end of the 128-entry block. */
    if (VK_UNLIKELY(UTF8_IS_CONTINUATION(*ptr)))
        return 0;
    const STRLEN klen = UTF8SKIP(ptr) - 1;
    const UV block = klen ? SWASH_BLOCK : SWASH_INVARIANT_BLOCK;
    const STRLEN off = klen ? (ptr[klen] & 0x3F) : *ptr;

    const U8* tmps;
    STRLEN slen;
    if (hv == VK_last_swash_hv && klen == VK_last_swash_klen &&
        (klen == 0 || memcmp(ptr, VK_last_swash_key, klen) == 0)) {
        tmps = VK_last_swash_tmps;
        slen = VK_last_swash_slen;
    } else {
        SV* swatch = S_hv_get(hv, (const char*)ptr, klen);
        if (!swatch || !SvPOK(swatch) || !SvPVX(swatch)) {
            const UV code = Vesk_utf8n_to_uvuni(ptr, klen + 1, nullptr, S_lookup_decode_flags());
            const UV start = klen ? code & ~(SWASH_BLOCK - 1) : 0;
            hv_store(hv, (const char*)ptr, (I32)klen, S_swash_get(hv, start, block), 0);
            swatch = S_hv_get(hv, (const char*)ptr, klen);
        }
        if (!swatch || !SvPOK(swatch) || !SvPVX(swatch) || SvCUR(swatch) * 8 < block)
            Vesk_croak("panic: swash_fetch got improper swatch");
        tmps = (const U8*)SvPVX_const(swatch);
        slen = SvCUR(swatch);
        VK_last_swash_hv = hv;
        VK_last_swash_klen = (U8)klen;
        VK_last_swash_tmps = tmps;
        VK_last_swash_slen = slen;
        if (klen)
            memcpy(VK_last_swash_key, ptr, klen);
    }
    switch (slen * 8 / block) {
    case 1:
        return (tmps[off >> 3] >> (off & 7)) & 1;
    case 8:
        return tmps[off];
    case 16:
        return ((UV)tmps[off * 2] << 8) | tmps[off * 2 + 1];
    case 32:
        return ((UV)tmps[off * 4] << 24) | ((UV)tmps[off * 4 + 1] << 16) |
               ((UV)tmps[off * 4 + 2] << 8) | tmps[off * 4 + 3];
    }
    Vesk_croak("panic: swash_fetch got swatch of unexpected bit width");
}

/* ====================================================================== */
/* Character classes and case mapping                                     */
/* ====================================================================== */

extern "C" {
#define VK_UTF8_DEFINE_SWASH(n) SV* VK_utf8_##n = nullptr;
VK_UTF8_SWASH_GLOBALS(VK_UTF8_DEFINE_SWASH)
#undef VK_UTF8_DEFINE_SWASH
}

extern "C" void Vesk_utf8_free_swashes(void) {
#define VK_UTF8_FREE_SWASH(n) SvREFCNT_dec(VK_utf8_##n); VK_utf8_##n = nullptr;
    VK_UTF8_SWASH_GLOBALS(VK_UTF8_FREE_SWASH)
#undef VK_UTF8_FREE_SWASH
    /* The last lookup names a table by address: a later one may get it. */
    VK_last_swash_hv = nullptr;
    VK_last_swash_tmps = nullptr;
    VK_last_swash_klen = 0;
    VK_last_swash_slen = 0;
}

/* Class swashes hold one bit per character and no "none" value; case
 * swashes hold code points of at least 4 bits. */
static constexpr I32 CLASS_SWASH_BITS = 1;
static constexpr I32 CASE_SWASH_BITS = 4;

/* A malformed character belongs to no class, and asking loads nothing. */
static bool S_is_utf8_common(const U8* p, SV** swash, const char* name) {
    if (!Vesk_is_utf8_char(p))
        return false;
    if (!*swash)
        *swash = Vesk_swash_init("utf8", name, &VK_sv_undef, CLASS_SWASH_BITS, 0);
    return Vesk_swash_fetch(*swash, p, true) != 0;
}

#define VK_UTF8_CLASS(fn, global, name)                     \
    extern "C" bool Vesk_is_utf8_##fn(const U8* p) {        \
        return S_is_utf8_common(p, &VK_utf8_##global, name); \
    }
VK_UTF8_CLASS(alnum, alnum, "IsWord")
VK_UTF8_CLASS(alpha, alpha, "IsAlpha")
VK_UTF8_CLASS(ascii, ascii, "IsAscii")
VK_UTF8_CLASS(space, space, "IsSpaceVesk")
VK_UTF8_CLASS(vesk_space, vesk_space, "IsVeskSpace")
VK_UTF8_CLASS(vesk_word, vesk_word, "IsVeskWord")
VK_UTF8_CLASS(digit, digit, "IsDigit")
VK_UTF8_CLASS(posix_digit, posix_digit, "IsPosixDigit")
VK_UTF8_CLASS(upper, upper, "IsUppercase")
VK_UTF8_CLASS(lower, lower, "IsLowercase")
VK_UTF8_CLASS(cntrl, cntrl, "IsCntrl")
VK_UTF8_CLASS(graph, graph, "IsGraph")
VK_UTF8_CLASS(print, print, "IsPrint")
VK_UTF8_CLASS(punct, punct, "IsPunct")
VK_UTF8_CLASS(xdigit, xdigit, "IsXDigit")
VK_UTF8_CLASS(mark, mark, "IsM")
VK_UTF8_CLASS(X_begin, X_begin, "_X_Begin")
VK_UTF8_CLASS(X_extend, X_extend, "_X_Extend")
VK_UTF8_CLASS(X_prepend, X_prepend, "GCB=Prepend")
VK_UTF8_CLASS(X_non_hangul, X_non_hangul, "HST=Not_Applicable")
VK_UTF8_CLASS(X_L, X_L, "GCB=L")
VK_UTF8_CLASS(X_LV, X_LV, "GCB=LV")
VK_UTF8_CLASS(X_LVT, X_LVT, "GCB=LVT")
VK_UTF8_CLASS(X_T, X_T, "GCB=T")
VK_UTF8_CLASS(X_V, X_V, "GCB=V")
VK_UTF8_CLASS(X_LV_LVT_V, X_LV_LVT_V, "_X_LV_LVT_V")
#undef VK_UTF8_CLASS

/* Identifiers may start and continue with '_' whatever the tables say. */
extern "C" bool Vesk_is_utf8_idfirst(const U8* p) {
    return *p == '_' || S_is_utf8_common(p, &VK_utf8_idstart, "IdStart");
}

extern "C" bool Vesk_is_utf8_idcont(const U8* p) {
    return *p == '_' || S_is_utf8_common(p, &VK_utf8_idcont, "IdContinue");
}

/* The code-point forms encode with no options, so encoding a surrogate or
 * a non-character warns as any other encoding would. */
#define VK_UNI_CLASS(fn)                                       \
    extern "C" bool Vesk_is_uni_##fn(UV c) {                   \
        U8 tmp[UTF8_MAXBYTES + 1];                             \
        Vesk_uvuni_to_utf8_flags(tmp, c, 0);                   \
        return Vesk_is_utf8_##fn(tmp);                         \
    }                                                          \
    extern "C" bool Vesk_is_uni_##fn##_lc(UV c) { return Vesk_is_uni_##fn(c); }
VK_UNI_CLASS(alnum)
VK_UNI_CLASS(idfirst)
VK_UNI_CLASS(alpha)
VK_UNI_CLASS(ascii)
VK_UNI_CLASS(space)
VK_UNI_CLASS(digit)
VK_UNI_CLASS(upper)
VK_UNI_CLASS(lower)
VK_UNI_CLASS(cntrl)
VK_UNI_CLASS(graph)
VK_UNI_CLASS(print)
VK_UNI_CLASS(punct)
VK_UNI_CLASS(xdigit)
#undef VK_UNI_CLASS

/* The multi-character map of cp in the named special table, or null. */
static const vk_uni_special* S_special_lookup(const char* table, UV cp) {
    for (U32 t = 0; t < VK_uni_nspecials; t++) {
        const vk_uni_special_table& st = VK_uni_specials[t];
        if (strcmp(st.name, table) != 0)
            continue;
        U32 lo = 0, hi = st.count;
        while (lo < hi) {
            const U32 mid = (lo + hi) / 2;
            if (st.entries[mid].cp == cp)
                return &st.entries[mid];
            if (st.entries[mid].cp < cp)
                lo = mid + 1;
            else
                hi = mid;
        }
        return nullptr;
    }
    return nullptr;
}

/* Below U+00DF every Latin-1 character maps to one character, and the
 * special tables hold nothing for them. */
static constexpr UV CASE_SPECIAL_FIRST = 0xDF;
static constexpr UV LATIN1_LAST = 0xFF;

/* The key is re-encoded from the decoded character, so any accepted form
 * of it finds the same entry; re-encoding never warns. */
static constexpr UV CASE_KEY_ENCODE_FLAGS = UNI_OK_SURROGATE | UNI_OK_FDD0 | UNI_OK_FFFE |
                                            UNI_OK_SUPER;

extern "C" UV Vesk_to_utf8_case(const U8* p, U8* ustrp, STRLEN* lenp, SV** swashp,
                                const char* normal, const char* special) {
    const UV cp = Vesk_utf8n_to_uvuni(p, UTF8SKIP(p), nullptr, S_lookup_decode_flags());
    U8 tmpbuf[UTF8_MAXBYTES + 1];
    Vesk_uvuni_to_utf8_flags(tmpbuf, cp, CASE_KEY_ENCODE_FLAGS);
    if (!*swashp)
        *swashp = Vesk_swash_init("utf8", normal, &VK_sv_undef, CASE_SWASH_BITS, 0);

    STRLEN len = 0;
    if (special && (cp == CASE_SPECIAL_FIRST || cp > LATIN1_LAST)) {
        if (const vk_uni_special* m = S_special_lookup(special, cp)) {
            U8* d = ustrp;
            for (U32 i = 0; i < m->n; i++)
                d = Vesk_uvuni_to_utf8_flags(d, m->to[i], CASE_KEY_ENCODE_FLAGS);
            len = (STRLEN)(d - ustrp);
        }
    }
    if (!len && *swashp) {
        if (const UV uv = Vesk_swash_fetch(*swashp, tmpbuf, true))
            len = (STRLEN)(Vesk_uvuni_to_utf8_flags(ustrp, uv, CASE_KEY_ENCODE_FLAGS) - ustrp);
    }
    if (!len)
        len = (STRLEN)(Vesk_uvuni_to_utf8_flags(ustrp, cp, CASE_KEY_ENCODE_FLAGS) - ustrp);
    if (lenp)
        *lenp = len;
    return Vesk_utf8n_to_uvuni(ustrp, len, nullptr, UTF8_OK_ANY);
}

extern "C" UV Vesk_to_utf8_upper(const U8* p, U8* ustrp, STRLEN* lenp) {
    return Vesk_to_utf8_case(p, ustrp, lenp, &VK_utf8_toupper, "ToUpper", "utf8::ToSpecUpper");
}

extern "C" UV Vesk_to_utf8_title(const U8* p, U8* ustrp, STRLEN* lenp) {
    return Vesk_to_utf8_case(p, ustrp, lenp, &VK_utf8_totitle, "ToTitle", "utf8::ToSpecTitle");
}

extern "C" UV Vesk_to_utf8_lower(const U8* p, U8* ustrp, STRLEN* lenp) {
    return Vesk_to_utf8_case(p, ustrp, lenp, &VK_utf8_tolower, "ToLower", "utf8::ToSpecLower");
}

extern "C" UV Vesk_to_utf8_fold(const U8* p, U8* ustrp, STRLEN* lenp) {
    return Vesk_to_utf8_case(p, ustrp, lenp, &VK_utf8_tofold, "ToFold", "utf8::ToSpecFold");
}

#define VK_UNI_CASE(fn)                                        \
    extern "C" UV Vesk_to_uni_##fn(UV c, U8* p, STRLEN* lenp) { \
        Vesk_uvuni_to_utf8_flags(p, c, 0);                     \
        return Vesk_to_utf8_##fn(p, p, lenp);                  \
    }
VK_UNI_CASE(upper)
VK_UNI_CASE(title)
VK_UNI_CASE(lower)
VK_UNI_CASE(fold)
#undef VK_UNI_CASE

#define VK_UNI_CASE_LC(fn)                                     \
    extern "C" U32 Vesk_to_uni_##fn##_lc(U32 c) {              \
        U8 tmp[UTF8_MAXBYTES_CASE + 1];                        \
        STRLEN len;                                            \
        return (U32)Vesk_to_uni_##fn(c, tmp, &len);            \
    }
VK_UNI_CASE_LC(upper)
VK_UNI_CASE_LC(title)
VK_UNI_CASE_LC(lower)
#undef VK_UNI_CASE_LC

/* Unicode::Normalize, compiled half: decomposition, canonical reordering
 * and composition of UTF-8 text over the generated Unicode 5.2.0 tables,
 * the four normalisation forms and FCC, their quick checks, and the
 * per-character property queries.
 *
 * Invariant: every output buffer is sized once from its input (composition
 * and reordering never lengthen text; 13 bytes of slack hold the longest
 * character) and only the decomposition buffer grows. Marks waiting to be
 * ordered or composed live in a 10-entry array on the stack until a run
 * needs more. */
#include "unftables.h"
#include "xsub.h"

#include <cstdlib>
#include <cstring>

static constexpr const char* XS_VERSION = "1.03";
static constexpr const char* SOURCE_FILE = "Normalize";

/* ---- Tables and sets ------------------------------------------------- */

static constexpr UV UNICODE_END = 0x110000;

// Syllables are numbered by leading, vowel and trailing jamo: index = (L * 21 + V) * 28 + T. TBASE
// lies one below the first real trailing jamo, 11A8, so T = 0 means "no trailing jamo".
static constexpr UV HANGUL_SBASE = 0xAC00, HANGUL_SFINAL = 0xD7A3;
static constexpr UV HANGUL_LBASE = 0x1100, HANGUL_LFINAL = 0x1112;
static constexpr UV HANGUL_VBASE = 0x1161, HANGUL_VFINAL = 0x1175;
static constexpr UV HANGUL_TBASE = 0x11A7, HANGUL_TFINAL = 0x11C2;
static constexpr UV HANGUL_VCOUNT = 21, HANGUL_TCOUNT = 28;
static constexpr UV HANGUL_NCOUNT = HANGUL_VCOUNT * HANGUL_TCOUNT; /* 588 */

/* A Hangul syllable decomposes to at most three jamo. */
static constexpr STRLEN HANGUL_DECOMP_MAX = 3 * UTF8_MAXBYTES;
/* Room after the text for one more character and a NUL. */
static constexpr STRLEN CHAR_SLACK = UTF8_MAXBYTES;
/* Waiting marks held on the stack; then 15, and 5 more each time. */
static constexpr STRLEN MARKS_ON_STACK = 10, MARKS_FIRST_HEAP = 15, MARKS_STEP = 5;

static inline bool S_is_hangul(UV uv) { return HANGUL_SBASE <= uv && uv <= HANGUL_SFINAL; }

// Splits the code point into plane, row and cell. U+1E14 reads table[0], then row 0x1E, then cell
// 0x14. A null plane or row stands for a whole block without entries and yields `none`, so callers
// see no difference between an absent block and an absent character.
template <typename T>
static T S_lookup(const T* const* const* table, UV uv, T none) {
    // The value may come straight from a script number, so it is bounded before it indexes the
    // table: the plane number stays within 0 to 16.
    if (uv >= UNICODE_END)
        return none;
    const T* const* const plane = table[uv >> 16];
    if (!plane)
        return none;
    const T* const row = plane[(uv >> 8) & 0xFF];
    return row ? row[uv & 0xFF] : none;
}

// Class 0 marks a starter; code points outside the tables get it too, so unknown characters end a
// run of marks.
static U8 getCombinClass(UV uv) { return S_lookup<U8>(UNF_combin, uv, 0); }
// The mapping is NUL-terminated UTF-8 inside the tables, to be read but not freed; null means the
// character stays as it is. Callers test for Hangul syllables separately, as those are computed.
static const char* dec_canonical(UV uv) { return S_lookup<UNF_text>(UNF_canon, uv, nullptr); }
static const char* dec_compat(UV uv) { return S_lookup<UNF_text>(UNF_compat, uv, nullptr); }

// Returns the single character for the pair, or 0 when there is none. Composition exclusions are
// not looked at here: pv_utf8_compose has to test the result with isExclusion itself.
static UV composite_uv(UV uv, UV uv2) {
    if (!uv2 || uv > 0x10FFFF || uv2 > 0x10FFFF)
        return 0;
    // Leading jamo plus vowel gives a syllable without a trailing jamo: 1112 + 1161 = AC00 + (18 *
    // 21 + 0) * 28 = D558.
    if (HANGUL_LBASE <= uv && uv <= HANGUL_LFINAL && HANGUL_VBASE <= uv2 && uv2 <= HANGUL_VFINAL)
        return HANGUL_SBASE + ((uv - HANGUL_LBASE) * HANGUL_VCOUNT + (uv2 - HANGUL_VBASE)) * HANGUL_TCOUNT;
    // Only a syllable that has no trailing jamo yet, one whose index is a multiple of 28, can take
    // one: D558 + 11AB = D558 + 4 = D55C. The test against TBASE is strict because 11A7 would add
    // 0 and be swallowed without trace.
    if (S_is_hangul(uv) && (uv - HANGUL_SBASE) % HANGUL_TCOUNT == 0 && HANGUL_TBASE < uv2 &&
        uv2 <= HANGUL_TFINAL)
        return uv + (uv2 - HANGUL_TBASE);
    // The list of partners for the first character ends at an entry whose nextchar is 0, which is
    // why a zero second character is refused at the top.
    for (UNF_list list = S_lookup<UNF_list>(UNF_compos, uv, nullptr); list && list->nextchar; list++)
        if (list->nextchar == uv2)
            return list->composite;
    return 0;
}

// Appends two or three jamo at d and returns the new end, without a NUL. The caller must provide
// HANGUL_DECOMP_MAX bytes. D55C has index 10588: 10588 / 588 = 18 gives 1112, the rest 4 / 28 = 0
// gives 1161, and 10588 % 28 = 4 gives 11AB.
static U8* pv_cat_decompHangul(U8* d, UV uv) {
    if (!S_is_hangul(uv))
        return d;
    const UV s = uv - HANGUL_SBASE;
    d = Vesk_uvuni_to_utf8_flags(d, HANGUL_LBASE + s / HANGUL_NCOUNT, 0);
    d = Vesk_uvuni_to_utf8_flags(d, HANGUL_VBASE + (s % HANGUL_NCOUNT) / HANGUL_TCOUNT, 0);
    // A remainder of 0 means there is no trailing jamo; writing it anyway would emit 11A7, which
    // is not one.
    if (s % HANGUL_TCOUNT)
        d = Vesk_uvuni_to_utf8_flags(d, HANGUL_TBASE + s % HANGUL_TCOUNT, 0);
    return d;
}

// Both ends are inclusive, so a single character is written with lo equal to hi.
struct UNF_range {
    UV lo, hi;
};

static bool S_in(const UNF_range* r, size_t n, UV uv) {
    for (size_t i = 0; i < n; i++)
        if (r[i].lo <= uv && uv <= r[i].hi)
            return true;
    return false;
}
// Each use defines one predicate with a private range table, whose length is taken from the array
// itself; ranges can be added without changing a count.
#define UNF_SET(name, ...)                                       \
    static bool name(UV uv) {                                    \
        static const UNF_range r[] = {__VA_ARGS__};              \
        return S_in(r, sizeof r / sizeof r[0], uv);              \
    }

// These characters have canonical decompositions but must not be produced by composition: 0958
// becomes 0915 093C and stays that way in NFC. The quick checks answer NO for them.
UNF_SET(isExclusion, {0x958, 0x95F}, {0x9DC, 0x9DD}, {0x9DF, 0x9DF}, {0xA33, 0xA33}, {0xA36, 0xA36},
        {0xA59, 0xA5B}, {0xA5E, 0xA5E}, {0xB5C, 0xB5D}, {0xF43, 0xF43}, {0xF4D, 0xF4D},
        {0xF52, 0xF52}, {0xF57, 0xF57}, {0xF5C, 0xF5C}, {0xF69, 0xF69}, {0xF76, 0xF76},
        {0xF78, 0xF78}, {0xF93, 0xF93}, {0xF9D, 0xF9D}, {0xFA2, 0xFA2}, {0xFA7, 0xFA7},
        {0xFAC, 0xFAC}, {0xFB9, 0xFB9}, {0x2ADC, 0x2ADC}, {0xFB1D, 0xFB1D}, {0xFB1F, 0xFB1F},
        {0xFB2A, 0xFB36}, {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44},
        {0xFB46, 0xFB4E}, {0x1D15E, 0x1D164}, {0x1D1BB, 0x1D1C0})
UNF_SET(isSingleton, {0x340, 0x341}, {0x343, 0x343}, {0x374, 0x374}, {0x37E, 0x37E}, {0x387, 0x387},
        {0x1F71, 0x1F71}, {0x1F73, 0x1F73}, {0x1F75, 0x1F75}, {0x1F77, 0x1F77}, {0x1F79, 0x1F79},
        {0x1F7B, 0x1F7B}, {0x1F7D, 0x1F7D}, {0x1FBB, 0x1FBB}, {0x1FBE, 0x1FBE}, {0x1FC9, 0x1FC9},
        {0x1FCB, 0x1FCB}, {0x1FD3, 0x1FD3}, {0x1FDB, 0x1FDB}, {0x1FE3, 0x1FE3}, {0x1FEB, 0x1FEB},
        {0x1FEE, 0x1FEF}, {0x1FF9, 0x1FF9}, {0x1FFB, 0x1FFB}, {0x1FFD, 0x1FFD}, {0x2000, 0x2001},
        {0x2126, 0x2126}, {0x212A, 0x212B}, {0x2329, 0x232A}, {0xF900, 0xFA0D}, {0xFA10, 0xFA10},
        {0xFA12, 0xFA12}, {0xFA15, 0xFA1E}, {0xFA20, 0xFA20}, {0xFA22, 0xFA22}, {0xFA25, 0xFA26},
        {0xFA2A, 0xFA2D}, {0xFA30, 0xFA6D}, {0xFA70, 0xFAD9}, {0x2F800, 0x2FA1D})
UNF_SET(isNonStDecomp, {0x344, 0x344}, {0xF73, 0xF73}, {0xF75, 0xF75}, {0xF81, 0xF81})
UNF_SET(isComp2nd, {0x300, 0x304}, {0x306, 0x30C}, {0x30F, 0x30F}, {0x311, 0x311}, {0x313, 0x314},
        {0x31B, 0x31B}, {0x323, 0x328}, {0x32D, 0x32E}, {0x330, 0x331}, {0x338, 0x338},
        {0x342, 0x342}, {0x345, 0x345}, {0x653, 0x655}, {0x93C, 0x93C}, {0x9BE, 0x9BE},
        {0x9D7, 0x9D7}, {0xB3E, 0xB3E}, {0xB56, 0xB57}, {0xBBE, 0xBBE}, {0xBD7, 0xBD7},
        {0xC56, 0xC56}, {0xCC2, 0xCC2}, {0xCD5, 0xCD6}, {0xD3E, 0xD3E}, {0xD57, 0xD57},
        {0xDCA, 0xDCA}, {0xDCF, 0xDCF}, {0xDDF, 0xDDF}, {0x102E, 0x102E}, {0x1161, 0x1175},
        {0x11A8, 0x11C2}, {0x1B35, 0x1B35}, {0x3099, 0x309A}, {0x110BA, 0x110BA})
#undef UNF_SET

static bool S_comp_ex(UV uv) { return isExclusion(uv) || isSingleton(uv) || isNonStDecomp(uv); }

/* A compatibility decomposition that differs from the canonical one. */
static bool S_compat_differs(UV uv) {
    // FB01 has only a compatibility mapping, so the answer is true. For 00C5 it is false, as its
    // compatibility form is no different from the canonical one and NFKC can compose it again.
    const char* const k = dec_compat(uv);
    if (!k)
        return false;
    const char* const c = dec_canonical(uv);
    return !c || strcmp(c, k) != 0;
}

/* ---- Text access ------------------------------------------------------ */

/* The value's text as UTF-8: a byte string is upgraded in a copy, so
 * bytes 0x80-0xFF are the code points U+0080-U+00FF. */
static U8* sv_2pvunicode(SV* sv, STRLEN* lp) {
    // The pointer belongs to the scalar or to the temporary copy, so callers must not free it or
    // write through it.
    STRLEN len;
    char* s = SvPV(sv, len);
    if (!SvUTF8(sv)) {
        SV* const tmp = Vesk_sv_2mortal(Vesk_newSVpvn(s, len));
        Vesk_sv_utf8_upgrade_flags_grow(tmp, 0, 0);
        // The length is read again because upgrading turns each byte from 0x80 to 0xFF into two.
        s = SvPV(tmp, len);
    }
    if (lp)
        *lp = len;
    return (U8*)s;
}

/* Decodes one character; `what` names the operation in the panic. */
static UV S_next(const U8* p, const U8* e, STRLEN* len, const char* what) {
    // The flags let surrogates and FFFF pass through as ordinary characters. Callers advance by
    // the returned length, so a length of 0 would loop forever; hence the panic.
    const UV uv = Vesk_utf8n_to_uvuni(p, e - p, len, UTF8_OK_SURROGATE | UTF8_OK_FFFF);
    if (!*len)
        Vesk_croak("panic (Unicode::Normalize %s): zero-length character", what);
    return uv;
}

/* The result value: a temporary UTF-8 string with room for `size` bytes. */
static SV* S_result(STRLEN size) {
    // The string has no valid length until S_finish sets it, so each user writes the bytes first
    // and then calls S_finish with the end pointer.
    SV* const dst = Vesk_sv_2mortal(Vesk_newSV(size));
    SvPOK_only(dst);
    SvUTF8_on(dst);
    return dst;
}

// `end` must point into this scalar's own buffer with one byte left for the NUL, which is why
// callers allocate one byte more than the text can need.
static void S_finish(SV* dst, const U8* end) {
    SvCUR_set(dst, (const char*)end - SvPVX(dst));
    *SvEND(dst) = '\0';
}

/* ---- Waiting marks ----------------------------------------------------- */

struct UNF_cc {
    U8 cc;
    UV uv;
    // Order of arrival within the run, used to break ties when sorting.
    STRLEN pos;
};

/* An array that lives on the stack for 10 entries, then on the heap. */
template <typename T>
struct UNF_marks {
    T local[MARKS_ON_STACK];
    // `items` points into the object itself while the entries are on the stack, so an instance
    // must not be copied: the copy would go on using the first one's array.
    T* items = local;
    STRLEN size = MARKS_ON_STACK, count = 0;
    ~UNF_marks() {
        if (items != local)
            Safefree(items);
    }
    void push(const T& v) {
        if (count == size) {
            // The stack array cannot be reallocated, so the first growth allocates and copies the
            // 10 entries; later ones resize the heap block. Capacity goes 10, 15, 20, 25.
            if (items == local) {
                Newx(items, MARKS_FIRST_HEAP, T);
                memcpy((void*)items, local, sizeof local);
                size = MARKS_FIRST_HEAP;
            } else {
                if (size + MARKS_STEP < size)
                    Vesk_croak_memory_wrap();
                size += MARKS_STEP;
                Renew(items, size, T);
            }
        }
        items[count++] = v;
    }
};

// Orders by class, then by arrival. qsort does not promise to keep equal elements in order, and
// marks of one class must not swap: 0301 (230), 0323 (220), 0300 (230) becomes 0323, 0301, 0300.
static int compare_cc(const void* a, const void* b) {
    const UNF_cc* const x = (const UNF_cc*)a;
    const UNF_cc* const y = (const UNF_cc*)b;
    if (x->cc != y->cc)
        return x->cc < y->cc ? -1 : 1;
    return x->pos < y->pos ? -1 : x->pos > y->pos ? 1 : 0;
}

/* ---- The algorithms --------------------------------------------------- */

/* Makes room for n more bytes at d in the growable buffer *dst. */
static U8* S_room(U8** dst, STRLEN* size, U8* d, STRLEN n) {
    // The offset is taken before the resize because Renew may move the buffer. Callers must
    // continue with the returned pointer; their old d may be dangling.
    const STRLEN used = d - *dst;
    if (used + n > *size) {
        *size += n;
        // The allocation is kept one byte larger than *size, so that the closing NUL fits even
        // when the text fills the buffer exactly.
        Renew(*dst, *size + 1, U8);
    }
    return *dst + used;
}

// Appends the mapping of each character, or its own bytes, and returns the end without a NUL. A
// mapping is copied without being looked up again, so the tables must hold full decompositions.
// Marks from neighbouring characters may end up out of order; pv_utf8_reorder has to follow for a
// normal form.
static U8* pv_utf8_decompose(const U8* p, STRLEN len, U8** dst, STRLEN* size, bool compat) {
    const U8* const e = p + len;
    U8* d = *dst;
    while (p < e) {
        STRLEN clen;
        const UV uv = S_next(p, e, &clen, "decompose");
        if (S_is_hangul(uv)) {
            d = S_room(dst, size, d, HANGUL_DECOMP_MAX);
            d = pv_cat_decompHangul(d, uv);
        } else if (const char* const r = compat ? dec_compat(uv) : dec_canonical(uv)) {
            const STRLEN rlen = strlen(r);
            d = S_room(dst, size, d, rlen);
            memcpy(d, r, rlen);
            d += rlen;
        } else {
            d = S_room(dst, size, d, UTF8_MAXBYTES);
            memcpy(d, p, clen);
            d += clen;
        }
        p += clen;
    }
    return d;
}

// `size` leaves out the NUL byte. Requiring len + 13 here is what makes the late overflow test in
// S_put possible.
static void S_check_size(STRLEN len, STRLEN size, const char* what) {
    if (size < len + CHAR_SLACK)
        Vesk_croak("panic (Unicode::Normalize %s): target not enough", what);
}

// Writes first and tests afterwards. That stays inside the buffer because dend lies 13 bytes
// before its end and d was not beyond dend on entry, so one more character fits.
static U8* S_put(U8* d, const U8* dend, UV uv, const char* what) {
    d = Vesk_uvuni_to_utf8_flags(d, uv, 0);
    if (d > dend)
        Vesk_croak("panic (Unicode::Normalize %s): longer than source", what);
    return d;
}

// Collects each run of characters with a nonzero class, sorts it and writes it before the next
// starter. The characters stay the same and only their order changes, so the output needs no more
// room than the input.
static U8* pv_utf8_reorder(const U8* p, STRLEN len, U8* d, STRLEN size) {
    S_check_size(len, size, "reorder");
    const U8* const e = p + len;
    const U8* const dend = d + size - CHAR_SLACK;
    UNF_marks<UNF_cc> marks;
    while (p < e) {
        STRLEN clen;
        const UV uv = S_next(p, e, &clen, "reorder");
        p += clen;
        const U8 cc = getCombinClass(uv);
        if (cc) {
            marks.push(UNF_cc{cc, uv, marks.count});
            // A mark normally waits for the rest of its run. The last character of the text falls
            // through instead, or the final run would not be written.
            if (p < e)
                continue;
        }
        if (marks.count > 1)
            qsort(marks.items, marks.count, sizeof(UNF_cc), compare_cc);
        for (STRLEN i = 0; i < marks.count; i++)
            d = S_put(d, dend, marks.items[i].uv, "reorder");
        marks.count = 0;
        // A mark that reached this point at the end of the text was already written with the run;
        // only a starter remains to be put after it.
        if (!cc)
            d = S_put(d, dend, uv, "reorder");
    }
    return d;
}

// Keeps one open starter and tries to merge each following character into it. What does not merge
// waits, and is written behind the starter once the next starter or the end comes. The input must
// already be in canonical order, as nothing is sorted here.
static U8* pv_utf8_compose(const U8* p, STRLEN len, U8* d, STRLEN size, bool contiguous) {
    S_check_size(len, size, "compose");
    const U8* const e = p + len;
    const U8* const dend = d + size - CHAR_SLACK;
    UNF_marks<UV> waiting; /* marks and starters that did not compose */
    bool have_starter = false;
    UV starter = 0;
    // Class of the last character that failed to merge into the current starter. It is 0 again
    // whenever a new starter takes over, because that starter has class 0.
    U8 prevcc = 0;
    while (p < e) {
        STRLEN clen;
        const UV uv = S_next(p, e, &clen, "compose");
        p += clen;
        const U8 cc = getCombinClass(uv);
        if (!have_starter) {
            // Marks before the first starter have nothing to combine with and go straight to the
            // output.
            if (cc) {
                d = S_put(d, dend, uv, "compose");
                continue;
            }
            starter = uv;
            have_starter = true;
            if (p < e)
                continue;
        } else {
            // A waiting mark of the same or a higher class cuts the new character off from the
            // starter; a starter (class 0) is cut off by a waiting mark of nonzero class. For 0061
            // 0327 0301, 0327 waits with class 202 and 0301 has 230, so the result is 00E1 0327.
            // With `contiguous` one waiting mark is enough to block, and the text stays 0061 0327
            // 0301.
            const bool blocked = (contiguous && waiting.count) || (cc && cc == prevcc) || prevcc > cc;
            bool composed = false;
            if (!blocked) {
                // Two adjacent starters reach this as well, which is how jamo 1112 1161 11AB grow
                // into D558 and then D55C.
                const UV comp = composite_uv(starter, uv);
                if (comp && !isExclusion(comp)) {
                    /* The class that blocks stays the one before the
                     * composite: 1E14 = 1E12 + 0300 = 0045 0304 0300. */
                    starter = comp;
                    composed = true;
                    if (p < e)
                        continue;
                }
            }
            if (!composed) {
                prevcc = cc;
                // The flush below writes the old starter and the waiting list only. A final
                // starter that did not merge must therefore be queued too, or it would be lost;
                // elsewhere an unmerged starter becomes the new open one.
                if (cc || p >= e)
                    waiting.push(uv);
                if (cc && p < e)
                    continue;
            }
        }
        d = S_put(d, dend, starter, "compose");
        for (STRLEN i = 0; i < waiting.count; i++)
            d = S_put(d, dend, waiting.items[i], "compose");
        waiting.count = 0;
        // After a merge with the last character this assignment has no effect, since the loop
        // ends.
        starter = uv;
    }
    return d;
}

/* ---- Normalisation forms ------------------------------------------------ */

enum UNF_form { FORM_CANON, FORM_COMPAT, FORM_CONTIG };

/* Decomposed text in a new heap buffer (the caller frees it). */
static U8* S_decompose(const U8* s, STRLEN len, bool compat, STRLEN* dlen) {
    // `size` is one less than the allocation, the relation S_room keeps when it grows the buffer.
    STRLEN size = len + 1;
    U8* buf;
    Newx(buf, size + 1, U8);
    // `buf` is passed by address and may have moved, so it is read again only after the call.
    U8* const end = pv_utf8_decompose(s, len, &buf, &size, compat);
    *end = '\0';
    *dlen = end - buf;
    return buf;
}

// The scalar gets one byte more than the size passed on: 13 for the slack, 1 for the NUL that
// S_finish writes.
static SV* S_reorder_into(const U8* s, STRLEN len) {
    SV* const dst = S_result(len + CHAR_SLACK + 1);
    S_finish(dst, pv_utf8_reorder(s, len, (U8*)SvPVX(dst), len + CHAR_SLACK));
    return dst;
}

static SV* S_compose_into(const U8* s, STRLEN len, bool contiguous) {
    SV* const dst = S_result(len + CHAR_SLACK + 1);
    S_finish(dst, pv_utf8_compose(s, len, (U8*)SvPVX(dst), len + CHAR_SLACK, contiguous));
    return dst;
}

// Decomposes, then orders the marks. The result is a temporary, so only the intermediate buffer is
// freed here.
static SV* S_nfd(SV* src, bool compat) {
    STRLEN len, dlen;
    const U8* const s = sv_2pvunicode(src, &len);
    U8* const dec = S_decompose(s, len, compat, &dlen);
    SV* const dst = S_reorder_into(dec, dlen);
    Safefree(dec);
    return dst;
}

// The three passes must run in this order: 00C5 0323 decomposes to 0041 030A 0323, is ordered to
// 0041 0323 030A and composes to 1EA0 030A. Composing before ordering would try 030A first and
// give back 00C5 0323.
static SV* S_nfc(SV* src, UNF_form form) {
    STRLEN len, dlen;
    const U8* const s = sv_2pvunicode(src, &len);
    U8* const dec = S_decompose(s, len, form == FORM_COMPAT, &dlen);
    U8* ord;
    Newx(ord, dlen + CHAR_SLACK + 1, U8);
    // The ordered text needs no NUL, as its length is handed to the composition as oend - ord.
    U8* const oend = pv_utf8_reorder(dec, dlen, ord, dlen + CHAR_SLACK);
    Safefree(dec);
    SV* const dst = S_compose_into(ord, oend - ord, form == FORM_CONTIG);
    Safefree(ord);
    return dst;
}

/* ---- Argument helpers ---------------------------------------------------- */

static SV* S_src(CV* cv, I32 ax, I32 items) {
    if (items != 1)
        Vesk_croak_xs_usage(cv, "src");
    return ST(0);
}

// A value already held as an integer is taken without conversion; a negative one then reads as a
// huge number, which lies outside the tables and sets.
static UV S_uv(SV* sv) { return SvIOK(sv) ? SvUVX(sv) : SvUV(sv); }

static UV S_uv_arg(CV* cv, I32 ax, I32 items) {
    if (items != 1)
        Vesk_croak_xs_usage(cv, "uv");
    return S_uv(ST(0));
}

// XSRETURN returns from this helper only, not from the script function calling it. Each call to
// S_return must therefore be the last thing its caller does.
static void S_return(I32 ax, SV* sv) {
    ST(0) = sv;
    XSRETURN(1);
}

static SV* S_bool(bool b) { return b ? &VK_sv_yes : &VK_sv_no; }

/* ---- Script functions ----------------------------------------------------- */

XS(XS_Unicode__Normalize_decompose) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "src, compat = &VK_sv_no");
    const bool compat = items > 1 && SvTRUE(ST(1));
    STRLEN len, dlen;
    const U8* const s = sv_2pvunicode(ST(0), &len);
    U8* const dec = S_decompose(s, len, compat, &dlen);
    // The decomposed text is returned without ordering its marks; scripts wanting NFD by steps
    // call reorder next.
    SV* const dst = S_result(dlen + 1);
    memcpy(SvPVX(dst), dec, dlen);
    Safefree(dec);
    S_finish(dst, (U8*)SvPVX(dst) + dlen);
    S_return(ax, dst);
}

XS(XS_Unicode__Normalize_reorder) {
    dXSARGS;
    STRLEN len;
    const U8* const s = sv_2pvunicode(S_src(cv, ax, items), &len);
    S_return(ax, S_reorder_into(s, len));
}

// dXSARGS takes the argument mark off the stack and so may run only once per call; the two
// wrappers below leave it to this function.
static void S_compose_xs(CV* cv, bool contiguous) {
    dXSARGS;
    STRLEN len;
    const U8* const s = sv_2pvunicode(S_src(cv, ax, items), &len);
    S_return(ax, S_compose_into(s, len, contiguous));
}
XS(XS_Unicode__Normalize_compose) { S_compose_xs(cv, false); }
XS(XS_Unicode__Normalize_composeContiguous) { S_compose_xs(cv, true); }

XS(XS_Unicode__Normalize_NFD) { dXSARGS; S_return(ax, S_nfd(S_src(cv, ax, items), false)); }
XS(XS_Unicode__Normalize_NFKD) { dXSARGS; S_return(ax, S_nfd(S_src(cv, ax, items), true)); }
XS(XS_Unicode__Normalize_NFC) { dXSARGS; S_return(ax, S_nfc(S_src(cv, ax, items), FORM_CANON)); }
XS(XS_Unicode__Normalize_NFKC) { dXSARGS; S_return(ax, S_nfc(S_src(cv, ax, items), FORM_COMPAT)); }
XS(XS_Unicode__Normalize_FCC) { dXSARGS; S_return(ax, S_nfc(S_src(cv, ax, items), FORM_CONTIG)); }

/* Quick checks: YES (true), NO (false) or MAYBE (undef). `step` sees
 * each character in turn; it returns false for NO and may note MAYBE. */
template <typename Step>
static SV* S_quick_check(SV* src, const char* what, Step step) {
    // Empty text takes no step and answers YES. MAYBE is only remembered, because a later
    // character can still turn the answer into NO, while NO ends the scan at once.
    STRLEN len;
    const U8* p = sv_2pvunicode(src, &len);
    const U8* const e = p + len;
    bool maybe = false;
    while (p < e) {
        STRLEN clen;
        const UV uv = S_next(p, e, &clen, what);
        p += clen;
        if (!step(uv, maybe))
            return &VK_sv_no;
    }
    return maybe ? &VK_sv_undef : &VK_sv_yes;
}

// The text fails if a character would still decompose or if a mark follows one of a higher class:
// 0061 0301 0323 is NO, since 230 comes before 220. A starter sets prevcc to 0 and begins a new
// run.
static SV* S_check_d(SV* src, bool compat) {
    U8 prevcc = 0;
    // prevcc is captured by reference so that it carries over from one character to the next.
    return S_quick_check(src, "checkNFD or -NFKD", [&](UV uv, bool&) {
        const U8 cc = getCombinClass(uv);
        if ((cc && prevcc > cc) || S_is_hangul(uv) || (compat ? dec_compat(uv) : dec_canonical(uv)))
            return false;
        prevcc = cc;
        return true;
    });
}

// 212B is NO because NFC replaces it, while 0041 030A is MAYBE: 030A can be the second half of a
// pair, and this check does not try to find out whether it merges here.
static SV* S_check_c(SV* src, bool compat) {
    U8 prevcc = 0;
    return S_quick_check(src, "checkNFC or -NFKC", [&](UV uv, bool& maybe) {
        const U8 cc = getCombinClass(uv);
        if (cc && prevcc > cc)
            return false;
        // A precomposed syllable is already in composed form, so only its class 0 matters.
        if (!S_is_hangul(uv)) {
            if (S_comp_ex(uv))
                return false;
            if (isComp2nd(uv))
                maybe = true;
            else if (compat && S_compat_differs(uv))
                return false;
        }
        prevcc = cc;
        return true;
    });
}

/* The class of the character at s (of e - s bytes). */
static U8 S_class_at(const U8* s, const U8* e) {
    STRLEN l;
    return getCombinClass(Vesk_utf8n_to_uvuni(s, e - s, &l, 0));
}

// Tests mark order as if each character were decomposed, without building the text: the first
// class of its mapping is compared with the last class of the one before. In 00C5 0323 the mapping
// 0041 030A ends in class 230, and 0323 has 220, so the answer is NO.
static SV* S_check_fcd(SV* src, bool fcc) {
    U8 prevcc = 0;
    return S_quick_check(src, "checkFCD or -FCC", [&](UV uv, bool& maybe) {
        U8 curcc, lastcc;
        if (const char* const canon = dec_canonical(uv)) {
            const U8* const cs = (const U8*)canon;
            const U8* const ce = cs + strlen(canon);
            // Steps back from the end of the mapping to its last character. An empty mapping would
            // land before its start, which the next test catches.
            const U8* const last = Vesk_utf8_hop(ce, -1);
            if (last < cs)
                Vesk_croak("panic (Unicode::Normalize): hopping before start");
            curcc = S_class_at(cs, ce);
            lastcc = S_class_at(last, ce);
        } else {
            curcc = lastcc = getCombinClass(uv);
        }
        if (curcc && prevcc > curcc)
            return false;
        // The composed variant also rejects characters that composition does not yield, and is
        // unsure about those that may merge with what precedes them.
        if (fcc) {
            if (S_comp_ex(uv))
                return false;
            if (isComp2nd(uv))
                maybe = true;
        }
        // The last class, not the first, is what the next character's marks would have to be
        // sorted against.
        prevcc = lastcc;
        return true;
    });
}

#define UNF_CHECK(name, fn, flag)                                          \
    XS(XS_Unicode__Normalize_##name) {                                     \
        dXSARGS;                                                           \
        S_return(ax, fn(S_src(cv, ax, items), flag));                      \
    }
UNF_CHECK(checkNFD, S_check_d, false)
UNF_CHECK(checkNFKD, S_check_d, true)
UNF_CHECK(checkNFC, S_check_c, false)
UNF_CHECK(checkNFKC, S_check_c, true)
UNF_CHECK(checkFCD, S_check_fcd, false)
UNF_CHECK(checkFCC, S_check_fcd, true)
#undef UNF_CHECK

XS(XS_Unicode__Normalize_getCombinClass) {
    dXSARGS;
    S_return(ax, Vesk_sv_2mortal(Vesk_newSVuv(getCombinClass(S_uv_arg(cv, ax, items)))));
}

// `expr` is expanded inside the generated function and refers to its local `uv`, so uses must
// spell that name.
#define UNF_PREDICATE(name, expr)                        \
    XS(XS_Unicode__Normalize_##name) {                   \
        dXSARGS;                                         \
        const UV uv = S_uv_arg(cv, ax, items);           \
        S_return(ax, S_bool(expr));                      \
    }
UNF_PREDICATE(isExclusion, isExclusion(uv))
UNF_PREDICATE(isSingleton, isSingleton(uv))
UNF_PREDICATE(isNonStDecomp, isNonStDecomp(uv))
UNF_PREDICATE(isComp2nd, isComp2nd(uv))
UNF_PREDICATE(isNFD_NO, S_is_hangul(uv) || dec_canonical(uv))
UNF_PREDICATE(isNFKD_NO, S_is_hangul(uv) || dec_compat(uv))
UNF_PREDICATE(isComp_Ex, S_comp_ex(uv))
UNF_PREDICATE(isNFKC_NO, S_comp_ex(uv) || S_compat_differs(uv))
#undef UNF_PREDICATE

XS(XS_Unicode__Normalize_getComposite) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "uv, uv2");
    // This answers from the pair lookup alone, without the exclusion test that compose applies, so
    // a script may get a composite that compose would not make.
    const UV comp = composite_uv(S_uv(ST(0)), S_uv(ST(1)));
    S_return(ax, comp ? Vesk_sv_2mortal(Vesk_newSVuv(comp)) : &VK_sv_undef);
}

// Syllables are built in a stack buffer and copied into the new scalar; other characters come from
// the tables, and undef is returned for one without a mapping.
static SV* S_get_decomp(CV* cv, I32 ax, I32 items, bool compat) {
    const UV uv = S_uv_arg(cv, ax, items);
    if (S_is_hangul(uv)) {
        U8 buf[HANGUL_DECOMP_MAX + 1];
        U8* const end = pv_cat_decompHangul(buf, uv);
        SV* const dst = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)buf, end - buf));
        SvUTF8_on(dst);
        return dst;
    }
    const char* const r = compat ? dec_compat(uv) : dec_canonical(uv);
    if (!r)
        return &VK_sv_undef;
    // A length of 0 asks for the length to be measured up to the NUL.
    SV* const dst = Vesk_sv_2mortal(Vesk_newSVpv(r, 0));
    SvUTF8_on(dst);
    return dst;
}
XS(XS_Unicode__Normalize_getCanon) { dXSARGS; S_return(ax, S_get_decomp(cv, ax, items, false)); }
XS(XS_Unicode__Normalize_getCompat) { dXSARGS; S_return(ax, S_get_decomp(cv, ax, items, true)); }

// Cuts the text before its last character of class 0, so the tail is the part that following text
// could still combine with: 0061 0062 0301 splits into 0061 and 0062 0301. Without a starter the
// head is empty and the tail is everything; empty text gives two empty strings.
XS(XS_Unicode__Normalize_splitOnLastStarter) {
    dXSARGS;
    STRLEN len;
    const U8* const s = sv_2pvunicode(S_src(cv, ax, items), &len);
    const U8* const e = s + len;
    const U8* p = e;
    while (s < p) {
        /* One character back, never reading before the text: malformed
         * text (continuation bytes without a lead) stops at its start. */
        do
            p--;
        while (s < p && UTF8_IS_CONTINUATION(*p));
        STRLEN l;
        // p stays on the starter when the loop breaks, which puts the starter into the tail.
        if (getCombinClass(Vesk_utf8n_to_uvuni(p, e - p, &l, UTF8_OK_SURROGATE | UTF8_OK_FFFF)) == 0)
            break;
    }
    SV* const head = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)s, p - s));
    SV* const tail = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)p, e - p));
    SvUTF8_on(head);
    SvUTF8_on(tail);
    ST(0) = head;
    ST(1) = tail;
    XSRETURN(2);
}

/* isComp2nd's aliases and isComp_Ex's share the bodies above. */
static const xs_function S_functions[] = {
    {"Unicode::Normalize::decompose", XS_Unicode__Normalize_decompose, "$;$"},
    {"Unicode::Normalize::reorder", XS_Unicode__Normalize_reorder, "$"},
    {"Unicode::Normalize::compose", XS_Unicode__Normalize_compose, "$"},
    {"Unicode::Normalize::composeContiguous", XS_Unicode__Normalize_composeContiguous, "$"},
    {"Unicode::Normalize::NFD", XS_Unicode__Normalize_NFD, "$"},
    {"Unicode::Normalize::NFKD", XS_Unicode__Normalize_NFKD, "$"},
    {"Unicode::Normalize::NFC", XS_Unicode__Normalize_NFC, "$"},
    {"Unicode::Normalize::NFKC", XS_Unicode__Normalize_NFKC, "$"},
    {"Unicode::Normalize::FCC", XS_Unicode__Normalize_FCC, "$"},
    {"Unicode::Normalize::checkNFD", XS_Unicode__Normalize_checkNFD, "$"},
    {"Unicode::Normalize::checkNFKD", XS_Unicode__Normalize_checkNFKD, "$"},
    {"Unicode::Normalize::checkNFC", XS_Unicode__Normalize_checkNFC, "$"},
    {"Unicode::Normalize::checkNFKC", XS_Unicode__Normalize_checkNFKC, "$"},
    {"Unicode::Normalize::checkFCD", XS_Unicode__Normalize_checkFCD, "$"},
    {"Unicode::Normalize::checkFCC", XS_Unicode__Normalize_checkFCC, "$"},
    {"Unicode::Normalize::getCombinClass", XS_Unicode__Normalize_getCombinClass, "$"},
    {"Unicode::Normalize::isExclusion", XS_Unicode__Normalize_isExclusion, "$"},
    {"Unicode::Normalize::isSingleton", XS_Unicode__Normalize_isSingleton, "$"},
    {"Unicode::Normalize::isNonStDecomp", XS_Unicode__Normalize_isNonStDecomp, "$"},
    {"Unicode::Normalize::isComp2nd", XS_Unicode__Normalize_isComp2nd, "$"},
    {"Unicode::Normalize::isNFC_MAYBE", XS_Unicode__Normalize_isComp2nd, "$"},
    {"Unicode::Normalize::isNFKC_MAYBE", XS_Unicode__Normalize_isComp2nd, "$"},
    {"Unicode::Normalize::isNFD_NO", XS_Unicode__Normalize_isNFD_NO, "$"},
    {"Unicode::Normalize::isNFKD_NO", XS_Unicode__Normalize_isNFKD_NO, "$"},
    {"Unicode::Normalize::isComp_Ex", XS_Unicode__Normalize_isComp_Ex, "$"},
    {"Unicode::Normalize::isNFC_NO", XS_Unicode__Normalize_isComp_Ex, "$"},
    {"Unicode::Normalize::isNFKC_NO", XS_Unicode__Normalize_isNFKC_NO, "$"},
    {"Unicode::Normalize::getComposite", XS_Unicode__Normalize_getComposite, "$$"},
    {"Unicode::Normalize::getCanon", XS_Unicode__Normalize_getCanon, "$"},
    {"Unicode::Normalize::getCompat", XS_Unicode__Normalize_getCompat, "$"},
    {"Unicode::Normalize::splitOnLastStarter", XS_Unicode__Normalize_splitOnLastStarter, nullptr},
    {nullptr, nullptr, nullptr},
};

// C linkage keeps the symbol name plain, so that the loader can find it by the module's name. The
// version check comes before the registration, so a mismatch that dies leaves no functions
// installed.
extern "C" VK_EXPORT void boot_Unicode__Normalize(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, SOURCE_FILE);
    Vesk_xs_boot_epilog(ax);
}

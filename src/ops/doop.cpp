/* doop.cpp: the workers behind string ops that are too large to sit in
 * their op bodies: transliteration first.
 *
 * Workers take their values from the op body and never touch the argument
 * stack; the body owns the stack discipline. */
#include "vesk.h"

#include <cstring>

/* ====================================================================== */
/* Transliteration                                                        */
/* ====================================================================== */
/* A transliteration op holds a byte table (no UTF-8 list) or a character
 * map (swash). Byte strings are changed in place with one table lookup
 * per byte; a new buffer is made only when a replacement may be longer
 * than what it replaces (OPpTRANS_GROWS) or a byte string must become
 * UTF-8 first. An engine that works in place never writes ahead of what
 * it has read, which is what OPpTRANS_GROWS being clear guarantees. */

/* Warnings category of malformed UTF-8: with it enabled the engines decode
 * strictly, else they accept any well-shaped sequence quietly. */
static constexpr U32 TR_WARN_UTF8_CAT = 44;
static constexpr U32 TR_DECODE_LENIENT =
    UTF8_OK_EMPTY | UTF8_OK_FE_FF | UTF8_OK_SURROGATE | UTF8_OK_FFFF;
/* The map's "not in the search list" value when its hash has none. */
static constexpr UV TR_NONE_DEFAULT = 0x7FFFFFFF;
/* No character has this value: the squash comparison starts from it. */
static constexpr UV TR_NO_PREVIOUS = 0xFEEDFACE;
/* Byte-table entries and the extended part of a complemented table. */
static constexpr short TR_KEEP = -1;   /* -2: the byte is deleted */
static constexpr UV TR_BYTE_LIMIT = 0x100;
static constexpr size_t TR_EXTRA_COUNT = 256;

static inline U32 S_tr_decode_flags() {
    return Vesk_ckwarn(TR_WARN_UTF8_CAT) ? 0 : TR_DECODE_LENIENT;
}

/* One character of a UTF-8 string, never stepping by zero or past the end. */
static inline UV S_tr_decode(const U8* s, const U8* send, STRLEN* ulen, U32 flags) {
    const UV c = Vesk_utf8n_to_uvuni(s, (STRLEN)(send - s), ulen, flags);
    if (*ulen == 0 || *ulen == (STRLEN)-1 || *ulen > (STRLEN)(send - s))
        *ulen = 1;
    return c;
}

/* The step over one character of a UTF-8 string, bounded by its end. */
static inline STRLEN S_tr_skip(const U8* s, const U8* send) {
    const STRLEN n = UTF8SKIP(s);
    return n <= (STRLEN)(send - s) ? n : (STRLEN)(send - s);
}

/* The output of a UTF-8 engine replaces the string: a new buffer is set
 * into the value, an in-place result is cut to its new length. */
static void S_tr_finish_utf8(SV* sv, U8* dstart, U8* d, bool fresh) {
    if (fresh) {
        Vesk_sv_setpvn(sv, (const char*)dstart, (STRLEN)(d - dstart));
        Safefree(dstart);
    } else {
        *d = '\0';
        SvCUR_set(sv, (STRLEN)(d - dstart));
    }
}

static const short* S_tr_table(int line, const char* engine) {
    const short* const tbl = (const short*)cPVOPx(VK_op)->pv;
    if (!tbl)
        Vesk_croak("panic: %s line %d", engine, line);
    return tbl;
}

static I32 S_do_trans_simple(SV* const sv) {
    STRLEN len;
    U8* s = (U8*)SvPV_nomg(sv, len);
    U8* const send = s + len;
    const short* const tbl = S_tr_table(__LINE__, "do_trans_simple");
    I32 matches = 0;
    if (!SvUTF8(sv)) {
        /* branch-free: a byte outside the search list writes itself back */
        for (; s < send; s++) {
            const short ch = tbl[*s];
            const bool hit = ch >= 0;
            matches += hit;
            *s = hit ? (U8)ch : *s;
        }
        SvSETMAGIC(sv);
        return matches;
    }
    const bool grows = VK_op->private_ & OPpTRANS_GROWS;
    const U32 flags = S_tr_decode_flags();
    U8* d;
    if (grows)
        Newx(d, Vesk_mem_size(len, 2) + 1, U8);
    else
        d = s;
    U8* const dstart = d;
    while (s < send) {
        STRLEN ulen;
        const UV c = S_tr_decode(s, send, &ulen, flags);
        short ch;
        if (c < TR_BYTE_LIMIT && (ch = tbl[c]) >= 0) {
            matches++;
            d = Vesk_uvuni_to_utf8_flags(d, (UV)ch, 0);
        } else {
            memmove(d, s, ulen);
            d += ulen;
        }
        s += ulen;
    }
    S_tr_finish_utf8(sv, dstart, d, grows);
    SvUTF8_on(sv);
    SvSETMAGIC(sv);
    return matches;
}

static I32 S_do_trans_count(SV* const sv) {
    STRLEN len;
    const U8* s = (const U8*)SvPV_nomg(sv, len);
    const U8* const send = s + len;
    const short* const tbl = S_tr_table(__LINE__, "do_trans_count");
    I32 matches = 0;
    if (!SvUTF8(sv)) {
        for (; s < send; s++)
            if (tbl[*s] >= 0)
                matches++;
        return matches;
    }
    const bool complement = VK_op->private_ & OPpTRANS_COMPLEMENT;
    const U32 flags = S_tr_decode_flags();
    while (s < send) {
        STRLEN ulen;
        const UV c = S_tr_decode(s, send, &ulen, flags);
        if (c < TR_BYTE_LIMIT) {
            if (tbl[c] >= 0)
                matches++;
        } else if (complement) {
            matches++;
        }
        s += ulen;
    }
    return matches;
}

/* The replacement of a character above 255 under a complement without /d:
 * the leftovers after entry 256 in order, then the last of them; with no
 * leftovers the character stays itself. */
static inline UV S_tr_extended(const short* tbl, UV comp) {
    const UV rlen = (UV)tbl[TR_EXTRA_COUNT];
    if (rlen == 0)
        return comp;
    if (comp - TR_BYTE_LIMIT < rlen)
        return (UV)(U16)tbl[comp + 1];
    return (UV)(U16)tbl[TR_EXTRA_COUNT + rlen];
}

static I32 S_do_trans_complex(SV* const sv) {
    STRLEN len;
    U8* s = (U8*)SvPV_nomg(sv, len);
    U8* const send = s + len;
    const short* const tbl = S_tr_table(__LINE__, "do_trans_complex");
    const bool squash = VK_op->private_ & OPpTRANS_SQUASH;
    I32 matches = 0;
    if (!SvUTF8(sv)) {
        U8* d = s;
        U8* const dstart = d;
        /* the position of the last byte a replacement wrote */
        const U8* p = nullptr;
        for (; s < send; s++) {
            const short ch = tbl[*s];
            if (ch >= 0) {
                matches++;
                if (squash && p && p == d - 1 && *p == (U8)ch)
                    continue;
                *d = (U8)ch;
                p = d++;
            } else if (ch == TR_KEEP) {
                *d++ = *s;
            } else {
                matches++;
            }
        }
        *d = '\0';
        SvCUR_set(sv, (STRLEN)(d - dstart));
        SvSETMAGIC(sv);
        return matches;
    }
    const bool complement = VK_op->private_ & OPpTRANS_COMPLEMENT;
    const bool grows = VK_op->private_ & OPpTRANS_GROWS;
    const bool del = VK_op->private_ & OPpTRANS_DELETE;
    const U32 flags = S_tr_decode_flags();
    U8* d;
    if (grows)
        Newx(d, Vesk_mem_size(len, 2) + 1, U8);
    else
        d = s;
    U8* const dstart = d;
    UV prev = TR_NO_PREVIOUS;
    while (s < send) {
        STRLEN ulen;
        const UV comp = S_tr_decode(s, send, &ulen, flags);
        bool replaced = false;
        UV to = 0;
        if (comp >= TR_BYTE_LIMIT) {
            if (complement) {
                matches++;
                if (!del) {
                    replaced = true;
                    to = S_tr_extended(tbl, comp);
                }
            } else {
                memmove(d, s, ulen);
                d += ulen;
            }
        } else {
            const short ch = tbl[comp];
            if (ch >= 0) {
                matches++;
                replaced = true;
                to = (UV)ch;
            } else if (ch == TR_KEEP) {
                memmove(d, s, ulen);
                d += ulen;
            } else {
                matches++;
            }
        }
        s += ulen;
        if (!replaced) {
            prev = TR_NO_PREVIOUS;
            continue;
        }
        if (squash && to == prev)
            continue;
        d = Vesk_uvuni_to_utf8_flags(d, to, 0);
        prev = to;
    }
    S_tr_finish_utf8(sv, dstart, d, grows);
    SvUTF8_on(sv);
    SvSETMAGIC(sv);
    return matches;
}

/* What the character-map engines share: the map, its NONE and FINAL, and
 * the source as UTF-8 (a byte string with high bytes is converted first,
 * into a buffer the engine frees). */
namespace {
struct tr_map_src {
    SV* rv;
    UV none;
    UV final;
    bool havefinal;
    U8* s;
    STRLEN len;
    U8* converted; /* null when the source is the value's own buffer */
};
}  // namespace

static void S_tr_map_source(SV* sv, tr_map_src* m) {
    m->rv = cSVOPx(VK_op)->sv;
    HV* const hv = (HV*)SvRV(m->rv);
    SV** svp = hv_fetch(hv, "NONE", 4, 0);
    m->none = svp ? SvUV(*svp) : TR_NONE_DEFAULT;
    svp = hv_fetch(hv, "FINAL", 5, 0);
    m->havefinal = svp != nullptr;
    m->final = svp ? SvUV(*svp) : 0;
    m->s = (U8*)SvPV_nomg(sv, m->len);
    m->converted = nullptr;
    if (!SvUTF8(sv) && !Vesk_is_ascii_string(m->s, m->len)) {
        m->converted = Vesk_bytes_to_utf8(m->s, &m->len);
        m->s = m->converted;
    }
}

/* Output of the map engines: a new buffer of three times the source plus
 * one character of room with OPpTRANS_GROWS, else the source itself. */
namespace {
struct tr_map_out {
    U8* dstart;
    U8* d;
    U8* dend;
    bool fresh;
};
}  // namespace

static void S_tr_map_out(const tr_map_src& m, tr_map_out* o) {
    o->fresh = VK_op->private_ & OPpTRANS_GROWS;
    if (o->fresh) {
        const STRLEN room = Vesk_mem_size(m.len, 3);
        Newx(o->dstart, room + UTF8_MAXBYTES, U8);
        o->dend = o->dstart + room;
    } else {
        o->dstart = m.s;
        o->dend = m.s + m.len;
    }
    o->d = o->dstart;
}

/* Room for one more character; a buffer that may not grow is a broken
 * table (it claimed no replacement is longer than its source). */
static void S_tr_map_room(tr_map_out* o, STRLEN srclen, int line, const char* engine) {
    if (o->d <= o->dend)
        return;
    if (!o->fresh)
        Vesk_croak("panic: %s line %d", engine, line);
    const STRLEN used = (STRLEN)(o->d - o->dstart);
    const STRLEN nlen = (STRLEN)(o->dend - o->dstart) + srclen + UTF8_MAXBYTES;
    Renew(o->dstart, nlen + UTF8_MAXBYTES, U8);
    o->d = o->dstart + used;
    o->dend = o->dstart + nlen;
}

static void S_tr_map_finish(SV* sv, const tr_map_src& m, const tr_map_out& o) {
    if (o.fresh || m.converted) {
        Vesk_sv_setpvn(sv, (const char*)o.dstart, (STRLEN)(o.d - o.dstart));
        Safefree(o.dstart);
        if (o.fresh && m.converted)
            Safefree(m.converted);
    } else {
        *o.d = '\0';
        SvCUR_set(sv, (STRLEN)(o.d - o.dstart));
    }
}

static I32 S_do_trans_simple_utf8(SV* const sv) {
    tr_map_src m;
    S_tr_map_source(sv, &m);
    tr_map_out o;
    S_tr_map_out(m, &o);
    const UV extra = m.none + 1;
    I32 matches = 0;
    const U8* s = m.s;
    const U8* const send = m.s + m.len;
    while (s < send) {
        const UV uv = Vesk_swash_fetch(m.rv, s, true);
        const STRLEN n = S_tr_skip(s, send);
        if (uv < m.none) {
            matches++;
            o.d = Vesk_uvuni_to_utf8_flags(o.d, uv, 0);
        } else if (uv == m.none) {
            memmove(o.d, s, n);
            o.d += n;
        } else if (uv == extra) {
            matches++;
            o.d = Vesk_uvuni_to_utf8_flags(o.d, m.final, 0);
        }
        s += n;
        S_tr_map_room(&o, m.len, __LINE__, "do_trans_simple_utf8");
    }
    S_tr_map_finish(sv, m, o);
    SvSETMAGIC(sv);
    SvUTF8_on(sv);
    return matches;
}

static I32 S_do_trans_count_utf8(SV* const sv) {
    SV* const rv = cSVOPx(VK_op)->sv;
    SV** const svp = hv_fetch((HV*)SvRV(rv), "NONE", 4, 0);
    const UV none = svp ? SvUV(*svp) : TR_NONE_DEFAULT;
    const UV extra = none + 1;
    STRLEN len;
    const U8* s = (const U8*)SvPV_nomg(sv, len);
    U8* converted = nullptr;
    if (!SvUTF8(sv) && !Vesk_is_ascii_string(s, len))
        s = converted = Vesk_bytes_to_utf8(s, &len);
    const U8* const send = s + len;
    I32 matches = 0;
    while (s < send) {
        const UV uv = Vesk_swash_fetch(rv, s, true);
        if (uv < none || uv == extra)
            matches++;
        s += S_tr_skip(s, send);
    }
    Safefree(converted);
    return matches;
}

static I32 S_do_trans_complex_utf8(SV* const sv) {
    tr_map_src m;
    S_tr_map_source(sv, &m);
    tr_map_out o;
    S_tr_map_out(m, &o);
    const bool squash = VK_op->private_ & OPpTRANS_SQUASH;
    const bool del = VK_op->private_ & OPpTRANS_DELETE;
    const U32 flags = S_tr_decode_flags();
    const UV extra = m.none + 1;
    I32 matches = 0;
    UV prev = TR_NO_PREVIOUS;
    const U8* s = m.s;
    const U8* const send = m.s + m.len;
    while (s < send) {
        const UV uv = Vesk_swash_fetch(m.rv, s, true);
        S_tr_map_room(&o, m.len, __LINE__, "do_trans_complex_utf8");
        const STRLEN n = S_tr_skip(s, send);
        if (uv < m.none) {
            matches++;
            if (!squash || uv != prev)
                o.d = Vesk_uvuni_to_utf8_flags(o.d, uv, 0);
            prev = uv;
        } else if (uv == m.none) {
            memmove(o.d, s, n);
            o.d += n;
            prev = TR_NO_PREVIOUS;
        } else if (uv == extra && !del) {
            matches++;
            if (!squash) {
                o.d = Vesk_uvuni_to_utf8_flags(o.d, m.final, 0);
            } else if (m.havefinal) {
                if (m.final != prev)
                    o.d = Vesk_uvuni_to_utf8_flags(o.d, m.final, 0);
                prev = m.final;
            } else {
                /* searched, no replacement at all: the character itself */
                STRLEN ulen;
                const UV c = S_tr_decode(s, send, &ulen, flags);
                if (c != prev) {
                    memmove(o.d, s, ulen);
                    o.d += ulen;
                }
                prev = c;
                s += ulen;
                continue;
            }
        } else {
            matches++;
        }
        s += n;
    }
    S_tr_map_finish(sv, m, o);
    SvUTF8_on(sv);
    SvSETMAGIC(sv);
    return matches;
}

VESK_EXTERN_C_BEGIN
I32 Vesk_do_trans(SV* sv) {
    const U8 priv = VK_op->private_;
    const bool hasutf = priv & (OPpTRANS_FROM_UTF | OPpTRANS_TO_UTF);
    const bool identical = priv & OPpTRANS_IDENTICAL;
    if (SvREADONLY(sv) && !identical) {
        if (SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        if (SvREADONLY(sv))
            Vesk_croak("%s", VK_no_modify);
    }
    STRLEN len;
    (void)SvPV_const(sv, len);
    if (!len)
        return 0;
    if (!identical) {
        if (!SvPOKp(sv))
            (void)SvPV_force_nomg(sv, len);
        (void)SvPOK_only_UTF8(sv);
    }
    switch (priv & (OPpTRANS_IDENTICAL | OPpTRANS_SQUASH | OPpTRANS_DELETE | OPpTRANS_COMPLEMENT)) {
    case 0:
        return hasutf ? S_do_trans_simple_utf8(sv) : S_do_trans_simple(sv);
    case OPpTRANS_IDENTICAL:
    case OPpTRANS_IDENTICAL | OPpTRANS_COMPLEMENT:
        return hasutf ? S_do_trans_count_utf8(sv) : S_do_trans_count(sv);
    default:
        return hasutf ? S_do_trans_complex_utf8(sv) : S_do_trans_complex(sv);
    }
}

/* The operand is the value bound with =~, else the lexical the op was
 * given, else $_; the result is a new integer, never the operand. */
OP* Vesk_pp_trans(void) {
    dSP;
    SV* sv;
    if (VK_op->flags & OPf_STACKED) {
        sv = POPs;
    } else if (VK_op->private_ & OPpTARGET_MY) {
        sv = PAD_SV(VK_op->targ);
    } else {
        sv = GvSVn(VK_defgv);
        EXTEND(sp, 1);
    }
    PUTBACK;
    const I32 matches = Vesk_do_trans(sv);
    SPAGAIN;
    SV* const targ = Vesk_sv_newmortal();
    Vesk_sv_setiv_mg(targ, (IV)matches);
    PUSHs(targ);
    RETURN;
}
VESK_EXTERN_C_END

/* ====================================================================== */
/* Bit vectors                                                            */
/* ====================================================================== */
/* A string read as a vector of equal fields of `size` bits. Fields below
 * 8 bits fill each byte from its least significant bit up; fields of 8
 * bits and more start on byte offset * (size / 8) and are big-endian.
 * Offsets and widths arrive as 32-bit signed numbers; every byte position
 * derived from them is computed in 64 bits, so none can wrap. */

/* Warning category of non-portable constructs (64-bit fields). */
static constexpr U32 VEC_WARN_PORTABLE = 17;
/* The widest field the engines read or write; wider powers of two read
 * as 0 and store nothing. */
static constexpr I32 VEC_MAX_BITS = 64;
/* String fetch of vec's operand: get-magic, read-only use. */
static constexpr I32 VEC_FETCH = SV_OPT_GMAGIC | SV_OPT_CONST_RETURN;

struct vec_field {
    U64 byte;    /* first byte of the field */
    unsigned bit; /* bit position inside that byte (fields below 8 bits) */
    U64 needed;  /* string length that holds the whole field */
};

static inline bool S_vec_size_ok(I32 size) { return size >= 1 && (size & (size - 1)) == 0; }

static vec_field S_vec_field(I32 offset, I32 size) {
    vec_field f;
    if (size < 8) {
        f.byte = (U64)offset / (U64)(8 / size);
        f.bit = (unsigned)(((offset % 8) * size) % 8);
    } else {
        f.byte = (U64)offset * (U64)(size / 8);
        f.bit = 0;
    }
    f.needed = f.byte + ((U64)f.bit + (U64)size + 7) / 8;
    return f;
}

static void S_vec_warn_wide(void) {
    Vesk_ck_warner(VEC_WARN_PORTABLE, "Bit vector size > 32 non-portable");
}

UV Vesk_do_vecget(SV* sv, I32 offset, I32 size) {
    STRLEN srclen;
    const U8* s = (const U8*)(SvPOK(sv) ? (srclen = SvCUR(sv), SvPVX(sv))
                                         : Vesk_sv_2pv_flags(sv, &srclen, VEC_FETCH));
    if (offset < 0)
        return 0;
    if (!S_vec_size_ok(size))
        Vesk_croak("Illegal number of bits in vec");
    if (SvUTF8(sv)) {
        /* Characters above 0xFF keep the string UTF-8: its encoded bytes
         * are the vector then. */
        (void)Vesk_sv_utf8_downgrade(sv, true);
        s = (const U8*)SvPV_flags_const(sv, srclen, 0);
    }
    if (size > VEC_MAX_BITS)
        return 0;
    if (size == VEC_MAX_BITS)
        S_vec_warn_wide();
    const vec_field f = S_vec_field(offset, size);
    if (size < 8) {
        if (f.needed > srclen)
            return 0;
        return (UV)((s[f.byte] >> f.bit) & ((1u << size) - 1));
    }
    /* Bytes past the end of the string count as 0; the ones present are
     * the most significant. */
    const unsigned nbytes = (unsigned)(size / 8);
    UV value = 0;
    for (unsigned i = 0; i < nbytes; i++) {
        const U64 at = f.byte + i;
        value = (value << 8) | (at < srclen ? s[at] : 0);
    }
    return value;
}

void Vesk_do_vecset(SV* sv) {
    SV* const targ = LvTARG(sv);
    if (!targ)
        return;
    STRLEN targlen;
    (void)Vesk_sv_pvn_force_flags(targ, &targlen, SV_OPT_GMAGIC);
    if (SvUTF8(targ))
        (void)Vesk_sv_utf8_downgrade(targ, true);
    SvPOK_only(targ);
    targlen = SvCUR(targ);
    const UV lval = SvIOK(sv) ? SvUVX(sv) : Vesk_sv_2uv_flags(sv, SV_OPT_GMAGIC);
    const I32 offset = (I32)LvTARGOFF(sv);
    const I32 size = (I32)LvTARGLEN(sv);
    if (offset < 0)
        Vesk_croak("Negative offset to vec in lvalue context");
    if (!S_vec_size_ok(size))
        Vesk_croak("Illegal number of bits in vec");
    const vec_field f = S_vec_field(offset, size);
    U8* s = (U8*)SvPVX(targ);
    if (f.needed > targlen) {
        if (f.needed >= (U64)(~(STRLEN)0))
            Vesk_croak("panic: memory wrap");
        s = (U8*)SvGROW(targ, (STRLEN)f.needed + 1);
        memset(s + targlen, 0, (size_t)(f.needed + 1 - targlen));
        SvCUR_set(targ, (STRLEN)f.needed);
    }
    if (size < 8) {
        const unsigned mask = (1u << size) - 1;
        s[f.byte] = (U8)((s[f.byte] & ~(mask << f.bit)) | ((lval & mask) << f.bit));
    } else if (size <= VEC_MAX_BITS) {
        if (size == VEC_MAX_BITS)
            S_vec_warn_wide();
        const unsigned nbytes = (unsigned)(size / 8);
        for (unsigned i = 0; i < nbytes; i++)
            s[f.byte + i] = (U8)(lval >> (8 * (nbytes - 1 - i)));
    }
    SvSETMAGIC(targ);
}

/* encode.h: compiled encoding tables, the walker that converts through
 * them, and the routine that hands a table to the script-level registry.
 *
 * A table is static data: two trees of pages, one turning the encoding's
 * bytes into UTF-8 (decode), one turning UTF-8 into its bytes (encode).
 * The framework library and the seven table libraries are built apart but
 * share these records, so their layout (fields in this order, natural
 * alignment) is fixed. A page is an array of entries sorted by last_byte,
 * the last one ending at 0xFF; a byte below its entry's first_byte, or on
 * an entry with in_left 0, has no mapping. Nothing but the walker reads
 * the pages, and nothing ever writes them. */
#pragma once
#include "extsupport.h"
#include <cstring>

struct encoding_page {
    const U8*            out_bytes;  /* output of first_byte; null: none */
    const encoding_page* next_page;  /* where the walk goes on */
    U8 first_byte;
    U8 last_byte;
    U8 out_length;                   /* output bytes per matched input byte */
    U8 in_left;                      /* bytes of the character still to come,
                                        this one included; 0: no mapping;
                                        bit 0x80: approximate */
};

struct encoding_table {
    const encoding_page* decode_root;
    const encoding_page* encode_root;
    const U8*            rep_bytes;   /* written for an unmappable character */
    I32                  rep_length;
    U8                   min_char_bytes;
    U8                   max_char_bytes;
    const char*          names[2];    /* the name, then null */
};

static_assert(sizeof(encoding_page) == 24, "a page entry is two pointers and four bytes");
static_assert(sizeof(encoding_table) == 48, "the table record is shared between libraries");

/* in_left: the count of bytes still to come, and the approximate bit. */
constexpr U8 ENCODE_IN_LEFT = 0x7F;
constexpr U8 ENCODE_APPROX_BIT = 0x80;

/* Result codes of do_encode. */
constexpr int CONVERT_DONE = 0;
constexpr int CONVERT_DST_FULL = 1;
constexpr int CONVERT_PARTIAL = 2;
constexpr int CONVERT_NO_MAP = 3;
constexpr int CONVERT_APPROX = 4;
constexpr int CONVERT_TERM_FOUND = 5;

/* Walks `src` through the tree whose root page is `root`. On return *slen
 * holds the bytes consumed (always up to a character boundary, or just
 * past the terminator) and *dout the bytes produced; `dst` may be null to
 * count the output only. Never writes more than dlen bytes. */
int do_encode(const encoding_page* root, const U8* src, STRLEN* slen, U8* dst, STRLEN dlen,
              STRLEN* dout, int approx, const U8* term, STRLEN tlen);

/* do_encode's contract, sped up for the characters a table converts in
 * one step from its root (a byte of a byte table, a character of up to
 * three UTF-8 bytes that encodes to one or two bytes): those go through
 * direct lookups built once from the table's own pages (ASCII and
 * Latin-1 text, also in a table that orders the Latin-1 repertoire its
 * own way, a vector at a time), everything else one character at a time
 * through the walker, so results, codes and counts are the walker's. */
int do_convert(const encoding_page* root, const U8* src, STRLEN* slen, U8* dst, STRLEN dlen,
               STRLEN* dout, int approx, const U8* term, STRLEN tlen);

/* The exact output of do_convert over all of `src` through `root`, when
 * a table converts every byte to a known length (Latin-1 decoding, whose
 * high bytes become two); 0 when it does not. */
STRLEN do_convert_size(const encoding_page* root, const U8* src, STRLEN len);

/* The mark a registered table's object carries: ext magic on the integer
 * it refers to, holding the table's address. Scripts cannot attach it, so
 * an object blessed by hand is refused instead of dereferenced. */
constexpr U16 ENCODE_XS_MAGIC_TAG = 0x4558;

/* Wraps a table in an Encode::XS object and calls Encode::define_encoding
 * with it and the table's names; the registry keeps the object. Each
 * library compiles its own copy, so none depends on another's symbols. */
static inline void Encode_XSEncoding(const encoding_table* enc) {
    SV* const iv = Vesk_newSViv((IV)enc);
    MAGIC* const mg = Vesk_sv_magicext(iv, nullptr, '~', nullptr, (const char*)enc, 0);
    mg->mg_private = ENCODE_XS_MAGIC_TAG;
    SV* const obj = Vesk_sv_bless(Vesk_newRV_noinc(iv), Vesk_gv_stashpv("Encode::XS", GVFETCH_ADD));
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(sp);
    XPUSHs(obj);
    for (const char* const* name = enc->names; *name; name++)
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpv(*name, 0)));
    PUTBACK;
    Vesk_call_pv("Encode::define_encoding", G_DISCARD);
    FREETMPS;
    LEAVE;
    SvREFCNT_dec(obj);
}

/* Cuts a conversion's source down to its `rest` bytes from `from` on,
 * moved to the start of its buffer (the UTF-8 flag stays as it is). The
 * source is then a string only: a number it also held was the whole
 * string's. */
static inline void Encode_keep_rest(SV* src, const U8* from, STRLEN rest) {
    if (SvREADONLY(src))
        Vesk_croak("%s", VK_no_modify);
    char* const start = SvPVX(src);
    if (SvPOKp(src) && (const char*)from >= start && (const char*)from + rest <= start + SvCUR(src)) {
        if (rest && (const char*)from != start)
            memmove(start, from, rest);
        SvCUR_set(src, rest);
        start[rest] = '\0';
        const bool utf8 = SvUTF8(src);
        SvPOK_only(src);
        if (utf8)
            SvUTF8_on(src);
        return;
    }
    const bool utf8 = SvUTF8(src);
    SV* const copy = Vesk_newSVpvn((const char*)from, rest);
    Vesk_sv_setsv_flags(src, copy, 0);
    SvREFCNT_dec(copy);
    if (utf8)
        SvUTF8_on(src);
}

/* The boot of a table library: version check, every table registered in
 * order, UNITCHECK blocks. */
static inline void Encode_boot_tables(I32 ax, I32 items, const char* version,
                                      const encoding_table* const* tables) {
    Vesk_xs_version_bootcheck(ax, items, version);
    for (; *tables; tables++)
        Encode_XSEncoding(*tables);
    Vesk_xs_boot_epilog(ax);
}

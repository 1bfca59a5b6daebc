/* utf8.h: the UTF-8 codec, character classes, case mapping and swashes.
 *
 * A string flagged UTF-8 holds characters in an extended UTF-8: the usual
 * one- to four-byte forms, the old five- and six-byte forms (up to
 * 0x7FFFFFFF), a seven-byte form led by 0xFE (below 2^36) and a
 * thirteen-byte form led by 0xFF, so that every 64-bit unsigned integer is
 * one character. Everything here works on byte pointers and lengths and
 * keeps no state, except the swash caches, which only ever grow. */
#pragma once

/* ====================================================================== */
/* Encoding and decoding                                                  */
/* ====================================================================== */

/* The longest encoded character (lead 0xFF); buffers that receive one
 * character are at least this long, plus one for a NUL. */
#define UTF8_MAXBYTES 13
#define UTF8_MAXBYTES_CASE (UTF8_MAXBYTES * 3) /* a case map of up to 3 characters */

/* Encoder option bits: they only silence warnings, the bytes never change. */
#define UNI_OK_SURROGATE 0x1
#define UNI_OK_FDD0      0x2
#define UNI_OK_FFFE      0x4
#define UNI_OK_SUPER     0x8

/* Decoder option bits: each accepts one malformation kind. */
#define UTF8_OK_EMPTY            0x1
#define UTF8_OK_CONTINUATION     0x2
#define UTF8_OK_NON_CONTINUATION 0x4
#define UTF8_OK_FE_FF            0x8
#define UTF8_OK_SHORT            0x10
#define UTF8_OK_SURROGATE        0x20
#define UTF8_OK_FFFF             0x40
#define UTF8_OK_LONG             0x80
#define UTF8_OK_ANY              0xFF
#define UTF8_QUIET_CHECK         0x200 /* malformed: return 0, length -1, no warning */

/* Byte classes of the extended form. */
#define UTF8_IS_INVARIANT(c)     (((U8)(c)) < 0x80)
#define UTF8_IS_CONTINUATION(c)  (((U8)(c)) >= 0x80 && ((U8)(c)) <= 0xBF)
#define UTF8_IS_START(c)         (((U8)(c)) >= 0xC0 && ((U8)(c)) <= 0xFD)
#define UTF8_IS_DOWNGRADEABLE_START(c) (((U8)(c)) >= 0xC0 && ((U8)(c)) <= 0xC3)
#define UTF8SKIP(s)              (VK_utf8skip[*(const U8*)(s)])

/* Length of the encoding of a code point: 1-7, or 13 from 2^36 up. */
#define UNISKIP(uv) ((uv) < 0x80 ? 1 : (uv) < 0x800 ? 2 : (uv) < 0x10000 ? 3 : \
                     (uv) < 0x200000 ? 4 : (uv) < 0x4000000 ? 5 :               \
                     (uv) < 0x80000000 ? 6 : (uv) < ((UV)1 << 36) ? 7 : 13)

VESK_EXTERN_C_BEGIN
VK_EXPORT extern const U8 VK_utf8skip[256];

VK_EXPORT bool  Vesk_is_ascii_string(const U8* s, STRLEN len);
VK_EXPORT U8*   Vesk_uvuni_to_utf8_flags(U8* d, UV uv, UV flags);
VK_EXPORT STRLEN Vesk_is_utf8_char(const U8* s);
VK_EXPORT bool  Vesk_is_utf8_string(const U8* s, STRLEN len);
VK_EXPORT bool  Vesk_is_utf8_string_loclen(const U8* s, STRLEN len, const U8** ep, STRLEN* el);
VK_EXPORT UV    Vesk_utf8n_to_uvuni(const U8* s, STRLEN curlen, STRLEN* retlen, U32 flags);
VK_EXPORT UV    Vesk_utf8_to_uvchr(const U8* s, STRLEN* retlen);
VK_EXPORT UV    Vesk_utf8_to_uvuni(const U8* s, STRLEN* retlen);
VK_EXPORT STRLEN Vesk_utf8_length(const U8* s, const U8* e);
VK_EXPORT IV    Vesk_utf8_distance(const U8* a, const U8* b);
VK_EXPORT U8*   Vesk_utf8_hop(const U8* s, I32 off);
VK_EXPORT U8*   Vesk_utf8_to_bytes(U8* s, STRLEN* len);
VK_EXPORT U8*   Vesk_bytes_from_utf8(const U8* s, STRLEN* len, bool* is_utf8);
VK_EXPORT U8*   Vesk_bytes_to_utf8(const U8* s, STRLEN* len);
VK_EXPORT U8*   Vesk_utf16_to_utf8(U8* p, U8* d, I32 bytelen, I32* newlen);
VK_EXPORT U8*   Vesk_utf16_to_utf8_reversed(U8* p, U8* d, I32 bytelen, I32* newlen);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Code-point wrappers, display and caseless compare                      */
/* ====================================================================== */

/* Display option bits. */
#define UNI_SHOW_PRINTABLE 0x1 /* printable ASCII shown as itself */
#define UNI_SHOW_ESCAPES   0x2 /* \n \r \t \f \a and \\ shown as escapes */

VESK_EXTERN_C_BEGIN
VK_EXPORT U8*   Vesk_uvchr_to_utf8(U8* d, UV uv);
VK_EXPORT U8*   Vesk_uvchr_to_utf8_flags(U8* d, UV uv, UV flags);
VK_EXPORT UV    Vesk_utf8n_to_uvchr(const U8* s, STRLEN curlen, STRLEN* retlen, U32 flags);
VK_EXPORT I32   Vesk_ibcmp_utf8(const char* s1, char** pe1, UV l1, bool u1,
                                const char* s2, char** pe2, UV l2, bool u2);
VESK_EXTERN_C_END

/* The printable rendering appended through `put` (the value forms below
 * wrap it); returns the number of bytes produced. */
typedef void (*uni_display_put)(void* ctx, const char* bytes, STRLEN len);

VESK_EXTERN_C_BEGIN
VK_EXPORT STRLEN Vesk_uni_display_to(uni_display_put put, void* ctx, const U8* spv,
                                     STRLEN len, STRLEN pvlim, UV flags);
VK_EXPORT char* Vesk_pv_uni_display(SV* dsv, const U8* spv, STRLEN len, STRLEN pvlim, UV flags);
VK_EXPORT char* Vesk_sv_uni_display(SV* dsv, SV* ssv, STRLEN pvlim, UV flags);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Swashes                                                                */
/* ====================================================================== */

/* A swash is a Unicode property or mapping in table form: a reference to
 * a hash holding the property as "LIST" text (lines "MIN", "MIN MAX" or
 * "MIN MAX VALUE" in hexadecimal), its "TYPE", entry width "BITS" (1, 8,
 * 16 or 32), the "NONE" value, "EXTRAS" lines naming other swashes (kept
 * under those names) to combine, and decoded blocks (swatches) keyed by
 * the bytes of a character minus its last byte. A block covers 128 code
 * points (the invariant bytes, key empty) or 64 code points sharing all
 * but the last UTF-8 byte. Swatches never change once stored, so a
 * pointer into one stays valid while the hash lives. */

/* Longest swatch key: the thirteen-byte form minus its last byte. */
#define SWASH_KEY_MAX (UTF8_MAXBYTES - 1)

/* Vesk_swash_init loads the property `name` (any Unicode or class name,
 * loosely matched: "Lu", "gc=Lu", "IsAlpha", "Greek", "InBasicLatin",
 * "ToUpper" ...) from the built-in tables, combined with the text of
 * `listsv` unless it is undefined: extra range lines, and lines "+NAME",
 * "!NAME", "-NAME", "&NAME" that add, add the complement of, remove or
 * intersect another property. An empty name with a list builds the swash
 * from the list alone. An unknown name dies. The result is a new
 * reference owned by the caller. */
VESK_EXTERN_C_BEGIN
VK_EXPORT SV* Vesk_swash_init(const char* pkg, const char* name, SV* listsv, I32 minbits,
                              I32 none);
VK_EXPORT UV  Vesk_swash_fetch(SV* swash, const U8* ptr, bool do_utf8);

/* One-entry lookup cache in front of the per-block cache; freeing the
 * hash it names clears it. The key holds the longest key of the extended
 * form, so thirteen-byte characters are cached like any other. */
VK_EXPORT extern HV*       VK_last_swash_hv;
VK_EXPORT extern U8        VK_last_swash_klen;
VK_EXPORT extern U8        VK_last_swash_key[SWASH_KEY_MAX];
VK_EXPORT extern const U8* VK_last_swash_tmps;
VK_EXPORT extern STRLEN    VK_last_swash_slen;
VESK_EXTERN_C_END

/* ====================================================================== */
/* Character classes and case mapping                                     */
/* ====================================================================== */

/* One global per property: null until the first query loads its swash,
 * which then stays for the interpreter's life. The case maps return the
 * first code point of the mapping and write all of it, which may be up to
 * three characters, into a buffer of at least UTF8_MAXBYTES_CASE + 1. */
#define VK_UTF8_SWASH_GLOBALS(X)                                                  \
    X(alnum) X(idstart) X(idcont) X(alpha) X(ascii) X(space) X(vesk_space)        \
    X(vesk_word) X(digit) X(posix_digit) X(upper) X(lower) X(cntrl) X(graph)      \
    X(print) X(punct) X(xdigit) X(mark) X(X_begin) X(X_extend) X(X_prepend)       \
    X(X_non_hangul) X(X_L) X(X_LV) X(X_LVT) X(X_T) X(X_V) X(X_LV_LVT_V)           \
    X(toupper) X(totitle) X(tolower) X(tofold)

VESK_EXTERN_C_BEGIN
#define VK_UTF8_DECLARE_SWASH(n) VK_EXPORT extern SV* VK_utf8_##n;
VK_UTF8_SWASH_GLOBALS(VK_UTF8_DECLARE_SWASH)
#undef VK_UTF8_DECLARE_SWASH

/* Releases every loaded class and case swash (interpreter destruction). */
VK_EXPORT void Vesk_utf8_free_swashes(void);

VK_EXPORT bool Vesk_is_utf8_alnum(const U8* p);
VK_EXPORT bool Vesk_is_utf8_idfirst(const U8* p);
VK_EXPORT bool Vesk_is_utf8_idcont(const U8* p);
VK_EXPORT bool Vesk_is_utf8_alpha(const U8* p);
VK_EXPORT bool Vesk_is_utf8_ascii(const U8* p);
VK_EXPORT bool Vesk_is_utf8_space(const U8* p);
VK_EXPORT bool Vesk_is_utf8_vesk_space(const U8* p);
VK_EXPORT bool Vesk_is_utf8_vesk_word(const U8* p);
VK_EXPORT bool Vesk_is_utf8_digit(const U8* p);
VK_EXPORT bool Vesk_is_utf8_posix_digit(const U8* p);
VK_EXPORT bool Vesk_is_utf8_upper(const U8* p);
VK_EXPORT bool Vesk_is_utf8_lower(const U8* p);
VK_EXPORT bool Vesk_is_utf8_cntrl(const U8* p);
VK_EXPORT bool Vesk_is_utf8_graph(const U8* p);
VK_EXPORT bool Vesk_is_utf8_print(const U8* p);
VK_EXPORT bool Vesk_is_utf8_punct(const U8* p);
VK_EXPORT bool Vesk_is_utf8_xdigit(const U8* p);
VK_EXPORT bool Vesk_is_utf8_mark(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_begin(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_extend(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_prepend(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_non_hangul(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_L(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_LV(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_LVT(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_T(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_V(const U8* p);
VK_EXPORT bool Vesk_is_utf8_X_LV_LVT_V(const U8* p);

VK_EXPORT bool Vesk_is_uni_alnum(UV c);
VK_EXPORT bool Vesk_is_uni_idfirst(UV c);
VK_EXPORT bool Vesk_is_uni_alpha(UV c);
VK_EXPORT bool Vesk_is_uni_ascii(UV c);
VK_EXPORT bool Vesk_is_uni_space(UV c);
VK_EXPORT bool Vesk_is_uni_digit(UV c);
VK_EXPORT bool Vesk_is_uni_upper(UV c);
VK_EXPORT bool Vesk_is_uni_lower(UV c);
VK_EXPORT bool Vesk_is_uni_cntrl(UV c);
VK_EXPORT bool Vesk_is_uni_graph(UV c);
VK_EXPORT bool Vesk_is_uni_print(UV c);
VK_EXPORT bool Vesk_is_uni_punct(UV c);
VK_EXPORT bool Vesk_is_uni_xdigit(UV c);
VK_EXPORT bool Vesk_is_uni_alnum_lc(UV c);
VK_EXPORT bool Vesk_is_uni_idfirst_lc(UV c);
VK_EXPORT bool Vesk_is_uni_alpha_lc(UV c);
VK_EXPORT bool Vesk_is_uni_ascii_lc(UV c);
VK_EXPORT bool Vesk_is_uni_space_lc(UV c);
VK_EXPORT bool Vesk_is_uni_digit_lc(UV c);
VK_EXPORT bool Vesk_is_uni_upper_lc(UV c);
VK_EXPORT bool Vesk_is_uni_lower_lc(UV c);
VK_EXPORT bool Vesk_is_uni_cntrl_lc(UV c);
VK_EXPORT bool Vesk_is_uni_graph_lc(UV c);
VK_EXPORT bool Vesk_is_uni_print_lc(UV c);
VK_EXPORT bool Vesk_is_uni_punct_lc(UV c);
VK_EXPORT bool Vesk_is_uni_xdigit_lc(UV c);

VK_EXPORT UV Vesk_to_utf8_case(const U8* p, U8* ustrp, STRLEN* lenp, SV** swashp,
                               const char* normal, const char* special);
VK_EXPORT UV Vesk_to_utf8_upper(const U8* p, U8* ustrp, STRLEN* lenp);
VK_EXPORT UV Vesk_to_utf8_title(const U8* p, U8* ustrp, STRLEN* lenp);
VK_EXPORT UV Vesk_to_utf8_lower(const U8* p, U8* ustrp, STRLEN* lenp);
VK_EXPORT UV Vesk_to_utf8_fold(const U8* p, U8* ustrp, STRLEN* lenp);
VK_EXPORT UV Vesk_to_uni_upper(UV c, U8* p, STRLEN* lenp);
VK_EXPORT UV Vesk_to_uni_title(UV c, U8* p, STRLEN* lenp);
VK_EXPORT UV Vesk_to_uni_lower(UV c, U8* p, STRLEN* lenp);
VK_EXPORT UV Vesk_to_uni_fold(UV c, U8* p, STRLEN* lenp);
VK_EXPORT U32 Vesk_to_uni_upper_lc(U32 c);
VK_EXPORT U32 Vesk_to_uni_title_lc(U32 c);
VK_EXPORT U32 Vesk_to_uni_lower_lc(U32 c);
VESK_EXTERN_C_END

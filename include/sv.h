/* sv.h: the scalar value: head, bodies, flags, accessors. */
#pragma once

/* ====================================================================== */
/* Value types, flags, head and bodies                                    */
/* ====================================================================== */




/* ====================================================================== */
/* Arenas, upgrade, buffers, lifecycle                                    */
/* ====================================================================== */




/* ====================================================================== */
/* Numeric and string conversions, lengths, comparison                    */
/* ====================================================================== */




/* ====================================================================== */
/* Formatted output engine                                                */
/* ====================================================================== */
/* The engine appends text made from a printf-like pattern. Its output
 * side is a byte target (a value's buffer, or any growable buffer); its
 * argument side is either the caller's va_list (list mode: every message
 * and catpvf of the interpreter) or an array of values (value-array mode:
 * the sprintf and printf operators). Values are read only through the
 * `vesk_fmt_argops` table, so the engine never depends on a value's
 * layout and a value's magic runs exactly where the table runs it. */
VESK_EXTERN_C_BEGIN

/* Where the text goes. `pv[0..cur)` is the text, `len` the allocated
 * size. `grow` makes `len` at least its argument (and may move `pv`);
 * `commit` publishes `cur` and `utf8` to the owner after each piece, so
 * that an error leaves the text appended so far in place. */
struct vesk_fmt_target {
    char*  pv;
    STRLEN cur;
    STRLEN len;
    bool   utf8;
    void*  owner;
    void (*grow)(struct vesk_fmt_target* t, STRLEN need);
    void (*commit)(struct vesk_fmt_target* t);
};

/* How the engine reads values. Every entry runs get-magic as a plain
 * read of the value would. `missing` is the value that stands in for an
 * argument that is not there (the empty false value). `vector` gives the
 * string a %vd walks: 0 when it may be walked, -1 when the directive is
 * invalid (a version object of an alpha version, after its warning). */
struct vesk_fmt_argops {
    IV          (*iv)(SV* sv);
    UV          (*uv)(SV* sv);
    NV          (*nv)(SV* sv);
    const char* (*pv)(SV* sv, STRLEN* len, bool* utf8);
    bool        (*is_utf8)(SV* sv);   /* the flag alone: no magic runs */
    void        (*set_uv)(SV* sv, UV uv);
    int         (*vector)(SV* sv, const char** pv, STRLEN* len, bool* utf8);
    SV*         missing;
};

VK_EXPORT void Vesk_fmt_vcatpvfn(struct vesk_fmt_target* t, const char* pat, STRLEN patlen,
                                 va_list* args, SV** svargs, I32 svmax,
                                 const struct vesk_fmt_argops* ops);

/* The running op as messages of the engine name it: its name, its
 * description, and whether it is the printf (1) or sprintf (2) operator.
 * Null while no op runs. The run loop points this at the running op's
 * entry; until the op table exists it stays null except in tests. */
struct vesk_curop_names {
    const char* name;
    const char* desc;
    int         printf_kind;
};
extern VK_EXPORT const struct vesk_curop_names* VK_curop_names;

/* Output buffer of floating conversions: it only grows, and its text is
 * valid only until the next floating conversion. */
extern VK_EXPORT char*  VK_efloatbuf;
extern VK_EXPORT STRLEN VK_efloatsize;

VESK_EXTERN_C_END




/* ====================================================================== */
/* Constructors, mortals, references, coercions                           */
/* ====================================================================== */





/* sv.h: the scalar value: head, bodies, flags, accessors. */
#pragma once

/* ====================================================================== */
/* Value types, flags, head and bodies                                    */
/* ====================================================================== */

/* REGEXP (value type 8): a compiled pattern. Until the value head exists
 * the record carries its own string slot (the wrapped pattern text) and
 * reference count; the fields from paren_names on are the body the regex
 * engine reads and writes (include/regexp.h). */
struct reg_engine;
struct check_substr_set;
struct paren_pair;
struct regexp {
    char*     sv_pv;           /* wrapped pattern text, NUL-terminated */
    U32       sv_refcnt;
    U32       sv_flags;        /* SVf_UTF8 when the pattern is UTF-8 */
    STRLEN    xpv_cur;         /* length of the wrapped text */
    STRLEN    xpv_len;         /* allocated size (0: shared with parent_re) */
    HV*       paren_names;     /* the integer word of the body */
    MAGIC*    xmg_magic;
    HV*       xmg_stash;
    const struct reg_engine* engine;
    REGEXP*   parent_re;
    U32       extflags;
    I32       minlen;
    I32       minlen_match;
    U32       gpos_offset;
    struct check_substr_set* check_substrs;
    U32       paren_count;
    U32       engine_flags;
    void*     internal;        /* the engine's regexp_program */
    U32       lastparen;
    U32       lastcloseparen;
    struct paren_pair* offs;
    char*     subbeg;
    I32       sublen;
    U32       prefix_len : 4;
    U32       eval_group_count : 28;
};




/* ====================================================================== */
/* Arenas, upgrade, buffers, lifecycle                                    */
/* ====================================================================== */




/* ====================================================================== */
/* Numeric and string conversions, lengths, comparison                    */
/* ====================================================================== */




/* ====================================================================== */
/* Formatted output engine                                                */
/* ====================================================================== */




/* ====================================================================== */
/* Constructors, mortals, references, coercions                           */
/* ====================================================================== */





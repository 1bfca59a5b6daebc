/* mg.h */
#pragma once

/* ====================================================================== */
/* Magic entry record                                                     */
/* ====================================================================== */
/* One entry of a value's magic chain (hanging off body word 4 of a value
 * of type SVt_PVMG or higher); new entries go to the head of the chain. */
struct magic {
    MAGIC*  mg_moremagic;   /* next entry of the same value */
    MGVTBL* mg_virtual;     /* hook table, or null */
    U16     mg_private;     /* per-kind private bits */
    char    mg_type;        /* type letter */
    U8      mg_flags;       /* MGf_* */
    I32     mg_len;         /* > 0: owned copy of mg_ptr; -2 (HEf_SVKEY): mg_ptr is a counted value */
    SV*     mg_obj;         /* the kind's object */
    char*   mg_ptr;         /* the kind's data */
};
static_assert(sizeof(struct magic) == 40, "a magic entry is 40 bytes");

#define MGf_TAINTEDDIR 0x01
#define MGf_MINMATCH   0x01
#define MGf_REFCOUNTED 0x02
#define MGf_GSKIP      0x04
#define MGf_COPY       0x08
#define MGf_LOCAL      0x20
#define HEf_SVKEY      (-2)   /* mg_len: the pointer is a counted value */

/* ====================================================================== */
/* Declarations the value core calls                                      */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT int    Vesk_mg_get(SV* sv);
VK_EXPORT int    Vesk_mg_set(SV* sv);
VK_EXPORT int    Vesk_mg_free(SV* sv);
VK_EXPORT MAGIC* Vesk_mg_find(const SV* sv, int type);
VK_EXPORT void   Vesk_sv_magic(SV* sv, SV* obj, int how, const char* name, I32 namlen);
VK_EXPORT void   Vesk_sv_add_backref(SV* tsv, SV* sv);
/* Removes a weak referrer from its referent's back-reference list; the
 * destruction and unreference paths of the value core need it. */
VK_EXPORT void   Vesk_sv_del_backref(SV* tsv, SV* sv);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Declarations the value conversions call                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT MAGIC* Vesk_sv_magicext(SV* sv, SV* obj, int how, const MGVTBL* vtbl,
                                  const char* name, I32 namlen);
VK_EXPORT U32    Vesk_mg_length(SV* sv);
VK_EXPORT extern MGVTBL VK_vtbl_utf8;      /* 'w': character-offset cache */
VK_EXPORT extern MGVTBL VK_vtbl_collxfrm;  /* 'o': collation key */
VESK_EXTERN_C_END

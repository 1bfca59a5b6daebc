/* cop.h: the statement op and the current statement.
 *
 * A statement op (`nextstate`, `dbstate`) begins with the head every op
 * shares and then says where the statement came from (file glob, line),
 * what was in force when it was compiled (package, hints, warnings, the
 * hints chain) and its sequence number. `VK_curcop` always points at a
 * valid statement: at run time the running one, while compiling
 * `VK_compiling`; messages take their location tail and the warning
 * switches from it, so it is never null once the program is loaded. The
 * file glob and the hints chain are counted references held by the
 * statement; `warnings` is an owned copy unless it is a shared marker. */
#pragma once

/* ====================================================================== */
/* Statement op record                                                    */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN

struct cop {
    BASEOP_FIELDS
    U32            line;       /* source line of the statement */
    HV*            stash;      /* package in force (not counted) */
    GV*            filegv;     /* glob "_<file"; its scalar holds the file name */
    U32            hints;      /* VK_hints when the statement was compiled */
    U32            cop_seq;    /* statement sequence number */
    STRLEN*        warnings;   /* warnings_bitfield: a marker or an owned buffer */
    REFCOUNTED_HE* hints_hash; /* compile-time hints chain (counted) */
};

/* Hint bit of the bytes pragma: strings are handled as bytes. */
#define HINT_BYTES 0x00000008
/* Hint bit set while a statement's scope assigns `$[`. */
#define HINT_ARYBASE 0x00000010

/* The running statement, or `VK_compiling` while compiling. */
extern VK_EXPORT COP* VK_curcop;
/* The statement that describes the code being compiled. */
extern VK_EXPORT COP  VK_compiling;

#define CopLINE(c)        ((c)->line)
#define CopLINE_set(c, l) ((c)->line = (l))
#define CopSTASH(c)       ((c)->stash)
#define CopFILEGV(c)      ((c)->filegv)
#define CopHINTS(c)       ((c)->hints)
#define IN_BYTES          ((VK_curcop->hints & HINT_BYTES) != 0)
#define cCOPx(o)          ((COP*)(o))
#define cCOP              cCOPx(VK_op)

VESK_EXTERN_C_END

/* ====================================================================== */
/* Hints chain                                                            */
/* ====================================================================== */
/* %^H's history as an immutable, counted chain, newest record first. A
 * statement holds the chain current when it was compiled and shares every
 * older record with its neighbours; only the reference count of a record
 * ever changes after it is made. The statement label is the newest record
 * under the key ":". */
VESK_EXTERN_C_BEGIN

struct refcounted_he {
    REFCOUNTED_HE* refcounted_he_next;  /* older record (counted), or null */
    HEK*           refcounted_he_hek;   /* shared key; its flag byte is this record's */
    union {
        IV     refcounted_he_u_iv;
        UV     refcounted_he_u_uv;
        STRLEN refcounted_he_u_len;     /* string kinds: byte length */
    } refcounted_he_val;
    U32            refcounted_he_refcnt;
    char           refcounted_he_data[1]; /* flag byte, then string bytes and NUL */
};

/* Value kinds: the flag byte AND RHEv_MASK. */
#define RHEv_MASK     0x70
#define RHEv_UNDEF    0x00
#define RHEv_DELETE   0x10
#define RHEv_IV       0x20
#define RHEv_UV       0x30
#define RHEv_PV       0x40
#define RHEv_PV_UTF8  0x50

/* Hint bit: %^H changed in this compile-time scope. */
#define HINTf_LOCALIZE_HINTHASH 0x00020000

extern VK_EXPORT U32 VK_hints;

VK_EXPORT REFCOUNTED_HE* Vesk_refcounted_he_new(REFCOUNTED_HE* parent, SV* key, SV* value);
VK_EXPORT void Vesk_refcounted_he_free(REFCOUNTED_HE* he);
VK_EXPORT SV*  Vesk_refcounted_he_fetch(const REFCOUNTED_HE* chain, SV* keysv, const char* key,
                                        STRLEN klen, int flags, U32 hash);
VK_EXPORT HV*  Vesk_refcounted_he_chain_2hv(const REFCOUNTED_HE* chain);
VK_EXPORT REFCOUNTED_HE* Vesk_store_cop_label(REFCOUNTED_HE* chain, const char* label);
VK_EXPORT const char* Vesk_fetch_cop_label(const REFCOUNTED_HE* chain, STRLEN* len, U32* flags);
VK_EXPORT int  Vesk_magic_sethint(SV* sv, MAGIC* mg);
VK_EXPORT int  Vesk_magic_clearhint(SV* sv, MAGIC* mg);
VK_EXPORT int  Vesk_magic_clearhints(SV* sv, MAGIC* mg);

VESK_EXTERN_C_END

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

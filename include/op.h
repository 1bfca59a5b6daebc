/* op.h: op records, the op-type tables and the op constructors.
 *
 * A compiled program is a tree of ops. Every op record starts with the same
 * head (BASEOP_FIELDS); each class appends its own fields, and a class is a
 * strict extension of the one it is built from (LOOP and PMOP begin like a
 * LISTOP, BINOP and LOGOP like a UNOP), so `first` sits at the same place
 * in every op that has kids. Field names are the data model's own (`next`,
 * `first`, `pmflags`); only `private_` differs, `private` being a keyword. The op type indexes five tables generated from
 * tools/data/opcodes.tsv: VK_op_name, VK_op_desc, VK_opargs, VK_check and
 * VK_ppaddr; the last two stay writable because extensions patch them.
 * The records are plain C structs: extensions see the same layout. */
#pragma once

typedef size_t PADOFFSET;   /* pad slot number; see pad.h */

typedef OP* (*Vesk_ppaddr_t)(void);
typedef OP* (*Vesk_check_t)(OP* o);

/* The op head. `type` .. `spare` share one 16-bit word with the type
 * in its nine most significant bits (bit-fields are allocated from the
 * least significant bit up, so they are declared in reverse). */
#define BASEOP_FIELDS                                                    \
    OP*           next;      /* next op in execution order */           \
    OP*           sibling;   /* next kid of the same parent */          \
    Vesk_ppaddr_t ppaddr;    /* run-time body */                        \
    PADOFFSET     targ;      /* pad target, former type, or root count */ \
    U16           spare:2;                                              \
    U16           recorded:1; /* among the ops of the unit being compiled */ \
    U16           attached:1;                                           \
    U16           latefreed:1;                                          \
    U16           latefree:1;                                           \
    U16           opt:1;                                                \
    U16           type:9;                                               \
    U8            flags;     /* OPf_* */                                \
    U8            private_;  /* OPp*, per op type (`private` is a C++ keyword) */

struct op { BASEOP_FIELDS };

typedef struct unop   { BASEOP_FIELDS OP* first; } UNOP;
typedef struct binop  { BASEOP_FIELDS OP* first; OP* last; } BINOP;
typedef struct logop  { BASEOP_FIELDS OP* first; OP* other; } LOGOP;
typedef struct listop { BASEOP_FIELDS OP* first; OP* last; } LISTOP;
typedef struct pmop {
    BASEOP_FIELDS
    OP*     first;
    OP*     last;
    REGEXP* pmregexp;           /* null until compiled */
    U32     pmflags;            /* PMf_* */
    union {
        OP* pmreplroot;         /* substitution: root of the replacement */
        GV* pmtargetgv;         /* pushre: the glob of the array split fills */
    };
    union {
        OP* pmreplstart;        /* substitution: first op of the replacement */
        HV* pmstash;            /* match-once: package it was compiled in */
    };
} PMOP;
typedef struct svop   { BASEOP_FIELDS SV* sv; } SVOP;
/* `method_named`: an SVOP holding the name, then what the call site found
 * last, under the method stamp `stamp` (0: nothing yet): the sub for
 * objects of the class `stash`, or for the constant class name `invocant`
 * (one of the two null), and the sub `cv2` for objects of the class
 * `stash2` found before `stash` under the same stamp (null when none).
 * The site owns no reference to any of them; the stamp changes before a
 * sub or a class could go, and the constant is the call's own. A call
 * whose invocant is a constant string has it in `invocant` from the
 * start. */
typedef struct methop {
    BASEOP_FIELDS
    SV* sv;
    HV* stash;
    SV* invocant;
    CV* cv;
    U64 stamp;
    HV* stash2;
    CV* cv2;
} METHOP;
static_assert(offsetof(METHOP, sv) == offsetof(SVOP, sv), "a method_named op is an SVOP");
/* `method`: a UNOP, then what the call site found last where a constant
 * gave the name (`$obj->SUPER::name`, `$obj->Class::name`), whose answer
 * does not depend on the object's class: the sub for the name constant
 * `name`, under the method stamp `stamp` (0: nothing yet). */
typedef struct methqop {
    BASEOP_FIELDS
    OP* first;
    SV* name;
    CV* cv;
    U64 stamp;
} METHQOP;
static_assert(offsetof(METHQOP, first) == offsetof(UNOP, first), "a method op is a UNOP");
typedef struct padop  { BASEOP_FIELDS PADOFFSET padix; } PADOP;
typedef struct pvop   { BASEOP_FIELDS char* pv; } PVOP;
typedef struct loop {
    BASEOP_FIELDS
    OP* first;
    OP* last;
    OP* redoop;
    OP* nextop;
    OP* lastop;
} LOOP;

#define cUNOPx(o)   ((UNOP*)(o))
#define cBINOPx(o)  ((BINOP*)(o))
#define cLOGOPx(o)  ((LOGOP*)(o))
#define cLISTOPx(o) ((LISTOP*)(o))
#define cPMOPx(o)   ((PMOP*)(o))
#define cSVOPx(o)   ((SVOP*)(o))
#define cPADOPx(o)  ((PADOP*)(o))
#define cPVOPx(o)   ((PVOP*)(o))
#define cLOOPx(o)   ((LOOP*)(o))
#define cUNOP       cUNOPx(VK_op)
#define cBINOP      cBINOPx(VK_op)
#define cLOGOP      cLOGOPx(VK_op)
#define cLISTOP     cLISTOPx(VK_op)
#define cSVOP       cSVOPx(VK_op)
#define cPVOP       cPVOPx(VK_op)
#define cLOOP       cLOOPx(VK_op)
#define cSVOPx_sv(o) (cSVOPx(o)->sv)
#define cSVOP_sv     cSVOPx_sv(VK_op)

#define OpTYPE_WORD_SHIFT 7     /* the type word shifted right by 7 is the type */

/* The flags byte: the same meaning for every op type. */
#define OPf_WANT        3
#define OPf_WANT_VOID   1
#define OPf_WANT_SCALAR 2
#define OPf_WANT_LIST   3
#define OPf_KIDS        4
#define OPf_PARENS      8
#define OPf_REF         16
#define OPf_MOD         32
#define OPf_STACKED     64
#define OPf_SPECIAL     128
#define OP_GIMME(op, dfl) \
    (((op)->flags & OPf_WANT) == OPf_WANT_VOID   ? G_VOID   : \
     ((op)->flags & OPf_WANT) == OPf_WANT_SCALAR ? G_SCALAR : \
     ((op)->flags & OPf_WANT) == OPf_WANT_LIST   ? G_ARRAY  : (dfl))

/* The private byte: meanings by op-type family. */
#define OPpLVAL_INTRO          128
#define OPpTARGET_MY           16
#define OPpREFCOUNTED          64
#define OPpDEREF               96
#define OPpDEREF_AV            32
#define OPpDEREF_HV            64
#define OPpDEREF_SV            96
#define OPpMAYBE_LVSUB         8
#define OPpSTRICT_REFS         2
#define OPpOUR_INTRO           16
#define OPpLVAL_DEFER          16
#define OPpPAD_STATE           16
#define OPpDONT_INIT_GV        4
#define OPpMAY_RETURN_CONSTANT 1
#define OPpEARLY_CV            32
#define OPpENTERSUB_INARGS     4
#define OPpENTERSUB_AMPER      8
#define OPpENTERSUB_DB         16
#define OPpENTERSUB_HASTARG    32
#define OPpENTERSUB_NOMOD      64
#define OPpENTERSUB_NOPAREN    128
#define OPpCONST_NOVER         2
#define OPpCONST_SHORTCIRCUIT  4
#define OPpCONST_STRICT        8
#define OPpCONST_ENTERED       16
#define OPpCONST_ARYBASE       32
#define OPpCONST_BARE          64
#define OPpCONST_WARNING       128
#define OPpTRANS_FROM_UTF      1
#define OPpTRANS_TO_UTF        2
#define OPpTRANS_IDENTICAL     4
#define OPpTRANS_SQUASH        8
#define OPpTRANS_COMPLEMENT    32
#define OPpTRANS_GROWS         64
#define OPpTRANS_DELETE        128
#define OPpASSIGN_BACKWARDS    64
#define OPpASSIGN_CV_TO_GV     128
#define OPpASSIGN_COMMON       64
#define OPpRUNTIME             64
#define OPpREPEAT_DOLIST       64
#define OPpFLIP_LINENUM        64
#define OPpLIST_GUESSED        64
#define OPpSLICE               64
#define OPpEXISTS_SUB          64
#define OPpSORT_NUMERIC        1
#define OPpSORT_INTEGER        2
#define OPpSORT_REVERSE        4
#define OPpSORT_INPLACE        8
#define OPpSORT_DESCEND        16
#define OPpSORT_QSORT          32
#define OPpSORT_STABLE         64
#define OPpREVERSE_INPLACE     8
#define OPpITER_REVERSED       4
#define OPpITER_DEF            8
#define OPpOPEN_IN_RAW         16
#define OPpOPEN_IN_CRLF        32
#define OPpOPEN_OUT_RAW        64
#define OPpOPEN_OUT_CRLF       128
#define OPpHUSH_VMSISH         64
#define OPpEXIT_VMSISH         128
#define OPpFT_ACCESS           2
#define OPpFT_STACKED          4
#define OPpGREP_LEX            2
#define OPpEVAL_HAS_HH         2

/* Pattern flags (pmflags). The first six go to the pattern compiler. */
#define PMf_MULTILINE   0x0001
#define PMf_SINGLELINE  0x0002
#define PMf_FOLD        0x0004
#define PMf_EXTENDED    0x0008
#define PMf_KEEPCOPY    0x0010
#define PMf_LOCALE      0x0020
#define PMf_RETAINT     0x0040
#define PMf_ONCE        0x0080
#define PMf_UNUSED      0x0100
#define PMf_MAYBE_CONST 0x0200
#define PMf_USED        0x0400
#define PMf_CONST       0x0800
#define PMf_KEEP        0x1000
#define PMf_GLOBAL      0x2000
#define PMf_CONTINUE    0x4000
#define PMf_EVAL        0x8000

/* The operand word VK_opargs: bits 0-8 flags, 9-12 class, 13+ operands. */
#define OA_MARK       1
#define OA_FOLDCONST  2
#define OA_RETSCALAR  4
#define OA_TARGET     8
#define OA_RETINTEGER 16
#define OA_OTHERINT   32
#define OA_DANGEROUS  64
#define OA_DEFGV      128
#define OA_TARGLEX    256
#define OCSHIFT       9
#define OA_CLASS_MASK (15 << OCSHIFT)
#define OASHIFT       13
#define OA_SCALAR     1
#define OA_LIST       2
#define OA_AVREF      3
#define OA_HVREF      4
#define OA_CVREF      5
#define OA_FILEREF    6
#define OA_SCALARREF  7
#define OA_OPTIONAL   8

#define OPCLASS_BASEOP      0
#define OPCLASS_UNOP        1
#define OPCLASS_BINOP       2
#define OPCLASS_LOGOP       3
#define OPCLASS_LISTOP      4
#define OPCLASS_PMOP        5
#define OPCLASS_SVOP        6
#define OPCLASS_PADOP       7
#define OPCLASS_PVOP_SVOP   8
#define OPCLASS_LOOP        9
#define OPCLASS_COP         10
#define OPCLASS_BASEOP_UNOP 11
#define OPCLASS_FILETEST    12
#define OPCLASS_LOOPEXIT    13

/* The class an existing op has once the mixed codes are resolved by its
 * flag bits; the values coincide with the class codes where those name a
 * class directly, and a PVOP takes the slot of the PVOP-or-SVOP code. */
#define OPc_BASEOP 0
#define OPc_UNOP   1
#define OPc_BINOP  2
#define OPc_LOGOP  3
#define OPc_LISTOP 4
#define OPc_PMOP   5
#define OPc_SVOP   6
#define OPc_PADOP  7
#define OPc_PVOP   8
#define OPc_LOOP   9
#define OPc_COP    10

#define OP_CLASS_CODE(type) ((VK_opargs[type] & OA_CLASS_MASK) >> OCSHIFT)

#include "opcodes.h"    /* generated: OP_* enum and the body/check declarations */

static_assert(VK_MAXO == 366, "the op-type table has 366 types");
static_assert(OP_CONST == 5 && OP_ENTERSUB == 173 && OP_CUSTOM == 365,
              "op type numbers are part of the extension interface");

VESK_EXTERN_C_BEGIN
VK_EXPORT extern const int VK_maxo;
VK_EXPORT extern const char* const VK_op_name[VK_MAXO];
VK_EXPORT extern const char* const VK_op_desc[VK_MAXO];
VK_EXPORT extern const U32 VK_opargs[VK_MAXO];
VK_EXPORT extern Vesk_check_t VK_check[VK_MAXO];
VK_EXPORT extern Vesk_ppaddr_t VK_ppaddr[VK_MAXO];
/* The same tables for extensions that reach them through a call. */
VK_EXPORT const char* const* Vesk_get_op_names(void);
VK_EXPORT const char* const* Vesk_get_op_descs(void);
VK_EXPORT const U32* Vesk_get_opargs(void);
VK_EXPORT Vesk_ppaddr_t* Vesk_get_ppaddr(void);

/* The op being run, and the op-mask byte array (null: nothing forbidden). */
VK_EXPORT extern OP* VK_op;
VK_EXPORT extern char* VK_op_mask;
/* Called with every op about to be really released; null by default. */
VK_EXPORT extern void (*VK_opfreehook)(OP* o);
/* Extension-named custom ops: hashes keyed by the body's address. */
VK_EXPORT extern HV* VK_custom_op_names;
VK_EXPORT extern HV* VK_custom_op_descs;

/* Stand-ins the generated tables use for routines no unit defines yet:
 * they die naming the op, so a missing piece is a clear panic. */
VK_EXPORT OP* Vesk_op_missing_body(void);
VK_EXPORT OP* Vesk_op_missing_check(OP* o);

/* Constructors, list builders. */
VK_EXPORT OP* Vesk_newOP(I32 type, I32 flags);
VK_EXPORT OP* Vesk_newUNOP(I32 type, I32 flags, OP* first);
VK_EXPORT OP* Vesk_newBINOP(I32 type, I32 flags, OP* first, OP* last);
VK_EXPORT OP* Vesk_newLISTOP(I32 type, I32 flags, OP* first, OP* last);
VK_EXPORT OP* Vesk_newSVOP(I32 type, I32 flags, SV* sv);
VK_EXPORT OP* Vesk_newGVOP(I32 type, I32 flags, GV* gv);
VK_EXPORT OP* Vesk_newPVOP(I32 type, I32 flags, char* pv);
VK_EXPORT OP* Vesk_newNULLLIST(void);
VK_EXPORT OP* Vesk_newSLICEOP(I32 flags, OP* subscript, OP* listval);
VK_EXPORT OP* Vesk_convert(I32 type, I32 flags, OP* o);
VK_EXPORT OP* Vesk_append_elem(I32 type, OP* first, OP* last);
VK_EXPORT OP* Vesk_prepend_elem(I32 type, OP* first, OP* last);
VK_EXPORT OP* Vesk_append_list(I32 type, OP* first, OP* last);
VK_EXPORT OP* Vesk_force_list(OP* o);

/* Compile-time context and folding, used by the constructors. */
VK_EXPORT OP* Vesk_scalar(OP* o);
VK_EXPORT OP* Vesk_list(OP* o);
VK_EXPORT OP* Vesk_fold_constants(OP* o);

/* Lifecycle and execution order. */
VK_EXPORT void Vesk_op_free(OP* o);
VK_EXPORT void Vesk_op_clear(OP* o);
VK_EXPORT void Vesk_op_null(OP* o);
VK_EXPORT void Vesk_op_refcnt_lock(void);
VK_EXPORT void Vesk_op_refcnt_unlock(void);
VK_EXPORT OP* Vesk_linklist(OP* o);
VK_EXPORT void Vesk_op_destroy(OP* o);
/* The end of a unit's parser: the ops of a failed unit that no tree
 * owns are freed; a unit that compiled hands its ops on. */
VK_EXPORT void Vesk_free_unit_ops(const struct parser_state* parser, bool failed);
/* Frees a tree that never runs again, giving no pad slots back. */
VK_EXPORT void Vesk_op_free_failed(OP* o);

/* Turns an undefined value about to be dereferenced into a reference to
 * a new scalar, array or hash (OPpDEREF_SV, _AV, _HV); returns it. */
VK_EXPORT SV* Vesk_vivify_ref(SV* sv, U32 to_what);

/* The class of an existing op (OPc_*): the table's class code resolved by
 * the op's own flag bits. */
VK_EXPORT int Vesk_op_class(const OP* o);

/* Names of ops in messages: `custom` ops are named by their extension. */
VK_EXPORT const char* Vesk_custom_op_name(const OP* o);
VK_EXPORT const char* Vesk_custom_op_desc(const OP* o);
VESK_EXTERN_C_END

#define OP_NAME(o) ((o)->type == OP_CUSTOM ? Vesk_custom_op_name(o) : VK_op_name[(o)->type])
#define OP_DESC(o) ((o)->type == OP_CUSTOM ? Vesk_custom_op_desc(o) : VK_op_desc[(o)->type])
/* The start of a subtree: its first op in execution order. */
#define LINKLIST(o) ((o)->next ? (o)->next : Vesk_linklist(o))

/* ====================================================================== */
/* Compile-time context and lvalue marking                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
/* Scalar lvalues seen by Vesk_mod since its caller reset it; 0x3FFFFFFF
 * once an array, hash, slice or call was seen. */
VK_EXPORT extern I32 VK_modcount;
VK_EXPORT extern OP* VK_eval_start;
VK_EXPORT OP* Vesk_scalar(OP* o);
VK_EXPORT OP* Vesk_scalarvoid(OP* o);
VK_EXPORT OP* Vesk_list(OP* o);
VK_EXPORT OP* Vesk_scalarseq(OP* o);
VK_EXPORT OP* Vesk_scalarboolean(OP* o);
VK_EXPORT OP* Vesk_mod(OP* o, I32 type);
VK_EXPORT OP* Vesk_doref(OP* o, I32 type, bool set_op_ref);
VK_EXPORT bool Vesk_is_handle_constructor(const OP* o, I32 numargs);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Blocks, declarations and program roots                                 */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern void (*VK_peepp)(OP* o);
VK_EXPORT PADOFFSET Vesk_allocmy(const char* name, STRLEN len, U32 flags);
VK_EXPORT OP*  Vesk_my_attrs(OP* o, OP* attrs);
/* Gives a sub the attributes of a blank-separated text, as if they were
 * declared in package `stashpv` (len 0: the text ends at its NUL). */
VK_EXPORT void Vesk_apply_attrs_string(const char* stashpv, CV* cv, const char* attrstr, STRLEN len);
VK_EXPORT OP*  Vesk_localize(OP* o, I32 lex);
VK_EXPORT int  Vesk_block_start(int full);
VK_EXPORT OP*  Vesk_block_end(I32 floor, OP* seq);
VK_EXPORT OP*  Vesk_scope(OP* o);
VK_EXPORT void Vesk_newPROG(OP* o);
VK_EXPORT OP*  Vesk_sawparens(OP* o);
VK_EXPORT OP*  Vesk_invert(OP* o);
VK_EXPORT OP*  Vesk_jmaybe(OP* o);
VK_EXPORT OP*  Vesk_bind_match(I32 type, OP* left, OP* right);
/* Attaches a pattern (and a replacement) to a pattern op; see op.cpp. */
VK_EXPORT OP*  Vesk_pmruntime(OP* o, OP* expr, bool isreg);
VK_EXPORT OP*  Vesk_newDEFSVOP(void);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Anonymous constructors and dereferences                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT OP* Vesk_newANONLIST(OP* o);
VK_EXPORT OP* Vesk_newANONHASH(OP* o);
VK_EXPORT OP* Vesk_newSVREF(OP* o);
VK_EXPORT OP* Vesk_newAVREF(OP* o);
VK_EXPORT OP* Vesk_newHVREF(OP* o);
VK_EXPORT OP* Vesk_newCVREF(I32 flags, OP* o);
VK_EXPORT OP* Vesk_newGVREF(I32 type, OP* o);
VK_EXPORT OP* Vesk_oopsAV(OP* o);
VK_EXPORT OP* Vesk_oopsHV(OP* o);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Statements and short-circuit logic                                     */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT OP* Vesk_newSTATEOP(I32 flags, char* label, OP* o);
VK_EXPORT OP* Vesk_newLOGOP(I32 type, I32 flags, OP* first, OP* other);
VK_EXPORT OP* Vesk_newCONDOP(I32 flags, OP* first, OP* trueop, OP* falseop);
/* `package NAME;` and `package NAME VERSION;` (each frees its const op). */
VK_EXPORT void Vesk_package(OP* o);
VK_EXPORT void Vesk_package_version(OP* v);
/* Assignment: optype 0 for `=`, else the op type of `.=`, `+=`, `||=`, ... */
VK_EXPORT OP* Vesk_newASSIGNOP(I32 flags, OP* left, I32 optype, OP* right);
VK_EXPORT OP* Vesk_newRANGE(I32 flags, OP* left, OP* right);
VK_EXPORT OP* Vesk_newLOOPOP(I32 flags, I32 debuggable, OP* expr, OP* block);
VK_EXPORT OP* Vesk_newWHILEOP(I32 flags, I32 debuggable, LOOP* loop, I32 whileline, OP* expr,
                              OP* block, OP* cont, I32 has_my);
VK_EXPORT OP* Vesk_newFOROP(I32 flags, char* label, U32 forline, OP* sv, OP* expr, OP* block,
                            OP* cont);
VK_EXPORT OP* Vesk_newLOOPEX(I32 type, OP* label);
VK_EXPORT OP* Vesk_newGIVENOP(OP* cond, OP* block, PADOFFSET defsv_off);
VK_EXPORT OP* Vesk_newWHENOP(OP* cond, OP* block);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Generic argument checking and check routines                           */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT void Vesk_no_bareword_allowed(OP* o);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Sub definition and special blocks                                      */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT CV*  Vesk_newATTRSUB(I32 floor, OP* o, OP* proto, OP* attrs, OP* block);
VK_EXPORT CV*  Vesk_newSUB(I32 floor, OP* o, OP* proto, OP* block);
VK_EXPORT CV*  Vesk_newMYSUB(I32 floor, OP* o, OP* proto, OP* attrs, OP* block);
VK_EXPORT void Vesk_newFORM(I32 floor, OP* o, OP* block);
VK_EXPORT OP*  Vesk_newANONATTRSUB(I32 floor, OP* proto, OP* attrs, OP* block);
VK_EXPORT OP*  Vesk_newANONSUB(I32 floor, OP* proto, OP* block);
VK_EXPORT CV*  Vesk_newXS(const char* name, XSUBADDR_t subaddr, const char* filename);
VK_EXPORT CV*  Vesk_newXS_flags(const char* name, XSUBADDR_t subaddr, const char* filename,
                                const char* proto, U32 flags);
VK_EXPORT CV*  Vesk_newCONSTSUB(HV* stash, const char* name, SV* sv);
VK_EXPORT void Vesk_cv_ckproto_len(const CV* cv, const GV* gv, const char* p, STRLEN len);
VK_EXPORT SV*  Vesk_cv_const_sv(const CV* cv);
VK_EXPORT SV*  Vesk_op_const_sv(const OP* o, CV* cv);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Peephole optimiser                                                     */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT void Vesk_peep(OP* o);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Finishing operators (constant folding)                                 */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT OP* Vesk_fold_constants(OP* o);
VESK_EXTERN_C_END

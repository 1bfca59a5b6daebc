/* sv.h: the scalar value: head, bodies, flags, accessors. */
#pragma once

/* ====================================================================== */
/* Value types, flags, head and bodies                                    */
/* ====================================================================== */
/* A value is a fixed 24-byte head that never moves while the value lives,
 * plus a body whose size depends on the type. Word numbers of the body are
 * the same for every type: a type that never uses the first words does not
 * allocate them, and its body pointer points that many bytes before the
 * allocated block (the "offset" of its bodies_by_type row). SVt_IV has no
 * body at all: its body pointer is aimed so that body word 3 is the head's
 * own value word. */

/* Value types: the low byte of FLAGS. Types only ever rise. */
typedef enum {
    SVt_NULL   = 0,
    SVt_BIND   = 1,
    SVt_IV     = 2,
    SVt_NV     = 3,
    SVt_PV     = 4,
    SVt_PVIV   = 5,
    SVt_PVNV   = 6,
    SVt_PVMG   = 7,   /* lowest type with a magic chain and a stash */
    SVt_REGEXP = 8,
    SVt_PVGV   = 9,
    SVt_PVLV   = 10,
    SVt_PVAV   = 11,
    SVt_PVHV   = 12,
    SVt_PVCV   = 13,
    SVt_PVFM   = 14,
    SVt_PVIO   = 15,
    SVt_LAST   = 16
} svtype;

#define SVTYPEMASK 0xff          /* the type byte of FLAGS */
#define SVTYPE_FREED 0xff        /* type byte of a freed head */

/* Flag bits of FLAGS above the type byte. */
#define SVf_IOK       0x00000100 /* integer form valid (public) */
#define SVf_NOK       0x00000200 /* double form valid (public) */
#define SVf_POK       0x00000400 /* string form valid (public) */
#define SVf_ROK       0x00000800 /* the value word is a reference */
#define SVp_IOK       0x00001000 /* an integer form is present (private) */
#define SVp_NOK       0x00002000 /* a double form is present (private) */
#define SVp_POK       0x00004000 /* a string form is present (private) */
#define SVp_SCREAM    0x00008000 /* studied; on a glob/lvalue w/o SVp_POK: real glob */
#define SVpgv_GP      SVp_SCREAM
#define SVs_PADSTALE  0x00010000 /* pad variable out of scope */
#define SVs_PADTMP    0x00020000 /* pad temporary */
#define SVs_PADMY     0x00040000 /* lexical living in a pad */
#define SVs_TEMP      0x00080000 /* mortal on the temporaries stack */
#define SVs_OBJECT    0x00100000 /* blessed; the stash names the package */
#define SVs_GMG       0x00200000 /* has get magic */
#define SVs_SMG       0x00400000 /* has set magic */
#define SVs_RMG       0x00800000 /* has other magic */
#define SVf_FAKE      0x01000000 /* with READONLY: shared key; glob or pattern copy */
#define SVf_REHASH    SVf_FAKE   /* on hashes */
#define SVf_OOK       0x02000000 /* string starts at an offset into its buffer */
#define SVf_BREAK     0x04000000 /* head torn down by global destruction */
#define SVf_READONLY  0x08000000 /* may not be changed */
#define SVf_OVERLOAD  0x10000000 /* referent of an overloading package */
#define SVf_UTF8      0x20000000 /* string holds UTF-8 */
#define SVf_SHAREKEYS SVf_UTF8   /* on hashes */
#define SVf_PERTYPE   0x40000000 /* meaning depends on the type: */
#define SVf_REAL      SVf_PERTYPE /*   arrays: owns its elements */
#define SVf_LAZYDEL   SVf_PERTYPE /*   hashes: current entry deleted during iteration */
#define SVpad_NAME    SVf_PERTYPE /*   pad names */
#define SVpbm_VALID   SVf_PERTYPE /*   a PVGV holding a compiled search table */
#define SVf_IVisUV    0x80000000 /* integer is unsigned */
#define SVf_WEAKREF   SVf_IVisUV /* with SVf_ROK: weak reference */
#define SVf_HASKFLAGS SVf_IVisUV /* hashes: some key has flags */
#define SVf_REIFY     SVf_IVisUV /* arrays: borrowed elements to be made owned */
#define SVpbm_TAIL    SVf_IVisUV /* compiled search table: tail anchor */
#define SVpfm_COMPILED SVf_IVisUV /* formats: compiled */

#define SVf_OK        (SVf_IOK | SVf_NOK | SVf_POK | SVf_ROK | \
                       SVp_IOK | SVp_NOK | SVp_POK | SVpgv_GP)
#define SVf_THINKFIRST (SVf_READONLY | SVf_ROK | SVf_FAKE)
#define SVs_MAGICAL   (SVs_GMG | SVs_SMG | SVs_RMG)
#define SVpad_OUR     SVs_PADMY     /* with SVpad_NAME: an "our" name */
#define SVpad_TYPED   SVs_PADTMP    /* with SVpad_NAME: a typed name */
#define SVpad_STATE   SVs_PADSTALE  /* with SVpad_NAME: a state variable */

/* Option bits of the conversion, copy and string calls. */
#define SV_OPT_UNREF_NOW      0x0001 /* drop a referent at once, never mortal */
#define SV_OPT_GMAGIC         0x0002 /* run get magic first */
#define SV_OPT_COW_DROP_PV    0x0004 /* normalising drops a shared string instead of copying */
#define SV_OPT_NO_ENCODING    0x0008
#define SV_OPT_NOSTEAL        0x0010 /* never take over a temporary's buffer */
#define SV_OPT_CONST_RETURN   0x0020 /* the caller only reads the returned buffer */
#define SV_OPT_MUTABLE_RETURN 0x0040
#define SV_OPT_SMAGIC         0x0080 /* run set magic afterwards */
#define SV_OPT_HAS_NUL        0x0100 /* the buffer already ends in a NUL */
#define SV_OPT_SHARE_KEYS     0x0200 /* a shared-key source string is shared */
#define SV_OPT_COW_SVSETSV    0x0400 /* part of the usual assignment set; no effect */
#define SV_OPT_UNDEF_NULL     0x0800 /* undef gives a null pointer, no warning */
#define SV_OPT_FORCE_UTF8     0x1000 /* convert without scanning first */
/* The usual assignment set and the usual read-only string fetch. */
#define SV_OPT_ASSIGN (SV_OPT_GMAGIC | SV_OPT_SHARE_KEYS | SV_OPT_COW_SVSETSV)
#define SV_OPT_FETCH  (SV_OPT_GMAGIC | SV_OPT_CONST_RETURN)

/* The head's value word. */
union sv_value_word {
    char*  svu_pv;     /* string buffer (string types) */
    IV     svu_iv;     /* integer (SVt_IV only) */
    UV     svu_uv;
    SV*    svu_rv;     /* reference target (SVf_ROK) */
    SV**   svu_array;  /* element array of an array */
    HE**   svu_hash;   /* bucket array of a hash */
    GP*    svu_gp;     /* shared part of a real glob */
};

/* Every kind of value has this head; only the body pointer's type differs. */
#define VESK_SV_HEAD(bodytype) \
    bodytype sv_any;    /* body (offset-adjusted); free-list link on a free head */ \
    U32 sv_refcnt;      /* counted references; a new head starts at 1 */            \
    U32 sv_flags;       /* type byte and flag bits */                              \
    union sv_value_word sv_u

/* The generic scalar body (words 0 to 5). PV, PVIV, PVNV and PVMG all use
 * it; they differ only in how many of its words they allocate. */
struct xpvmg {
    union {
        NV    xnv_nv;              /* word 0: the double */
        HV*   xgv_stash;           /* real globs: the stash it belongs to */
        struct { U32 xlow; U32 xhigh; } xpad_cop_seq; /* pad names */
    } xnv_u;
    union {
        STRLEN xpvcur_cur;         /* word 1: string length in bytes */
        U64    xpvcur_gvflags;     /* real globs: GvFLAGS */
    } xpv_cur_u;
    STRLEN xpv_len;                /* word 2: buffer size; 0: not owned */
    union {
        IV    xivu_iv;             /* word 3: the integer */
        UV    xivu_uv;
        HEK*  xivu_namehek;        /* real globs: name within its package */
        I32   xivu_i32;            /* code values: recursion depth */
        HV*   xivu_paren_names;    /* patterns: capture-group names */
        VeskIO* xivu_ifp;          /* handles: input stream */
    } xiv_u;
    union {
        MAGIC* xmg_magic;          /* word 4: head of the magic chain */
        HV*    xmg_ourstash;       /* "our" pad names: their package */
    } xmg_u;
    HV* xmg_stash;                 /* word 5: package of a blessed value */
};
typedef struct xpvmg XPV;
typedef struct xpvmg XPVIV;
typedef struct xpvmg XPVNV;
typedef struct xpvmg XPVMG;

/* Lvalue proxy: the generic body plus the target description. */
struct xpvlv {
    struct xpvmg xlv_mg;
    STRLEN xlv_targoff;            /* word 6: offset or index in the target */
    STRLEN xlv_targlen;            /* word 7: length; 1 marks a deferred element */
    SV*    xlv_targ;               /* word 8: target (counted unless TYPE is 't') */
    union {
        char xlv_type;             /* word 9: kind letter */
        U64  xlv_type_word;
    } xlv_type_u;
};
typedef struct xpvlv XPVLV;

/* Arrays and hashes: no double slot (offset 8). */
struct xpvav {
    NV      xav_unused_nv;         /* word 0: not allocated */
    SSize_t xav_fill;              /* word 1: highest used index, -1 when empty */
    SSize_t xav_max;               /* word 2: highest allocated index */
    SV**    xav_alloc;             /* word 3: start of the allocated element block */
    union { MAGIC* xmg_magic; HV* xmg_ourstash; } xmg_u;
    HV*     xmg_stash;
};
typedef struct xpvav XPVAV;

struct xpvhv {
    NV     xhv_unused_nv;          /* word 0: not allocated */
    STRLEN xhv_fill;               /* word 1: buckets in use */
    STRLEN xhv_max;                /* word 2: bucket count - 1 */
    STRLEN xhv_keys;               /* word 3: number of keys */
    union { MAGIC* xmg_magic; HV* xmg_ourstash; } xmg_u;
    HV*    xmg_stash;
};
typedef struct xpvhv XPVHV;

/* Globs use the generic body: word 0 the glob's stash (not counted),
 * word 1 GvFLAGS, word 3 the name. */
typedef struct xpvmg XPVGV;

/* GvFLAGS bits. */
#define GVf_INTRO       0x01   /* being localised */
#define GVf_MULTI       0x02   /* named more than once */
#define GVf_ASSUMECV    0x04
#define GVf_IN_PAD      0x08
#define GVf_IMPORTED_SV 0x10
#define GVf_IMPORTED_AV 0x20
#define GVf_IMPORTED_HV 0x40
#define GVf_IMPORTED_CV 0x80
#define GVf_IMPORTED    (GVf_IMPORTED_SV | GVf_IMPORTED_AV | GVf_IMPORTED_HV | GVf_IMPORTED_CV)

/* The one-word extra argument of a compiled function. */
typedef union any {
    void* any_ptr;
    I32   any_i32;
    IV    any_iv;
    UV    any_uv;
    SV*   any_sv;
    void (*any_dptr)(void*);
} ANY;

typedef void (*XSUBADDR_t)(CV*);
typedef U16 cv_flags_t;

/* Code values and formats (offset 8; word 3 holds the depth, or a
 * format's line count). The string buffer holds the prototype. */
struct xpvcv {
    struct xpvmg xcv_mg;
    HV*   xcv_stash;               /* word 6: COMP_STASH */
    union { OP* xcv_start; ANY xcv_xsubany; } xcv_start_u;    /* word 7 */
    union { OP* xcv_root; XSUBADDR_t xcv_xsub; } xcv_root_u;  /* word 8: body */
    GV*   xcv_gv;                  /* word 9: the glob naming the sub */
    char* xcv_file;                /* word 10 */
    PADLIST* xcv_padlist;          /* word 11 */
    CV*   xcv_outside;             /* word 12 */
    U32   xcv_outside_seq;         /* word 13, low half */
    cv_flags_t xcv_flags;          /* word 13: CvFLAGS */
};
typedef struct xpvcv XPVCV;
typedef struct xpvcv XPVFM;

/* CvFLAGS bits. */
#define CVf_METHOD      0x0001
#define CVf_LVALUE      0x0004
#define CVf_WEAKOUTSIDE 0x0010
#define CVf_CLONE       0x0020
#define CVf_CLONED      0x0040
#define CVf_ANON        0x0080
#define CVf_UNIQUE      0x0100
#define CVf_NODEBUG     0x0200
#define CVf_CONST       0x0400
#define CVf_ISXSUB      0x0800

/* I/O handles (offset 8; word 3 holds the input stream). */
struct xpvio {
    struct xpvmg xio_mg;
    VeskIO* xio_ofp;               /* word 6: output stream */
    union { void* xiou_dirp; void* xiou_any; } xio_dirpu; /* word 7: directory handle */
    IV    xio_lines;               /* word 8 */
    IV    xio_page;                /* word 9 */
    IV    xio_page_len;            /* word 10: 60 when the handle is made */
    IV    xio_lines_left;          /* word 11 */
    char* xio_top_name;            /* word 12 (owned) */
    GV*   xio_top_gv;              /* word 13 */
    char* xio_fmt_name;            /* word 14 (owned) */
    GV*   xio_fmt_gv;              /* word 15 */
    char* xio_bottom_name;         /* word 16 (owned) */
    GV*   xio_bottom_gv;           /* word 17 */
    char  xio_type;                /* word 18: kind character */
    U8    xio_flags;               /* word 18: IOf_* */
};
typedef struct xpvio XPVIO;
typedef struct xpvio IO_body;

#define IOf_ARGV       0x01  /* the ARGV handle */
#define IOf_START      0x02  /* at start */
#define IOf_FLUSH      0x04  /* autoflush */
#define IOf_FAKE_DIRP  0x40  /* the directory handle is borrowed: never closed */

/* Compiled patterns (offset 8; word 3 holds the capture-name hash). */
struct reg_engine;
struct xregexp {
    struct xpvmg xrx_mg;
    const struct reg_engine* engine;  /* word 6: the engine that compiled it */
    REGEXP* parent_re;             /* word 7: parent of a temporary copy (counted) */
    U32   extflags;                /* word 8 */
    I32   minlen;
    I32   minlen_match;            /* word 9 */
    U32   gpos_offset;
    void* check_substrs;           /* word 10: check_substr_set */
    U32   paren_count;             /* word 11 */
    U32   engine_flags;
    void* internal;                /* word 12: regexp_program */
    U32   lastparen;               /* word 13 */
    U32   lastcloseparen;
    void* offs;                    /* word 14: paren_pair array */
    char* subbeg;                  /* word 15 */
    I32   sublen;                  /* word 16 */
    U32   prefix_len : 4;
    U32   sub_span : 1;            /* subbeg holds only the captured span */
    U32   eval_group_count : 27;
    I32   suboffset;               /* word 17: subject bytes before subbeg */
    I32   subcoffset;              /*   and the characters in them */
};
typedef struct xregexp XREGEXP;

/* The heads of the value kinds. */
struct sv     { VESK_SV_HEAD(void*); };
struct av     { VESK_SV_HEAD(XPVAV*); };
struct hv     { VESK_SV_HEAD(XPVHV*); };
struct gv     { VESK_SV_HEAD(XPVGV*); };
struct cv     { VESK_SV_HEAD(XPVCV*); };
struct io     { VESK_SV_HEAD(XPVIO*); };
struct regexp { VESK_SV_HEAD(XREGEXP*); };

static_assert(sizeof(struct sv) == 24, "a value head is 24 bytes");
static_assert(sizeof(struct xpvmg) == 48, "the generic body is six words");
static_assert(sizeof(struct xpvlv) == 80, "lvalue body");
static_assert(sizeof(struct xpvav) == 48 && sizeof(struct xpvhv) == 48, "container bodies");
static_assert(sizeof(struct xpvcv) == 112, "code body: 104 bytes from word 1");
static_assert(sizeof(struct xpvio) == 152, "handle body: 144 bytes from word 1");
static_assert(sizeof(struct xregexp) == 144, "pattern body: 136 bytes from word 1");
static_assert(offsetof(struct xpvav, xav_alloc) == 24 && offsetof(struct xpvhv, xhv_keys) == 24,
              "word 3 of containers");

/* Head access. */
#define SvANY(sv)       ((sv)->sv_any)
#define SvFLAGS(sv)     ((sv)->sv_flags)
#define SvREFCNT(sv)    ((sv)->sv_refcnt)
#define SvTYPE(sv)      ((svtype)(SvFLAGS(sv) & SVTYPEMASK))
#define SvIS_FREED(sv)  ((SvFLAGS(sv) & SVTYPEMASK) == SVTYPE_FREED)

/* Flag tests and setters. */
#define SvOK(sv)        (SvFLAGS(sv) & SVf_OK)
#define SvOK_off(sv)    (SvFLAGS(sv) &= ~(SVf_OK | SVf_IVisUV | SVf_UTF8), SvOOK_off(sv))
#define SvOK_off_exc_UV(sv) (SvFLAGS(sv) &= ~(SVf_OK | SVf_UTF8), SvOOK_off(sv))
#define SvOKp(sv)       (SvFLAGS(sv) & (SVp_IOK | SVp_NOK | SVp_POK))
#define SvIOKp(sv)      (SvFLAGS(sv) & SVp_IOK)
#define SvNOKp(sv)      (SvFLAGS(sv) & SVp_NOK)
#define SvPOKp(sv)      (SvFLAGS(sv) & SVp_POK)
#define SvIOKp_on(sv)   (SvFLAGS(sv) |= SVp_IOK)
#define SvNOKp_on(sv)   (SvFLAGS(sv) |= SVp_NOK)
#define SvPOKp_on(sv)   (SvFLAGS(sv) |= SVp_POK)
#define SvIOK(sv)       (SvFLAGS(sv) & SVf_IOK)
#define SvIOK_on(sv)    (SvFLAGS(sv) |= (SVf_IOK | SVp_IOK))
#define SvIOK_off(sv)   (SvFLAGS(sv) &= ~(SVf_IOK | SVp_IOK | SVf_IVisUV))
#define SvIOK_only(sv)  (SvOK_off(sv), SvFLAGS(sv) |= (SVf_IOK | SVp_IOK))
#define SvIOK_only_UV(sv) (SvOK_off_exc_UV(sv), SvFLAGS(sv) |= (SVf_IOK | SVp_IOK))
#define SvIsUV(sv)      (SvFLAGS(sv) & SVf_IVisUV)
#define SvIsUV_on(sv)   (SvFLAGS(sv) |= SVf_IVisUV)
#define SvIsUV_off(sv)  (SvFLAGS(sv) &= ~SVf_IVisUV)
#define SvIOK_UV(sv)    ((SvFLAGS(sv) & (SVf_IOK | SVf_IVisUV)) == (SVf_IOK | SVf_IVisUV))
#define SvIOK_notUV(sv) ((SvFLAGS(sv) & (SVf_IOK | SVf_IVisUV)) == SVf_IOK)
#define SvNOK(sv)       (SvFLAGS(sv) & SVf_NOK)
#define SvNOK_on(sv)    (SvFLAGS(sv) |= (SVf_NOK | SVp_NOK))
#define SvNOK_off(sv)   (SvFLAGS(sv) &= ~(SVf_NOK | SVp_NOK))
#define SvNOK_only(sv)  (SvOK_off(sv), SvFLAGS(sv) |= (SVf_NOK | SVp_NOK))
#define SvNIOK(sv)      (SvFLAGS(sv) & (SVf_IOK | SVf_NOK))
#define SvNIOKp(sv)     (SvFLAGS(sv) & (SVp_IOK | SVp_NOK))
#define SvNIOK_off(sv)  (SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVp_IOK | SVp_NOK | SVf_IVisUV))
#define SvPOK(sv)       (SvFLAGS(sv) & SVf_POK)
#define SvPOK_on(sv)    (SvFLAGS(sv) |= (SVf_POK | SVp_POK))
#define SvPOK_off(sv)   (SvFLAGS(sv) &= ~(SVf_POK | SVp_POK))
#define SvPOK_only(sv)  (SvFLAGS(sv) &= ~(SVf_OK | SVf_IVisUV | SVf_UTF8), \
                         SvFLAGS(sv) |= (SVf_POK | SVp_POK))
#define SvPOK_only_UTF8(sv) (SvFLAGS(sv) &= ~(SVf_OK | SVf_IVisUV), \
                             SvFLAGS(sv) |= (SVf_POK | SVp_POK))
#define SvROK(sv)       (SvFLAGS(sv) & SVf_ROK)
#define SvROK_on(sv)    (SvFLAGS(sv) |= SVf_ROK)
#define SvROK_off(sv)   (SvFLAGS(sv) &= ~(SVf_ROK))
#define SvWEAKREF(sv)   ((SvFLAGS(sv) & (SVf_ROK | SVf_WEAKREF)) == (SVf_ROK | SVf_WEAKREF))
#define SvWEAKREF_on(sv)  (SvFLAGS(sv) |= (SVf_ROK | SVf_WEAKREF))
#define SvWEAKREF_off(sv) (SvFLAGS(sv) &= ~(SVf_ROK | SVf_WEAKREF))
#define SvUTF8(sv)      (SvFLAGS(sv) & SVf_UTF8)
#define SvUTF8_on(sv)   (SvFLAGS(sv) |= SVf_UTF8)
#define SvUTF8_off(sv)  (SvFLAGS(sv) &= ~SVf_UTF8)
#define SvREADONLY(sv)  (SvFLAGS(sv) & SVf_READONLY)
#define SvREADONLY_on(sv)  (SvFLAGS(sv) |= SVf_READONLY)
#define SvREADONLY_off(sv) (SvFLAGS(sv) &= ~SVf_READONLY)
#define SvFAKE(sv)      (SvFLAGS(sv) & SVf_FAKE)
#define SvFAKE_on(sv)   (SvFLAGS(sv) |= SVf_FAKE)
#define SvFAKE_off(sv)  (SvFLAGS(sv) &= ~SVf_FAKE)
#define SvTHINKFIRST(sv) (SvFLAGS(sv) & SVf_THINKFIRST)
#define SvIsCOW_shared_hash(sv) ((SvFLAGS(sv) & (SVf_READONLY | SVf_FAKE)) == (SVf_READONLY | SVf_FAKE))
#define SvOOK(sv)       (SvFLAGS(sv) & SVf_OOK)
#define SvOOK_on(sv)    (SvFLAGS(sv) |= SVf_OOK)
#define SvOOK_off(sv)   ((void)(SvOOK(sv) && Vesk_sv_backoff(sv)))
#define SvTEMP(sv)      (SvFLAGS(sv) & SVs_TEMP)
#define SvTEMP_on(sv)   (SvFLAGS(sv) |= SVs_TEMP)
#define SvTEMP_off(sv)  (SvFLAGS(sv) &= ~SVs_TEMP)
#define SvPADTMP(sv)    (SvFLAGS(sv) & SVs_PADTMP)
#define SvPADMY(sv)     (SvFLAGS(sv) & SVs_PADMY)
#define SvPADSTALE(sv)  (SvFLAGS(sv) & SVs_PADSTALE)
#define SvOBJECT(sv)    (SvFLAGS(sv) & SVs_OBJECT)
#define SvOBJECT_on(sv) (SvFLAGS(sv) |= SVs_OBJECT)
#define SvOBJECT_off(sv) (SvFLAGS(sv) &= ~SVs_OBJECT)
#define SvAMAGIC(sv)    (SvROK(sv) && (SvFLAGS(SvRV(sv)) & SVf_OVERLOAD))
#define SvBREAK(sv)     (SvFLAGS(sv) & SVf_BREAK)
#define SvMAGICAL(sv)   (SvFLAGS(sv) & SVs_MAGICAL)
#define SvGMAGICAL(sv)  (SvFLAGS(sv) & SVs_GMG)
#define SvSMAGICAL(sv)  (SvFLAGS(sv) & SVs_SMG)
#define SvRMAGICAL(sv)  (SvFLAGS(sv) & SVs_RMG)
#define SvGMAGICAL_on(sv) (SvFLAGS(sv) |= SVs_GMG)
#define SvSMAGICAL_on(sv) (SvFLAGS(sv) |= SVs_SMG)
#define SvRMAGICAL_on(sv) (SvFLAGS(sv) |= SVs_RMG)
#define SvMAGICAL_off(sv) (SvFLAGS(sv) &= ~SVs_MAGICAL)
#define isGV_with_GP(sv) ((SvFLAGS(sv) & (SVp_POK | SVpgv_GP)) == SVpgv_GP && \
                          (SvTYPE(sv) == SVt_PVGV || SvTYPE(sv) == SVt_PVLV))
#define isGV_with_GP_on(sv)  (SvFLAGS(sv) |= SVpgv_GP)
#define isGV_with_GP_off(sv) (SvFLAGS(sv) &= ~SVpgv_GP)

/* Body fields. The string fields exist from SVt_PV up (and, through the
 * value word, PVX for every string type); NVX from SVt_NV; IVX from SVt_IV;
 * MAGIC and STASH from SVt_PVMG. */
#define SV_BODY(sv)     ((XPVMG*)SvANY(sv))
#define SvPVX(sv)       ((sv)->sv_u.svu_pv)
#define SvPVX_const(sv) ((const char*)(sv)->sv_u.svu_pv)
#define SvCUR(sv)       (SV_BODY(sv)->xpv_cur_u.xpvcur_cur)
#define SvLEN(sv)       (SV_BODY(sv)->xpv_len)
#define SvEND(sv)       ((sv)->sv_u.svu_pv + SvCUR(sv))
#define SvIVX(sv)       (SV_BODY(sv)->xiv_u.xivu_iv)
#define SvUVX(sv)       (SV_BODY(sv)->xiv_u.xivu_uv)
#define SvNVX(sv)       (SV_BODY(sv)->xnv_u.xnv_nv)
#define SvRV(sv)        ((sv)->sv_u.svu_rv)
#define SvRV_const(sv)  ((const SV*)(sv)->sv_u.svu_rv)
#define SvMAGIC(sv)     (SV_BODY(sv)->xmg_u.xmg_magic)
#define SvSTASH(sv)     (SV_BODY(sv)->xmg_stash)

#define SvPV_set(sv, val)    ((sv)->sv_u.svu_pv = (val))
#define SvCUR_set(sv, val)   (SvCUR(sv) = (val))
#define SvLEN_set(sv, val)   (SvLEN(sv) = (val))
#define SvIV_set(sv, val)    (SvIVX(sv) = (val))
#define SvUV_set(sv, val)    (SvUVX(sv) = (val))
#define SvNV_set(sv, val)    (SvNVX(sv) = (val))
#define SvRV_set(sv, val)    ((sv)->sv_u.svu_rv = (val))
#define SvMAGIC_set(sv, val) (SvMAGIC(sv) = (val))
#define SvSTASH_set(sv, val) (SvSTASH(sv) = (val))
#define SvEND_set(sv, val)   (SvCUR(sv) = (STRLEN)((val) - SvPVX(sv)))

/* Lvalue fields. */
#define LvTYPE(sv)      (((XPVLV*)SvANY(sv))->xlv_type_u.xlv_type)
#define LvTARG(sv)      (((XPVLV*)SvANY(sv))->xlv_targ)
#define LvTARGOFF(sv)   (((XPVLV*)SvANY(sv))->xlv_targoff)
#define LvTARGLEN(sv)   (((XPVLV*)SvANY(sv))->xlv_targlen)

/* Glob body fields (the shared part GP and its accessors belong to globs). */
#define GvGP(gv)        ((gv)->sv_u.svu_gp)
#define GvSTASH(gv)     (SV_BODY(gv)->xnv_u.xgv_stash)
#define GvFLAGS(gv)     (SV_BODY(gv)->xpv_cur_u.xpvcur_gvflags)
#define GvNAME_HEK(gv)  (SV_BODY(gv)->xiv_u.xivu_namehek)

/* Code body fields. */
#define CV_BODY(cv)     ((XPVCV*)SvANY(cv))
#define CvSTASH(cv)     (CV_BODY(cv)->xcv_stash)
#define CvSTART(cv)     (CV_BODY(cv)->xcv_start_u.xcv_start)
#define CvXSUBANY(cv)   (CV_BODY(cv)->xcv_start_u.xcv_xsubany)
#define CvROOT(cv)      (CV_BODY(cv)->xcv_root_u.xcv_root)
#define CvXSUB(cv)      (CV_BODY(cv)->xcv_root_u.xcv_xsub)
#define CvGV(cv)        (CV_BODY(cv)->xcv_gv)
#define CvFILE(cv)      (CV_BODY(cv)->xcv_file)
#define CvDEPTH(cv)     (CV_BODY(cv)->xcv_mg.xiv_u.xivu_i32)
#define CvPADLIST(cv)   (CV_BODY(cv)->xcv_padlist)
#define CvOUTSIDE(cv)   (CV_BODY(cv)->xcv_outside)
#define CvOUTSIDE_SEQ(cv) (CV_BODY(cv)->xcv_outside_seq)
#define CvFLAGS(cv)     (CV_BODY(cv)->xcv_flags)
#define FmLINES(fm)     CvDEPTH(fm)

/* Handle body fields. */
#define IO_BODY(io)     ((XPVIO*)SvANY(io))
#define IoIFP(io)       (IO_BODY(io)->xio_mg.xiv_u.xivu_ifp)
#define IoOFP(io)       (IO_BODY(io)->xio_ofp)
#define IoDIRP(io)      (IO_BODY(io)->xio_dirpu.xiou_dirp)
#define IoANY(io)       (IO_BODY(io)->xio_dirpu.xiou_any)
#define IoLINES(io)     (IO_BODY(io)->xio_lines)
#define IoPAGE(io)      (IO_BODY(io)->xio_page)
#define IoPAGE_LEN(io)  (IO_BODY(io)->xio_page_len)
#define IoLINES_LEFT(io) (IO_BODY(io)->xio_lines_left)
#define IoTOP_NAME(io)  (IO_BODY(io)->xio_top_name)
#define IoTOP_GV(io)    (IO_BODY(io)->xio_top_gv)
#define IoFMT_NAME(io)  (IO_BODY(io)->xio_fmt_name)
#define IoFMT_GV(io)    (IO_BODY(io)->xio_fmt_gv)
#define IoBOTTOM_NAME(io) (IO_BODY(io)->xio_bottom_name)
#define IoBOTTOM_GV(io) (IO_BODY(io)->xio_bottom_gv)
#define IoTYPE(io)      (IO_BODY(io)->xio_type)
#define IoFLAGS(io)     (IO_BODY(io)->xio_flags)

/* Reference counts: the common case inline, the release in Vesk_sv_free. */
#define SvREFCNT_inc(sv)         Vesk_SvREFCNT_inc((SV*)(sv))
#define SvREFCNT_inc_simple(sv)  Vesk_SvREFCNT_inc((SV*)(sv))
#define SvREFCNT_inc_NN(sv)      (++SvREFCNT((SV*)(sv)), (SV*)(sv))
#define SvREFCNT_inc_void(sv)    ((void)Vesk_SvREFCNT_inc((SV*)(sv)))
#define SvREFCNT_inc_simple_void_NN(sv) ((void)++SvREFCNT((SV*)(sv)))
#define SvREFCNT_inc_simple_NN(sv)    SvREFCNT_inc_NN(sv)
#define SvREFCNT_inc_simple_void(sv)  SvREFCNT_inc_void(sv)
#define SvREFCNT_inc_void_NN(sv)      SvREFCNT_inc_simple_void_NN(sv)
#define SvREFCNT_dec(sv)         Vesk_SvREFCNT_dec((SV*)(sv))

/* Magic triggers: the check inline, the work in the magic unit. */
#define SvGETMAGIC(sv)  ((void)(SvGMAGICAL(sv) && Vesk_mg_get(sv)))
#define SvSETMAGIC(sv)  do { if (VK_UNLIKELY(SvSMAGICAL(sv))) (void)Vesk_mg_set(sv); } while (0)

/* Conversions: the cached form inline, everything else in the slow path. */
#define SvPV_flags(sv, len, flags) \
    (SvPOK(sv) ? ((len) = SvCUR(sv), SvPVX(sv)) : Vesk_sv_2pv_flags(sv, &(len), flags))
#define SvPV_flags_const(sv, len, flags) \
    ((const char*)SvPV_flags(sv, len, (flags) | SV_OPT_CONST_RETURN))
#define SvPV_flags_nolen(sv, flags) \
    (SvPOK(sv) ? SvPVX(sv) : Vesk_sv_2pv_flags(sv, 0, flags))
#define SvPV(sv, len)           SvPV_flags(sv, len, SV_OPT_GMAGIC)
#define SvPV_const(sv, len)     SvPV_flags_const(sv, len, SV_OPT_GMAGIC)
#define SvPV_mutable(sv, len)   SvPV_flags(sv, len, SV_OPT_GMAGIC | SV_OPT_MUTABLE_RETURN)
#define SvPV_nolen(sv)          SvPV_flags_nolen(sv, SV_OPT_GMAGIC)
#define SvPV_nolen_const(sv)    ((const char*)SvPV_flags_nolen(sv, SV_OPT_FETCH))
#define SvPV_nomg(sv, len)      SvPV_flags(sv, len, 0)
#define SvPV_nomg_const(sv, len) SvPV_flags_const(sv, len, 0)
#define SvPV_force_flags(sv, len, flags) \
    ((SvFLAGS(sv) & (SVf_POK | SVf_THINKFIRST)) == SVf_POK \
        ? ((len) = SvCUR(sv), SvPVX(sv)) : Vesk_sv_pvn_force_flags(sv, &(len), flags))
#define SvPV_force_flags_nolen(sv, flags) \
    ((SvFLAGS(sv) & (SVf_POK | SVf_THINKFIRST)) == SVf_POK \
        ? SvPVX(sv) : Vesk_sv_pvn_force_flags(sv, 0, flags))
#define SvPV_force(sv, len)      SvPV_force_flags(sv, len, SV_OPT_GMAGIC)
#define SvPV_force_nolen(sv)     SvPV_force_flags_nolen(sv, SV_OPT_GMAGIC)
#define SvPV_force_nomg(sv, len) SvPV_force_flags(sv, len, 0)
#define SvPV_flags_mutable(sv, len, flags) SvPV_flags(sv, len, (flags) | SV_OPT_MUTABLE_RETURN)
#define SvPV_flags_const_nolen(sv, flags) \
    ((const char*)SvPV_flags_nolen(sv, (flags) | SV_OPT_CONST_RETURN))
#define SvPV_nomg_const_nolen(sv) SvPV_flags_const_nolen(sv, 0)
#define SvPV_force_mutable(sv, len) SvPV_force_flags(sv, len, SV_OPT_GMAGIC | SV_OPT_MUTABLE_RETURN)
#define SvPV_force_nomg_nolen(sv) SvPV_force_flags_nolen(sv, 0)
#define SvPV_force_flags_mutable(sv, len, flags) \
    SvPV_force_flags(sv, len, (flags) | SV_OPT_MUTABLE_RETURN)
#define SvPVX_mutable(sv) SvPVX(sv)
/* The bytes of a value: a byte string as it is, else downgraded in place. */
#define SvPVbyte(sv, len) \
    ((SvFLAGS(sv) & (SVf_POK | SVf_UTF8)) == SVf_POK \
        ? ((len) = SvCUR(sv), SvPVX(sv)) : Vesk_sv_2pvbyte(sv, &(len)))
/* The unsigned form of an expression evaluated once (through VK_Sv). */
#define SvUVx(sv) (VK_Sv = (SV*)(sv), SvUV(VK_Sv))
/* Gives a string value a buffer of exactly n bytes. */
#define SvPV_renew(sv, n) do {                                             \
        SvLEN_set(sv, n);                                                  \
        SvPV_set(sv, (char*)Vesk_safesysrealloc(SvPVX(sv), (MEM_SIZE)SvLEN(sv))); \
    } while (0)
#define boolSV(b) ((b) ? &VK_sv_yes : &VK_sv_no)
/* The conversion that formats a value (SV*) as its string: "%" SVf. */
#define SVf "-p"
#define SvIV(sv)        (SvIOK(sv) ? SvIVX(sv) : Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC))
#define SvUV(sv)        (SvIOK(sv) ? SvUVX(sv) : Vesk_sv_2uv_flags(sv, SV_OPT_GMAGIC))
#define SvIV_nomg(sv)   (SvIOK(sv) ? SvIVX(sv) : Vesk_sv_2iv_flags(sv, 0))
#define SvUV_nomg(sv)   (SvIOK(sv) ? SvUVX(sv) : Vesk_sv_2uv_flags(sv, 0))
#define SvNV(sv)        (SvNOK(sv) ? SvNVX(sv) : Vesk_sv_2nv(sv))
#define SvTRUE(sv)      Vesk_SvTRUE(sv)
#define SvTRUE_nomg(sv) Vesk_SvTRUE(sv)

/* Growth and upgrade with the common case inline. */
#define SvUPGRADE(sv, mt) ((void)(SvTYPE(sv) >= (mt) || (Vesk_sv_upgrade(sv, mt), 1)))
#define SvGROW(sv, len)   (SvLEN(sv) < (len) ? Vesk_sv_grow(sv, len) : SvPVX(sv))



/* ====================================================================== */
/* Arenas, upgrade, buffers, lifecycle                                    */
/* ====================================================================== */
/* One row of bodies_by_type: how a type's body is allocated and upgraded. */
struct body_details {
    U8  body_size;     /* bytes allocated */
    U8  copy;          /* bytes carried over on upgrade */
    U8  offset;        /* unused leading bytes: body pointer = block - offset */
    U8  type_flags;    /* type number in the high nibble, BODYf_* below */
    U64 arena_size;    /* bytes per body block */
};
#define BODYf_CANNOT_UPGRADE 0x8  /* upgrading this type dies */
#define BODYf_NO_DOUBLE      0x4  /* the body has no double slot */
#define BODYf_FROM_ARENAS    0x2  /* bodies come from per-type arenas */
#define BODY_TYPE_OF(row)    ((row)->type_flags >> 4)

/* A record of the body blocks handed out, so teardown can free them all. */
struct body_block_entry {
    void* block;
    U64   size;
    U32   index;    /* the body type, with BODY_BLOCK_IN_REGION */
};
#define BODY_BLOCK_IN_REGION 0x80000000u  /* carved from a huge-page region */
#define BODY_BLOCK_SET_ENTRIES 169  /* fills a 4072-byte record */
struct body_block_set {
    struct body_block_set* next;
    U32 capacity;
    U32 in_use;
    struct body_block_entry entries[BODY_BLOCK_SET_ENTRIES];
};
static_assert(sizeof(struct body_block_set) == 4072, "a block set fills about 4 KB");

/* Head arenas are 4080-byte blocks: 170 head slots, the first of which is
 * the arena's own header. */
#define SV_ARENA_BYTES 4080
/* Arena flag of a head arena carved from a huge-page region. */
#define SV_ARENA_IN_REGION 0x1

/* Large regions the kernel is asked to back with huge pages, carved in
 * order and unmapped together: the arenas of a big program then sit on
 * few pages, and walking its values costs no page-table walk each. */
struct huge_regions {
    char* next;     /* the rest of the newest region */
    char* end;
    void* chain;    /* the regions, linked through their first word */
};

/* Immortal values get this count back whenever it would reach 0. */
#define SV_IMMORTAL_REFCNT 0x7fffffff

VESK_EXTERN_C_BEGIN
VK_EXPORT extern const struct body_details VK_bodies_by_type[SVt_LAST];
VK_EXPORT extern const struct body_details VK_fake_rv_body;

VK_EXPORT extern SV*    VK_sv_root;         /* free heads, linked through sv_any */
VK_EXPORT extern SV*    VK_sv_arenaroot;    /* chain of head arenas */
VK_EXPORT extern IV     VK_sv_count;        /* heads in use */
VK_EXPORT extern IV     VK_sv_objcount;     /* blessed values, handles excluded */
VK_EXPORT extern char*  VK_nice_chunk;      /* one freed block kept as the next arena */
VK_EXPORT extern U32    VK_nice_chunk_size;
VK_EXPORT extern void*  VK_body_roots[SVt_LAST]; /* per-type free bodies */
VK_EXPORT extern struct body_block_set* VK_body_arenas;
VK_EXPORT extern bool   VK_in_clean_objs;
VK_EXPORT extern bool   VK_in_clean_all;
/* Set while level-0 destruction releases the main program: containers
 * whose contents nobody can see go are left for the exit to reclaim. */
VK_EXPORT extern bool   VK_exit_teardown;
/* True during teardown at exit when the contents of the array or hash
 * `sv` may stay where they are: releasing them could not be observed. */
VK_EXPORT bool Vesk_sv_leave_to_exit(SV* sv);

/* The immortals: read-only, never freed, never mortal. */
VK_EXPORT extern SV VK_sv_undef;
VK_EXPORT extern SV VK_sv_yes;
VK_EXPORT extern SV VK_sv_no;
VK_EXPORT extern SV VK_sv_placeholder;
/* Scratch variables of compiled code: a length nobody reads, and a value
 * that a macro evaluates its argument into once. */
VK_EXPORT extern STRLEN VK_na;
VK_EXPORT extern SV*    VK_Sv;

/* Asked before an object's destructor runs; answers whether it may run. */
typedef bool (*destroyable_t)(SV*);
VK_EXPORT extern destroyable_t VK_destroyhook;
VK_EXPORT bool Vesk_sv_destroyable(SV* sv);

/* Arenas and sweeps. */
VK_EXPORT void* Vesk_more_bodies(U32 index);
VK_EXPORT void* Vesk_get_arena(U64 size, U32 index);
/* A block of bytes (a multiple of 16) from set's regions; null when no
 * region can be mapped. */
VK_EXPORT void* Vesk_huge_region_take(struct huge_regions* set, size_t bytes);
/* Unmaps every region of set and empties it. */
VK_EXPORT void  Vesk_huge_region_release(struct huge_regions* set);
VK_EXPORT void  Vesk_offer_nice_chunk(void* chunk, U32 size);
VK_EXPORT void  Vesk_sv_clean_objs(void);
VK_EXPORT I32   Vesk_sv_clean_all(void);
VK_EXPORT void  Vesk_sv_free_arenas(void);
VK_EXPORT void  Vesk_sv_report_used(void);

/* Upgrade and string buffers. */
VK_EXPORT void  Vesk_sv_upgrade(SV* sv, svtype new_type);
VK_EXPORT int   Vesk_sv_backoff(SV* sv);
VK_EXPORT char* Vesk_sv_grow(SV* sv, STRLEN newlen);
/* Vesk_sv_grow for a string being appended to: the same length shown, a
 * heap buffer that moves given spare room behind it. */
VK_EXPORT char* Vesk_sv_grow_append(SV* sv, STRLEN newlen);
/* The copy into a new value of a plain string, in one step; false when
 * the pair needs the general copy. */
VK_EXPORT bool  Vesk_sv_setsv_fresh(SV* dsv, SV* ssv);

/* Small string buffers. The buffers Vesk_sv_grow makes of up to
 * VK_PVBUF_MAX bytes (it rounds to 8, so 8, 16, ... 64) come from one
 * reserved address range, one sub-range per size, recycled through one free
 * list per size: most strings are short, and this saves the process
 * allocator's call and header on each. Such a block carries no header; the
 * sub-range it lies in tells its size, so Vesk_safesysfree and
 * Vesk_safesysrealloc recognise it by address. A string buffer must
 * therefore be freed or resized through those wrappers, never through the
 * process allocator's free or realloc. */
#define VK_PVBUF_STEP    8    /* the rounding of Vesk_sv_grow: one size per step */
#define VK_PVBUF_CLASSES 8    /* sizes 8, 16, ... 64 */
#define VK_PVBUF_MAX     (VK_PVBUF_STEP * VK_PVBUF_CLASSES)
#define VK_PVBUF_SHIFT   27   /* 128 MB of address space per size: 2 M to 16 M buffers */
struct vesk_pvbuf_pool {
    uintptr_t base;                     /* start of the reserved range */
    uintptr_t span;                     /* its length; 0 until it is reserved */
    void*     free[VK_PVBUF_CLASSES];   /* freed blocks, linked through their first word */
    char*     next[VK_PVBUF_CLASSES];   /* first never-used block of each size */
};
VK_EXPORT extern struct vesk_pvbuf_pool VK_pvbuf;
VK_EXPORT void* Vesk_pvbuf_alloc_slow(size_t size);
/* A block of `size` bytes (a multiple of VK_PVBUF_STEP): from the pool up
 * to VK_PVBUF_MAX bytes while it can serve them, else from the allocator.
 * Small element blocks of arrays and small bucket arrays of hashes come
 * from here too; Vesk_pvbuf_zalloc gives the block zeroed. */
VK_EXPORT void* Vesk_pvbuf_alloc(size_t size);
VK_EXPORT void* Vesk_pvbuf_zalloc(size_t size);
VK_EXPORT void  Vesk_pvbuf_release(void* block);
VK_EXPORT void* Vesk_pvbuf_resize(void* block, size_t size);

/* Reference counts and destruction. */
VK_EXPORT SV*   Vesk_sv_newref(SV* sv);
VK_EXPORT void  Vesk_sv_free(SV* sv);
VK_EXPORT void  Vesk_sv_free2(SV* sv);
VK_EXPORT void  Vesk_sv_clear(SV* sv);

/* Assignment and normalisation. */
VK_EXPORT extern const char VK_no_modify[]; /* "Modification of a read-only value attempted" */
VK_EXPORT void  Vesk_sv_setsv_flags(SV* dsv, SV* ssv, I32 flags);
VK_EXPORT void  Vesk_sv_setsv_mg(SV* dsv, SV* ssv);
VK_EXPORT void  Vesk_sv_force_normal_flags(SV* sv, U32 flags);
/* Makes room for a reference in `sv`: a type without the word becomes an
 * integer value, a string buffer is released. */
VK_EXPORT void  Vesk_sv_prepare_for_rv(SV* sv);

/* String setting, chopping and appending. */
VK_EXPORT void  Vesk_sv_setpvn(SV* sv, const char* ptr, STRLEN len);
VK_EXPORT void  Vesk_sv_setpvn_mg(SV* sv, const char* ptr, STRLEN len);
VK_EXPORT void  Vesk_sv_setpv(SV* sv, const char* ptr);
VK_EXPORT void  Vesk_sv_setpv_mg(SV* sv, const char* ptr);
VK_EXPORT void  Vesk_sv_usepvn_flags(SV* sv, char* ptr, STRLEN len, U32 flags);
VK_EXPORT void  Vesk_sv_chop(SV* sv, const char* ptr);
VK_EXPORT void  Vesk_sv_catpvn_flags(SV* dsv, const char* sstr, STRLEN len, I32 flags);
VK_EXPORT void  Vesk_sv_catsv_flags(SV* dsv, SV* ssv, I32 flags);
VK_EXPORT void  Vesk_sv_catpv(SV* sv, const char* ptr);
VK_EXPORT void  Vesk_sv_catpv_mg(SV* sv, const char* ptr);
VESK_EXTERN_C_END

/* Whether a block is a small string buffer: one subtraction and one
 * compare, as every Vesk_safesysfree asks it. */
static inline bool Vesk_pvbuf_owns(const void* block)
{
    return (uintptr_t)block - VK_pvbuf.base < VK_pvbuf.span;
}

/* Inline forms of the common calls. */
#define Vesk_sv_catpvs(sv, lit)   Vesk_sv_catpvn_flags(sv, "" lit, sizeof(lit) - 1, SV_OPT_GMAGIC)
#define Vesk_sv_setpvs(sv, lit)   Vesk_sv_setpvn(sv, "" lit, sizeof(lit) - 1)
#define Vesk_sv_catpvn_nomg(sv, p, l) Vesk_sv_catpvn_flags(sv, p, l, 0)
#define Vesk_sv_catsv_nomg(d, s)  Vesk_sv_catsv_flags(d, s, 0)
#define Vesk_sv_setsv_nomg(d, s)  Vesk_sv_setsv_flags(d, s, SV_OPT_SHARE_KEYS | SV_OPT_COW_SVSETSV)

static inline SV* Vesk_SvREFCNT_inc(SV* sv)
{
    if (sv)
        ++SvREFCNT(sv);
    return sv;
}

static inline void Vesk_SvREFCNT_dec(SV* sv)
{
    if (sv) {
        if (VK_LIKELY(SvREFCNT(sv) > 1))
            --SvREFCNT(sv);
        else
            Vesk_sv_free(sv);
    }
}

/* SvREFCNT_dec for a value whose last count is often the one dropped (a
 * temporary, an element): `Release` entered at once for the last count
 * (the value's count already 0), Vesk_sv_free kept for a count already
 * at 0, which it reports. */
template <void (*Release)(SV*)>
[[gnu::always_inline]] static inline void Vesk_SvREFCNT_dec_last_by(SV* sv)
{
    if (!sv)
        return;
    if (VK_LIKELY(SvREFCNT(sv) > 1)) {
        --SvREFCNT(sv);
    } else if (SvREFCNT(sv) == 1) {
        SvREFCNT(sv) = 0;
        Release(sv);
    } else {
        Vesk_sv_free(sv);
    }
}
static inline void Vesk_SvREFCNT_dec_last(SV* sv)
{
    Vesk_SvREFCNT_dec_last_by<Vesk_sv_free2>(sv);
}



/* ====================================================================== */
/* Numeric and string conversions, lengths, comparison                    */
/* ====================================================================== */
/* Setting and reading numbers, the string form of any value, truth, the
 * UTF-8 form, lengths and offsets in characters, comparison and ++/--.
 * Public OK flags mean a form is exact, private ones that it is present. */

/* Bytes S_uiv_2buf needs: 20 digits of UV_MAX, a sign, and one spare. */
#define VK_UIV_BUF_SIZE 22

VESK_EXTERN_C_BEGIN
VK_EXPORT void Vesk_sv_setiv(SV* sv, IV i);
VK_EXPORT void Vesk_sv_setiv_mg(SV* sv, IV i);
VK_EXPORT void Vesk_sv_setuv(SV* sv, UV u);
VK_EXPORT void Vesk_sv_setuv_mg(SV* sv, UV u);
VK_EXPORT void Vesk_sv_setnv(SV* sv, NV num);
VK_EXPORT void Vesk_sv_setnv_mg(SV* sv, NV num);
VK_EXPORT I32  Vesk_looks_like_number(SV* sv);
VK_EXPORT IV   Vesk_sv_2iv_flags(SV* sv, I32 flags);
VK_EXPORT UV   Vesk_sv_2uv_flags(SV* sv, I32 flags);
VK_EXPORT NV   Vesk_sv_2nv(SV* sv);
VK_EXPORT SV*  Vesk_sv_2num(SV* sv);

VK_EXPORT char* Vesk_sv_2pv_flags(SV* sv, STRLEN* lp, I32 flags);
VK_EXPORT void  Vesk_sv_copypv(SV* dsv, SV* ssv);
VK_EXPORT char* Vesk_sv_2pvbyte(SV* sv, STRLEN* lp);
VK_EXPORT char* Vesk_sv_2pvutf8(SV* sv, STRLEN* lp);
VK_EXPORT bool  Vesk_sv_2bool(SV* sv);
/* "Use of uninitialized value" for `sv`, naming the variable that held it
 * when the running op shows which (category 41; the caller checks it). */
VK_EXPORT void  Vesk_report_uninit(SV* sv);
VK_EXPORT STRLEN Vesk_sv_utf8_upgrade_flags_grow(SV* sv, I32 flags, STRLEN extra);
/* The encoding pragma's object (null when none): byte strings of the
 * program are in its encoding. The two hooks call its methods. */
VK_EXPORT extern SV* VK_encoding;
VK_EXPORT char* Vesk_sv_recode_to_utf8(SV* sv, SV* encoding);
VK_EXPORT bool  Vesk_sv_cat_decode(SV* dsv, SV* encoding, SV* ssv, int* offset, char* tstr, int tlen);
VK_EXPORT bool  Vesk_sv_utf8_downgrade(SV* sv, bool fail_ok);
VK_EXPORT void  Vesk_sv_utf8_encode(SV* sv);
VK_EXPORT bool  Vesk_sv_utf8_decode(SV* sv);

/* Character-length cache switch: 0 off, >0 on, <0 on with every cached
 * answer checked against a walk. */
VK_EXPORT extern I8 VK_utf8cache;
VK_EXPORT STRLEN Vesk_sv_len(SV* sv);
VK_EXPORT STRLEN Vesk_sv_len_utf8(SV* sv);
VK_EXPORT STRLEN Vesk_sv_pos_u2b_flags(SV* sv, STRLEN uoffset, STRLEN* lenp, U32 flags);
VK_EXPORT void   Vesk_sv_pos_u2b(SV* sv, I32* offsetp, I32* lenp);
VK_EXPORT void   Vesk_sv_pos_b2u(SV* sv, I32* offsetp);

VK_EXPORT I32   Vesk_sv_eq(SV* sv1, SV* sv2);
VK_EXPORT I32   Vesk_sv_cmp(SV* sv1, SV* sv2);
VK_EXPORT I32   Vesk_sv_cmp_locale(SV* sv1, SV* sv2);
VK_EXPORT char* Vesk_sv_collxfrm(SV* sv, STRLEN* nxp);
VK_EXPORT void  Vesk_sv_inc(SV* sv);
VK_EXPORT void  Vesk_sv_dec(SV* sv);
VESK_EXTERN_C_END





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

/* The value-facing calls: format into a value's string buffer. */
VK_EXPORT void Vesk_sv_vcatpvfn(SV* sv, const char* pat, STRLEN patlen, va_list* args,
                                SV** svargs, I32 svmax, bool* maybe_tainted);
VK_EXPORT void Vesk_sv_vsetpvfn(SV* sv, const char* pat, STRLEN patlen, va_list* args,
                                SV** svargs, I32 svmax, bool* maybe_tainted);
/* What Vesk_sv_vsetpvfn does with value arguments, for a byte-string
 * format of the plain directives (%d %i %u %x %X %o %s %f %F and %%, with
 * the flags '-', '0', '+' and ' ', a width and a precision in digits),
 * plain arguments and a plain target whose buffer already has room for
 * the result, outside taint mode; false, with the target unchanged, for
 * anything else. */
VK_EXPORT bool Vesk_sv_setpvfn_plain(SV* sv, const char* pat, STRLEN patlen, SV** svargs,
                                     I32 svmax);
VK_EXPORT void Vesk_sv_setpvf(SV* sv, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT void Vesk_sv_vsetpvf(SV* sv, const char* pat, va_list* args);
VK_EXPORT void Vesk_sv_setpvf_mg(SV* sv, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT void Vesk_sv_vsetpvf_mg(SV* sv, const char* pat, va_list* args);
VK_EXPORT void Vesk_sv_catpvf(SV* sv, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT void Vesk_sv_vcatpvf(SV* sv, const char* pat, va_list* args);
VK_EXPORT void Vesk_sv_catpvf_mg(SV* sv, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT void Vesk_sv_vcatpvf_mg(SV* sv, const char* pat, va_list* args);
VK_EXPORT void Vesk_sv_setpviv(SV* sv, IV iv);
VK_EXPORT void Vesk_sv_setpviv_mg(SV* sv, IV iv);

/* How the engine reads real values (get-magic included). */
extern VK_EXPORT const struct vesk_fmt_argops VK_sv_fmt_argops;

VESK_EXTERN_C_END




/* ====================================================================== */
/* Pointer table                                                          */
/* ====================================================================== */
/* A map from addresses to addresses (the serialiser's table of values it
 * has seen). Entries come from the value bodies' free lists; a stored null
 * value reads back like an absent key. */
struct ptr_table_entry {
    struct ptr_table_entry* next;  /* next entry of the bucket */
    const void* key;
    void*       value;
};
struct ptr_table {
    struct ptr_table_entry** ary;  /* max + 1 bucket heads */
    UV max;                        /* bucket count - 1: a power of two less one */
    UV items;
};

VESK_EXTERN_C_BEGIN
VK_EXPORT struct ptr_table* Vesk_ptr_table_new(void);
VK_EXPORT void* Vesk_ptr_table_fetch(struct ptr_table* tbl, const void* key);
VK_EXPORT void  Vesk_ptr_table_store(struct ptr_table* tbl, const void* key, void* value);
VK_EXPORT void  Vesk_ptr_table_split(struct ptr_table* tbl);
VK_EXPORT void  Vesk_ptr_table_clear(struct ptr_table* tbl);
VK_EXPORT void  Vesk_ptr_table_free(struct ptr_table* tbl);
VESK_EXTERN_C_END




/* ====================================================================== */
/* Constructors, mortals, references, coercions                           */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
/* Constructors. */
VK_EXPORT SV*  Vesk_newSV(STRLEN len);
VK_EXPORT SV*  Vesk_newSVpvn(const char* s, STRLEN len);
VK_EXPORT SV*  Vesk_newSVpv(const char* s, STRLEN len);
VK_EXPORT SV*  Vesk_newSVpvn_flags(const char* s, STRLEN len, U32 flags);
VK_EXPORT SV*  Vesk_newSVhek(const HEK* hek);
/* Vesk_newSVhek made a temporary, as Vesk_sv_2mortal makes it. */
VK_EXPORT SV*  Vesk_newSVhek_mortal(const HEK* hek);
VK_EXPORT SV*  Vesk_newSVpvn_share(const char* s, I32 len, U32 hash);
VK_EXPORT SV*  Vesk_newSVpvf(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT SV*  Vesk_vnewSVpvf(const char* pat, va_list* args);
VK_EXPORT SV*  Vesk_newSVnv(NV n);
VK_EXPORT SV*  Vesk_newSViv(IV i);
VK_EXPORT SV*  Vesk_newSVuv(UV u);
VK_EXPORT SV*  Vesk_newSV_type(svtype type);
VK_EXPORT SV*  Vesk_newRV_noinc(SV* referent);
VK_EXPORT SV*  Vesk_newRV(SV* referent);
VK_EXPORT SV*  Vesk_newSVsv(SV* old);
/* A new value copied from an undefined value, a plain integer, double or
 * reference, as Vesk_sv_setsv_flags would copy it into a new value; null
 * for every other source, which the caller copies the general way. */
VK_EXPORT SV*  Vesk_newSVsv_plain(SV* old);

/* Mortals. */
VK_EXPORT SV*  Vesk_sv_newmortal(void);
VK_EXPORT SV*  Vesk_sv_mortalcopy(SV* old);
VK_EXPORT SV*  Vesk_sv_2mortal(SV* sv);

/* References and objects. */
VK_EXPORT SV*  Vesk_newSVrv(SV* rv, const char* classname);
VK_EXPORT SV*  Vesk_sv_setref_pv(SV* rv, const char* classname, void* pv);
VK_EXPORT SV*  Vesk_sv_setref_iv(SV* rv, const char* classname, IV iv);
VK_EXPORT SV*  Vesk_sv_setref_uv(SV* rv, const char* classname, UV uv);
VK_EXPORT SV*  Vesk_sv_setref_nv(SV* rv, const char* classname, NV nv);
VK_EXPORT SV*  Vesk_sv_setref_pvn(SV* rv, const char* classname, const char* pv, STRLEN n);
VK_EXPORT SV*  Vesk_sv_bless(SV* sv, HV* stash);
VK_EXPORT const char* Vesk_sv_reftype(const SV* sv, int ob);
VK_EXPORT int  Vesk_sv_isobject(SV* sv);
VK_EXPORT int  Vesk_sv_isa(SV* sv, const char* name);
VK_EXPORT void Vesk_sv_unref_flags(SV* ref, U32 flags);
VK_EXPORT void Vesk_sv_untaint(SV* sv);
VK_EXPORT bool Vesk_sv_tainted(SV* sv);

/* Coercions, truth and reset. */
VK_EXPORT IO*   Vesk_sv_2io(SV* sv);
VK_EXPORT CV*   Vesk_sv_2cv(SV* sv, HV** st, GV** gvp, I32 lref);
VK_EXPORT I32   Vesk_sv_true(SV* sv);
VK_EXPORT char* Vesk_sv_pvn_force_flags(SV* sv, STRLEN* lp, I32 flags);
VK_EXPORT char* Vesk_sv_pvbyten_force(SV* sv, STRLEN* lp);
VK_EXPORT char* Vesk_sv_pvutf8n_force(SV* sv, STRLEN* lp);
VK_EXPORT void  Vesk_sv_reset(const char* s, HV* stash);
VESK_EXTERN_C_END

#define Vesk_newSVpvs(lit) Vesk_newSVpvn("" lit, sizeof(lit) - 1)
#define Vesk_newSVpvs_flags(lit, flags) Vesk_newSVpvn_flags("" lit, sizeof(lit) - 1, (flags))
/* The literal-string forms under their short names. */
#define newSVpvs(lit)               Vesk_newSVpvs(lit)
#define newSVpvs_flags(lit, flags)  Vesk_newSVpvs_flags(lit, flags)
#define sv_catpvs(sv, lit)          Vesk_sv_catpvs(sv, lit)
#define sv_setpvs(sv, lit)          Vesk_sv_setpvs(sv, lit)

/* Truth with the cached forms inline; the rest goes to Vesk_sv_true. */
static inline bool Vesk_SvTRUE(SV* sv)
{
    if (!sv)
        return false;
    const U32 f = SvFLAGS(sv);
    if (f & SVf_POK) {
        if (!SvANY(sv))
            return false;
        const STRLEN cur = SvCUR(sv);
        return cur > 1 || (cur == 1 && *SvPVX_const(sv) != '0');
    }
    if (f & SVf_IOK)
        return SvIVX(sv) != 0;
    return Vesk_sv_true(sv) != 0;
}



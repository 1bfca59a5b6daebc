/* gv.h: globs, their shared parts, and package stashes.
 *
 * A glob ties one name in one package to up to six values (scalar, array,
 * hash, code, I/O handle, format) through a GP that several globs may
 * share after glob assignment; the GP counts the globs that share it. A
 * stash is a hash from names to globs; the stash of package P is the hash
 * slot of the glob "P::" in its parent stash, rooted at VK_defstash. */
#pragma once

/* ====================================================================== */
/* Glob records and access                                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN

struct gp {
    SV*  gp_sv;       /* scalar (counted); null until first needed */
    IO*  gp_io;       /* I/O handle value (counted) */
    CV*  gp_cv;       /* sub (counted); a cached method when gp_cvgen != 0 */
    U32  gp_cvgen;    /* 0 for a real sub, else the method-cache stamp */
    U32  gp_refcnt;   /* globs sharing this GP */
    HV*  gp_hv;       /* hash (counted); the nested stash for names ending "::" */
    AV*  gp_av;       /* array (counted) */
    CV*  gp_form;     /* format (counted) */
    GV*  gp_egv;      /* the glob that made this GP (not counted) */
    U32  gp_line;     /* line of the statement current when made */
    HEK* gp_file_hek; /* that statement's file name ("" when none) */
};

#define GvSV(gv)      (GvGP(gv)->gp_sv)
#define GvIOp(gv)     (GvGP(gv)->gp_io)
#define GvCV(gv)      (GvGP(gv)->gp_cv)
#define GvCVGEN(gv)   (GvGP(gv)->gp_cvgen)
#define GvREFCNT(gv)  (GvGP(gv)->gp_refcnt)
#define GvHV(gv)      (GvGP(gv)->gp_hv)
#define GvAV(gv)      (GvGP(gv)->gp_av)
#define GvFORM(gv)    (GvGP(gv)->gp_form)
#define GvEGV(gv)     (GvGP(gv)->gp_egv)
#define GvLINE(gv)    (GvGP(gv)->gp_line)
#define GvFILE_HEK(gv) (GvGP(gv)->gp_file_hek)
#define GvNAME(gv)    HEK_KEY(GvNAME_HEK(gv))
#define GvNAMELEN(gv) HEK_LEN(GvNAME_HEK(gv))
#define GvMULTI(gv)   (GvFLAGS(gv) & GVf_MULTI)
#define GvMULTI_on(gv) (GvFLAGS(gv) |= GVf_MULTI)
#define GvINTRO(gv)   (GvFLAGS(gv) & GVf_INTRO)

/* The I/O value of a glob, or null for a glob without a GP. */
#define GvIO(gv)      ((gv) && SvTYPE((SV*)(gv)) == SVt_PVGV && GvGP(gv) ? GvIOp(gv) : (IO*)0)
/* The scalar, array, hash, I/O slots created on demand. */
#define GvSVn(gv)     (*(GvGP(gv)->gp_sv ? &GvGP(gv)->gp_sv : &GvGP(Vesk_gv_add_by_type((gv), SVt_NULL))->gp_sv))
#define GvAVn(gv)     (GvGP(gv)->gp_av ? GvGP(gv)->gp_av : GvGP(Vesk_gv_add_by_type((gv), SVt_PVAV))->gp_av)
#define GvHVn(gv)     (GvGP(gv)->gp_hv ? GvGP(gv)->gp_hv : GvGP(Vesk_gv_add_by_type((gv), SVt_PVHV))->gp_hv)
#define GvIOn(gv)     (GvIO(gv) ? GvIOp(gv) : GvIOp(Vesk_gv_add_by_type((gv), SVt_PVIO)))

/* Lookup flags of Vesk_gv_fetchpvn_flags. */
#define GVFETCH_ADD          0x01
#define GVFETCH_ADDMULTI     0x02
#define GVFETCH_ADDWARN      0x04
#define GVFETCH_ADDINEVAL    0x08
#define GVFETCH_NOINIT       0x10
#define GVFETCH_NOADD_NOINIT 0x20
#define GVFETCH_NOEXPAND     0x40
#define GVFETCH_NOTQUAL      0x80
#define GVFETCH_UTF8         0x20000000
/* Flags that do not count as adding. */
#define GVFETCH_NOT_ADDING (GVFETCH_NOADD_NOINIT | GVFETCH_NOEXPAND | GVFETCH_NOTQUAL | GVFETCH_UTF8)

/* Flag of Vesk_gv_name_set: the name is new, nothing to release. */
#define GV_NAME_ADD 0x1

VK_EXPORT extern HV* VK_defstash;     /* main:: */
VK_EXPORT extern HV* VK_curstash;     /* package being compiled */
VK_EXPORT extern HV* VK_debstash;
VK_EXPORT extern HV* VK_globalstash;
VK_EXPORT extern IV  VK_gensym;       /* counter of generated glob names */
VK_EXPORT extern bool VK_sawampersand;
VK_EXPORT extern SV* VK_formfeed;
VK_EXPORT extern const char* VK_chopset;
VK_EXPORT extern U32 VK_hints;        /* compile-time hints in force */
VK_EXPORT extern U32 VK_veskdb;       /* debugger feature bits */
VK_EXPORT extern GV* VK_DBsub;        /* *DB::sub, once the debugger is set up */
VK_EXPORT extern SV* VK_DBsingle;     /* $DB::single, once the debugger is set up */

/* Bits of VK_veskdb ($^P). */
static constexpr U32 VESKDB_SUB = 0x01;             /* sub calls go through DB::sub */
static constexpr U32 VESKDB_LINE = 0x02;            /* a debugger hook before each statement */
static constexpr U32 VESKDB_NOOPT = 0x04;           /* no optimisation of the compiled ops */
static constexpr U32 VESKDB_SUBGEN = 0x08;          /* record where each sub is defined */
static constexpr U32 VESKDB_SUB_ADDRESS = 0x40;     /* $DB::sub is the sub's address, not its name */
static constexpr U32 VESKDB_GOTO = 0x80;            /* goto &sub calls DB::goto */
static constexpr U32 VESKDB_NAMEEVAL = 0x100;       /* evals are named by where they were compiled */
static constexpr U32 VESKDB_SAVESRC = 0x400;        /* keep the source lines of files and evals */
static constexpr U32 VESKDB_SAVESRC_NOSUBS = 0x800; /* ... of evals that define no sub */
static constexpr U32 VESKDB_SAVESRC_INVALID = 0x1000; /* ... of evals that failed */
static constexpr U32 VESKDB_ALL = 0x73F;            /* every feature: what -d turns on */

VK_EXPORT GP*  Vesk_newGP(GV* gv);
VK_EXPORT void Vesk_gv_init(GV* gv, HV* stash, const char* name, STRLEN len, int multi);
VK_EXPORT void Vesk_gv_name_set(GV* gv, const char* name, U32 len, U32 flags);
VK_EXPORT GV*  Vesk_gv_add_by_type(GV* gv, svtype type);
VK_EXPORT GV*  Vesk_gv_fetchfile(const char* name);
VK_EXPORT GV*  Vesk_gv_fetchfile_flags(const char* name, STRLEN len, U32 flags);
VK_EXPORT SV*  Vesk_gv_const_sv(GV* gv);
VK_EXPORT GV*  Vesk_newGVgen(const char* pack);
VK_EXPORT GP*  Vesk_gp_ref(GP* gp);
VK_EXPORT void Vesk_gp_free(GV* gv);
VK_EXPORT bool Vesk_is_gv_magical_sv(SV* name, U32 flags);
VK_EXPORT void Vesk_gv_try_downgrade(GV* gv);

VK_EXPORT GV*  Vesk_gv_fetchpvn_flags(const char* name, STRLEN len, I32 flags, svtype sv_type);
VK_EXPORT GV*  Vesk_gv_fetchpv(const char* name, I32 flags, svtype sv_type);
VK_EXPORT GV*  Vesk_gv_fetchsv(SV* name, I32 flags, svtype sv_type);
VK_EXPORT HV*  Vesk_gv_stashpvn(const char* name, U32 namelen, I32 flags);
VK_EXPORT HV*  Vesk_gv_stashpv(const char* name, I32 flags);
VK_EXPORT HV*  Vesk_gv_stashsv(SV* sv, I32 flags);
VK_EXPORT void Vesk_gv_fullname4(SV* sv, const GV* gv, const char* prefix, bool keepmain);
VK_EXPORT void Vesk_gv_efullname4(SV* sv, const GV* gv, const char* prefix, bool keepmain);
VK_EXPORT void Vesk_gv_check(const HV* stash);

/* The file name held by a statement's file glob, or null. */
VK_EXPORT const char* Vesk_CopFILE(const COP* cop);

VESK_EXTERN_C_END

#define CopFILE(c)    Vesk_CopFILE(c)
#define CopSTASH(c)   ((c)->stash)
#define CopSTASHPV(c) (CopSTASH(c) ? HvNAME(CopSTASH(c)) : (char*)0)

/* Lookups by literal name. */
#define gv_fetchpvs(lit, flags, type) Vesk_gv_fetchpvn_flags("" lit, sizeof(lit) - 1, (flags), (type))
#define gv_stashpvs(lit, flags)       Vesk_gv_stashpvn("" lit, (U32)(sizeof(lit) - 1), (flags))

/* ====================================================================== */
/* Method resolution order and method lookup                              */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN

/* A linearisation algorithm: resolve gives the class's search order. */
struct mro_alg {
    AV* (*resolve)(HV* stash, U32 level);
    const char* name;
    U16 length;
    U16 kflags;
    U32 hash;   /* 0: compute */
};

/* Per-stash method-order record, hung off the stash's aux record. */
struct mro_meta {
    HV*  mro_linear_all;      /* linearisations by algorithm name, or null */
    SV*  mro_linear_current;  /* the current algorithm's linearisation */
    HV*  mro_nextmethod;      /* next-method cache of the method-order extension */
    U32  cache_gen;           /* part of the method-cache stamp */
    U32  pkg_gen;             /* bumped when a method or @ISA of this package changes */
    const struct mro_alg* mro_which;
    HV*  isa;                 /* every class this class is, with itself and UNIVERSAL */
};

VK_EXPORT extern HV* VK_isarev;
VK_EXPORT extern U32 VK_sub_generation;
/* Counts every change that can alter what some method lookup finds, with
 * VK_sub_generation (which extensions bump for all caches at once): a sub
 * or an @ISA changed, a glob's symbols let go, a stash entry deleted. A
 * call site keeps the stamp its answer was found under, and trusts the
 * answer while the stamp is the same; both counts only grow, so their sum
 * changes whenever either does. */
VK_EXPORT extern U64 VK_method_generation;
static inline U64 Vesk_method_stamp(void) { return VK_method_generation + VK_sub_generation; }

VK_EXPORT struct mro_meta* Vesk_mro_meta_init(HV* stash);
VK_EXPORT void Vesk_mro_meta_free(struct mro_meta* meta);
VK_EXPORT AV*  Vesk_mro_get_linear_isa(HV* stash);
VK_EXPORT SV*  Vesk_mro_get_private_data(struct mro_meta* meta, const struct mro_alg* which);
VK_EXPORT SV*  Vesk_mro_set_private_data(struct mro_meta* meta, const struct mro_alg* which, SV* data);
VK_EXPORT const struct mro_alg* Vesk_mro_get_from_name(SV* name);
VK_EXPORT void Vesk_mro_register(const struct mro_alg* mro);
VK_EXPORT void Vesk_mro_set_mro(struct mro_meta* meta, SV* name);
VK_EXPORT void Vesk_mro_isa_changed_in(HV* stash);
VK_EXPORT void Vesk_mro_method_changed_in(HV* stash);
/* Something a method call may have been found through has changed; with
 * `names`, a class name may no longer lead to the stash it led to. */
VK_EXPORT void Vesk_mro_lookups_changed(bool names);
VK_EXPORT int  Vesk_magic_setisa(SV* sv, MAGIC* mg);
VK_EXPORT int  Vesk_magic_clearisa(SV* sv, MAGIC* mg);
VK_EXPORT void Vesk_boot_core_mro(void);

/* Where a method name from `name` to `end` splits into its class and its
 * own name: the last `'` or the second colon of the last `::`, null for a
 * name with no class part. */
static inline const char* Vesk_method_name_split(const char* name, const char* end) {
    const char* split = nullptr;
    for (const char* n = name; n < end; n++) {
        if (*n == '\'')
            split = n;
        else if (*n == ':' && n + 1 < end && n[1] == ':')
            split = ++n;
    }
    return split;
}

/* Lookup flags of Vesk_gv_fetchmethod_flags. */
#define GVFETCH_AUTOLOAD 0x100
#define GVFETCH_CROAK    0x200

VK_EXPORT GV*  Vesk_gv_fetchmeth(HV* stash, const char* name, STRLEN len, I32 level);
VK_EXPORT GV*  Vesk_gv_fetchmeth_autoload(HV* stash, const char* name, STRLEN len, I32 level);
VK_EXPORT GV*  Vesk_gv_fetchmethod_autoload(HV* stash, const char* name, I32 autoload);
VK_EXPORT GV*  Vesk_gv_fetchmethod_flags(HV* stash, const char* name, U32 flags);
VK_EXPORT GV*  Vesk_gv_autoload4(HV* stash, const char* name, STRLEN len, I32 method);

VESK_EXTERN_C_END

/* mg.h: magic entries, hook tables and the dispatch that runs them.
 *
 * A value of type SVt_PVMG or higher may carry a chain of MAGIC entries
 * (body word 4), newest first. SVs_GMG, SVs_SMG and SVs_RMG summarise the
 * chain so that the common paths test one flag word, never the chain. */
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
/* Hook tables, kinds and dispatch                                        */
/* ====================================================================== */
struct magic_vtbl {
    int (*svt_get)(SV* sv, MAGIC* mg);
    int (*svt_set)(SV* sv, MAGIC* mg);
    U32 (*svt_len)(SV* sv, MAGIC* mg);
    int (*svt_clear)(SV* sv, MAGIC* mg);
    int (*svt_free)(SV* sv, MAGIC* mg);
    int (*svt_copy)(SV* sv, MAGIC* mg, SV* nsv, const char* name, I32 namlen);
    int (*svt_dup)(MAGIC* mg, void* param);
    int (*svt_local)(SV* nsv, MAGIC* mg);
};

/* Type letters. */
#define VESK_MAGIC_sv             '\0'
#define VESK_MAGIC_arylen         '#'
#define VESK_MAGIC_rhash          '%'
#define VESK_MAGIC_pos            '.'
#define VESK_MAGIC_symtab         ':'
#define VESK_MAGIC_backref        '<'
#define VESK_MAGIC_arylen_p       '@'
#define VESK_MAGIC_overload       'A'
#define VESK_MAGIC_bm             'B'
#define VESK_MAGIC_regdata        'D'
#define VESK_MAGIC_env            'E'
#define VESK_MAGIC_hints          'H'
#define VESK_MAGIC_isa            'I'
#define VESK_MAGIC_dbfile         'L'
#define VESK_MAGIC_shared         'N'
#define VESK_MAGIC_tied           'P'
#define VESK_MAGIC_sig            'S'
#define VESK_MAGIC_uvar           'U'
#define VESK_MAGIC_vstring        'V'
#define VESK_MAGIC_overload_elem  'a'
#define VESK_MAGIC_overload_table 'c'
#define VESK_MAGIC_regdatum       'd'
#define VESK_MAGIC_envelem        'e'
#define VESK_MAGIC_fm             'f'
#define VESK_MAGIC_regex_global   'g'
#define VESK_MAGIC_hintselem      'h'
#define VESK_MAGIC_isaelem        'i'
#define VESK_MAGIC_nkeys          'k'
#define VESK_MAGIC_dbline         'l'
#define VESK_MAGIC_shared_scalar  'n'
#define VESK_MAGIC_collxfrm       'o'
#define VESK_MAGIC_tiedelem       'p'
#define VESK_MAGIC_tiedscalar     'q'
#define VESK_MAGIC_qr             'r'
#define VESK_MAGIC_sigelem        's'
#define VESK_MAGIC_taint          't'
#define VESK_MAGIC_uvar_elem      'u'
#define VESK_MAGIC_vec            'v'
#define VESK_MAGIC_utf8           'w'
#define VESK_MAGIC_substr         'x'
#define VESK_MAGIC_defelem        'y'
#define VESK_MAGIC_ext            '~'

/* The record an extension's uvar magic points at: a key filter when
 * uf_set is null (the hash engine puts the action bits in uf_index). */
struct ufuncs {
    I32 (*uf_val)(IV index, SV* sv);
    I32 (*uf_set)(IV index, SV* sv);
    IV  uf_index;
};

/* The tied object of a value with tie magic. */
#define SvTIED_mg(sv, how) (SvRMAGICAL(sv) ? Vesk_mg_find((SV*)(sv), (how)) : (MAGIC*)0)
/* The v-string magic of a value (its literal text), or null. */
#define SvVSTRING_mg(sv) (SvMAGICAL(sv) ? Vesk_mg_find((SV*)(sv), VESK_MAGIC_vstring) : (MAGIC*)0)

/* Flags of Vesk_magic_methcall beyond the call flags: run the call inside
 * its own scope with a temporaries floor, freeing its temporaries. */
#define VESK_METHCALL_SCOPE 0x10000

VESK_EXTERN_C_BEGIN

/* ---- Attachment (values) --------------------------------------------- */
VK_EXPORT MAGIC* Vesk_sv_magicext(SV* sv, SV* obj, int how, const MGVTBL* vtbl,
                                  const char* name, I32 namlen);
VK_EXPORT int    Vesk_sv_unmagic(SV* sv, int type);
VK_EXPORT SV*    Vesk_sv_rvweaken(SV* sv);
VK_EXPORT int    Vesk_sv_kill_backrefs(SV* sv, AV* av);
VK_EXPORT void   Vesk_sv_insert_flags(SV* bigstr, STRLEN offset, STRLEN len, const char* little,
                                      STRLEN littlelen, U32 flags);
VK_EXPORT void   Vesk_sv_replace(SV* sv, SV* nsv);

/* ---- Dispatch ---------------------------------------------------------- */
VK_EXPORT void   Vesk_mg_magical(SV* sv);
VK_EXPORT U32    Vesk_mg_length(SV* sv);
VK_EXPORT I32    Vesk_mg_size(SV* sv);
VK_EXPORT int    Vesk_mg_clear(SV* sv);
VK_EXPORT int    Vesk_mg_copy(SV* sv, SV* nsv, const char* key, I32 klen);
VK_EXPORT void   Vesk_mg_localize(SV* sv, SV* nsv, bool setmagic);

VK_EXPORT extern MGVTBL VK_vtbl_arylen_p;
VK_EXPORT extern MGVTBL VK_vtbl_backref;
VK_EXPORT extern MGVTBL VK_vtbl_hintselem;
VK_EXPORT extern MGVTBL VK_vtbl_hints;
VK_EXPORT extern MGVTBL VK_vtbl_uvar;
VK_EXPORT extern MGVTBL VK_vtbl_taint;
VK_EXPORT extern MGVTBL VK_vtbl_mglob;
VK_EXPORT extern MGVTBL VK_vtbl_regexp;
VK_EXPORT extern MGVTBL VK_vtbl_bm;
VK_EXPORT extern MGVTBL VK_vtbl_fm;
VK_EXPORT extern MGVTBL VK_vtbl_arylen;
VK_EXPORT extern MGVTBL VK_vtbl_nkeys;
VK_EXPORT extern MGVTBL VK_vtbl_pos;
VK_EXPORT extern MGVTBL VK_vtbl_substr;
VK_EXPORT extern MGVTBL VK_vtbl_vec;
VK_EXPORT extern MGVTBL VK_vtbl_defelem;
VK_EXPORT extern MGVTBL VK_vtbl_dbline;
VK_EXPORT extern MGVTBL VK_vtbl_isa;
VK_EXPORT extern MGVTBL VK_vtbl_isaelem;
/* A hook table by its number in the extension interface (0 VK_vtbl_sv to
 * 29 VK_vtbl_utf8); null for a number that names none. */
VK_EXPORT MGVTBL* Vesk_get_vtbl(int vtbl_id);
/* The debugger's glob whose array maps lines to statement ops. */
VK_EXPORT extern GV* VK_DBline;
/* While 1 a value is being localised, while 2 a local value is being
 * restored: set magic then runs only for container magic. */
VK_EXPORT extern U8 VK_localizing;

/* ---- Hooks ------------------------------------------------------------ */
VK_EXPORT int    Vesk_magic_getuvar(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setuvar(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_gettaint(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_settaint(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setmglob(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setregexp(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setcollxfrm(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setutf8(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_freearylen_p(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_getarylen(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setarylen(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_getnkeys(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setnkeys(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_getpos(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setpos(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_getsubstr(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setsubstr(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_getvec(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setvec(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_getdefelem(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_setdefelem(SV* sv, MAGIC* mg);
VK_EXPORT void   Vesk_vivify_defelem(SV* sv);
VK_EXPORT int    Vesk_magic_setdbline(SV* sv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_killbackrefs(SV* sv, MAGIC* mg);

/* ---- Glob services the containers call (built by the globs unit) ------ */
VK_EXPORT bool   Vesk_gv_anonymise_cv(const char* stash_name, I32 len, GV* gv);
VK_EXPORT bool   Vesk_gv_has_real_cv(GV* gv);

/* ---- Seams: tie calls and vec ----------------------------------------- *
 * Named entry points the containers call into units that are not built
 * yet. Each has a weak stand-in definition that the real unit replaces. */
VK_EXPORT int    Vesk_magic_existspack(SV* sv, const MAGIC* mg);
VK_EXPORT SV*    Vesk_magic_scalarpack(HV* hv, MAGIC* mg);
VK_EXPORT int    Vesk_magic_nextpack(SV* sv, MAGIC* mg, SV* key);
VK_EXPORT SV*    Vesk_magic_methcall(SV* sv, const MAGIC* mg, const char* meth, U32 flags,
                                     U32 argc, ...);
VK_EXPORT void   Vesk_magic_methcall_undefs(SV* sv, const MAGIC* mg, const char* meth, I32 count);
VK_EXPORT UV     Vesk_do_vecget(SV* sv, I32 offset, I32 size);
VK_EXPORT void   Vesk_do_vecset(SV* sv);
VK_EXPORT extern HV* VK_stashcache;
VESK_EXTERN_C_END

/* ====================================================================== */
/* Signal delivery                                                        */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
/* Signals caught since the last delivery; the run loop and the I/O retry
 * loops deliver them between operations. */
VK_EXPORT extern volatile int VK_sig_pending;
VK_EXPORT void Vesk_despatch_signals(void);
VESK_EXTERN_C_END

/* Glob services of the attachment code (built by the globs unit): whether
 * a glob's slots hold a value, and the handle of a reference to a glob. */
VESK_EXTERN_C_BEGIN
VK_EXPORT bool Vesk_gv_holds(GV* gv, SV* sv);
VK_EXPORT IO*  Vesk_io_of_glob_ref(SV* rv);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Declarations the value conversions call                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern MGVTBL VK_vtbl_utf8;      /* 'w': character-offset cache */
VK_EXPORT extern MGVTBL VK_vtbl_collxfrm;  /* 'o': collation key */
VESK_EXTERN_C_END

/* ====================================================================== */
/* Breakpoint targets                                                     */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
/* The compiler registers each statement op whose address it stores in a
 * file's line array; freeing the op forgets it. */
VK_EXPORT void Vesk_dbline_register_cop(const OP* o);
VK_EXPORT void Vesk_dbline_forget_cop(const OP* o);
VK_EXPORT bool Vesk_dbline_is_live_cop(const OP* o);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Special variables and the match-offset arrays                          */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern MGVTBL VK_vtbl_sv;        /* '\0': special variables */
VK_EXPORT extern MGVTBL VK_vtbl_regdata;   /* 'D': @- and @+ */
VK_EXPORT extern MGVTBL VK_vtbl_regdatum;  /* 'd': an element of @- or @+ */
VK_EXPORT int Vesk_magic_get(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_set(SV* sv, MAGIC* mg);
VK_EXPORT U32 Vesk_magic_len(SV* sv, MAGIC* mg);
VK_EXPORT U32 Vesk_magic_regdata_cnt(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_regdatum_get(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_regdatum_set(SV* sv, MAGIC* mg);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Special variables, environment and signals                             */
/* ====================================================================== */
#include <signal.h>
VESK_EXTERN_C_BEGIN
VK_EXPORT extern MGVTBL VK_vtbl_env;       /* 'E': %ENV */
VK_EXPORT extern MGVTBL VK_vtbl_envelem;   /* 'e': an element of %ENV */
VK_EXPORT extern MGVTBL VK_vtbl_sig;       /* 'S': %SIG */
VK_EXPORT extern MGVTBL VK_vtbl_sigelem;   /* 's': an element of %SIG */
VK_EXPORT int Vesk_magic_setenv(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_clearenv(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_set_all_env(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_clear_all_env(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_getsig(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_setsig(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_clearsig(SV* sv, MAGIC* mg);
/* ${^OPEN} of a statement: its input layers, a NUL, its output layers. */
VK_EXPORT void Vesk_emulate_cop_io(const COP* c, SV* sv);
/* The signal number of a name written without "SIG", or -1. */
VK_EXPORT I32 Vesk_whichsig(const char* name);
/* The process-level handler: only counts the signal. */
VK_EXPORT void Vesk_csighandler(int sig);
/* Runs the script-level handler of one signal (info may be null). */
VK_EXPORT void Vesk_sighandler(int sig, siginfo_t* info);
/* Signal names (no "SIG") and numbers, null-terminated, aliases last. */
VK_EXPORT extern const char* const VK_sig_name[];
VK_EXPORT extern const int VK_sig_num[];
/* Per signal number: the %SIG value, the name as written, the count of
 * arrivals not yet delivered. */
VK_EXPORT extern SV** VK_psig_name;
VK_EXPORT extern SV** VK_psig_ptr;
VK_EXPORT extern int* VK_psig_pend;
VK_EXPORT extern void (*VK_csighandlerp)(int);
VK_EXPORT extern void (*VK_sighandlerp)(int, siginfo_t*);
VK_EXPORT extern SV* VK_sig_sv;            /* the name passed to the running handler */
VESK_EXTERN_C_END

/* ====================================================================== */
/* Operator overloading                                                   */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern MGVTBL VK_vtbl_amagic;      /* 'A': a package's %OVERLOAD */
VK_EXPORT extern MGVTBL VK_vtbl_amagicelem;  /* 'a': an element of %OVERLOAD */
VK_EXPORT extern MGVTBL VK_vtbl_ovrld;       /* 'c': a stash's overload table */
VK_EXPORT extern const char* const VK_AMG_names[];  /* operator keys by slot */
VK_EXPORT extern U32 VK_amagic_generation;   /* bumped by every %OVERLOAD change */
VK_EXPORT int Vesk_magic_setamagic(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_freeovrld(SV* sv, MAGIC* mg);
/* Rebuilds a stash's table when stale: 1 when it overloads an operator. */
VK_EXPORT int Vesk_Gv_AMupdate(HV* stash, bool destructing);
/* The sub handling one operator slot for a stash, or null. */
VK_EXPORT CV* Vesk_gv_handler(HV* stash, I32 id);
/* The overloaded result of an operator, or null for the normal path. */
VK_EXPORT SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags);
VESK_EXTERN_C_END

/* Operator slots of the overload table, in the order of VK_AMG_names. */
enum : int {
    AMG_FALLBACK, AMG_DEREF_SV, AMG_DEREF_AV, AMG_DEREF_HV, AMG_DEREF_GV, AMG_DEREF_CV,
    AMG_INC, AMG_DEC, AMG_BOOL, AMG_NUMER, AMG_STRING, AMG_NOT, AMG_COPY, AMG_ABS, AMG_NEG,
    AMG_ITER, AMG_INT, AMG_LT, AMG_LE, AMG_GT, AMG_GE, AMG_EQ, AMG_NE, AMG_SLT, AMG_SLE,
    AMG_SGT, AMG_SGE, AMG_SEQ, AMG_SNE, AMG_NOMETHOD, AMG_ADD, AMG_ADD_ASSIGN, AMG_SUBTRACT,
    AMG_SUBTRACT_ASSIGN, AMG_MULTIPLY, AMG_MULTIPLY_ASSIGN, AMG_DIVIDE, AMG_DIVIDE_ASSIGN,
    AMG_MODULO, AMG_MODULO_ASSIGN, AMG_POW, AMG_POW_ASSIGN, AMG_LSHIFT, AMG_LSHIFT_ASSIGN,
    AMG_RSHIFT, AMG_RSHIFT_ASSIGN, AMG_BIT_AND, AMG_BIT_AND_ASSIGN, AMG_BIT_OR,
    AMG_BIT_OR_ASSIGN, AMG_BIT_XOR, AMG_BIT_XOR_ASSIGN, AMG_NCMP, AMG_SCMP, AMG_COMPL,
    AMG_ATAN2, AMG_COS, AMG_SIN, AMG_EXP, AMG_LOG, AMG_SQRT, AMG_REPEAT, AMG_REPEAT_ASSIGN,
    AMG_CONCAT, AMG_CONCAT_ASSIGN, AMG_SMART, AMG_FTEST, AMG_QR, AMG_DESTROY, AMG_SLOTS
};
static_assert(AMG_SUBTRACT == 32 && AMG_NCMP == 52 && AMG_SMART == 65 && AMG_SLOTS == 69,
              "overload slots follow the operator keys");
/* Options of Vesk_amagic_call. */
enum : int { AMGf_NORIGHT = 1, AMGf_NOLEFT = 2, AMGf_ASSIGN = 4, AMGf_UNARY = 8 };

/* ====================================================================== */
/* Tie magic                                                              */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern MGVTBL VK_vtbl_pack;      /* 'P': a tied array or hash */
VK_EXPORT extern MGVTBL VK_vtbl_packelem;  /* 'p' element proxy, 'q' tied scalar or handle */
/* The value of `$h{key}` read (not for modification) from a hash whose one
 * magic is its tie, `key` a string without get magic: FETCH called as the
 * element's get magic calls it, with the tie object and a copy of the key,
 * its result in a new mortal. Null, with nothing done, for any other hash
 * or key, whose element is then made as usual. */
VK_EXPORT SV*    Vesk_magic_tied_fetch(HV* hv, SV* keysv);
/* Empties the tie calls' memo of the methods their lookups found, which
 * belongs to one interpreter: `release` drops the classes and globs it
 * holds (at destruction, while they still live); without it the entries
 * are only cleared (at construction). */
VK_EXPORT void   Vesk_magic_forget_tie_methods(bool release);
VK_EXPORT int Vesk_magic_getpack(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_setpack(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_clearpack(SV* sv, MAGIC* mg);
/* The last index of a tied array (FETCHSIZE - 1), -1 when empty. */
VK_EXPORT U32 Vesk_magic_sizepack(SV* sv, MAGIC* mg);
VK_EXPORT int Vesk_magic_wipepack(SV* sv, MAGIC* mg);
VESK_EXTERN_C_END

/* pp.h: services the op bodies share with each other and with the units
 * that call them (the compiler, the I/O layer, the call-in API).
 *
 * Op bodies themselves are declared with the op-type table; only their
 * workers and shared helpers live here. */
#pragma once
#include "vesk.h"

VESK_EXTERN_C_BEGIN

/* ====================================================================== */
/* Matching and substitution                                              */
/* ====================================================================== */
/* Code blocks a run-time pattern being assembled may hold. */
VK_EXPORT extern I32 VK_reginterp_cnt;
/* Marks the pattern (and the engine's state) as matching UTF-8 text when
 * the subject is UTF-8 outside the bytes pragma, as bytes otherwise. */
VK_EXPORT void Vesk_rx_set_match_utf8(REGEXP* rx, SV* subject);
/* A substitution's match state, kept in its frame while the replacement
 * code runs (which may match other patterns). */
VK_EXPORT void Vesk_rxres_save(void** rsp, REGEXP* rx);
VK_EXPORT void Vesk_rxres_free(void** rsp);

/* ====================================================================== */
/* Line input, loops and ARGV                                             */
/* ====================================================================== */
/* IoFLAGS bit: a record was read since the input stream was installed
 * (an empty file slurped whole still yields one empty record). */
#define IOf_HAS_READ 0x20
/* IoFLAGS bit: records read from the handle are not tainted. */
#define IOf_TRUSTED 0x10

/* The handle read last: `$.` and the ", <FH> line N" message tail name it. */
VK_EXPORT extern GV* VK_last_in_gv;
/* In-place editing: the output glob, the default outputs saved when a
 * walk began, the name being edited, its mode bits and the descriptor of
 * its new copy (-1 when none). */
VK_EXPORT extern GV*   VK_argvoutgv;
VK_EXPORT extern AV*   VK_argvout_stack;
VK_EXPORT extern char* VK_oldname;
VK_EXPORT extern int   VK_filemode;
VK_EXPORT extern int   VK_lastfd;

/* Moves the ARGV glob on to the next name of its @ARGV: the new input
 * stream, or null when the names are used up. */
VK_EXPORT VeskIO* Vesk_nextargv(GV* gv);
/* Starts a walk over an empty @ARGV on standard input, "$ARGV" = "-". */
VK_EXPORT bool    Vesk_argv_open_stdin(GV* gv);
/* End of file on the glob's input, looking ahead one byte; eof() (the op
 * has OPf_SPECIAL) goes on to the next file of the ARGV walk. */
VK_EXPORT bool    Vesk_do_eof(GV* gv);
/* `$.`: the line counter of the handle read last; reading copies it into
 * the value, assigning sets it (a localisation saves which handle it is). */
VK_EXPORT void    Vesk_lines_get(SV* sv);
VK_EXPORT void    Vesk_lines_set(SV* sv);
/* The line reader of readline and rcatline: reads from VK_last_in_gv. */
VK_EXPORT OP*     Vesk_do_readline(void);
/* chop and chomp of one value, descending into arrays and hashes. */
VK_EXPORT void    Vesk_do_chop(SV* astr, SV* sv);
VK_EXPORT I32     Vesk_do_chomp(SV* sv);


/* ====================================================================== */
/* Variables, arithmetic and elements                                     */
/* ====================================================================== */
/* The unary overload step of an op body: when the operand on top of the
 * stack overloads `slot`, its answer replaces it (through the op's target
 * when `has_targ` and the target is a lexical) and true is returned. */
/* The overload step of a binary operator over the two values on top of
 * the stack: true when a method answered and its answer is in their place. */
VK_EXPORT bool Vesk_try_amagic_bin(int slot, bool has_targ);
VK_EXPORT bool Vesk_try_amagic_unary(int slot, bool has_targ);
VK_EXPORT bool Vesk_try_amagic_iter(SV* operand, SV** below);
/* The glob a string names for a dereference of the given kind ("a SCALAR",
 * "an ARRAY", "a HASH"; value type 4, 11 or 12), or null after setting the
 * stack top (or popping it) for the caller to return with. */
VK_EXPORT GV* Vesk_softref2xv(SV* sv, const char* what, svtype type, SV*** spp);
/* Set once the 48-bit generator has been seeded at script level. */
VK_EXPORT extern bool VK_srand_called;
/* The value `study` built its tables for (counted), or null. */
VK_EXPORT extern SV* VK_lastscream;
/* Called by `lock` with the locked value; does nothing without threads. */
VK_EXPORT extern SV* (*VK_lockhook)(SV*);
VK_EXPORT extern SV* (*VK_sharehook)(SV*);
VK_EXPORT SV* Vesk_sv_nosharing(SV* sv);
/* Body of keys and values; also pushes a whole hash (rv2hv, padhv) as
 * keys and values for the op running. */
VK_EXPORT OP* Vesk_do_kv(void);
/* The string form of &, | and ^ (op type `optype`) of l and r into d; d
 * may be l (the assignment forms) or r. */
VK_EXPORT void Vesk_do_vop(I32 optype, SV* d, SV* l, SV* r);
/* Formats the count values at args (the format first) into sv; returns
 * sv. Also the engine of printf. */
VK_EXPORT SV* Vesk_do_sprintf(SV* sv, I32 count, SV** args);
/* The engines of unpack and pack: unpack pushes the values of the string
 * [s, strend) and returns their number; pack appends the items
 * [beglist, endlist) to cat. */
VK_EXPORT I32 Vesk_unpackstring(const char* pat, const char* patend, const char* s,
                                const char* strend, U32 flags);
VK_EXPORT void Vesk_packlist(SV* cat, const char* pat, const char* patend, SV** beglist,
                             SV** endlist);

/* ====================================================================== */
/* Sub calls                                                              */
/* ====================================================================== */
/* The warning of a sub entered 100 levels deep. */
VK_EXPORT void Vesk_sub_crush_depth(CV* cv);
/* The statement of a debugged call site, for a compiled function. */
VK_EXPORT extern COP* VK_curcopdb;
/* Class membership: the value is, or refers to an object of, that class
 * or one derived from it, or is a reference of that kind ("HASH"). */
VK_EXPORT bool Vesk_sv_derived_from(SV* sv, const char* name);
/* Role test: the class name itself, else the class's isa method. */
VK_EXPORT bool Vesk_sv_does(SV* sv, const char* name);
/* Registers the interpreter's own compiled functions at start-up. */
VK_EXPORT void Vesk_boot_core_UNIVERSAL(void);
/* Dies with the usage message of a compiled function. */
VK_EXPORT VK_NORETURN void Vesk_croak_xs_usage(const CV* cv, const char* params);

/* ====================================================================== */
/* eval, require and module loading                                       */
/* ====================================================================== */
/* Load-module flags: `no` (call unimport), an empty import list (no
 * import call), the import list given as one op tree. */
#define VESK_LOADMOD_DENY       0x1
#define VESK_LOADMOD_NOIMPORT   0x2
#define VESK_LOADMOD_IMPORT_OPS 0x4

/* Number of the last eval unit compiled; names "(eval N)". */
VK_EXPORT extern U32 VK_evalseq;

/* Raises the message (or, for null, $@ as it stands) to the innermost
 * eval, or reports it and exits. Never returns. */
VK_EXPORT VK_NORETURN void Vesk_die_where(SV* msv);
/* Empties $@ as leaving an eval does (a read-only $@ is replaced). */
VK_EXPORT void Vesk_clear_errsv(void);
/* Pushes an eval frame of `kind` (CXt_EVAL plus CXp_REAL or
 * CXp_TRYBLOCK) for the op now running; `eval_name` is counted. */
VK_EXPORT CONTEXT_FRAME* Vesk_push_eval_frame(U8 kind, SV** sp, U8 gimme, SV* eval_name);
/* The first op of an eval body, run under a catch loop when the
 * innermost catch frame must catch (then null: the body has run). */
VK_EXPORT OP* Vesk_docatch_if_needed(OP* o);
/* The code value whose code is running (the main program's at top). */
VK_EXPORT CV* Vesk_find_runcv(U32* db_seqp);
/* Native traps: an eval frame around code that must not let an error
 * escape, and its removal when no error occurred. */
VK_EXPORT void Vesk_create_eval_scope(U32 flags);
VK_EXPORT void Vesk_delete_eval_scope(void);
/* Compiles source text into a detached op tree (pattern code blocks). */
VK_EXPORT OP* Vesk_sv_compile_2op(SV* sv, OP** startop, const char* code, AV** padp);
/* Marks the %INC entry of a unit that failed inside require. */
VK_EXPORT void Vesk_poison_inc_entry(SV* namesv);

VK_EXPORT void Vesk_utilize(int aver, I32 floor, OP* version, OP* idop, OP* arg);
VK_EXPORT OP*  Vesk_dofile(OP* term, I32 force_builtin);
/* Loads a module as `use` would: import values end with a null. */
VK_EXPORT void Vesk_load_module(U32 flags, SV* name, SV* ver, ...);
VK_EXPORT void Vesk_vload_module(U32 flags, SV* name, SV* ver, va_list* args);
VK_EXPORT SV*  Vesk_do_join(SV* sv, SV* delim, SV** mark, SV** sp);

/* ====================================================================== */
/* Transliteration                                                        */
/* ====================================================================== */
/* Runs the current trans op (VK_op) over `sv`: the number of characters
 * that matched its search list. */
VK_EXPORT I32 Vesk_do_trans(SV* sv);
/* Builds the table of a trans op from its search and replacement lists
 * (const ops, freed here); the pattern-op builder hands tr/// over to it. */
VK_EXPORT OP* Vesk_pmtrans(OP* o, OP* expr, OP* repl);

/* ====================================================================== */
/* Sort, grep and map                                                     */
/* ====================================================================== */
/* A sort comparison: negative, 0 or positive as a orders before, with or
 * after b. Only the sign counts; it may run script code and die. */
typedef I32 (*sortcmp_fn)(SV* a, SV* b);
/* Engine flags of Vesk_sortsv_flags. */
#define SORTSV_DESCENDING 1
#define SORTSV_STABLE     2
#define SORTSV_QUICKSORT  4
/* The caller's comparison while a wrapper (descending, indirect) stands in. */
VK_EXPORT extern sortcmp_fn VK_sort_RealCmp;
/* The running comparison: first op of its block or body (the code value of
 * a compiled function), the globs of $a and $b, and its package. */
VK_EXPORT extern OP* VK_sortcop;
VK_EXPORT extern GV* VK_firstgv;
VK_EXPORT extern GV* VK_secondgv;
VK_EXPORT extern HV* VK_sortstash;
/* Sorts `count` value pointers in place: a stable merge sort, or with
 * SORTSV_QUICKSORT a quicksort (stable with SORTSV_STABLE). */
VK_EXPORT void Vesk_sortsv_flags(SV** array, size_t count, sortcmp_fn cmp, U32 flags);
VK_EXPORT void Vesk_sortsv(SV** array, size_t count, sortcmp_fn cmp);

/* ====================================================================== */
/* String ops                                                             */
/* ====================================================================== */
/* Latin-1 case tables of the case ops under hint 0x800. An upper-case
 * entry of 255 marks a byte whose upper case is not one Latin-1 byte:
 * 0xB5 (U+039C), 0xDF (SS) and 0xFF (U+0178). */
VK_EXPORT extern const U8 VK_mod_latin1_uc[256];
VK_EXPORT extern const U8 VK_latin1_lc[256];


/* ====================================================================== */
/* Handle ops                                                             */
/* ====================================================================== */
/* The tie object of a tied handle (its I/O value carries the tie magic),
 * or null when the handle is not tied. */
VK_EXPORT SV* Vesk_tied_handle_object(IO* io);
/* The open engine: attaches a new stream to the glob's I/O value. `oname`
 * is the whole specification (two-argument form), the mode with layers
 * (three-argument and list forms, `svp`/`num_svs` the arguments after it)
 * or, with `as_raw`, the file name of sysopen with its numeric flags. */
VK_EXPORT bool Vesk_do_openn(GV* gv, const char* oname, I32 len, int as_raw, int rawmode,
                             int rawperm, VeskIO* supplied_fp, SV** svp, I32 num_svs);
VK_EXPORT bool Vesk_do_open(GV* gv, const char* name, I32 len, int as_raw, int rawmode,
                            int rawperm, VeskIO* supplied_fp);
VK_EXPORT bool Vesk_do_open9(GV* gv, const char* name, I32 len, int as_raw, int rawmode,
                             int rawperm, VeskIO* supplied_fp, SV* svs, I32 num);
/* Scratch stat record of the open engine: the last opened descriptor. */
VK_EXPORT extern struct stat VK_statbuf;


/* ====================================================================== */
/* System ops                                                             */
/* ====================================================================== */
/* The stat cache shared by stat, lstat and the file tests; `_` reads it. */
VK_EXPORT extern struct stat VK_statcache;
VK_EXPORT extern GV* VK_statgv;
/* Fill the cache for the current file-test op (stat, or lstat for -l);
 * 0 or -1 as the system call returned. */
VK_EXPORT I32  Vesk_my_stat(void);
VK_EXPORT I32  Vesk_my_lstat(void);
/* Whether stat data grant a permission bit (0400, 0200, 0100) to the
 * effective or the real ids. */
VK_EXPORT bool Vesk_cando(U32 mode, bool effective, const struct stat* st);
/* Starts the external glob of a pattern on an I/O value and returns its
 * input stream (names separated by NUL bytes), or null. */
VK_EXPORT VeskIO* Vesk_start_glob(SV* tmpglob, IO* io);

/* ====================================================================== */
/* Formats                                                                */
/* ====================================================================== */
/* Format accumulators: $^A (body lines), the top-of-page lines, and the one
 * formline fills now. Each counts its lines in its integer slot. */
VK_EXPORT extern SV* VK_bodytarget;
VK_EXPORT extern SV* VK_toptarget;
VK_EXPORT extern SV* VK_formtarget;


/* ====================================================================== */
/* Smart matching                                                         */
/* ====================================================================== */
/* The number the next `glob` call site that goes to a script-level
 * override passes it (one iteration per site). */
VK_EXPORT extern IV VK_glob_index;

VESK_EXTERN_C_END

/* The default and error variables as compiled code reaches them: the
 * global $_ and $@ (made empty when missing), and the $_ the running code
 * sees, which is a lexical $_ in scope unless that one is an `our`. */
#define DEFSV GvSVn(VK_defgv)
#define ERRSV GvSVn(VK_errgv)
static inline SV* Vesk_underbar(void) {
    const PADOFFSET po = Vesk_find_rundefsvoffset();
    if (po == NOT_IN_PAD)
        return DEFSV;
    CV* const cv = Vesk_find_runcv(nullptr);
    SV* const name = AvARRAY(PADLIST_NAMES(CvPADLIST(cv)))[po];
    return SvPAD_OUR(name) ? DEFSV : PAD_SV(po);
}
#define UNDERBAR Vesk_underbar()

/* A numeric result into an op's target when that is a plain scalar with
 * the slot already (the usual case): what Vesk_sv_setnv / Vesk_sv_setiv do
 * for it, without the call; everything else goes through them. */
[[gnu::always_inline]] static inline void Vesk_set_targ_nv(SV* targ, NV v) {
    const svtype t = SvTYPE(targ);
    if (VK_LIKELY(!SvTHINKFIRST(targ) && (t == SVt_NV || t == SVt_PVNV) && !VK_tainting)) {
        (void)SvNOK_only(targ);
        SvNV_set(targ, v);
    } else {
        Vesk_sv_setnv(targ, v);
    }
}

[[gnu::always_inline]] static inline void Vesk_set_targ_iv(SV* targ, IV v) {
    const svtype t = SvTYPE(targ);
    if (VK_LIKELY(!SvTHINKFIRST(targ) && (t == SVt_IV || (t >= SVt_PVIV && t <= SVt_PVMG)) &&
                  !VK_tainting)) {
        (void)SvIOK_only(targ);
        SvIV_set(targ, v);
    } else {
        Vesk_sv_setiv(targ, v);
    }
}

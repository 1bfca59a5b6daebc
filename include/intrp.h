/* intrp.h: the interpreter's life: construction, parse, run, destruction,
 * the run loop, the special-block queues and the interpreter-wide state.
 *
 * There is one interpreter per process; its state is the VK_ globals, so
 * the handle the lifecycle calls pass around is only a one-byte token.
 * Every global here holds its default from program load; a construction
 * after a teardown at level 1 or above writes the defaults again. */
#pragma once

typedef struct interpreter VeskInterpreter;
typedef int (*runops_proc_t)(void);
typedef void (*XSINIT_t)(void);
typedef void (*ATEXIT_t)(void*);

/* One registered exit callback. */
typedef struct exitlistentry {
    ATEXIT_t fn;
    void*    ptr;
} VESK_EXITLISTENTRY;

/* Bits of VK_exit_flags. */
#define VESK_EXIT_EXPECTED 0x01   /* an explicit exit */
#define VESK_EXIT_DESTRUCT_END 0x02 /* END blocks run inside vesk_destruct */

/* Bits of VK_unicode (the -C letters); only the low nine are valid. */
#define VESK_UNICODE_STDIN      0x0001
#define VESK_UNICODE_STDOUT     0x0002
#define VESK_UNICODE_STDERR     0x0004
#define VESK_UNICODE_STD        0x0007
#define VESK_UNICODE_IN         0x0008
#define VESK_UNICODE_OUT        0x0010
#define VESK_UNICODE_INOUT      0x0018
#define VESK_UNICODE_ARGV       0x0020
#define VESK_UNICODE_LOCALE     0x0040
#define VESK_UNICODE_WIDESYSCALLS 0x0080  /* no letter; decode @ARGV from UTF-8 */
#define VESK_UNICODE_UTF8CACHEASSERT 0x0100
#define VESK_UNICODE_DEFAULT    0x005F    /* an empty -C: I O E i o L */
#define VESK_UNICODE_VALID_BITS 0x01FF

/* Bits of VK_in_eval. */
#define EVAL_INEVAL    1
#define EVAL_WARNONLY  2
#define EVAL_KEEPERR   4
#define EVAL_INREQUIRE 8

/* Call flags of the call-in API beyond the context. */
#define G_EVAL       8
#define G_NOARGS     16
#define G_KEEPERR    32
#define G_NODEBUG    64
#define G_METHOD     128
#define G_FAKINGEVAL 256

VESK_EXTERN_C_BEGIN
/* Lifecycle. */
VK_EXPORT extern VeskInterpreter* VK_curinterp;
VK_EXPORT extern I8   VK_vesk_destruct_level;
VK_EXPORT extern U8   VK_exit_flags;
VK_EXPORT extern U32  VK_veto_cleanup;
VK_EXPORT extern int (*VK_threadhook)(void);
VK_EXPORT extern VESK_EXITLISTENTRY* VK_exitlist;
VK_EXPORT extern I32  VK_exitlistlen;
VK_EXPORT extern SV*  VK_rs;
VK_EXPORT extern SV*  VK_errors;
VK_EXPORT extern SV*  VK_patchlevel;
VK_EXPORT extern char* VK_osname;
VK_EXPORT extern IV   VK_clocktick;
VK_EXPORT extern HV*  VK_modglobal;
VK_EXPORT extern HV*  VK_registered_mros;
VK_EXPORT extern bool VK_minus_c;
VK_EXPORT extern char* VK_origfilename;

/* Compiling and running. */
VK_EXPORT extern runops_proc_t VK_runops;
VK_EXPORT extern U8   VK_in_eval;
VK_EXPORT extern OP*  VK_eval_root;
VK_EXPORT extern OP*  VK_restartop;
VK_EXPORT extern OP*  VK_main_root;
VK_EXPORT extern OP*  VK_main_start;
VK_EXPORT extern CV*  VK_main_cv;
VK_EXPORT extern parser_state* VK_parser;
VK_EXPORT extern GV*  VK_defgv;
VK_EXPORT extern GV*  VK_errgv;
VK_EXPORT extern GV*  VK_hintgv;

/* Special-block queues. */
VK_EXPORT extern AV*  VK_beginav;
VK_EXPORT extern AV*  VK_beginav_save;
VK_EXPORT extern AV*  VK_unitcheckav;
VK_EXPORT extern AV*  VK_unitcheckav_save;
VK_EXPORT extern AV*  VK_checkav;
VK_EXPORT extern AV*  VK_checkav_save;
VK_EXPORT extern AV*  VK_initav;
VK_EXPORT extern AV*  VK_endav;
VK_EXPORT extern bool VK_savebegin;

/* Interpreter defaults that no other unit keeps. */
VK_EXPORT extern const char* VK_splitstr;   /* -F pattern text; " " by default */
VK_EXPORT extern I32  VK_dumpindent;        /* spaces per dump level */
VK_EXPORT extern I32  VK_maxsysfd;          /* highest descriptor kept open across exec */
VK_EXPORT extern U32  VK_generation;        /* method-cache generation */
VK_EXPORT extern I32  VK_laststype;         /* op type of the last stat (stat or lstat) */
VK_EXPORT extern I32  VK_laststatval;       /* result of the last stat, -1 before any */
VK_EXPORT extern I32  VK_maxscream;         /* study tables' size, -1 before any */

/* Start-up options and seeds. */
VK_EXPORT extern U32  VK_unicode;
VK_EXPORT extern bool VK_rehash_seed_set;

/* Locale. */
VK_EXPORT extern char* VK_numeric_name;
VK_EXPORT extern bool VK_numeric_standard;
VK_EXPORT extern bool VK_numeric_local;
VK_EXPORT extern SV*  VK_numeric_radix_sv;
VK_EXPORT extern char* VK_collation_name;
VK_EXPORT extern bool VK_collation_standard;
VK_EXPORT extern U32  VK_collation_ix;
VK_EXPORT extern Size_t VK_collxfrm_base;
VK_EXPORT extern Size_t VK_collxfrm_mult;
VK_EXPORT extern bool VK_utf8locale;
/* Set by the program before construction: the categories the core never
 * reads may be loaded on first use. VK_locale_deferred: some are not
 * loaded yet; Vesk_load_deferred_locale loads them (every load of a
 * compiled extension calls it first). */
VK_EXPORT extern bool VK_locale_lazy;
VK_EXPORT extern bool VK_locale_deferred;

/* The lifecycle calls. */
VK_EXPORT VeskInterpreter* vesk_alloc(void);
VK_EXPORT void vesk_construct(VeskInterpreter* my_vesk);
VK_EXPORT int  vesk_run(VeskInterpreter* my_vesk);
VK_EXPORT int  vesk_destruct(VeskInterpreter* my_vesk);
VK_EXPORT void vesk_free(VeskInterpreter* my_vesk);
VK_EXPORT void Vesk_sys_init(int* argc, char*** argv);
VK_EXPORT void Vesk_sys_init3(int* argc, char*** argv, char*** env);
VK_EXPORT void Vesk_sys_term(void);
VK_EXPORT void Vesk_call_atexit(ATEXIT_t fn, void* ptr);
VK_EXPORT int  Vesk_nothreadhook(void);
VK_EXPORT void Vesk_my_unexec(void);
VK_EXPORT void Vesk_call_list(I32 oldscope, AV* paramList);
VK_EXPORT void Vesk_unwind_for_exit(void);
/* Leaves the main program's outermost scope when the process exits next. */
VK_EXPORT void Vesk_pop_scope_for_exit(void);

/* The call-in API: call a sub (G_EVAL traps its errors); $@. */
VK_EXPORT I32  Vesk_call_sv(SV* sv, I32 flags);
/* The end of a call from compiled code, after its results are in place
 * above the mark at `oldmark`: with G_DISCARD the results go and so do
 * the temporaries and the scope the call opened for itself; the op that
 * was running is current again. Returns the result count. */
static inline I32 Vesk_call_epilogue(I32 flags, I32 oldmark, OP* oldop, I32 retval) {
    if (flags & G_DISCARD) {
        VK_stack_sp = VK_stack_base + oldmark;
        retval = 0;
        FREETMPS;
        LEAVE;
    }
    VK_op = oldop;
    return retval;
}
VK_EXPORT SV*  Vesk_errsv(void);
VK_EXPORT void Vesk_my_fflush_all(void);

/* The run loop. */
VK_EXPORT int  Vesk_runops_standard(void);

/* Seeds and start-up options. */
VK_EXPORT U32  Vesk_parse_unicode_opts(const char** popt);
VK_EXPORT U32  Vesk_seed(void);
VK_EXPORT UV   Vesk_get_hash_seed(void);

/* Locale. */
VK_EXPORT int  Vesk_init_i18nl10n(int printwarn);
VK_EXPORT void Vesk_new_ctype(const char* newctype);
VK_EXPORT void Vesk_new_collate(const char* newcoll);
VK_EXPORT void Vesk_new_numeric(const char* newnum);
VK_EXPORT void Vesk_set_numeric_radix(void);
VK_EXPORT void Vesk_set_numeric_standard(void);
VK_EXPORT void Vesk_set_numeric_local(void);
VK_EXPORT char* Vesk_mem_collxfrm(const char* s, STRLEN len, STRLEN* xlen);
VK_EXPORT void Vesk_load_deferred_locale(void);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Start-up, switches, module search path and the call-in API             */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern int    VK_origargc;
VK_EXPORT extern char** VK_origargv;
VK_EXPORT extern STRLEN VK_origalen;    /* bytes an assignment to $0 may overwrite */
VK_EXPORT extern time_t VK_basetime;    /* process start: the base of $^T */
VK_EXPORT extern SV*    VK_e_script;    /* the -e texts, each ending in "\n" */
VK_EXPORT extern bool   VK_doswitches;  /* -s */
VK_EXPORT extern bool   VK_do_undump;   /* -u */
VK_EXPORT extern char*  VK_inplace;     /* -i backup extension */
VK_EXPORT extern GV*    VK_incgv;       /* *INC: @INC and %INC */
VK_EXPORT extern HEK*   VK_curstname;
VK_EXPORT extern GV*    VK_replgv;      /* $^R */
VK_EXPORT extern GV*    VK_stdingv;
VK_EXPORT extern GV*    VK_stderrgv;
VK_EXPORT extern GV*    VK_envgv;
VK_EXPORT extern SV*    VK_statname;

VK_EXPORT int  vesk_parse(VeskInterpreter* my_vesk, XSINIT_t xsinit, int argc, char** argv,
                          char** env);
VK_EXPORT const char* Vesk_moreswitches(const char* s);
VK_EXPORT void Vesk_init_argv_symbols(int argc, char** argv);
VK_EXPORT void Vesk_init_debugger(void);
VK_EXPORT void Vesk_init_dbargs(void);
VK_EXPORT bool Vesk_doing_taint(int argc, char** argv, char** env);

VK_EXPORT SV*  Vesk_get_sv(const char* name, I32 flags);
VK_EXPORT AV*  Vesk_get_av(const char* name, I32 flags);
VK_EXPORT HV*  Vesk_get_hv(const char* name, I32 flags);
VK_EXPORT CV*  Vesk_get_cv(const char* name, I32 flags);
VK_EXPORT CV*  Vesk_get_cvn_flags(const char* name, STRLEN len, I32 flags);
VK_EXPORT I32  Vesk_call_pv(const char* sub_name, I32 flags);
VK_EXPORT I32  Vesk_call_method(const char* methname, I32 flags);
VK_EXPORT I32  Vesk_call_argv(const char* sub_name, I32 flags, char** argv);
VK_EXPORT I32  Vesk_eval_sv(SV* sv, I32 flags);
VK_EXPORT SV*  Vesk_eval_pv(const char* p, I32 croak_on_error);
VK_EXPORT void Vesk_require_pv(const char* pv);
VESK_EXTERN_C_END

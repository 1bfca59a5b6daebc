/* vesk.cpp: the interpreter's life: non-local exits, exit, and the
 * statement globals every message reads.
 *
 * Invariant: `VK_top_env` always points at a live frame, and the chain
 * from it ends at `VK_start_env`. A jump with only `VK_start_env` left has
 * no catch site, so it ends the process here instead of throwing into
 * nothing. Every way out of the program (falling off the end, `exit`, an
 * uncaught error) comes through `S_my_exit_jump` with `VK_statusvalue`
 * set. */
#include "vesk.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <csignal>
#include <climits>

/* ====================================================================== */
/* Current statement                                                      */
/* ====================================================================== */
/* Before anything is compiled the current statement is the compile-time
 * one, so that a message raised during start-up still has a statement to
 * read its warnings and location from (line 0: no " at ... line" tail). */
COP  VK_compiling = {};
COP* VK_curcop = &VK_compiling;

/* Global destruction has begun (the teardown sets it). */
bool VK_dirty = false;

/* ====================================================================== */
/* Non-local exits                                                        */
/* ====================================================================== */
/* The outermost frame. Its code is -1 and it must catch, but nothing ever
 * lands in it: a jump that finds no other frame ends the process. */
JMPENV  VK_start_env = {nullptr, -1, true};
JMPENV* VK_top_env = &VK_start_env;

static void S_write_panic(const char* text) {
    /* Raw write: the I/O layers may be the thing that is broken. */
    ssize_t n = ::write(2, text, strlen(text));
    (void)n;
}

void Vesk_jmpenv_push(JMPENV* env) {
    env->je_prev = VK_top_env;
    env->je_ret = JMPENV_FIRST_PASS;
    env->je_mustcatch = false;
    VK_top_env = env;
}

void Vesk_jmpenv_pop(JMPENV* env) {
    VK_top_env = env->je_prev;
}

/* A jump arrived at `env`'s catch site: frames pushed inside it are gone
 * with the C++ frames that held them, so `env` is innermost again. An
 * error that landed (code 3) has been handled, so its errno is no longer
 * the one a later failure exit should report. */
I32 Vesk_jmpenv_land(JMPENV* env, I32 code) {
    VK_top_env = env;
    env->je_ret = code;
    if (code == JMPENV_CAUGHT)
        VK_die_errno = -1;
    return code;
}

void Vesk_jmpenv_jump(I32 code) {
    if (VK_top_env->je_prev)
        throw vesk_jump{code};
    if (code == JMPENV_EXIT)
        std::exit(VK_statusvalue);
    S_write_panic("panic: top_env\n");
    std::exit(1);
}

/* ====================================================================== */
/* Exit                                                                   */
/* ====================================================================== */
I32 VK_statusvalue = 0;
I32 VK_statusvalue_posix = 0;
int VK_die_errno = -1;

/* The low 16 bits hold a wait status; -1 (all bits) is kept as it is so
 * that an explicit exit(-1) reaches the process exit unchanged. */
static constexpr U32 STATUS_KEEP_MASK = 0xFFFF;

static void S_store_status(U32 n) {
    I32 v = (I32)n;
    VK_statusvalue = (v == -1) ? -1 : (I32)(n & STATUS_KEEP_MASK);
}

/* The stack code first goes back to the main stack and unwinds every
 * context frame and save-stack entry; the jump then unwinds the C++
 * frames on its way to the innermost catch site. */
[[noreturn]] static void S_my_exit_jump(void) {
    Vesk_unwind_for_exit();
    JMPENV_JUMP(JMPENV_EXIT);
}

void Vesk_my_exit(U32 status) {
    switch (status) {
    case 0:
    case 1:
        VK_statusvalue = (I32)status;
        VK_statusvalue_posix = (I32)status;
        break;
    default:
        S_store_status(status);
        break;
    }
    S_my_exit_jump();
}

/* The failure status names the error at hand: the errno captured when it
 * was raised (a live errno may be left over from any earlier call, such as
 * a module-path probe, or changed by the hooks and output since), else the
 * exit code of the last child, else 255. */
void Vesk_my_failure_exit(void) {
    static constexpr U32 FAILURE_DEFAULT = 255;
    const int saved = VK_die_errno;
    VK_die_errno = -1;
    U32 status;
    if (saved > 0 && (saved & 0xFF) != 0)
        status = (U32)saved;
    else if ((VK_statusvalue >> 8) & 0xFF)
        status = (U32)VK_statusvalue >> 8;
    else
        status = FAILURE_DEFAULT;
    S_store_status(status);
    S_my_exit_jump();
}

/* ====================================================================== */
/* Interpreter state                                                      */
/* ====================================================================== */
/* Defaults from program load; S_init_interp writes the same values again
 * when an interpreter is built after a full teardown. State that belongs
 * to a subsystem still to come (globs, the parser, eval) is defined weakly
 * here, so the definition of its own unit takes over when it is linked. */
#define VK_OTHERS_STATE __attribute__((weak))
VESK_EXTERN_C_BEGIN
VK_EXPORT VeskInterpreter* VK_curinterp = nullptr;
VK_EXPORT I8   VK_vesk_destruct_level = 0;
VK_EXPORT U8   VK_exit_flags = 0;
VK_EXPORT U32  VK_veto_cleanup = 0;
VK_EXPORT int (*VK_threadhook)(void) = Vesk_nothreadhook;
VK_EXPORT VESK_EXITLISTENTRY* VK_exitlist = nullptr;
VK_EXPORT I32  VK_exitlistlen = 0;
VK_EXPORT SV*  VK_rs = nullptr;
VK_EXPORT SV*  VK_errors = nullptr;
VK_EXPORT SV*  VK_patchlevel = nullptr;
VK_EXPORT char* VK_osname = nullptr;
VK_EXPORT IV   VK_clocktick = 0;
VK_EXPORT HV*  VK_modglobal = nullptr;
VK_EXPORT HV*  VK_registered_mros = nullptr;
VK_EXPORT bool VK_minus_c = false;
VK_EXPORT char* VK_origfilename = nullptr;

VK_EXPORT runops_proc_t VK_runops = Vesk_runops_standard;
VK_EXPORT VK_OTHERS_STATE U8   VK_in_eval = 0;
VK_EXPORT VK_OTHERS_STATE OP*  VK_eval_root = nullptr;
VK_EXPORT VK_OTHERS_STATE OP*  VK_restartop = nullptr;
VK_EXPORT OP*  VK_main_root = nullptr;
VK_EXPORT OP*  VK_main_start = nullptr;
VK_EXPORT CV*  VK_main_cv = nullptr;
VK_EXPORT VK_OTHERS_STATE parser_state* VK_parser = nullptr;
VK_EXPORT VK_OTHERS_STATE GV*  VK_defgv = nullptr;
VK_EXPORT VK_OTHERS_STATE GV*  VK_errgv = nullptr;
VK_EXPORT VK_OTHERS_STATE GV*  VK_hintgv = nullptr;

VK_EXPORT VK_OTHERS_STATE const char* VK_splitstr = " ";
VK_EXPORT VK_OTHERS_STATE I32  VK_dumpindent = 4;
VK_EXPORT VK_OTHERS_STATE I32  VK_maxsysfd = 2;
VK_EXPORT VK_OTHERS_STATE U32  VK_generation = 100;
VK_EXPORT VK_OTHERS_STATE I32  VK_laststype = OP_STAT;
VK_EXPORT VK_OTHERS_STATE I32  VK_laststatval = -1;
VK_EXPORT VK_OTHERS_STATE I32  VK_maxscream = -1;

VK_EXPORT AV*  VK_beginav = nullptr;
VK_EXPORT AV*  VK_beginav_save = nullptr;
VK_EXPORT AV*  VK_unitcheckav = nullptr;
VK_EXPORT AV*  VK_unitcheckav_save = nullptr;
VK_EXPORT AV*  VK_checkav = nullptr;
VK_EXPORT AV*  VK_checkav_save = nullptr;
VK_EXPORT AV*  VK_initav = nullptr;
VK_EXPORT AV*  VK_endav = nullptr;
VK_EXPORT bool VK_savebegin = false;
VESK_EXTERN_C_END

/* Entry points of subsystems still being built: null until linked in. */
extern "C" {
SV*  Vesk_errsv(void) __attribute__((weak));
I32  Vesk_call_sv(SV* sv, I32 flags) __attribute__((weak));
void Vesk_my_fflush_all(void) __attribute__((weak));
}

/* $@: the scalar of the error glob. Until globs exist the call-in unit
 * supplies it. */
static SV* S_errsv(void) {
    if (VK_errgv)
        return GvSVn(VK_errgv);
    return Vesk_errsv ? Vesk_errsv() : nullptr;
}

int Vesk_nothreadhook(void) {
    return 0;
}

/* Back to the main stack level, every frame unwound and every save-stack
 * entry restored: what an exit must do before it jumps. */
void Vesk_unwind_for_exit(void) {
    if (!VK_curstackinfo)
        return;
    while (VK_curstackinfo->prev) {
        Vesk_dounwind(-1);
        Vesk_pop_stack_level();
    }
    Vesk_dounwind(-1);
    if (VK_savestack_ix > 0)
        Vesk_leave_scope(0);
}

/* ====================================================================== */
/* Construction                                                           */
/* ====================================================================== */
/* Immortals never reach a count of 0, so they are never freed. */
static constexpr U32 IMMORTAL_REFCNT = 2147483647;
/* When sysconf cannot say, the traditional clock-tick rate. */
static constexpr long FALLBACK_CLOCK_TICK = 100;
/* The shared key table is pre-split to this many buckets. */
static constexpr IV STRTAB_PRESPLIT = 512;

static void S_init_interp(void) {
    VK_tmps_ix = -1;
    VK_tmps_floor = -1;
    VK_maxscream = -1;
    VK_laststatval = -1;
    VK_chopset = " \n-";
    VK_splitstr = " ";
    VK_dumpindent = 4;
    VK_maxsysfd = 2;
    VK_sub_generation = 1;
    VK_generation = 100;
    VK_laststype = OP_STAT;
    VK_gensym = 0;
    VK_in_load_module = 0;
    VK_runops = Vesk_runops_standard;
    VK_threadhook = Vesk_nothreadhook;
    VK_op_mask = nullptr;
    VK_opfreehook = nullptr;
    VK_exitlist = nullptr;
    VK_exitlistlen = 0;
    VK_errors = nullptr;
    VK_beginav_save = VK_checkav_save = VK_unitcheckav_save = nullptr;
    VK_dirty = false;
    VK_vesk_destruct_level = 0;
    VK_sig_pending = 0;
    VK_savebegin = false;
    VK_collation_standard = true;
    VK_numeric_standard = true;
    VK_numeric_local = true;
    VK_collxfrm_mult = 2;
    VK_collation_ix = 0;
    VK_utf8cache = 1;
    VK_rehash_seed_set = false;
    VK_hash_seed = 0;
    VK_rehash_seed = 0;
    VK_unicode = 0;
}

static void S_make_immortal(SV* sv, U32 flags) {
    SvANY(sv) = nullptr;
    SvREFCNT(sv) = IMMORTAL_REFCNT;
    SvFLAGS(sv) = flags | SVf_READONLY;
}

/* `no` is the empty string with numeric value 0, `yes` the string "1"
 * with value 1; both carry every numeric form. */
static void S_make_boolean(SV* sv, const char* pv, IV iv) {
    S_make_immortal(sv, SVt_NULL);
    SvREADONLY_off(sv);
    SvREFCNT(sv) = 1;
    Vesk_sv_upgrade(sv, SVt_PVNV);
    Vesk_sv_setpvn(sv, pv, strlen(pv));
    SvIV_set(sv, iv);
    SvNV_set(sv, (NV)iv);
    SvFLAGS(sv) |= SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK | SVf_READONLY;
    SvREFCNT(sv) = IMMORTAL_REFCNT;
}

VeskInterpreter* vesk_alloc(void) {
    VeskInterpreter* h = (VeskInterpreter*)calloc(1, 1);
    if (h && !VK_curinterp)
        VK_curinterp = h;
    return h;
}

void vesk_free(VeskInterpreter* my_vesk) {
    if (!VK_veto_cleanup) {
        if (my_vesk == VK_curinterp)
            VK_curinterp = nullptr;
        free(my_vesk);
    }
}

void Vesk_sys_init(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGFPE, &ign, &VK_sigfpe_saved);
}

void Vesk_sys_init3(int* argc, char*** argv, char*** env) {
    (void)env;
    Vesk_sys_init(argc, argv);
}

void Vesk_sys_term(void) {
    if (!VK_veto_cleanup)
        VeskIO_teardown();
}

void Vesk_call_atexit(ATEXIT_t fn, void* ptr) {
    if (VK_exitlistlen >= I32_MAX)
        Vesk_croak("panic: memory wrap");
    VK_exitlist = (VESK_EXITLISTENTRY*)Vesk_safesysrealloc(
        VK_exitlist, Vesk_mem_size((size_t)VK_exitlistlen + 1, sizeof(VESK_EXITLISTENTRY)));
    VK_exitlist[VK_exitlistlen].fn = fn;
    VK_exitlist[VK_exitlistlen].ptr = ptr;
    VK_exitlistlen++;
}

void Vesk_my_unexec(void) {
    kill(getpid(), SIGABRT);
}

extern char** environ;

void vesk_construct(VeskInterpreter* my_vesk) {
    (void)my_vesk;
    if (VK_vesk_destruct_level > 0)
        S_init_interp();
    VK_curcop = &VK_compiling;
    S_make_immortal(&VK_sv_undef, SVt_NULL);
    S_make_boolean(&VK_sv_no, "", 0);
    S_make_boolean(&VK_sv_yes, "1", 1);
    S_make_immortal(&VK_sv_placeholder, SVt_NULL);
    /* The script-level signal dispatcher is installed by the signal unit
     * when it sets up %SIG. */
    VK_rs = Vesk_newSVpvn("\n", 1);
    Vesk_init_stacks();
    VK_start_env.je_prev = nullptr;
    VK_start_env.je_ret = -1;
    VK_start_env.je_mustcatch = true;
    VK_top_env = &VK_start_env;
    VK_statusvalue = 0;
    VK_statusvalue_posix = 0;
    Vesk_init_i18nl10n(1);
    Vesk_set_numeric_standard();
    VeskIO_init();
    VK_fdpid = (AV*)Vesk_newSV_type(SVt_PVAV);
    VK_modglobal = (HV*)Vesk_newSV_type(SVt_PVHV);
    VK_errors = Vesk_newSVpvn("", 0);
    VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
    SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
    Vesk_hv_ksplit(VK_strtab, STRTAB_PRESPLIT);
    VK_origenviron = environ;
    VK_clocktick = sysconf(_SC_CLK_TCK);
    if (VK_clocktick < 1)
        VK_clocktick = FALLBACK_CLOCK_TICK;
    VK_stashcache = (HV*)Vesk_newSV_type(SVt_PVHV);
    VK_patchlevel = Vesk_newSVpvn("v" VESK_VERSION_TEXT, sizeof("v" VESK_VERSION_TEXT) - 1);
    if (!VK_mmap_page_size) {
        errno = 0;
        long page = sysconf(_SC_PAGESIZE);
        if (page < 0) {
            if (errno) {
                SV* err = S_errsv();
                Vesk_croak("panic: sysconf: %s", err ? SvPV_nolen(err) : "");
            }
            Vesk_croak("panic: sysconf: pagesize unknown");
        }
        if (page < 1)
            Vesk_croak("panic: bad pagesize %ld", page);
        VK_mmap_page_size = page;
    }
    VK_osname = Vesk_savepv(VESK_OSNAME);
    VK_registered_mros = (HV*)Vesk_newSV_type(SVt_PVHV);
    Vesk_push_scope();
}

/* ====================================================================== */
/* Run phase and special-block queues                                     */
/* ====================================================================== */
static void S_write_stderr(const char* text) {
    /* The error handle may be what is broken: a raw write cannot fail
     * in a way that recurses. */
    ssize_t n = ::write(2, text, strlen(text));
    (void)n;
}

static void S_close_scopes_to(I32 depth) {
    while (VK_scopestack_ix > depth)
        Vesk_pop_scope();
}

static void S_back_to_main_stack(void) {
    while (VK_curstackinfo->prev) {
        Vesk_dounwind(-1);
        Vesk_pop_stack_level();
    }
}

[[noreturn]] static void S_run_body(I32 oldscope) {
    if (!VK_restartop) {
        if (VK_minus_c) {
            S_write_stderr(VK_origfilename ? VK_origfilename : "-");
            S_write_stderr(" syntax OK\n");
            Vesk_my_exit(0);
        }
        if (VK_initav)
            Vesk_call_list(oldscope, VK_initav);
    }
    if (VK_restartop) {
        VK_op = VK_restartop;
        VK_restartop = nullptr;
        VK_runops();
    } else if (VK_main_start) {
        if (VK_main_cv)
            CvDEPTH(VK_main_cv) = 1;
        VK_op = VK_main_start;
        VK_runops();
    }
    Vesk_my_exit(0);
}

int vesk_run(VeskInterpreter* my_vesk) {
    (void)my_vesk;
    const I32 oldscope = VK_scopestack_ix;
    int ret = 0;
    int result = 0;
    JMPENV_PUSH(env, ret);
    switch (ret) {
    case 0:
        S_run_body(oldscope);
    case JMPENV_EXIT:
        S_close_scopes_to(oldscope);
        FREETMPS;
        VK_curstash = VK_defstash;
        if (!(VK_exit_flags & VESK_EXIT_DESTRUCT_END) && VK_endav && !VK_minus_c)
            Vesk_call_list(oldscope, VK_endav);
        result = VK_statusvalue;
        break;
    case JMPENV_CAUGHT:
        if (VK_restartop) {
            S_back_to_main_stack();
            S_run_body(oldscope);
        }
        S_write_stderr("panic: restartop\n");
        FREETMPS;
        result = 1;
        break;
    default:
        result = 1;
        break;
    }
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    return result;
}

static const char* S_queue_name(AV* queue) {
    if (queue == VK_checkav) return "CHECK";
    if (queue == VK_initav) return "INIT";
    if (queue == VK_unitcheckav) return "UNITCHECK";
    return "END";
}

/* Runs a queue of special blocks, each shifted off before it runs, so a
 * caller re-entered after an exit goes on with the blocks not yet run.
 * What a block's outcome asks for (raise again, exit, pass a caught error
 * on) is done only after the block's catch frame is gone, so the jump
 * cannot land in that frame itself. */
void Vesk_call_list(I32 oldscope, AV* paramList) {
    enum { GO_ON, RAISE, EXIT, PASS_ON };
    const U32 oldline = VK_curcop ? CopLINE(VK_curcop) : 0;
    while (AvFILL(paramList) >= 0) {
        CV* cv = (CV*)Vesk_av_shift(paramList);
        if (VK_savebegin && paramList == VK_beginav)
            Vesk_av_create_and_push(&VK_beginav_save, (SV*)cv);
        else if (VK_savebegin && paramList == VK_checkav)
            Vesk_av_create_and_push(&VK_checkav_save, (SV*)cv);
        else if (VK_savebegin && paramList == VK_unitcheckav)
            Vesk_av_create_and_push(&VK_unitcheckav_save, (SV*)cv);
        else
            SAVEFREESV(cv);
        int ret = 0;
        int action = GO_ON;
        SV* err = nullptr;
        JMPENV_PUSH(env, ret);
        switch (ret) {
        case JMPENV_FIRST_PASS: {
            if (!Vesk_call_sv)
                Vesk_croak("panic: Vesk_call_sv is not built yet");
            PUSHMARK(VK_stack_sp);
            Vesk_call_sv((SV*)cv, G_EVAL | G_DISCARD);
            err = S_errsv();
            STRLEN len = 0;
            if (err)
                (void)SvPV_const(err, len);
            if (len) {
                VK_curcop = &VK_compiling;
                CopLINE_set(VK_curcop, oldline);
                if (paramList == VK_beginav) {
                    Vesk_sv_catpvs(err, "BEGIN failed--compilation aborted");
                } else {
                    const char* q = S_queue_name(paramList);
                    Vesk_sv_catpvn_flags(err, q, strlen(q), 0);
                    Vesk_sv_catpvs(err, " failed--call queue aborted");
                }
                S_close_scopes_to(oldscope);
                action = RAISE;
            }
            break;
        }
        case JMPENV_EXIT:
            S_close_scopes_to(oldscope);
            FREETMPS;
            VK_curstash = VK_defstash;
            VK_curcop = &VK_compiling;
            CopLINE_set(VK_curcop, oldline);
            action = EXIT;
            break;
        case JMPENV_CAUGHT:
            if (VK_restartop) {
                VK_curcop = &VK_compiling;
                CopLINE_set(VK_curcop, oldline);
                action = PASS_ON;
                break;
            }
            S_write_stderr("panic: restartop\n");
            FREETMPS;
            break;
        default:
            break;
        }
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
        switch (action) {
        case RAISE:
            Vesk_croak("%s", SvPV_nolen(err));
        case EXIT:
            S_my_exit_jump();
        case PASS_ON:
            JMPENV_JUMP(JMPENV_CAUGHT);
        default:
            break;
        }
    }
}

/* ====================================================================== */
/* Destruction                                                            */
/* ====================================================================== */
static void S_nuke_stacks(void) {
    if (!VK_curstackinfo)
        return;
    while (VK_curstackinfo->next)
        VK_curstackinfo = VK_curstackinfo->next;
    while (VK_curstackinfo) {
        STACKINFO* p = VK_curstackinfo->prev;
        Vesk_safesysfree(VK_curstackinfo->frames);
        Vesk_safesysfree(VK_curstackinfo);
        VK_curstackinfo = p;
    }
    Vesk_safesysfree(VK_tmps_stack);
    Vesk_safesysfree(VK_markstack);
    Vesk_safesysfree(VK_scopestack);
    Vesk_safesysfree(VK_savestack);
    VK_tmps_stack = nullptr;
    VK_markstack = VK_markstack_ptr = VK_markstack_max = nullptr;
    VK_scopestack = nullptr;
    VK_savestack = nullptr;
    VK_tmps_ix = VK_tmps_floor = -1;
    VK_tmps_max = 0;
    VK_scopestack_ix = VK_scopestack_max = 0;
    VK_savestack_ix = VK_savestack_max = 0;
    VK_curstack = VK_mainstack = nullptr;
    VK_stack_base = VK_stack_sp = VK_stack_max = nullptr;
}

#define S_RELEASE(var) do { SvREFCNT_dec((SV*)(var)); (var) = nullptr; } while (0)

int vesk_destruct(VeskInterpreter* my_vesk) {
    (void)my_vesk;
    const I8 destruct_level = VK_vesk_destruct_level;

    if (VK_exit_flags & VESK_EXIT_DESTRUCT_END) {
        int ret = 0;
        JMPENV_PUSH(env, ret);
        (void)ret;
        if (VK_endav && !VK_minus_c)
            Vesk_call_list(VK_scopestack_ix, VK_endav);
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
    }
    Vesk_pop_scope();
    FREETMPS;
    if (Vesk_my_fflush_all)
        Vesk_my_fflush_all();
    if (VK_threadhook()) {
        VK_veto_cleanup = 1;
        return VK_statusvalue;
    }
    VK_curcop = &VK_compiling;
    if (VK_main_root) {
        Vesk_op_free(VK_main_root);
        VK_main_root = nullptr;
    }
    VK_main_start = nullptr;
    S_RELEASE(VK_main_cv);
    VK_dirty = true;
    VeskIO_destruct();
    if (VK_sv_objcount) {
        Vesk_sv_clean_objs();
        VK_sv_objcount = 0;
    }
    S_RELEASE(VK_warnhook);
    S_RELEASE(VK_diehook);
    /* Exit callbacks: the newest first. */
    while (VK_exitlistlen-- > 0)
        VK_exitlist[VK_exitlistlen].fn(VK_exitlist[VK_exitlistlen].ptr);
    Vesk_safesysfree(VK_exitlist);
    VK_exitlist = nullptr;
    VK_exitlistlen = 0;
    S_RELEASE(VK_registered_mros);
    /* An environment the interpreter copied (to change it) is its own:
     * free the copy and give the process back the array it started with. */
    if (VK_origenviron && environ != VK_origenviron && !VK_use_safe_putenv) {
        for (char** e = environ; *e; e++)
            Vesk_safesysfree(*e);
        Vesk_safesysfree(environ);
        environ = VK_origenviron;
    }

    if (destruct_level == 0) {
        VeskIO_cleanup();
        S_RELEASE(VK_compiling.filegv);
        return VK_statusvalue;
    }

    Vesk_setdefout(nullptr);
    S_RELEASE(VK_stashcache);
    S_RELEASE(VK_patchlevel);
    S_RELEASE(VK_rs);
    Vesk_safesysfree(VK_osname);
    VK_osname = nullptr;
    S_RELEASE(VK_beginav);
    S_RELEASE(VK_beginav_save);
    S_RELEASE(VK_endav);
    S_RELEASE(VK_checkav);
    S_RELEASE(VK_checkav_save);
    S_RELEASE(VK_unitcheckav);
    S_RELEASE(VK_unitcheckav_save);
    S_RELEASE(VK_initav);
    VK_errgv = VK_hintgv = VK_defgv = nullptr;
    S_RELEASE(VK_modglobal);
    Vesk_safesysfree(VK_collation_name);
    VK_collation_name = nullptr;
    Vesk_safesysfree(VK_numeric_name);
    VK_numeric_name = nullptr;
    S_RELEASE(VK_numeric_radix_sv);
    if (!isWARNINGS_MARKER(VK_compiling.warnings))
        Vesk_safesysfree(VK_compiling.warnings);
    VK_compiling.warnings = nullptr;
    if (VK_compiling.hints_hash)
        Vesk_refcounted_he_free(VK_compiling.hints_hash);
    VK_compiling.hints_hash = nullptr;
    S_RELEASE(VK_compiling.filegv);
    {
        HV* stash = VK_defstash;
        VK_defstash = nullptr;
        SvREFCNT_dec(stash);
    }
    S_RELEASE(VK_errors);
    FREETMPS;

    if (destruct_level >= 2) {
        if (VK_scopestack_ix)
            Vesk_ck_warner_d(24, "Unbalanced scopes: %ld more ENTERs than LEAVEs\n",
                             (long)VK_scopestack_ix);
        if (VK_savestack_ix)
            Vesk_ck_warner_d(24, "Unbalanced saves: %ld more saves than restores\n",
                             (long)VK_savestack_ix);
        if (VK_tmps_floor != -1)
            Vesk_ck_warner_d(24, "Unbalanced tmps: %ld more allocs than frees\n",
                             (long)VK_tmps_floor + 1);
        if (cxstack_ix != -1)
            Vesk_ck_warner_d(24, "Unbalanced context: %ld more PUSHes than POPs\n",
                             (long)cxstack_ix + 1);
    }

    /* Every value still alive goes, except the two the sweep keeps. */
    while (Vesk_sv_clean_all() > 2)
        ;
    if (VK_fdpid) {
        AvREAL_off(VK_fdpid);
        S_RELEASE(VK_fdpid);
    }
    if (VK_strtab) {
        Vesk_hv_undef(VK_strtab);
        S_RELEASE(VK_strtab);
    }
    Vesk_sv_clear(&VK_sv_yes);
    SvREFCNT(&VK_sv_yes) = 0;
    SvANY(&VK_sv_yes) = nullptr;
    SvFLAGS(&VK_sv_yes) = 0;
    Vesk_sv_clear(&VK_sv_no);
    SvREFCNT(&VK_sv_no) = 0;
    SvANY(&VK_sv_no) = nullptr;
    SvFLAGS(&VK_sv_no) = 0;
    if (VK_sv_count) {
        Vesk_ck_warner_d(24, "Scalars leaked: %ld\n", (long)VK_sv_count);
        VK_sv_count = 0;
    }
    VeskIO_cleanup();
    SvREFCNT(&VK_sv_undef) = 0;
    SvREADONLY_off(&VK_sv_undef);
    Vesk_safesysfree(VK_op_mask);
    VK_op_mask = nullptr;
    S_nuke_stacks();
    VK_tainting = false;
    VK_tainted = false;
    VK_hints = 0;
    Vesk_sv_free_arenas();
    return VK_statusvalue;
}

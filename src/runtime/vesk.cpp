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
#include "dump.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <csignal>
#include <cctype>
#include <climits>
#include <initializer_list>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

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
 * when an interpreter is built after a full teardown. */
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
VK_EXPORT U8   VK_in_eval = 0;
VK_EXPORT OP*  VK_eval_root = nullptr;
VK_EXPORT OP*  VK_restartop = nullptr;
VK_EXPORT OP*  VK_main_root = nullptr;
VK_EXPORT OP*  VK_main_start = nullptr;
VK_EXPORT CV*  VK_main_cv = nullptr;
VK_EXPORT parser_state* VK_parser = nullptr;
VK_EXPORT GV*  VK_defgv = nullptr;
VK_EXPORT GV*  VK_errgv = nullptr;
VK_EXPORT GV*  VK_hintgv = nullptr;

VK_EXPORT const char* VK_splitstr = " ";
VK_EXPORT I32  VK_dumpindent = 4;
VK_EXPORT I32  VK_maxsysfd = 2;
VK_EXPORT U32  VK_generation = 100;
VK_EXPORT I32  VK_laststype = OP_STAT;
VK_EXPORT I32  VK_laststatval = -1;
VK_EXPORT I32  VK_maxscream = -1;

VK_EXPORT AV*  VK_beginav = nullptr;
VK_EXPORT AV*  VK_beginav_save = nullptr;
VK_EXPORT AV*  VK_unitcheckav = nullptr;
VK_EXPORT AV*  VK_unitcheckav_save = nullptr;
VK_EXPORT AV*  VK_checkav = nullptr;
VK_EXPORT AV*  VK_checkav_save = nullptr;
VK_EXPORT AV*  VK_initav = nullptr;
VK_EXPORT AV*  VK_endav = nullptr;
VK_EXPORT bool VK_savebegin = false;
/* Format targets and debugger state. */
VK_EXPORT SV* VK_toptarget = nullptr;
VK_EXPORT SV* VK_bodytarget = nullptr;
VK_EXPORT SV* VK_formtarget = nullptr;
VK_EXPORT AV* VK_dbargs = nullptr;
VK_EXPORT GV* VK_DBgv = nullptr;
VK_EXPORT GV* VK_DBline = nullptr;
VK_EXPORT GV* VK_DBsub = nullptr;
VK_EXPORT SV* VK_DBsingle = nullptr;
VK_EXPORT SV* VK_DBtrace = nullptr;
VK_EXPORT SV* VK_DBsignal = nullptr;
VK_EXPORT CV* VK_DBcv = nullptr;
VESK_EXTERN_C_END

/* $@ before the main package exists (an interpreter driven without a
 * parse, as embedders and tests do): a value of the interpreter's own,
 * dropped with it. */
static SV* S_errsv_early = nullptr;

/* $@: the scalar of the error glob, created empty when missing. */
SV* Vesk_errsv(void) {
    if (VK_errgv)
        return GvSVn(VK_errgv);
    if (!S_errsv_early)
        S_errsv_early = Vesk_newSVpvn("", 0);
    return S_errsv_early;
}

int Vesk_nothreadhook(void) {
    return 0;
}

/* Turns teardown at exit on for the life of the guard, when the process
 * destructs at level 0 (so frees nothing else) and exits afterwards. */
struct S_exit_teardown_guard {
    const bool saved = VK_exit_teardown;
    S_exit_teardown_guard() { VK_exit_teardown = saved || VK_vesk_destruct_level == 0; }
    ~S_exit_teardown_guard() { VK_exit_teardown = saved; }
    S_exit_teardown_guard(const S_exit_teardown_guard&) = delete;
    S_exit_teardown_guard& operator=(const S_exit_teardown_guard&) = delete;
};

void Vesk_pop_scope_for_exit(void) {
    S_exit_teardown_guard guard;
    Vesk_pop_scope();
}

/* Back to the main stack level, every frame unwound and every save-stack
 * entry restored: what an exit must do before it jumps. */
void Vesk_unwind_for_exit(void) {
    if (!VK_curstackinfo)
        return;
    S_exit_teardown_guard guard;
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
    Vesk_magic_forget_tie_methods(false);
    VK_generation = 100;
    VK_laststype = OP_STAT;
    VK_gensym = 0;
    VK_in_load_module = 0;
    VK_runops = Vesk_runops_standard;
    VK_peepp = Vesk_peep;
    VK_sharehook = VK_lockhook = Vesk_sv_nosharing;
    VK_threadhook = Vesk_nothreadhook;
    VK_destroyhook = Vesk_sv_destroyable;
    VK_op_mask = nullptr;
    VK_opfreehook = nullptr;
    VK_statname = nullptr;
    VK_watchaddr = nullptr;
    VK_curcopdb = nullptr;
    VK_profiledata = nullptr;
    VK_veskio = nullptr;
    VK_known_layers = VK_def_layerlist = nullptr;
    VK_encoding = nullptr;
    VK_isarev = nullptr;
    VK_reginterp_cnt = 0;
    VK_cv_has_eval = false;
    VK_in_clean_objs = VK_in_clean_all = false;
    VK_cop_seqmax = 0;
    VK_evalseq = 0;
    VK_amagic_generation = 0;
    VK_glob_index = 0;
    VK_clocktick = 0;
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
    /* What an interpreter can leave half-way (an error in the middle of a
     * compile, a die out of a BEGIN block, an exit from deep inside) is
     * put back too, so the next one starts as the first did. */
    VK_in_eval = 0;
    VK_compiling.line = 0;
    VK_compiling.stash = nullptr;
    VK_compiling.hints = 0;
    VK_compiling.cop_seq = 0;
    VK_op = VK_restartop = VK_eval_root = VK_eval_start = nullptr;
    VK_curpm = nullptr;
    VK_localizing = 0;
    VK_delaymagic = 0;
    VK_modcount = 0;
    VK_compcv = nullptr;
    VK_comppad = VK_comppad_name = nullptr;
    VK_curpad = nullptr;
    VK_padix = VK_padix_floor = 0;
    VK_comppad_name_fill = VK_comppad_name_floor = 0;
    VK_min_intro_pending = VK_max_intro_pending = 0;
    VK_pad_reset_pending = false;
    VK_subline = 0;
    VK_subname = nullptr;
    VK_curstash = VK_debstash = VK_globalstash = nullptr;
    VK_sortcop = nullptr;
    VK_firstgv = VK_secondgv = nullptr;
    VK_sortstash = nullptr;
    VK_last_in_gv = VK_statgv = nullptr;
    VK_sawampersand = false;
    VK_veskdb = 0;
    VK_srand_called = false;
    VK_reg_state = {};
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

/* Construction and the parse of a small program fill about twice the
 * free part of the heap the C library claims from the system at first.
 * The heap is grown now, in one step, rather than on the first
 * allocation that no longer fits (a block just larger than the free part
 * makes the allocator extend the heap by its usual margin beyond it; a
 * small block behind it, kept for the run, stops its release from handing
 * the space straight back), and the free part is then populated in one
 * call, which costs less than taking a page fault for each page. A system
 * that cannot (MADV_POPULATE_WRITE is Linux 5.14 on) refuses the call and
 * the pages come one fault at a time as before; an allocator that is not
 * the break heap (a sanitizer's) is left alone. */
static constexpr size_t HEAP_PREFAULT_LIMIT = 256 * 1024;
/* Volatile, so that the compiler keeps the allocations made only for
 * their effect on the heap. */
static void* volatile S_heap_fence = nullptr;

static void S_prefault_heap(void) {
#ifdef MADV_POPULATE_WRITE
    void* const probe = malloc(1);
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t from = (uintptr_t)probe & ~(page - 1);
    uintptr_t top = (uintptr_t)sbrk(0);
    if (probe && top > from && top - from <= HEAP_PREFAULT_LIMIT / 2) {
        void* volatile const room = malloc(top - from);
        if (room)
            S_heap_fence = malloc(1);
        free(room);
        top = (uintptr_t)sbrk(0);
    }
    if (probe && top > from && top - from <= HEAP_PREFAULT_LIMIT)
        (void)madvise((void*)from, top - from, MADV_POPULATE_WRITE);
    free(probe);
#endif
}

void Vesk_sys_init(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    S_prefault_heap();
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
                SV* err = Vesk_errsv();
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

/* The run ends as exit(0) would: status 0, every frame unwound. The jump
 * exit(0) makes would land in the frame of vesk_run, and the body runs
 * directly inside that frame, so reaching the end of the program (or of a
 * -c check) only does the unwinding and returns to it; an exit from
 * anywhere deeper still jumps. */
static void S_end_run(void) {
    VK_statusvalue = 0;
    VK_statusvalue_posix = 0;
    Vesk_unwind_for_exit();
}

/* Runs the program from its start, or from the op an eval left to restart
 * at; returns when it reached its end. */
static void S_run_body(I32 oldscope) {
    if (!VK_restartop) {
        if (VK_minus_c) {
            S_write_stderr(VK_origfilename ? VK_origfilename : "-");
            S_write_stderr(" syntax OK\n");
            S_end_run();
            return;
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
    S_end_run();
}

int vesk_run(VeskInterpreter* my_vesk) {
    (void)my_vesk;
    const I32 oldscope = VK_scopestack_ix;
    int ret = 0;
    int result = 0;
    JMPENV_PUSH(env, ret);
    switch (ret) {
    case JMPENV_CAUGHT:
        if (!VK_restartop) {
            S_write_stderr("panic: restartop\n");
            FREETMPS;
            result = 1;
            break;
        }
        S_back_to_main_stack();
        [[fallthrough]];
    case 0:
        S_run_body(oldscope);
        [[fallthrough]];
    case JMPENV_EXIT:
        S_close_scopes_to(oldscope);
        FREETMPS;
        VK_curstash = VK_defstash;
        if (!(VK_exit_flags & VESK_EXIT_DESTRUCT_END) && VK_endav && !VK_minus_c)
            Vesk_call_list(oldscope, VK_endav);
        result = VK_statusvalue;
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
            PUSHMARK(VK_stack_sp);
            Vesk_call_sv((SV*)cv, G_EVAL | G_DISCARD);
            err = Vesk_errsv();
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
        Vesk_safesysfree(VK_curstackinfo->frames - 1);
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
    Vesk_my_fflush_all();
    if (VK_threadhook()) {
        VK_veto_cleanup = 1;
        return VK_statusvalue;
    }
    VK_curcop = &VK_compiling;
    if (VK_main_root) {
        /* The program never runs again, and after a failed compile its
         * ops need not all have their slots in the main pad. */
        Vesk_op_free_failed(VK_main_root);
        VK_main_root = nullptr;
    }
    VK_main_start = nullptr;
    {
        /* What the main program's lexicals hold need not be freed where
         * nobody can tell. */
        S_exit_teardown_guard guard;
        S_RELEASE(VK_main_cv);
    }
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
    if (!VK_use_safe_putenv)
        Vesk_free_own_environ();

    if (destruct_level == 0) {
        VeskIO_cleanup();
        S_RELEASE(VK_compiling.filegv);
        return VK_statusvalue;
    }

    Vesk_setdefout(nullptr);
    S_RELEASE(VK_stashcache);
    S_RELEASE(VK_patchlevel);
    S_RELEASE(VK_rs);
    VK_dowarn = 0;
    VK_sawampersand = false;
    VK_unsafe = false;
    VK_veskdb = 0;
    Vesk_safesysfree(VK_osname);
    VK_osname = nullptr;
    VK_statgv = nullptr;
    S_RELEASE(VK_lastscream);
    Vesk_safesysfree(VK_screamfirst);
    Vesk_safesysfree(VK_screamnext);
    VK_screamfirst = VK_screamnext = nullptr;
    Vesk_safesysfree(VK_efloatbuf);
    VK_efloatbuf = nullptr;
    VK_efloatsize = 0;
    S_RELEASE(VK_beginav);
    S_RELEASE(VK_beginav_save);
    S_RELEASE(VK_endav);
    S_RELEASE(VK_checkav);
    S_RELEASE(VK_checkav_save);
    S_RELEASE(VK_unitcheckav);
    S_RELEASE(VK_unitcheckav_save);
    S_RELEASE(VK_initav);
    VK_errgv = VK_hintgv = VK_defgv = nullptr;
    VK_last_in_gv = VK_argvoutgv = nullptr;
    VK_DBgv = VK_DBline = VK_DBsub = nullptr;
    VK_DBsingle = VK_DBtrace = VK_DBsignal = nullptr;
    VK_DBcv = nullptr;
    VK_dbargs = nullptr;
    VK_debstash = nullptr;
    S_RELEASE(VK_argvout_stack);
    S_RELEASE(VK_subname);
    VK_formtarget = nullptr;
    S_RELEASE(S_errsv_early);
    S_RELEASE(VK_modglobal);
    /* The case-mapping and class tables loaded on demand belong to this
     * interpreter: a later one must load its own. */
    Vesk_utf8_free_swashes();
    Vesk_magic_forget_tie_methods(true);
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
    /* Freeing the stashes consults the inheritance map, so it goes last. */
    S_RELEASE(VK_isarev);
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
    Vesk_strtab_destroy();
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
    Vesk_safesysfree(VK_origfilename);
    VK_origfilename = nullptr;
    /* The entries kept for fetches from tied hashes live in the arenas
     * freed below. */
    Vesk_free_tied_hv_pool();
    Vesk_safesysfree(VK_op_mask);
    VK_op_mask = nullptr;
    /* A signal arriving meanwhile finds no array and is not counted. */
    {
        int* const pend = VK_psig_pend;
        VK_psig_pend = nullptr;
        Vesk_safesysfree(pend);
        Vesk_safesysfree(VK_psig_name);
        VK_psig_name = VK_psig_ptr = nullptr;
    }
    VK_formfeed = nullptr;
    S_nuke_stacks();
    VK_tainting = false;
    VK_taint_warn = false;
    VK_tainted = false;
    VK_hints = 0;
    VK_debug = 0;
    Vesk_sv_free_arenas();
    return VK_statusvalue;
}

/* ====================================================================== */
/* Start-up parse phase                                                   */
/* ====================================================================== */
/* vesk_parse turns the command line into a compiled main program. Every
 * step runs under its own catch frame, so an error or an exit during
 * start-up (a bad switch, an unopenable script, -h, -v) comes back here
 * as a status instead of ending the process; the order of the steps in
 * S_parse_body is fixed because each reads what the one before set up
 * (the switches decide @INC and the script, the built-in packages must
 * exist before the loader callback, the handles before the program). */

/* Built elsewhere and linked when they exist: each is a named seam. */
#pragma weak Vesk_boot_core_VeskIO
#pragma weak Vesk_boot_core_UNIVERSAL
#pragma weak Vesk_newXS
#pragma weak Vesk_newXS_flags
#pragma weak Vesk_pad_new
#pragma weak Vesk_upg_version
#pragma weak Vesk_vstringify
#pragma weak Vesk_newPROG
#pragma weak Vesk_pp_entersub
#pragma weak Vesk_pp_entereval
#pragma weak Vesk_pp_method
#pragma weak Vesk_create_eval_scope
#pragma weak Vesk_delete_eval_scope
#pragma weak Vesk_newSUB
#pragma weak Vesk_start_subparse
#pragma weak Vesk_croak_xs_usage
extern "C" {
void Vesk_boot_core_VeskIO(void);
void Vesk_boot_core_UNIVERSAL(void);
CV*  Vesk_newXS(const char* name, XSUBADDR_t subaddr, const char* filename);
CV*  Vesk_newXS_flags(const char* name, XSUBADDR_t subaddr, const char* filename,
                      const char* proto, U32 flags);
PADLIST* Vesk_pad_new(int flags);
SV*  Vesk_upg_version(SV* ver, bool qv);
SV*  Vesk_vstringify(SV* vs);
void Vesk_newPROG(OP* o);
void Vesk_create_eval_scope(U32 flags);
void Vesk_delete_eval_scope(void);
CV*  Vesk_newSUB(I32 floor, OP* o, OP* proto, OP* block);
I32  Vesk_start_subparse(I32 is_format, U32 flags);
void Vesk_croak_xs_usage(const CV* cv, const char* params);
extern CV* VK_compcv;
I32  Vesk_yyparse(void);
}

VESK_EXTERN_C_BEGIN
VK_EXPORT int    VK_origargc = 0;
VK_EXPORT char** VK_origargv = nullptr;
VK_EXPORT STRLEN VK_origalen = 0;
VK_EXPORT time_t VK_basetime = 0;
VK_EXPORT SV*    VK_e_script = nullptr;
VK_EXPORT bool   VK_doswitches = false;
VK_EXPORT bool   VK_do_undump = false;
VK_EXPORT char*  VK_inplace = nullptr;
VK_EXPORT GV*    VK_incgv = nullptr;
VK_EXPORT HEK*   VK_curstname = nullptr;
VK_EXPORT GV*    VK_replgv = nullptr;
VK_EXPORT GV*    VK_stderrgv = nullptr;
VK_EXPORT GV*    VK_stdingv = nullptr;
VK_EXPORT GV*    VK_envgv = nullptr;
VK_EXPORT SV*    VK_statname = nullptr;
VESK_EXTERN_C_END

/* The line buffer the lexer starts with: a typical line fits. */
static constexpr STRLEN LINESTR_START = 80;
/* $@ is grown this far once, so that the message of a signal that
 * arrives at an unsafe moment needs no allocation. */
static constexpr STRLEN ERRSV_RESERVE = 240;
/* Word size of the argument strings' layout when measuring $0's room. */
static constexpr uintptr_t ARGV_ALIGN = 8;
/* Bits of VK_dowarn. */
static_assert(G_WARN_ON == 1);
static constexpr U8 G_WARN_ALL_ON = 2, G_WARN_ALL_OFF = 4, G_WARN_ONCE = 8;
/* Warning categories used at start-up. */
static constexpr U32 WARN_SIGNAL_CAT = 26;
static constexpr U32 WARN_DEBUGGING_CAT = 22;

static bool S_isdigit(char c) {
    return c >= '0' && c <= '9';
}

static bool S_isswitchspace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}


/* What the switch loop hands on to the rest of start-up. */
struct startup_switches {
    const char* scriptname = nullptr;
    bool        dosearch = false;
    const char* cddir = nullptr;
};

static void S_forbid_setid(char flag, bool suidscript) {
    char buf[3] = {'-', flag, 0};
    const char* what = flag ? buf : "program input from stdin";
    if (VK_euid != VK_uid)
        Vesk_croak("No %s allowed while running setuid", what);
    if (VK_egid != VK_gid)
        Vesk_croak("No %s allowed while running setgid", what);
    if (suidscript)
        Vesk_croak("No %s allowed with (suid) fdscript", what);
}

static void S_init_ids(void) {
    VK_uid = (I32)getuid();
    VK_euid = (I32)geteuid();
    VK_gid = (I32)getgid();
    VK_egid = (I32)getegid();
    if (VK_uid && (VK_euid != VK_uid || VK_egid != VK_gid))
        VK_tainting = true;
}

bool Vesk_doing_taint(int argc, char** argv, char** env) {
    (void)env;
    const uid_t uid = getuid(), euid = geteuid();
    const gid_t gid = getgid(), egid = getegid();
    if (uid && (euid != uid || egid != gid))
        return true;
    if (argc > 1 && argv[1][0] == '-' && (argv[1][1] == 't' || argv[1][1] == 'T'))
        return true;
    return false;
}

static void S_clear_errsv(void) {
    SV* err = GvSVn(VK_errgv);
    if (SvREADONLY(err)) {
        SvREFCNT_dec(err);
        GvSV(VK_errgv) = Vesk_newSVpvn("", 0);
        return;
    }
    Vesk_sv_setpvn(err, "", 0);
    if (SvMAGICAL(err))
        Vesk_mg_free(err);
    SvFLAGS(err) &= ~(SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK | SVf_ROK);
}

/* The shared name must be given back before the shared key table goes,
 * so it is released with the exit callbacks. */
static void S_release_curstname(void* unused) {
    (void)unused;
    if (VK_curstname)
        Vesk_unshare_hek(VK_curstname);
    VK_curstname = nullptr;
}

/* What start-up made goes with the interpreter: the values themselves
 * are swept by the teardown, so only the pointers to them are dropped,
 * and a later interpreter starts from nothing. */
static void S_forget_startup_state(void* unused) {
    S_release_curstname(unused);
    VK_e_script = nullptr;
    VK_incgv = VK_replgv = VK_stdingv = VK_stderrgv = VK_envgv = nullptr;
    VK_argvgv = VK_ofsgv = nullptr;
    VK_statname = VK_toptarget = VK_bodytarget = VK_formtarget = nullptr;
    VK_ors_sv = nullptr;
    VK_preambleav = nullptr;
    Vesk_safesysfree(VK_inplace);
    VK_inplace = nullptr;
    VK_doswitches = VK_do_undump = false;
    VK_minus_n = VK_minus_p = VK_minus_a = VK_minus_l = VK_minus_F = VK_minus_E = false;
    VK_minus_c = VK_doextract = false;
}

static void S_init_main_stash(void) {
    VK_curstash = VK_defstash = Vesk_newHV();
    if (!VK_curstname) {
        VK_curstname = Vesk_share_hek("main", 4, VESK_HASH("main", 4));
        Vesk_call_atexit(S_forget_startup_state, nullptr);
    }
    GV* gv = Vesk_gv_fetchpv("main::", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVHV);
    SvREFCNT_dec((SV*)GvHV(gv));
    Vesk_hv_name_set(VK_defstash, "main", 4, 0);
    GvHV(gv) = (HV*)SvREFCNT_inc(VK_defstash);
    SvREADONLY_on(gv);
    VK_incgv = (GV*)SvREFCNT_inc(Vesk_gv_fetchpv("INC", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVAV));
    GvMULTI_on(VK_incgv);
    (void)GvHVn(VK_incgv);
    (void)GvAVn(VK_incgv);
    VK_hintgv = Vesk_gv_fetchpv("\010", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
    GvMULTI_on(VK_hintgv);
    VK_defgv = (GV*)SvREFCNT_inc(Vesk_gv_fetchpv("_", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVAV));
    VK_errgv = (GV*)SvREFCNT_inc(Vesk_gv_fetchpv("@", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV));
    GvMULTI_on(VK_errgv);
    (void)GvHVn(VK_errgv);
    VK_replgv = Vesk_gv_fetchpv("\022", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
    GvMULTI_on(VK_replgv);
    (void)Vesk_form("%240s", "");
    Vesk_sv_grow(GvSVn(VK_errgv), ERRSV_RESERVE);
    S_clear_errsv();
    VK_curstash = VK_defstash;
    VK_compiling.stash = VK_defstash;
    VK_debstash = GvHVn(Vesk_gv_fetchpv("DB::", GVFETCH_ADDMULTI, SVt_PVHV));
    VK_globalstash = GvHVn(Vesk_gv_fetchpv("CORE::GLOBAL::", GVFETCH_ADDMULTI, SVt_PVHV));
    Vesk_sv_setpvn(GvSVn(Vesk_gv_fetchpv("/", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV)), "\n", 1);
}

/* $0 may be given the bytes of the argument strings (and of the
 * environment strings when they follow on in memory): measure how many. */
static void S_measure_origalen(int argc, char** argv) {
    if (!argc || !argv || !argv[0]) {
        VK_origalen = 0;
        return;
    }
    const bool aligned = ((uintptr_t)argv[0] & (ARGV_ALIGN - 1)) == 0;
    char* s = argv[0] + strlen(argv[0]);
    auto follows = [&](char* next) {
        if (next == s + 1)
            return true;
        const uintptr_t limit = ((uintptr_t)s + ARGV_ALIGN) & ~(ARGV_ALIGN - 1);
        return aligned && next > s && (uintptr_t)next <= limit;
    };
    int i = 1;
    for (; i < argc && argv[i]; i++) {
        if (!follows(argv[i]))
            break;
        s = argv[i] + strlen(argv[i]);
    }
    if (VK_origenviron && !VK_use_safe_putenv && VK_origenviron[0] && follows(VK_origenviron[0])) {
        char** env = VK_origenviron;
        s = env[0] + strlen(env[0]);
        /* Take a private copy of the environment before $0 may write
         * over the strings the process started with. */
        Vesk_my_setenv("NoNe  SuCh", nullptr);
        for (i = 1; env[i]; i++) {
            if (!follows(env[i]))
                break;
            s = env[i] + strlen(env[i]);
        }
    }
    VK_origalen = (STRLEN)(s - argv[0]) + 1;
}

static void S_set_caret_X(void) {
    GV* gv = Vesk_gv_fetchpv("\030", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
    if (gv && VK_origargv && VK_origargv[0])
        Vesk_sv_setpv(GvSVn(gv), VK_origargv[0]);
}

static I32 S_read_e_script(int idx, SV* buf_sv, int maxlen) {
    (void)idx;
    (void)maxlen;
    if (!VK_e_script)
        return 0;
    STRLEN len = 0;
    const char* p = SvPV_const(VK_e_script, len);
    const char* nl = (const char*)memchr(p, '\n', len);
    const STRLEN take = nl ? (STRLEN)(nl - p) + 1 : len;
    if (!take) {
        Vesk_filter_del(S_read_e_script);
        return 0;
    }
    Vesk_sv_catpvn_flags(buf_sv, p, take, 0);
    Vesk_sv_chop(VK_e_script, p + take);
    return 1;
}

static VeskIO* S_open_script(const char* scriptname, bool dosearch, bool* suidscript) {
    int fdscript = -1;
    *suidscript = false;
    Vesk_safesysfree(VK_origfilename);
    if (VK_e_script) {
        VK_origfilename = Vesk_savepv("-e");
    } else {
        VK_origfilename = Vesk_find_script(scriptname, dosearch, nullptr, 1);
    }
    if (!VK_e_script)
        scriptname = VK_origfilename;
    if (strncmp(scriptname, "/dev/fd/", 8) == 0 && S_isdigit(scriptname[8])) {
        const char* s = scriptname + 8;
        fdscript = atoi(s);
        while (S_isdigit(*s))
            s++;
        if (*s) {
            *suidscript = true;
            if (*s != '/')
                Vesk_croak("Wrong syntax (suid) fd script name \"%s\"\n", s);
            if (!s[1])
                Vesk_croak("Missing (suid) fd script name\n");
            char* name = Vesk_savepv(s + 1);
            Vesk_safesysfree(VK_origfilename);
            VK_origfilename = name;
            scriptname = name;
        }
    }
    SvREFCNT_dec((SV*)VK_curcop->filegv);
    VK_curcop->filegv = (GV*)SvREFCNT_inc(Vesk_gv_fetchfile(VK_origfilename));
    VeskIO* rsfp;
    const bool from_stdin = strcmp(scriptname, "-") == 0;
    if (fdscript >= 0) {
        rsfp = VeskIO_fdopen(fdscript, "r");
    } else if (from_stdin) {
        S_forbid_setid(0, *suidscript);
        rsfp = Vesk_VeskIO_stdin();
    } else {
        rsfp = VeskIO_open(scriptname, "r");
    }
    if (rsfp && !from_stdin)
        (void)fcntl(Vesk_VeskIO_fileno(rsfp), F_SETFD, FD_CLOEXEC);
    if (!rsfp) {
        const int e = errno;
        if (VK_e_script)
            Vesk_croak("Can't open /dev/null: %s\n", strerror(e));
        Vesk_croak("Can't open vesk script \"%s\": %s\n", Vesk_CopFILE(VK_curcop), strerror(e));
    }
    return rsfp;
}

static void S_find_beginning(SV* linestr, VeskIO* rsfp);

static void S_init_dbargs_body(void) {
    AV* args = GvAVn(Vesk_gv_fetchpv("DB::args", GVFETCH_ADDMULTI, SVt_PVAV));
    VK_dbargs = args;
    if (AvREAL(args))
        Vesk_av_clear(args);
    AvREAL_off(args);
}

void Vesk_init_dbargs(void) {
    S_init_dbargs_body();
}

void Vesk_init_debugger(void) {
    HV* const ostash = VK_curstash;
    VK_curstash = VK_debstash;
    Vesk_init_dbargs();
    VK_DBgv = Vesk_gv_fetchpv("DB::DB", GVFETCH_ADDMULTI, SVt_PVGV);
    VK_DBline = Vesk_gv_fetchpv("DB::dbline", GVFETCH_ADDMULTI, SVt_PVAV);
    VK_DBsub = Vesk_gv_fetchpv("DB::sub", GVFETCH_ADDMULTI, SVt_PVHV);
    (void)GvHVn(VK_DBsub);
    VK_DBsingle = GvSVn(Vesk_gv_fetchpv("DB::single", GVFETCH_ADDMULTI, SVt_PV));
    Vesk_sv_setiv(VK_DBsingle, 0);
    VK_DBtrace = GvSVn(Vesk_gv_fetchpv("DB::trace", GVFETCH_ADDMULTI, SVt_PV));
    Vesk_sv_setiv(VK_DBtrace, 0);
    VK_DBsignal = GvSVn(Vesk_gv_fetchpv("DB::signal", GVFETCH_ADDMULTI, SVt_PV));
    Vesk_sv_setiv(VK_DBsignal, 0);
    VK_curstash = ostash;
}

/* A standard handle's glob, with the lower-case alias sharing its I/O. */
static GV* S_std_handle(const char* name, const char* alias, char kind, VeskIO* in, VeskIO* out) {
    GV* gv = Vesk_gv_fetchpv(name, GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVIO);
    GvMULTI_on(gv);
    IO* io = GvIOn(gv);
    IoTYPE(io) = kind;
    IoIFP(io) = in;
    IoOFP(io) = out;
    /* The alias takes the handle's I/O part, so it is made without one of
     * its own (which would only be freed again). */
    GV* other = Vesk_gv_fetchpv(alias, GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
    GvMULTI_on(other);
    SvREFCNT_dec((SV*)GvIOp(other));
    GvIOp(other) = (IO*)SvREFCNT_inc(io);
    return gv;
}

static void S_init_predump_symbols(void) {
    Vesk_sv_setpvn(GvSVn(Vesk_gv_fetchpv("\"", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV)), " ", 1);
    VK_ofsgv = (GV*)SvREFCNT_inc(Vesk_gv_fetchpv(",", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV));
    AV* isa = GvAVn(Vesk_gv_fetchpv("IO::File::ISA", GVFETCH_ADD | GVFETCH_ADDMULTI, SVt_PVAV));
    for (const char* parent : {"IO::Handle", "IO::Seekable", "Exporter"}) {
        Vesk_av_push(isa, Vesk_newSVpv(parent, 0));
        (void)Vesk_gv_stashpv(parent, GVFETCH_ADD);
    }
    VK_stdingv = S_std_handle("STDIN", "stdin", '<', Vesk_VeskIO_stdin(), nullptr);
    VeskIO* out = Vesk_VeskIO_stdout();
    Vesk_setdefout(S_std_handle("STDOUT", "stdout", '>', out, out));
    VeskIO* err = Vesk_VeskIO_stderr();
    VK_stderrgv = S_std_handle("STDERR", "stderr", '>', err, err);
    VK_statname = Vesk_newSV(0);
}

void Vesk_init_argv_symbols(int argc, char** argv) {
    argc--, argv++;  /* the script name */
    if (VK_doswitches) {
        for (; argc > 0 && argv[0][0] == '-' && argv[0][1]; argc--, argv++) {
            char* s = argv[0] + 1;
            if (s[0] == '-' && !s[1]) {
                argc--, argv++;
                break;
            }
            char* eq = strchr(s, '=');
            GV* gv = Vesk_gv_fetchpvn_flags(s, eq ? (STRLEN)(eq - s) : strlen(s), GVFETCH_ADD,
                                            SVt_PV);
            if (eq)
                Vesk_sv_setpv(GvSVn(gv), eq + 1);
            else
                Vesk_sv_setiv(GvSVn(gv), 1);
        }
    }
    VK_argvgv = Vesk_gv_fetchpv("ARGV", GVFETCH_ADD | GVFETCH_ADDMULTI | GVFETCH_NOTQUAL, SVt_PVAV);
    AV* av = GvAVn(VK_argvgv);
    Vesk_av_clear(av);
    const bool mark_utf8 = (VK_unicode & VESK_UNICODE_ARGV) &&
                           (!(VK_unicode & VESK_UNICODE_LOCALE) || VK_utf8locale);
    for (; argc > 0; argc--, argv++) {
        SV* sv = Vesk_newSVpv(argv[0], 0);
        Vesk_av_push(av, sv);
        if (mark_utf8)
            SvUTF8_on(sv);
        if (VK_unicode & VESK_UNICODE_WIDESYSCALLS)
            (void)Vesk_sv_utf8_decode(sv);
    }
}

extern char** environ;

static void S_init_postdump_symbols(int argc, char** argv, char** env) {
    VK_toptarget = Vesk_newSV_type(SVt_PVFM);
    Vesk_sv_setpvn(VK_toptarget, "", 0);
    VK_bodytarget = Vesk_newSV_type(SVt_PVFM);
    Vesk_sv_setpvn(VK_bodytarget, "", 0);
    VK_formtarget = VK_bodytarget;
    VK_tainted = true;
    Vesk_init_argv_symbols(argc, argv);
    Vesk_sv_setpv(GvSVn(Vesk_gv_fetchpv("0", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV)),
                  VK_origfilename);
    VK_envgv = Vesk_gv_fetchpv("ENV", GVFETCH_ADD | GVFETCH_ADDMULTI | GVFETCH_NOTQUAL, SVt_PVHV);
    HV* hv = GvHVn(VK_envgv);
    Vesk_sv_magic((SV*)hv, nullptr, 'E', nullptr, 0);
    const bool own = !env || env == environ;
    if (!env)
        env = environ;
    if (!own && environ)
        environ[0] = nullptr;
    for (; env && *env; env++) {
        const char* eq = strchr(*env, '=');
        if (!eq || eq == *env)
            continue;
        SV* val = Vesk_newSVpv(eq + 1, 0);
        (void)hv_store(hv, *env, (I32)(eq - *env), val, 0);
        if (!own)
            SvSETMAGIC(val);
    }
    VK_tainted = false;
    GV* pidgv = Vesk_gv_fetchpv("$", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
    if (pidgv) {
        SV* pid = GvSVn(pidgv);
        SvREADONLY_off(pid);
        Vesk_sv_setiv(pid, (IV)getpid());
        SvREADONLY_on(pid);
    }
    if (VK_minus_a)
        (void)GvAVn(Vesk_gv_fetchpv("main::F", GVFETCH_ADD | GVFETCH_ADDMULTI, SVt_PVAV));
}

static void S_apply_unicode_layers(void) {
    if (!VK_unicode || ((VK_unicode & VESK_UNICODE_LOCALE) && !VK_utf8locale))
        return;
    IO* io;
    if ((VK_unicode & VESK_UNICODE_STDIN) && VK_stdingv && (io = GvIO(VK_stdingv)) && IoIFP(io))
        VeskIO_binmode(IoIFP(io), '<', 0, ":utf8");
    if ((VK_unicode & VESK_UNICODE_STDOUT) && VK_defoutgv && (io = GvIO(VK_defoutgv)) && IoOFP(io))
        VeskIO_binmode(IoOFP(io), '>', 0, ":utf8");
    if ((VK_unicode & VESK_UNICODE_STDERR) && VK_stderrgv && (io = GvIO(VK_stderrgv)) && IoOFP(io))
        VeskIO_binmode(IoOFP(io), '>', 0, ":utf8");
    const bool in = VK_unicode & VESK_UNICODE_IN, out = VK_unicode & VESK_UNICODE_OUT;
    if (in || out) {
        SV* sv = GvSVn(Vesk_gv_fetchpv("\017PEN", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV));
        if (in && out)
            Vesk_sv_setpvn(sv, ":utf8\0:utf8", 11);
        else if (in)
            Vesk_sv_setpvn(sv, ":utf8\0", 6);
        else
            Vesk_sv_setpvn(sv, "\0:utf8", 6);
        SvSETMAGIC(sv);
    }
}

/* The build-options strings and build time of Internals::V. */
static void S_xs_internals_V(CV* cv) {
    (void)cv;
    SV** sp = VK_stack_base + POPMARK;
    EXTEND(sp, 3);
    PUSHs(Vesk_sv_2mortal(Vesk_newSVpvs(" USE_64_BIT_ALL USE_64_BIT_INT USE_LARGE_FILES USE_VESKIO")));
    PUSHs(Vesk_sv_2mortal(Vesk_newSVpvs(" VESK_DONT_CREATE_GVSV VESK_MALLOC_WRAP USE_VESK_ATOF")));
    PUSHs(Vesk_sv_2mortal(Vesk_newSVpvs("Compiled at " __DATE__ " " __TIME__)));
    PUTBACK;
}

static void S_boot_builtins(XSINIT_t xsinit) {
    if (Vesk_boot_core_VeskIO)
        Vesk_boot_core_VeskIO();
    if (Vesk_boot_core_UNIVERSAL)
        Vesk_boot_core_UNIVERSAL();
    Vesk_boot_core_mro();
    if (Vesk_newXS)
        Vesk_newXS("Internals::V", S_xs_internals_V, __FILE__);
    else if (Vesk_newXS_flags)
        Vesk_newXS_flags("Internals::V", S_xs_internals_V, __FILE__, nullptr, 0);
    if (xsinit)
        xsinit();
}

static void S_switch_loop(int* argcp, char*** argvp, startup_switches* sw);
static void S_init_vesklib(void);

/* Until the op-tree builder is linked a program can only be compiled
 * when it has no statements at all; anything else names the seam. The
 * main program is then empty and the run phase finds nothing to run. */
static bool S_compile_program(void) {
    if (!Vesk_newPROG) {
        /* The lexer closes the input with a ';' before its end. */
        int tok;
        while ((tok = Vesk_yylex()) == ';')
            ;
        if (tok > 0)
            Vesk_croak("panic: the op-tree builder is not available");
        return true;
    }
    return Vesk_yyparse() == 0 && !(VK_parser && VK_parser->error_total);
}

static void S_parse_body(char** env, XSINIT_t xsinit) {
    int argc = VK_origargc;
    char** argv = VK_origargv;
    SV* linestr = Vesk_newSV_type(SVt_PVIV);
    Vesk_sv_grow(linestr, LINESTR_START);
    Vesk_sv_setpvn(linestr, "", 0);
    SAVEFREESV(linestr);
    S_init_main_stash();
    startup_switches sw;
    S_switch_loop(&argc, &argv, &sw);
    const char* scriptname = sw.scriptname;
    if (!scriptname)
        scriptname = argv[0];
    if (VK_e_script) {
        argc++, argv--;
        scriptname = "/dev/null";
    } else if (!scriptname) {
        scriptname = "-";
    }
    /* argv[0] is now the script's own slot; the rest reaches @ARGV. */
    VK_tainted = VK_tainting;
    S_set_caret_X();
    VK_tainted = false;
    S_init_vesklib();
    bool suidscript = false;
    VeskIO* rsfp = S_open_script(scriptname, sw.dosearch, &suidscript);
    if (Vesk_rsignal_state(SIGCHLD) == SIG_IGN) {
        Vesk_ck_warner(WARN_SIGNAL_CAT, "Can't ignore signal CHLD, forcing to default");
        (void)Vesk_rsignal(SIGCHLD, SIG_DFL);
    }
    if (VK_doextract) {
        S_forbid_setid('x', suidscript);
        S_find_beginning(linestr, rsfp);
        if (sw.cddir && chdir(sw.cddir) < 0)
            Vesk_croak("Can't chdir to %s", sw.cddir);
    }
    VK_main_cv = (CV*)Vesk_newSV_type(SVt_PVCV);
    CvFLAGS(VK_main_cv) |= CVf_UNIQUE;
    VK_compcv = VK_main_cv;
    if (Vesk_pad_new)
        CvPADLIST(VK_main_cv) = Vesk_pad_new(0);
    if (!VK_isarev)
        VK_isarev = Vesk_newHV();
    S_boot_builtins(xsinit);
    S_init_predump_symbols();
    if (!VK_do_undump)
        S_init_postdump_symbols(argc, argv, env);
    S_apply_unicode_layers();
    if (const char* s = getenv("VESK_SIGNALS")) {
        if (strcmp(s, "unsafe") == 0)
            VK_signals |= 1;
        else if (strcmp(s, "safe") == 0)
            VK_signals &= ~1U;
        else
            Vesk_croak("VESK_SIGNALS illegal: \"%s\"", s);
    }
    Vesk_lex_start(linestr, rsfp, true);
    if (VK_e_script)
        (void)Vesk_filter_add(S_read_e_script, nullptr);
    errno = 0;
    if (!S_compile_program()) {
        if (VK_minus_c)
            Vesk_croak("%s had compilation errors.\n", VK_origfilename);
        Vesk_croak("Execution of %s aborted due to compilation errors.\n", VK_origfilename);
    }
    CopLINE_set(VK_curcop, 0);
    VK_curstash = VK_defstash;
    SvREFCNT_dec(VK_e_script);
    VK_e_script = nullptr;
    if (VK_do_undump)
        Vesk_my_unexec();
    if (VK_dowarn & (G_WARN_ON | G_WARN_ONCE)) {
        /* The used-once warnings point the statement at each name's own
         * file and line; the scope exit below puts them back. Signed and
         * unsigned forms of one integer type may alias. */
        Vesk_save_generic_svref((SV**)&VK_curcop->filegv);
        Vesk_save_I32((I32*)&VK_curcop->line);
        Vesk_gv_check(VK_defstash);
    }
    LEAVE;
    FREETMPS;
    ENTER;
    VK_restartop = nullptr;
}

static void S_write_panic_stderr(const char* text) {
    IO* io = VK_stderrgv ? GvIO(VK_stderrgv) : nullptr;
    if (io && IoOFP(io)) {
        Vesk_VeskIO_write(IoOFP(io), text, strlen(text));
        Vesk_VeskIO_flush(IoOFP(io));
    } else {
        S_write_panic(text);
    }
}

static void S_run_check_queues(I32 oldscope) {
    if (VK_unitcheckav)
        Vesk_call_list(oldscope, VK_unitcheckav);
    if (VK_checkav)
        Vesk_call_list(oldscope, VK_checkav);
}

int vesk_parse(VeskInterpreter* my_vesk, XSINIT_t xsinit, int argc, char** argv, char** env) {
    (void)my_vesk;
    if (!VK_rehash_seed_set)
        VK_rehash_seed = Vesk_get_hash_seed();
    if (const char* s = getenv("VESK_HASH_SEED_DEBUG"); s && atoi(s) == 1) {
        char buf[64];
        snprintf(buf, sizeof buf, "HASH_SEED = %lu\n", (unsigned long)VK_rehash_seed);
        S_write_panic(buf);
    }
    VK_origargc = argc;
    VK_origargv = argv;
    if (VK_origalen)
        VK_origalen = 1;
    else
        S_measure_origalen(argc, argv);
    if (VK_main_root) {
        Vesk_op_free(VK_main_root);
        VK_main_root = nullptr;
    }
    VK_main_start = nullptr;
    SvREFCNT_dec((SV*)VK_main_cv);
    VK_main_cv = nullptr;
    VK_basetime = time(nullptr);
    const I32 oldscope = VK_scopestack_ix;
    VK_dowarn = 0;
    S_init_ids();
    int ret = 0;
    int result = 0;
    bool run_checks = false;
    JMPENV_PUSH(env_frame, ret);
    switch (ret) {
    case JMPENV_FIRST_PASS:
        S_parse_body(env, xsinit);
        run_checks = true;
        result = 0;
        break;
    case JMPENV_EXIT:
        S_close_scopes_to(oldscope);
        FREETMPS;
        VK_curstash = VK_defstash;
        run_checks = true;
        result = VK_statusvalue;
        break;
    default:
        S_write_panic_stderr("panic: top_env\n");
        result = 1;
        break;
    }
    JMPENV_CATCH(env_frame, ret);
    JMPENV_POP(env_frame);
    /* The queues run outside the frame above, so that a jump out of
     * one of them cannot land in it a second time. */
    if (run_checks) {
        int qret = 0;
        JMPENV_PUSH(qframe, qret);
        if (qret == JMPENV_FIRST_PASS)
            S_run_check_queues(oldscope);
        else if (qret == JMPENV_EXIT)
            result = VK_statusvalue;
        JMPENV_CATCH(qframe, qret);
        JMPENV_POP(qframe);
    }
    return result;
}

/* ====================================================================== */
/* Command-line switches                                                  */
/* ====================================================================== */
/* Switches come from three places, read in this order: the command line,
 * VESK5OPT (which can add to but not undo what the command line set) and
 * the #! line while lexing. Vesk_moreswitches handles one switch of a
 * cluster and returns where the next starts, or null at the cluster's
 * end; the command-line loop handles the few switches that only make
 * sense there. */

static bool S_iswordchar(char c) {
    return (isalnum((unsigned char)c) && (unsigned char)c < 0x80) || c == '_';
}

/* Switch column of the usage text: descriptions start after it. */
static constexpr int USAGE_SWITCH_WIDTH = 18;

static const char* const S_usage_lines[][2] = {
    {"-0[octal]", "specify record separator (\\0, if no argument)"},
    {"-a", "autosplit mode with -n or -p (splits $_ into @F)"},
    {"-C[number/list]", "enables the listed Unicode features"},
    {"-c", "check syntax only (runs BEGIN and CHECK blocks)"},
    {"-d[:debugger]", "run program under debugger"},
    {"-D[number/list]", "set debugging flags (argument is a bit mask or alphabets)"},
    {"-e program", "one line of program (several -e's allowed, omit programfile)"},
    {"-E program", "like -e, but enables all optional features"},
    {"-f", "don't do $sitelib/sitecustomize.vk at startup"},
    {"-F/pattern/", "split() pattern for -a switch (//'s are optional)"},
    {"-i[extension]", "edit <> files in place (makes backup if extension supplied)"},
    {"-Idirectory", "specify @INC/#include directory (several -I's allowed)"},
    {"-l[octal]", "enable line ending processing, specifies line terminator"},
    {"-[mM][-]module", "execute \"use/no module...\" before executing program"},
    {"-n", "assume \"while (<>) { ... }\" loop around program"},
    {"-p", "assume loop like -n but print line also, like sed"},
    {"-s", "enable rudimentary parsing for switches after programfile"},
    {"-S", "look for programfile using PATH environment variable"},
    {"-t", "enable tainting warnings"},
    {"-T", "enable tainting checks"},
    {"-u", "dump core after parsing program"},
    {"-U", "allow unsafe operations"},
    {"-v", "print version, subversion (includes VERY IMPORTANT vesk info)"},
    {"-V[:variable]", "print configuration summary (or a single Config.vkm variable)"},
    {"-w", "enable many useful warnings (RECOMMENDED)"},
    {"-W", "enable all warnings"},
    {"-x[directory]", "strip off text before #!vesk line and perhaps cd to directory"},
    {"-X", "disable all warnings"},
};

static void S_usage(const char* name) {
    VeskIO_stdoutf("\nUsage: %s [switches] [--] [programfile] [arguments]", name);
    for (const auto& line : S_usage_lines)
        VeskIO_stdoutf("\n  %-*s%s", USAGE_SWITCH_WIDTH, line[0], line[1]);
    VeskIO_stdoutf("\n  %s", "\n");
}

[[noreturn]] static void S_version(void) {
    const char* text = "v" VESK_VERSION_TEXT;
    if (VK_patchlevel && Vesk_upg_version && Vesk_vstringify) {
        if (!SvROK(VK_patchlevel))
            VK_patchlevel = Vesk_upg_version(VK_patchlevel, true);
        text = SvPV_nolen(Vesk_sv_2mortal(Vesk_vstringify(VK_patchlevel)));
    }
    VeskIO_stdoutf("\nThis is vesk %d, version %d, subversion %d (%s) built for %s",
                   VESK_REVISION, VESK_VERSION, VESK_SUBVERSION, text, VESK_ARCHNAME);
    VeskIO_stdoutf("\n\nVesk may be copied only under the terms of its licence, which is\n"
                   "included with the vesk source kit.\n");
    VeskIO_stdoutf("\nComplete documentation for Vesk should be found on this system\n"
                   "using \"veskdoc vesk\".\n\n");
    Vesk_my_exit(0);
}

static void S_preamble_push(SV* line) {
    if (!VK_preambleav)
        VK_preambleav = Vesk_newAV();
    Vesk_av_push(VK_preambleav, line);
}

static void S_incpush(const char* dir, STRLEN len, U32 flags);

/* -0: the input record separator, from octal digits or "0x" and hex. */
static const char* S_switch_record_separator(const char* s) {
    SvREFCNT_dec(VK_rs);
    if (s[1] == 'x' && s[2]) {
        const char* e = s + 2;
        STRLEN numlen = strlen(e);
        I32 flags = SCAN_SILENT_ILLDIGIT;
        UV uv = Vesk_grok_hex(e, &numlen, &flags, nullptr);
        if (numlen == strlen(e)) {
            s = e + numlen;
        } else {
            uv = 0;
            s += 1;  /* resume at the 'x', which is the -x switch */
        }
        U8 buf[UTF8_MAXBYTES + 1];
        U8* end = Vesk_uvuni_to_utf8_flags(buf, uv, 0);
        VK_rs = Vesk_newSVpvn((const char*)buf, (STRLEN)(end - buf));
        SvUTF8_on(VK_rs);
    } else {
        STRLEN numlen = 4;
        I32 flags = 0;
        const UV rschar = Vesk_grok_oct(s, &numlen, &flags, nullptr);
        if (rschar > 0xFF)
            VK_rs = &VK_sv_undef;
        else if (rschar == 0 && numlen >= 2)
            VK_rs = Vesk_newSVpvn("", 0);
        else {
            const char ch = (char)rschar;
            VK_rs = Vesk_newSVpvn(&ch, 1);
        }
        s += numlen;
    }
    Vesk_sv_setsv_flags(GvSVn(Vesk_gv_fetchpv("/", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV)),
                        VK_rs, SV_OPT_GMAGIC);
    return s;
}

/* -d, -d:Mod and -d:Mod=args: the debugger module line goes to VESK5DB. */
static const char* S_switch_debugger(const char* s) {
    S_forbid_setid('d', false);
    s++;
    if (s[0] == 't' && !S_iswordchar(s[1])) {
        s++;
        Vesk_my_setenv("VESK5DB_THREADED", "1");
    }
    if (*s == ':' || *s == '=') {
        const char* start = ++s;
        const char* const end = s + strlen(s);
        SV* line = Vesk_newSVpvs("use Dazav::");
        while (S_iswordchar(*s) || *s == ':')
            s++;
        Vesk_sv_catpvn_flags(line, start, (STRLEN)(s - start), 0);
        if (*s == '=')
            Vesk_sv_catpvf(line, " split(/,/,q{%s});", s + 1);
        else
            Vesk_sv_catpvn_flags(line, s, (STRLEN)(end - s), 0);
        s = end;
        Vesk_my_setenv("VESK5DB", SvPV_nolen(line));
        SvREFCNT_dec(line);
    }
    if (!VK_veskdb) {
        VK_veskdb = VESKDB_ALL;
        Vesk_init_debugger();
    }
    return s;
}

/* -M / -m: a use (or no) line for the preamble. */
static const char* S_switch_module(const char* s) {
    const char letter = *s;
    if (letter == 'M')
        S_forbid_setid('M', false);
    S_forbid_setid('m', false);
    s++;
    if (!*s)
        Vesk_croak("Missing argument to -%c", letter);
    SV* line;
    if (*s == '-') {
        line = Vesk_newSVpvs(" no ");
        s++;
    } else {
        line = Vesk_newSVpvs("use ");
    }
    const char* const start = s;
    while (S_iswordchar(*s) || *s == ':') {
        if (*s == ':') {
            if (s[1] == ':')
                s++;
            else
                break;
        }
        s++;
    }
    if (s == start) {
        SvREFCNT_dec(line);
        Vesk_croak("Module name required with -%c option", letter);
    }
    if (*s == ':') {
        SvREFCNT_dec(line);
        Vesk_croak("Invalid module name %.*s with -%c option: contains single ':'",
                   (int)(s - start + 1 + strspn(s + 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_:")),
                   start, letter);
    }
    Vesk_sv_catpvn_flags(line, start, (STRLEN)(s - start), 0);
    if (*s == '=') {
        Vesk_sv_catpvs(line, " split(/,/,q");
        Vesk_sv_catpvn_flags(line, "", 1, 0);
        Vesk_sv_catpv(line, s + 1);
        Vesk_sv_catpvn_flags(line, "\0)", 2, 0);
    } else {
        if (letter == 'm' && *s) {
            SvREFCNT_dec(line);
            Vesk_croak("Can't use '%c' after -mname", *s);
        }
        Vesk_sv_catpv(line, s);
        if (letter == 'm')
            Vesk_sv_catpvs(line, " ()");
    }
    S_preamble_push(line);
    return s + strlen(s);
}

/* -I from VESK5OPT or the #! line: the directory may hold blanks and runs
 * to the end of the last word before one that starts with '-'. */
static const char* S_switch_include_inline(const char* s) {
    S_forbid_setid('I', false);
    s++;
    while (*s && S_isswitchspace(*s))
        s++;
    if (!*s)
        Vesk_croak("No directory specified for -I");
    const char* const start = s;
    const char* end = s;
    const char* p = s;
    for (;;) {
        while (*p && !S_isswitchspace(*p))
            p++;
        end = p;
        while (*p && S_isswitchspace(*p))
            p++;
        if (!*p || *p == '-')
            break;
    }
    S_incpush(start, (STRLEN)(end - start), 15);
    return *p == '-' ? p + 1 : p;
}

const char* Vesk_moreswitches(const char* s) {
    switch (*s) {
    case '0':
        return S_switch_record_separator(s);
    case 'C': {
        s++;
        VK_unicode = Vesk_parse_unicode_opts(&s);
        if (VK_unicode & VESK_UNICODE_UTF8CACHEASSERT)
            VK_utf8cache = -1;
        return s;
    }
    case 'F': {
        VK_minus_F = true;
        const char* start = ++s;
        while (*s && !S_isswitchspace(*s))
            s++;
        VK_splitstr = Vesk_savepvn(start, (I32)(s - start));
        return s;
    }
    case 'a': VK_minus_a = true; return s + 1;
    case 'c': VK_minus_c = true; return s + 1;
    case 'n': VK_minus_n = true; return s + 1;
    case 'p': VK_minus_p = true; return s + 1;
    case 'u': VK_do_undump = true; return s + 1;
    case 'U': VK_unsafe = true; return s + 1;
    case 's':
        S_forbid_setid('s', false);
        VK_doswitches = true;
        return s + 1;
    case 'd':
        return S_switch_debugger(s);
    case 'D':
        if (Vesk_ckwarn_d(WARN_DEBUGGING_CAT))
            Vesk_warner(WARN_DEBUGGING_CAT,
                        "Recompile vesk with -DDEBUGGING to use -D switch (did you mean -d ?)\n");
        s++;
        while (S_iswordchar(*s))
            s++;
        return s;
    case 'h':
        S_usage(VK_origargv && VK_origargv[0] ? VK_origargv[0] : "vesk");
        Vesk_my_exit(0);
    case 'i': {
        Vesk_safesysfree(VK_inplace);
        const char* start = ++s;
        while (*s && !S_isswitchspace(*s))
            s++;
        VK_inplace = Vesk_savepvn(start, (I32)(s - start));
        if (*s) {
            s++;
            if (*s == '-')
                s++;
        }
        return s;
    }
    case 'I':
        return S_switch_include_inline(s);
    case 'l':
        VK_minus_l = true;
        s++;
        SvREFCNT_dec(VK_ors_sv);
        if (S_isdigit(*s)) {
            STRLEN numlen = *s == '0' ? 4 : 3;
            I32 flags = 0;
            const char ch = (char)Vesk_grok_oct(s, &numlen, &flags, nullptr);
            VK_ors_sv = Vesk_newSVpvn(&ch, 1);
            s += numlen;
        } else if (VK_rs && SvOK(VK_rs) && SvPOK(VK_rs) && !SvCUR(VK_rs)) {
            VK_ors_sv = Vesk_newSVpvn("\n\n", 2);
        } else {
            VK_ors_sv = VK_rs ? Vesk_newSVsv(VK_rs) : Vesk_newSVpvn("\n", 1);
        }
        return s;
    case 'M':
    case 'm':
        return S_switch_module(s);
    case 't':
    case 'T':
        if (!VK_tainting)
            Vesk_croak("\"-%c\" is on the #! line, it must also be used on the command line%s", *s,
                       "");
        return s + 1;
    case 'v':
        S_version();
    case 'w':
        if (!(VK_dowarn & (G_WARN_ALL_ON | G_WARN_ALL_OFF)))
            VK_dowarn |= G_WARN_ON;
        return s + 1;
    case 'W':
        VK_dowarn = G_WARN_ALL_ON | G_WARN_ON;
        if (!isWARNINGS_MARKER(VK_compiling.warnings))
            Vesk_safesysfree(VK_compiling.warnings);
        VK_compiling.warnings = WARNINGS_ALL;
        return s + 1;
    case 'X':
        VK_dowarn = G_WARN_ALL_OFF;
        if (!isWARNINGS_MARKER(VK_compiling.warnings))
            Vesk_safesysfree(VK_compiling.warnings);
        VK_compiling.warnings = WARNINGS_NONE;
        return s + 1;
    case ' ':
    case '*':
        while (*s == ' ')
            s++;
        if (*s == '-')
            return s + 1;
        return nullptr;
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case '-':
        return nullptr;
    default:
        Vesk_croak("Can't emulate -%.1s on #! line", s);
    }
}

/* The -e/-E text: the rest of the argument or, when empty, the next one. */
static void S_switch_e(char letter, const char* rest, int* argcp, char*** argvp) {
    S_forbid_setid('e', false);
    if (!VK_e_script)
        VK_e_script = Vesk_newSVpvn("", 0);
    if (*rest) {
        Vesk_sv_catpv(VK_e_script, rest);
    } else if (*argcp > 1 && (*argvp)[1]) {
        (*argcp)--, (*argvp)++;
        Vesk_sv_catpv(VK_e_script, (*argvp)[0]);
    } else {
        Vesk_croak("No code specified for -%c", letter);
    }
    Vesk_sv_catpvs(VK_e_script, "\n");
}

static void S_switch_I(const char* rest, int* argcp, char*** argvp) {
    S_forbid_setid('I', false);
    if (!*rest && *argcp > 1 && (*argvp)[1]) {
        (*argcp)--, (*argvp)++;
        rest = (*argvp)[0];
    }
    if (!rest || !*rest)
        Vesk_croak("No directory specified for -I");
    S_incpush(rest, 0, 14);
}

static void S_switch_V(const char* s, startup_switches* sw, const char** next) {
    if (s[1] == ':') {
        const char* names = s + 2;
        SV* line = Vesk_newSVpvs("use Config; Config::config_vars(qw");
        Vesk_sv_catpvn_flags(line, "", 1, 0);
        Vesk_sv_catpv(line, names);
        Vesk_sv_catpvn_flags(line, "\0)", 2, 0);
        S_preamble_push(line);
        *next = names + strlen(names);
    } else {
        S_preamble_push(Vesk_newSVpvs("use Config; Config::_V()"));
        *next = s + 1;
    }
    sw->scriptname = "/dev/null";
}

/* VESK5OPT: a few switches may also come from the environment. */
static void S_vesk5opt(void) {
    const char* s = getenv("VESK5OPT");
    if (!s)
        return;
    while (S_isswitchspace(*s))
        s++;
    if (s[0] == '-' && s[1] == 'T') {
        VK_tainting = true;
        VK_taint_warn = false;
        return;
    }
    char* copy = nullptr;
    while (*s) {
        while (S_isswitchspace(*s))
            s++;
        if (*s == '-') {
            s++;
            if (S_isswitchspace(*s))
                continue;
        }
        if (!*s)
            break;
        if (!strchr("CDIMUdmtwW", *s))
            Vesk_croak("Illegal switch in VESK5OPT: -%c", *s);
        const char* d = s;
        while (*s && !S_isswitchspace(*s))
            s++;
        if (*s) {
            /* The word must end where it ends: work on a private copy
             * with the blank after it cut off. */
            if (!copy) {
                SV* tmp = Vesk_sv_2mortal(Vesk_newSVpv(getenv("VESK5OPT"), 0));
                const char* base = getenv("VESK5OPT");
                copy = SvPVX(tmp);
                d = copy + (d - base);
                s = copy + (s - base);
            }
            *(char*)s++ = '\0';
        }
        if (*d == 't') {
            if (!VK_tainting) {
                VK_taint_warn = true;
                VK_tainting = true;
            }
        } else {
            (void)Vesk_moreswitches(d);
        }
    }
}

static void S_switch_loop(int* argcp, char*** argvp, startup_switches* sw) {
    int argc = *argcp;
    char** argv = *argvp;
    for (argc--, argv++; argc > 0 && argv[0][0] == '-' && argv[0][1]; argc--, argv++) {
        const char* s = argv[0] + 1;
    reswitch:
        switch (*s) {
        case '0': case 'a': case 'c': case 'C': case 'd': case 'D': case 'F': case 'h':
        case 'i': case 'l': case 'm': case 'M': case 'n': case 'p': case 's': case 'u':
        case 'U': case 'v': case 'w': case 'W': case 'X': case ' ': case '\r':
            if ((s = Vesk_moreswitches(s)))
                goto reswitch;
            break;
        case 't':
            if (!VK_tainting) {
                VK_taint_warn = true;
                VK_tainting = true;
            }
            s++;
            goto reswitch;
        case 'T':
            VK_tainting = true;
            VK_taint_warn = false;
            s++;
            goto reswitch;
        case 'E':
            VK_minus_E = true;
            S_switch_e('E', s + 1, &argc, &argv);
            break;
        case 'e':
            S_switch_e('e', s + 1, &argc, &argv);
            break;
        case 'f':
            s++;
            goto reswitch;
        case 'I':
            S_switch_I(s + 1, &argc, &argv);
            break;
        case 'S':
            S_forbid_setid('S', false);
            sw->dosearch = true;
            s++;
            goto reswitch;
        case 'V':
            S_switch_V(s, sw, &s);
            goto reswitch;
        case 'x':
            VK_doextract = true;
            if (s[1])
                sw->cddir = s + 1;
            break;
        case '\0':
            break;
        case '-':
            if (!s[1] || S_isswitchspace(s[1])) {
                argc--, argv++;
                goto switch_end;
            }
            if (strcmp(s + 1, "version") == 0)
                S_version();
            if (strcmp(s + 1, "help") == 0) {
                S_usage(VK_origargv[0]);
                Vesk_my_exit(0);
            }
            Vesk_croak("Unrecognized switch: -%s  (-h will show valid options)", s);
        default:
            Vesk_croak("Unrecognized switch: -%s  (-h will show valid options)", s);
        }
    }
switch_end:
    if (!VK_tainting)
        S_vesk5opt();
    *argcp = argc;
    *argvp = argv;
}

static void S_find_beginning(SV* linestr, VeskIO* rsfp) {
    while (VK_doextract) {
        if (!Vesk_sv_gets(linestr, rsfp, 0))
            Vesk_croak("No Vesk script found in input\n");
        const char* s = SvPVX(linestr);
        if (s[0] != '#' || s[1] != '!')
            continue;
        const char* m = Vesk_instr(s, "vesk");
        if (!m)
            m = Vesk_instr(s, "VESK");
        if (!m)
            continue;
        VeskIO_ungetc(rsfp, '\n');
        VK_doextract = false;
        const char* e = m;
        while (*e && !S_isswitchspace(*e) && *e != '#')
            e++;
        const char* p = e;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '-') {
            const char* w = e;
            while (w > s && (S_isdigit(w[-1]) || w[-1] == '-' || w[-1] == '.' || w[-1] == '_'))
                w--;
            if (w - s >= 4 && strncmp(w - 4, "vesk", 4) == 0) {
                const char* sw = p + 1;
                while ((sw = Vesk_moreswitches(sw)))
                    ;
            }
        }
    }
}

/* ====================================================================== */
/* Module search path                                                     */
/* ====================================================================== */
/* @INC is built once, in one fixed order: -I from VESK5OPT (front), the
 * command-line -I directories, VESK5LIB or VESKLIB, the compiled-in
 * directories, the older-version directories of VESK5LIB and the site
 * stem, then "." last. Named directories are added whether or not they
 * exist; the sub-directories only when they exist at start-up. */

/* Bits of S_incpush. */
static constexpr U32 INCPUSH_UNSHIFT = 1;          /* front of @INC, in their own order */
static constexpr U32 INCPUSH_ADD_OLD_VERS = 2;     /* D/5.6.0 */
static constexpr U32 INCPUSH_ADD_VERSIONED = 4;    /* D/<version>/<arch> and D/<version> */
static constexpr U32 INCPUSH_ADD_ARCHONLY = 8;     /* D/<arch> */
static constexpr U32 INCPUSH_NOT_BASEDIR = 16;     /* only the sub-directories */
static constexpr U32 INCPUSH_CAN_RELOCATE = 32;    /* compiled in */
static constexpr U32 INCPUSH_ADD_SUB_DIRS =
    INCPUSH_ADD_OLD_VERS | INCPUSH_ADD_VERSIONED | INCPUSH_ADD_ARCHONLY;
static_assert(INCPUSH_ADD_SUB_DIRS == 14 && INCPUSH_CAN_RELOCATE == 32);

/* Older versions whose module directories are still searched. */
static const char* const S_inc_version_list[] = {"5.6.0"};

static SV* S_incpush_if_exists(AV* av, SV* dir, SV* stem) {
    struct stat st;
    if (stat(SvPVX(dir), &st) == 0 && S_ISDIR(st.st_mode)) {
        Vesk_av_push(av, dir);
        return Vesk_newSVsv(stem);
    }
    SvCUR_set(dir, SvCUR(stem));
    *SvEND(dir) = '\0';
    return dir;
}

static void S_incpush(const char* dir, STRLEN len, U32 flags) {
    if (!dir || !*dir)
        return;
    if (!len)
        len = strlen(dir);
    AV* const inc = GvAVn(VK_incgv);
    const bool subdirs = flags & INCPUSH_ADD_SUB_DIRS;
    const bool unshift = flags & INCPUSH_UNSHIFT;
    AV* const av = (subdirs && unshift) ? Vesk_newAV() : inc;
    SV* const libdir = Vesk_newSVpvn(dir, len);
    if (subdirs) {
        SV* sub = Vesk_newSVsv(libdir);
        if (flags & INCPUSH_ADD_VERSIONED) {
            Vesk_sv_catpvs(sub, "/" VESK_VERSION_TEXT "/" VESK_ARCHNAME);
            sub = S_incpush_if_exists(av, sub, libdir);
            Vesk_sv_catpvs(sub, "/" VESK_VERSION_TEXT);
            sub = S_incpush_if_exists(av, sub, libdir);
        }
        if (flags & INCPUSH_ADD_OLD_VERS)
            for (const char* v : S_inc_version_list) {
                Vesk_sv_catpvf(sub, "/%s", v);
                sub = S_incpush_if_exists(av, sub, libdir);
            }
        if (flags & INCPUSH_ADD_ARCHONLY) {
            Vesk_sv_catpvs(sub, "/" VESK_ARCHNAME);
            sub = S_incpush_if_exists(av, sub, libdir);
        }
        SvREFCNT_dec(sub);
    }
    if (unshift) {
        const SSize_t extra = (av == inc) ? 0 : AvFILL(av) + 1;
        const bool base = !(flags & INCPUSH_NOT_BASEDIR);
        Vesk_av_unshift(inc, extra + (base ? 1 : 0));
        if (base)
            Vesk_av_store(inc, extra, libdir);
        for (SSize_t i = 0; i < extra; i++)
            Vesk_av_store(inc, i, SvREFCNT_inc(AvARRAY(av)[i]));
        if (av != inc)
            SvREFCNT_dec((SV*)av);
        if (!base)
            SvREFCNT_dec(libdir);
        return;
    }
    if (flags & INCPUSH_NOT_BASEDIR)
        SvREFCNT_dec(libdir);
    else
        Vesk_av_push(inc, libdir);
}

/* Splits a ':'-separated list; empty pieces are skipped. */
static void S_incpush_use_sep(const char* p, STRLEN len, U32 flags) {
    if (!p)
        return;
    if (!len)
        len = strlen(p);
    const char* const end = p + len;
    while (p < end) {
        const char* sep = (const char*)memchr(p, ':', (size_t)(end - p));
        if (!sep)
            sep = end;
        if (sep > p)
            S_incpush(p, (STRLEN)(sep - p), flags);
        p = sep + 1;
    }
}

/* Where the module directories are: under the prefix of an installed
 * program (the directory above the one holding it), stored in `prefix`,
 * and true; false for a program run from inside its build tree, whose
 * private and architecture directories are the trees' own lib/ (the site
 * directories then hang off the usual prefix). The names are built in
 * string values rather than in path-sized buffers on the stack: each such
 * buffer would cost start-up a page of stack of its own. */
static bool S_install_prefix(SV* prefix) {
    Vesk_sv_setpvs(prefix, VESK_PREFIX_DEFAULT);
    SV* const link = Vesk_newSV(PATH_MAX);
    char* const exe = SvPVX(link);
    const ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX - 1);
    bool installed = true;
    if (n > 0) {
        exe[n] = '\0';
#ifdef VESK_BUILD_DIR
        const size_t blen = sizeof VESK_BUILD_DIR - 1;
        const bool in_build_tree = strncmp(exe, VESK_BUILD_DIR, blen) == 0 && exe[blen] == '/';
#else
        const bool in_build_tree = false;
#endif
        /* <prefix>/bin/vesk */
        char* slash = in_build_tree ? nullptr : strrchr(exe, '/');
        if (slash)
            *slash = '\0';
        slash = slash ? strrchr(exe, '/') : nullptr;
        if (slash) {
            *slash = '\0';
            Vesk_sv_setpv(prefix, exe);
        }
        installed = !in_build_tree;
    }
    SvREFCNT_dec(link);
    return installed;
}

static void S_init_vesklib(void) {
    const char* const v5lib = VK_tainting ? nullptr : getenv("VESK5LIB");
    if (!VK_tainting) {
        if (v5lib)
            S_incpush_use_sep(v5lib, 0, INCPUSH_ADD_VERSIONED | INCPUSH_ADD_ARCHONLY);
        else if (const char* vlib = getenv("VESKLIB"))
            S_incpush_use_sep(vlib, 0, 0);
    }
    SV* const prefix = Vesk_newSVpvs("");
    const bool installed = S_install_prefix(prefix);
    SV* const dir = Vesk_newSVpvs("");
    /* The site architecture, site, architecture and private directories,
     * then the site directory's stem with its older versions. */
    static const char* const rel[5] = {VESK_SITEARCH_REL, VESK_SITELIB_REL, VESK_ARCHLIB_REL,
                                       VESK_PRIVLIB_REL, VESK_SITELIB_STEM_REL};
    for (int i = 0; i < 5; i++) {
        if (i == 4 && v5lib)
            S_incpush_use_sep(v5lib, 0, INCPUSH_ADD_OLD_VERS | INCPUSH_NOT_BASEDIR);
        if (!installed && i == 2)
            Vesk_sv_setpvs(dir, VESK_ARCHLIB);
        else if (!installed && i == 3)
            Vesk_sv_setpvs(dir, VESK_PRIVLIB);
        else
            Vesk_sv_setpvf(dir, "%s%s", SvPVX(prefix), rel[i]);
        S_incpush(SvPVX(dir), SvCUR(dir),
                  i == 4 ? INCPUSH_ADD_OLD_VERS | INCPUSH_CAN_RELOCATE : INCPUSH_CAN_RELOCATE);
    }
    SvREFCNT_dec(dir);
    SvREFCNT_dec(prefix);
    if (!VK_tainting)
        S_incpush(".", 0, 0);
}

/* ====================================================================== */
/* Call-in API                                                            */
/* ====================================================================== */
/* Compiled code calls script code here: each call builds a one-op fake
 * program around the call op (entersub, method or entereval), runs it
 * through VK_runops and leaves the results on the argument stack above
 * the caller's mark. Every call leaves VK_op, the mark stack and the
 * scope stack as it found them; an exit inside the callee is never
 * trapped, not even with G_EVAL. */

SV* Vesk_get_sv(const char* name, I32 flags) {
    GV* gv = Vesk_gv_fetchpv(name, flags, SVt_PV);
    return gv ? GvSVn(gv) : nullptr;
}

AV* Vesk_get_av(const char* name, I32 flags) {
    GV* gv = Vesk_gv_fetchpv(name, flags, SVt_PVAV);
    if (flags)
        return GvAVn(gv);
    return gv ? GvAV(gv) : nullptr;
}

HV* Vesk_get_hv(const char* name, I32 flags) {
    GV* gv = Vesk_gv_fetchpv(name, flags, SVt_PVHV);
    if (flags)
        return GvHVn(gv);
    return gv ? GvHV(gv) : nullptr;
}

CV* Vesk_get_cvn_flags(const char* name, STRLEN len, I32 flags) {
    GV* gv = Vesk_gv_fetchpvn_flags(name, len, flags, SVt_PVCV);
    const bool own_sub = gv && GvCV(gv) && !GvCVGEN(gv);
    if ((flags & ~GVFETCH_NOT_ADDING) && !own_sub) {
        if (!Vesk_newSUB || !Vesk_start_subparse)
            Vesk_croak("panic: newSUB is not available");
        SV* const nm = Vesk_newSVpvn_flags(name, len, 0);
        return Vesk_newSUB(Vesk_start_subparse(0, 0), Vesk_newSVOP(OP_CONST, 0, nm), nullptr,
                           nullptr);
    }
    return own_sub ? GvCV(gv) : nullptr;
}

CV* Vesk_get_cv(const char* name, I32 flags) {
    return Vesk_get_cvn_flags(name, strlen(name), flags);
}

static void S_clear_errsv_after_call(void) {
    if (VK_errgv)
        S_clear_errsv();
    else
        Vesk_sv_setpvn(Vesk_errsv(), "", 0);
}

/* Until the sub-call op is linked, a compiled function is still called
 * directly (the arguments are already above the mark); a sub with an op
 * tree then names the missing seam. */
static OP* S_enter_xsub_directly(void) {
    SV* sv = *VK_stack_sp--;
    CV* cv = nullptr;
    if (SvROK(sv))
        sv = SvRV(sv);
    if (SvTYPE(sv) == SVt_PVCV)
        cv = (CV*)sv;
    else if (SvTYPE(sv) == SVt_PVGV)
        cv = GvCV((GV*)sv);
    if (!cv || !CvISXSUB(cv))
        Vesk_croak("panic: entersub is not available");
    CvXSUB(cv)(cv);
    return nullptr;
}

static void S_call_body(const OP* myop, bool is_eval) {
    if (VK_op == myop) {
        if (is_eval) {
            if (!Vesk_pp_entereval)
                Vesk_croak("panic: entereval is not available");
            VK_op = VK_ppaddr[OP_ENTEREVAL]();
        } else {
            VK_op = Vesk_pp_entersub ? VK_ppaddr[OP_ENTERSUB]() : S_enter_xsub_directly();
        }
    }
    if (VK_op)
        VK_runops();
}

/* Until the eval scopes are linked, a G_EVAL call is itself the innermost
 * eval: an error raised inside it is stored in $@ and unwinds to the
 * call's own catch frame, which is what an eval's error delivery does. */
static void S_die_into_call(const char* msg, STRLEN len, bool utf8) {
    if (msg) {
        SV* err = Vesk_errsv();
        if (err) {
            Vesk_sv_setpvn(err, msg, len);
            if (utf8)
                SvUTF8_on(err);
        }
    }
    JMPENV_JUMP(JMPENV_CAUGHT);
}

/* One pass of a call or eval run under its own catch frame: the first
 * run, a restart after a caught die, or the landing of an exit. Returns
 * the number of results on the stack. */
static I32 S_caught_call_pass(int ret, OP* myop, bool is_eval, I32 oldmark, I32 flags,
                              bool* exiting) {
    I32 retval = 0;
    switch (ret) {
    case JMPENV_FIRST_PASS:
        S_call_body(myop, is_eval);
        retval = (I32)(VK_stack_sp - (VK_stack_base + oldmark));
        /* An eval unit sets $@ itself: cleared when it succeeds, the
         * error when it fails to compile. */
        if (!(flags & G_KEEPERR) && !is_eval)
            S_clear_errsv_after_call();
        break;
    case JMPENV_EXIT:
        VK_curstash = VK_defstash;
        FREETMPS;
        *exiting = true;
        break;
    case JMPENV_CAUGHT:
        if (VK_restartop) {
            /* An eval inside the call caught the error: the call goes on
             * from the eval's return op and ends as a first pass does. */
            VK_op = VK_restartop;
            VK_restartop = nullptr;
            S_call_body(myop, is_eval);
            retval = (I32)(VK_stack_sp - (VK_stack_base + oldmark));
            if (!(flags & G_KEEPERR) && !is_eval)
                S_clear_errsv_after_call();
            break;
        }
        VK_stack_sp = VK_stack_base + oldmark;
        if ((flags & G_WANT) == G_ARRAY) {
            retval = 0;
        } else {
            retval = 1;
            *++VK_stack_sp = &VK_sv_undef;
        }
        break;
    default:
        break;
    }
    return retval;
}

/* What a nested call keeps free of the C stack: each call from compiled
 * code into script code (a tie method, a hook, a profiled sub) nests the
 * run loop once more, and the deepest work one level does before it can
 * call again (the regex compiler, a dump, a sanitizer's large frames)
 * fits well within this. */
static constexpr size_t CALL_STACK_RESERVE = 256 * 1024;

I32 Vesk_call_sv(SV* sv, I32 flags) {
    if (VK_UNLIKELY(Vesk_stack_low(CALL_STACK_RESERVE)))
        Vesk_croak("Nested calls too deep for the stack");
    LOGOP myop = {};
    UNOP method_op = {};
    I32 oldmark = 0, retval = 0;
    if (flags & G_DISCARD) {
        ENTER;
        SAVETMPS;
    }
    if (!(flags & G_WANT))
        flags |= G_SCALAR;
    myop.next = nullptr;
    if (!(flags & G_NOARGS))
        myop.flags |= OPf_STACKED;
    myop.flags |= (U8)(flags & G_WANT);
    OP* const oldop = VK_op;
    Vesk_save_op();
    VK_op = (OP*)&myop;
    {
        dSP;
        EXTEND(sp, 1);
        PUSHs(sv);
        PUTBACK;
    }
    oldmark = TOPMARK;
    if ((VK_veskdb & VESKDB_SUB) && VK_curstash != VK_debstash && !(flags & G_NODEBUG)) {
        if (!VK_DBcv && VK_DBsub)
            VK_DBcv = GvCV(VK_DBsub);
        const bool db_own = SvTYPE(sv) == SVt_PVCV && CvSTASH((CV*)sv) == VK_debstash;
        if (VK_DBcv && !db_own)
            myop.private_ |= OPpENTERSUB_DB;
    }
    if (flags & G_METHOD) {
        method_op.next = (OP*)&myop;
        method_op.ppaddr = VK_ppaddr[OP_METHOD];
        method_op.type = OP_METHOD;
        myop.ppaddr = VK_ppaddr[OP_ENTERSUB];
        myop.type = OP_ENTERSUB;
        VK_op = (OP*)&method_op;
    }
    if (!(flags & G_EVAL)) {
        const bool oldcatch = CATCH_GET;
        CATCH_SET(true);
        S_call_body((OP*)&myop, false);
        retval = (I32)(VK_stack_sp - (VK_stack_base + oldmark));
        CATCH_SET(oldcatch);
    } else {
        myop.other = (OP*)&myop;
        const bool own_eval = !Vesk_create_eval_scope;
        auto const saved_die = VK_mess_seams.die_where;
        if (own_eval) {
            VK_mess_seams.die_where = S_die_into_call;
        } else {
            VK_markstack_ptr--;
            Vesk_create_eval_scope((U32)(flags | G_FAKINGEVAL));
            VK_markstack_ptr++;
        }
        /* A caught error has popped the trap's frame already; only a trap
         * still in place is removed here. */
        const I32 trap_ix = cxstack_ix;
        int ret = 0;
        bool exiting = false;
        JMPENV_PUSH(env, ret);
        retval = S_caught_call_pass(ret, (OP*)&myop, false, oldmark, flags, &exiting);
        JMPENV_CATCH(env, ret);
        if (own_eval)
            VK_mess_seams.die_where = saved_die;
        else if (!exiting && cxstack_ix == trap_ix && Vesk_delete_eval_scope)
            Vesk_delete_eval_scope();
        JMPENV_POP(env);
        if (exiting)
            S_my_exit_jump();
    }
    return Vesk_call_epilogue(flags, oldmark, oldop, retval);
}

I32 Vesk_call_pv(const char* sub_name, I32 flags) {
    return Vesk_call_sv((SV*)Vesk_get_cv(sub_name, GVFETCH_ADD), flags);
}

I32 Vesk_call_method(const char* methname, I32 flags) {
    return Vesk_call_sv(Vesk_sv_2mortal(Vesk_newSVpv(methname, 0)), flags | G_METHOD);
}

I32 Vesk_call_argv(const char* sub_name, I32 flags, char** argv) {
    dSP;
    PUSHMARK(sp);
    for (; argv && *argv; argv++)
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpv(*argv, 0)));
    PUTBACK;
    return Vesk_call_pv(sub_name, flags);
}

I32 Vesk_eval_sv(SV* sv, I32 flags) {
    UNOP myop = {};
    const I32 oldmark = (I32)(VK_stack_sp - VK_stack_base);
    I32 retval = 0;
    if (flags & G_DISCARD) {
        ENTER;
        SAVETMPS;
    }
    OP* const oldop = VK_op;
    Vesk_save_op();
    VK_op = (OP*)&myop;
    {
        dSP;
        EXTEND(sp, 1);
        PUSHs(sv);
        PUTBACK;
    }
    if (!(flags & G_NOARGS))
        myop.flags = OPf_STACKED;
    myop.next = nullptr;
    myop.type = OP_ENTEREVAL;
    myop.flags |= (U8)(flags & G_WANT);
    if (flags & G_KEEPERR)
        myop.flags |= OPf_SPECIAL;
    if (VK_tainting)
        Vesk_taint_proper(nullptr, "eval_sv()");
    int ret = 0;
    bool exiting = false;
    JMPENV_PUSH(env, ret);
    retval = S_caught_call_pass(ret, (OP*)&myop, true, oldmark, flags, &exiting);
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    if (exiting)
        S_my_exit_jump();
    return Vesk_call_epilogue(flags, oldmark, oldop, retval);
}

SV* Vesk_eval_pv(const char* p, I32 croak_on_error) {
    SV* sv = Vesk_newSVpv(p, 0);
    (void)Vesk_eval_sv(sv, G_SCALAR);
    SvREFCNT_dec(sv);
    SV* result = *VK_stack_sp--;
    if (croak_on_error) {
        SV* err = Vesk_errsv();
        if (err && SvTRUE(err))
            Vesk_croak("%s", SvPV_nolen(err));
    }
    return result;
}

void Vesk_require_pv(const char* pv) {
    Vesk_push_stack_level(VESKSI_REQUIRE);
    SV* sv = Vesk_newSVpvf("require q%c%s%c", 0, pv, 0);
    (void)Vesk_eval_sv(Vesk_sv_2mortal(sv), G_DISCARD);
    if (!VK_curstackinfo->prev) {
        S_write_panic_stderr("panic: POPSTACK\n");
        Vesk_my_exit(1);
    }
    Vesk_pop_stack_level();
}

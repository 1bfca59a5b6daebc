/* util.h: memory wrappers, messages and warnings, non-local exits, string search. */
#pragma once

#include <signal.h>
#include <dirent.h>
#include <ctime>
#include <cstdint>

/* ====================================================================== */
/* Memory wrappers and string duplication                                 */
/* ====================================================================== */
/* Every allocation goes through these wrappers: a request for zero bytes
 * never returns null, a size computation that would overflow dies with
 * VK_memory_wrap, and exhausted memory ends the process with VK_no_mem
 * unless VK_nomemok asks to see the failure. */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern bool VK_nomemok;            /* return null on failure instead of exiting */
VK_EXPORT extern const char VK_no_mem[];     /* "Out of memory!\n" */
VK_EXPORT extern const char VK_memory_wrap[]; /* "panic: memory wrap" */

VK_EXPORT void* Vesk_safesysmalloc(MEM_SIZE size);
VK_EXPORT void* Vesk_safesysrealloc(void* where, MEM_SIZE size);
VK_EXPORT void* Vesk_safesyscalloc(MEM_SIZE count, MEM_SIZE size);
VK_EXPORT void  Vesk_safesysfree(void* where);
VK_EXPORT void* Vesk_malloc(size_t size);
VK_EXPORT void* Vesk_calloc(size_t count, size_t size);
VK_EXPORT void* Vesk_realloc(void* where, size_t size);
VK_EXPORT void  Vesk_mfree(void* where);
VK_EXPORT char* Vesk_savepv(const char* pv);
VK_EXPORT char* Vesk_savepvn(const char* pv, I32 len);
VK_EXPORT char* Vesk_savesharedpv(const char* pv);
VK_EXPORT char* Vesk_savesharedpvn(const char* pv, STRLEN len);
VK_EXPORT char* Vesk_savesvpv(SV* sv);
VK_EXPORT VK_NORETURN void Vesk_croak_memory_wrap(void);
VESK_EXTERN_C_END

/* Typed allocation: the element count times the element size, checked. */
#define Newx(v, n, t)    ((v) = (t*)Vesk_safesysmalloc(Vesk_mem_size((n), sizeof(t))))
#define Newxz(v, n, t)   ((v) = (t*)Vesk_safesyscalloc((n), sizeof(t)))
#define Renew(v, n, t)   ((v) = (t*)Vesk_safesysrealloc((v), Vesk_mem_size((n), sizeof(t))))
#define Safefree(p)      Vesk_safesysfree((void*)(p))
/* Absolute value of a signed number; the most negative value of its type
 * has none there (widen it first). */
#define VESK_ABS(x) ((x) < 0 ? -(x) : (x))
#define Move(s, d, n, t) ((void)memmove((d), (s), Vesk_mem_size((n), sizeof(t))))
#define Copy(s, d, n, t) ((void)memcpy((d), (s), Vesk_mem_size((n), sizeof(t))))
#define Zero(d, n, t)    ((void)memset((d), 0, Vesk_mem_size((n), sizeof(t))))

/* The largest string a value can hold, with its terminating NUL: the
 * allocator hands out no object larger than the largest pointer
 * difference. */
static constexpr STRLEN VK_STRING_SIZE_MAX = (STRLEN)PTRDIFF_MAX;

/* The length of `count` copies of `len` bytes in *total, when that string
 * and its NUL fit in VK_STRING_SIZE_MAX; false when they do not. */
static inline bool Vesk_repeat_length(STRLEN len, STRLEN count, STRLEN* total)
{
    return !__builtin_mul_overflow(len, count, total) && *total < VK_STRING_SIZE_MAX;
}

/* n * size, dying with VK_memory_wrap when the product does not fit. */
static inline MEM_SIZE Vesk_mem_size(MEM_SIZE n, MEM_SIZE size)
{
    MEM_SIZE bytes;
    if (VK_UNLIKELY(__builtin_mul_overflow(n, size, &bytes)))
        Vesk_croak_memory_wrap();
    return bytes;
}




/* ====================================================================== */
/* Non-local exits (JMPENV) and exit                                      */
/* ====================================================================== */
/* A non-local exit leaves many C++ frames at once: an `exit` from deep in
 * a sub (code 2), or an error caught by an eval frame (code 3, resumed at
 * `VK_restartop`). Frames form a chain through `je_prev` from `VK_top_env`
 * out to `VK_start_env`. The jump is the C++ exception `vesk_jump`, thrown
 * only by `Vesk_jmpenv_jump` and caught only by the frame's catch site, so
 * every C++ object between the two is destroyed on the way. Never jump
 * out of a signal handler: handlers only record what happened. */
VESK_EXTERN_C_BEGIN

struct jmpenv {
    JMPENV* je_prev;      /* enclosing frame; null only in VK_start_env */
    I32     je_ret;       /* code of the last jump that landed here, 0 first */
    bool    je_mustcatch; /* the frame's owner must catch even code-3 jumps */
};

/* Jump codes. Only the exit and the caught-error codes travel today; 1 is
 * kept free because code 0 is "first pass" and old callers treat 1 as a
 * generic failure. */
#define JMPENV_FIRST_PASS 0
#define JMPENV_EXIT       2
#define JMPENV_CAUGHT     3

extern VK_EXPORT JMPENV* VK_top_env;
extern VK_EXPORT JMPENV  VK_start_env;

VK_EXPORT void Vesk_jmpenv_push(JMPENV* env);
VK_EXPORT void Vesk_jmpenv_pop(JMPENV* env);
VK_EXPORT I32  Vesk_jmpenv_land(JMPENV* env, I32 code);
VK_EXPORT VK_NORETURN void Vesk_jmpenv_jump(I32 code);

/* Exit statuses: `VK_statusvalue` is what the process exits with (and $?). */
extern VK_EXPORT I32 VK_statusvalue;
extern VK_EXPORT I32 VK_statusvalue_posix;
VK_EXPORT VK_NORETURN void Vesk_my_exit(U32 status);
VK_EXPORT VK_NORETURN void Vesk_my_failure_exit(void);
/* errno as it stood when the error now being raised was raised (-1: no
 * error at hand). The failure exit reads this, never the live errno,
 * which hooks, STDERR output and unwinding may have changed since. */
extern VK_EXPORT int VK_die_errno;

VESK_EXTERN_C_END

/* The carrier of a jump: only this exception type crosses interpreter
 * frames. */
struct vesk_jump {
    I32 code;
};

/* A catch site reads the same everywhere:
 *
 *     int ret;
 *     JMPENV_PUSH(env, ret);
 *     switch (ret) { case 0: ...; case 2: ...; case 3: ...; }
 *     JMPENV_CATCH(env, ret);
 *     JMPENV_POP(env);
 *
 * As with a setjmp frame, the code between PUSH and CATCH runs again with
 * `ret` set to the jump's code each time something jumps to this frame;
 * locals declared there are destroyed before it does. Leave the block
 * only by falling through to CATCH (or by a jump), so that POP runs. */
#define JMPENV_PUSH(env, ret)                                              \
    JMPENV env;                                                            \
    Vesk_jmpenv_push(&env);                                                \
    (ret) = JMPENV_FIRST_PASS;                                             \
    vesk_jmpenv_again_##env:                                               \
    try {
#define JMPENV_CATCH(env, ret)                                             \
    } catch (const vesk_jump& vesk_jump_caught_) {                         \
        (ret) = Vesk_jmpenv_land(&env, vesk_jump_caught_.code);            \
        goto vesk_jmpenv_again_##env;                                      \
    }
#define JMPENV_POP(env)   Vesk_jmpenv_pop(&env)
#define JMPENV_JUMP(code) Vesk_jmpenv_jump(code)
#define CATCH_GET         (VK_top_env->je_mustcatch)
#define CATCH_SET(v)      (VK_top_env->je_mustcatch = (v))





/* ====================================================================== */
/* Messages, errors and warnings                                          */
/* ====================================================================== */
/* Every report of the interpreter comes this way: a message is formatted,
 * gets its location tail unless it ends in "\n", goes to the script's
 * __WARN__ / __DIE__ hook, and is written to STDERR or raised as an error
 * that unwinds to the nearest eval. Whether a warning category is enabled
 * or fatal is read from the current statement's warnings bit field. */
VESK_EXTERN_C_BEGIN

/* warnings_bitfield markers. They are never read through and never
 * freed: the first and second word-sized steps above null, which no
 * allocation returns. */
#define WARNINGS_STD  ((STRLEN*)nullptr)
#define WARNINGS_ALL  (reinterpret_cast<STRLEN*>(sizeof(STRLEN)))
#define WARNINGS_NONE (reinterpret_cast<STRLEN*>(2 * sizeof(STRLEN)))
#define isWARNINGS_MARKER(w) ((w) == WARNINGS_STD || (w) == WARNINGS_ALL || (w) == WARNINGS_NONE)

/* Bit field layout: a length word, then two bits per category, the
 * enabled bit at 2 x (c mod 4) and the fatal bit above it, in byte c / 4. */
#define WARN_CATEGORY_COUNT 48
#define WARNsize            (WARN_CATEGORY_COUNT / 4)
#define WARN_ALLstring      "UUUUUUUUUUUU"   /* every category enabled */
#define WARN_ALL            0

/* Up to four categories packed in one word, the first in the low byte. */
#define packWARN(a)         ((U32)(a))
#define packWARN2(a, b)     ((U32)(a) | ((U32)(b) << 8))
#define packWARN3(a, b, c)  ((U32)(a) | ((U32)(b) << 8) | ((U32)(c) << 16))
#define packWARN4(a, b, c, d) ((U32)(a) | ((U32)(b) << 8) | ((U32)(c) << 16) | ((U32)(d) << 24))

/* The -w switch bit of VK_dowarn. */
#define G_WARN_ON 1
extern VK_EXPORT U8 VK_dowarn;
/* %SIG{__DIE__} and %SIG{__WARN__}, null when unset. */
extern VK_EXPORT SV* VK_diehook;
extern VK_EXPORT SV* VK_warnhook;
/* Set while global destruction runs: messages then say so. */
extern VK_EXPORT bool VK_dirty;

/* While VK_warnhook holds this marker every warning is an error. */
extern VK_EXPORT SV* const VK_warnhook_fatal;

/* How values named by "%-p" in messages are read; the value layer
 * points this at its own table. */
extern VK_EXPORT const struct vesk_fmt_argops* VK_fmt_value_ops;

VK_EXPORT STRLEN* Vesk_new_warnings_bitfield(STRLEN* buffer, const char* bits, STRLEN size);

/* Seams. Each stands for a service whose subsystem does not exist yet;
 * its owner points it at the real thing, and a null entry means "there is
 * none". Location tail: the file name of a statement (its file glob's
 * scalar) and the last-read handle (name, "" for ARGV; its line count;
 * whether $/ is "\n"), false when no handle has been read. */
struct vesk_mess_seams {
    const char* (*cop_file)(const COP* cop);
    bool (*last_read)(const char** name, IV* lines, bool* by_line);
    /* Runs the __WARN__ (warn) or __DIE__ hook on the message, or on $@
     * itself when `msg` is null; true when a hook ran. */
    bool (*run_hook)(SV* hook, const char* msg, STRLEN len, bool utf8, bool warn);
    /* Stores the message in $@ and unwinds to the innermost eval, or
     * reports it and exits; null `msg` re-raises $@. Never returns. */
    void (*die_where)(const char* msg, STRLEN len, bool utf8);
};
extern VK_EXPORT struct vesk_mess_seams VK_mess_seams;

/* VK_errors (compilation errors queued so far, put in front of the next
 * error) and VK_rs ($/, read by the location tail) are interpreter state
 * declared with the lifecycle (intrp.h). */
/* During global destruction every message reuses this one value. */
extern VK_EXPORT SV* VK_mess_sv;

VK_EXPORT char* Vesk_form(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT char* Vesk_vform(const char* pat, va_list* args);
VK_EXPORT SV*   Vesk_mess(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT SV*   Vesk_vmess(const char* pat, va_list* args);
VK_EXPORT void  Vesk_write_to_stderr(SV* msv);
VK_EXPORT VK_NORETURN void Vesk_croak(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT VK_NORETURN void Vesk_vcroak(const char* pat, va_list* args);
VK_EXPORT void Vesk_vwarn(const char* pat, va_list* args);
VK_EXPORT void Vesk_vwarner(U32 err, const char* pat, va_list* args);
VK_EXPORT VK_NORETURN void Vesk_die(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT void Vesk_warn(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT void Vesk_warner(U32 err, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT void Vesk_ck_warner(U32 err, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT void Vesk_ck_warner_d(U32 err, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT bool Vesk_ckwarn(U32 err);
VK_EXPORT bool Vesk_ckwarn_d(U32 err);
VESK_EXTERN_C_END




/* ====================================================================== */
/* String search                                                          */
/* ====================================================================== */
/* Byte-string search: delimiter copy, naive search forwards and
 * backwards, Boyer-Moore over a text compiled once, caseless compare.
 * A compiled text keeps its 256-byte skip table in the same buffer, right
 * after the text's NUL; texts of one or two bytes get no table. */
VESK_EXTERN_C_BEGIN

/* Byte ranks: lower means rarer; the rarest byte of a text anchors the
 * studied-string search and the regex optimiser. */
extern VK_EXPORT const U8 VK_freq[256];
/* ASCII case swap (A-Z <-> a-z, every other byte itself), and the same
 * for the current locale (rebuilt when the locale changes). */
extern VK_EXPORT const U8 VK_fold[256];
extern VK_EXPORT U8 VK_fold_locale[256];

/* Compile flags: the low four bits are tail flags (each an end-of-string
 * anchor kind); any of them makes the text end in a "\n" that may be
 * missing at the very end of the searched text. */
#define FBMcf_TAIL_mask  0x0F
/* Search flag: a tail also matches before an inner newline. */
#define FBMrf_MULTILINE  1
/* Entries of a skip table stop at this distance. */
#define FBM_TABLE_MAX    255
#define FBM_TABLE_SIZE   256

/* A compiled text as the search reads it: the bytes (including a tail
 * "\n"), the skip table (null when the text is not compiled for
 * Boyer-Moore), whether it has a tail, and its compile flags. */
struct vesk_bm {
    const U8* text;
    STRLEN    len;
    const U8* table;
    bool      tail;
    U8        flags;
};

VK_EXPORT char* Vesk_delimcpy(char* to, const char* toend, const char* from, const char* fromend,
                              int delim, I32* retlen);
VK_EXPORT char* Vesk_instr(const char* big, const char* little);
VK_EXPORT char* Vesk_ninstr(const char* big, const char* bigend, const char* little, const char* lend);
VK_EXPORT char* Vesk_rninstr(const char* big, const char* bigend, const char* little, const char* lend);
VK_EXPORT I32   Vesk_ibcmp(const char* a, const char* b, I32 len);
VK_EXPORT I32   Vesk_ibcmp_locale(const char* a, const char* b, I32 len);

/* The parts of compiling and searching that work on bytes alone; the
 * value-level Vesk_fbm_compile and Vesk_fbm_instr keep a `vesk_bm` in a
 * string value's buffer and body. */
VK_EXPORT void   Vesk_bm_fill_table(const U8* text, STRLEN len, U8* table);
VK_EXPORT STRLEN Vesk_bm_rarest(const U8* text, STRLEN len);
VK_EXPORT char*  Vesk_bm_instr(unsigned char* big, unsigned char* bigend, const struct vesk_bm* bm,
                               U32 flags);

/* A compiled value: a string raised to PVGV (no glob is made; the glob
 * body's words hold the search fields) with VALID set, TAIL set when it
 * was compiled with a tail flag, and 'B' magic whose set hook undoes it. */
VK_EXPORT void  Vesk_fbm_compile(SV* sv, U32 flags);
VK_EXPORT char* Vesk_fbm_instr(unsigned char* big, unsigned char* bigend, SV* littlestr, U32 flags);
/* The search fields: `previous` (offset of the rarest byte), `flags` (the
 * compile flags) and `rare` (that byte) share word 0 of the body;
 * `useful` (the regex optimiser's counter) is word 3. */
struct vesk_bm_fields {
    U32 previous;
    U8  flags;
    U8  rare;
};
VK_EXPORT struct vesk_bm_fields Vesk_bm_fields(const SV* sv);
VK_EXPORT void Vesk_bm_fields_set(SV* sv, struct vesk_bm_fields f);
/* The string indexed by `study`: for each byte value the position of its
 * first occurrence (-1 when absent), and for each position the distance
 * to the next occurrence of the same byte (at the last one, minus the
 * position itself: position + entry is 0). */
extern VK_EXPORT I32* VK_screamfirst;
extern VK_EXPORT I32* VK_screamnext;
VK_EXPORT char* Vesk_screaminstr(SV* bigstr, SV* littlestr, I32 start_shift, I32 end_shift,
                                 I32* old_posp, I32 last);
#define BmUSEFUL(sv) (SV_BODY(sv)->xiv_u.xivu_i32)
#define SvVALID(sv)  (SvFLAGS(sv) & SVpbm_VALID)
#define SvTAIL(sv)   ((SvFLAGS(sv) & (SVpbm_TAIL | SVpbm_VALID)) == (SVpbm_TAIL | SVpbm_VALID))

VESK_EXTERN_C_END




/* ====================================================================== */
/* Version objects                                                        */
/* ====================================================================== */
/* A version object is a reference blessed into "version" to a hash with
 * "original", "version" (reference to the array of parts) and, when they
 * apply, "qv", "alpha", "width" and "vinf". */
VESK_EXTERN_C_BEGIN
/* The grammar check (strict or lax): the position after the version, or
 * `s` itself with *errstr set to the "Invalid version format (...)" text.
 * *sqv is read (treat digits as dotted) and written like the others. */
VK_EXPORT const char* Vesk_prescan_version(const char* s, bool strict, const char** errstr,
                                           bool* sqv, int* ssaw_decimal, int* swidth,
                                           bool* salpha);
/* Turns `rv` into a version object parsed from `s` (dies on text the lax
 * grammar refuses, except "undef"); the position after what was parsed. */
VK_EXPORT const char* Vesk_scan_version(const char* s, SV* rv, bool qv);
VK_EXPORT SV*  Vesk_new_version(SV* ver);
VK_EXPORT SV*  Vesk_upg_version(SV* ver, bool qv);
VK_EXPORT bool Vesk_vverify(SV* vs);
VK_EXPORT SV*  Vesk_vnumify(SV* vs);
VK_EXPORT SV*  Vesk_vnormal(SV* vs);
VK_EXPORT SV*  Vesk_vstringify(SV* vs);
VK_EXPORT int  Vesk_vcmp(SV* lhv, SV* rhv);
VESK_EXTERN_C_END



/* ====================================================================== */
/* Other services                                                         */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
/* Environment and child processes. */
VK_EXPORT extern char** VK_origenviron;
VK_EXPORT extern bool   VK_use_safe_putenv;
/* The environment array the interpreter made, or null (see util.cpp). */
VK_EXPORT extern char** VK_own_environ;
/* Frees the interpreter's own environment copy, when it is still the
 * process's environment, and restores the one the process started with. */
VK_EXPORT void Vesk_free_own_environ(void);
VK_EXPORT extern AV*    VK_fdpid;
VK_EXPORT extern IV     VK_forkprocess;
VK_EXPORT extern U32    VK_signals;
typedef struct sigaction Sigsave_t;
typedef void (*Sighandler_t)(int);
VK_EXPORT void    Vesk_my_setenv(const char* nam, const char* val);
VK_EXPORT VeskIO* Vesk_my_popen(const char* cmd, const char* mode);
VK_EXPORT VeskIO* Vesk_my_popen_list(const char* mode, int n, SV** args);
VK_EXPORT I32     Vesk_my_pclose(VeskIO* ptr);
VK_EXPORT I32     Vesk_wait4pid(IV pid, int* statusp, int flags);
VK_EXPORT IV      Vesk_my_fork(void);
VK_EXPORT void    Vesk_atfork_lock(void);
VK_EXPORT void    Vesk_atfork_unlock(void);
VK_EXPORT Sighandler_t Vesk_rsignal(int signo, Sighandler_t handler);
VK_EXPORT Sighandler_t Vesk_rsignal_state(int signo);
VK_EXPORT int     Vesk_rsignal_save(int signo, Sighandler_t handler, Sigsave_t* save);
VK_EXPORT int     Vesk_rsignal_restore(int signo, Sigsave_t* save);
/* Whether the disposition of `signo` was ever set through the three calls
 * above in this process. */
VK_EXPORT bool    Vesk_rsignal_was_set(int signo);
VK_EXPORT void    Vesk_my_swabn(void* ptr, int n);
VK_EXPORT void    Vesk_repeatcpy(char* to, const char* from, I32 len, I32 count);
/* Vesk_repeatcpy for blocks and counts of any size (the repetition
 * operator's strings and lists). */
VK_EXPORT void    Vesk_repeatcpy_sized(char* to, const char* from, STRLEN len, STRLEN count);
/* Whether the native stack of the running thread has less than `reserve`
 * bytes left below the caller: recursive walks over input refuse to go
 * deeper then, instead of overflowing. */
VK_EXPORT bool    Vesk_stack_low(size_t reserve);
/* Empties the process environment (%ENV was cleared). */
VK_EXPORT void    Vesk_my_clearenv(void);
/* getenv, with the value's length stored when the variable exists. */
VK_EXPORT char*   Vesk_getenv_len(const char* name, STRLEN* len);
VK_EXPORT int     Vesk_my_socketpair(int family, int type, int protocol, int fd[2]);
/* The script to run: `scriptname` itself, or with `dosearch` the first
 * readable and executable file of that name along PATH. Not found: null,
 * or with bit 1 of `flags` a die naming what failed. A new string. */
VK_EXPORT char*   Vesk_find_script(const char* scriptname, bool dosearch,
                                   const char* const* search_ext, I32 flags);
VESK_EXTERN_C_END

/* ====================================================================== */
/* Small services                                                         */
/* ====================================================================== */
/* What extensions call for the interpreter's context and tables, time,
 * the current directory and bounded string writes. */
VESK_EXTERN_C_BEGIN
/* One interpreter per process: there is no context to hand out. */
VK_EXPORT void*   Vesk_get_context(void);
VK_EXPORT void    Vesk_set_context(void* thx);
VK_EXPORT const char* Vesk_get_no_modify(void);
/* The compiled pattern a value holds, itself or behind one reference
 * (get magic runs first), or null. */
VK_EXPORT REGEXP* Vesk_get_re_arg(SV* sv);
/* Localises $DB::sub and sets it to the sub the debugger is entering:
 * its name, or a reference when the name would not find it again. `svp`
 * is the stack slot of the called value (a glob there that holds the sub
 * makes its name good), or null. */
VK_EXPORT void    Vesk_get_db_sub(SV** svp, CV* cv);
VK_EXPORT int     Vesk_my_dirfd(DIR* dir);

/* Calendar and time: normalise a broken-down time (no time zone is
 * consulted), and strftime into a new buffer the caller frees (null when
 * the result does not fit in 100 times the format's length). */
VK_EXPORT void    Vesk_init_tm(struct tm* ptm);
VK_EXPORT void    Vesk_mini_mktime(struct tm* ptm);
VK_EXPORT char*   Vesk_my_strftime(const char* fmt, int sec, int min, int hour, int mday, int mon,
                                   int year, int wday, int yday, int isdst);

/* The current directory into sv (1), or sv undefined (0). */
VK_EXPORT int     Vesk_getcwd_sv(SV* sv);

/* Bounded formatting and copies. The formatters die rather than
 * truncate; the copies truncate and return the length they meant to
 * write. */
VK_EXPORT int     Vesk_my_snprintf(char* buffer, size_t len, const char* format, ...) VK_PRINTF(3, 4);
VK_EXPORT int     Vesk_my_vsnprintf(char* buffer, size_t len, const char* format, va_list ap);
VK_EXPORT size_t  Vesk_my_strlcpy(char* dst, const char* src, size_t size);
VK_EXPORT size_t  Vesk_my_strlcat(char* dst, const char* src, size_t size);

/* Debug tracing is not built into this system: these write nothing,
 * except the empty stack listing of Vesk_debstack. */
VK_EXPORT void    Vesk_deb(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT void    Vesk_vdeb(const char* pat, va_list* args);
VK_EXPORT I32     Vesk_debstack(void);
VK_EXPORT I32     Vesk_debstackptrs(void);
VK_EXPORT void    Vesk_deb_stack_all(void);
VESK_EXTERN_C_END


/* ====================================================================== */
/* The maths library                                                      */
/* ====================================================================== */
/* vesk is not linked against the maths library: loading it at every
 * start-up cost more than most programs ever use of it. The ops that need
 * one of its functions look it up by name on first use; the library is
 * loaded then and stays. An extension that needs the library links it. */
VESK_EXTERN_C_BEGIN
/* The function `name` of the maths library; dies when the library or the
 * function cannot be found. */
VK_EXPORT void* Vesk_libm_function(const char* name);
VESK_EXTERN_C_END

#ifdef __cplusplus
/* `fn` of the maths library, looked up through `slot` on the first call. */
template <typename F>
inline F Vesk_libm(F& slot, const char* name) {
    if (!slot)
        slot = reinterpret_cast<F>(Vesk_libm_function(name));
    return slot;
}
#endif

/* The two functions the core needs often enough to want them without the
 * library: both results are exact (sqrt is correctly rounded, a remainder
 * is exactly representable), so the processor's own instructions give
 * what the library would. */
#if defined(__x86_64__)
#include <emmintrin.h>
static inline double Vesk_sqrt(double x) {
    const __m128d v = _mm_set_sd(x);
    return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
}
/* fmod: the x87 partial remainder, repeated until it is complete, is the
 * remainder of the truncated quotient with the sign of x. */
static inline double Vesk_fmod(double x, double y) {
    long double r = x;
    const long double d = y;
    __asm__("1: fprem\n\t"
            "fnstsw %%ax\n\t"
            "testb $4, %%ah\n\t"
            "jnz 1b"
            : "+t"(r)
            : "u"(d)
            : "ax", "cc");
    return (double)r;
}
#else
static inline double Vesk_sqrt(double x) {
    static double (*fn)(double) = nullptr;
    return Vesk_libm(fn, "sqrt")(x);
}
static inline double Vesk_fmod(double x, double y) {
    static double (*fn)(double, double) = nullptr;
    return Vesk_libm(fn, "fmod")(x, y);
}
#endif

/* floor and ceil, which the compiler turns into library calls in code it
 * optimises for size. A double of magnitude 2^52 or more (or an infinity
 * or a NaN) is already whole; below that the truncation toward zero is
 * exact and is one step from the result. The sign is the argument's, so
 * that -0.0 and the negative numbers rounded up to zero give -0.0. */
static inline double Vesk_floor(double x) {
    if (!(__builtin_fabs(x) < 4503599627370496.0))
        return x;
    double t = (double)(long long)x;
    if (t > x)
        t -= 1.0;
    return __builtin_copysign(t, x);
}
static inline double Vesk_ceil(double x) {
    if (!(__builtin_fabs(x) < 4503599627370496.0))
        return x;
    double t = (double)(long long)x;
    if (t < x)
        t += 1.0;
    return __builtin_copysign(t, x);
}

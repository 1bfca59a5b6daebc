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
 * with the C++ frames that held them, so `env` is innermost again. */
I32 Vesk_jmpenv_land(JMPENV* env, I32 code) {
    VK_top_env = env;
    env->je_ret = code;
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

/* Unwinding the context and save stacks (back to the main stack, every
 * context frame, then every save-stack entry) belongs to the stack code;
 * until it exists there is nothing to unwind but C++ frames, which the
 * jump itself unwinds. */
[[noreturn]] static void S_my_exit_jump(void) {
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

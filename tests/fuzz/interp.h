/* What the libFuzzer targets that need a whole interpreter share: one
 * interpreter made at the first input and kept for the process, a catch
 * frame that turns a croak into a return, and warnings kept off standard
 * error. Allocations above 256 MB fail (instead of ending the run as a
 * crash), so the interpreter's own out-of-memory path is what runs. */
#pragma once
#include "vesk.h"

#include <string>

extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace fuzz {

inline std::string& last_error() {
    static std::string e;
    return e;
}

/* A croak lands in the innermost frame with the caught-error code. */
inline void die_to_frame(const char* msg, STRLEN len, bool) {
    last_error().assign(msg ? msg : "", msg ? len : 0);
    Vesk_jmpenv_jump(JMPENV_CAUGHT);
}

/* Warnings go to a hook that drops them; the marker is never called. */
inline bool drop_warnings(SV*, const char*, STRLEN, bool, bool warn) { return warn; }

/* The interpreter, made once: the standard handles, the stashes and the
 * hints of a parsed empty program. */
inline void interp() {
    static bool made = false;
    if (made)
        return;
    made = true;
    static char arg0[] = "vesk", arg1[] = "-e", arg2[] = "0";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    static char* envp[] = {nullptr};
    setenv("VESK_BADLANG", "0", 1);
    vesk_construct(nullptr);
    (void)vesk_parse(nullptr, nullptr, 3, argv, envp);
    static int hook_marker;
    VK_warnhook = reinterpret_cast<SV*>(&hook_marker);
    VK_mess_seams.run_hook = drop_warnings;
    VK_mess_seams.die_where = die_to_frame;
}

/* Runs f under its own catch frame, inside a scope whose temporaries are
 * freed afterwards; the jump code that ended it, or 0. */
template <class F> int catching(F&& f) {
    const I32 outer = VK_scopestack_ix;
    ENTER;
    SAVETMPS;
    const SSize_t sp = VK_stack_sp - VK_stack_base;
    const SSize_t mark = VK_markstack_ptr - VK_markstack;
    int ret = 0;
    JMPENV_PUSH(env, ret);
    if (ret == JMPENV_FIRST_PASS)
        f();
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    /* A croak leaves the scopes it entered for the frame to close; an
     * exit has closed them all, this one too. */
    while (VK_scopestack_ix > outer + 1)
        LEAVE;
    if (ret != JMPENV_EXIT) {
        VK_markstack_ptr = VK_markstack + mark;
        VK_stack_sp = VK_stack_base + sp;
    }
    FREETMPS;
    if (VK_scopestack_ix == outer + 1)
        LEAVE;
    return ret;
}

}  // namespace fuzz

/* A fixture with a constructed interpreter, torn down completely after
 * each test, and errors routed to a catch frame instead of the exit. */
#pragma once
#include <gtest/gtest.h>
#include <string>

#include "vesk.h"

namespace skel_test {

inline std::string& last_error() {
    static std::string e;
    return e;
}

extern "C" SV* Vesk_errsv(void) __attribute__((weak));

/* Error delivery for the tests: keep the message, land in the innermost
 * frame with the caught-error code. Inside an eval trap the message is
 * also the error variable, as the real unwinding leaves it. */
inline void die_to_frame(const char* msg, STRLEN len, bool) {
    last_error().assign(msg ? msg : "", msg ? len : 0);
    if (VK_in_eval && msg && Vesk_errsv)
        Vesk_sv_setpvn(Vesk_errsv(), msg, len);
    Vesk_jmpenv_jump(JMPENV_CAUGHT);
}

/* Runs f under its own catch frame; the jump code that ended it, or 0. */
template <class F> int catching(F&& f) {
    int ret = 0;
    JMPENV_PUSH(env, ret);
    if (ret == JMPENV_FIRST_PASS)
        f();
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    return ret;
}

/* The main package, as the parse phase sets it up: a stash named "main"
 * whose "main::" entry refers back to it, and the package being compiled. */
inline void set_up_main_package() {
    VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
    Vesk_hv_name_set(VK_defstash, "main", 4, 0);
    GV* gv = Vesk_gv_fetchpv("main::", GVFETCH_ADD, SVt_PVHV);
    SvREFCNT_dec((SV*)GvHV(gv));
    GvHV(gv) = (HV*)SvREFCNT_inc((SV*)VK_defstash);
    VK_curstash = VK_defstash;
}

class Interp : public ::testing::Test {
protected:
    void SetUp() override {
        saved_seams_ = VK_mess_seams;
        VK_mess_seams.die_where = die_to_frame;
        last_error().clear();
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        VK_op = nullptr;
    }
    void TearDown() override {
        VK_op = nullptr;
        VK_vesk_destruct_level = 1;
        VK_exit_flags = 0;
        vesk_destruct(nullptr);
        VK_mess_seams = saved_seams_;
    }
    vesk_mess_seams saved_seams_{};
};

}  // namespace skel_test

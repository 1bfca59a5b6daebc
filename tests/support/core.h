// The least of an interpreter that unit tests of one unit need: the
// stacks, the shared key table and the main stash, made once per process,
// and a way to catch an error raised with croak.
#pragma once

#include "vesk.h"

#include <string>

namespace vesk_test {

// Size of the shared key table at interpreter construction.
constexpr IV STRTAB_START = 512;

inline void ensure_core() {
    if (!VK_stack_base)
        Vesk_init_stacks();
    if (!VK_strtab) {
        VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
        SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
        Vesk_hv_ksplit(VK_strtab, STRTAB_START);
    }
    if (!VK_defstash) {
        VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
        Vesk_hv_name_set(VK_defstash, "main", 4, 0);
    }
}

inline std::string& last_croak() {
    static std::string msg;
    return msg;
}

inline void croak_to_frame(const char* msg, STRLEN len, bool) {
    last_croak().assign(msg ? msg : "", msg ? len : 0);
    JMPENV_JUMP(3);
}

// The message of the error `f` raises, or "" when it raises none.
template <class F> std::string croak_of(F f) {
    auto saved = VK_mess_seams.die_where;
    VK_mess_seams.die_where = croak_to_frame;
    last_croak().clear();
    int ret;
    JMPENV_PUSH(env, ret);
    if (ret == 0)
        f();
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    VK_mess_seams.die_where = saved;
    return last_croak();
}

}  // namespace vesk_test

/* Test support for the containers: a fixture that sets up the string
 * table, catches errors as exceptions carrying their message, and frees
 * the temporaries and checks that no shared key is left behind. */
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk.h"

namespace containers_test {

inline std::string& last_error() {
    static std::string s;
    return s;
}

inline const vesk_fmt_argops* value_ops() {
    static const vesk_fmt_argops ops = {
        [](SV* sv) { return SvIV(sv); },
        [](SV* sv) { return SvUV(sv); },
        [](SV* sv) { return (NV)SvIV(sv); },
        [](SV* sv, STRLEN* len, bool* utf8) -> const char* {
            *utf8 = SvUTF8(sv) != 0;
            return SvPV_flags(sv, *len, 0);
        },
        [](SV* sv) { return SvUTF8(sv) != 0; },
        [](SV* sv, UV uv) { Vesk_sv_setiv(sv, (IV)uv); },
        nullptr,
        nullptr,
    };
    return &ops;
}

inline void free_tmps() {
    VK_tmps_floor = -1;
    FREETMPS;
}

/* Runs f and returns the message it died with ("" when it did not die). */
template <class F>
std::string error_of(F&& f) {
    last_error().clear();
    try {
        f();
    } catch (const vesk_jump&) {
        return last_error();
    }
    return "";
}

class Containers : public ::testing::Test {
protected:
    void SetUp() override {
        VK_mess_seams.die_where = [](const char* msg, STRLEN len, bool) {
            last_error().assign(msg ? msg : "", msg ? len : 0);
            throw vesk_jump{3};
        };
        VK_fmt_value_ops = value_ops();
        VK_hash_seed = 0;
        VK_rehash_seed = 0x9e3779b9;
        VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
        SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
        Vesk_hv_ksplit(VK_strtab, STRTAB_START);
    }
    void TearDown() override {
        free_tmps();
        EXPECT_EQ(HvKEYS(VK_strtab), 0u) << "a shared key was not released";
        SvREFCNT_dec((SV*)VK_strtab);
        VK_strtab = nullptr;
    }
    /* The string table's size at interpreter construction. */
    static constexpr IV STRTAB_START = 512;

    static SV* pv(const char* s) { return Vesk_newSVpv(s, 0); }
    static std::string str(SV* sv) {
        STRLEN len;
        const char* p = SvPV_flags(sv, len, 0);
        return std::string(p, len);
    }
};

} // namespace containers_test

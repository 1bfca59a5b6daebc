/* Shared fixture of the UTF-8 unit tests: warnings are recorded through
 * the __WARN__ hook seam, a die becomes a C++ exception the test catches,
 * and UTF-8 warnings are on unless a test turns them off. */
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk.h"

/* Thrown by the die seam so that a test can catch a croak. */
struct croaked {
    std::string message;
};

extern std::vector<std::string> g_warnings;

inline std::vector<U8> bytes(std::initializer_list<int> v) {
    return std::vector<U8>(v.begin(), v.end());
}

/* Strips the location tail a message gets when no line is known. */
inline std::string S_untail(const char* msg, STRLEN len) {
    std::string s(msg, len);
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".\n") == 0)
        s.resize(s.size() - 2);
    return s;
}

class Utf8Test : public ::testing::Test {
protected:
    void SetUp() override {
        saved_seams_ = VK_mess_seams;
        saved_cop_ = VK_curcop;
        VK_mess_seams.run_hook = [](SV*, const char* msg, STRLEN len, bool, bool warn) {
            if (!warn)
                return false;
            g_warnings.push_back(S_untail(msg, len));
            return true;
        };
        VK_mess_seams.die_where = [](const char* msg, STRLEN len, bool) {
            throw croaked{msg ? S_untail(msg, len) : std::string()};
        };
        VK_warnhook = reinterpret_cast<SV*>(&hook_marker_);
        cop_ = COP{};
        cop_.warnings = WARNINGS_ALL;
        VK_curcop = &cop_;
        g_warnings.clear();
        /* Swashes are hashes: they need the shared key table that
         * interpreter construction makes. */
        VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
        SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
        Vesk_hv_ksplit(VK_strtab, STRTAB_START);
    }
    void TearDown() override {
        Vesk_utf8_free_swashes();
        EXPECT_EQ(VK_last_swash_hv, nullptr) << "a swash outlived its test";
        SvREFCNT_dec((SV*)VK_strtab);
        VK_strtab = nullptr;
        VK_mess_seams = saved_seams_;
        VK_curcop = saved_cop_;
        VK_warnhook = nullptr;
    }
    /* The shared key table's size at interpreter construction. */
    static constexpr IV STRTAB_START = 512;
    /* Lexical "no warnings": every category off in the current statement. */
    void warnings_off() { cop_.warnings = WARNINGS_NONE; }

    COP cop_{};
    vesk_mess_seams saved_seams_{};
    COP* saved_cop_ = nullptr;
    char hook_marker_ = 0;
};

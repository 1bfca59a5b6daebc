/* support.cpp: the regex unit tests' harness: compile and match wrappers
 * and the message seams that turn dies and warnings into test data. */
#include "support.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace retest {
std::vector<std::string> warnings;
}

/* A die becomes a C++ exception the test catches; warnings are recorded;
 * every warning category is on. */
namespace {

std::string S_untail(const char* msg, STRLEN len) {
    std::string s(msg ? msg : "", msg ? len : 0);
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".\n") == 0) s.resize(s.size() - 2);
    else if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

int hook_marker;
COP test_cop;

struct RegexEnv : ::testing::Environment {
    void SetUp() override {
        VK_mess_seams.run_hook = [](SV*, const char* msg, STRLEN len, bool, bool warn) {
            if (!warn) return false;
            retest::warnings.push_back(S_untail(msg, len));
            return true;
        };
        VK_mess_seams.die_where = [](const char* msg, STRLEN len, bool) {
            throw retest::croak_error{S_untail(msg, len)};
        };
        VK_warnhook = reinterpret_cast<SV*>(&hook_marker);
        test_cop = COP{};
        test_cop.warnings = WARNINGS_ALL;
        VK_curcop = &test_cop;
        /* The shared key table that interpreter construction makes: the
         * patterns' name maps share their keys through it. */
        VK_strtab = reinterpret_cast<HV*>(Vesk_newSV_type(SVt_PVHV));
        SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
        Vesk_hv_ksplit(VK_strtab, STRTAB_START);
    }
    void TearDown() override {
        Vesk_utf8_free_swashes();
        SvREFCNT_dec(reinterpret_cast<SV*>(VK_strtab));
        VK_strtab = nullptr;
    }
    /* The string table's size at interpreter construction. */
    static constexpr IV STRTAB_START = 512;
};

::testing::Environment* const regex_env = ::testing::AddGlobalTestEnvironment(new RegexEnv);

}  // namespace

namespace retest {

REGEXP* compile(const std::string& pat, U32 flags, std::string* err) {
    try {
        return Vesk_re_compile_pvn(pat.data(), pat.size(), flags);
    } catch (const croak_error& e) {
        if (err) *err = e.msg;
        return nullptr;
    }
}

std::string compile_error(const std::string& pat, U32 flags) {
    std::string err;
    REGEXP* rx = compile(pat, flags, &err);
    if (rx) Vesk_pregfree(rx);
    return err;
}

bool match(REGEXP* rx, const std::string& subject, std::vector<std::pair<int, int>>* spans, size_t start, U32 xflags) {
    char* b = const_cast<char*>(subject.data());
    I32 r = Vesk_regexec_flags(rx, b + start, b + subject.size(), b, 0, nullptr, nullptr, xflags);
    if (r && spans) {
        spans->clear();
        for (U32 i = 0; i <= RX_BODY(rx)->paren_count; i++) {
            I32 s, e;
            if (Vesk_reg_group_span(rx, I32(i), &s, &e)) spans->push_back({s, e});
            else spans->push_back({-1, -1});
        }
    }
    return r != 0;
}

std::string dump(REGEXP* rx) {
    std::vector<char> buf(1 << 16);
    Vesk_regdump_to(rx, buf.data(), buf.size());
    return buf.data();
}

}  // namespace retest

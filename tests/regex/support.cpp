/* support.cpp: the message-service stand-ins of the regex unit tests.
 * They are weak: once the interpreter's own services are linked in, those
 * take over. */
#include "support.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace retest {
std::vector<std::string> warnings;
}

static std::string S_format(const char* pat, va_list ap) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, pat, ap);
    return buf;
}

extern "C" __attribute__((weak)) void Vesk_croak(const char* pat, ...) {
    va_list ap;
    va_start(ap, pat);
    std::string m = S_format(pat, ap);
    va_end(ap);
    throw retest::croak_error{m};
}

extern "C" __attribute__((weak)) void Vesk_warner(U32, const char* pat, ...) {
    va_list ap;
    va_start(ap, pat);
    retest::warnings.push_back(S_format(pat, ap));
    va_end(ap);
}

extern "C" __attribute__((weak)) bool Vesk_ckwarn(U32) { return true; }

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
        for (U32 i = 0; i <= rx->paren_count; i++) {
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

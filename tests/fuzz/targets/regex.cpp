/* Pattern compile and match. The first byte picks the flags (/i /x /m /s,
 * UTF-8 pattern, UTF-8 subject); the rest is the pattern, then a NUL, then
 * the subject. A pattern either compiles or croaks with a message; a
 * compiled one matches the subject from the start and from each later
 * match, and none may read outside the pattern or the subject. */
#include "fuzz/interp.h"

#include <cstring>
#include <string>

namespace {

/* Matches tried per subject: enough to walk a few //g steps. */
constexpr int MAX_STEPS = 8;

bool S_valid_utf8(const std::string& s) {
    return Vesk_is_utf8_string(reinterpret_cast<const U8*>(s.data()), s.size());
}

void S_run(REGEXP* rx, std::string& subject, bool utf8) {
    char* const b = subject.data();
    char* const e = b + subject.size();
    char* at = b;
    const U32 xflags = utf8 ? EXEC_SUBJECT_UTF8 : 0;
    for (int step = 0; step < MAX_STEPS && at <= e; step++) {
        if (!Vesk_regexec_flags(rx, at, e, b, 0, nullptr, nullptr, xflags))
            break;
        const I32 end = RX_OFFS(rx)[0].end;
        if (end < 0 || b + end > e)
            __builtin_trap();
        char* next = b + end;
        if (next == at) {
            if (at == e)
                break;
            next = at + (utf8 ? VK_utf8skip[(U8)*at] : 1);
            if (next > e)
                break;
        }
        at = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    fuzz::interp();
    const U8 opts = data[0];
    const char* text = reinterpret_cast<const char*>(data) + 1;
    const size_t len = size - 1;
    const char* nul = static_cast<const char*>(memchr(text, 0, len));
    std::string pattern(text, nul ? size_t(nul - text) : len);
    std::string subject = nul ? std::string(nul + 1, text + len) : std::string("aAb1 \n_x");
    U32 flags = 0;
    if (opts & 1) flags |= RXf_PMf_FOLD;
    if (opts & 2) flags |= RXf_PMf_EXTENDED;
    if (opts & 4) flags |= RXf_PMf_MULTILINE;
    if (opts & 8) flags |= RXf_PMf_SINGLELINE;
    if ((opts & 16) && S_valid_utf8(pattern)) flags |= VESK_RE_UTF8;
    const bool utf8_subject = (opts & 32) && S_valid_utf8(subject);
    fuzz::catching([&] {
        REGEXP* rx = Vesk_re_compile_pvn(pattern.data(), pattern.size(), flags);
        SAVEFREESV(reinterpret_cast<SV*>(rx));
        S_run(rx, subject, utf8_subject);
    });
    return 0;
}

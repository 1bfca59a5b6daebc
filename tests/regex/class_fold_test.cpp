/* Case-insensitive classes whose members fold to several characters:
 * the member matches its whole fold, in the subject's encoding, at a
 * single class test (not inside a repeat), and never its first character
 * alone. */
#include <gtest/gtest.h>
#include "support.h"

using namespace retest;

namespace {

/* Match a UTF-8 pattern against a UTF-8 subject: "s,e" of the match or "-". */
std::string run_u(const std::string& pat, const std::string& subj, U32 flags = RXf_PMf_FOLD) {
    REGEXP* rx = compile(pat, flags | VESK_RE_UTF8);
    if (!rx) return "error";
    char* b = const_cast<char*>(subj.data());
    std::string out = "-";
    if (Vesk_regexec_flags(rx, b, b + subj.size(), b, 0, nullptr, nullptr, EXEC_SUBJECT_UTF8))
        out = std::to_string(RX_OFFS(rx)[0].start) + "," + std::to_string(RX_OFFS(rx)[0].end);
    Vesk_pregfree(rx);
    return out;
}

}  // namespace

TEST(RegexClassFold, MemberMatchesItsWholeMultiCharacterFold) {
    const std::string sharp_s = "\xC3\x9F";        /* U+00DF, folds to "ss" */
    const std::string ligature_ff = "\xEF\xAC\x80"; /* U+FB00, folds to "ff" */
    struct Case {
        std::string pat, subj, want;
        U32 flags;
    };
    const Case cases[] = {
        {"[" + sharp_s + "]", "xss", "1,3", RXf_PMf_FOLD},
        {"[" + sharp_s + "]", sharp_s, "0,2", RXf_PMf_FOLD},
        {"[" + sharp_s + "]", "s", "-", RXf_PMf_FOLD},           /* not its first character alone */
        {"^[" + sharp_s + "]b", "ssb", "0,3", RXf_PMf_FOLD},
        {"[" + sharp_s + "]", "ss", "-", 0},                     /* only under /i */
        {"[^" + sharp_s + "]", "ss", "0,1", RXf_PMf_FOLD},       /* a negated class tests one character */
        {"^[" + sharp_s + "]+$", "ss", "-", RXf_PMf_FOLD},       /* repeats test one character at a time */
        {"[" + ligature_ff + "]", "off", "1,3", RXf_PMf_FOLD},
        {"(?:[" + sharp_s + "]|x)", "ss", "0,2", RXf_PMf_FOLD},  /* an alternative that starts with the class */
        {"[\\x{FB00}]", "off", "1,3", RXf_PMf_FOLD},
    };
    for (const Case& c : cases) EXPECT_EQ(run_u(c.pat, c.subj, c.flags), c.want) << c.pat << " on " << c.subj;
}

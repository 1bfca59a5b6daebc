/* Robustness: random pattern texts built from the syntax's own characters
 * either compile or croak with a message, and compiled ones match random
 * subjects without faults (the sanitizers check memory). */
#include <gtest/gtest.h>
#include <random>
#include "support.h"

using namespace retest;

TEST(RegexFuzz, RandomPatternTextsCompileOrCroakCleanly) {
    // Many pieces are deliberately incomplete, such as a lone "(" or "{,", so joining them yields
    // broken syntax as well as valid patterns.
    static const char* const pieces[] = {
        "a", "b", "(", ")", "(?:", "(?=", "(?!", "(?<=", "(?<!", "(?>", "(?|", "(?<n>", "(?P<n>", "(?P=n)", "\\k<n>",
        "(?1)", "(?R)", "(?&n)", "(?(1)", "(?(<n>)", "(?(DEFINE)", "|", "*", "+", "?", "{2}", "{1,3}", "{,", "}", "[",
        "]", "[^", "-", "\\", "\\d", "\\w", "\\s", "\\b", "\\B", "\\1", "\\2", "\\g{-1}", "\\K", "\\G", "\\z", "\\Z",
        "^", "$", ".", "(*PRUNE)", "(*SKIP)", "(*MARK:x)", "(*SKIP:x)", "(*THEN)", "(*COMMIT)", "(*ACCEPT)", "(*F)",
        "[:alpha:]", "[[:digit:]]", "\\x{41}", "\\x4", "\\N{U+42}", "\\N", "#", " ", "\n", "(?i)", "(?x)", "(?-i:",
        "\\xDF", "\xDF", "\\0", "\\10", "\\R", "\\h", "\\v", "\\X", "\\C",
        "\\x{100}", "\\x{3A3}", "\\p{L}", "\\P{Greek}", "[\\x{100}-\\x{200}]", "\\xE9", "(?i)",
    };
    // The seed is fixed and the draws are reduced with % alone, so a failing pattern comes up
    // again on the next run.
    std::mt19937 rng(7);
    const char* subjects[] = {"", "a", "ab", "aab\nb", "ba ab_1", "\xDF" "ss", "abababab"};
    /* Valid UTF-8 subjects, matched as UTF-8. */
    const char* usubjects[] = {"\xC4\x80\xC4\x81" "ab", "\xCE\xA3\xCF\x82 x", "caf\xC3\xA9\xC3\x9F", "a\xE2\x80\x80" "b"};
    int compiled = 0;
    for (int i = 0; i < 4000; i++) {
        std::string pat;
        int n = 1 + int(rng() % 8);
        for (int j = 0; j < n; j++) pat += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        // The second draw happens only when the first one fails: a quarter of the patterns fold
        // case, 15 percent are extended and the other 60 percent have no flags.
        U32 flags = (rng() % 4 == 0) ? RXf_PMf_FOLD : (rng() % 5 == 0) ? RXf_PMf_EXTENDED : 0;
        std::string err;
        REGEXP* rx = compile(pat, flags, &err);
        if (!rx) {
            EXPECT_NE(err.find("regex"), std::string::npos) << pat << " -> " << err;
            continue;
        }
        compiled++;
        for (const char* s : subjects) {
            try {
                // The result is ignored, since random patterns have no expected answer. One
                // program meets all the subjects in turn, so whatever a match or a croak leaves in
                // it is there for the next.
                match(rx, s);
            } catch (const croak_error& e) {
                // A compiled pattern may still croak while matching, as endless recursion does;
                // that is accepted as long as the message speaks of a regex.
                EXPECT_NE(e.msg.find("regex"), std::string::npos) << pat << " -> " << e.msg;
            }
        }
        for (const char* s : usubjects) {
            try {
                match(rx, s, nullptr, 0, EXEC_SUBJECT_UTF8);
            } catch (const croak_error& e) {
                EXPECT_NE(e.msg.find("regex"), std::string::npos) << pat << " -> " << e.msg;
            }
        }
        Vesk_pregfree(rx);
    }
    // Were nearly every pattern refused, the matcher would hardly be exercised and the test would
    // prove little.
    EXPECT_GT(compiled, 500);
}

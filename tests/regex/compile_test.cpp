/* Compile-side behaviour: wrapped texts, error messages, node programs. */
#include <gtest/gtest.h>
#include "support.h"

using namespace retest;

TEST(RegexCompile, SmokeCompilesAndMatches) {
    REGEXP* rx = compile("a(b+)c");
    ASSERT_TRUE(rx);
    std::vector<std::pair<int, int>> sp;
    EXPECT_TRUE(match(rx, "xxabbbc", &sp));
    EXPECT_EQ(sp[0], std::make_pair(2, 7));
    EXPECT_EQ(sp[1], std::make_pair(3, 6));
    Vesk_pregfree(rx);
}

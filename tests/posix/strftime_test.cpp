// POSIX::strftime normalises its fields and formats them as Python's
// datetime does for the same calendar dates.
#include <gtest/gtest.h>

#include "cases.h"
#include "oracle.h"

namespace {

const char S_format[] = "%Y-%m-%d %H:%M:%S %a %b %j %U %w";

TEST(Strftime, NormalisesAndFormatsAsPythonDatetime) {
    const auto table = cases::table(false);
    oracle::InputFile in(cases::lines(table));
    const auto expected = oracle::python_calendar(in, S_format);
    const auto got = oracle::vesk(
        std::string("use POSIX (); while (<STDIN>) { print POSIX::strftime('") + S_format +
            "', split ' '), \"\\n\" }",
        in);
    ASSERT_EQ(expected.size(), table.size());
    ASSERT_EQ(got.size(), table.size());
    for (size_t i = 0; i < table.size(); i++)
        EXPECT_EQ(got[i], expected[i].substr(expected[i].find('\t') + 1)) << "case " << table[i].line();
}

}  // namespace

// POSIX::strftime normalises its fields and formats them as Python's
// datetime does for the same calendar dates.
#include <gtest/gtest.h>

#include "cases.h"
#include "oracle.h"

namespace {

const char S_format[] = "%Y-%m-%d %H:%M:%S %a %b %j %U %w";

TEST(Strftime, NormalisesAndFormatsAsPythonDatetime) {
    const auto lines = cases::lines(cases::table(false));
    oracle::InputFile in(lines);
    const auto expected = oracle::python_calendar(in, S_format);
    const auto got = oracle::vesk(
        std::string("use POSIX (); while (<STDIN>) { print POSIX::strftime('") + S_format +
            "', split ' '), \"\\n\" }",
        in);
    oracle::expect_formatted(got, expected, lines);
}

}  // namespace

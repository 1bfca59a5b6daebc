// Time::Piece's compiled helpers normalise and format as Python's datetime
// does for the same calendar dates (leaving out the fields that a day of
// the year alone decides, a rule of their own tested in the script test).
#include <gtest/gtest.h>

#include "cases.h"
#include "oracle.h"

namespace {

std::vector<cases::BrokenDown> S_table() {
    std::vector<cases::BrokenDown> t;
    for (const auto& c : cases::table(true))
        if (!(c.mday <= 0 && c.mon <= 0))
            t.push_back(c);
    return t;
}

TEST(TimePiece, MiniMktimeAgreesWithPythonDatetime) {
    const auto table = S_table();
    oracle::InputFile in(cases::lines(table));
    const auto expected = oracle::python_calendar(in);
    const auto got = oracle::vesk(
        "use Time::Piece (); while (<STDIN>) { my @f = &Time::Piece::_mini_mktime(split ' ');"
        " print join(' ', @f[5, 4, 3, 2, 1, 0, 6, 7]), \"\\n\" }",
        in);
    ASSERT_EQ(expected.size(), table.size());
    ASSERT_EQ(got.size(), table.size());
    for (size_t i = 0; i < table.size(); i++)
        EXPECT_EQ(got[i], expected[i]) << "case " << table[i].line();
}

TEST(TimePiece, StrftimeAgreesWithPythonDatetime) {
    std::vector<cases::BrokenDown> table;
    for (const auto& c : S_table())
        if (c.sec != 60)
            table.push_back(c);
    const std::string fmt = "%Y-%m-%d %H:%M:%S %A %B %j %W";
    const auto lines = cases::lines(table);
    oracle::InputFile in(lines);
    const auto expected = oracle::python_calendar(in, fmt);
    const auto got = oracle::vesk(
        "use Time::Piece (); while (<STDIN>) { print &Time::Piece::_strftime('" + fmt +
            "', split ' '), \"\\n\" }",
        in);
    oracle::expect_formatted(got, expected, lines);
}

}  // namespace

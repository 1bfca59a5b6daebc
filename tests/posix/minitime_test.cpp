// The calendar normaliser carries overflowing fields into the date the
// way Python's datetime computes it, keeps second 60, and follows its own
// rules for a day of the year given alone and for a given weekday.
#include <gtest/gtest.h>

#include "vesk.h"

#include "cases.h"
#include "oracle.h"

namespace {

struct tm S_normalised(const cases::BrokenDown& c, int wday = -1, int yday = -1) {
    struct tm t{};
    t.tm_sec = c.sec;
    t.tm_min = c.min;
    t.tm_hour = c.hour;
    t.tm_mday = c.mday;
    t.tm_mon = c.mon;
    t.tm_year = c.year;
    t.tm_wday = wday;
    t.tm_yday = yday;
    Vesk_mini_mktime(&t);
    return t;
}

std::string S_fields(const struct tm& t) {
    char buf[128];
    snprintf(buf, sizeof buf, "%d %d %d %d %d %d %d %d", t.tm_year, t.tm_mon, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday);
    return buf;
}

TEST(MiniMktime, AgreesWithPythonDatetimeOnTheTable) {
    const auto table = cases::table(true);
    oracle::InputFile in(cases::lines(table));
    const auto expected = oracle::python_calendar(in);
    ASSERT_EQ(expected.size(), table.size()) << "python3 did not answer every case";
    for (size_t i = 0; i < table.size(); i++)
        EXPECT_EQ(S_fields(S_normalised(table[i])), expected[i]) << "case " << table[i].line();
}

TEST(MiniMktime, EdgesOfTheRule) {
    // 31 February 2000 is 2 March, a Thursday, day 61.
    EXPECT_EQ(S_fields(S_normalised({0, 0, 0, 31, 1, 100})), "100 2 2 0 0 0 4 61");
    // Hour -1 of 1 January 2000 is 23:00 on Friday 31 December 1999.
    EXPECT_EQ(S_fields(S_normalised({0, 0, -1, 1, 0, 100})), "99 11 31 23 0 0 5 364");
    // Second 60 stays; 61 carries into the minute.
    EXPECT_EQ(S_normalised({60, 0, 0, 1, 0, 100}).tm_sec, 60);
    const struct tm carried = S_normalised({61, 0, 0, 1, 0, 100});
    EXPECT_EQ(carried.tm_min, 1);
    EXPECT_EQ(carried.tm_sec, 1);
    // With neither month nor day, the day of the year decides: day 0 is
    // 1 January, not 31 December of the year before.
    EXPECT_EQ(S_fields(S_normalised({0, 0, 0, 0, 0, 100}, -1, 0)), "100 0 1 0 0 0 6 0");
    EXPECT_EQ(S_fields(S_normalised({0, 0, 0, 0, 0, 100}, -1, 59)), "100 1 29 0 0 0 2 59");
    // Without a day of the year, day 0 of January is 31 December.
    EXPECT_EQ(S_fields(S_normalised({0, 0, 0, 0, 0, 100})), "99 11 31 0 0 0 5 364");
}

TEST(MiniMktime, WeekdayIsKeptWhenValidElseRecomputed) {
    struct tm t{};
    t.tm_mday = 1;
    t.tm_year = 100;
    t.tm_wday = 3;
    Vesk_mini_mktime(&t);
    EXPECT_EQ(t.tm_wday, 3);
    t.tm_wday = -1;
    Vesk_mini_mktime(&t);
    EXPECT_EQ(t.tm_wday, 6);   // 1 January 2000 was a Saturday
    t.tm_wday = 7;
    Vesk_mini_mktime(&t);
    EXPECT_EQ(t.tm_wday, 6);
}

TEST(MiniMktime, ExtremeFieldsDoNotOverflow) {
    struct tm t{};
    t.tm_sec = 2147483647;
    t.tm_min = 2147483647;
    t.tm_hour = 2147483647;
    t.tm_mday = 2147483647;
    t.tm_year = 2147483647 - 1900;
    Vesk_mini_mktime(&t);   // must not trip the overflow checks
    EXPECT_GE(t.tm_hour, 0);
    EXPECT_LT(t.tm_hour, 24);
}

}  // namespace

/* minitime.cpp: the calendar normaliser of minitime.h.
 *
 * Days are counted from a fictitious 1 March of year 0, so that the leap
 * day is the last day of its counting year and the month lengths from
 * March on follow the 153-days-in-5-months rule. The arithmetic is done
 * in 64 bits so that no input overflows it (divisions truncate toward
 * zero, as the rule is written); each field is stored back as an int. */
#include "minitime.h"

#include <cstdint>

/* Days in the 5-month groups March-July and August-December. */
static constexpr int64_t MONTH_TO_DAYS_NUM = 153;
static constexpr int64_t MONTH_TO_DAYS_DEN = 5;
/* Days from 1 March of year 0 to 1 January of year 1, less the leap
 * day of year 0: the counting year starts on 1 March. */
static constexpr int64_t YEAR_ADJUST = 4 * MONTH_TO_DAYS_NUM / MONTH_TO_DAYS_DEN + 1;
static constexpr int64_t DAYS_PER_YEAR = 365;
static constexpr int64_t DAYS_PER_QYEAR = 4 * DAYS_PER_YEAR + 1;
static constexpr int64_t DAYS_PER_CENT = 25 * DAYS_PER_QYEAR - 1;
static constexpr int64_t DAYS_PER_QCENT = 4 * DAYS_PER_CENT + 1;
static constexpr int64_t SECS_PER_HOUR = 60 * 60;
static constexpr int64_t SECS_PER_DAY = 24 * SECS_PER_HOUR;
/* Day 0 of the count fell on a Saturday: (day + 6) mod 7 is the weekday. */
static constexpr int64_t WEEKDAY_BIAS = 6;

static int64_t S_days_before_year(int64_t year) {
    return year * DAYS_PER_YEAR + year / 4 - year / 100 + year / 400;
}

void ext_mini_mktime(struct tm* ptm, bool always_weekday) {
    int64_t year = 1900 + (int64_t)ptm->tm_year;
    int64_t month = ptm->tm_mon;
    int64_t mday = ptm->tm_mday;
    int64_t jday = 0;
    if (ptm->tm_yday >= 0 && mday <= 0 && month <= 0) {
        month = 0;
        mday = 0;
        jday = 1 + (int64_t)ptm->tm_yday;
    }
    if (month >= 2) {
        month += 2;
    } else {
        month += 14;
        year--;
    }
    int64_t yearday = S_days_before_year(year) + month * MONTH_TO_DAYS_NUM / MONTH_TO_DAYS_DEN
                      + mday + jday;

    int64_t secs = 0;
    if ((unsigned)ptm->tm_sec > 60) {
        secs = ptm->tm_sec;
        ptm->tm_sec = 0;
    }
    secs += 60 * (int64_t)ptm->tm_min + SECS_PER_HOUR * (int64_t)ptm->tm_hour;
    if (secs < 0) {
        const int64_t q = secs / SECS_PER_DAY;
        if (secs - q * SECS_PER_DAY < 0) {
            yearday += q - 1;
            secs -= SECS_PER_DAY * (q - 1);
        } else {
            yearday += q;
            secs -= SECS_PER_DAY * q;
        }
    } else if (secs >= SECS_PER_DAY) {
        yearday += secs / SECS_PER_DAY;
        secs %= SECS_PER_DAY;
    }
    ptm->tm_hour = (int)(secs / SECS_PER_HOUR);
    secs %= SECS_PER_HOUR;
    ptm->tm_min = (int)(secs / 60);
    ptm->tm_sec = (int)(ptm->tm_sec + secs % 60);

    jday = yearday;
    yearday -= YEAR_ADJUST;
    year = (yearday / DAYS_PER_QCENT) * 400;
    yearday %= DAYS_PER_QCENT;
    const int64_t odd_cent = yearday / DAYS_PER_CENT;
    year += odd_cent * 100;
    yearday %= DAYS_PER_CENT;
    year += (yearday / DAYS_PER_QYEAR) * 4;
    yearday %= DAYS_PER_QYEAR;
    const int64_t odd_year = yearday / DAYS_PER_YEAR;
    year += odd_year;
    yearday %= DAYS_PER_YEAR;
    if (!yearday && (odd_cent == 4 || odd_year == 4)) {
        /* The last day of a four-year or four-century cycle: 29 February. */
        month = 1;
        yearday = 29;
    } else {
        yearday += YEAR_ADJUST;
        month = yearday * MONTH_TO_DAYS_DEN / MONTH_TO_DAYS_NUM;
        yearday -= month * MONTH_TO_DAYS_NUM / MONTH_TO_DAYS_DEN;
        if (month > 13) {
            month -= 14;
            year++;
        } else {
            month -= 2;
        }
    }
    ptm->tm_year = (int)(year - 1900);
    if (yearday) {
        ptm->tm_mday = (int)yearday;
        ptm->tm_mon = (int)month;
    } else {
        ptm->tm_mday = 31;
        ptm->tm_mon = (int)(month - 1);
    }
    /* 1 January of the year, counted the same way: 14 months of the
     * year before plus one day. */
    const int64_t jan1 = S_days_before_year(year - 1)
                         + 14 * MONTH_TO_DAYS_NUM / MONTH_TO_DAYS_DEN + 1;
    ptm->tm_yday = (int)(jday - jan1);
    if (always_weekday || (unsigned)ptm->tm_wday > 6)
        ptm->tm_wday = (int)((jday + WEEKDAY_BIAS) % 7);
}

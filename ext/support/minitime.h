/* minitime.h: normalising a broken-down time by calendar arithmetic alone.
 *
 * Fields that overflow (seconds past 59, days past the month's end, hours
 * below 0) are carried into the date, the day of the year is always
 * recomputed, and no time zone is consulted: the result is the same civil
 * date whatever TZ says. A second of 60 is kept (a leap second), 61 and
 * above carry. A day of the year given with neither a month nor a day of
 * the month (both 0 or less) decides the date on its own.
 *
 * Pure: it needs nothing of the interpreter, so unit tests compile it in. */
#pragma once
#include <time.h>

/* Normalises *ptm in place. The weekday is recomputed always when
 * `always_weekday`, else only when the given one lies outside 0 to 6.
 * tm_isdst is left as it was. */
void ext_mini_mktime(struct tm* ptm, bool always_weekday);

#!/usr/bin/env python3
"""The reference calendar for the time tests: Python's datetime.

Reads lines "sec min hour mday mon year" (a broken-down time as the C
library holds it: mon 0-11, year since 1900, any field may overflow) and
writes for each the normalised fields "year mon mday hour min sec wday
yday" in the same conventions, then, when a format is given as the first
argument, a tab and that format applied by datetime.strftime. A second of
60 is a leap second: it is kept and not carried, as the C normaliser does."""
import datetime
import sys

fmt = sys.argv[1] if len(sys.argv) > 1 else None
for line in sys.stdin:
    sec, minute, hour, mday, mon, year = (int(f) for f in line.split())
    leap = sec == 60
    when = datetime.datetime(1900 + year, mon + 1, 1) + datetime.timedelta(
        days=mday - 1, hours=hour, minutes=minute, seconds=0 if leap else sec)
    tt = when.timetuple()
    fields = [tt.tm_year - 1900, tt.tm_mon - 1, tt.tm_mday, tt.tm_hour, tt.tm_min,
              60 if leap else tt.tm_sec, (when.weekday() + 1) % 7, tt.tm_yday - 1]
    out = " ".join(str(f) for f in fields)
    if fmt is not None:
        out += "\t" + when.strftime(fmt)
    print(out)

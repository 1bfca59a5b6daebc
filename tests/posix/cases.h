// The table of broken-down times the calendar tests share: the edges
// (leap days of leap and non-leap centuries, the ends of months and years,
// hours, minutes and seconds below 0 or past their range, second 60) and
// a fixed pseudo-random spread over four centuries.
#pragma once

#include <string>
#include <vector>

namespace cases {

struct BrokenDown {
    int sec, min, hour, mday, mon, year;   // mon 0-11, year since 1900
    std::string line() const {
        return std::to_string(sec) + " " + std::to_string(min) + " " + std::to_string(hour) + " " +
               std::to_string(mday) + " " + std::to_string(mon) + " " + std::to_string(year);
    }
};

inline std::vector<BrokenDown> table(bool with_leap_seconds) {
    std::vector<BrokenDown> t = {
        {0, 0, 0, 1, 0, 70},      {0, 0, 0, 31, 1, 100},   {0, 0, 0, 29, 1, 100},
        {0, 0, 0, 29, 1, 0},      {0, 0, 0, 29, 1, 200},   {0, 0, 0, 29, 1, 104},
        {0, 0, 0, 32, 0, 100},    {0, 0, -1, 1, 0, 100},   {-1, 0, 0, 1, 0, 100},
        {0, -1, 0, 1, 2, 100},    {59, 59, 23, 31, 11, 99}, {61, 59, 23, 31, 11, 99},
        {0, 0, 24, 28, 1, 101},   {0, 0, 0, 366, 0, 100},  {0, 0, 0, 0, 2, 100},
        {0, 0, 0, -30, 5, 80},    {3600 * 25, 0, 0, 1, 0, 1}, {-86400, 0, 0, 1, 0, 0},
        {0, 0, 0, 1, 0, -1800},   {0, 0, 0, 31, 11, 8099}, {0, 90, -50, 15, 6, 50},
    };
    if (with_leap_seconds) {
        t.push_back({60, 59, 23, 31, 11, 98});
        t.push_back({60, 0, 0, 1, 0, 100});
    }
    unsigned state = 12345;
    auto next = [&state](int lo, int hi) {
        state = state * 1103515245u + 12345u;
        return lo + (int)((state >> 8) % (unsigned)(hi - lo + 1));
    };
    for (int i = 0; i < 400; i++)
        t.push_back({next(-100, 200), next(-100, 200), next(-30, 60), next(-40, 70),
                     next(0, 11), next(-1700, 300)});
    return t;
}

inline std::vector<std::string> lines(const std::vector<BrokenDown>& t) {
    std::vector<std::string> out;
    for (const auto& c : t)
        out.push_back(c.line());
    return out;
}

}  // namespace cases

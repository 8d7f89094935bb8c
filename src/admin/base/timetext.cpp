/*
 * Converts between seconds since the epoch and local "YYYY-MM-DD hh:mm:ss" text with the C
 * library's time zone rules. Parsing checks the shape first, then lets mktime do the calendar work
 * and compares the date it gives back with the one asked for.
 */
#include "admin/base/timetext.h"

#include <array>
#include <ctime>

namespace ostrelo::admin {

std::optional<std::int64_t> parseLocalTime(std::string_view s)
{
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
    if (s.size() != kShape.size())
        return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        // A 'd' in the shape stands for a digit; other characters must match exactly, so num()
        // below can skip checks.
        if (kShape[i] == 'd' ? !digit : s[i] != kShape[i])
            return std::nullopt;
    }
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i)
            v = v * 10 + (s[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // Minus one lets mktime work out whether summer time applies.
    tm.tm_isdst = -1;
    // mktime rewrites tm, so the fields as typed are kept for comparison.
    const std::tm asked = tm;
    if (asked.tm_mon > 11 || asked.tm_mday < 1 || asked.tm_hour > 23 || asked.tm_min > 59 || asked.tm_sec > 59)
        return std::nullopt;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return std::nullopt;
    // mktime carries 31 April over into May; such a date is refused rather than moved.
    if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday)
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::string formatLocalTime(std::int64_t t)
{
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // Fails when the year does not fit tm_year; parseLocalTime() refuses this placeholder.
    if (!localtime_r(&tt, &tm))
        return "0000-00-00 00:00:00";
    std::array<char, 32> buf{};
    std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
    return buf.data();
}

}  // namespace ostrelo::admin

// UTC times as the program stores them: RFC 3339 with the offset "+00:00"
// and the fraction only when it is not zero, in 3, 6 or 9 digits (the fewest
// that hold it exactly).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now();
std::int64_t unix_seconds(TimePoint t);
std::int64_t now_unix_seconds();

// "2026-12-14T08:30:00.125+00:00".
std::string format_rfc3339(TimePoint t);

// Accepts any RFC 3339 date-time: "T" or "t" (or a blank) between date and
// time, any number of fraction digits, "Z", "z" or a numeric offset.
Result<TimePoint> parse_rfc3339(std::string_view text);

// The UTC calendar date of `t` as "YYYY-MM-DD".
std::string utc_date(TimePoint t);

}  // namespace qxr::time

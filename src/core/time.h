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

// An instant of any RFC 3339 date-time (years 0001 to 9999): whole seconds
// since 1970-01-01T00:00:00Z in 64 bits, and the nanoseconds within that
// second. A TimePoint holds only about 1678 to 2262.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0 to 999,999,999
  auto operator<=>(const Instant&) const = default;
};
Instant to_instant(TimePoint t);
// `t` moved by `seconds` (may be negative).
Instant plus_seconds(Instant t, std::int64_t seconds);

// Accepts any RFC 3339 date-time: "T" or "t" (or a blank) between date and
// time, any number of fraction digits, "Z", "z" or a numeric offset.
Result<Instant> parse_rfc3339_instant(std::string_view text);
// The same as a TimePoint; a time outside the TimePoint's range fails
// ("out of range") instead of wrapping around.
Result<TimePoint> parse_rfc3339(std::string_view text);

// The UTC calendar date of `t` as "YYYY-MM-DD".
std::string utc_date(TimePoint t);

}  // namespace qxr::time

/*
 * Converts between the program's nanosecond system-clock TimePoint, the wider Instant of whole
 * seconds plus nanoseconds, and RFC 3339 text. Formatting splits a TimePoint into its UTC calendar
 * day and the time within that day with the std::chrono calendar types, then trims the fraction to
 * 3, 6 or 9 digits. Parsing goes the other way: parse_rfc3339_instant reads fixed-position fields,
 * applies the offset and yields an Instant, and parse_rfc3339 narrows that Instant to a TimePoint
 * only when its seconds fit the 64-bit nanosecond count.
 */
#include "core/time.h"

#include <limits>

#include <fmt/format.h>

namespace qxr::time {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits from `pos`. It fails when the text is too short or any byte is
// not a digit, and then leaves `*out` untouched; the callers here ask for at most four digits, so
// `v` stays small.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

TimePoint now() {
  return time_point_cast<nanoseconds>(Clock::now());
}

std::int64_t unix_seconds(TimePoint t) {
  return floor<seconds>(t.time_since_epoch()).count();
}

std::int64_t now_unix_seconds() {
  return unix_seconds(now());
}

std::string format_rfc3339(TimePoint t) {
  // floor, not truncation, keeps times before 1970 on the right day: one nanosecond before the
  // epoch lands on 1969-12-31 with 23:59:59.999999999 left in the day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto in_day = t - day;
  hh_mm_ss<nanoseconds> hms{in_day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto nanos = hms.subseconds().count();
  if (nanos != 0) {
    // The fraction takes the fewest of 3, 6 or 9 digits that hold it exactly: 125,000,000 ns
    // prints ".125", 1,500,000 ns prints ".001500", 7 ns prints ".000000007".
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

Instant to_instant(TimePoint t) {
  // floor keeps nanos between 0 and 999,999,999 before 1970 too: half a second before the epoch
  // gives seconds -1 and nanos 500,000,000.
  auto secs = floor<seconds>(t.time_since_epoch());
  return Instant{secs.count(), static_cast<std::int32_t>((t.time_since_epoch() - secs).count())};
}

Instant plus_seconds(Instant t, std::int64_t secs) {
  // Only the whole seconds move, so nanos stay as they were.
  t.seconds += secs;
  return t;
}

Result<TimePoint> parse_rfc3339(std::string_view s) {
  QXR_TRY(Instant t, parse_rfc3339_instant(s));
  // The TimePoint's nanoseconds reach about 292 years either side of 1970.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // One second of headroom below max / 10^9 means seconds * 10^9 plus up to 999,999,999 nanos
  // stays within 64 bits in both directions.
  if (t.seconds > kLimit || t.seconds < -kLimit)
    return Err(fmt::format("RFC 3339 date-time out of range: {}", s));
  return TimePoint(nanoseconds(t.seconds * 1000000000 + t.nanos));
}

Result<Instant> parse_rfc3339_instant(std::string_view s) {
  auto bad = [&] { return Err(fmt::format("invalid RFC 3339 date-time: {}", s)); };
  int y, mo, d, h, mi, sec;
  // Date and time sit at fixed offsets in the first 19 characters (YYYY-MM-DDTHH:MM:SS). The first
  // digits call checks its own bounds, and the size test guards the direct indexing that follows.
  if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d))
    return bad();
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad();
  if (!digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &sec))
    return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects impossible dates such as February 30; a second of 60 is let through as a leap
  // second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each fraction digit is weighted by a falling power of ten: ".125" adds 100,000,000 +
    // 20,000,000 + 5,000,000. Digits past the ninth meet a scale of 0, so they are read and
    // checked but add nothing, which truncates rather than rounds.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  // An offset is required: text that stops after the seconds or the fraction fails.
  if (pos >= s.size()) return bad();
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly sign, HH, ':' and MM; the size test guards the read of s[pos +
    // 3], which no digits call covers.
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59)
      return bad();
    // The sign applies to the whole offset: "-05:30" gives -330 minutes.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (sec == 60) sec = 59;  // a leap second reads as the second before it
  // Counted in 64-bit seconds: days of the years 0001 to 9999 fit easily.
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 10:00+02:00 gives 08:00Z.
  const std::int64_t secs =
      day_count * 86400 + h * 3600LL + mi * 60LL + sec - offset_minutes * 60LL;
  return Instant{secs, static_cast<std::int32_t>(nanos)};
}

std::string utc_date(TimePoint t) {
  year_month_day ymd{floor<days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace qxr::time

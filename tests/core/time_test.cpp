/*
 * Tests the RFC 3339 helpers. format_rfc3339 writes UTC with "+00:00" and a fraction of 0, 3, 6 or
 * 9 digits, and each string parses back to the same TimePoint. parse_rfc3339 accepts Z or z, T, t
 * or a space, and any offset up to ±23:59, and folds a leap second to :59. Malformed text fails
 * with an "invalid RFC 3339 date-time" message. parse_rfc3339_instant returns seconds and
 * nanoseconds covering years 0001 to 9999, while the nanosecond TimePoint reports "out of range"
 * for instants it cannot hold.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxr {
namespace {

using namespace std::chrono;

time::TimePoint at(sys_days day, nanoseconds in_day) {
  // The day's offset from the epoch plus the time into that day.
  return time::TimePoint(day.time_since_epoch() + in_day);
}

TEST(Time, FormatsUtcWithTheFewestFractionDigits) {
  const sys_days day = 2026y / December / 14;
  struct Case {
    time::TimePoint t;
    std::string text;
  };
  const std::vector<Case> cases = {
      {at(day, 8h + 30min), "2026-12-14T08:30:00+00:00"},
      {at(day, 8h + 30min + 125ms), "2026-12-14T08:30:00.125+00:00"},
      {at(day, 8h + 30min + 100ms), "2026-12-14T08:30:00.100+00:00"},
      {at(day, 8h + 30min + 1us), "2026-12-14T08:30:00.000001+00:00"},
      {at(day, 8h + 30min + 123400us), "2026-12-14T08:30:00.123400+00:00"},
      {at(day, 8h + 30min + 1ns), "2026-12-14T08:30:00.000000001+00:00"},
      {at(day, 23h + 59min + 59s + 999999999ns), "2026-12-14T23:59:59.999999999+00:00"},
      {at(1970y / January / 1, 0s), "1970-01-01T00:00:00+00:00"},
      {at(1969y / December / 31, 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500+00:00"},
      {at(2024y / February / 29, 12h), "2024-02-29T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time::format_rfc3339(c.t), c.text);
    auto back = time::parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_EQ(time::utc_date(at(day, 23h + 59min)), "2026-12-14");
}

TEST(Time, ParsesAnyOffsetAndForm) {
  const auto utc = at(2026y / December / 14, 8h + 30min);
  struct Case {
    std::string text;
    time::TimePoint t;
  };
  // The offset is subtracted from the local time: 10:30+02:00 and 03:00-05:30 both give 08:30Z,
  // and +16:00 reaches back into the previous date.
  const std::vector<Case> cases = {
      {"2026-12-14T08:30:00Z", utc},
      {"2026-12-14t08:30:00z", utc},
      {"2026-12-14 08:30:00+00:00", utc},
      {"2026-12-14T10:30:00+02:00", utc},
      {"2026-12-14T03:00:00-05:30", utc},
      {"2026-12-15T00:30:00+16:00", utc},
      {"2026-12-13T23:30:00-09:00", utc},
      {"2026-12-14T08:30:00.5Z", utc + 500ms},
      {"2026-12-14T08:30:00.000000001Z", utc + 1ns},
      {"2026-12-14T08:30:00.1234567891Z", utc + 123456789ns},  // digits past 9 dropped
      {"2026-12-31T23:59:60Z", at(2026y / December / 31, 23h + 59min + 59s)},
  };
  for (const auto& c : cases) {
    auto r = time::parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.t) << c.text;
  }
}

TEST(Time, RejectsMalformedTexts) {
  // Rejected: offsets not in ±HH:MM form or with an hour of 24 or a minute of 60, spaces before or
  // after, a year with a sign, one-digit fields, 29 February in a year that is not a leap year,
  // and the hour 24.
  const std::vector<std::string> bad = {
      "",
      "2026-12-14",
      "2026-12-14T08:30:00",  // no offset
      "2026-12-14T08:30Z",
      "2026-12-14T08:30:00.Z",
      "2026-12-14T08:30:00+0000",
      "2026-12-14T08:30:00+00",
      "2026-12-14T08:30:00+24:00",
      "2026-12-14T08:30:00+00:60",
      "2026-12-14T08:30:00Z ",
      " 2026-12-14T08:30:00Z",
      "2026-12-14X08:30:00Z",
      "2026-13-14T08:30:00Z",
      "2026-02-29T08:30:00Z",
      "2026-12-32T08:30:00Z",
      "2026-12-14T24:00:00Z",
      "2026-12-14T08:60:00Z",
      "2026-12-14T08:30:61Z",
      "2026-1-14T08:30:00Z",
      "+2026-12-14T08:30:00Z",
      "2026-12-14T08:30:00+00:00junk",
  };
  for (const auto& text : bad) {
    auto r = time::parse_rfc3339(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_NE(r.error().message().find("invalid RFC 3339 date-time"), std::string::npos);
    }
  }
}

// Every year RFC 3339 can write, 0001 to 9999, in 64-bit seconds; the
// nanosecond TimePoint refuses what it cannot hold instead of wrapping.
TEST(Time, InstantsHoldEveryYearAndTimePointsRefuseWhatTheyCannot) {
  struct Case {
    std::string text;
    std::int64_t seconds;
    std::int32_t nanos;
    bool time_point;
  };
  // 0001-01-01T00:30:00.5+01:00 is 23:30:00.5 on the day before, so the seconds are -62135596800 -
  // 3600 + 1800 = -62135598600. Before the epoch the nanos stay positive: .25 s before 0 gives -1
  // s plus 250000000 ns. The last two cases place the TimePoint's upper boundary between
  // 9223372035 and 9223372036 seconds.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0, true},
      {"9999-12-31T23:59:59+00:00", 253402300799, 0, false},
      {"2300-01-01T00:00:00+00:00", 10413792000, 0, false},
      {"0001-01-01T00:00:00Z", -62135596800, 0, false},
      {"0001-01-01T00:30:00.5+01:00", -62135598600, 500000000, false},
      {"1969-12-31T23:59:59.25Z", -1, 250000000, true},
      {"2262-04-11T23:47:16Z", 9223372036, 0, false},
      {"2262-04-11T23:47:15Z", 9223372035, 0, true},
  };
  for (const auto& c : cases) {
    auto instant = time::parse_rfc3339_instant(c.text);
    ASSERT_TRUE(instant) << c.text;
    EXPECT_EQ(instant->seconds, c.seconds) << c.text;
    EXPECT_EQ(instant->nanos, c.nanos) << c.text;
    auto point = time::parse_rfc3339(c.text);
    EXPECT_EQ(point.ok(), c.time_point) << c.text;
    if (point) {
      // When the TimePoint fits, converting it back gives the same seconds and nanos.
      EXPECT_EQ(time::to_instant(*point), *instant) << c.text;
    } else {
      EXPECT_NE(point.error().message().find("out of range"), std::string::npos);
    }
  }
  EXPECT_LT(*time::parse_rfc3339_instant("2026-01-01T00:00:00Z"),
            *time::parse_rfc3339_instant("9999-12-31T23:59:59Z"));
  // Only the seconds change: 10 - 20 = -10, and the 5 ns carry over.
  EXPECT_EQ(time::plus_seconds({10, 5}, -20), (time::Instant{-10, 5}));
}

}  // namespace
}  // namespace qxr

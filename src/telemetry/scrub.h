// What every report passes before it leaves the process: the release text it
// is filed under and the filter that tags it and replaces texts naming
// recordings, long texts and bearer tokens.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "telemetry/report_event.h"

namespace qxr::report {

inline constexpr std::string_view kScrubbed = "[scrubbed]";

// "QuorvellaAI@2.4.1", computed once per process.
const std::string& release_name();

// True when `text` is longer than 500 bytes, contains "\Recordings\",
// "/Recordings/" or "gladia-audio-", ends with ".mp4" or ".wav", or begins
// with "Bearer ". Case-sensitive.
bool is_sensitive_text(std::string_view text);

// Replaces every sensitive string inside `value` (in arrays and object
// member values, at any depth) with "[scrubbed]". Keys stay.
void scrub_value(Json& value);

// Tags the event source=backend and scrubs its message, extra values,
// breadcrumb messages and data, and tag values other than "backend". Never
// drops the event.
Event scrub_event(Event event);

}  // namespace qxr::report

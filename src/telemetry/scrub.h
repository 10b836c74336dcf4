// What every report passes before it leaves the process: the release text it
// is filed under and the filter that tags it and replaces texts naming
// recordings, long texts and bearer tokens; and the scrubbing of the
// secrets a quoted reply may hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Secrets shorter than this are not looked for in a text: they would match
// ordinary words.
inline constexpr std::size_t kMinSecretChars = 6;

// `text` with the value of every "Bearer <value>" credential in it (the
// scheme in any case, anywhere in the text) replaced by "[scrubbed]".
std::string without_bearer_values(std::string text);

// `text` with every form of each of `secrets` that a quoted reply may hold
// (as it is, JSON-escaped, percent-encoded with upper- or lower-case digits)
// replaced by "[scrubbed]", and without bearer values.
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);

// Replaces every sensitive string inside `value` (in arrays and object
// member values, at any depth) with "[scrubbed]". Keys stay.
void scrub_value(Json& value);

// Tags the event source=backend and scrubs its message, extra values,
// breadcrumb messages and data, and tag values other than "backend"; the
// texts that stay lose their bearer values. Never drops the event.
Event scrub_event(Event event);

}  // namespace qxr::report

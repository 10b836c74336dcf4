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

// Finds known secrets in a text in every form a server may echo them and
// replaces each with "[scrubbed]". The text is matched as it is and after
// decoding, layer by layer, its JSON string escapes (any valid escape:
// "\/", "\u002B", "\uD83D\uDE00" ...) and percent-escapes (upper- or
// lower-case digits, partial encoding, "+" for a blank); each secret is also
// matched as base64 (standard or URL alphabet) at the three byte alignments
// it can have inside a longer encoded text, such as the base64 of an
// "Authorization: Bearer ..." header; a CR or LF inside a secret is skipped.
// What is replaced is the whole span of the text that carries the secret
// (for base64, every character that holds a bit of it).
class SecretScrubber {
 public:
  SecretScrubber() = default;
  explicit SecretScrubber(const std::vector<std::string>& secrets) { add(secrets); }

  // Secrets shorter than kMinSecretChars, and repeats, are passed over.
  void add(std::string_view secret);
  void add(const std::vector<std::string>& secrets);

  // `text` without the secrets, and without bearer values.
  std::string operator()(std::string text) const;

 private:
  // One byte of a secret, or one base64 character of it: the bits of
  // `value` that `mask` selects must match.
  struct Element {
    unsigned char value = 0;
    unsigned char mask = 0;
  };
  struct Pattern {
    bool base64 = false;
    std::vector<Element> elements;
  };
  std::vector<std::string> secrets_;
  std::vector<Pattern> patterns_;
};

// SecretScrubber(secrets)(text).
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);

// Replaces every sensitive string inside `value` (in arrays and object
// member values, at any depth) with "[scrubbed]". Keys stay.
void scrub_value(Json& value);

// Tags the event source=backend and scrubs its message, extra values,
// breadcrumb messages and data, and tag values other than "backend"; the
// texts that stay lose their bearer values. Never drops the event.
Event scrub_event(Event event);

}  // namespace qxr::report

// Argument readers the plug-ins share, beside the dispatcher's Args: byte
// arrays and header lists as the page sends them. Failures are complete
// argument errors, as Args words them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "dispatch/dispatch.h"

namespace qxr::shell::plugins {

// The member `key` of the call's body, not copied: null when it is missing
// or null. Args' error for a body that is not a JSON object.
Result<const Json*> member_arg(const Call& call, std::string_view key);

// The bytes of `value` when it is an array of numbers 0-255; the reason
// when it is not.
Result<std::string> array_bytes(const Json& value);

// An optional byte body: an array of numbers 0-255, or a text sent as its
// UTF-8 bytes.
Result<std::optional<std::string>> bytes_arg(const Call& call, std::string_view key);

// An optional header list: an array of [name, value] text pairs.
Result<http::Headers> header_pairs_arg(const Call& call, std::string_view key);

// The argument error for `key`: "invalid args `KEY` for command `NAME`: REASON".
Error arg_error(const Call& call, std::string_view key, std::string_view reason);

// Refuses the text of argument `key` when it holds a NUL character: the
// system would read a path or URL only up to it, so the text that was
// checked would not be the one used. "invalid args `KEY` for command
// `NAME`: it contains a NUL character".
Status refuse_nul(const Call& call, std::string_view key, std::string_view text);

// The error's text with each of its causes: "outer: cause: cause".
std::string error_with_causes(const Error& error);

// A JSON array of the bytes of `data`.
Json byte_array(std::string_view data);

}  // namespace qxr::shell::plugins

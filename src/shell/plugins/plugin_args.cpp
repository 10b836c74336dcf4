/*
 * Implements the argument readers the plug-ins share. Each one finds a member of the call's body,
 * checks its shape, and words any failure through arg_error. bytes_arg builds on member_arg and
 * array_bytes, header_pairs_arg reads through Args, and byte_array turns bytes back into the array
 * form that array_bytes reads.
 */
#include "shell/plugins/plugin_args.h"

#include <fmt/format.h>

namespace qxr::shell::plugins {

Error arg_error(const Call& call, std::string_view key, std::string_view reason) {
  return Err(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason));
}

Status refuse_nul(const Call& call, std::string_view key, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return arg_error(call, key, "it contains a NUL character");
  return {};
}

Result<const Json*> member_arg(const Call& call, std::string_view key) {
  // An object body is read in place, without copying, and a null member counts as absent.
  if (!call.body.is_bytes() && call.body.json().is_object()) {
    const Json& body = call.body.json();
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? nullptr : &*it;
  }
  // Args words the refusal of a body of another kind.
  QXR_TRY_STATUS(Args(call).opt<Json>(key));
  return nullptr;
}

Result<std::string> array_bytes(const Json& value) {
  if (!value.is_array()) return Err(json::mismatch(value, "a byte array"));
  std::string out;
  // Reserves one char per element; a non-number or a value outside 0-255 stops at that element
  // with get's reason, which bytes_arg then wraps with the key.
  out.reserve(value.size());
  for (const Json& b : value) {
    auto byte = json::get<std::uint8_t>(b);
    if (!byte) return std::move(byte).error();
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

Result<std::optional<std::string>> bytes_arg(const Call& call, std::string_view key) {
  QXR_TRY(const Json* value, member_arg(call, key));
  if (value == nullptr) return std::optional<std::string>();
  // A string is taken as the bytes it already holds, with no conversion.
  if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
  auto bytes = array_bytes(*value);
  if (!bytes) return arg_error(call, key, bytes.error().message());
  return std::optional<std::string>(std::move(*bytes));
}

Result<http::Headers> header_pairs_arg(const Call& call, std::string_view key) {
  QXR_TRY(auto value, Args(call).opt<Json>(key));
  http::Headers out;
  if (!value) return out;
  if (!value->is_array()) return arg_error(call, key, json::mismatch(*value, "a sequence"));
  for (const Json& pair : *value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return arg_error(call, key, "each header is a [name, value] pair of texts");
    out.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  }
  return out;
}

std::string error_with_causes(const Error& error) {
  std::string out;
  // Parts are joined in chain order with ": ", with no separator before the first.
  for (const auto& part : error.chain()) out += (out.empty() ? "" : ": ") + part;
  return out;
}

Json byte_array(std::string_view data) {
  Json out = Json::array();
  // Each char goes through unsigned char, so bytes above 127 become 128 to 255 rather than
  // negative numbers.
  for (unsigned char c : data) out.push_back(c);
  return out;
}

}  // namespace qxr::shell::plugins

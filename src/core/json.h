// Strict JSON reading and the project's JSON writing conventions.
//
// Reading rejects a key given twice, anything but blanks after the value and
// ill-formed UTF-8. Typed readers describe a mismatch the way the rest of the
// program words it: "invalid type: integer `5`, expected a string".
//
// Writing: objects built from declared records keep their declared field
// order (objects keep insertion order); maps built at run time are
// passed through `sorted` so their keys are in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_map.h"
#include "core/result.h"

namespace qxr {

using Json = nlohmann::basic_json<json_map::OrderedMap>;
static_assert(std::is_nothrow_move_constructible_v<Json::object_t::value_type>,
              "an object's members must move, not copy, when it grows");

namespace json {

// The deepest nesting of arrays and objects `parse` accepts.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text strictly. Refused besides malformed text: nesting
// deeper than kMaxDepth, a NUL byte anywhere and a byte-order mark.
Result<Json> parse(std::string_view text);

// Empties a value from the innermost arrays and objects out, so that its
// destruction costs no more than its elements: the library's own moves
// every element of a nested array into a list of its own first (for a body
// of millions of numbers, as much memory again and a long pause).
void release(Json& value);

// Compact text: no blanks at all.
std::string compact(const Json& value);
// Pretty text: two-space indent, `"key": value`, no trailing line break.
std::string pretty(const Json& value);

// The value, or null when there is none.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// A copy of an object with its members in ascending byte order of the keys
// (recursively for nested objects). Other values are returned unchanged.
Json sorted(const Json& value);

// Describes a value as a mismatch message names it: `null`, `boolean `true``,
// `integer `5``, `floating point `1.5``, `string "x"`, `sequence`, `map`.
std::string describe(const Json& value);

// Thrown inside read_object callbacks; carries the reader's message.
struct ReadError {
  std::string message;
};

// What each readable C++ type is called in a mismatch message.
template <class T>
struct Expect;
template <>
struct Expect<std::string> {
  static constexpr const char* name = "a string";
};
template <>
struct Expect<bool> {
  static constexpr const char* name = "a boolean";
};
template <>
struct Expect<std::int64_t> {
  static constexpr const char* name = "i64";
};
template <>
struct Expect<std::uint64_t> {
  static constexpr const char* name = "u64";
};
template <>
struct Expect<std::uint32_t> {
  static constexpr const char* name = "u32";
};
template <>
struct Expect<std::uint8_t> {
  static constexpr const char* name = "u8";
};
template <>
struct Expect<double> {
  static constexpr const char* name = "f64";
};
template <class T>
struct Expect<std::vector<T>> {
  static constexpr const char* name = "a sequence";
};

std::string mismatch(const Json& value, std::string_view expected);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class I>
Result<I> read_integer(const Json& v) {
  // A parsed number that is not negative is unsigned; one built in code may
  // be signed whatever its sign, so the sign decides, not the storage.
  const bool non_negative =
      v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (non_negative) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return Err("invalid value: integer `" + std::to_string(u) + "`, expected " + Expect<I>::name);
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (std::is_unsigned_v<I> || (s < static_cast<std::int64_t>(std::numeric_limits<I>::min())))
      return Err("invalid value: integer `" + std::to_string(s) + "`, expected " + Expect<I>::name);
    return static_cast<I>(s);
  }
  return Err(mismatch(v, Expect<I>::name));
}
}  // namespace detail

// Reads one value as T: std::string, bool, double, the integer types of
// Expect, Json (any value) or a std::vector of those.
template <class T>
Result<T> get(const Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Err(mismatch(v, Expect<T>::name));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Err(mismatch(v, Expect<T>::name));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return Err(mismatch(v, Expect<T>::name));
    return v.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(v);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return Err(mismatch(v, Expect<T>::name));
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = get<typename T::value_type>(item);
      if (!r) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  } else {
    static_assert(!sizeof(T*), "no JSON reader for this type");
  }
}

// Reads the members of one JSON object as a record named `record` (for
// example "struct UploadLinkResponse"). Members are read in call order; the
// first failure throws ReadError, which read_object turns into its Error.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string_view record) : object_(object), record_(record) {}

  // A member that must be present and not null-when-typed.
  template <class T>
  T req(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) throw ReadError{"missing field `" + std::string(key) + "`"};
    return unwrap<T>(get<T>(*it));
  }
  // A member that may be missing or null; both read as absent.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    return unwrap<T>(get<T>(*it));
  }
  // A member that falls back to `fallback` when missing (null is a mismatch).
  template <class T>
  T or_default(std::string_view key, T fallback) const {
    auto it = object_.find(key);
    if (it == object_.end()) return fallback;
    return unwrap<T>(get<T>(*it));
  }
  // A nested record.
  template <class F>
  auto nested(std::string_view key, std::string_view record, F&& read) const;
  template <class F>
  auto nested_opt(std::string_view key, std::string_view record, F&& read) const;

  const Json& object() const { return object_; }
  std::string_view record() const { return record_; }

 private:
  template <class T>
  static T unwrap(Result<T> r) {
    if (!r) throw ReadError{r.error().message()};
    return std::move(r).value();
  }
  const Json& object_;
  std::string_view record_;
};

namespace detail {
template <class F>
auto read_members(const Json& value, std::string_view record, F&& read) {
  if (!value.is_object()) throw ReadError{mismatch(value, record)};
  ObjectReader reader(value, record);
  return read(reader);
}
}  // namespace detail

// Reads `value` as the record `record` with `read(ObjectReader&)`, which
// returns the record. A value that is not an object, or any member failure,
// gives the reader's message as the Error.
template <class F>
auto read_object(const Json& value, std::string_view record, F&& read)
    -> Result<decltype(read(std::declval<ObjectReader&>()))> {
  try {
    return detail::read_members(value, record, std::forward<F>(read));
  } catch (const ReadError& e) {
    return Err(e.message);
  }
}

// Parses `text` strictly, then reads it as in read_object.
template <class F>
auto parse_object(std::string_view text, std::string_view record, F&& read)
    -> Result<decltype(read(std::declval<ObjectReader&>()))> {
  auto parsed = parse(text);
  if (!parsed) return std::move(parsed).error();
  return read_object(*parsed, record, std::forward<F>(read));
}

template <class F>
auto ObjectReader::nested(std::string_view key, std::string_view record, F&& read) const {
  auto it = object_.find(key);
  if (it == object_.end()) throw ReadError{"missing field `" + std::string(key) + "`"};
  return detail::read_members(*it, record, std::forward<F>(read));
}

template <class F>
auto ObjectReader::nested_opt(std::string_view key, std::string_view record, F&& read) const {
  using R = decltype(detail::read_members(*object_.begin(), record, read));
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::optional<R>();
  return std::optional<R>(detail::read_members(*it, record, std::forward<F>(read)));
}

}  // namespace json
}  // namespace qxr

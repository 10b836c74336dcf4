#include "core/json.h"

#include <fmt/format.h>
#include <algorithm>
#include <memory>
#include <set>

namespace qxr::json {
namespace {

// Objects up to this many members find a repeated key by a linear search;
// larger ones through an ordered index of their members.
constexpr std::size_t kLinearKeySearch = 16;

// Orders member positions of one object by their keys; a key not yet added
// compares as a string_view.
struct KeyLess {
  using is_transparent = void;
  const Json::object_t* members;
  std::string_view at(std::size_t i) const { return members->data()[i].first; }
  bool operator()(std::size_t a, std::size_t b) const { return at(a) < at(b); }
  bool operator()(std::size_t a, std::string_view b) const { return at(a) < b; }
  bool operator()(std::string_view a, std::size_t b) const { return a < at(b); }
};

// One open array or object.
struct Frame {
  using Index = std::set<std::size_t, KeyLess>;
  Json* value;
  // Set once the object outgrows kLinearKeySearch.
  std::unique_ptr<Index> keys;
  // Where the key holds_key last looked for goes in the index.
  Index::iterator place;

  bool holds_key(std::string_view key) {
    const auto& members = value->get_ref<const Json::object_t&>();
    if (members.size() <= kLinearKeySearch) return members.find(key) != members.end();
    if (!keys) {
      keys = std::make_unique<Index>(KeyLess{&members});
      for (std::size_t i = 0; i < members.size(); ++i) keys->insert(i);
    }
    place = keys->lower_bound(key);
    return place != keys->end() && !KeyLess{&members}(key, *place);
  }
  // Adds the member whose key holds_key has just refused to find.
  void add(std::string&& key, Json&& v) {
    auto& members = value->get_ref<Json::object_t&>();
    members.append(std::move(key), std::move(v));
    if (keys) keys->emplace_hint(place, members.size() - 1);
  }
};

// Builds the document like nlohmann's own DOM parser, but refuses a key that
// the enclosing object already holds and nesting deeper than kMaxDepth.
// Members are moved into place, never copied.
class StrictSax {
 public:
  explicit StrictSax(Json& root) : root_(root) { stack_.reserve(kMaxDepth); }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    if (stack_.back().holds_key(k)) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (auto pos = error_.find("] ");
        error_.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      error_.erase(0, pos + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  Json* slot(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_object()) {
      top.add(std::move(key_), std::move(v));
      return &top.value->get_ref<Json::object_t&>().back().second;
    }
    top.value->push_back(std::move(v));
    return &top.value->back();
  }
  bool put(Json&& v) {
    slot(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    if (stack_.size() == kMaxDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    stack_.push_back(Frame{slot(std::move(container)), nullptr, {}});
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string error_;
};

// An error worded as nlohmann words its own, at the byte `offset` of `text`.
Error syntax_error(std::string_view text, std::size_t offset, std::string_view what) {
  std::string_view before = text.substr(0, offset);
  std::size_t line_start = before.rfind('\n');
  std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  auto line = 1 + std::count(before.begin(), before.end(), '\n');
  return Error(
      fmt::format("parse error at line {}, column {}: syntax error while parsing value - {}", line,
                  column, what));
}

}  // namespace

Result<Json> parse(std::string_view text) {
  // nlohmann skips a byte-order mark and takes a NUL byte for the end of the
  // input; a strict reader takes neither.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return syntax_error(text, 0, "byte-order mark before the value");
  Json root;
  StrictSax sax(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return Err(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  // A NUL inside a string is refused above; one the parser stopped at ends a
  // value that the text does not end with.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return syntax_error(text, nul, "unexpected NUL byte; expected end of input");
  return root;
}

void release(Json& value) {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) release(item);
    Json::array_t().swap(items);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) release(*it);
    value = Json();
  }
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it)
    members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  // The keys come from one object, so none repeats: no search is needed.
  auto& out_members = out.get_ref<Json::object_t&>();
  out_members.reserve(members.size());
  for (auto& [k, v] : members) out_members.append(std::move(k), sorted(*v));
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string text = value.dump();
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string mismatch(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace qxr::json

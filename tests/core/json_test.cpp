/*
 * Tests for the JSON layer: strict parsing with exact error messages, the nesting limit, key order
 * in large objects, member moves inside growing objects, compact, pretty and byte-sorted output,
 * typed reads with their mismatch messages, a record reader built on required, optional, defaulted
 * and nested fields, and Error cause chains. Most tests are tables of cases run through one loop,
 * each with a message streamed on failure so the failing input is named.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qxr {
namespace {

// Every case must be refused; an empty error_contains matches any message, because find of an
// empty string returns 0, so those cases check only the refusal.
TEST(JsonParse, RejectsWhatAStrictReaderMust) {
  struct Case {
    std::string text;
    std::string error_contains;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"outer":{"k":true,"k":false}})", "duplicate field `k`"},
      {R"([{"x":1},{"y":2,"y":3}])", "duplicate field `y`"},
      {R"({"a":1} x)", ""},
      {R"({"a":1}{})", ""},
      {"1 2", ""},
      {"\"\xC3\x28\"", ""},      // ill-formed UTF-8 inside a string
      {"\"\xED\xA0\x80\"", ""},  // an encoded surrogate
      {"{\"a\":1,}", ""},
      {"// note\n1", ""},
      {"", ""},
      {"  ", ""},
      {"1e400", ""},
      {std::string("{\"a\":1}\0junk", 12),
       "line 1, column 8: syntax error while parsing value - unexpected NUL byte"},
      {std::string("[1]\n\0", 5), "line 2, column 1"},
      {std::string("{\"a\":\0 1}", 9), ""},
      {std::string("\"a\0\"", 4), "control character U+0000 (NUL) must be escaped"},
      {"\xEF\xBB\xBF{}", "line 1, column 1: syntax error while parsing value - byte-order mark"},
      {"\xEF\xBB\xBF", "byte-order mark"},
  };
  // ASSERT_FALSE stops the case before error() is read, so a text that wrongly parses never
  // reaches the message check.
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error_contains), std::string::npos)
        << c.text << " -> " << r.error().message();
  }
}

// The keys are deliberately out of alphabetical order, so getting back z, a, m shows the object
// keeps the order of the text rather than sorting.
TEST(JsonParse, AcceptsBlanksAroundTheValueAndKeepsOrder) {
  auto r = json::parse(" \t\r\n{\"z\":1,\"a\":{\"b\":[1,2,{\"c\":null}]},\"m\":\"x\"} \n\t ");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  // Comparing with nullptr checks that the deepest value is a JSON null.
  EXPECT_EQ((*r)["a"]["b"][2]["c"], nullptr);
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])"));
  // Each "a" here sits in its own object, one inside the other, so none repeats within one object.
  EXPECT_TRUE(json::parse(R"({"a":{"a":{"a":1}}})"));
}

// Text of `depth` arrays or objects nested in one another.
std::string nested(std::size_t depth, bool objects) {
  // Two arrays give "[[]]"; two objects give {"k":{"k":1}}. The reserve counts every opener and
  // closer plus the "1" of the object form.
  std::string open = objects ? "{\"k\":" : "[";
  std::string text;
  text.reserve(depth * (open.size() + 1) + 1);
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += objects ? "1" : "";
  text.append(depth, objects ? '}' : ']');
  return text;
}

// Both kinds are tried exactly at the limit and one past it, and far past it, to show a very deep
// text gets the same refusal as one just over.
TEST(JsonParse, RefusesNestingPastTheLimit) {
  struct Case {
    std::size_t depth;
    bool objects;
    bool ok;
  };
  const std::vector<Case> cases = {
      {json::kMaxDepth, false, true},
      {json::kMaxDepth, true, true},
      {json::kMaxDepth + 1, false, false},
      {json::kMaxDepth + 1, true, false},
      {100000, false, false},
      {100000, true, false},
  };
  for (const auto& c : cases) {
    auto r = json::parse(nested(c.depth, c.objects));
    EXPECT_EQ(bool(r), c.ok) << c.depth << (c.objects ? " objects" : " arrays");
    // The message is read only when refusal was expected and happened, so an unexpected success is
    // reported once by the check above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "nesting deeper than 128 levels");
    }
  }
  // The limit counts open containers, not values seen: siblings do not add up.
  std::string wide = "[" + nested(json::kMaxDepth - 1, false);
  for (int i = 0; i < 1000; ++i) wide += "," + nested(json::kMaxDepth - 1, true);
  EXPECT_TRUE(json::parse(wide + "]"));
  // Unclosed nesting past the limit is refused by the limit, whatever follows.
  auto open_only = json::parse(std::string(100000, '['));
  ASSERT_FALSE(open_only);
  EXPECT_EQ(open_only.error().message(), "nesting deeper than 128 levels");
}

TEST(JsonParse, LargeObjectsKeepOrderAndFindRepeats) {
  // 7919 shares no factor with 100000, so i times 7919 mod 100000 visits every number once and all
  // keys differ, e.g. i = 1 gives "k7919" and i = 2 gives "k15838"; the largest product, 99999
  // times 7919, is 791892081 and fits in an int.
  constexpr int kKeys = 100000;
  std::string text = "{";
  // Keys in an order that is neither sorted nor reversed.
  auto key = [](int i) { return "\"k" + std::to_string((i * 7919) % kKeys) + "\""; };
  for (int i = 0; i < kKeys; ++i) text += (i ? "," : "") + key(i) + ":" + std::to_string(i);
  auto r = json::parse(text + "}");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), std::size_t(kKeys));
  int i = 0;
  // Walking the members checks both that order follows the text and that each value equals its
  // position i.
  for (auto it = r->begin(); it != r->end(); ++it, ++i) {
    ASSERT_EQ("\"" + it.key() + "\"", key(i));
    ASSERT_EQ(*it, i);
  }
  struct Case {
    std::string repeat;
    std::string field;
  };
  // A repeat of the first key, of one in the middle and of the last one.
  const std::vector<Case> cases = {
      {key(0), "k0"},
      {key(kKeys / 2), "k" + std::to_string((kKeys / 2 * 7919) % kKeys)},
      {key(kKeys - 1), "k" + std::to_string(((kKeys - 1) * 7919) % kKeys)}};
  // text has no closing brace yet, so appending "," + key + ":0}" closes the object with one
  // repeated member; the middle key is 50000 * 7919 mod 100000 = 50000 and the last is 99999 *
  // 7919 mod 100000 = 92081.
  for (const auto& c : cases) {
    auto dup = json::parse(text + "," + c.repeat + ":0}");
    ASSERT_FALSE(dup) << c.repeat;
    EXPECT_EQ(dup.error().message(), "duplicate field `" + c.field + "`");
  }
  // An object past the linear search size, nested and followed by siblings.
  std::string inner = "{";
  // Keys run "39" down to "0" with values 0 up to 39, so the first key is "39" and key "0" holds
  // 39.
  for (int k = 0; k < 40; ++k)
    inner += (k ? ",\"" : "\"") + std::to_string(39 - k) + "\":" + std::to_string(k);
  // The sibling {"0":1} reuses a key of the big object and must not count as its duplicate.
  auto nested_ok = json::parse("[" + inner + "},{\"0\":1}]");
  ASSERT_TRUE(nested_ok) << nested_ok.error().message();
  EXPECT_EQ((*nested_ok)[0].begin().key(), "39");
  EXPECT_EQ((*nested_ok)[0]["0"], 39);
  // "20" already appears in inner, so adding it again before the close must be refused with that
  // name.
  auto nested_dup = json::parse("[" + inner + ",\"20\":0}]");
  ASSERT_FALSE(nested_dup);
  EXPECT_EQ(nested_dup.error().message(), "duplicate field `20`");
}

TEST(JsonValue, ObjectsMoveTheirMembersWhenTheyGrow) {
  // A copied member gets new storage for what it holds; a moved one keeps it.
  Json object = Json::object();
  Json deep = Json::array();
  // Starting from one empty array and wrapping it 64 times gives 65 levels of arrays.
  for (int i = 0; i < 64; ++i) deep = Json::array({std::move(deep)});
  const Json* first_inner = nullptr;
  for (int i = 0; i < 1000; ++i) {
    object[std::to_string(i)] = i == 0 ? deep : Json(i);
    // The address is taken right after member "0" is stored, before 999 more members make the
    // object grow.
    if (i == 0) first_inner = &object["0"][0];
  }
  // The first member's array was moved with its members, not rebuilt.
  EXPECT_EQ(first_inner, &object["0"][0]);
  // deep was copied into the object, not moved, so it still holds its value and must compare
  // equal.
  EXPECT_EQ(object["0"], deep);
  object.erase("0");
  // Erasing the first member keeps the order of the rest, so "1" becomes the first key.
  EXPECT_EQ(object.begin().key(), "1");
  EXPECT_EQ(object.size(), 999u);
  EXPECT_THROW(object.get_ref<Json::object_t&>().at("0"), std::out_of_range);
}

// Compact output has no blanks; pretty output indents by two spaces, puts ": " after keys and
// keeps empty containers as {} and []. The é bytes are written unescaped, and only the quotes gain
// backslashes.
TEST(JsonWrite, CompactAndPrettyForms) {
  Json v = Json::object();
  v["name"] = "r\xC3\xA9union \"q\"";
  v["size"] = 12;
  v["ok"] = true;
  v["none"] = nullptr;
  v["list"] = Json::array({1, 2.5, "x"});
  v["empty"] = Json::object();
  v["nothing"] = Json::array();
  EXPECT_EQ(json::compact(v),
            "{\"name\":\"r\xC3\xA9union \\\"q\\\"\",\"size\":12,\"ok\":true,\"none\":null,"
            "\"list\":[1,2.5,\"x\"],\"empty\":{},\"nothing\":[]}");
  EXPECT_EQ(json::pretty(v),
            "{\n"
            "  \"name\": \"r\xC3\xA9union \\\"q\\\"\",\n"
            "  \"size\": 12,\n"
            "  \"ok\": true,\n"
            "  \"none\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"nothing\": []\n"
            "}");
}

// By byte value "B" (0x42) < "_" (0x5F) < "a" (0x61) < "b" (0x62) < 0xC3, and the sort also
// reaches objects inside objects and inside arrays.
TEST(JsonWrite, SortedOrdersRunTimeMapsByBytes) {
  Json v = Json::object();
  v["b"] = 1;
  v["B"] = 2;
  v["a"] = Json{{"z", 1}, {"y", 2}};
  v["\xC3\xA9"] = 3;  // é sorts after every ASCII key
  v["_"] = Json::array({Json{{"k2", 1}, {"k1", 2}}});
  EXPECT_EQ(json::compact(json::sorted(v)),
            "{\"B\":2,\"_\":[{\"k1\":2,\"k2\":1}],\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xC3\xA9\":3}");
}

// The readers are captureless lambdas, so they convert to the plain function pointer in Case. A
// wrong kind of value gives "invalid type", a right kind out of range gives "invalid value"; "2.0"
// is a floating point and so a type error for u32 even though it is whole.
TEST(JsonGet, MismatchMessages) {
  struct Case {
    std::string value;
    std::string (*read)(const Json&);
    std::string message;
  };
  auto as_string = [](const Json& v) {
    auto r = json::get<std::string>(v);
    return r ? std::string("ok") : r.error().message();
  };
  auto as_u32 = [](const Json& v) {
    auto r = json::get<std::uint32_t>(v);
    return r ? "ok " + std::to_string(*r) : r.error().message();
  };
  auto as_i64 = [](const Json& v) {
    auto r = json::get<std::int64_t>(v);
    return r ? "ok " + std::to_string(*r) : r.error().message();
  };
  auto as_u64 = [](const Json& v) {
    auto r = json::get<std::uint64_t>(v);
    return r ? "ok " + std::to_string(*r) : r.error().message();
  };
  auto as_bool = [](const Json& v) {
    auto r = json::get<bool>(v);
    return r ? std::string("ok") : r.error().message();
  };
  auto as_list = [](const Json& v) {
    auto r = json::get<std::vector<std::string>>(v);
    return r ? "ok " + std::to_string(r->size()) : r.error().message();
  };
  const std::vector<Case> cases = {
      {"5", as_string, "invalid type: integer `5`, expected a string"},
      {"-5", as_string, "invalid type: integer `-5`, expected a string"},
      {"1.5", as_string, "invalid type: floating point `1.5`, expected a string"},
      {"null", as_string, "invalid type: null, expected a string"},
      {"true", as_string, "invalid type: boolean `true`, expected a string"},
      {"[]", as_string, "invalid type: sequence, expected a string"},
      {"{}", as_string, "invalid type: map, expected a string"},
      {"\"x\"", as_bool, "invalid type: string \"x\", expected a boolean"},
      {"4294967295", as_u32, "ok 4294967295"},
      {"4294967296", as_u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", as_u32, "invalid value: integer `-1`, expected u32"},
      {"2.0", as_u32, "invalid type: floating point `2.0`, expected u32"},
      {"0.5", as_u64, "invalid type: floating point `0.5`, expected u64"},
      {"-9223372036854775808", as_i64, "ok -9223372036854775808"},
      {"9223372036854775808", as_i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551615", as_u64, "ok 18446744073709551615"},
      {R"(["a","b"])", as_list, "ok 2"},
      {R"(["a",1])", as_list, "invalid type: integer `1`, expected a string"},
      {R"("a")", as_list, "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.value);
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(c.read(*v), c.message) << c.value;
  }

  // Values built in code hold their integers signed, whatever the sign.
  auto as_u8 = [](const Json& v) {
    auto r = json::get<std::uint8_t>(v);
    return r ? "ok " + std::to_string(*r) : r.error().message();
  };
  // Values built in code are held signed, so range checks for unsigned targets must still refuse
  // -1 for u32 and 300 for u8.
  const struct {
    std::int64_t value;
    std::string (*read)(const Json&);
    std::string message;
  } built[] = {
      {5, as_u32, "ok 5"},
      {0, as_u64, "ok 0"},
      {4294967295, as_u32, "ok 4294967295"},
      {4294967296, as_u32, "invalid value: integer `4294967296`, expected u32"},
      {255, as_u8, "ok 255"},
      {300, as_u8, "invalid value: integer `300`, expected u8"},
      {-1, as_u32, "invalid value: integer `-1`, expected u32"},
      {-7, as_i64, "ok -7"},
      {7, as_i64, "ok 7"},
  };
  for (const auto& c : built) {
    EXPECT_EQ(c.read(Json(c.value)), c.message) << c.value;
  }
}

struct Entry {
  std::string id;
  std::uint32_t attempts;
  std::optional<std::string> note;
  bool done;
  struct Inner {
    std::string key;
  } inner;
};

// The type name passed here and to nested() is the "expected" text when the value is not an
// object. A null optional gives no value, while a null for or_default is refused.
Result<Entry> read_entry(std::string_view text) {
  return json::parse_object(text, "struct Entry", [](const json::ObjectReader& r) {
    Entry e;
    e.id = r.req<std::string>("id");
    e.attempts = r.req<std::uint32_t>("attempts");
    e.note = r.opt<std::string>("note");
    e.done = r.or_default<bool>("done", false);
    e.inner = r.nested("inner", "struct Inner", [](const json::ObjectReader& n) {
      return Entry::Inner{n.req<std::string>("key")};
    });
    return e;
  });
}

TEST(JsonRecord, ReadsMembersAndNamesTheFault) {
  // The unknown member "extra" is ignored, absent "done" takes false, and the null "note" reads as
  // empty.
  auto ok = read_entry(R"({"id":"a","attempts":3,"note":null,"inner":{"key":"k"},"extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->id, "a");
  EXPECT_EQ(ok->attempts, 3u);
  EXPECT_FALSE(ok->note);
  EXPECT_FALSE(ok->done);
  EXPECT_EQ(ok->inner.key, "k");

  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"attempts":3,"inner":{"key":"k"}})", "missing field `id`"},
      {R"({"id":7,"attempts":3,"inner":{"key":"k"}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":null,"attempts":3,"inner":{"key":"k"}})", "invalid type: null, expected a string"},
      {R"({"id":"a","attempts":-1,"inner":{"key":"k"}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","attempts":1,"done":null,"inner":{"key":"k"}})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a","attempts":1,"inner":[]})", "invalid type: sequence, expected struct Inner"},
      {R"({"id":"a","attempts":1,"inner":{}})", "missing field `key`"},
      {R"([1,2])", "invalid type: sequence, expected struct Entry"},
      {R"("text")", "invalid type: string \"text\", expected struct Entry"},
      {R"({"id":"a","id":"b","attempts":1,"inner":{"key":"k"}})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto r = read_entry(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Anything after the value is refused before any member is read.
  EXPECT_FALSE(read_entry(R"({"id":"a","attempts":1,"inner":{"key":"k"}} [])"));
}

// wrap builds a new outer Error and leaves the one it wraps unchanged, so inner still has no cause
// after being wrapped twice.
TEST(Error, CauseChainOutermostFirst) {
  Error inner("No such file or directory (os error 2)");
  Error outer = inner.wrap("failed to open journal").wrap("retry failed");
  EXPECT_EQ(outer.message(), "retry failed");
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"retry failed", "failed to open journal",
                                                     "No such file or directory (os error 2)"}));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "failed to open journal");
  EXPECT_EQ(inner.cause(), nullptr);
}

}  // namespace
}  // namespace qxr

/*
 * Checks the URL parser against a shared JSON table of inputs, bases and expected components, then
 * against hand-written cases for accessors, international domain names and error texts. The
 * helpers protocol, port_text, host_text, search and hash rebuild the table's component strings
 * from Url accessors, and compare checks them against one row. load_table finds the table through
 * testdata_dir and turns a missing or unparsable file into a recorded test failure rather than a
 * crash. Each table test calls load_table first and returns at once when it yields nothing, since
 * the failure is already recorded.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace qxr::url {
namespace {

// The components as the shared URL test table names them.
std::string protocol(const Url& u) {
  // Scheme plus the colon the table expects; for example scheme "https" gives "https:".
  return std::string(u.scheme()) + ":";
}
std::string port_text(const Url& u) {
  return u.port() ? std::to_string(*u.port()) : "";
}
std::string host_text(const Url& u) {
  // The port is appended only when one exists: host "h" with port 5 gives "h:5", and host "h" with
  // no port gives just "h".
  std::string port = port_text(u);
  return std::string(u.host()) + (port.empty() ? "" : ":" + port);
}
std::string search(const Url& u) {
  auto q = u.query();
  return q && !q->empty() ? "?" + std::string(*q) : "";
}
std::string hash(const Url& u) {
  auto f = u.fragment();
  // Same rule as search: an absent or empty fragment gives "", and only a non-empty one gets the
  // leading "#".
  return f && !f->empty() ? "#" + std::string(*f) : "";
}

std::filesystem::path testdata_dir() {
  // Lookup order is QXR_TESTDATA_DIR as given, then QXR_BINARY_DIR/testdata, then a relative
  // "testdata" resolved against the working directory.
  if (const char* dir = std::getenv("QXR_TESTDATA_DIR")) return dir;
  if (const char* build = std::getenv("QXR_BINARY_DIR")) {
    return std::filesystem::path(build) / "testdata";
  }
  return "testdata";
}

// Reads the table, or fails the calling test with a message saying how to
// get it.
std::optional<Json> load_table(const char* name) {
  auto path = testdata_dir() / name;
  // Opened in binary mode so the bytes reach the JSON parser without any newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ADD_FAILURE records a nonfatal failure and lets this function go on to return nullopt, which
    // callers use to end their test early.
    ADD_FAILURE() << "URL test table missing: " << path << " (run `scripts/fetch-testdata "
                  << testdata_dir().string() << "` or set QXR_TESTDATA_DIR)";
    return std::nullopt;
  }
  std::stringstream text;
  // Copies the whole file into the string buffer in one step through rdbuf.
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed) {
    ADD_FAILURE() << path << ": " << parsed.error().message();
    return std::nullopt;
  }
  // Moving out of the result hands the parsed table to the caller instead of copying it.
  return std::move(parsed).value();
}

// Cases of the table this parser does not follow, with the reason.
const std::map<std::string, std::string>& skipped_cases() {
  // Empty, so every table row is checked; a key must match a row's input string exactly, and its
  // value is the reason printed when that row is skipped.
  static const std::map<std::string, std::string> skips = {};
  return skips;
}

// Compares one successful parse with the row of the table; returns the
// differences, empty when none.
std::string compare(const Url& u, const Json& row) {
  std::string diff;
  // A key the row lacks is not tested at all. Each mismatch is appended instead of stopping, so
  // one failure message lists every differing component.
  auto check = [&](const char* key, const std::string& actual) {
    if (!row.contains(key)) return;
    const std::string expected = row[key].get<std::string>();
    if (actual != expected) {
      diff += std::string(" ") + key + ": got \"" + actual + "\", want \"" + expected + "\";";
    }
  };
  check("href", u.href());
  check("protocol", protocol(u));
  check("username", std::string(u.username()));
  check("password", std::string(u.password()));
  check("host", host_text(u));
  check("hostname", std::string(u.host()));
  check("port", port_text(u));
  check("pathname", std::string(u.path()));
  check("search", search(u));
  check("hash", hash(u));
  return diff;
}

// Each object row is handled in turn: parse the base if it is a string, parse the input against
// it, then check either the expected failure or every listed component.
TEST(UrlTable, EveryCaseParsesAsTheSharedTableSays) {
  auto table = load_table("urltestdata.json");
  if (!table) return;
  int checked = 0;
  for (const Json& row : *table) {
    if (!row.is_object()) continue;  // comments
    const std::string input = row["input"].get<std::string>();
    // value("failure", false) treats a row without the key as an expected success.
    const bool failure = row.value("failure", false);
    auto skip = skipped_cases().find(input);
    if (skip != skipped_cases().end()) {
      std::cout << "skipped " << json::compact(row["input"]) << ": " << skip->second << "\n";
      continue;
    }
    // Counted only after the skip check, so skipped rows do not help reach the minimum required at
    // the end.
    ++checked;
    const std::string where =
        "input " + json::compact(row["input"]) + " base " + json::compact(row["base"]) + ":";

    // Stays empty when the row's base is null or missing, and the input is then parsed with no
    // base.
    std::optional<Url> base;
    if (row["base"].is_string()) {
      auto parsed_base = parse(row["base"].get<std::string>());
      if (!parsed_base) {
        // A base that does not parse is only correct for a row expecting failure; the input itself
        // is then not parsed.
        EXPECT_TRUE(failure) << where << " base fails: " << parsed_base.error().message();
        continue;
      }
      base = *parsed_base;
    }
    auto result = parse(input, base ? &*base : nullptr);
    if (failure) {
      // gtest evaluates the streamed message only when the expectation fails, so result->href() is
      // read only when result actually holds a URL.
      EXPECT_FALSE(result.ok()) << where << " parses as " << result->href();
      if (!result) {
        // A refusal must also carry a non-empty reason text.
        EXPECT_FALSE(result.error().message().empty()) << where;
      }
    } else if (!result) {
      ADD_FAILURE() << where << " fails: " << result.error().message();
    } else {
      std::string diff = compare(*result, row);
      EXPECT_TRUE(diff.empty()) << where << diff;
    }

    // A base of "about:blank" stands for no base: every input that is not
    // a bare fragment must give the same outcome without one.
    const bool fragment_of_base = result && result->href().rfind("about:blank#", 0) == 0;
    // rfind(prefix, 0) == 0 is a starts-with test; an input such as "#x" resolves to
    // "about:blank#x", which only exists relative to the base, so such rows are left out of this
    // comparison.
    if (row["base"] == "about:blank" && !fragment_of_base) {
      auto alone = parse(input);
      EXPECT_EQ(alone.ok(), result.ok()) << where << " without a base";
      if (alone && result) {
        EXPECT_EQ(alone->href(), result->href()) << where << " without a base";
      }
    }
  }
  // Guards against a truncated or wrong table passing quietly by demanding more than 600 checked
  // rows.
  EXPECT_GT(checked, 600);
}

// Parsing the serialisation of a parsed URL gives the same serialisation.
TEST(UrlTable, ReparsingHrefGivesTheSameHref) {
  // Only rows expected to succeed, with a string base that itself parses, take part. The href is
  // then reparsed with no base, so it must already be absolute.
  auto table = load_table("urltestdata.json");
  if (!table) return;
  for (const Json& row : *table) {
    if (!row.is_object() || row.value("failure", false) || !row["base"].is_string()) continue;
    auto base = parse(row["base"].get<std::string>());
    if (!base) continue;
    auto first = parse(row["input"].get<std::string>(), &*base);
    if (!first) continue;
    auto again = parse(first->href());
    // ASSERT stops at the first href that does not reparse, because again->href() below would
    // otherwise be read from an error.
    ASSERT_TRUE(again.ok()) << first->href() << ": " << again.error().message();
    EXPECT_EQ(again->href(), first->href());
  }
}

TEST(UrlComponents, AccessorsReportKindsPortsAndOptionalParts) {
  struct Case {
    const char* input;
    HostKind kind;
    // port is the explicit port and is absent when it equals the scheme default, as the :443 row
    // shows. port_or_default fills in that default and stays absent where the rows give none, as
    // for file and sc.
    std::optional<std::uint16_t> port, port_or_default;
    bool opaque;
    std::optional<std::string_view> query, fragment;
  };
  const Case cases[] = {
      {"https://example.com/", HostKind::Domain, {}, 443, false, {}, {}},
      {"https://example.com:443/", HostKind::Domain, {}, 443, false, {}, {}},
      {"http://10.0.0.1:8080/?", HostKind::Ipv4, 8080, 8080, false, "", {}},
      {"ws://[::1]/#", HostKind::Ipv6, {}, 80, false, {}, ""},
      {"ftp://h:21/?a#b", HostKind::Domain, {}, 21, false, "a", "b"},
      {"file:///tmp/x", HostKind::Empty, {}, {}, false, {}, {}},
      {"sc://h:5/", HostKind::Opaque, 5, 5, false, {}, {}},
      {"sc:/p", HostKind::None, {}, {}, false, {}, {}},
      {"mailto:a@b?s#f", HostKind::None, {}, {}, true, "s", "f"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    // ASSERT ends the test on a parse failure, since every accessor below dereferences u.
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.error().message();
    EXPECT_EQ(u->host_kind(), c.kind) << c.input;
    EXPECT_EQ(u->port(), c.port) << c.input;
    EXPECT_EQ(u->port_or_default(), c.port_or_default) << c.input;
    EXPECT_EQ(u->has_opaque_path(), c.opaque) << c.input;
    EXPECT_EQ(u->query(), c.query) << c.input;
    EXPECT_EQ(u->fragment(), c.fragment) << c.input;
  }
}

// Domains where UTS #46 as URLs apply it (no hyphen or length checks, no
// IDNA2008 symbol ban) accepts what a plain IDNA2008 lookup refuses, and the
// checks that must still hold.
TEST(UrlHosts, InternationalDomainsFollowUts46WithoutHyphenChecks) {
  struct Case {
    const char* host;
    const char* ascii;  // null: must fail
  };
  // Rows with a null ascii must be refused. Every other row must parse, with host() equal to
  // ascii, the lowercase xn-- form that the parser stores.
  const Case cases[] = {
      {"\xc3\x9c"
       "BER.com",
       "xn--ber-goa.com"},
      {"fa\xc3\x9f.de", "xn--fa-hia.de"},
      {"\xe2\x98\x83.com", "xn--n3h.com"},
      {"\xe2\x98\x83-\xe2\x8c\x98.com", "xn----dqo34k.com"},
      {"\xf0\x9f\x92\xa9.la", "xn--ls8h.la"},
      {"xn--ls8h.la", "xn--ls8h.la"},
      {"XN--N3H.com", "xn--n3h.com"},
      {"-\xc3\xbc-.com", "xn-----xka.com"},
      {"-\xc3\xbc.com", "xn----eha.com"},
      {"ab--\xc3\xbc.com", "xn--ab---3ra.com"},
      {"-a.b-.\xc3\xbc.com", "-a.b-.xn--tda.com"},
      {"ab--c.com", "ab--c.com"},
      {"!\xc5\x95.com", "xn--!-hma.com"},  // ASCII beyond letters, digits and hyphens
      {"xn--!-hma.com", "xn--!-hma.com"},
      // Labels longer than DNS allows.
      {"1234567890\xc3\xa4"
       "1234567890123456789012345678901234567890123456.com",
       "xn--12345678901234567890123456789012345678901234567890123456-fxe.com"},
      {"xn--12345678901234567890123456789012345678901234567890123456-fxe.com",
       "xn--12345678901234567890123456789012345678901234567890123456-fxe.com"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"},
      {"\xef\xbc\xa1\xe3\x80\x82"
       "com",
       "a.com"},  // fullwidth A, ideographic full stop
      {"\xcc\x81"
       "a.com",
       nullptr},  // leading combining mark
      {"\xcc\x81-.com", nullptr},
      {"a\xe2\x80\x8d"
       "b.com",
       nullptr},                      // joiner out of context
      {"\xef\xb7\x90.com", nullptr},  // noncharacter
      {"xn--a.com", nullptr},
      {"xn--n3h-.com", nullptr},  // decodes to ASCII only
      {"xn--.com", nullptr},
      // A forbidden code point in a non-ASCII label, percent-encoded or not.
      {"\xc3\x9f%00.quorvella.ai", nullptr},
      {"\xc3\x9f%00", nullptr},
      {"\xe2\x98\x83%00x.com", nullptr},
      {"xn--zca%00.quorvella.ai", nullptr},
      {"\xc3\xbc%20.com", nullptr},
      {"\xc3\xbc%25.com", nullptr},
      {"\xc3\xbc%7F.com", nullptr},
      {"\xc3\xbc%2F.com", nullptr},
      {"\xef\xbc\x8f\xc3\xbc.com", nullptr},  // fullwidth solidus maps to "/"
  };
  for (const auto& c : cases) {
    auto u = parse(std::string("https://") + c.host + "/");
    if (c.ascii == nullptr) {
      // The streamed href is evaluated only when the expectation fails, that is, when the host was
      // wrongly accepted.
      EXPECT_FALSE(u.ok()) << c.host << " parses as " << u->href();
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.host << ": " << u.error().message();
    EXPECT_EQ(u->host(), c.ascii) << c.host;
  }
}

TEST(UrlErrors, FailureTextsNameTheReason) {
  struct Case {
    const char* input;
    const char* base;
    const char* reason;
  };
  // A vector rather than an array, so the two long-host cases built at run time can be appended
  // below.
  std::vector<Case> cases = {
      {"/a", nullptr, "relative URL without a base"},
      {"a", "mailto:x", "relative URL"},
      {"http://exa mple.com/", nullptr, "invalid host"},
      {"http://", nullptr, "invalid host"},
      {"http://h:65536/", nullptr, "invalid port number"},
      {"http://h:8x/", nullptr, "invalid port number"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://0x100000000/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://\xef\xb7\x90zyx.com/", nullptr, "invalid international domain name"},
      {"http://xn--a.com/", nullptr, "invalid international domain name"},
      {"https://\xc3\x9f%00.quorvella.ai/", nullptr, "invalid host: forbidden code point"},
      {"https://\xc3\x9f\x01.quorvella.ai/", nullptr, "invalid host: forbidden code point"},
  };
  std::string long_label;
  // Each iteration adds three bytes, so 50000 iterations give a single label of 150000 bytes.
  for (int i = 0; i < 50000; ++i) long_label += "a\xc3\xa9";
  const std::string long_host = "http://" + long_label + "/";
  // An xn-- label with 100000 characters after the prefix.
  const std::string long_alabel = "http://xn--" + std::string(100000, 'a') + "/";
  // c_str() points into long_host and long_alabel, which outlive the loop below, so the stored
  // pointers stay valid.
  cases.push_back({long_host.c_str(), nullptr, "invalid international domain name"});
  cases.push_back({long_alabel.c_str(), nullptr, "invalid international domain name"});
  for (const auto& c : cases) {
    std::optional<Url> base;
    // Dereferenced without a check, so every base listed must parse; "mailto:x" is the only base
    // used.
    if (c.base) base = *parse(c.base);
    auto u = parse(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(u.ok()) << c.input << " parses as " << u->href();
    // rfind(reason, 0) == 0 makes reason a required prefix. The message may add detail after it,
    // so "invalid host: forbidden code point" also passes for the "invalid host" rows.
    EXPECT_EQ(u.error().message().rfind(c.reason, 0), 0u)
        << c.input << ": \"" << u.error().message() << "\"";
  }
}

}  // namespace
}  // namespace qxr::url

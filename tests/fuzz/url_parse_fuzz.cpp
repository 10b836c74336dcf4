// url::parse on arbitrary bytes: alone, against fixed bases, and against a
// base taken from the input. Each URL that parses must serialise to an href
// that parses again to the same href, and its components must be the pieces
// of that href.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.h"

namespace {

using qxr::url::Url;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  %.*s\n  %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// The href as the components say it should read.
std::string rebuild(const Url& u) {
  std::string s = std::string(u.scheme()) + ":";
  if (u.has_host()) {
    s += "//";
    if (!u.username().empty() || !u.password().empty()) {
      s += u.username();
      if (!u.password().empty()) s += ":" + std::string(u.password());
      s += "@";
    }
    s += u.host();
    if (u.port()) s += ":" + std::to_string(*u.port());
  } else if (!u.has_opaque_path() && u.path().substr(0, 2) == "//") {
    s += "/.";
  }
  s += u.path();
  if (auto q = u.query()) s += "?" + std::string(*q);
  if (auto f = u.fragment()) s += "#" + std::string(*f);
  return s;
}

void check(const qxr::Result<Url>& parsed) {
  if (!parsed) {
    if (parsed.error().message().empty()) fail("failure without a reason", "", "");
    return;
  }
  const Url& u = *parsed;
  if (rebuild(u) != u.href()) fail("components do not make up the href", u.href(), rebuild(u));
  if (u.is_special() && !u.has_opaque_path() && u.path().empty()) {
    fail("special URL with an empty path", u.href(), "");
  }
  auto again = qxr::url::parse(u.href());
  if (!again) fail("href does not parse again", u.href(), again.error().message());
  if (again->href() != u.href()) fail("href changes when parsed again", u.href(), again->href());
}

const Url& fixed_base(int i) {
  static const Url bases[] = {
      *qxr::url::parse("http://user:pw@example.org:8080/foo/bar?q#f"),
      *qxr::url::parse("file:///C:/dir/file"),
      *qxr::url::parse("sc://host/a/b?q"),
      *qxr::url::parse("sc:/a/b"),
      *qxr::url::parse("mailto:x@y?s"),
  };
  return bases[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(qxr::url::parse(input));
  for (int i = 0; i < 5; ++i) check(qxr::url::parse(input, &fixed_base(i)));
  // "BASE\xff\xffINPUT" parses INPUT against BASE.
  auto split = input.find("\xff\xff");
  if (split != std::string_view::npos) {
    auto base = qxr::url::parse(input.substr(0, split));
    if (base) check(qxr::url::parse(input.substr(split + 2), &*base));
  }
  return 0;
}

// URL patterns as the plug-in scopes write them: "https://*.example.com",
// "http://localhost:*", "mailto:*". A pattern names each part of a URL
// (scheme, user, password, host, port, path, query, fragment) as text in
// which "*" stands for any run of characters and "\" takes the next
// character literally. A part the pattern leaves out matches anything,
// except the port: a pattern that names a host without a port matches only
// the scheme's default port. Named groups, regular-expression groups and
// "{...}" are not supported: such a pattern does not compile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/url.h"

namespace qxr::shell::plugins {

class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);
  bool matches(const url::Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string protocol_ = "*", username_ = "*", password_ = "*", hostname_ = "*", port_ = "*",
              pathname_ = "*", search_ = "*", hash_ = "*";
};

// The allow and deny patterns of a plug-in's scope values, each value a
// text or an object whose key "url" holds the text. Values that are neither,
// or that do not compile, are left out.
struct UrlScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
  void add_allowed(const Json& value);
  void add_denied(const Json& value);
  // Allowed by some allow pattern and by no deny pattern.
  bool permits(const url::Url& url) const;
};

}  // namespace qxr::shell::plugins

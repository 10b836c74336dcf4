/*
 * Compiles URL-pattern text into one glob per URL part and matches parsed URLs against those
 * globs. `parse` splits the scheme, optional authority (user info, host, port), path, query and
 * fragment by hand. It lowercases the scheme and host, folds the scheme's default port to empty,
 * and refuses group syntax the glob cannot express. `matches` requires every part's glob to accept
 * the URL's corresponding part, with the port compared as an exact string unless it is "*".
 * UrlScope gathers compiled patterns from JSON values.
 */
#include "shell/plugins/url_pattern.h"

#include <algorithm>
#include <cctype>

namespace qxr::shell::plugins {
namespace {

// Lowercases byte by byte; the unsigned char cast keeps tolower's argument in range for bytes
// above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether `text` matches the glob `pattern` ("*" any run, "\" escapes).
bool glob(std::string_view pattern, std::string_view text) {
  // This is a greedy match that backtracks to the last star. For pattern "a*c" and text "abbc",
  // the star records p=2, t=1. 'c' fails against each 'b', and each time the star swallows one
  // more character, until 'c' meets 'c' and p reaches the end.
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      std::size_t q = p;
      // A backslash makes the next character literal. A backslash at the very end of the pattern
      // matches a literal backslash.
      if (pattern[q] == '\\' && q + 1 < pattern.size()) ++q;
      if (pattern[q] == text[t]) {
        p = q + 1;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Pattern syntax this matcher does not implement.
bool unsupported(std::string_view part) {
  // Escaped characters are skipped, so "\(" is accepted as a literal parenthesis.
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == ':') return true;
  }
  return false;
}

std::string default_port(std::string_view scheme) {
  // Unknown schemes have no default, so their port is kept as written.
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  UrlPattern out;
  out.text_ = std::string(pattern);
  auto fail = [&](const char* why) {
    return Err("invalid URL pattern " + std::string(pattern) + ": " + why);
  };
  auto colon = pattern.find(':');
  // A colon at index 0 also counts as having no scheme.
  if (colon == std::string_view::npos || colon == 0) return fail("no scheme");
  out.protocol_ = lower(pattern.substr(0, colon));
  std::string_view rest = pattern.substr(colon + 1);
  if (!rest.starts_with("//")) {
    // A URL without an authority ("mailto:*"): the rest is its path.
    out.hostname_ = "";
    out.port_ = "";
    auto q = rest.find_first_of("?#");
    out.pathname_ = std::string(rest.substr(0, q));
    rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  } else {
    rest = rest.substr(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // rfind means the last '@' separates the user info from the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = user.find(':');
      out.username_ = std::string(user.substr(0, c));
      // Without a colon in the user info, the password is "*", so "alice@host" matches any
      // password.
      out.password_ = c == std::string_view::npos ? "*" : std::string(user.substr(c + 1));
    }
    std::string_view host = authority, port;
    bool has_port = false;
    // Brackets stay in the hostname, and a port is read only from the text after "]:".
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return fail("unclosed IPv6 address");
      if (close + 1 < host.size()) {
        if (host[close + 1] != ':') return fail("text after the IPv6 address");
        port = host.substr(close + 2);
        has_port = true;
      }
      host = host.substr(0, close + 1);
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
      has_port = true;
    }
    if (host.empty()) return fail("no host");
    out.hostname_ = lower(host);
    out.port_ = has_port ? std::string(port) : "";
    if (out.port_ == default_port(out.protocol_)) out.port_ = "";
    // An empty port passes this check, because all_of is true on an empty range.
    if (out.port_ != "*" && !std::all_of(out.port_.begin(), out.port_.end(),
                                         [](unsigned char c) { return std::isdigit(c); }))
      return fail("invalid port");
    if (rest.starts_with('/')) {
      auto q = rest.find_first_of("?#");
      out.pathname_ = std::string(rest.substr(0, q));
      rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    } else if (!rest.empty()) {
      out.pathname_ = "/";
    }
  }
  if (rest.starts_with('?')) {
    auto h = rest.find('#');
    // For "?a=1#x", h is 4 and substr(1, 3) gives "a=1"; with no '#', npos keeps the whole query.
    out.search_ = std::string(rest.substr(1, h == std::string_view::npos ? h : h - 1));
    rest = h == std::string_view::npos ? std::string_view() : rest.substr(h);
  }
  if (rest.starts_with('#')) out.hash_ = std::string(rest.substr(1));
  bool ipv6 = out.hostname_.starts_with('[');
  // An IPv6 hostname is exempt, because its colons would otherwise read as group syntax.
  for (const std::string* part : {&out.protocol_, &out.username_, &out.password_, &out.hostname_,
                                  &out.pathname_, &out.search_, &out.hash_})
    if ((part != &out.hostname_ || !ipv6) && unsupported(*part))
      return fail("groups are not supported");
  return out;
}

bool UrlPattern::matches(const url::Url& url) const {
  // A URL without a port yields "", which matches only a pattern whose port is "" or "*".
  std::string port = url.port() ? std::to_string(*url.port()) : "";
  return glob(protocol_, url.scheme()) && glob(username_, url.username()) &&
         glob(password_, url.password()) && glob(hostname_, url.host()) &&
         (port_ == "*" || port_ == port) && glob(pathname_, url.path()) &&
         glob(search_, url.query().value_or("")) && glob(hash_, url.fragment().value_or(""));
}

namespace {
// Objects without "url", non-string values and patterns that fail to compile are dropped silently.
void add_pattern(std::vector<UrlPattern>& to, const Json& value) {
  const Json* text = &value;
  if (value.is_object()) {
    auto it = value.find("url");
    if (it == value.end()) return;
    text = &*it;
  }
  if (!text->is_string()) return;
  if (auto p = UrlPattern::parse(text->get<std::string>())) to.push_back(std::move(p).value());
}
}  // namespace

void UrlScope::add_allowed(const Json& value) {
  add_pattern(allow, value);
}
void UrlScope::add_denied(const Json& value) {
  add_pattern(deny, value);
}

bool UrlScope::permits(const url::Url& url) const {
  auto hit = [&](const UrlPattern& p) { return p.matches(url); };
  // An empty allow list permits nothing; any deny match overrides an allow match.
  return std::any_of(allow.begin(), allow.end(), hit) &&
         std::none_of(deny.begin(), deny.end(), hit);
}

}  // namespace qxr::shell::plugins

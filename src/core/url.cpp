/*
 * Parses URLs with a state machine over cleaned input, reading one byte per step. The states fill
 * a Record, a URL split into owned components with the path as a list of segments; only at the end
 * does to_url serialise it into one href string and note each component's offsets, which the Url
 * accessors then return as views. A base URL is taken back apart by from_url so relative
 * references can copy its components. Host text goes to parse_host, and every component is written
 * through percent_encode_byte with the encode set that fits it.
 */
#include "core/url.h"

#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/url_host.h"

namespace qxr::url {
namespace {

using detail::percent_encode_byte;

// Returned by `at` outside the input; every state treats it as the end of input.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The percent-encode sets, each a superset of the one before it.
bool in_c0_set(unsigned char c) {
  // Non-ASCII UTF-8 bytes are all above 0x7E, so every set encodes them.
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// The default port of a special scheme, 0 for "file", -1 for other schemes.
int special_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // special() tests for a value of at least 0, so "file" is special although it has no default
  // port.
  if (scheme == "file") return 0;
  return -1;
}

bool is_windows_drive_letter(std::string_view s) {
  // '|' counts as a drive letter here; the Path state rewrites it to ':' when it becomes the first
  // segment of a file path.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A leading drive letter counts only when what follows ends the segment: "c:/x" and "c:" qualify,
// "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
bool is_single_dot(std::string_view s) {
  // ieq makes "%2E" match as well as "%2e".
  return s == "." || ieq(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Input as the parser reads it: valid UTF-8, without leading and trailing
// C0 controls and spaces, and without tabs and line breaks.
std::string clean_input(std::string_view raw) {
  // Ill-formed UTF-8 is replaced first, so the later byte tests see only valid UTF-8.
  std::string s = text::lossy_utf8(raw);
  // Bytes up to 0x20 are the C0 controls and the space, trimmed from both ends.
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// A URL being built, component by component.
struct Record {
  std::string scheme;
  std::string username, password;
  // None writes no "//" at all; Empty writes "//" with nothing after it.
  HostKind host_kind = HostKind::None;
  std::string host;
  // Holds a port only when it differs from the scheme's default.
  std::optional<std::uint16_t> port;
  // When set, opaque_path holds the path and `path` stays empty; otherwise to_url joins the
  // segments, each after a '/'.
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query, fragment;

  bool special() const { return special_port(scheme) >= 0; }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }
};

class Parser {
 public:
  // Parser is Url's friend, so these reach Url's private offsets and fields.
  static Record from_url(const Url& u);
  static Url to_url(const Record& r);
  static Result<Url> parse(std::string_view raw, const Url* base_url);
};

Record Parser::from_url(const Url& u) {
  Record r;
  r.scheme = std::string(u.scheme());
  r.username = std::string(u.username());
  r.password = std::string(u.password());
  r.host_kind = u.host_kind_;
  r.host = std::string(u.host());
  r.port = u.port_;
  r.opaque = u.opaque_path_;
  std::string_view path = u.path();
  if (r.opaque) {
    r.opaque_path = std::string(path);
  } else if (!path.empty()) {
    // The serialised path starts with '/', dropped before splitting; each further '/' separates
    // segments, so "/a//b/" gives "a", "", "b" and "".
    path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
      std::size_t slash = path.find('/', start);
      r.path.emplace_back(path.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (auto q = u.query()) r.query = std::string(*q);
  if (auto f = u.fragment()) r.fragment = std::string(*f);
  return r;
}

Url Parser::to_url(const Record& r) {
  Url u;
  std::string& h = u.href_;
  // The current end of href is the offset of whatever is appended next.
  auto here = [&] { return static_cast<std::uint32_t>(h.size()); };
  h = r.scheme;
  u.scheme_end_ = here();
  h.push_back(':');
  if (r.host_kind != HostKind::None) {
    h += "//";
    u.username_begin_ = here();
    h += r.username;
    // With no password, its begin and end both sit at the username's end, giving an empty view.
    u.username_end_ = u.password_begin_ = u.password_end_ = here();
    if (!r.password.empty()) {
      h.push_back(':');
      u.password_begin_ = here();
      h += r.password;
      u.password_end_ = here();
    }
    // '@' is written only when there are credentials.
    if (!r.username.empty() || !r.password.empty()) h.push_back('@');
    u.host_begin_ = here();
    h += r.host;
    u.host_end_ = here();
    if (r.port) {
      h.push_back(':');
      h += std::to_string(*r.port);
    }
  } else {
    // Without a host, the username, password and host ranges are empty and sit just after the
    // scheme's ':'.
    u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = here();
    u.host_begin_ = u.host_end_ = here();
    // Keeps "//" at the start of a host-less path from reading as a host.
    if (!r.opaque && r.path.size() > 1 && r.path[0].empty()) h += "/.";
  }
  // path_begin_ lies after any "/." prefix, so path() returns "//x" and not "/.//x".
  u.path_begin_ = here();
  if (r.opaque) {
    h += r.opaque_path;
  } else {
    for (const auto& segment : r.path) {
      h.push_back('/');
      h += segment;
    }
  }
  u.path_end_ = here();
  if (r.query) {
    h.push_back('?');
    // The query's end is not stored: Url::query() takes it from fragment_begin_ or the end of
    // href.
    u.query_begin_ = here();
    h += *r.query;
  }
  if (r.fragment) {
    h.push_back('#');
    u.fragment_begin_ = here();
    h += *r.fragment;
  }
  u.host_kind_ = r.host_kind;
  u.port_ = r.port;
  u.opaque_path_ = r.opaque;
  return u;
}

Result<Url> Parser::parse(std::string_view raw, const Url* base_url) {
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // The input is cleaned once; `n` is signed so that `p` may step back to -1.
  const std::string in = clean_input(raw);
  const long n = static_cast<long>(in.size());
  std::optional<Record> base_record;
  // The base is taken apart into a Record so states can copy its segments and authority.
  if (base_url != nullptr) base_record = from_url(*base_url);
  const Record* base = base_record ? &*base_record : nullptr;

  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  long p = 0;
  // `at` yields each byte as 0 to 255, or kEof outside the input; the loop visits p == n once, so
  // every run ends with a state seeing kEof.
  auto at = [&](long i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining = [&]() -> std::string_view {
    return p + 1 < n ? std::string_view(in).substr(static_cast<std::size_t>(p + 1))
                     : std::string_view();
  };
  auto from_pointer = [&]() -> std::string_view {
    return p < n ? std::string_view(in).substr(static_cast<std::size_t>(p)) : std::string_view();
  };
  // A failed host parse is returned as the error; otherwise the kind and text are stored.
  auto set_host = [&](Result<detail::ParsedHost> host) -> Status {
    if (!host) return std::move(host).error();
    url.host_kind = host->kind;
    url.host = std::move(host->text);
    return {};
  };
  auto copy_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host_kind = base->host_kind;
    url.host = base->host;
    url.port = base->port;
  };

  // Each step either consumes the byte or steps p back with --p, so that after the loop's ++p the
  // next state reads the same byte again.
  for (;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // A first byte that is not a letter means there is no scheme; NoScheme reads it again.
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // After the loop's ++p, reading restarts at 0, so "a b", or "abc" reaching the end
          // without ':', is parsed again as a relative reference.
          p = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        // Against an opaque base only a fragment reference such as "#x" can resolve; anything else
        // fails.
        if (base == nullptr || (base->opaque && c != '#')) {
          return Err(base == nullptr ? "relative URL without a base"
                                     : "relative URL against a base with an opaque path");
        }
        // The base's scheme, opaque path and query are kept and an empty fragment starts; no host
        // is copied.
        if (base->opaque && c == '#') {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // "//" starts a new authority; anything else resolves against the base.
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority();
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // For special schemes a backslash counts as a slash, so "/\h" and "//h" both start an
        // authority.
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's authority and replaces its whole path.
          copy_authority();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A later '@' shows that the earlier one belonged to the credentials, so it is put back
          // as "%40": "a@b@h" gives the username "a%40b". The first ':' splits username from
          // password.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            auto b = static_cast<unsigned char>(ch);
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url.password : url.username, b,
                                in_userinfo_set(b));
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Err("invalid host: missing after credentials");
          // p goes back over the buffer and the current byte, so Host reads the text after the
          // last '@' from its start: with "h:80/" it sees "h:80" again.
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // A ':' inside "[...]" belongs to an IPv6 address; outside it ends the host and starts the
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Err("invalid host: missing");
          QXR_TRY_STATUS(set_host(detail::parse_host(buffer, url.special())));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return Err("invalid host: missing");
          if (buffer.empty()) {
            url.host_kind = HostKind::Empty;
            url.host.clear();
          } else {
            QXR_TRY_STATUS(set_host(detail::parse_host(buffer, url.special())));
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            long value = 0;
            for (char d : buffer) {
              value = value * 10 + (d - '0');
              if (value > 65535) return Err("invalid port number: out of range");
            }
            if (value == special_port(url.scheme)) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other byte fails, as in "h:8a".
          return Err("invalid port number");
        }
        break;

      case State::File:
        url.scheme = "file";
        // A file URL's host is at least Empty, so "//" is always written.
        url.host_kind = HostKind::Empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: it becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind = HostKind::Empty;
            url.host.clear();
            state = State::PathStart;
          } else {
            QXR_TRY_STATUS(set_host(detail::parse_host(buffer, true)));
            // "localhost" is stored as the empty host.
            if (url.host == "localhost") {
              url.host_kind = HostKind::Empty;
              url.host.clear();
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        // Special URLs always get a path, at least "/": a leading slash or backslash is consumed
        // and anything else starts the first segment. A non-special URL ending right after its
        // host gets no path.
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (url.special() && c == '\\');
          // A segment ends at a slash, '?', '#' or the end. ".." drops the last segment and "."
          // drops itself, each in plain or %2e form; at the end of the path an empty segment is
          // added to keep the trailing slash, so "/a/b/.." gives "/a/".
          if (is_double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // A drive letter as the first segment of a file path is normalized: "C|" becomes "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Segments are encoded as they are read; '%' is not in the path set, so a typed "%2e"
          // reaches the dot checks unchanged.
          percent_encode_byte(buffer, static_cast<unsigned char>(c),
                              in_path_set(static_cast<unsigned char>(c)));
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Only controls and non-ASCII bytes are encoded: "mailto:a b" keeps its space.
          percent_encode_byte(url.opaque_path, static_cast<unsigned char>(c),
                              in_c0_set(static_cast<unsigned char>(c)));
        }
        break;

      case State::Query:
        // The query is gathered raw and encoded at its end, with the apostrophe added to the set
        // for special schemes.
        if (c == kEof || c == '#') {
          bool special = url.special();
          for (char ch : buffer) {
            auto b = static_cast<unsigned char>(ch);
            percent_encode_byte(*url.query, b, special ? in_special_query_set(b) : in_query_set(b));
          }
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          // Every byte after the first '#' belongs to the fragment, including further '#'.
          percent_encode_byte(*url.fragment, static_cast<unsigned char>(c),
                              in_fragment_set(static_cast<unsigned char>(c)));
        }
        break;
    }
    // A state that steps back at p == n runs once more before the loop ends.
    if (p >= n) break;
  }
  return to_url(url);
}

// Each accessor returns a view into href_, valid only while this Url exists unchanged.
std::string_view Url::scheme() const {
  return std::string_view(href_).substr(0, scheme_end_);
}

std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}

std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}

std::string_view Url::host() const {
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  // A default is returned only when positive, so "file" and non-special schemes without a port
  // give nullopt.
  int port = special_port(scheme());
  if (port > 0) return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

std::string_view Url::path() const {
  return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_begin_) return std::nullopt;
  // The query ends one byte before fragment_begin_, at the '#'.
  std::size_t end = fragment_begin_ ? *fragment_begin_ - 1 : href_.size();
  return std::string_view(href_).substr(*query_begin_, end - *query_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_begin_) return std::nullopt;
  return std::string_view(href_).substr(*fragment_begin_);
}

bool Url::is_special() const {
  return special_port(scheme()) >= 0;
}

Result<Url> parse(std::string_view input, const Url* base) {
  return Parser::parse(input, base);
}

}  // namespace qxr::url

#include "telemetry/dsn.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qxr::report {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<Dsn> Dsn::parse(std::string_view text) {
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Err("no valid url provided");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return Err("unsupported scheme");
  std::string_view rest = text.substr(scheme_end + 3);

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Err("missing project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) return Err("no valid url provided");

  auto at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return Err("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  auto colon = userinfo.find(':');
  dsn.public_key = std::string(userinfo.substr(0, colon));
  if (dsn.public_key.empty()) return Err("missing public key");
  if (colon != std::string_view::npos) dsn.secret_key = std::string(userinfo.substr(colon + 1));

  std::string_view host = hostport;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return Err("invalid host");
    host = hostport.substr(0, close + 1);
    hostport.remove_prefix(close + 1);
    if (!hostport.empty() && hostport.front() != ':') return Err("invalid host");
  } else {
    auto port_colon = hostport.find(':');
    host = hostport.substr(0, port_colon);
    hostport =
        port_colon == std::string_view::npos ? std::string_view() : hostport.substr(port_colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char))
      return Err("invalid host");
  }
  if (!hostport.empty()) {
    std::string_view port = hostport.substr(1);
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!all_digits(port) || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535)
      return Err("invalid port");
    dsn.port = value;
  }
  dsn.host = std::string(host);

  // The project id is the last path segment; a trailing slash is allowed.
  std::string_view p = path;
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto last = p.rfind('/');
  std::string_view project = p.substr(last + 1);
  if (project.empty()) return Err("missing project id");
  dsn.project_id = std::string(project);
  dsn.path = std::string(p.substr(0, last + 1));
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string value = "Sentry sentry_version=7, sentry_client=" + std::string(client) +
                      ", sentry_key=" + public_key;
  if (secret_key) value += ", sentry_secret=" + *secret_key;
  return value;
}

std::string Dsn::text() const {
  std::string out = scheme + "://" + public_key;
  if (secret_key) out += ":" + *secret_key;
  out += "@" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + path + project_id;
}

}  // namespace qxr::report

// URLs parsed by the rules of the WHATWG URL Standard: absolute URLs and
// references resolved against a base, with special-scheme host parsing
// (domain to ASCII by UTS #46, IPv4 in all its number forms, IPv6) and the
// standard's serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::url {

enum class HostKind {
  None,    // no host at all (for example "data:text/plain,x")
  Empty,   // an empty host ("file:///x")
  Domain,  // a domain, lower-cased, in ASCII form
  Ipv4,    // serialised as four decimal numbers
  Ipv6,    // serialised in brackets, compressed
  Opaque,  // the host of a non-special URL, percent-encoded as given
};

class Url {
 public:
  // The whole serialisation ("href").
  const std::string& href() const { return href_; }
  // The scheme without its ':' ("https").
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  HostKind host_kind() const { return host_kind_; }
  // The serialised host ("example.com", "[::1]", "10.0.0.1"); empty for
  // HostKind::None and HostKind::Empty.
  std::string_view host() const;
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The port when one is given and is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, else the special scheme's default (443 for https).
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path ("/a/b", or the opaque path of "mailto:x").
  std::string_view path() const;
  // True when the path is opaque: a single string rather than segments.
  bool has_opaque_path() const { return opaque_path_; }
  // The query without its '?', when present (possibly empty).
  std::optional<std::string_view> query() const;
  // The fragment without its '#', when present (possibly empty).
  std::optional<std::string_view> fragment() const;
  // True for the special schemes: ftp, file, http, https, ws, wss.
  bool is_special() const;

 private:
  friend class Parser;
  std::string href_;
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;
  // Offsets into href_ of each component, set by the parser.
  std::uint32_t scheme_end_ = 0;  // index of ':'
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::optional<std::uint32_t> query_begin_;     // index after '?'
  std::optional<std::uint32_t> fragment_begin_;  // index after '#'
  bool opaque_path_ = false;                     // "mailto:x", "data:,x"
};

// Parses `input` (leading and trailing C0 controls and spaces removed, tabs
// and line breaks ignored, as the standard says), against `base` when given.
// A failure's text names the reason (for example "invalid host").
Result<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace qxr::url

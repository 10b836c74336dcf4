// The address of an error-reporting project:
// PROTOCOL://PUBLIC_KEY[:SECRET]@HOST[:PORT]/[PATH/]PROJECT_ID
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::report {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;
  std::optional<int> port;
  std::string path;  // the part between the host and the project id: "/" or "/a/b/"
  std::string project_id;

  // Fails with a text that says what is wrong.
  static Result<Dsn> parse(std::string_view text);

  // SCHEME://HOST[:PORT]PATHapi/PROJECT_ID/envelope/
  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header for a client named `client`.
  std::string auth_header(std::string_view client) const;
  // The DSN's text, as parsed.
  std::string text() const;
};

}  // namespace qxr::report

// The sign-in session held in memory. Every field may be absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime.h"

namespace qxr::auth {

struct AuthState {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  // Base URL of the auth service that refreshes the tokens.
  std::optional<std::string> auth_api_base_url;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
};

// The managed form: shared, behind the writer-preferring read-write lock.
using SharedAuthState = rt::RwLock<AuthState>;

}  // namespace qxr::auth

// Restoring the stored sign-in session at start, before any command runs.
#pragma once

#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "dispatch/app_handle.h"

namespace qxr::auth {

// Writes a stored session into `session` under its write lock; a restored
// session has no known expiry.
void restore_session(SharedAuthState& session, std::string access_token,
                     std::optional<std::string> refresh_token,
                     std::optional<std::string> auth_api_base_url);

// Begins reading the stored session on a thread of its own, so that the
// read (a few round trips to the Secret Service) overlaps the window's start
// instead of holding it up. Only reads; the next restore takes the result.
void read_stored_session_ahead();

// The set-up hook's step: reads the stored session (or takes the read begun
// ahead, waiting for it) and, when there is one and the application manages
// an AuthState, restores it. A session found in the legacy file is moved
// into the store in the background.
void restore_stored_session(const AppHandle& app);

}  // namespace qxr::auth

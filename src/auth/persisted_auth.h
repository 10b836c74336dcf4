// The stored sign-in session: one credential in the user's secret store
// holding the compact JSON of PersistedAuth, and the one-way move of the
// older plain file auth_tokens.json into it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::auth {

struct PersistedAuth {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> auth_api_base_url;
};

// Target and user of the stored credential.
inline constexpr std::string_view kCredentialName = "com.quorvella.ai/auth_tokens";
// The largest stored record, in bytes of compact JSON.
inline constexpr std::size_t kMaxCredentialBytes = 2560;

// Compact JSON with all three keys in declared order, absent ones as null.
// Fails with "Serialize failed: {}".
Result<std::string> persisted_auth_json(const PersistedAuth& record);
// Reads a stored record strictly: access_token required, unknown keys
// ignored, a key given twice refused.
Result<PersistedAuth> parse_persisted_auth(std::string_view text);

// QuorvellaAI/auth_tokens.json under the roaming application-data folder;
// absent when the system names no such folder.
std::optional<std::filesystem::path> legacy_auth_file_path();

// The stored session: the credential when it holds a readable record, else
// the legacy file, which is moved into the credential (and deleted once
// stored). Never fails: every failure means nothing stored.
std::optional<PersistedAuth> load_persisted_auth();

// Replaces the stored session. Fails with "Serialize failed: {}", "Auth
// blob too large for Credential Manager ({} > {} bytes)" or "Secret Service
// write failed: {}"; nothing is changed then.
Status save_persisted_auth(std::string_view access_token,
                           const std::optional<std::string>& refresh_token,
                           const std::optional<std::string>& auth_api_base_url);

// Deletes the stored credential and the legacy file; never fails.
void clear_persisted_auth();

}  // namespace qxr::auth

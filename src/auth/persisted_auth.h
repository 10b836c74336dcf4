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
#include "platform/secret_store.h"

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

// A stored session as found at start, and where it was found.
struct FoundAuth {
  PersistedAuth record;
  bool from_legacy_file = false;  // not yet moved into the credential
  // The credential's record, with the legacy file still there holding the
  // same session: a move whose deletion never came (the store answered
  // after its time limit). The file is to be deleted.
  bool legacy_file_moved = false;
};

bool operator==(const PersistedAuth& a, const PersistedAuth& b);

// The stored session, without changing anything: the credential when it
// holds a readable record, else the legacy file. Never fails: every failure
// means nothing stored.
std::optional<FoundAuth> find_persisted_auth();

// Deletes the legacy file of a session found with `legacy_file_moved`.
void remove_moved_legacy_file(const FoundAuth& found);

// The stored session as find_persisted_auth() finds it, with a session from
// the legacy file moved into the credential (the file deleted once stored,
// kept when the store refuses it), and a legacy file already moved deleted.
std::optional<PersistedAuth> load_persisted_auth();

// Begins moving a session read from the legacy file into the credential and
// returns at once; the file is deleted in the background once the store
// holds the session. Ordered with the saves and clears begun later.
void move_legacy_auth_file_in_background(const PersistedAuth& record);

// A save handed to the store. Saves and clears reach the store in the order
// they were begun, so the later one stays.
class PendingSave {
 public:
  // Nothing, or "Serialize failed: {}", "Auth blob too large for Credential
  // Manager ({} > {} bytes)" or "Secret Service write failed: {}".
  Status wait() const;

 private:
  friend PendingSave begin_save_persisted_auth(std::string_view, const std::optional<std::string>&,
                                               const std::optional<std::string>&);
  PendingSave(platform::PendingStatus pending, bool from_store)
      : pending_(std::move(pending)), from_store_(from_store) {}
  platform::PendingStatus pending_;
  bool from_store_;
};

// Begins replacing the stored session; a refused record changes nothing.
PendingSave begin_save_persisted_auth(std::string_view access_token,
                                      const std::optional<std::string>& refresh_token,
                                      const std::optional<std::string>& auth_api_base_url);
// The same, waiting for the outcome.
Status save_persisted_auth(std::string_view access_token,
                           const std::optional<std::string>& refresh_token,
                           const std::optional<std::string>& auth_api_base_url);

// Deletes the legacy file and begins deleting the stored credential; the
// outcome only tells when the store is done (a failure is ignored).
platform::PendingStatus begin_clear_persisted_auth();
// The same, waiting for the store; never fails.
void clear_persisted_auth();

}  // namespace qxr::auth

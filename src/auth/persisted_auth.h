// The stored sign-in session: one credential in the user's secret store
// holding the compact JSON of PersistedAuth, and the one-way move of the
// older plain file auth_tokens.json into it.
#pragma once

#include <cstddef>
#include <cstdint>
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
// The largest stored record, in bytes of compact JSON: 64 KiB. A session's
// access token travels in a request header, which HTTP servers commonly cap
// at 8 to 16 KiB, and its refresh token is of the same kind, so a working
// session's record stays well below this; a D-Bus message carries up to
// 128 MiB and the keyring holds items of any size, so the bound only stops
// a record that no session can have.
inline constexpr std::size_t kMaxCredentialBytes = 64 * 1024;

// Compact JSON with all three keys in declared order, absent ones as null.
// Fails with "Serialize failed: {}".
Result<std::string> persisted_auth_json(const PersistedAuth& record);
// Reads a stored record strictly: access_token required, unknown keys
// ignored, a key given twice refused.
Result<PersistedAuth> parse_persisted_auth(std::string_view text);

// QuorvellaAI/auth_tokens.json under the roaming application-data folder;
// absent when the system names no such folder.
std::optional<std::filesystem::path> legacy_auth_file_path();

// The note beside the legacy file that the stored session is void: a
// session that could be neither replaced nor removed (a locked keyring, an
// unreachable Secret Service) is never restored. It holds no secret. The
// next start removes the stored session and then the note.
std::optional<std::filesystem::path> void_session_note_path();
// True while the note is there.
bool stored_session_is_void();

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
// holds a readable record, else the legacy file; nothing while the stored
// session is void. Never fails: every failure means nothing stored.
std::optional<FoundAuth> find_persisted_auth();

// Deletes the legacy file of a session found with `legacy_file_moved`.
void remove_moved_legacy_file(const FoundAuth& found);

// The stored session as find_persisted_auth() finds it, with a session from
// the legacy file moved into the credential (the file deleted once stored,
// kept when the store refuses it), and a legacy file already moved deleted.
// A void session is cleared.
std::optional<PersistedAuth> load_persisted_auth();

// Begins clearing a void stored session (the note goes once the store has
// removed it) and returns at once.
void retire_void_session_in_background();

// Begins moving a session read from the legacy file into the credential and
// returns at once; the file is deleted in the background once the store
// holds the session. Ordered with the saves and clears begun later.
void move_legacy_auth_file_in_background(const PersistedAuth& record);

// A save or a clear handed to the store. Changes reach the store in the
// order they were begun, so the later one stays.
class PendingChange {
 public:
  // A save: nothing, or "Serialize failed: {}", "Auth blob too large for the
  // Secret Service ({} > {} bytes)" or "Secret Service write failed: {}",
  // followed by what became of the earlier stored session. A clear:
  // nothing, or why the stored session stays (it is then void).
  Status wait() const;

 private:
  friend class ChangeStarter;
  explicit PendingChange(platform::PendingStatus pending) : pending_(std::move(pending)) {}
  platform::PendingStatus pending_;
  // The record's own refusal; pending_ then removes the earlier session.
  std::optional<Error> refused_;
  bool is_clear_ = false;
  bool settles_note_ = true;  // false for the move of the legacy file
  std::uint64_t ticket_ = 0;  // its place in the order of changes
};

// Begins replacing the stored session. A record that cannot be stored
// removes the earlier one instead, or, where the store keeps that, makes it
// void: no other session may be restored in place of this one.
PendingChange begin_save_persisted_auth(std::string_view access_token,
                                        const std::optional<std::string>& refresh_token,
                                        const std::optional<std::string>& auth_api_base_url);
// The same, waiting for the outcome.
Status save_persisted_auth(std::string_view access_token,
                           const std::optional<std::string>& refresh_token,
                           const std::optional<std::string>& auth_api_base_url);

// Deletes the legacy file and begins deleting the stored credential; a
// credential that the store keeps becomes void. Callers ignore the outcome
// but for its timing.
PendingChange begin_clear_persisted_auth();
// The same, waiting for the store; never fails.
void clear_persisted_auth();

}  // namespace qxr::auth

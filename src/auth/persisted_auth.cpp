/*
 * Stores the sign-in session as one JSON credential in the secret store, finds it again at start
 * (falling back to the legacy plain file) and keeps a note on disk that marks a stored session
 * void. Every save or clear goes through ChangeStarter, which takes the next ticket from the
 * shared ChangeOrder and begins the store operation under the same mutex, so tickets number
 * changes in the order they were begun. PendingChange::wait then turns the store's outcome into a
 * Status. For changes that settle the note, it writes or deletes the note, and settle_note lets
 * only the highest ticket settled so far decide. find_persisted_auth only reads;
 * load_persisted_auth also clears a void session and moves a legacy session into the credential.
 */
#include "auth/persisted_auth.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/known_folders.h"
#include "platform/secret_store.h"

namespace qxr::auth {
namespace {

std::optional<PersistedAuth> read_credential() {
  auto blob = platform::secret_store().read(kCredentialName, kCredentialName);
  // A missing, empty, non-UTF-8 or unparsable blob all come back as nothing, so
  // find_persisted_auth treats each one as no credential and falls back to the legacy file.
  if (!blob || blob->empty() || !text::is_valid_utf8(*blob)) return std::nullopt;
  auto record = parse_persisted_auth(*blob);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() is checked, because reaching the end of the file sets eofbit and failbit; a real
  // read error gives nothing instead of a partial string.
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The end of a move from the legacy file: once the credential holds the
// session, the plain file goes; when the store refuses, the file stays for
// the next start.
void finish_legacy_move(const PendingChange& save) {
  if (!save.wait()) return;
  if (auto legacy = legacy_auth_file_path()) {
    // The error_code overload keeps a failed removal from throwing; the file then stays and is
    // found again at the next start.
    std::error_code ignored;
    std::filesystem::remove(*legacy, ignored);
  }
}

// The legacy file's session, if the file holds a readable one.
std::optional<PersistedAuth> read_legacy_file() {
  auto legacy = legacy_auth_file_path();
  if (!legacy) return std::nullopt;
  auto bytes = read_whole_file(*legacy);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto record = parse_persisted_auth(*bytes);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

// The order of the changes begun, and the last one whose outcome has been
// settled into the note: an outcome settles it only when no later change's
// outcome has.
struct ChangeOrder {
  // begun is the last ticket handed out and settled is the highest ticket whose outcome has
  // touched the note; both are read and changed only under m.
  std::mutex m;
  std::uint64_t begun = 0;
  std::uint64_t settled = 0;
};

ChangeOrder& change_order() {
  // Allocated and never freed, so no destructor runs at exit while a blocking task may still lock
  // it.
  static ChangeOrder* order = new ChangeOrder();  // used by threads that outlive main
  return *order;
}

PendingChange begin_save(const PersistedAuth& record, bool settles_note);

constexpr std::string_view kNoSessionNext = "no session is restored at the next start";

// Writes (void) or deletes the note for the change `ticket`. Answers
// nothing when a later change has settled already.
std::optional<Status> settle_note(std::uint64_t ticket, bool now_void) {
  ChangeOrder& order = change_order();
  std::lock_guard lock(order.m);
  // For example, if change 3 has settled and change 2's late outcome arrives, 2 <= 3 returns
  // nothing and the note keeps change 3's verdict.
  if (ticket <= order.settled) return std::nullopt;
  order.settled = ticket;
  auto note = void_session_note_path();
  // A usable store removes the note; with no folder there is no note to remove, which also counts
  // as success.
  if (!now_void) {
    if (note) {
      std::error_code ignored;
      std::filesystem::remove(*note, ignored);
    }
    return Status();
  }
  if (!note) return Status(Err("no folder for it"));
  std::error_code ec;
  // The directory error is ignored on purpose, because a failure to create it shows up as the
  // stream failure checked after close.
  std::filesystem::create_directories(note->parent_path(), ec);
  std::ofstream out(*note, std::ios::binary | std::ios::trunc);
  out << "The stored sign-in session is void: it could be neither replaced nor removed.\n";
  out.close();
  // Checked after close so that a failed flush also counts as a failed write.
  if (!out) return Status(Err("cannot write " + text::path_text(*note)));
  return Status();
}

// What became of the earlier stored session after a save that failed:
// `removed` whether the store holds none, `why` what the removal answered.
std::string earlier_session_fate(std::uint64_t ticket, bool removed, const std::string& why) {
  // The note is written only when the earlier session may still be in the store.
  auto settled = settle_note(ticket, !removed);
  if (!settled) return "; a later change of the stored session followed it";
  if (removed) return fmt::format("; the earlier stored session was removed: {}", kNoSessionNext);
  // The reason appears in parentheses only when there is one.
  std::string reason = why.empty() ? std::string() : " (" + why + ")";
  if (*settled)
    return fmt::format("; the earlier stored session could not be removed{} and is set aside: {}",
                       reason, kNoSessionNext);
  return fmt::format(
      "; the earlier stored session could not be removed{} nor set aside ({}): it may be restored "
      "at the next start",
      reason, settled->error().message());
}

}  // namespace

Result<std::string> persisted_auth_json(const PersistedAuth& record) {
  Json object = Json::object();
  object["access_token"] = record.access_token;
  object["refresh_token"] = json::or_null(record.refresh_token);
  object["auth_api_base_url"] = json::or_null(record.auth_api_base_url);
  try {
    // The strict handler throws on a string that is not valid UTF-8, and the catch below turns
    // that into the Serialize failed error; an indent of -1 gives the compact form.
    return object.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Err(fmt::format("Serialize failed: {}", e.what()));
  }
}

Result<PersistedAuth> parse_persisted_auth(std::string_view text) {
  return json::parse_object(text, "struct PersistedAuth", [](const json::ObjectReader& r) {
    PersistedAuth record;
    record.access_token = r.req<std::string>("access_token");
    record.refresh_token = r.opt<std::string>("refresh_token");
    record.auth_api_base_url = r.opt<std::string>("auth_api_base_url");
    return record;
  });
}

std::optional<std::filesystem::path> legacy_auth_file_path() {
  auto roaming = platform::known_folders().roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / "QuorvellaAI" / "auth_tokens.json";
}

std::optional<std::filesystem::path> void_session_note_path() {
  auto legacy = legacy_auth_file_path();
  if (!legacy) return std::nullopt;
  return legacy->parent_path() / "auth_tokens.void";
}

bool stored_session_is_void() {
  auto note = void_session_note_path();
  std::error_code ec;
  // exists with an error_code answers false on an error, so a note that cannot be checked does not
  // void the session.
  return note && std::filesystem::exists(*note, ec);
}

bool operator==(const PersistedAuth& a, const PersistedAuth& b) {
  return a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
         a.auth_api_base_url == b.auth_api_base_url;
}

std::optional<FoundAuth> find_persisted_auth() {
  // The void check comes first so that a record the store kept after a failed removal is never
  // restored.
  if (stored_session_is_void()) return std::nullopt;
  if (auto stored = read_credential()) {
    // A file holding another session stays; one holding this session was
    // moved already.
    auto legacy = read_legacy_file();
    // The credential always wins; the legacy file counts as moved only when it holds the same
    // three fields.
    bool moved = legacy && *legacy == *stored;
    return FoundAuth{std::move(*stored), false, moved};
  }
  auto legacy = read_legacy_file();
  if (!legacy) return std::nullopt;
  return FoundAuth{std::move(*legacy), true, false};
}

void remove_moved_legacy_file(const FoundAuth& found) {
  if (!found.legacy_file_moved) return;
  if (auto legacy = legacy_auth_file_path()) {
    std::error_code ignored;
    std::filesystem::remove(*legacy, ignored);
  }
}

std::optional<PersistedAuth> load_persisted_auth() {
  // The clear is waited for here, and its successful outcome settles and so removes the note.
  if (stored_session_is_void()) {
    clear_persisted_auth();
    return std::nullopt;
  }
  auto found = find_persisted_auth();
  if (!found) return std::nullopt;
  // A legacy file already moved is deleted before any new move begins.
  remove_moved_legacy_file(*found);
  if (found->from_legacy_file) {
    const auto& r = found->record;
    // settles_note is false, so this move's outcome never writes or removes the void note.
    finish_legacy_move(begin_save(r, false));
  }
  return std::move(found->record);
}

void retire_void_session_in_background() {
  auto cleared = begin_clear_persisted_auth();
  // The PendingChange is moved into the task, and the wait there lets the clear's outcome settle
  // the note off the calling thread.
  rt::spawn_blocking([cleared = std::move(cleared)] { (void)cleared.wait(); });
}

void move_legacy_auth_file_in_background(const PersistedAuth& record) {
  auto save = begin_save(record, false);
  rt::spawn_blocking([save = std::move(save)] { finish_legacy_move(save); });
}

// Begins the changes of the stored session, each with its place in their
// order; the store's own queue keeps the same order.
class ChangeStarter {
 public:
  template <class Begin>
  static PendingChange start(bool is_clear, std::optional<Error> refused, bool settles_note,
                             Begin begin) {
    ChangeOrder& order = change_order();
    std::lock_guard lock(order.m);
    const std::uint64_t ticket = ++order.begun;
    // begin() runs under the lock, so no other change can take a ticket between this ticket and
    // this change reaching the store.
    PendingChange change(begin());
    change.ticket_ = ticket;
    change.refused_ = std::move(refused);
    change.is_clear_ = is_clear;
    change.settles_note_ = settles_note;
    return change;
  }
};

Status PendingChange::wait() const {
  auto outcome = pending_.wait();
  // In the legacy move, a refusal or a failed write is only reported, and the note is left as it
  // is.
  if (!settles_note_) {
    if (refused_) return *refused_;
    if (!outcome) return Err("Secret Service write failed: " + outcome.error().message());
    return outcome;
  }
  if (is_clear_) {
    (void)settle_note(ticket_, !outcome.ok());
    return outcome;
  }
  if (refused_) {
    // pending_ removed the earlier session.
    return Err(refused_->message() +
               earlier_session_fate(ticket_, outcome.ok(),
                                    outcome ? std::string() : outcome.error().message()));
  }
  if (outcome) {
    (void)settle_note(ticket_, false);
    return outcome;
  }
  const Error& failure = outcome.error();
  auto removed = platform::earlier_secret_removed(failure);
  // An unknown answer about removal counts as not removed; the reason is the cause's message, else
  // nothing when the store said the secret was removed, else the time-out text.
  std::string why = failure.cause() != nullptr ? failure.cause()->message()
                    : removed                  ? std::string()
                                               : "no answer in time";
  return Err("Secret Service write failed: " + failure.message() +
             earlier_session_fate(ticket_, removed.value_or(false), why));
}

namespace {

PendingChange begin_save(const PersistedAuth& record, bool settles_note) {
  auto& store = platform::secret_store();
  std::optional<Error> refused;
  auto blob = persisted_auth_json(record);
  if (!blob) {
    refused = std::move(blob).error();
  } else if (blob->size() > kMaxCredentialBytes) {
    refused = Err(fmt::format("Auth blob too large for the Secret Service ({} > {} bytes)",
                              blob->size(), kMaxCredentialBytes));
  }
  if (refused)
    return ChangeStarter::start(false, std::move(refused), settles_note, [&] {
      return store.begin_remove(kCredentialName, kCredentialName);
    });
  return ChangeStarter::start(false, std::nullopt, settles_note, [&] {
    return store.begin_write(kCredentialName, kCredentialName, *blob);
  });
}

}  // namespace

PendingChange begin_save_persisted_auth(std::string_view access_token,
                                        const std::optional<std::string>& refresh_token,
                                        const std::optional<std::string>& auth_api_base_url) {
  return begin_save(PersistedAuth{std::string(access_token), refresh_token, auth_api_base_url},
                    true);
}

Status save_persisted_auth(std::string_view access_token,
                           const std::optional<std::string>& refresh_token,
                           const std::optional<std::string>& auth_api_base_url) {
  return begin_save_persisted_auth(access_token, refresh_token, auth_api_base_url).wait();
}

PendingChange begin_clear_persisted_auth() {
  // The removal is begun before the legacy file is deleted, and the file goes whatever the store
  // answers.
  auto removed = ChangeStarter::start(true, std::nullopt, true, [] {
    return platform::secret_store().begin_remove(kCredentialName, kCredentialName);
  });
  if (auto legacy = legacy_auth_file_path()) {
    std::error_code ignored;
    std::filesystem::remove(*legacy, ignored);
  }
  return removed;
}

void clear_persisted_auth() {
  (void)begin_clear_persisted_auth().wait();
}

}  // namespace qxr::auth

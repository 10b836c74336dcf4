#include "auth/persisted_auth.h"

#include <fstream>
#include <iterator>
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
  if (!blob || blob->empty() || !text::is_valid_utf8(*blob)) return std::nullopt;
  auto record = parse_persisted_auth(*blob);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The end of a move from the legacy file: once the credential holds the
// session, the plain file goes; when the store refuses, the file stays for
// the next start.
void finish_legacy_move(const PendingSave& save) {
  if (!save.wait()) return;
  if (auto legacy = legacy_auth_file_path()) {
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

}  // namespace

Result<std::string> persisted_auth_json(const PersistedAuth& record) {
  Json object = Json::object();
  object["access_token"] = record.access_token;
  object["refresh_token"] = json::or_null(record.refresh_token);
  object["auth_api_base_url"] = json::or_null(record.auth_api_base_url);
  try {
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

bool operator==(const PersistedAuth& a, const PersistedAuth& b) {
  return a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
         a.auth_api_base_url == b.auth_api_base_url;
}

std::optional<FoundAuth> find_persisted_auth() {
  if (auto stored = read_credential()) {
    // A file holding another session stays; one holding this session was
    // moved already.
    auto legacy = read_legacy_file();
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
  auto found = find_persisted_auth();
  if (!found) return std::nullopt;
  remove_moved_legacy_file(*found);
  if (found->from_legacy_file) {
    const auto& r = found->record;
    finish_legacy_move(
        begin_save_persisted_auth(r.access_token, r.refresh_token, r.auth_api_base_url));
  }
  return std::move(found->record);
}

void move_legacy_auth_file_in_background(const PersistedAuth& record) {
  auto save = begin_save_persisted_auth(record.access_token, record.refresh_token,
                                        record.auth_api_base_url);
  rt::spawn_blocking([save = std::move(save)] { finish_legacy_move(save); });
}

Status PendingSave::wait() const {
  auto outcome = pending_.wait();
  if (!outcome && from_store_)
    return Err("Secret Service write failed: " + outcome.error().message());
  return outcome;
}

PendingSave begin_save_persisted_auth(std::string_view access_token,
                                      const std::optional<std::string>& refresh_token,
                                      const std::optional<std::string>& auth_api_base_url) {
  auto blob = persisted_auth_json(
      PersistedAuth{std::string(access_token), refresh_token, auth_api_base_url});
  if (!blob) return PendingSave(platform::PendingStatus::ready(std::move(blob).error()), false);
  if (blob->size() > kMaxCredentialBytes)
    return PendingSave(platform::PendingStatus::ready(Err(
                           fmt::format("Auth blob too large for Credential Manager ({} > {} bytes)",
                                       blob->size(), kMaxCredentialBytes))),
                       false);
  return PendingSave(platform::secret_store().begin_write(kCredentialName, kCredentialName, *blob),
                     true);
}

Status save_persisted_auth(std::string_view access_token,
                           const std::optional<std::string>& refresh_token,
                           const std::optional<std::string>& auth_api_base_url) {
  return begin_save_persisted_auth(access_token, refresh_token, auth_api_base_url).wait();
}

platform::PendingStatus begin_clear_persisted_auth() {
  auto removed = platform::secret_store().begin_remove(kCredentialName, kCredentialName);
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

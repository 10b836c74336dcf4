#include "auth/persisted_auth.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/known_folders.h"
#include "platform/secret_store.h"

namespace qxr::auth {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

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

}  // namespace

Result<std::string> persisted_auth_json(const PersistedAuth& record) {
  Json object = Json::object();
  object["access_token"] = record.access_token;
  object["refresh_token"] = optional_text(record.refresh_token);
  object["auth_api_base_url"] = optional_text(record.auth_api_base_url);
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

std::optional<PersistedAuth> load_persisted_auth() {
  if (auto stored = read_credential()) return stored;

  auto legacy = legacy_auth_file_path();
  if (!legacy) return std::nullopt;
  auto bytes = read_whole_file(*legacy);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto record = parse_persisted_auth(*bytes);
  if (!record) return std::nullopt;

  // The move: once the credential holds the session, the plain file goes.
  // When the store refuses, the file stays for the next start.
  if (save_persisted_auth(record->access_token, record->refresh_token, record->auth_api_base_url)) {
    std::error_code ignored;
    std::filesystem::remove(*legacy, ignored);
  }
  return std::move(record).value();
}

Status save_persisted_auth(std::string_view access_token,
                           const std::optional<std::string>& refresh_token,
                           const std::optional<std::string>& auth_api_base_url) {
  QXR_TRY(std::string blob, persisted_auth_json(PersistedAuth{std::string(access_token),
                                                              refresh_token, auth_api_base_url}));
  if (blob.size() > kMaxCredentialBytes)
    return Err(fmt::format("Auth blob too large for Credential Manager ({} > {} bytes)",
                           blob.size(), kMaxCredentialBytes));
  auto written = platform::secret_store().write(kCredentialName, kCredentialName, blob);
  if (!written) return Err("Secret Service write failed: " + written.error().message());
  return {};
}

void clear_persisted_auth() {
  (void)platform::secret_store().remove(kCredentialName, kCredentialName);
  if (auto legacy = legacy_auth_file_path()) {
    std::error_code ignored;
    std::filesystem::remove(*legacy, ignored);
  }
}

}  // namespace qxr::auth

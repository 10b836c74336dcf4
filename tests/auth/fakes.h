// In-memory stand-ins for the platform's secret store and known folders,
// for unit tests of the session code.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/known_folders.h"
#include "platform/secret_store.h"

namespace qxr::testing {

// Secrets kept in a map; writes can be made to fail (a refused write
// deletes the earlier secret, as the store does).
class MemorySecretStore final : public platform::SecretStore {
 public:
  struct Shared {
    std::mutex m;
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::optional<std::string> refuse_writes;  // the failure text, when set
    // Writes are carried out, but their answer comes only after the
    // caller's limit (as a store that outlasts it and then finishes).
    bool late_answers = false;
    int writes = 0;
  };
  explicit MemorySecretStore(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  std::optional<std::string> read(std::string_view target, std::string_view user) override {
    std::lock_guard lock(s_->m);
    auto it = s_->items.find({std::string(target), std::string(user)});
    if (it == s_->items.end()) return std::nullopt;
    return it->second;
  }
  platform::PendingStatus begin_write(std::string_view target, std::string_view user,
                                      std::string_view secret) override {
    std::lock_guard lock(s_->m);
    ++s_->writes;
    if (s_->refuse_writes) {
      s_->items.erase({std::string(target), std::string(user)});
      return platform::PendingStatus::ready(platform::failed_write(*s_->refuse_writes, true));
    }
    s_->items[{std::string(target), std::string(user)}] = std::string(secret);
    if (s_->late_answers) {
      auto state = std::make_shared<platform::PendingStatus::State>();
      state->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      state->timeout_text = "the Secret Service did not answer within 0 seconds";
      return platform::PendingStatus(std::move(state));
    }
    return platform::PendingStatus::ready({});
  }
  platform::PendingStatus begin_remove(std::string_view target, std::string_view user) override {
    std::lock_guard lock(s_->m);
    s_->items.erase({std::string(target), std::string(user)});
    return platform::PendingStatus::ready({});
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Installs a MemorySecretStore for the lifetime of the object.
class ScopedMemorySecretStore {
 public:
  ScopedMemorySecretStore() : shared_(std::make_shared<MemorySecretStore::Shared>()) {
    platform::set_secret_store(std::make_unique<MemorySecretStore>(shared_));
  }
  ~ScopedMemorySecretStore() { platform::set_secret_store(nullptr); }
  MemorySecretStore::Shared& operator*() { return *shared_; }
  MemorySecretStore::Shared* operator->() { return shared_.get(); }

 private:
  std::shared_ptr<MemorySecretStore::Shared> shared_;
};

// Every known folder below one root folder.
class RootedKnownFolders final : public platform::KnownFolders {
 public:
  explicit RootedKnownFolders(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<std::filesystem::path> downloads() override { return root_ / "Downloads"; }
  std::optional<std::filesystem::path> documents() override { return root_ / "Documents"; }
  std::optional<std::filesystem::path> profile() override { return root_; }
  std::optional<std::filesystem::path> roaming_app_data() override { return root_ / "roaming"; }
  std::filesystem::path temp() override { return root_ / "tmp"; }

 private:
  std::filesystem::path root_;
};

class ScopedKnownFolders {
 public:
  explicit ScopedKnownFolders(const std::filesystem::path& root) {
    platform::set_known_folders(std::make_unique<RootedKnownFolders>(root));
  }
  ~ScopedKnownFolders() { platform::set_known_folders(nullptr); }
};

}  // namespace qxr::testing

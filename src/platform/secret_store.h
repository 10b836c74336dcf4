// The user's credential store: one generic secret per (target, user).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret's bytes. Nothing when none is stored, when the store
  // is locked (reading never asks the user to unlock it) or unreachable.
  virtual std::optional<std::string> read(std::string_view target, std::string_view user) = 0;
  // Stores `secret`, replacing an earlier one of the same target and user.
  // The failure text is the store's own.
  virtual Status write(std::string_view target, std::string_view user, std::string_view secret) = 0;
  // Deletes the secret; a missing one is no error.
  virtual Status remove(std::string_view target, std::string_view user) = 0;
};

// The implementation in use (the operating system's unless replaced).
SecretStore& secret_store();
// Replaces it, for tests; null restores the operating system's.
void set_secret_store(std::unique_ptr<SecretStore> store);

// The operating system's implementation.
std::unique_ptr<SecretStore> make_system_secret_store();

}  // namespace qxr::platform

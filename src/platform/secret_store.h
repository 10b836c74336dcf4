// The user's credential store: one generic secret per (target, user).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::platform {

// A change of the store that has been handed over and may not have been
// answered yet. wait() gives its outcome, or a failure once its time limit
// has passed (the change may still be carried out later).
class PendingStatus {
 public:
  // The shared state between the caller and whoever carries the change out.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Status> outcome;
    bool given_up = false;  // the caller stopped waiting
    std::chrono::steady_clock::time_point deadline;
    std::string timeout_text;

    // Records the outcome; false when the caller has already given up.
    bool finish(Status status);
    bool caller_gave_up();
  };

  // An outcome known at once.
  static PendingStatus ready(Status status);
  explicit PendingStatus(std::shared_ptr<State> state) : s_(std::move(state)) {}

  // Waits for the outcome until the deadline; may be called more than once.
  Status wait() const;

 private:
  std::shared_ptr<State> s_;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret's bytes. Nothing when none is stored, when the store
  // is locked (reading never asks the user to unlock it), unreachable, or
  // does not answer within its time limit.
  virtual std::optional<std::string> read(std::string_view target, std::string_view user) = 0;
  // Begins storing `secret`, replacing every earlier one of the same target
  // and user. Changes begun one after another reach the store in that
  // order, so the later one stays. The failure text is the store's own.
  // A secret that cannot be stored deletes the earlier ones instead, so
  // that none of them is read later; the failure then tells whether they
  // are gone (earlier_secret_removed).
  virtual PendingStatus begin_write(std::string_view target, std::string_view user,
                                    std::string_view secret) = 0;
  // Begins deleting the secret, wherever it is stored, locked or not; a
  // missing one is no error, one that stays (a locked one the store will
  // not delete) is. Ordered with the writes.
  virtual PendingStatus begin_remove(std::string_view target, std::string_view user) = 0;

  Status write(std::string_view target, std::string_view user, std::string_view secret) {
    return begin_write(target, user, secret).wait();
  }
  Status remove(std::string_view target, std::string_view user) {
    return begin_remove(target, user).wait();
  }
};

// The tag domain of a failed write's account of the earlier secrets.
inline constexpr const char* kEarlierSecretTag = "secret_store.earlier";
enum EarlierSecret : int { kEarlierRemoved = 1, kEarlierKept = 2 };
// A failed write, tagged: `removed` true when no earlier secret stays;
// otherwise `why` (what the deletion answered) is its cause.
Error failed_write(std::string message, bool removed, std::optional<Error> why = std::nullopt);
// Whether a failed write left no earlier secret behind; nothing when the
// failure does not tell (the caller stopped waiting, the write never ran).
std::optional<bool> earlier_secret_removed(const Error& write_failure);

// The implementation in use (the operating system's unless replaced).
SecretStore& secret_store();
// Replaces it, for tests; null restores the operating system's.
void set_secret_store(std::unique_ptr<SecretStore> store);

// The operating system's implementation.
std::unique_ptr<SecretStore> make_system_secret_store();

// How long a caller of the operating system's store waits for each kind of
// call before it gives up on it.
struct SecretStoreLimits {
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds write{30000};  // may wait for one unlock prompt
  std::chrono::milliseconds remove{10000};
};
SecretStoreLimits secret_store_limits();
// Replaces the limits, for tests (the program keeps the defaults).
void set_secret_store_limits(SecretStoreLimits limits);

}  // namespace qxr::platform

// The stored credential as one Secret Service item (GNOME Keyring, KWallet,
// KeePassXC) in the default collection, found by its schema and the
// attributes "target" and "user".
//
// Reading searches without unlocking, so it never opens an unlock prompt: a
// locked item reads as nothing stored. Writing goes to the default
// collection, which the desktop may ask the user to unlock; every call gives
// up after a bounded time, so a service that does not answer cannot hold the
// caller for ever.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/secret_store.h"

namespace qxr::platform {
namespace {

// Reading and deleting ask nothing of the user; writing may wait for one
// unlock prompt.
constexpr std::chrono::seconds kReadLimit{10};
constexpr std::chrono::seconds kWriteLimit{30};

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.quorvella.ai.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "target";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "user";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Owns one GError.
struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() { g_clear_error(&error); }
  GError** out() { return &error; }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// Cancels `cancellable` when `limit` passes before the guard ends.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::seconds limit)
      : cancellable_(cancellable), thread_([this, limit] { watch(limit); }) {}
  ~Deadline() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) g_cancellable_cancel(cancellable_);
  }
  GCancellable* cancellable_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Owns one GCancellable.
struct CancellableBox {
  GCancellable* cancellable = g_cancellable_new();
  CancellableBox() = default;
  CancellableBox(const CancellableBox&) = delete;
  CancellableBox& operator=(const CancellableBox&) = delete;
  ~CancellableBox() { g_object_unref(cancellable); }
};

// One call to the service with a cancellable bounded by `limit`.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::seconds limit)
      : deadline_(box_.cancellable, limit), limit_(limit) {}
  GCancellable* cancellable() const { return box_.cancellable; }
  // The failure text: the library's, or the time limit when it ran out.
  std::string failure(const ErrorBox& error) const {
    if (deadline_.expired())
      return fmt::format("the Secret Service did not answer within {} seconds", limit_.count());
    return error.text();
  }

 private:
  CancellableBox box_;  // outlives the deadline's watcher
  Deadline deadline_;
  std::chrono::seconds limit_;
};

// The attributes that name one credential; the strings must outlive it.
GHashTable* attributes(const std::string& target, const std::string& user) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  return table;
}

SecretService* connect(const BoundedCall& call, ErrorBox& error) {
  return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), error.out());
}

class LibsecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(std::string_view target_view,
                                  std::string_view user_view) override {
    std::string target(target_view), user(user_view);
    BoundedCall call(kReadLimit);
    ErrorBox error;
    SecretService* service = connect(call, error);
    if (service == nullptr) return std::nullopt;
    GHashTable* attrs = attributes(target, user);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service, credential_schema(), attrs, flags,
                                              call.cancellable(), error.out());
    g_hash_table_unref(attrs);
    std::optional<std::string> found;
    for (GList* l = items; l != nullptr && !found; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      found = std::string(bytes, length);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return found;
  }

  Status write(std::string_view target_view, std::string_view user_view,
               std::string_view secret) override {
    std::string target(target_view), user(user_view);
    BoundedCall call(kWriteLimit);
    ErrorBox error;
    SecretService* service = connect(call, error);
    if (service == nullptr) return Err(call.failure(error));
    GHashTable* attrs = attributes(target, user);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean stored =
        secret_service_store_sync(service, credential_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                  target.c_str(), value, call.cancellable(), error.out());
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(service);
    if (!stored) return Err(call.failure(error));
    return {};
  }

  Status remove(std::string_view target_view, std::string_view user_view) override {
    std::string target(target_view), user(user_view);
    BoundedCall call(kReadLimit);
    ErrorBox error;
    SecretService* service = connect(call, error);
    if (service == nullptr) return Err(call.failure(error));
    GHashTable* attrs = attributes(target, user);
    secret_service_clear_sync(service, credential_schema(), attrs, call.cancellable(), error.out());
    g_hash_table_unref(attrs);
    g_object_unref(service);
    // FALSE without an error means that nothing was stored.
    if (error.error != nullptr) return Err(call.failure(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store() {
  return std::make_unique<LibsecretStore>();
}

}  // namespace qxr::platform

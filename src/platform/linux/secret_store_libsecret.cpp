// The stored credential as one Secret Service item (GNOME Keyring, KWallet,
// KeePassXC) in the default collection, found by its schema and the
// attributes "target" and "user".
//
// Reading searches without unlocking, so it never opens an unlock prompt: a
// locked item reads as nothing stored. Writing goes to the default
// collection, which the desktop may ask the user to unlock, and then deletes
// every other item of the same target and user, whatever its collection, so
// that the next read finds what was written.
//
// A write that the service refuses (a locked collection, a failure) deletes
// the earlier items instead, so that no older secret is read later. The
// service will not delete a locked item: that failure is the write's cause.
//
// The library does not always give up when asked to (a write waiting for an
// unlock prompt that nobody answers never returns), so every call runs on
// the store's own thread and the caller waits for it at most the call's time
// limit; a second thread of the store cancels a call that outlasts it. Both
// threads start with the first call and are never created again. Calls run
// one at a time in the order they were begun; a read whose caller stopped
// waiting is skipped, a change is still carried out (unless a later change
// of the same item undoes it), so the last change begun is the one that
// stays.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/runtime.h"
#include "platform/linux/dbus_types.h"
#include "platform/secret_store.h"

namespace qxr::platform {
namespace {

using Clock = std::chrono::steady_clock;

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

// The same attributes whatever the schema name: a locked keyring shows its
// items under the generic schema's name, so only this finds them.
const SecretSchema* any_credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s = *credential_schema();
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    return s;
  }();
  return &schema;
}

std::string timeout_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0)
    return fmt::format("the Secret Service did not answer within {} seconds", limit.count() / 1000);
  return fmt::format("the Secret Service did not answer within {:.3g} seconds",
                     static_cast<double>(limit.count()) / 1000.0);
}

// Owns one GError.
struct ErrorBox {
  GError* error = nullptr;
  ErrorBox() = default;
  ErrorBox(const ErrorBox&) = delete;
  ErrorBox& operator=(const ErrorBox&) = delete;
  ~ErrorBox() { g_clear_error(&error); }
  GError** out() { return &error; }
  Error err() const { return Error(error != nullptr ? error->message : "unknown error"); }
};

// Owns one GCancellable.
struct CancellableBox {
  GCancellable* cancellable = g_cancellable_new();
  CancellableBox() = default;
  CancellableBox(const CancellableBox&) = delete;
  CancellableBox& operator=(const CancellableBox&) = delete;
  ~CancellableBox() { g_object_unref(cancellable); }
};

// The attributes that name one credential; the strings must outlive it.
struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes(const std::string& target, const std::string& user) {
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

// The service connection, or the library's failure.
Result<SecretService*> connect(GCancellable* cancellable) {
  ErrorBox error;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, error.out());
  if (service == nullptr) return error.err();
  return service;
}

// Every item of the credential, in every collection, locked ones included;
// unlocked ones carry their secret.
Result<GList*> find_items(SecretService* service, const Attributes& attrs,
                          GCancellable* cancellable) {
  ErrorBox error;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(service, credential_schema(), attrs.table, flags,
                                            cancellable, error.out());
  if (error.error != nullptr) return error.err();
  return items;
}

std::optional<std::string> secret_of(SecretItem* item) {
  if (secret_item_get_locked(item)) return std::nullopt;
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes, length);
  secret_value_unref(value);
  return out;
}

// The object path prefix of the default collection's items, or "" when the
// service names no default collection.
std::string default_collection_prefix(SecretService* service, GCancellable* cancellable) {
  ErrorBox error;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, error.out());
  if (collection == nullptr) return {};
  std::string prefix = std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection))) + "/";
  g_object_unref(collection);
  return prefix;
}

std::optional<std::string> read_secret(const std::string& target, const std::string& user,
                                       GCancellable* cancellable) {
  auto service = connect(cancellable);
  if (!service) return std::nullopt;
  Attributes attrs(target, user);
  std::optional<std::string> found;
  if (auto items = find_items(*service, attrs, cancellable)) {
    for (GList* l = *items; l != nullptr && !found; l = l->next)
      found = secret_of(static_cast<SecretItem*>(l->data));
    g_list_free_full(*items, g_object_unref);
  }
  g_object_unref(*service);
  return found;
}

// After a write: deletes every item of the credential but the one just
// stored in the default collection. When that one cannot be told apart,
// nothing is deleted.
Status remove_others(SecretService* service, const Attributes& attrs, std::string_view secret,
                     GCancellable* cancellable) {
  std::string prefix = default_collection_prefix(service, cancellable);
  QXR_TRY(GList * items, find_items(service, attrs, cancellable));
  SecretItem* keep = nullptr;
  for (GList* l = items; l != nullptr && keep == nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    std::string_view path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    if ((prefix.empty() || path.starts_with(prefix)) && secret_of(item) == secret) keep = item;
  }
  Status outcome;
  for (GList* l = items; l != nullptr && keep != nullptr && outcome; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (item == keep) continue;
    ErrorBox error;
    if (!secret_item_delete_sync(item, cancellable, error.out())) outcome = error.err();
  }
  g_list_free_full(items, g_object_unref);
  return outcome;
}

// Deletes every item of the credential, in every collection, locked ones
// included (matched by the attributes alone); one that the service keeps
// is a failure.
Status remove_items(SecretService* service, const Attributes& attrs, GCancellable* cancellable) {
  ErrorBox search_error;
  GList* items = secret_service_search_sync(service, any_credential_schema(), attrs.table,
                                            SECRET_SEARCH_ALL, cancellable, search_error.out());
  if (search_error.error != nullptr) return search_error.err();
  Status outcome;
  for (GList* l = items; l != nullptr; l = l->next) {
    ErrorBox error;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), cancellable, error.out()) &&
        outcome)
      outcome = error.err();
  }
  g_list_free_full(items, g_object_unref);
  return outcome;
}

Status write_secret(const std::string& target, const std::string& user, const std::string& secret,
                    GCancellable* cancellable) {
  auto service = connect(cancellable);
  if (!service) return failed_write(service.error().message(), false);
  Attributes attrs(target, user);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  ErrorBox error;
  gboolean stored = secret_service_store_sync(*service, credential_schema(), attrs.table,
                                              SECRET_COLLECTION_DEFAULT, target.c_str(), value,
                                              cancellable, error.out());
  secret_value_unref(value);
  Status outcome;
  if (stored) {
    outcome = remove_others(*service, attrs, secret, cancellable);
  } else {
    // No older secret may stay to be read in place of this one.
    Status removed = remove_items(*service, attrs, cancellable);
    outcome = removed ? failed_write(error.err().message(), true)
                      : failed_write(error.err().message(), false, removed.error());
  }
  g_object_unref(*service);
  return outcome;
}

Status remove_secret(const std::string& target, const std::string& user,
                     GCancellable* cancellable) {
  QXR_TRY(SecretService * service, connect(cancellable));
  Attributes attrs(target, user);
  Status outcome = remove_items(service, attrs, cancellable);
  g_object_unref(service);
  return outcome;
}

// One call for the store's thread.
struct Job {
  bool is_read = false;
  std::string item;  // target and user, to find later changes of the same item
  std::chrono::milliseconds limit{0};
  std::shared_ptr<PendingStatus::State> state;
  std::function<Status(GCancellable*)> run;
};

// The store's thread, its queue and its watchdog, which cancels the running
// call once its time limit has passed. Both threads hold the worker alive
// and are never joined: a call that never returns keeps the store's thread,
// and only it, for good.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  PendingStatus submit(Job job) {
    PendingStatus pending(job.state);
    std::unique_lock lock(m_);
    if (auto started = start_threads(); !started) {
      lock.unlock();
      job.state->finish(std::move(started));
      return pending;
    }
    queue_.push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
    return pending;
  }

  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
    watch_cv_.notify_all();
  }

 private:
  // Under m_. A thread that cannot start fails this call; the next one
  // tries again.
  Status start_threads() {
    if (!watching_ || !started_) register_dbus_types();
    if (!watching_) {
      auto watch =
          rt::Thread::spawn("secret-watch", [self = shared_from_this()] { self->watch(); });
      if (!watch)
        return Err("cannot start the Secret Service watchdog thread: " + watch.error().message());
      watch->detach();
      watching_ = true;
    }
    if (!started_) {
      auto thread =
          rt::Thread::spawn("secret-store", [self = shared_from_this()] { self->loop(); });
      if (!thread) return Err("cannot start the secret store thread: " + thread.error().message());
      thread->detach();
      started_ = true;
    }
    return {};
  }

  void loop() {
    while (auto job = next()) run(*job);
  }

  std::optional<Job> next() {
    std::unique_lock lock(m_);
    while (true) {
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return std::nullopt;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      if (!superfluous(job)) return job;
    }
  }

  // A read nobody waits for any more, or a change nobody waits for that a
  // later change of the same item will undo.
  bool superfluous(const Job& job) const {
    if (!job.state->caller_gave_up()) return false;
    if (job.is_read) return true;
    for (const auto& later : queue_)
      if (!later.is_read && later.item == job.item) return true;
    return false;
  }

  void run(Job& job) {
    // A call that waited in the queue past its caller's deadline still gets
    // its whole time limit.
    Clock::time_point now = Clock::now();
    Clock::time_point until = now >= job.state->deadline ? now + job.limit : job.state->deadline;
    CancellableBox box;
    {
      std::lock_guard lock(m_);
      running_ = box.cancellable;
      running_until_ = until;
      ++running_serial_;
    }
    watch_cv_.notify_all();
    Status outcome = job.run(box.cancellable);
    {
      std::lock_guard lock(m_);
      running_ = nullptr;
    }
    watch_cv_.notify_all();
    if (!outcome && g_cancellable_is_cancelled(box.cancellable))
      outcome = Err(timeout_text(job.limit));
    job.state->finish(std::move(outcome));
  }

  // The watchdog: cancels the running call at its time limit. The library
  // may honour that; the caller does not rely on it.
  void watch() {
    std::unique_lock lock(m_);
    while (!closed_) {
      if (running_ == nullptr) {
        watch_cv_.wait(lock);
        continue;
      }
      const std::uint64_t call = running_serial_;
      auto over = [&] { return closed_ || running_ == nullptr || running_serial_ != call; };
      if (watch_cv_.wait_until(lock, running_until_, over)) continue;
      // Still the same call, past its limit; its cancellable stays alive
      // until run() has cleared running_, which waits for this lock.
      g_cancellable_cancel(running_);
      watch_cv_.wait(lock, over);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<Job> queue_;
  GCancellable* running_ = nullptr;  // the running call's, while it runs
  Clock::time_point running_until_;
  std::uint64_t running_serial_ = 0;  // counts the calls run
  bool started_ = false;
  bool watching_ = false;
  bool closed_ = false;
};

class LibsecretStore final : public SecretStore {
 public:
  ~LibsecretStore() override { worker_->close(); }

  std::optional<std::string> read(std::string_view target_view,
                                  std::string_view user_view) override {
    auto found = std::make_shared<std::optional<std::string>>();
    auto pending = submit(true, target_view, user_view, secret_store_limits().read,
                          [target = std::string(target_view), user = std::string(user_view),
                           found](GCancellable* cancellable) -> Status {
                            *found = read_secret(target, user, cancellable);
                            return {};
                          });
    // The value is written before the outcome, which the wait reads.
    if (!pending.wait()) return std::nullopt;
    return *found;
  }

  PendingStatus begin_write(std::string_view target, std::string_view user,
                            std::string_view secret) override {
    return submit(
        false, target, user, secret_store_limits().write,
        [target = std::string(target), user = std::string(user), secret = std::string(secret)](
            GCancellable* cancellable) { return write_secret(target, user, secret, cancellable); });
  }

  PendingStatus begin_remove(std::string_view target, std::string_view user) override {
    return submit(false, target, user, secret_store_limits().remove,
                  [target = std::string(target), user = std::string(user)](GCancellable* c) {
                    return remove_secret(target, user, c);
                  });
  }

 private:
  PendingStatus submit(bool is_read, std::string_view target, std::string_view user,
                       std::chrono::milliseconds limit, std::function<Status(GCancellable*)> run) {
    auto state = std::make_shared<PendingStatus::State>();
    state->deadline = Clock::now() + limit;
    state->timeout_text = timeout_text(limit);
    std::string item = std::string(target) + '\0' + std::string(user);
    return worker_->submit(Job{is_read, std::move(item), limit, std::move(state), std::move(run)});
  }

  std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store() {
  return std::make_unique<LibsecretStore>();
}

}  // namespace qxr::platform

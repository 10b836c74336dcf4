// The application handle: emits events to the page, finds managed state and
// reaches the shell's windows. Cheap to copy and safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qxr {

// Where events go: the shell's page, or the test driver's standard output.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event. Called from any thread; events from one thread are
  // delivered in the order emitted.
  virtual Status emit(std::string_view name, const Json& payload) = 0;
};

// The shell's windows, as the program needs them.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Asks the window `label` to show itself, take the keyboard focus and leave
  // the minimized state, in that order. False when no such window exists.
  virtual bool present(std::string_view label) = 0;
};

// One value per type for the whole run, handed to every command that names it.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_);
    auto [it, added] = values_.emplace(std::type_index(typeid(T)),
                                       std::static_pointer_cast<void>(std::move(value)));
    if (added) order_.push_back(it->first);
  }
  // The managed value of type T, or null when none is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The managed types in the order they were first managed.
  std::vector<std::type_index> types() const {
    std::lock_guard lock(m_);
    return order_;
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::type_index> order_;
};

class AppHandle {
 public:
  AppHandle(std::shared_ptr<EventSink> events, std::shared_ptr<ManagedState> state,
            std::shared_ptr<WindowHost> windows = nullptr)
      : events_(std::move(events)), state_(std::move(state)), windows_(std::move(windows)) {}

  // Emits an event to every listener of the page.
  Status emit(std::string_view name, const Json& payload) const {
    if (!events_) return Err("no event sink");
    return events_->emit(name, payload);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return state_ ? state_->get<T>() : nullptr;
  }
  ManagedState& managed() const { return *state_; }
  // The shell's windows, or null where there is no window (the test driver).
  WindowHost* windows() const { return windows_.get(); }

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<ManagedState> state_;
  std::shared_ptr<WindowHost> windows_;
};

// APP_HANDLE: the process-wide copy of the application handle, set once by
// the set-up hook and read without locking afterwards.
// Sets the cell; a second call leaves the first value in place.
void set_app_handle(const AppHandle& handle);
// The handle, or null while the cell is empty.
const AppHandle* app_handle();

}  // namespace qxr

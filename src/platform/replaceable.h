#pragma once

#include <memory>
#include <mutex>

namespace qxr::platform {

// The implementation of a platform interface in use: the system one, made on
// first use, unless a test has put its own in place.
template <class T>
class Replaceable {
 public:
  using Factory = std::unique_ptr<T> (*)();

  explicit constexpr Replaceable(Factory make_system) : make_system_(make_system) {}

  T& get() {
    std::lock_guard lock(mutex_);
    if (override_) return *override_;
    if (!system_) system_ = make_system_();
    return *system_;
  }

  void replace(std::unique_ptr<T> implementation) {
    std::lock_guard lock(mutex_);
    override_ = std::move(implementation);
  }

 private:
  Factory make_system_;
  std::mutex mutex_;
  std::unique_ptr<T> override_;
  std::unique_ptr<T> system_;
};

}  // namespace qxr::platform

// Objects the page refers to by a number the plug-in handed out (requests,
// updates): a thread-safe map from id to a shared object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qxr::shell::plugins {

template <class T>
class IdTable {
 public:
  // Keeps `value` and answers its new id (never 0).
  std::uint32_t add(std::shared_ptr<T> value) {
    std::lock_guard lock(m_);
    std::uint32_t id = next_++;
    values_[id] = std::move(value);
    return id;
  }
  // The object, or null when the id is unknown.
  std::shared_ptr<T> find(std::uint32_t id) {
    std::lock_guard lock(m_);
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : it->second;
  }
  // Removes the object and answers it (null when the id is unknown).
  std::shared_ptr<T> take(std::uint32_t id) {
    std::lock_guard lock(m_);
    auto it = values_.find(id);
    if (it == values_.end()) return nullptr;
    auto out = std::move(it->second);
    values_.erase(it);
    return out;
  }

 private:
  std::mutex m_;  // guards values_ and next_
  std::map<std::uint32_t, std::shared_ptr<T>> values_;
  std::uint32_t next_ = 1;
};

}  // namespace qxr::shell::plugins

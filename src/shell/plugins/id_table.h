// Objects the page refers to by a number the plug-in handed out (requests,
// updates): a thread-safe map from id to a shared object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
  // As add, unless the table already holds `most` objects: then nothing.
  std::optional<std::uint32_t> add_within(std::shared_ptr<T> value, std::size_t most) {
    std::lock_guard lock(m_);
    if (values_.size() >= most) return std::nullopt;
    std::uint32_t id = next_++;
    values_[id] = std::move(value);
    return id;
  }
  // Removes every object `pred` holds true of and answers them.
  template <class Pred>
  std::vector<std::shared_ptr<T>> take_if(Pred pred) {
    std::lock_guard lock(m_);
    std::vector<std::shared_ptr<T>> out;
    for (auto it = values_.begin(); it != values_.end();) {
      if (pred(*it->second)) {
        out.push_back(std::move(it->second));
        it = values_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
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

// The member container of the program's JSON objects: a vector of members in
// insertion order.
//
// Members are stored as pair<Key, T> with a key that is not const. A pair with
// a const key has no noexcept move constructor, so std::vector would grow by
// copying every member, and copying a JSON value copies all it holds. Here a
// member is moved on growth and on erase; nothing is ever copied behind the
// caller's back.
//
// Lookups search linearly, which suits the small objects the program builds
// and reads. The strict reader keeps an index of its own for large objects
// and adds members with `append`, which does not search.
#pragma once

#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// A namespace of its own: it becomes an associated namespace of every Json
// value, so it must hold nothing that argument-dependent lookup could find.
namespace qxr::json_map {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct OrderedMap
    : std::vector<std::pair<Key, T>, typename std::allocator_traits<
                                         Allocator>::template rebind_alloc<std::pair<Key, T>>> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<
      std::pair<Key, T>,
      typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  template <class K>
  static constexpr bool usable_key =
      nlohmann::detail::is_usable_as_key_type<key_compare, key_type, K>::value;

  OrderedMap() noexcept(noexcept(Container())) : Container{} {}
  template <class It>
  OrderedMap(It first, It last) : Container{first, last} {}
  OrderedMap(std::initializer_list<value_type> init) : Container{init} {}

  // Adds a member without looking for its key: the caller knows it is new.
  T& append(Key&& key, T&& value) {
    return Container::emplace_back(std::move(key), std::move(value)).second;
  }

  std::pair<iterator, bool> emplace(const key_type& key, T&& t) { return emplace_key(key, t); }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    return emplace_key(std::forward<K>(key), t);
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  const T& operator[](K&& key) const {
    return at(key);
  }

  T& at(const key_type& key) { return found(find(key)); }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  T& at(K&& key) {
    return found(find(key));
  }
  const T& at(const key_type& key) const { return found(find(key)); }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  const T& at(K&& key) const {
    return found(find(key));
  }

  size_type erase(const key_type& key) { return erase_key(key); }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  size_type erase(K&& key) {
    return erase_key(key);
  }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }

  size_type count(const key_type& key) const { return find(key) == this->end() ? 0 : 1; }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  size_type count(K&& key) const {
    return find(key) == this->end() ? 0 : 1;
  }

  iterator find(const key_type& key) { return find_key(*this, key); }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  iterator find(K&& key) {
    return find_key(*this, key);
  }
  const_iterator find(const key_type& key) const { return find_key(*this, key); }
  template <class K, std::enable_if_t<usable_key<K>, int> = 0>
  const_iterator find(K&& key) const {
    return find_key(*this, key);
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace_key(std::move(value.first), value.second);
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    auto it = find(value.first);
    if (it != this->end()) return {it, false};
    Container::push_back(value);
    return {std::prev(this->end()), true};
  }
  template <class InputIt,
            std::enable_if_t<
                std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                      std::input_iterator_tag>,
                int> = 0>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  template <class Self, class K>
  static auto find_key(Self& self, const K& key) {
    auto it = self.begin();
    for (; it != self.end(); ++it)
      if (key_compare()(it->first, key)) break;
    return it;
  }
  template <class K>
  std::pair<iterator, bool> emplace_key(K&& key, T& t) {
    auto it = find(key);
    if (it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::move(t));
    return {std::prev(this->end()), true};
  }
  template <class K>
  size_type erase_key(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }
  T& found(iterator it) {
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  const T& found(const_iterator it) const {
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
};

}  // namespace qxr::json_map

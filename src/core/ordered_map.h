// OrderedMap: a map from text keys to values that keeps the order in which keys were first
// inserted, as documents do. Backed by a vector: look-ups are linear, which beats hashing for the
// handful of entries a document's maps hold. A value type with the usual copy and move semantics;
// not synchronised.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendral {

template <class T>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& entry : entries) insert_or_assign(entry.first, entry.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }

  iterator find(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) return it;
    }
    return entries_.end();
  }
  const_iterator find(std::string_view key) const {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) return it;
    }
    return entries_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Throws std::out_of_range when the key is absent.
  T& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no entry " + std::string(key));
    return it->second;
  }
  const T& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no entry " + std::string(key));
    return it->second;
  }

  // The value under `key`, added default-constructed at the end when absent.
  T& operator[](std::string_view key) {
    auto it = find(key);
    if (it != end()) return it->second;
    return entries_.emplace_back(std::string(key), T{}).second;
  }

  // A present key keeps its position and takes the new value; a new key goes to the end.
  T& insert_or_assign(std::string_view key, T value) {
    auto it = find(key);
    if (it != end()) {
      it->second = std::move(value);
      return it->second;
    }
    return entries_.emplace_back(std::string(key), std::move(value)).second;
  }

  // Appends without looking for the key. REQUIRES: `key` is not present.
  T& append_new(std::string key, T value) {
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }

  bool erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return false;
    entries_.erase(it);
    return true;
  }

  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> entries_;
};

}  // namespace wendral

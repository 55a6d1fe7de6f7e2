// LruTable: a table from text keys to values that holds at most a fixed number of entries,
// forgetting the one least recently put when a new key would exceed it. The alert router
// bounds what senders can make it remember with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace alerts {

// Not thread-safe: its owner guards it.
template <class V>
class LruTable {
 public:
  // capacity of at least 1.
  explicit LruTable(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  // The order holds pointers into the map's nodes: a copy would point into the original.
  ~LruTable() = default;
  LruTable(const LruTable&) = delete;
  LruTable& operator=(const LruTable&) = delete;

  // Sets key to value and makes it the newest entry. True when the oldest entry was
  // forgotten to make room.
  bool put(const std::string& key, V value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second.value = std::move(value);
      order_.splice(order_.end(), order_, it->second.pos);
      return false;
    }
    bool dropped = false;
    if (map_.size() >= capacity_) {
      auto oldest = map_.find(*order_.front());
      order_.pop_front();
      map_.erase(oldest);
      dropped = true;
    }
    auto added = map_.emplace(key, Entry{std::move(value), {}}).first;
    order_.push_back(&added->first);
    added->second.pos = std::prev(order_.end());
    return dropped;
  }

  // The value of key, or null; does not change the order.
  V* find(const std::string& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  bool erase(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) {
      return false;
    }
    order_.erase(it->second.pos);
    map_.erase(it);
    return true;
  }

  size_t size() const { return map_.size(); }

  // f(key, value) for each entry, in no particular order.
  template <class F>
  void forEach(F f) const {
    for (const auto& [key, entry] : map_) {
      f(key, entry.value);
    }
  }

 private:
  struct Entry {
    V value;
    std::list<const std::string*>::iterator pos;
  };
  const size_t capacity_;
  // Oldest first; each points at its key in map_, whose nodes never move.
  std::list<const std::string*> order_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace alerts

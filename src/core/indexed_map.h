// The object type of our JSON values: members in insertion order (a record's JSON follows the
// record's order), looked up through a hash index once an object grows past a handful of members.
// nlohmann's own insertion-ordered map searches linearly, so reading an object of n members costs
// n² comparisons; config.json's "models" holds one member per registered model.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvinel {

// Keeps the members in a vector, which holds their order and values, and beside it a hash index
// from key to position. Lookups, insertions and erasures by key go through position, which asks
// the index when it has entries and scans the vector otherwise. The index is empty below
// kIndexFrom members and covers all of them from there on, so code that changes items_ must follow
// an append with noteAppended and a removal with rebuildIndex. Because the index holds positions
// and not addresses, a copied map's index fits its copied vector. Keys must convert to
// std::string_view, the form they are hashed in.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using allocator_type = Allocator;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;

  IndexedMap() = default;
  explicit IndexedMap(const Allocator& alloc) : items_(alloc) {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  // Members go in one by one through emplace, so the first of two equal keys wins: {{"a", 1},
  // {"a", 2}} keeps 1.
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(init.begin(), init.end());
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  size_type size() const noexcept { return items_.size(); }
  size_type max_size() const noexcept { return items_.max_size(); }
  bool empty() const noexcept { return items_.empty(); }
  // Both must go: an index left behind would send position to places past the end of the empty
  // vector.
  void clear() noexcept {
    items_.clear();
    index_.clear();
  }

  // The iterator points into the vector, so an append that reallocates it, or any erasure of a
  // member, invalidates it.
  template <class K>
  iterator find(const K& key) {
    std::size_t i = position(key);
    return i == npos ? items_.end() : items_.begin() + static_cast<difference_type>(i);
  }
  template <class K>
  const_iterator find(const K& key) const {
    std::size_t i = position(key);
    return i == npos ? items_.end() : items_.begin() + static_cast<difference_type>(i);
  }
  template <class K>
  size_type count(const K& key) const {
    return position(key) == npos ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return position(key) != npos;
  }

  template <class K>
  T& at(const K& key) {
    std::size_t i = position(key);
    if (i == npos) throw std::out_of_range("key not found");
    return items_[i].second;
  }
  template <class K>
  const T& at(const K& key) const {
    std::size_t i = position(key);
    if (i == npos) throw std::out_of_range("key not found");
    return items_[i].second;
  }

  // A missing key is appended with a T{} value. The T{} is built even when the key is present, and
  // then dropped. The reference lasts only until the vector reallocates or is replaced.
  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }

  // A key already present keeps its stored value; the call then returns false with the existing
  // member, and neither argument has been moved from.
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    if (std::size_t i = position(key); i != npos) return {items_.begin() + static_cast<difference_type>(i), false};
    items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
    noteAppended();
    return {std::prev(items_.end()), true};
  }

  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  // The key of a value_type is const, so it is copied; only the mapped value can be moved.
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
  size_type erase(const K& key) {
    std::size_t i = position(key);
    if (i == npos) return 0;
    erase(items_.begin() + static_cast<difference_type>(i));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(const_iterator pos) { return erase(begin() + (pos - cbegin())); }
  iterator erase(iterator first, iterator last) {
    // The members' keys are const, so the survivors are copied into a new vector; erasing is
    // rare next to reading and adding.
    auto offset = first - items_.begin();
    Container kept(items_.get_allocator());
    kept.reserve(items_.size() - static_cast<size_type>(last - first));
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      // Moving the values out is fine because the old vector is replaced as a whole below.
      if (it < first || it >= last) kept.emplace_back(it->first, std::move(it->second));
    }
    items_ = std::move(kept);
    // Members behind the gap have moved down, so their indexed positions are stale. Erasing one of
    // 16 members leaves 15, and the index then stays empty.
    rebuildIndex();
    // first and last pointed into the replaced vector, so the result is made from the offset taken
    // before.
    return items_.begin() + offset;
  }

  allocator_type get_allocator() const { return items_.get_allocator(); }

  // Order counts: two maps with the same members added in a different order are unequal.
  friend bool operator==(const IndexedMap& a, const IndexedMap& b) { return a.items_ == b.items_; }
  friend bool operator!=(const IndexedMap& a, const IndexedMap& b) { return !(a == b); }
  friend bool operator<(const IndexedMap& a, const IndexedMap& b) { return a.items_ < b.items_; }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Below this many members a linear search is as fast as hashing and keeps no second copy.
  static constexpr std::size_t kIndexFrom = 16;

  struct Hash {
    using is_transparent = void;
    // is_transparent here and in std::equal_to<> lets the index be searched with a string_view,
    // without building a Key for each lookup.
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<Key, std::size_t, Hash, std::equal_to<>>;

  template <class K>
  std::size_t position(const K& key) const {
    // An empty index means a small map or an empty one; for the latter the loop does not run and
    // the result is npos.
    if (index_.empty()) {
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].first == key) return i;
      }
      return npos;
    }
    auto it = index_.find(std::string_view(key));
    return it == index_.end() ? npos : it->second;
  }

  // Must run right after the append, since it takes the new member to be the last. The 16th member
  // builds the index for all 16; the 17th is added to it alone, at position 16.
  void noteAppended() {
    if (!index_.empty()) {
      index_.emplace(items_.back().first, items_.size() - 1);
    } else if (items_.size() >= kIndexFrom) {
      rebuildIndex();
    }
  }

  void rebuildIndex() {
    index_.clear();
    if (items_.size() < kIndexFrom) return;
    index_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
  }

  Container items_;
  Index index_;
};

}  // namespace tarvinel

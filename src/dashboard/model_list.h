// The library as the dashboard holds it: a list of models in name order that shares the models
// it lists with the configuration reading they come from, so that a snapshot, the record and a
// size measurement all hold the same models and a copy of the list costs a reference count.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "records/library.h"

namespace tarvinel::dashboard {

class ModelList {
 public:
  class const_iterator {
   public:
    using value_type = records::Model;
    using difference_type = std::ptrdiff_t;
    using reference = const records::Model&;
    using pointer = const records::Model*;
    using iterator_category = std::random_access_iterator_tag;
    const_iterator() = default;
    explicit const_iterator(const records::Model* const* at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) { return a.at_ - b.at_; }
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    const records::Model* const* at_ = nullptr;
  };

  ModelList() = default;
  // The configuration's models, in its (name) order, without copying them.
  explicit ModelList(std::shared_ptr<const records::Config> config);
  // Models of its own (the preview, tests), in the order given.
  ModelList(std::vector<records::Model> models);
  ModelList(std::initializer_list<records::Model> models) : ModelList(std::vector<records::Model>(models)) {}

  std::size_t size() const { return items_ ? items_->pointers.size() : 0; }
  bool empty() const { return size() == 0; }
  const records::Model& operator[](std::size_t i) const { return *items_->pointers[i]; }
  const records::Model& at(std::size_t i) const;
  const_iterator begin() const;
  const_iterator end() const;
  // Whether the two are one list (the same reading), not just equal.
  bool sameAs(const ModelList& other) const { return items_ == other.items_; }
  bool operator==(const ModelList& other) const;

  // Changes make the list models of its own first; the records and the preview change lists
  // this way, a snapshot never does.
  void push_back(records::Model m);
  void insert(std::size_t index, records::Model m);
  void resize(std::size_t n);
  void clear() { items_.reset(); }
  std::vector<records::Model> copy() const { return {begin(), end()}; }

 private:
  struct Items {
    std::shared_ptr<const void> owner;  // what the pointers point into
    std::vector<const records::Model*> pointers;
  };
  std::shared_ptr<const Items> items_;
};

}  // namespace tarvinel::dashboard

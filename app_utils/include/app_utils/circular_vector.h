// circular_vector_t: a ring buffer of fixed capacity that keeps the latest values of a
// history, read oldest first, and readable as a plain vector until it wraps around.
#pragma once

#include <concepts>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_utils/exception.h"

// The storage grows up to the capacity; once full, each new element overwrites the oldest.
// Position 0 is the oldest element. A default-constructed ring has capacity 0 and stays
// empty: adding to it is an error until reset() gives it a capacity.
template <class T>
class circular_vector_t {
  template <bool Const>
  class basic_iterator;

 public:
  using value_type = T;
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  circular_vector_t() = default;

  // A capacity of 0 makes an empty ring, as default construction does.
  explicit circular_vector_t(std::size_t capacity) : capacity_(capacity) {
    storage_.reserve(capacity);
  }

  circular_vector_t(const circular_vector_t&) = default;
  circular_vector_t& operator=(const circular_vector_t&) = default;

  // A moved-from ring is empty and keeps its capacity.
  circular_vector_t(circular_vector_t&& other) noexcept
      : capacity_(other.capacity_),
        oldest_(std::exchange(other.oldest_, 0)),
        newest_(std::exchange(other.newest_, 0)),
        storage_(std::move(other.storage_)) {
    other.storage_.clear();
  }

  circular_vector_t& operator=(circular_vector_t&& other) noexcept {
    capacity_ = other.capacity_;
    oldest_ = std::exchange(other.oldest_, 0);
    newest_ = std::exchange(other.newest_, 0);
    storage_ = std::move(other.storage_);
    other.storage_.clear();
    return *this;
  }

  // Empties the ring and gives it a new, positive capacity, reserving room for it. When the
  // reservation fails the ring is unchanged.
  void reset(std::size_t capacity) {
    if (capacity == 0) THROW_APP_EXCEPTION("a circular vector needs a capacity above 0");
    std::vector<T> storage;
    storage.reserve(capacity);
    storage_ = std::move(storage);
    capacity_ = capacity;
    oldest_ = 0;
    newest_ = 0;
  }

  // Empties the ring, keeping its capacity.
  void clear() {
    storage_.clear();
    oldest_ = 0;
    newest_ = 0;
  }

  // Adds a new newest element, overwriting the oldest once the ring is full.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (capacity_ == 0) THROW_APP_EXCEPTION("cannot add to a circular vector of capacity 0");
    if (storage_.size() < capacity_) {
      storage_.emplace_back(std::forward<Args>(args)...);
      newest_ = storage_.size() - 1;
      return storage_.back();
    }
    // Built before the indices move, so that a throwing constructor leaves the ring as it was.
    T element(std::forward<Args>(args)...);
    const std::size_t next = (newest_ + 1) % capacity_;
    storage_[next] = std::move(element);
    newest_ = next;
    if (newest_ == oldest_) oldest_ = (newest_ + 1) % capacity_;
    return storage_[newest_];
  }

  T& push_back(const T& element) { return emplace_back(element); }
  T& push_back(T&& element) { return emplace_back(std::move(element)); }

  T& back() {
    if (storage_.empty()) THROW_APP_EXCEPTION("empty buffer");
    return storage_[newest_];
  }

  const T& back() const {
    if (storage_.empty()) THROW_APP_EXCEPTION("empty buffer");
    return storage_[newest_];
  }

  // The element at position (0 is the oldest).
  T& operator[](std::size_t position) {
    if (position >= size()) THROW_APP_EXCEPTION("out of range access");
    return storage_[storage_index(position)];
  }

  const T& operator[](std::size_t position) const {
    if (position >= size()) THROW_APP_EXCEPTION("out of range access");
    return storage_[storage_index(position)];
  }

  std::size_t size() const {
    if (storage_.empty()) return 0;
    if (newest_ >= oldest_) return newest_ - oldest_ + 1;
    return storage_.size() + newest_ - oldest_ + 1;
  }

  bool empty() const { return storage_.empty(); }
  std::size_t capacity() const { return capacity_; }

  // Storage positions of the oldest and the newest element, and the storage itself.
  std::size_t oldest_index() const { return oldest_; }
  std::size_t newest_index() const { return newest_; }
  const std::vector<T>& storage() const { return storage_; }

  // A copy of the storage, which is in age order until the ring wraps around (and again each
  // time the overwrites complete a whole cycle).
  std::vector<T> as_vector() const {
    if (newest_ < oldest_) {
      THROW_APP_EXCEPTION(
          "circular vector cannot be interpreted as a vector once it started wrapping around");
    }
    return storage_;
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::size_t storage_index(std::size_t position) const {
    return (oldest_ + position) % capacity_;
  }

  // Walks the positions from the oldest to the newest element.
  template <bool Const>
  class basic_iterator {
    using ring_type = std::conditional_t<Const, const circular_vector_t, circular_vector_t>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;

    basic_iterator() = default;
    basic_iterator(ring_type* ring, std::size_t position) : ring_(ring), position_(position) {}

    reference operator*() const {
      if (position_ >= ring_->size()) THROW_APP_EXCEPTION("out of range access");
      return ring_->storage_[ring_->storage_index(position_)];
    }

    pointer operator->() const { return &**this; }

    basic_iterator& operator++() {
      ++position_;
      return *this;
    }

    basic_iterator operator++(int) {
      basic_iterator before = *this;
      ++position_;
      return before;
    }

    friend bool operator==(const basic_iterator&, const basic_iterator&) = default;

   private:
    ring_type* ring_ = nullptr;
    std::size_t position_ = 0;
  };

  std::size_t capacity_ = 0;
  std::size_t oldest_ = 0;
  std::size_t newest_ = 0;
  std::vector<T> storage_;
};

// Rings compare as stored: the same storage position of the oldest element and equal storage,
// element by element in storage order. Capacity and the newest position are not compared;
// for equal storage from the same oldest position the newest position is the same anyway.
template <class T>
  requires std::equality_comparable<T>
bool operator==(const circular_vector_t<T>& a, const circular_vector_t<T>& b) {
  return a.oldest_index() == b.oldest_index() && a.storage() == b.storage();
}

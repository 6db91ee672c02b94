// Containers whose storage comes from a marl::Allocator: a vector that keeps its first N
// elements inline, a ring-buffer queue that reuses its storage, and an adaptor that lets the
// standard containers allocate through a marl::Allocator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "fiber/allocator.h"

namespace marl::containers {

// Keeps up to N elements inline; beyond that its storage grows to twice the needed count
// (at least 8), requested with use VectorStorage. Storage never shrinks.
template <typename T, size_t N>
class vector {
 public:
  explicit vector(Allocator* allocator = Allocator::Default) : allocator_(allocator) {}

  vector(const vector& other, Allocator* allocator) : allocator_(allocator) { *this = other; }

  vector(vector&& other) noexcept : allocator_(other.allocator_) { *this = std::move(other); }

  ~vector() {
    clear();
    releaseHeap();
  }

  vector& operator=(const vector& other) {
    if (this == &other) return *this;
    clear();
    reserve(other.count_);
    for (const T& element : other) new (&elements_[count_++]) T(element);
    return *this;
  }

  vector& operator=(vector&& other) noexcept {
    if (this == &other) return *this;
    clear();
    releaseHeap();
    allocator_ = other.allocator_;
    if (other.heap_.address != nullptr) {
      // Heap storage changes hands; the elements stay where they are.
      heap_ = std::exchange(other.heap_, {});
      elements_ = std::exchange(other.elements_, other.inlineElements());
      capacity_ = std::exchange(other.capacity_, N);
      count_ = std::exchange(other.count_, 0);
    } else {
      for (T& element : other) new (&elements_[count_++]) T(std::move(element));
      other.clear();
    }
    return *this;
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& operator[](size_t i) { return elements_[i]; }
  const T& operator[](size_t i) const { return elements_[i]; }
  T& front() { return elements_[0]; }
  T& back() { return elements_[count_ - 1]; }
  T* begin() { return elements_; }
  T* end() { return elements_ + count_; }
  const T* begin() const { return elements_; }
  const T* end() const { return elements_ + count_; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    reserve(count_ + 1);
    return *new (&elements_[count_++]) T(std::forward<Args>(args)...);
  }
  void push_back(const T& element) { emplace_back(element); }
  void push_back(T&& element) { emplace_back(std::move(element)); }

  void pop_back() { elements_[--count_].~T(); }

  // Removes [first, last), keeping the order of the rest.
  T* erase(T* first, T* last) {
    T* tail = std::move(last, end(), first);
    while (end() != tail) pop_back();
    return first;
  }

  void clear() {
    while (count_ > 0) pop_back();
  }

 private:
  T* inlineElements() { return std::launder(reinterpret_cast<T*>(inline_)); }

  void reserve(size_t needed) {
    if (needed <= capacity_) return;
    const size_t capacity = std::max<size_t>(needed * 2, 8);
    const MemoryBlock block =
        allocator_->allocate({sizeof(T) * capacity, alignof(T), false, MemoryUse::VectorStorage});
    T* elements = static_cast<T*>(block.address);
    for (size_t i = 0; i < count_; ++i) {
      new (&elements[i]) T(std::move(elements_[i]));
      elements_[i].~T();
    }
    releaseHeap();
    heap_ = block;
    elements_ = elements;
    capacity_ = capacity;
  }

  void releaseHeap() {
    if (heap_.address != nullptr) allocator_->free(heap_);
    heap_ = {};
    elements_ = inlineElements();
    capacity_ = N;
  }

  Allocator* allocator_;
  size_t count_ = 0;
  size_t capacity_ = N;
  MemoryBlock heap_{};
  alignas(T) std::byte inline_[sizeof(T) * N];
  T* elements_ = inlineElements();
};

// First-in first-out queue over a ring buffer (use ContainerNode) that doubles when full and
// never shrinks, so a queue that has reached its working size allocates no more.
template <typename T>
class ring_queue {
 public:
  explicit ring_queue(Allocator* allocator) : allocator_(allocator) {}
  ring_queue(const ring_queue&) = delete;
  ring_queue& operator=(const ring_queue&) = delete;

  ~ring_queue() {
    clear();
    if (storage_.address != nullptr) allocator_->free(storage_);
  }

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& front() { return elements_[head_]; }

  void push_back(T&& element) {
    if (count_ == capacity_) grow();
    new (&elements_[(head_ + count_) % capacity_]) T(std::move(element));
    ++count_;
  }

  T pop_front() {
    T element = std::move(elements_[head_]);
    elements_[head_].~T();
    head_ = (head_ + 1) % capacity_;
    --count_;
    return element;
  }

  void clear() {
    while (count_ > 0) pop_front();
  }

 private:
  void grow() {
    const size_t capacity = std::max<size_t>(capacity_ * 2, 8);
    const MemoryBlock block =
        allocator_->allocate({sizeof(T) * capacity, alignof(T), false, MemoryUse::ContainerNode});
    T* elements = static_cast<T*>(block.address);
    for (size_t i = 0; i < count_; ++i) {
      T& old = elements_[(head_ + i) % capacity_];
      new (&elements[i]) T(std::move(old));
      old.~T();
    }
    if (storage_.address != nullptr) allocator_->free(storage_);
    storage_ = block;
    elements_ = elements;
    capacity_ = capacity;
    head_ = 0;
  }

  Allocator* allocator_;
  MemoryBlock storage_{};
  T* elements_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace marl::containers

namespace marl {

// Adapts a marl::Allocator to the standard allocator requirements: size = element size x
// count, alignment = element alignment, not guarded, use ContainerNode.
template <typename T>
class ContainerAllocator {
 public:
  using value_type = T;

  explicit ContainerAllocator(Allocator* allocator) : allocator_(allocator) {}
  template <typename U>
  ContainerAllocator(const ContainerAllocator<U>& other) : allocator_(other.allocator()) {}

  T* allocate(size_t n) {
    return static_cast<T*>(allocator_->allocate(request(n)).address);
  }
  void deallocate(T* p, size_t n) { allocator_->free({p, request(n)}); }

  Allocator* allocator() const { return allocator_; }

  template <typename U>
  bool operator==(const ContainerAllocator<U>& other) const {
    return allocator_ == other.allocator();
  }

 private:
  static MemoryRequest request(size_t n) {
    return {sizeof(T) * n, alignof(T), false, MemoryUse::ContainerNode};
  }

  Allocator* allocator_;
};

}  // namespace marl

// The allocator interface through which the fiber scheduler and its events take all their
// memory, the default allocator behind it, and the owning helpers built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace marl {

// What a block is for; recorded in every request so that a tracking allocator can tell
// stacks from objects from container storage.
enum class MemoryUse : uint8_t {
  Unspecified = 0,
  FiberStack = 1,     // fiber stacks
  Object = 2,         // objects made through an allocator (workers, fibers, event states...)
  VectorStorage = 3,  // heap storage of containers::vector
  ListStorage = 4,    // entry chunks of the waiter list of a fiber condition
  ContainerNode = 5,  // storage of standard containers through ContainerAllocator
};
inline constexpr size_t kMemoryUseCount = 6;

struct MemoryRequest {
  size_t size = 0;       // bytes
  size_t alignment = 0;  // bytes; 0 or 1 asks for no particular alignment
  bool guarded = false;  // surround the block with inaccessible pages (page aligned then)
  MemoryUse use = MemoryUse::Unspecified;
};
static_assert(std::is_standard_layout_v<MemoryRequest> && std::is_trivially_copyable_v<MemoryRequest>);
static_assert(sizeof(MemoryRequest) == 24);

// A block carries the request it was made for, so free() needs no size table.
struct MemoryBlock {
  void* address = nullptr;
  MemoryRequest request;
};
static_assert(std::is_standard_layout_v<MemoryBlock> && std::is_trivially_copyable_v<MemoryBlock>);
static_assert(sizeof(MemoryBlock) == 32);

// The system page size, read from the operating system once.
size_t pageSize();

class Allocator {
 public:
  // The process-wide default allocator (malloc, or mmap for guarded blocks). It is
  // constant-initialised, so it may be used from any static initialiser.
  static Allocator* Default;

  // Destroys `count` objects of type T and frees their block through `allocator`.
  struct Deleter {
    Allocator* allocator = nullptr;
    size_t count = 0;

    template <typename T>
    void operator()(T* objects) const {
      for (size_t i = 0; i < count; ++i) objects[i].~T();
      allocator->free({objects, {sizeof(T) * count, alignof(T), false, MemoryUse::Object}});
    }
  };

  template <typename T>
  using unique_ptr = std::unique_ptr<T, Deleter>;

  virtual ~Allocator() = default;

  // Throws app_utils::Exception when the memory cannot be obtained.
  virtual MemoryBlock allocate(const MemoryRequest& request) = 0;
  virtual void free(const MemoryBlock& block) = 0;

  // One T built in a block of this allocator (use Object), owned through a Deleter.
  template <typename T, typename... Args>
  unique_ptr<T> make_unique(Args&&... args) {
    return unique_ptr<T>(construct<T>(std::forward<Args>(args)...), Deleter{this, 1});
  }

  // As make_unique, shared; the reference count block comes from the ordinary heap.
  template <typename T, typename... Args>
  std::shared_ptr<T> make_shared(Args&&... args) {
    return std::shared_ptr<T>(construct<T>(std::forward<Args>(args)...), Deleter{this, 1});
  }

 private:
  template <typename T, typename... Args>
  T* construct(Args&&... args) {
    const MemoryBlock block = allocate({sizeof(T), alignof(T), false, MemoryUse::Object});
    try {
      return new (block.address) T(std::forward<Args>(args)...);
    } catch (...) {
      free(block);
      throw;
    }
  }
};

}  // namespace marl

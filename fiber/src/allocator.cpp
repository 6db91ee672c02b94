// The default allocator: malloc for plain and aligned blocks, private anonymous mappings with
// an inaccessible page on each side for guarded blocks.
#include "fiber/allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app_utils/exception.h"

namespace marl {

// The function-local static reads the page size on the first call only and keeps it for the rest
// of the program.
size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

namespace {

// Rounds up to whole pages: with 4096-byte pages, 4096 bytes need 1 page, 4097 need 2 and 0 need
// none. Both allocateGuarded() and free() use it, so the length unmapped equals the length mapped.
size_t guardedPages(size_t size) { return (size + pageSize() - 1) / pageSize(); }

class DefaultAllocator final : public Allocator {
 public:
  constexpr DefaultAllocator() = default;

  MemoryBlock allocate(const MemoryRequest& request) override {
    if (request.guarded) return {allocateGuarded(request), request};
    if (request.alignment <= 1) return {allocateRaw(request.size), request};
    // The address malloc gave is kept in the 8 bytes behind the block, so free() finds it.
    const size_t alignment = request.alignment;
    // The extra `alignment` bytes cover the largest shift of the block, alignment - 1, and the
    // last part holds the saved pointer.
    auto* raw = static_cast<std::byte*>(allocateRaw(request.size + alignment + sizeof(void*)));
    // With alignment 16 and a raw address ending in 8 hex, the offset is 8. For an aligned address
    // the inner term is 16, which the outer modulo turns into 0.
    const auto offset = (alignment - reinterpret_cast<uintptr_t>(raw) % alignment) % alignment;
    std::byte* block = raw + offset;
    // Copied bytewise because block + size need not be aligned for a pointer.
    std::memcpy(block + request.size, &raw, sizeof(raw));
    return {block, request};
  }

  // The request must be the one given to allocate(): its flags choose the way of release, and its
  // size locates the saved pointer or the end of the mapping.
  void free(const MemoryBlock& block) override {
    const MemoryRequest& request = block.request;
    if (request.guarded) {
      auto* mapping = static_cast<std::byte*>(block.address) - pageSize();
      munmap(mapping, pageSize() * (guardedPages(request.size) + 2));
    } else if (request.alignment <= 1) {
      std::free(block.address);
    } else {
      void* raw = nullptr;
      std::memcpy(&raw, static_cast<std::byte*>(block.address) + request.size, sizeof(raw));
      std::free(raw);
    }
  }

 private:
  static void* allocateRaw(size_t size) {
    void* raw = std::malloc(size);
    // malloc may return null for 0 bytes, so only a null for a nonzero size is a failure.
    if (raw == nullptr && size != 0) THROW_APP_EXCEPTION("out of memory allocating", size, "bytes");
    return raw;
  }

  // The block starts one page into the mapping; an overrun or underrun faults at once.
  static void* allocateGuarded(const MemoryRequest& request) {
    const size_t page = pageSize();
    if (request.alignment > page) {
      THROW_APP_EXCEPTION("a guarded block is page aligned; alignment", request.alignment,
                          "exceeds the page size", page);
    }
    const size_t pages = guardedPages(request.size);
    const size_t length = page * (pages + 2);
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      THROW_APP_EXCEPTION("cannot map", length, "bytes for a guarded block:", std::strerror(errno));
    }
    auto* bytes = static_cast<std::byte*>(mapping);
    if (mprotect(bytes, page, PROT_NONE) != 0 ||
        mprotect(bytes + page * (pages + 1), page, PROT_NONE) != 0) {
      // Saved first, since munmap may overwrite errno before the message is built.
      const int error = errno;
      munmap(mapping, length);
      THROW_APP_EXCEPTION("cannot protect the guard pages of a block:", std::strerror(error));
    }
    return bytes + page;
  }
};

// Constant initialisation makes the object usable from the static initialisers of other
// translation units, whatever their order.
constinit DefaultAllocator defaultAllocator;

}  // namespace

Allocator* Allocator::Default = &defaultAllocator;

}  // namespace marl

// A set of CAN node ids that threads read and change without a lock: the serial hub's reader
// marks the ids that nodes answer from as their packets arrive, and must not wait meanwhile for a
// lock that a caller holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace vela {

class NodeIdSet {
 public:
  bool contains(std::uint8_t id) const { return (word(id).load(std::memory_order_acquire) & bit(id)) != 0; }
  // A load first: on the reader nearly every packet comes from an id that is in the set already.
  void insert(std::uint8_t id) {
    if (!contains(id)) {
      word(id).fetch_or(bit(id), std::memory_order_acq_rel);
    }
  }
  void erase(std::uint8_t id) { word(id).fetch_and(~bit(id), std::memory_order_acq_rel); }
  void clear() {
    for (std::atomic<std::uint64_t>& each : words) {
      each.store(0, std::memory_order_release);
    }
  }

 private:
  static constexpr std::uint64_t bit(std::uint8_t id) { return std::uint64_t{1} << (id % 64U); }
  std::atomic<std::uint64_t>& word(std::uint8_t id) { return words[id / 64U]; }
  const std::atomic<std::uint64_t>& word(std::uint8_t id) const { return words[id / 64U]; }

  std::array<std::atomic<std::uint64_t>, 4> words{};
};

}  // namespace vela

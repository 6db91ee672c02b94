// Which connection of a link a thread dealt with. The transport's connects and disconnects,
// which may run on different threads at once (disconnect takes no lock), leave their marks in
// one word, so that a thread that took a mark can tell later whether the link still has the
// connection it had then, or whether a disconnect came in between. Internal to the transport.
#pragma once

#include <atomic>
#include <cstdint>

namespace vela::detail {

class ConnectionEpoch {
 public:
  using mark_t = std::uint64_t;
  enum class change_t { connect, disconnect };

  // Marks a connect or a disconnect in progress for its scope: its start and its end each
  // count as a change of its kind, and while it runs every mark taken shows it.
  class InProgress {
   public:
    InProgress(ConnectionEpoch& epoch, change_t change) noexcept
        : epoch(epoch),
          running(change == change_t::connect ? kConnecting : kDisconnecting),
          counted(change == change_t::connect ? kConnectChange : kDisconnectChange),
          begun(true) {
      epoch.word.fetch_add(running + counted);
    }
    // A disconnect that begins only while same_connection(earlier) holds, in one step with that
    // look (has_begun() tells): no connect can start between the two, and one that starts after
    // it finds the disconnect running. Nothing is marked when it does not begin.
    InProgress(ConnectionEpoch& epoch, mark_t earlier) noexcept
        : epoch(epoch),
          running(kDisconnecting),
          counted(kDisconnectChange),
          begun((earlier & (kConnects | kDisconnects)) == 0 &&
                epoch.word.compare_exchange_strong(earlier, earlier + running + counted)) {}
    ~InProgress() {
      if (begun) {
        epoch.word.fetch_add(counted - running);
      }
    }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

    bool has_begun() const noexcept { return begun; }

   private:
    ConnectionEpoch& epoch;
    const mark_t running;
    const mark_t counted;
    const bool begun;
  };

  mark_t mark() const noexcept { return word.load(); }

  // Neither a connect nor a disconnect ran at `earlier` or since: whatever connection the link
  // has now, it had then. A write that fails after such a mark failed on the link's connection.
  bool same_connection(mark_t earlier) const noexcept {
    return (earlier & (kConnects | kDisconnects)) == 0 && word.load() == earlier;
  }
  // A disconnect ran at `earlier`, or began since.
  bool disconnected_since(mark_t earlier) const noexcept {
    return (earlier & kDisconnects) != 0 || (word.load() & kDisconnectChanges) != (earlier & kDisconnectChanges);
  }
  // A disconnect runs now.
  bool disconnecting() const noexcept { return (word.load() & kDisconnects) != 0; }

 private:
  // The word, in fields of 16 bits from the lowest: the connects running (nested on one thread
  // under the recursive connect lock), the disconnects running, and the changes by connects and
  // by disconnects so far. A count wraps after 65536 changes and carries into the next field:
  // a carry only changes the word, and one from the connects' count comes at a connect's own
  // start or end, outside its look for disconnects (connects take turns under the lock).
  static constexpr mark_t kConnecting = 1;
  static constexpr mark_t kDisconnecting = mark_t{1} << 16;
  static constexpr mark_t kConnectChange = mark_t{1} << 32;
  static constexpr mark_t kDisconnectChange = mark_t{1} << 48;
  static constexpr mark_t kConnects = 0xFFFF * kConnecting;
  static constexpr mark_t kDisconnects = 0xFFFF * kDisconnecting;
  static constexpr mark_t kDisconnectChanges = 0xFFFF * kDisconnectChange;

  std::atomic<mark_t> word{0};
};

}  // namespace vela::detail

// A node for the checker of the transport's promise: it answers each checker request with the
// request's own call number and the serial number under which it received it, so the checker
// knows which request every returned value answers. It answers in turn, as a device does, and
// while disturbed it answers a request at once, late, never, or with the head of a frame whose
// body never comes (cut), and feeds a packet nobody asks for now and then. The link that carries
// it (a pseudo-terminal, a loopback) hands it the packets the host wrote and sends what it
// answers; behind a gateway the node takes and sends its packets wrapped.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "manual_clock.h"
#include "test_support/bytes.h"

namespace vela::testing::promise {

using namespace std::chrono_literals;
using Packet = std::vector<std::byte>;
using clock_time = ManualClock::time_point;

constexpr int kPullSingleParam = 252;
constexpr int kNoMember = 129;
constexpr int kHeartbeat = 238;
// A node takes a while to answer, so that the clock moves while calls wait for their answers.
constexpr auto kAnswerTime = 2ms;
// The node's unasked feed: a state packet that carries no member, which no request asks.
constexpr int kGetState = 235;

// The requests of the checker, each with its call number (4 bytes, little-endian) after its
// packet id and arguments. Their answers are [packet id, call number, serial number], the name
// pull's padded to the 32 bytes of a name. The name and parameter pulls share their reply id
// with the probe of a controller, a pull of member 129 answered by the packet id alone.
struct request_kind_t {
  const char* name;
  std::vector<int> head;
};
inline const std::vector<request_kind_t>& request_kinds() {
  static const std::vector<request_kind_t> kinds{{"name pull", {kPullSingleParam, 0, 112}},
                                                 {"parameter pull", {kPullSingleParam, 0, 7}},
                                                 {"version pull", {230}},
                                                 {"configuration pull", {14}},
                                                 {"current limit pull", {247}}};
  return kinds;
}
constexpr std::size_t kNameSize = 32;

inline void put_u32(Packet& packet, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<std::byte>(value >> (8 * i)));
}
inline std::uint32_t get_u32(std::span<const std::byte> bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | std::to_integer<std::uint32_t>(bytes[i]);
  return value;
}

inline Packet request_of(const request_kind_t& kind, std::uint32_t call) {
  Packet request;
  for (const int b : kind.head) request.push_back(static_cast<std::byte>(b));
  put_u32(request, call);
  return request;
}

// What an answer says: the call and the serial of the request it answers; empty when it is no
// answer of the kind's form (a probe's one-byte answer, say).
struct answered_t {
  std::uint32_t call = 0;
  std::uint32_t serial = 0;
};
inline std::optional<answered_t> answered_by(const request_kind_t& kind, std::span<const std::byte> reply) {
  if (reply.size() < 9 || std::to_integer<int>(reply[0]) != kind.head.front()) return std::nullopt;
  return answered_t{get_u32(reply.subspan(1)), get_u32(reply.subspan(5))};
}

// How the node answers while disturbed, in shares of the requests it receives.
struct disturbance_t {
  int late_percent = 30;
  int never_percent = 15;
  int cut_percent = 0;
  // A late answer comes up to this long after its request, behind every answer before it.
  std::chrono::milliseconds longest_delay{600};
  // While disturbed the node sends a packet of its own this often (zero: never), so that the
  // link does not fall silent after a cut frame.
  std::chrono::milliseconds feed_period{300};
  // The link fails every write of this share of the calls (see promise_checker.h).
  int failed_write_percent = 0;
};

class PromiseCheckingNode {
 public:
  // Sends a packet (framed) or raw bytes (a cut frame's head) to the host.
  using Sender = std::function<void(const Packet& bytes, bool framed)>;

  // `wrap` heads every packet the node sends (a gateway's wrap), `seed` draws how it answers.
  PromiseCheckingNode(Packet wrap, std::uint32_t seed, std::shared_ptr<ManualClock> clock)
      : wrap(std::move(wrap)), clock(std::move(clock)), random(seed) {}

  void set_sender(Sender how) {
    const std::lock_guard lock(mutex);
    sender = std::move(how);
  }

  void disturb(const disturbance_t& how) {
    const std::lock_guard lock(mutex);
    disturbance = how;
    next_feed = clock->current() + how.feed_period;
  }
  // From now on every request is answered at once, behind what is still due.
  void answer_promptly() {
    const std::lock_guard lock(mutex);
    disturbance.reset();
  }

  // The node's answer (unwrapped) to a packet of the host's other than a checker request or a
  // probe (the connection's version question, say), which it sends in turn, as a device does,
  // and undisturbed; none for a packet it does not answer.
  using OtherAnswer = std::function<std::optional<Packet>(std::span<const std::byte> packet)>;
  void set_other_answer(OtherAnswer how) {
    const std::lock_guard lock(mutex);
    other_answer = std::move(how);
  }

  // Takes a packet as the host wrote it, carried to the node as a gateway carries it: only a
  // packet headed by the node's wrap, unwrapped (every packet when the node is alone on its link).
  // False for one that is not the node's, or that the node does not answer, which the link
  // answers as it would.
  bool take_carried(std::span<const std::byte> packet) {
    if (packet.size() <= wrap.size() || !std::equal(wrap.begin(), wrap.end(), packet.begin())) return false;
    return take(packet.subspan(wrap.size()));
  }

 private:
  struct due_t {
    clock_time at;
    Packet bytes;
    bool framed = true;  // else raw bytes: a cut frame's head
  };

  // Takes a packet for the node, unwrapped.
  bool take(std::span<const std::byte> packet) {
    if (packet.size() == 1 && std::to_integer<int>(packet[0]) == kHeartbeat) return true;
    const std::lock_guard lock(mutex);
    const clock_time now = clock->current();
    const auto serial = static_cast<std::uint32_t>(requests + 1);
    const std::optional<Packet> own = own_answer(packet, serial);
    if (!own) {
      const std::optional<Packet> other = other_answer ? other_answer(packet) : std::nullopt;
      if (other) send_in_turn_locked({now + kAnswerTime, wrapped(*other)}, now);
      return other.has_value();
    }
    ++requests;
    due_t next{now + kAnswerTime, wrapped(*own)};
    if (disturbance) {
      const int roll = std::uniform_int_distribution<int>(0, 99)(random);
      const int never = disturbance->never_percent;
      const int cut = never + disturbance->cut_percent;
      if (roll < never) return true;
      if (roll < cut) {
        next = {next.at, cut_head(), false};
      } else if (roll < cut + disturbance->late_percent) {
        next.at += std::chrono::milliseconds(
            std::uniform_int_distribution<long>(1, disturbance->longest_delay.count())(random));
      }
    }
    send_in_turn_locked(std::move(next), now);
    return true;
  }

  // In turn: nothing goes before what is due earlier. A delay runs from the request, not from
  // the answers ahead of it, so that what is owed when the node turns prompt comes within the
  // longest delay.
  void send_in_turn_locked(due_t next, clock_time now) {
    next.at = std::max(next.at, due.empty() ? now : due.back().at);
    due.push_back(std::move(next));
    send_due_locked(now);
  }


 public:
  // Whether the node sent the head of a cut frame: the packets after it may never be delivered.
  bool cut_a_frame() const {
    const std::lock_guard lock(mutex);
    return cut;
  }

  // Sends what is due by now, in turn, and the feed; called after each step of the clock.
  void on_clock() {
    const std::lock_guard lock(mutex);
    const clock_time now = clock->current();
    send_due_locked(now);
    if (disturbance && disturbance->feed_period > 0ms && now >= next_feed) {
      next_feed = now + disturbance->feed_period;
      sender(wrapped(vela_test::bytes({kGetState})), true);
    }
  }

 private:

  Packet wrapped(const Packet& inner) const {
    Packet out = wrap;
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  }

  // The node's own answer, unwrapped, to a checker request or a probe (with or without the
  // pull's store byte); empty for other packets.
  static std::optional<Packet> own_answer(std::span<const std::byte> packet, std::uint32_t serial) {
    const auto at = [&packet](std::size_t i) { return std::to_integer<int>(packet[i]); };
    if (packet.size() >= 2 && packet.size() <= 3 && at(0) == kPullSingleParam && at(packet.size() - 1) == kNoMember) {
      return vela_test::bytes({kPullSingleParam});  // member 129 holds no value
    }
    for (const request_kind_t& kind : request_kinds()) {
      if (packet.size() != kind.head.size() + 4 ||
          !std::equal(kind.head.begin(), kind.head.end(), packet.begin(),
                      [](int b, std::byte p) { return std::to_integer<int>(p) == b; })) {
        continue;
      }
      Packet answer = vela_test::bytes({kind.head.front()});
      answer.insert(answer.end(), packet.end() - 4, packet.end());
      put_u32(answer, serial);
      if (kind.head.size() == 3 && kind.head[2] == 112) answer.resize(1 + kNameSize, std::byte{0});
      return answer;
    }
    return std::nullopt;
  }

  // A frame head announcing more bytes than ever come.
  Packet cut_head() {
    const int size = std::uniform_int_distribution<int>(16, 500)(random);
    Packet head = size <= 255 ? vela_test::bytes({2, size}) : vela_test::bytes({3, size >> 8, size & 0xFF});
    head.push_back(std::byte{kPullSingleParam});
    return head;
  }

  // Under the lock, so that the link's thread and the clock's driver send in turn.
  void send_due_locked(clock_time now) {
    while (!due.empty() && due.front().at <= now) {
      cut = cut || !due.front().framed;
      sender(due.front().bytes, due.front().framed);
      due.pop_front();
    }
  }

  const Packet wrap;
  const std::shared_ptr<ManualClock> clock;
  mutable std::mutex mutex;
  Sender sender;                             // mutex
  OtherAnswer other_answer;                  // mutex
  std::mt19937 random;                       // mutex
  std::optional<disturbance_t> disturbance;  // mutex
  std::deque<due_t> due;                     // mutex: answers not yet sent, in turn
  std::uint32_t requests = 0;                // mutex
  clock_time next_feed{};                    // mutex
  bool cut = false;                          // mutex
};

}  // namespace vela::testing::promise

// What the serial hub needs of a client registered with it: the node id it is filed under and the
// two calls the hub's threads make into it (unawaited packets, state polling).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <utility>

namespace vela {

class ClientRegistry;

// Raised out of packet_reception_filter for an error of a user's callback that the client
// called (its fault callback), carrying that error. The hub gives its link up with the carried
// error, which the transport holds and raises at the next send: the user learns that the
// callback failed. A malformed packet, by contrast, is only dropped.
class ClientCallbackError : public std::exception {
 public:
  explicit ClientCallbackError(std::exception_ptr error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "a client's callback failed"; }
  // Throws the callback's own error.
  [[noreturn]] void rethrow_callback_error() const { std::rethrow_exception(error_); }

 private:
  std::exception_ptr error_;
};

// The hub files a client under its node id, routes the packets of that node to
// packet_reception_filter on the transport's background reader, and calls refresh_state on
// the polling thread. A derived class registers with its hub and must unregister in its own
// destructor, before its members go: unregistering waits until no hub thread is inside one of
// these calls.
class SerialHubClient {
 public:
  // The node whose requests this client sends and whose packets it receives; 255 means no
  // node assigned yet.
  static constexpr std::uint8_t unassigned_node_id = 255;

  SerialHubClient(const SerialHubClient&) = delete;
  SerialHubClient& operator=(const SerialHubClient&) = delete;

  std::uint8_t get_node_id() const { return node_id.load(); }
  bool is_vela_id_assigned() const { return get_node_id() != unassigned_node_id; }

  // A packet of this client's node that no caller awaits, without the gateway wrap (it starts
  // with its packet id). True when the client consumed it; otherwise the transport queues it
  // under its reply id. Runs on the transport's background reader.
  virtual bool packet_reception_filter(std::span<const std::byte> packet) = 0;
  // Requests and files the node's state. Runs on the transport's polling thread.
  virtual void refresh_state() = 0;
  // The hub restarted this client's node (a restart of the lone controller on the port, asked of
  // the hub): what the restart cut ends. Runs on the restarting thread; the base has nothing cut.
  virtual void restarted() {}

 protected:
  explicit SerialHubClient(std::uint8_t node_id) : node_id(node_id) {}
  ~SerialHubClient() = default;

 private:
  // The registry changes the id together with the entry it is filed under.
  friend class ClientRegistry;
  std::atomic<std::uint8_t> node_id;
};

}  // namespace vela

// The far end of a pseudo-terminal for the serial transport, hub and client tests: it keeps
// every byte the host wrote (to compare whole frames), decodes the packets with the system's
// own framing, answers each with the packets its responder gives, and sends packets of its own
// when a test asks.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pseudo_terminal.h"
#include "vela_comm/packet_handler.h"

namespace vela::testing {

class FakeVelaPort {
 public:
  using Packet = std::vector<std::byte>;
  // The packets that answer one received packet (none: silence). Runs on the port's thread.
  using Responder = std::function<std::vector<Packet>(std::span<const std::byte> packet)>;

  explicit FakeVelaPort(Responder responder = {}) : link(*this), responder(std::move(responder)) {
    thread = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeVelaPort() {
    thread.request_stop();
    thread.join();
  }
  FakeVelaPort(const FakeVelaPort&) = delete;
  FakeVelaPort& operator=(const FakeVelaPort&) = delete;

  const std::string& port_name() const { return pty.name(); }

  std::vector<Packet> received() const {
    const std::lock_guard lock(mutex);
    return packets;
  }
  std::size_t received_count() const {
    const std::lock_guard lock(mutex);
    return packets.size();
  }
  // Every byte the host wrote, frames and all.
  std::vector<std::byte> raw_received() const {
    const std::lock_guard lock(mutex);
    return raw;
  }
  // Packets received and answered (their answers written) since the port opened; unlike
  // received_count(), not reset by clear_received.
  std::size_t handled_count() const {
    const std::lock_guard lock(mutex);
    return handled;
  }
  // Packets written to the host since the port opened, answers and unasked ones.
  std::size_t sent_count() const {
    const std::lock_guard lock(mutex);
    return sent;
  }
  // Forgets what was received so far (the connection's exchanges, say).
  void clear_received() {
    const std::lock_guard lock(mutex);
    packets.clear();
    raw.clear();
  }

  // Bytes for the host as they are, framed or not (the head of a packet cut off, say).
  void send_raw_to_host(const std::vector<std::byte>& bytes) {
    const std::lock_guard lock(write_mutex);
    pty.write_to_port(bytes);
  }

  // Sends a packet to the host as the device would, unasked.
  void send_to_host(const Packet& packet) { send_burst_to_host({&packet, 1}); }

  // Sends packets to the host unasked, framed one after the other and written at once, as a
  // device's firmware streams live data: one write per packet would measure the terminal
  // rather than the host.
  void send_burst_to_host(std::span<const Packet> burst) {
    const std::lock_guard lock(write_mutex);
    std::size_t framed = 0;
    for (const Packet& packet : burst) {
      framed += link.send_packet(packet.data(), packet.size()) ? 1 : 0;
    }
    flush(framed);
  }

 private:
  class Link : public BufferedPacketHandler<512> {
   public:
    explicit Link(FakeVelaPort& port) : port(port) {}
    void process_impl(const std::byte* data, std::size_t size) override { port.on_packet({data, size}); }
    void send_impl(const std::byte* data, std::size_t size) override {
      port.outgoing.insert(port.outgoing.end(), data, data + size);
    }

   private:
    FakeVelaPort& port;
  };

  void on_packet(std::span<const std::byte> packet) {
    {
      const std::lock_guard lock(mutex);
      packets.emplace_back(packet.begin(), packet.end());
    }
    if (responder) {
      const std::vector<Packet> replies = responder(packet);
      const std::lock_guard lock(write_mutex);
      std::size_t framed = 0;
      for (const Packet& reply : replies) {
        framed += link.send_packet(reply.data(), reply.size()) ? 1 : 0;
      }
      // Answers go out in one burst, as a device's firmware sends them.
      flush(framed);
    }
    const std::lock_guard lock(mutex);
    ++handled;
  }

  // Writes what waits in `outgoing`, `framed` packets; write_mutex held. They are counted
  // before they go, so that the host never routes a packet that sent_count does not show.
  void flush(std::size_t framed) {
    {
      const std::lock_guard lock(mutex);
      sent += framed;
    }
    if (!outgoing.empty()) {
      pty.write_to_port(outgoing);
      outgoing.clear();
    }
  }

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd ready{pty.master(), POLLIN, 0};
      if (::poll(&ready, 1, 5) != 1 || (ready.revents & POLLIN) == 0) {
        continue;
      }
      std::byte chunk[512];
      const ssize_t n = ::read(pty.master(), chunk, sizeof chunk);
      if (n <= 0) {
        continue;
      }
      {
        const std::lock_guard lock(mutex);
        raw.insert(raw.end(), chunk, chunk + n);
      }
      for (ssize_t i = 0; i < n; ++i) {
        link.process_byte(chunk[i]);
      }
    }
  }

  PseudoTerminal pty;
  Link link;  // decoding: the port's thread; sending: under write_mutex
  Responder responder;
  std::mutex write_mutex;
  std::vector<std::byte> outgoing;  // write_mutex
  mutable std::mutex mutex;
  std::vector<Packet> packets;  // mutex
  std::vector<std::byte> raw;   // mutex
  std::size_t handled = 0;      // mutex
  std::size_t sent = 0;         // mutex
  std::jthread thread;
};

}  // namespace vela::testing

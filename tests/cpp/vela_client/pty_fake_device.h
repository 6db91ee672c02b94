// A device on the far end of a pseudo-terminal: it decodes the packets the host sends with
// the system's own framing, records them, and answers each with the packets its responder
// gives, written in one burst as a device's firmware sends them.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pseudo_terminal.h"
#include "vela_comm/packet_handler.h"

namespace vela::testing {

class PtyFakeDevice {
 public:
  using Packet = std::vector<std::byte>;
  // The packets to answer one received packet with (none: the device stays silent).
  using Responder = std::function<std::vector<Packet>(std::span<const std::byte> packet)>;

  explicit PtyFakeDevice(Responder responder = {}) : link(*this), responder(std::move(responder)) {
    thread = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~PtyFakeDevice() {
    thread.request_stop();
    thread.join();
  }
  PtyFakeDevice(const PtyFakeDevice&) = delete;
  PtyFakeDevice& operator=(const PtyFakeDevice&) = delete;

  const std::string& port_name() const { return pty.name(); }

  std::vector<Packet> received() const {
    const std::lock_guard lock(mutex);
    return packets;
  }
  std::size_t received_count() const {
    const std::lock_guard lock(mutex);
    return packets.size();
  }

 private:
  class Link : public BufferedPacketHandler<512> {
   public:
    explicit Link(PtyFakeDevice& device) : device(device) {}
    void process_impl(const std::byte* data, std::size_t size) override { device.on_packet({data, size}); }
    void send_impl(const std::byte* data, std::size_t size) override {
      device.outgoing.insert(device.outgoing.end(), data, data + size);
    }

   private:
    PtyFakeDevice& device;
  };

  void on_packet(std::span<const std::byte> packet) {
    {
      const std::lock_guard lock(mutex);
      packets.emplace_back(packet.begin(), packet.end());
    }
    if (responder) {
      for (const Packet& reply : responder(packet)) {
        link.send_packet(reply.data(), reply.size());
      }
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
      for (ssize_t i = 0; i < n; ++i) {
        link.process_byte(chunk[i]);
      }
      if (!outgoing.empty()) {
        pty.write_to_port(outgoing);
        outgoing.clear();
      }
    }
  }

  PseudoTerminal pty;
  Link link;
  Responder responder;
  std::vector<std::byte> outgoing;  // the device thread's alone
  mutable std::mutex mutex;
  std::vector<Packet> packets;
  std::jthread thread;
};

// A packet of an id followed by the bytes of a text.
inline std::vector<std::byte> packet_of(std::uint8_t id, std::string_view text = "") {
  std::vector<std::byte> packet{std::byte{id}};
  for (const char c : text) {
    packet.push_back(static_cast<std::byte>(c));
  }
  return packet;
}

}  // namespace vela::testing

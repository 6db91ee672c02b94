// Test helpers for the CAN transport: adapters with their own frame and buffer storage that
// record the frames they send, a packet processor that records what it is given, and the
// conversion of a sent frame into the frame a receiver's driver stores.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <string>
#include <string_view>

#include "app_utils/make_string.h"
#include "vela_comm/crc16.h"
#include "vela_mc/can_adapter.h"
#include "vela_mc/can_frame.h"
#include "vela_mc/can_hardware.h"

namespace vela_mc_test {

struct sent_frame_t {
  std::uint8_t destination;
  CANAdapter::frame_type_t type;
  std::vector<std::byte> data;
  bool operator==(const sent_frame_t&) const = default;
};

struct RecordingProcessor : vela::PacketProcessor {
  void process_packet(std::span<const std::byte> packet, vela::PacketSender* reply_to) override {
    packets.emplace_back(packet.begin(), packet.end());
    senders.push_back(reply_to);
  }
  std::vector<std::vector<std::byte>> packets;
  std::vector<vela::PacketSender*> senders;
};

// An adapter of `Frames` ring slots and `Buffers` reassembly buffers that records every frame
// it sends instead of transmitting it.
template <std::size_t Frames, std::size_t Buffers>
class TestCanNode : public CANAdapter {
 public:
  explicit TestCanNode(vela::PacketProcessor& processor, std::uint8_t node_id = 1)
      : CANAdapter(processor, frame_storage, buffer_storage) {
    set_node_id(node_id);
  }

  void send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                      std::uint8_t length) override {
    sent.push_back({destination, type, std::vector<std::byte>(data, data + length)});
  }

  using CANAdapter::advance_rx_write_index;

  std::vector<sent_frame_t> sent;

 private:
  std::array<comm::can::rx_can_frame_t, Frames> frame_storage{};
  std::array<comm::can::multi_frame_rx_buffer_t, Buffers> buffer_storage{};
};

// The motor controller's sizes, the gateway's sizes.
template <std::size_t Frames = 64>
using SingleBufferNode = TestCanNode<Frames, 1>;
using GatewayNode = TestCanNode<128, 16>;

// The frame as a receiver's driver stores it, sent by node `sender`.
inline comm::can::rx_can_frame_t received(std::uint8_t sender, const sent_frame_t& frame) {
  comm::can::rx_can_frame_t out{};
  out.id = std::uint32_t{sender} << 16 | static_cast<std::uint32_t>(frame.type) << 8 | frame.destination;
  out.id_kind = comm::can::kExtendedId;
  out.length = static_cast<std::uint8_t>(frame.data.size());
  std::transform(frame.data.begin(), frame.data.end(), out.data.begin(),
                 [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
  return out;
}

// The frames node `sender` sends for one packet to `destination` in the given style, as a
// receiver's driver stores them.
inline std::vector<comm::can::rx_can_frame_t> frames_of(std::span<const std::byte> packet, bool new_style,
                                                        std::uint8_t sender, std::uint8_t destination) {
  RecordingProcessor unused;
  SingleBufferNode<> node(unused, sender);
  node.set_new_packet_style(new_style);
  node.send_buffer(destination, packet);
  std::vector<comm::can::rx_can_frame_t> out;
  for (const sent_frame_t& frame : node.sent) out.push_back(received(sender, frame));
  return out;
}

// Data bytes in front of the packet bytes of a piece (a multi-frame packet's frame other than
// its end frame).
inline std::size_t piece_header(const comm::can::rx_can_frame_t& piece) {
  const auto type = static_cast<int>(piece.id >> 8 & 0xFF);
  return type == CANPacketId_wrapper_t::MULTI_FRAME ? 0 : type == CANPacketId_wrapper_t::MULTI_FRAME_PACKET ? 1 : 2;
}

inline bool is_end_frame(const comm::can::rx_can_frame_t& frame) {
  const auto type = static_cast<int>(frame.id >> 8 & 0xFF);
  return type == CANPacketId_wrapper_t::MULTI_FRAME_END || type == CANPacketId_wrapper_t::MULTI_FRAME_PACKET_END;
}

// Sets the CRC field of each end frame to the CRC-16 of the bytes it would close: the last ones,
// as many as its length field says, of the pieces since the end frame before it (left as it is
// when they hold fewer). A damaged packet matches its end frame so once in 65,536; then only
// the end frame's other checks can tell it from the packet sent.
inline void match_end_crcs_to_what_arrives(std::span<comm::can::rx_can_frame_t> frames) {
  std::vector<std::byte> held;
  for (comm::can::rx_can_frame_t& frame : frames) {
    if (!is_end_frame(frame)) {
      const std::size_t header = piece_header(frame);
      for (std::size_t i = header; i < frame.length; ++i) held.push_back(static_cast<std::byte>(frame.data[i]));
      continue;
    }
    const std::size_t length = std::size_t{frame.data[2]} << 8 | frame.data[3];
    if (length <= held.size()) {
      const std::uint16_t crc = vela::crc16(held.data() + (held.size() - length), length);
      frame.data[4] = static_cast<std::uint8_t>(crc >> 8);
      frame.data[5] = static_cast<std::uint8_t>(crc);
    }
    held.clear();
  }
}

// An extended frame with the given id fields and data.
inline comm::can::rx_can_frame_t extended_frame(std::uint8_t sender, int type, std::uint8_t destination,
                                                std::vector<std::uint8_t> data) {
  comm::can::rx_can_frame_t out{};
  out.id = std::uint32_t{sender} << 16 | static_cast<std::uint32_t>(type) << 8 | destination;
  out.id_kind = comm::can::kExtendedId;
  out.length = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.data.begin());
  return out;
}

// A CAN hardware layer, installed while it lives, that records each call as one line and each
// transmitted frame.
struct RecordingHardware : comm::can::CANHardware {
  RecordingHardware() : previous(comm::can::install_hardware(this)) {}
  ~RecordingHardware() override { comm::can::install_hardware(previous); }

  void init_hw(CANAdapter& adapter, bool autoretry) override {
    calls.push_back(app_utils::make_string("init_hw", adapter.get_node_id(), autoretry));
  }
  void deinit_hw(CANAdapter& adapter) override {
    calls.push_back(app_utils::make_string("deinit_hw", adapter.get_node_id()));
  }
  void set_baudrate(CANAdapter& adapter, CAN_Baudrate_wrapper_t::EnumType baudrate) override {
    calls.push_back(app_utils::make_string("set_baudrate", static_cast<int>(adapter.get_baudrate()),
                                           static_cast<int>(baudrate)));
  }
  bool has_fault(const CANAdapter&) const override { return true; }
  std::string_view get_can_fault(const CANAdapter&) const override { return "bus off"; }
  void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length) override {
    ids.push_back(id);
    frames.emplace_back(data, data + length);
  }
  void transmit_basic_frame() override { calls.push_back("transmit_basic_frame"); }

  std::vector<std::string> calls;
  std::vector<std::uint32_t> ids;
  std::vector<std::vector<std::byte>> frames;

 private:
  comm::can::CANHardware* previous;
};

}  // namespace vela_mc_test

// Making the bus's frames and writing their log lines.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app_utils/block_indent.h"
#include "app_utils/enumatic.h"
#include "app_utils/exception.h"
#include "app_utils/link_enums.h"
#include "app_utils/vela_packet_id.h"
#include "mock/vela/can_bus.h"

namespace comm::can {
namespace {

constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;
constexpr std::uint8_t kMaxPayload = 8;

// The level from which continuation frames, which carry no packet id, are written.
constexpr int kContinuationLevel = 6;
// Up to this level the frames of the two packets sent over and over (state polling and the
// heartbeat) are left out.
constexpr int kQuietPollingLevel = 3;
// Up to this level old-style end frames are left out.
constexpr int kQuietOldEndLevel = 2;

// The packet id's name, or nothing when the frames of that packet are not written at level.
std::optional<std::string_view> packet_name(std::uint8_t packet_id, int level) {
  using vela::VelaPacketID_wrapper_t;
  if (level <= kQuietPollingLevel && (packet_id == VelaPacketID_wrapper_t::GetState ||
                                      packet_id == VelaPacketID_wrapper_t::HeartbeatPulse)) {
    return std::nullopt;
  }
  return Enumatic<VelaPacketID_wrapper_t::EnumType>::to_string(
      static_cast<VelaPacketID_wrapper_t::EnumType>(packet_id));
}

// An end frame's detail: the packet length (big-endian, data bytes 2 and 3), "B " and the
// packet id's name.
std::optional<std::string> end_frame_detail(const rx_can_frame_t& frame, int level) {
  const std::optional<std::string_view> name = packet_name(frame.data[1], level);
  if (!name) return std::nullopt;
  const unsigned length = (unsigned{frame.data[2]} << 8) | frame.data[3];
  return std::to_string(length) + "B " + std::string(*name);
}

std::optional<std::string> from_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  return std::string(*name);
}

// The detail text of a frame at level, or nothing when its line is not written.
std::optional<std::string> frame_detail(const rx_can_frame_t& frame, std::uint32_t type,
                                        int level) {
  switch (type) {
    case CANPacketId_wrapper_t::MULTI_FRAME:
      if (level < kContinuationLevel) return std::nullopt;
      return std::string();
    case CANPacketId_wrapper_t::MULTI_FRAME_END:
      return end_frame_detail(frame, level);
    case CANPacketId_wrapper_t::SINGLE_FRAME:
      return from_name(packet_name(frame.data[0], level));
    case CANPacketId_wrapper_t::MULTI_FRAME_PACKET:
      if (frame.data[0] == 0) return from_name(packet_name(frame.data[1], level));
      if (level < kContinuationLevel) return std::nullopt;
      return std::to_string(frame.data[0]);
    case CANPacketId_wrapper_t::MULTI_FRAME_PACKET_END:
      if (level <= kQuietOldEndLevel) return std::nullopt;
      return end_frame_detail(frame, level);
    case CANPacketId_wrapper_t::SINGLE_FRAME_PACKET:
      return from_name(packet_name(frame.data[2], level));
    default:  // the XL pieces and the unused types
      return std::string();
  }
}

}  // namespace

can_frame_ptr CANBus::make_frame(std::uint32_t id, const std::byte* data, std::uint8_t length) {
  if (id > kMaxExtendedId) THROW_APP_EXCEPTION("CAN (Extended) ID must not exceed 29 bits");
  if (length > kMaxPayload) THROW_APP_EXCEPTION("max CAN payload exceeded:", length);
  auto frame = std::make_shared<rx_can_frame_t>();  // value-initialised: all zero
  frame->id = id;
  frame->id_kind = kExtendedId;
  frame->length = length;
  if (length > 0) std::memcpy(frame->data.data(), data, length);
  return frame;
}

void CANBus::log_frame(const rx_can_frame_t& frame, std::uint8_t sender_id) const {
  const std::uint8_t id_sender = (frame.id >> 16) & 0xFF;
  const std::uint32_t type = (frame.id >> 8) & 0xFF;
  const std::uint8_t destination = frame.id & 0xFF;
  if (id_sender != sender_id) {
    THROW_APP_EXCEPTION("inconsistent sender_id:", id_sender, "vs", sender_id);
  }
  const std::optional<std::string> detail = frame_detail(frame, type, verbose_level.load());
  if (!detail) return;
  const std::string_view type_name = Enumatic<CANPacketId_wrapper_t::EnumType>::to_string(
      static_cast<CANPacketId_wrapper_t::EnumType>(type));
  const app_utils::BlockIndent line("CAN frame " + std::to_string(id_sender) + " -> " +
                                    std::to_string(destination) + " " + std::string(type_name) +
                                    " " + *detail);
}

}  // namespace comm::can

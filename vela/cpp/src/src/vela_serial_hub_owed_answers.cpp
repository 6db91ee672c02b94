// The serial hub's part of the owed-answer rule: which answers it holds to it, and how it asks a
// device whether it still owes one.
#include <algorithm>
#include <array>

#include "gateway/gw_configuration.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using PacketId = VelaPacketID_wrapper_t;

// The packets whose answers carry a value that the hub or a client acts on.
constexpr std::array kQuestions{PacketId::PullSingleParam, PacketId::GetVelaConf, PacketId::GetVelaConfDefault,
                                PacketId::GetVersion,      PacketId::GetState,    PacketId::GetSpeedPID,
                                PacketId::GetMaxCurrent,   PacketId::FaultFeed};
// A controller answers a pull of member 129 with no value; the gateway has no such member.
constexpr std::byte kNoMember{129};
constexpr auto kGatewayCanId = static_cast<std::byte>(gw_configuration::member_index(&gw_configuration::can_bus_id));
constexpr std::byte kLive{0};

}  // namespace

bool VelaSerialHub::keeps_owed_answers(int reply_id) const {
  const auto packet = static_cast<PacketId::EnumType>(extract_packet_id(reply_id));
  return (reply_id >> 16) == 0 && std::find(kQuestions.begin(), kQuestions.end(), packet) != kQuestions.end();
}

std::vector<std::byte> VelaSerialHub::owed_answers_probe(int reply_id) const {
  const std::uint8_t source = extract_source_id(reply_id);
  std::vector<std::byte> probe;
  if (source != 0) {
    probe = {std::byte{PacketId::GatewayWrap}, std::byte{source}};
  }
  if (extract_packet_id(reply_id) != PacketId::GetVersion) {
    probe.push_back(std::byte{PacketId::GetVersion});
  } else {
    const bool gateway = source == 0 && !lone_link();
    probe.insert(probe.end(), {std::byte{PacketId::PullSingleParam}, kLive, gateway ? kGatewayCanId : kNoMember});
  }
  return probe;
}

}  // namespace vela

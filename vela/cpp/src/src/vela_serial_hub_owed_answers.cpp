// The serial hub's part of the owed-answer rule: which answers it holds to it, and how it asks a
// device whether it still owes one.
#include <algorithm>
#include <array>

#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using PacketId = VelaPacketID_wrapper_t;

// The packets whose answers carry a value that the hub or a client acts on.
constexpr std::array kQuestions{PacketId::PullSingleParam, PacketId::GetVelaConf, PacketId::GetVelaConfDefault,
                                PacketId::GetVersion,      PacketId::GetSpeedPID, PacketId::GetMaxCurrent,
                                PacketId::FaultFeed};
// A controller answers a pull of member 129 with the packet id alone; the gateway has no such
// member and answers none.
constexpr std::byte kNoMember{129};
constexpr std::size_t kNoMemberAnswerSize = 1;
constexpr std::byte kLive{0};
// The action of a node's own fault report, which no query gets.
constexpr std::byte kFaultReport{5};

}  // namespace

bool VelaSerialHub::keeps_owed_answers(int reply_id) const {
  const auto packet = static_cast<PacketId::EnumType>(extract_packet_id(reply_id));
  return (reply_id >> 16) == 0 && std::find(kQuestions.begin(), kQuestions.end(), packet) != kQuestions.end();
}

bool VelaSerialHub::pays_owed_answer(int reply_id, std::span<const std::byte> packet) const {
  return extract_packet_id(reply_id) != PacketId::FaultFeed || packet.size() < 2 || packet[1] != kFaultReport;
}

AsyncPacketHandler::owed_answers_probe_t VelaSerialHub::owed_answers_probe(int reply_id) const {
  const std::uint8_t source = extract_source_id(reply_id);
  owed_answers_probe_t probe;
  if (source == 0 && !lone_link()) {
    // The gateway answers nothing in a form of its own: its version, which cannot settle the
    // version's own debts.
    probe.request = {std::byte{PacketId::GetVersion}};
    probe.refused_until = "ask again once the gateway answered another request or the link is connected again";
    return probe;
  }
  if (source != 0) {
    probe.request = {std::byte{PacketId::GatewayWrap}, std::byte{source}};
  }
  probe.request.insert(probe.request.end(), {std::byte{PacketId::PullSingleParam}, kLive, kNoMember});
  probe.answer_size = kNoMemberAnswerSize;
  return probe;
}

}  // namespace vela

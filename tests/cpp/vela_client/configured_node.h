// A motor controller's configuration, name and state as a fake device answers the client's
// requests for them: pushes change the configuration, pulls read it, each state request gets a
// state whose time stamp counts the requests, and changes of the state feed are acknowledged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_utils/serial_mask.h"
#include "fake_vela_devices.h"
#include "live_data_packets.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela::testing {

// Not guarded: a fake device calls it under its own lock.
struct ConfiguredNode {
  using Conf = vela_mc_conf_t;
  using PacketId = VelaPacketID_wrapper_t;
  static constexpr std::size_t kMaskBytes = app_utils::serial::mask_byte_count<Conf::member_count>;

  // A configuration request [id, storage, mask block, values]: the block is the mask's byte
  // count and the mask, or a count of 0 (a push of every member), or absent (a pull of every
  // member).
  struct request_t {
    Conf::mask_type mask;
    std::size_t values_at = 3;
  };

  static request_t parse_request(std::span<const std::byte> request) {
    request_t parsed;
    if (request.size() >= 3 + kMaskBytes && request[2] == std::byte{kMaskBytes}) {
      app_utils::serial::from_bytes(request.data() + 3, kMaskBytes, parsed.mask);
      parsed.values_at += kMaskBytes;
    }
    return parsed;
  }

  static Packet values(const Conf& conf, const Conf::mask_type& mask) {
    Packet bytes(reflexio::serial_size<Conf>(mask));
    reflexio::to_bytes(conf, bytes, mask);
    return bytes;
  }

  // The answer to a packet of the node (without a gateway wrap), none for other packets.
  std::optional<std::vector<Packet>> answer(std::span<const std::byte> p) {
    const auto id = std::to_integer<int>(p[0]);
    switch (id) {
      case PacketId::GetVelaConf:
        return std::vector<Packet>{cat(bytes({id}), values(conf, parse_request(p).mask))};
      case PacketId::SetVelaConf: {
        const request_t request = parse_request(p);
        reflexio::from_bytes(p.subspan(request.values_at), conf, request.mask);
        return std::vector<Packet>{bytes({id, 0})};
      }
      case PacketId::PullSingleParam:
        if (p.size() == 3 && p[2] == std::byte{kMultiTurnMember}) {
          return std::vector<Packet>{bytes({id, conf.use_multi_turn_position ? 1 : 0})};
        }
        if (p.size() == 3 && p[2] == std::byte{kNameMember}) {
          return std::vector<Packet>{cat(bytes({id}), name_field(name))};
        }
        return std::nullopt;
      case PacketId::ConfigureStateUpload:
        return p.size() > 1 ? std::optional(std::vector<Packet>{bytes({id, 0})}) : std::nullopt;
      case PacketId::GetState: {
        feed_state_t state;
        state.timestamp = ++state_requests;
        return std::vector<Packet>{state_packet(state)};
      }
      default:
        return std::nullopt;
    }
  }

  static constexpr std::size_t kMultiTurnMember = Conf::member_index(&Conf::use_multi_turn_position);
  static constexpr std::size_t kNameMember = Conf::member_index(&Conf::vela_name);

  Conf conf;
  std::string name;
  std::uint32_t state_requests = 0;
};

}  // namespace vela::testing

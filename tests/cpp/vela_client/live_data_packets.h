// The byte forms of the packets of an actuator's live data, as a node sends them: fed states,
// samples and floats. Shared by the client's tests and its benchmark.
#pragma once

#include <cstring>

#include "fake_vela_devices.h"
#include "vela/vela_client.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/mc_sample.h"

namespace vela::testing {

// A float's four bytes, little-endian.
inline Packet f32(float value) {
  Packet bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// [GetState, the members the mask carries].
inline Packet state_packet(const feed_state_t& state,
                           const VelaClient::feed_mask_t& mask = VelaClient::default_feed_mask) {
  Packet packet(1 + reflexio::serial_size<feed_state_t>(mask));
  packet[0] = std::byte{VelaPacketID_wrapper_t::GetState};
  reflexio::to_bytes(state, std::span(packet).subspan(1), mask);
  return packet;
}

// [CollectSamples, the 41 bytes of the sample].
inline Packet sample_packet(const mc_sample_t& sample) {
  Packet packet(1 + reflexio::serial_size_v<mc_sample_t>);
  packet[0] = std::byte{VelaPacketID_wrapper_t::CollectSamples};
  reflexio::to_bytes(sample, std::span(packet).subspan(1));
  return packet;
}

// A sample told apart by its number.
inline mc_sample_t numbered_sample(int n) {
  mc_sample_t sample;
  sample.phase_current_U = units::current::ampere_t(static_cast<float>(n));
  sample.svm_sector = static_cast<std::uint8_t>(n % 8);
  return sample;
}

}  // namespace vela::testing

// Random and mutated packets of a node through the actuator client's decoders: the packets it
// files unasked (fed states, samples, fault reports, inductance samples, raw sensor words) and
// the replies to its requests (state, fault, feed configuration, configuration pull). Each
// packet is filed as its bytes say or dropped, each reply decoded or refused with the
// library's error, and the client goes on working.
#include <gtest/gtest.h>

#include <cstring>

#include "app_utils/serial_mask.h"
#include "live_data_test_support.h"
#include "test_support/fuzz.h"
#include "test_support/record_fuzz.h"

namespace vela {
namespace {

using testing::ClientLiveData;
using testing::Packet;
using vela_test::FuzzRng;
using PacketId = VelaPacketID_wrapper_t;

// A record read from a packet's values as the client reads it: as far as the values go.
template <class R>
struct Decoded {
  R record{};
  bool partial = false;    // ended between members
  bool corrupted = false;  // ended inside one
  bool longer = false;     // went on past the last member

  // What a reply to a request of these members with such values does.
  bool refused_as_reply() const { return partial || corrupted || longer; }
};

template <class R>
Decoded<R> decode(std::span<const std::byte> values, const typename R::mask_type& mask) {
  Decoded<R> decoded;
  decoded.longer = values.size() > reflexio::serial_size<R>(mask);
  try {
    reflexio::from_bytes(values, decoded.record, mask);
  } catch (const reflexio::PartialDeserializationException&) {
    decoded.partial = true;
  } catch (const reflexio::CorruptedDeserializationException&) {
    decoded.corrupted = true;
  }
  return decoded;
}

// Whole byte forms compared, so that NaNs compare by their bits.
template <class R>
bool same_values(const R& a, const R& b) {
  return vela_test::record_bytes(a) == vela_test::record_bytes(b);
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

class ReplyFuzz : public ClientLiveData {
 protected:
  // A packet with this id: random values, or a sound packet's values mutated.
  Packet random_packet(std::uint8_t id, std::span<const std::byte> sound_values) {
    Packet values = rng.one_in(3) ? rng.bytes(rng.uniform(0, sound_values.size() + 8))
                                  : Packet(sound_values.begin(), sound_values.end());
    if (rng.one_in(2)) {
      vela_test::mutate_bytes(values, rng);
    }
    values.insert(values.begin(), std::byte{id});
    return values;
  }

  template <class R>
  Packet sound_values(const typename R::mask_type& mask = {}) {
    return vela_test::record_bytes(vela_test::random_record<R>(rng), mask);
  }

  FuzzRng rng{0xC11E};
};

// Unasked packets of every id the client files, in random order.
TEST_F(ReplyFuzz, UnaskedPacketsAreFiledAsTheirBytesSayOrDropped) {
  client->set_feed_state_history(units::time::second_t(60.0F));  // room for every state sent
  const VelaClient::feed_mask_t mask = VelaClient::default_feed_mask;
  std::size_t states_filed = 0;
  std::size_t samples_filed = 0;
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(300); round < rounds; ++round) {
    SCOPED_TRACE(round);
    switch (rng.uniform(0, 4)) {
      case 0: {
        const Packet packet = random_packet(PacketId::GetState, sound_values<feed_state_t>(mask));
        const std::size_t before = client->collected_states().size();
        const VelaClient::fault_t fault_before = client->get_current_fault();
        node_sends(packet);
        const auto values = std::span(packet).subspan(1);
        const Decoded<feed_state_t> expected = decode<feed_state_t>(values, mask);
        if (values.empty() || expected.corrupted) {
          ASSERT_EQ(client->collected_states().size(), before);
          ASSERT_EQ(client->get_current_fault(), fault_before);
        } else {
          ASSERT_EQ(client->collected_states().size(), before + 1);
          ASSERT_TRUE(same_values(client->get_latest_state(), expected.record));
          ++states_filed;
        }
        break;
      }
      case 1: {
        const Packet packet = random_packet(PacketId::CollectSamples, sound_values<mc_sample_t>());
        const std::size_t before = client->collected_samples().size();
        node_sends(packet);
        // A sample cut short is kept as far as it came.
        const circular_vector_t<mc_sample_t> samples = client->collected_samples();
        ASSERT_EQ(samples.size(), std::min(before + 1, VelaClient::default_sample_capacity));
        ASSERT_TRUE(same_values(samples.back(), decode<mc_sample_t>(std::span(packet).subspan(1), {}).record));
        ++samples_filed;
        break;
      }
      case 2: {
        const Packet packet = random_packet(PacketId::FaultFeed, testing::bytes({5, 0}));
        const VelaClient::fault_t before = client->get_current_fault();
        node_sends(packet);
        const bool report = packet.size() >= 3 && packet[1] == std::byte{5};
        ASSERT_EQ(client->get_current_fault(),
                  report ? static_cast<VelaClient::fault_t>(std::to_integer<std::int8_t>(packet[2])) : before);
        break;
      }
      case 3: {
        const Packet packet = random_packet(PacketId::PlotData, rng.bytes(5));
        const std::size_t before = client->get_hfi_samples().size();
        node_sends(packet);
        const circular_vector_t<hfi_l_sample_t> samples = client->get_hfi_samples();
        if (packet.size() >= 6) {
          ASSERT_EQ(samples.size(), std::min(before + 1, VelaClient::default_hfi_sample_capacity));
          float inductance;
          std::memcpy(&inductance, &packet[2], sizeof inductance);
          ASSERT_EQ(bits_of(samples.back().inductance.value()), bits_of(inductance));
        } else {
          ASSERT_EQ(samples.size(), before);
        }
        break;
      }
      default:
        node_sends(random_packet(PacketId::IcmuRawData, rng.bytes(4)));
        break;
    }
  }
  EXPECT_GT(states_filed, 10u);
  EXPECT_GT(samples_filed, 10u);

  // Still filing sound packets.
  feed_state_t state;
  state.fault = FaultType_wrapper_t::NoFault;
  state.position = units::angle::degree_t(12.5F);
  const Packet sound = testing::state_packet(state, mask);
  node_sends(sound);
  EXPECT_TRUE(same_values(client->get_latest_state(), decode<feed_state_t>(std::span(sound).subspan(1), mask).record));
}

// Replies to the client's requests, each with random or mutated values after its id.
TEST_F(ReplyFuzz, RepliesAreDecodedOrRefusedWithTheLibrarysErrors) {
  std::size_t decoded = 0;
  std::size_t refused = 0;
  const auto refusal = [&](const std::exception_ptr& error, const Packet& reply) {
    ++refused;
    vela_test::expect_library_error(error, vela_test::hex_text(reply));
  };
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(200); round < rounds; ++round) {
    SCOPED_TRACE(round);
    switch (rng.uniform(0, 3)) {
      case 0: {  // a state request with a random mask
        const auto mask = vela_test::random_mask<feed_state_t>(rng);
        const Packet reply = random_packet(PacketId::GetState, sound_values<feed_state_t>(mask));
        set_state_reply(reply);
        reflexio::reflexio_fat_view<feed_state_t> view(mask);
        const Decoded<feed_state_t> expected = decode<feed_state_t>(std::span(reply).subspan(1), mask);
        try {
          client->pull_state(view);
          ASSERT_FALSE(expected.refused_as_reply());
          ASSERT_TRUE(same_values(view.record, expected.record));
          ++decoded;
        } catch (...) {
          ASSERT_TRUE(expected.refused_as_reply());
          refusal(std::current_exception(), reply);
        }
        break;
      }
      case 1: {
        Packet reply = random_packet(PacketId::FaultFeed, testing::bytes({3, 0}));
        // The form of the node's own report is no reply: the reader files it as one (see the
        // unasked packets above), and the query would wait on for its answer.
        while (reply.size() >= 2 && reply[1] == std::byte{5}) {
          reply = random_packet(PacketId::FaultFeed, testing::bytes({3, 0}));
        }
        set_fault_reply(reply);
        try {
          const VelaClient::fault_t fault = client->pull_fault_state(std::chrono::milliseconds(100));
          ASSERT_EQ(reply.size(), 3u);
          ASSERT_EQ(reply[1], std::byte{3});  // the query's action: a report is no answer
          ASSERT_EQ(fault, static_cast<VelaClient::fault_t>(std::to_integer<std::int8_t>(reply[2])));
          ++decoded;
        } catch (...) {
          ASSERT_TRUE(reply.size() != 3u || reply[1] != std::byte{3});
          refusal(std::current_exception(), reply);
        }
        break;
      }
      case 2: {
        const Packet reply = random_packet(PacketId::ConfigureStateUpload, rng.bytes(rng.one_in(2) ? 3 : 7));
        set_feed_query_reply(reply);
        units::frequency::hertz_t frequency{1.0F};
        VelaClient::feed_mask_t mask{rng.next()};
        try {
          client->pull_feed_state_conf(frequency, mask);
          ASSERT_TRUE(reply.size() == 4 || reply.size() >= 8);
          const std::size_t mask_at = reply.size() == 4 ? 1 : 5;
          VelaClient::feed_mask_t expected;
          app_utils::serial::from_bytes(&reply[mask_at], 3, expected);
          ASSERT_EQ(mask, expected);
          ++decoded;
        } catch (...) {
          ASSERT_FALSE(reply.size() == 4 || reply.size() >= 8);
          refusal(std::current_exception(), reply);
        }
        break;
      }
      default: {  // a configuration pull with a random mask
        const auto mask = vela_test::random_mask<vela_mc_conf_t>(rng);
        const Packet reply = random_packet(PacketId::GetVelaConf, sound_values<vela_mc_conf_t>(mask));
        set_replies(PacketId::GetVelaConf, {reply});
        vela_mc_conf_t pulled{};
        const Decoded<vela_mc_conf_t> expected = decode<vela_mc_conf_t>(std::span(reply).subspan(1), mask);
        try {
          client->pull_configuration(pulled, rng.one_in(2), mask);
          ASSERT_FALSE(expected.refused_as_reply());
          ASSERT_TRUE(same_values(pulled, expected.record));
          ++decoded;
        } catch (...) {
          ASSERT_TRUE(expected.refused_as_reply());
          refusal(std::current_exception(), reply);
        }
        break;
      }
    }
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_GT(decoded, 20u);
  EXPECT_GT(refused, 20u);
}

// Packets of any id, gateway wraps for any node included, flood the link unasked: the hub
// files or queues or drops each, and the link and the client keep working.
TEST_F(ReplyFuzz, PacketsOfAnyIdLeaveTheLinkAndTheClientWorking) {
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(400); round < rounds; ++round) {
    const auto id = static_cast<std::uint8_t>(rng.uniform(0, 255));
    Packet packet = rng.bytes(rng.uniform(0, 40));
    packet.insert(packet.begin(), std::byte{id});
    if (id == PacketId::GatewayWrap && packet.size() >= 2 && rng.one_in(2)) {
      packet[1] = std::byte{4};  // wrapped for this client's node
    }
    device.port().send_to_host(packet);
  }
  // The link keeps its order: once this state is filed, every packet before it was handled.
  feed_state_t state;
  state.position = units::angle::degree_t(-3.0F);
  const Packet sound = testing::state_packet(state);
  const feed_state_t expected = decode<feed_state_t>(std::span(sound).subspan(1), VelaClient::default_feed_mask).record;
  device.port().send_to_host(sound);
  ASSERT_TRUE(testing::eventually([&] { return same_values(client->get_latest_state(), expected); }));
  EXPECT_TRUE(client->is_connected());
  // A request is answered. Single-reply waits take a reply queued before them, so the flood's
  // leftovers go first.
  hub.clear_received_queues();
  set_state_reply(testing::state_packet(state, {}));
  reflexio::reflexio_fat_view<feed_state_t> view;
  client->pull_state(view);
  EXPECT_TRUE(same_values(view.record, state));
}

}  // namespace
}  // namespace vela

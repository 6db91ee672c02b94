// The actuator client's states: fed states decoded with the feed mask, states cut short, the
// state history with its gap rule and its size, single state requests, the polled state, and
// fed states left to state polling while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "live_data_test_support.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::ClientLiveData;
using testing::f32;
using testing::Packet;
using testing::state_packet;
using vela_test::thrown_message;
using ::testing::HasSubstr;
using second_t = units::time::second_t;
using feed_mask_t = VelaClient::feed_mask_t;

// Every member set to a value of its own.
feed_state_t full_state() {
  // The numbers count the members from 1, so position (8) is bit 7 of a feed mask and timestamp
  // (22) is bit 21. The duty cycle is 0.4 instead of 4, and the two enum members take an
  // enumerator that isn't their default or first choice by number.
  feed_state_t state;
  state.board_temp = units::temperature::celsius_t(1.0F);
  state.mcu_temp = units::temperature::celsius_t(2.0F);
  state.input_current = units::current::ampere_t(3.0F);
  state.dutycycle = units::dutycycle_dim::dutycycle_t(0.4F);
  state.speed = units::angular_velocity::rpm_t(5.0F);
  state.input_voltage = units::voltage::volt_t(6.0F);
  state.fault = FaultType_wrapper_t::OverCurrent;
  state.position = units::angle::degree_t(8.0F);
  state.encoder_speed = units::angular_velocity::rpm_t(9.0F);
  state.pid_p_term = 10.0F;
  state.pid_i_term = 11.0F;
  state.pid_d_term = 12.0F;
  state.control_mode = ControlMode_wrapper_t::Speed;
  state.motor_current = units::current::ampere_t(14.0F);
  state.input_power = units::power::watt_t(15.0F);
  state.energy_drawn = units::energy::watt_hour_t(16.0F);
  state.energy_regened = units::energy::watt_hour_t(17.0F);
  state.charge_drawn = units::charge::ampere_hour_t(18.0F);
  state.charge_regened = units::charge::ampere_hour_t(19.0F);
  state.motor_temp = units::temperature::celsius_t(20.0F);
  state.uptime = units::time::second_t(21.0F);
  state.timestamp = 22;
  return state;
}

// The members that the mask leaves out, which still hold their defaults (NaN included).
std::vector<std::string_view> left_out_with_defaults(const feed_state_t& state, const feed_mask_t& mask) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < feed_state_t::member_count; ++i) {
    const reflexio::member_descriptor_t& member = *feed_state_t::s_member_var_register[i];
    // A set mask bit means the member is left out. The values are compared as text because a NaN
    // never equals itself as a float, so a member still holding its NaN default would otherwise
    // not be counted.
    if (mask[i] && member.value_as_string(&state) == member.default_as_string()) {
      names.push_back(member.name);
    }
  }
  return names;
}

// Fixture for the state tests. It adds the hub's time in the form the client reports it, so a test
// can compare the time of a filed state exactly.
class States : public ClientLiveData {
 protected:
  // The conversion goes through float seconds. The tests compare the result with EXPECT_EQ, so it
  // has to round as the client's own times do, and the clock must not move between filing and
  // checking.
  second_t now() const { return second_t(std::chrono::duration<float>(hub.time_since_start()).count()); }
};

TEST_F(States, AFedStateWithTheDefaultMaskFillsTheNineCarriedMembers) {
  // The payload follows member order without padding: five floats (20 bytes), one byte for the
  // fault, two floats (8) and a 32-bit time stamp (4), 33 bytes after the id. The time stamp is
  // little-endian: 0x10, 0x27 is 0x2710, which is 10000.
  const Packet packet = cat(bytes({235}), f32(31.5F), f32(1.5F), f32(0.25F), f32(1200.0F), f32(24.0F), bytes({4}),
                            f32(90.0F), f32(36.0F), bytes({0x10, 0x27, 0, 0}));
  ASSERT_EQ(packet.size(), 1U + 33U);
  node_sends(packet);
  const feed_state_t state = client->get_latest_state();
  EXPECT_EQ(state.board_temp.value(), 31.5F);
  EXPECT_EQ(state.input_current.value(), 1.5F);
  EXPECT_EQ(state.dutycycle.value(), 0.25F);
  EXPECT_EQ(state.speed.value(), 1200.0F);
  EXPECT_EQ(state.input_voltage.value(), 24.0F);
  EXPECT_EQ(state.fault, FaultType_wrapper_t::OverCurrent);
  EXPECT_EQ(state.position.value(), 90.0F);
  EXPECT_EQ(state.input_power.value(), 36.0F);
  EXPECT_EQ(state.timestamp, 10000U);
  // The record has 22 members and the default mask carries 9, which leaves 13.
  EXPECT_EQ(left_out_with_defaults(state, VelaClient::default_feed_mask).size(), 13U)
      << "every member left out keeps its default";
  EXPECT_TRUE(std::isnan(state.mcu_temp.value()));
  EXPECT_EQ(client->get_latest_state_time(), now());
  const auto history = client->collected_states();
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].time, now());
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(235), 0U) << "consumed";
}

TEST_F(States, AFedStateFollowsTheInstalledMask) {
  // Set bits leave members out, so the complement carries just bits 7 and 21, position and
  // timestamp.
  const feed_mask_t mask = ~feed_mask_t((1U << 7) | (1U << 21));
  // The mask must be installed before the packet arrives, because a fed packet doesn't say which
  // members it holds. Under the default mask these 8 bytes would be read as board_temp and
  // input_current.
  ASSERT_TRUE(client->configure_state_feed(mask));
  const feed_state_t sent = full_state();
  node_sends(state_packet(sent, mask));
  const feed_state_t state = client->get_latest_state();
  EXPECT_EQ(state.position, sent.position);
  EXPECT_EQ(state.timestamp, sent.timestamp);
  EXPECT_TRUE(std::isnan(state.board_temp.value()));
}

TEST_F(States, AFedStateCutBetweenMembersIsFiledAsFarAsItCameAndOneCutInsideAMemberIsDropped) {
  const Packet whole = state_packet(full_state());
  const Packet between = Packet(whole.begin(), whole.begin() + 1 + 8);  // board_temp, input_current
  const Packet inside = Packet(whole.begin(), whole.begin() + 1 + 10);  // two bytes into dutycycle
  // The decoding messages checked below are printed while the client is verbose, so this comes
  // before the packets are sent.
  client->set_verbose(true);
  ::testing::internal::CaptureStdout();
  node_sends(between);
  node_sends(inside);
  const std::string log = ::testing::internal::GetCapturedStdout();
  client->set_verbose(false);
  const auto history = client->collected_states();
  // One entry for two packets: the cut inside dutycycle discards the whole state, including the
  // two members that arrived complete before it.
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].state.board_temp, full_state().board_temp);
  EXPECT_EQ(history[0].state.input_current, full_state().input_current);
  EXPECT_TRUE(std::isnan(history[0].state.dutycycle.value()));
  EXPECT_THAT(log, HasSubstr("dutycycle: no data left for deserialization of vela::feed_state_t"));
  // The counts leave out the id byte: dutycycle ends at byte 12 of the payload, after two floats
  // of 4 bytes each, and 10 bytes came.
  EXPECT_THAT(log, HasSubstr("dutycycle: not enough data for deserialization of vela::feed_state_t required 12 "
                             "bytes, found 10"));
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::packet_reception_filter"));
}

TEST_F(States, AFedStateWithNothingAfterItsIdIsConsumedAndNotFiled) {
  // A cut right after the id is also a cut between members, but with no member decoded there is
  // nothing worth an entry. The packet must still leave the queue.
  node_sends(bytes({235}));
  EXPECT_TRUE(client->collected_states().empty());
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(235), 0U);
}

TEST_F(States, FedStatesAfterASilenceLongerThanTheHistoryStartANewHistory) {
  EXPECT_EQ(client->feed_state_history(), second_t(10.0F));
  node_sends(state_packet(feed_state_t{}));
  clock.advance(9s);
  node_sends(state_packet(feed_state_t{}));
  EXPECT_EQ(client->collected_states().size(), 2U);
  // The silence is counted from the state before it: 9 s stayed within the 10 s history and kept
  // both entries, while 10.001 s exceeds it, so the next state drops them and stands alone.
  clock.advance(10s + 1ms);
  node_sends(state_packet(feed_state_t{}));
  const auto history = client->collected_states();
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].time, now());
}

TEST_F(States, TheHistoryHoldsTheLatestStatesUpToItsCapacity) {
  client->reset_states(3);
  for (std::uint32_t n = 1; n <= 5; ++n) {
    feed_state_t state;
    state.timestamp = n;
    node_sends(state_packet(state));
  }
  const auto history = client->collected_states();
  ASSERT_EQ(history.size(), 3U);
  // Entries run from oldest to newest. With room for 3, states 4 and 5 push out 1 and 2.
  EXPECT_EQ(history[0].state.timestamp, 3U);
  EXPECT_EQ(history[2].state.timestamp, 5U);
  EXPECT_EQ(client->get_latest_state().timestamp, 5U);
  // The duration follows from the capacity at the 50 Hz feed frequency: 3 states last 0.06 s.
  EXPECT_EQ(client->feed_state_history(), second_t(3.0F / 50.0F));
}

// A node that streams faster than the host reads: one read takes many fed states, each filed
// in turn.
TEST_F(States, StatesStreamedInOneWriteAreAllFiledInOrder) {
  // Room for 400 keeps the 300 states of the burst from pushing one another out, so a missing
  // entry can only mean a state that was not filed.
  client->reset_states(400);
  // Taken before the burst, so that packets with this id received earlier don't count towards the
  // 300 awaited.
  const unsigned long before = testing::received_count(hub, VelaPacketID_wrapper_t::GetState);
  std::vector<Packet> burst;
  for (std::uint32_t n = 1; n <= 300; ++n) {
    feed_state_t state;
    state.timestamp = n;
    burst.push_back(state_packet(state));
  }
  device.port().send_burst_to_host(burst);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::received_count(hub, VelaPacketID_wrapper_t::GetState) == before + 300; }));
  hub.wait_background_thread(1);  // the pass that counted the last has filed it
  const auto history = client->collected_states();
  ASSERT_EQ(history.size(), 300U);
  for (std::uint32_t i = 0; i < 300; ++i) {
    ASSERT_EQ(history[i].state.timestamp, i + 1);
  }
}

TEST_F(States, TheHistoryIsSizedByDurationAtTheFeedFrequency) {
  // 20 s at 50 states per second gives the 1000 entries checked next.
  client->set_feed_state_history(second_t(20.0F));
  EXPECT_EQ(client->collected_states().capacity(), 1000U);
  EXPECT_EQ(client->feed_state_history(), second_t(20.0F));

  // Puts an entry in the history, so that the emptying by the next call can be seen.
  node_sends(state_packet(feed_state_t{}));
  client->set_feed_state_history(second_t(0.01F));  // half a state at 50 Hz
  EXPECT_TRUE(client->collected_states().empty());
  EXPECT_EQ(client->collected_states().capacity(), 1000U) << "no entry: only emptied";

  struct Case {
    float seconds;
    std::string error;
  };
  // A negative or NaN duration is refused before it is turned into a number of states. The last
  // case is finite but asks for 1000000 x 50 = 50000000 states, above the limit of 10000000.
  for (const Case& c : {Case{-1.0F, "the state history needs a finite duration from 0 s on, not -1 s"},
                        Case{NAN, "the state history needs a finite duration from 0 s on, not nan s"},
                        Case{1e6F, "a state history of 1000000 s at 50 Hz would hold more than 10000000 states"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(thrown_message([&] { client->set_feed_state_history(second_t(c.seconds)); }), c.error);
  }
  // A refused duration leaves the history's size as it was.
  EXPECT_EQ(client->collected_states().capacity(), 1000U);
}

TEST_F(States, WithoutStatesTheLatestIsTheDefaultRecord) {
  const feed_state_t state = client->get_latest_state();
  EXPECT_TRUE(std::isnan(state.board_temp.value()));
  EXPECT_TRUE(std::isnan(state.uptime.value()));
  EXPECT_EQ(state.fault, FaultType_wrapper_t::NoFault);
  EXPECT_EQ(client->get_latest_state_time(), second_t(0.0F));
}

TEST_F(States, AStateRequestFillsTheMembersItsViewCarries) {
  const feed_state_t sent = full_state();
  set_state_reply(state_packet(sent));
  const reflexio::reflexio_fat_view<feed_state_t> view = client->pull_state(nullptr);
  EXPECT_EQ(view.mask, VelaClient::default_feed_mask);
  // The fat view holds its record itself, so after the return by value its pointer must lead to
  // the record of this very object, not to that of a view already gone.
  EXPECT_EQ(view.object, &view.record);
  EXPECT_EQ(view.record.position, sent.position);
  EXPECT_TRUE(std::isnan(view.record.mcu_temp.value()));
  EXPECT_TRUE(client->collected_states().empty()) << "a requested state is not filed";

  feed_state_t record;
  // This view only points to the caller's record, which therefore has to outlive the pull that
  // fills it.
  reflexio::reflexio_view<feed_state_t> own{VelaClient::default_feed_mask, &record};
  client->pull_state(own);
  EXPECT_EQ(record.input_power, sent.input_power);

  // A reply of the id alone makes a pull throw, whereas a fed state of the same form is dropped
  // quietly: here a caller is waiting for the members.
  set_state_reply(bytes({235}));
  EXPECT_EQ(thrown_message([&] { client->pull_state(nullptr); }),
            "board_temp: no data left for deserialization of vela::feed_state_t");
  EXPECT_THAT(device.port().received(), ::testing::Each(bytes({235})));
}

TEST_F(States, ARefreshFilesTheStateWithoutTouchingTheFeedTime) {
  feed_state_t sent;
  sent.timestamp = 77;
  set_state_reply(state_packet(sent));
  client->refresh_state();
  ASSERT_EQ(client->collected_states().size(), 1U);
  EXPECT_EQ(client->get_latest_state().timestamp, 77U);
  EXPECT_EQ(client->get_latest_state_time(), now());
  // The filed state updates the latest state and its time, yet it must not make the feed look
  // active, since the node sent it on request.
  EXPECT_FALSE(client->is_state_feed_active());

  // A state cut between members is filed as far as it came; silence files nothing.
  const Packet whole = state_packet(sent);
  // Five bytes are the id and board_temp, so input_current keeps its NaN default in the second
  // entry.
  set_state_reply(Packet(whole.begin(), whole.begin() + 5));
  client->refresh_state();
  ASSERT_EQ(client->collected_states().size(), 2U);
  EXPECT_TRUE(std::isnan(client->get_latest_state().input_current.value()));
  set_state_reply(std::nullopt);
  // With no reply the request can only end by its timeout, so the clock has to move while
  // refresh_state waits.
  with_clock_running([this] {
    client->refresh_state();
    return true;
  });
  EXPECT_EQ(client->collected_states().size(), 2U);
}

TEST_F(States, WhileTheHubPollsFedStatesAreLeftQueuedUntilItsNextRequest) {
  feed_state_t polled;
  // The polled state carries 1 and the fed one 5, which tells later which of the two was filed.
  polled.timestamp = 1;
  set_state_reply(state_packet(polled));
  hub.activate_state_polling(nullptr);
  // Polling files states from the hub's side, not within a call made here, so the test waits for
  // the entry. It must be there before the fed state is sent, or the first request could find that
  // state in the queue.
  ASSERT_TRUE(testing::eventually([&] { return client->collected_states().size() == 1; })) << "the first poll";
  feed_state_t fed;
  fed.timestamp = 5;
  node_sends(state_packet(fed));
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(235), 1U) << "left queued";
  EXPECT_EQ(client->collected_states().size(), 1U);
  EXPECT_FALSE(client->is_state_feed_active()) << "not taken as a fed state";
  // The next poll takes the reply to its own request: the fed state, queued before that was
  // sent, is dropped and counted.
  clock.advance(20ms);
  ASSERT_TRUE(testing::eventually([&] { return client->collected_states().size() == 2; }));
  // Still 1, although there are two entries: the second came from the new request's reply and not
  // from the queued state with 5.
  EXPECT_EQ(client->get_latest_state().timestamp, 1U);
  EXPECT_EQ(hub.stale_stats().at(235), 1U);
  hub.deactivate_state_polling();
}

}  // namespace
}  // namespace vela

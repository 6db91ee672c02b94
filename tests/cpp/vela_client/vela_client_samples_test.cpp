// The actuator client's samples: the sample request and its wait, the clearing of earlier
// samples at the first new one, the feed around the request, samples cut short, the
// inductance samples of the high-frequency injection and the raw sensor words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "live_data_test_support.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::ClientLiveData;
using testing::f32;
using testing::numbered_sample;
using testing::Packet;
using testing::sample_packet;
using vela_test::thrown_message;
using ::testing::ElementsAre;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Drives the client's sample collection against a scripted device and checks both the bytes sent
// and the samples kept. Each test either queues replies with set_sample_replies before a
// collection or pushes single packets with node_sends, then reads the client's ring back. Samples
// are told apart by their number, which comes back as phase_current_U, so a list of currents shows
// which samples survived and in what order. The later tests cover two other packet kinds,
// inductance samples (76) and raw sensor words (248), which the client treats differently from
// motor samples (19) once they are read.
std::vector<Packet> numbered_samples(int first, int count) {
  std::vector<Packet> packets;
  for (int n = first; n < first + count; ++n) {
    packets.push_back(sample_packet(numbered_sample(n)));
  }
  return packets;
}

std::vector<float> currents_of(const circular_vector_t<mc_sample_t>& samples) {
  std::vector<float> currents;
  for (const mc_sample_t& sample : samples) {
    currents.push_back(sample.phase_current_U.value());
  }
  return currents;
}

class Samples : public ClientLiveData {};

TEST_F(Samples, ACollectionSendsTheRequestAndReturnsOnceTheSamplesCame) {
  set_sample_replies(numbered_samples(0, 100));
  const circular_vector_t<mc_sample_t> samples = client->collect_samples(100, 1);
  // Packet id 19, the mode, the count with its low byte first (0x64 0x00 is 100), the step, then a
  // closing 1. That last byte is not the clearing choice: it is 1 as well where a test below asks
  // for no clearing.
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({0x13, 0x01, 0x64, 0x00, 0x01, 0x01})));
  ASSERT_EQ(samples.size(), 100U);
  EXPECT_EQ(samples[0].phase_current_U.value(), 0.0F);
  EXPECT_EQ(samples[99].phase_current_U.value(), 99.0F);
  EXPECT_EQ(samples[99].svm_sector, 99 % 8);
  EXPECT_EQ(client->collected_samples().size(), 100U);
  // The qualified name calls the base class's own version, whatever the hub itself declares.
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(19), 0U) << "consumed";
}

TEST_F(Samples, ASmallerCollectionAfterALargerOneWaitsForItsOwnSamples) {
  set_sample_replies(numbered_samples(0, 5));
  ASSERT_EQ(client->collect_samples(5, 0).size(), 5U);
  // Five samples are still in the ring, more than the four asked for. A wait that looked only at
  // the ring's size would end at once and return old samples.
  set_sample_replies(numbered_samples(10, 4));
  EXPECT_THAT(currents_of(client->collect_samples(4, 0)), ElementsAre(10.0F, 11.0F, 12.0F, 13.0F));
}

TEST_F(Samples, EarlierSamplesDoNotCountAndGoOnlyWhenTheFirstNewOneComes) {
  // The first collection ends when its samples came, however late the device's thread runs.
  hub.set_real_time_floor(testing::kHangLimit);
  set_sample_replies(numbered_samples(0, 100));
  ASSERT_EQ(client->collect_samples(100, 0).size(), 100U) << "waited in vain for the first collection's samples";
  // The node sends nothing this time: the wait runs out at the floor with none of this
  // collection's samples. The earlier ones are still in the ring, and no part of its result.
  hub.set_real_time_floor(50ms);
  set_sample_replies({});
  EXPECT_TRUE(client->collect_samples(100, 0).empty());
  EXPECT_EQ(client->collected_samples().size(), 100U);
  // The request that ran out still has its clearing pending, so this late sample counts as the
  // first new one and drops the hundred earlier ones.
  node_sends(sample_packet(numbered_sample(500)));
  EXPECT_THAT(currents_of(client->collected_samples()), ElementsAre(500.0F));
}

TEST_F(Samples, WithoutClearingNewSamplesFollowTheEarlierOnes) {
  node_sends(sample_packet(numbered_sample(1)));
  mc_sample_spec_t spec;
  spec.mode = SamplingMode_wrapper_t::OnStart;
  spec.num_samples = 3;
  client->collect_samples_async(spec, false);
  EXPECT_THAT(received(1), ElementsAre(bytes({19, 2, 3, 0, 0, 1})));
  node_sends(sample_packet(numbered_sample(2)));
  EXPECT_THAT(currents_of(client->collected_samples()), ElementsAre(1.0F, 2.0F));
  client->clear_collected_samples();
  EXPECT_TRUE(client->collected_samples().empty());
  EXPECT_EQ(client->collected_samples().capacity(), VelaClient::default_sample_capacity);
}

TEST_F(Samples, TheRingKeepsTheNewestTwoThousandSamples) {
  // Five more than the ring holds: samples 0 to 4 are pushed out, leaving 5 to 2004.
  set_sample_replies(numbered_samples(0, 2005));
  const circular_vector_t<mc_sample_t> samples = client->collect_samples(2000, 0);
  // The collection may return after 2000 samples with the last five still on their way, so the
  // ring is inspected only after all 2005 have arrived and the background thread has had a turn.
  ASSERT_TRUE(testing::eventually([&] { return testing::received_count(hub, 19) == 2005; }));
  hub.wait_background_thread(1);
  const auto kept = client->collected_samples();
  ASSERT_EQ(kept.size(), 2000U);
  EXPECT_EQ(kept[0].phase_current_U.value(), 5.0F);
  EXPECT_EQ(kept.back().phase_current_U.value(), 2004.0F);
  // Only the size is checked, as the first sample in this result depends on how many of the extra
  // five had come when it was taken.
  EXPECT_EQ(samples.size(), 2000U);
}

TEST_F(Samples, TheUsersActiveFeedIsStoppedAroundTheRequestAndResumed) {
  ASSERT_TRUE(client->configure_state_feed(units::frequency::hertz_t(50.0F), nullptr));
  feed_runs();
  // Drops the packets of the feed's own start, so that the four expected below belong to the
  // request alone.
  device.port().clear_received();
  client->collect_samples_async(mc_sample_spec_t{}, true);
  // Stop, request, mask, frequency. The mask packet itself carries 0 Hz, so the 50 Hz (0x42480000,
  // low byte first) has to follow it or the feed would stay off.
  EXPECT_THAT(received(4), ElementsAre(bytes({0xF3, 0, 0, 0, 0}), bytes({19, 0, 0, 0, 0, 1}),
                                       bytes({0xF3, 0, 0, 0, 0, 0x02, 0xBF, 0x1F}), bytes({0xF3, 0, 0, 0x48, 0x42})));
}

TEST_F(Samples, AFeedTheNodeRunsByItselfRunsOnThroughTheRequest) {
  // States come in although this client never configured a feed, so there is no setting of the
  // user's to stop and restore.
  feed_runs();
  client->collect_samples_async(mc_sample_spec_t{}, true);
  EXPECT_THAT(received(1), ElementsAre(bytes({19, 0, 0, 0, 0, 1})));
}

TEST_F(Samples, AVerboseRequestLogsItsSpecification) {
  client->set_verbose(true);
  ::testing::internal::CaptureStdout();
  client->collect_samples_async(mc_sample_spec_t{}, true);
  const std::string log = ::testing::internal::GetCapturedStdout();
  client->set_verbose(false);
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::collect_samples_async mode: Off\nnum_samples: 0\ndecimation: 0\n"
                             "send_mode: ASAP\n"));
}

TEST_F(Samples, ANegativeCountIsNeverReachedAndTheWaitEndsAtTheRealTimeFloor) {
  hub.set_real_time_floor(50ms);
  mc_sample_spec_t spec;
  spec.num_samples = -1;
  set_sample_replies(numbered_samples(0, 3));
  // How many of the three samples arrive within the 50 ms is a matter of timing, so only the upper
  // bound is certain here; the next line waits for the rest.
  EXPECT_LE(client->collect_samples(spec, true).size(), 3U);
  EXPECT_TRUE(testing::eventually([&] { return client->collected_samples().size() == 3; }));
}

TEST_F(Samples, CountsAndStepsBeyondTheRequestsFieldsAreRefused) {
  // The count travels in two signed bytes and the step in one unsigned byte. Values outside them
  // throw before anything is sent, which the last line confirms.
  EXPECT_EQ(thrown_message([&] { client->collect_samples(40000, 1); }),
            "the number of samples must be from -32768 to 32767 not 40000");
  EXPECT_EQ(thrown_message([&] { client->collect_samples(10, 256); }),
            "the sampling step must be from 0 to 255 not 256");
  EXPECT_EQ(thrown_message([&] { client->collect_samples(10, -1); }), "the sampling step must be from 0 to 255 not -1");
  EXPECT_EQ(device.port().received_count(), 0U);
}

TEST_F(Samples, ASampleCutShortStaysAsFarAsItWasReadAndItsErrorIsWrittenWithTheLinkUp) {
  ::testing::internal::CaptureStdout();
  // Eight value bytes fill U and V, and the data ends at W, which keeps its zero.
  node_sends(cat(bytes({19}), f32(7.0F), f32(8.0F)));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("phase_current_W: no data left for deserialization of vela::mc_sample_t"));
  const auto samples = client->collected_samples();
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples[0].phase_current_U.value(), 7.0F);
  EXPECT_EQ(samples[0].phase_current_V.value(), 8.0F);
  EXPECT_EQ(samples[0].phase_current_W.value(), 0.0F);
  EXPECT_TRUE(client->is_connected());
}

TEST_F(Samples, InductanceSamplesAreFiledAtTheAngleOfTheEditorsResolutionAndStayQueued) {
  struct Case {
    hfi_sample_t_wrapper_t::EnumType resolution;
    int index;
    double angle;
  };
  const double pi = std::numbers::pi;
  // The angle is a full turn times index over resolution: 8/32 and 2/8 both give a quarter turn,
  // and 3/16 gives 3π/8.
  for (const Case c : {Case{hfi_sample_t_wrapper_t::_32, 8, pi / 2}, Case{hfi_sample_t_wrapper_t::_8, 2, pi / 2},
                       Case{hfi_sample_t_wrapper_t::_16, 3, 3 * pi / 8}}) {
    SCOPED_TRACE(c.index);
    // The packet holds only an index and a value, so the resolution must be set before the sample
    // arrives.
    client->editor_configuration().hfi_samples = c.resolution;
    // Empties the ring between cases, so that each finds exactly one sample.
    client->clear_hfi_samples(10);
    node_sends(cat(bytes({76, c.index}), f32(42.5F)));
    const auto samples = client->get_hfi_samples();
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_NEAR(samples[0].cos_angle, std::cos(c.angle), 1e-6);
    EXPECT_NEAR(samples[0].sin_angle, std::sin(c.angle), 1e-6);
    EXPECT_EQ(samples[0].inductance.value(), 42.5F);
  }
  // One packet from each of the three cases; clearing the ring leaves this queue alone.
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(76), 3U) << "also left queued";
}

TEST_F(Samples, TheInductanceRingTakesANewCapacityOfAtLeastOne) {
  EXPECT_EQ(client->get_hfi_samples().capacity(), VelaClient::default_hfi_sample_capacity);
  client->clear_hfi_samples(2);
  for (int index = 0; index < 3; ++index) {
    node_sends(cat(bytes({76, index}), f32(1.0F)));
  }
  EXPECT_EQ(client->get_hfi_samples().size(), 2U);
  EXPECT_EQ(thrown_message([&] { client->clear_hfi_samples(0); }),
            "the inductance samples need room for at least one sample");
  // The refused capacity leaves the ring and its two samples as they were.
  EXPECT_EQ(client->get_hfi_samples().size(), 2U);
}

TEST_F(Samples, RawSensorWordsAreConsumed) {
  node_sends(bytes({248, 0x34, 0x12, 0x78, 0x56}));
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(248), 0U);
  ::testing::internal::CaptureStdout();
  // One byte after the id is too short to read. The error surfaces in the packet filter and is
  // printed, and the connection stays up.
  node_sends(bytes({248, 0x34}));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              AllOf(HasSubstr("error in the packet filter of node 4:\n"), EndsWith(" exceeding buffer capacity\n")));
  EXPECT_TRUE(client->is_connected());
}

}  // namespace
}  // namespace vela

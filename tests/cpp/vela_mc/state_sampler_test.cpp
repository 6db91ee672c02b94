// The state sampler as the application drives it: triggers, history, decimation, the ring's
// wrap, the CollectSamples packets and the bounds on what a host asks for. The trace thread
// on simulated time is in state_sampler_thread_test.cpp; here the sending loop is called
// directly.
#include "vela_mc/state_sampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app_utils/reflexio.h"
#include "capturing_sender.h"
#include "state_sampler_fixture.h"
#include "test_support/allocation_counter.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/foc_controller.h"

namespace {

using Mode = vela::SamplingMode_wrapper_t;
using Send = vela::SampleSendMode_wrapper_t;
using units::angle::degree_t;
using units::current::ampere_t;
using vela_mc_test::interrupt_numbers;
using vela_mc_test::SampledDevice;
using Numbers = std::vector<int>;

Numbers range(int first, int n) {
  Numbers numbers;
  for (int i = 0; i < n; ++i) numbers.push_back(first + i);
  return numbers;
}

class StateSampler : public testing::Test, public SampledDevice {
 protected:
  // The interrupts of every packet one sending loop sends.
  Numbers send() {
    link.packets.clear();
    sampler.send_samples_loop();
    return interrupt_numbers(link.packets);
  }
};

// ---- Packets ------------------------------------------------------------------------------------

TEST_F(StateSampler, ACollectSamplesPacketIsTheIdAndTheSampleRecordByteForm) {
  controller.phase_currents = {ampere_t(1.0f), ampere_t(0.0f), ampere_t(-1.0f)};
  controller.svm_sector = 3;
  controller.phase_encoder = units::angle::radian_t(1.0f);   // 57.3 degrees: byte 39
  controller.phase_observer = units::angle::radian_t(2.0f);  // 114.6 degrees: byte 79
  controller.phase_hfi = units::angle::radian_t(3.0f);       // 171.9 degrees: byte 119
  adc.phase_readings(0)[0] = 2000;
  adc.phase_readings(1)[0] = 1000;
  adc.phase_readings(2)[0] = 1001;
  adc.voltage_offsets = {100, 0, 0};
  sampler.start_sampling(Mode::Immediate, 1, 1, Send::AtEnd, false);
  ASSERT_TRUE(sampler.update_sampling_status(false, false, false));
  sampler.store_sample(units::frequency::hertz_t(20000.0f), controller, ampere_t(2.0f),
                       degree_t(300.0f));  // byte 208
  sampler.send_samples_loop();
  ASSERT_EQ(link.packets.size(), 1u);
  // Floats from numpy.float32 with the firmware's operation order, e.g. phase U:
  // -(((f(32643) - f(32767)) * f(3.3)) / f(4095)) / f(0.1), voltages (count - offset) *
  // ((f(3.3) / f(4095)) * f(18.727272)).
  EXPECT_EQ(vela_mc_test::hex(link.packets[0]),
            "13"                 // CollectSamples
            "fccf7f3f"           // phase U: code 32643, 0.99927 A
            "00000080"           // phase V: code 32767, -0 A
            "fccf7fbf"           // phase W: code 32891
            "5664e541"           // voltage U: (2000 - 100) counts, 28.674 V
            "17777141"           // voltage V: 1000 counts
            "e8b47141"           // voltage W: 1001 counts
            "c2efa041"           // virtual ground: 4001 / 3 = 1333 counts
            "fccfff3f"           // motor current: code 32519, 1.99853 A
            "00409c46"           // 2000 tens of hertz
            "03"                 // sector
            "d0" "27" "4f" "77");  // angle bytes 208, 39, 79, 119
}

TEST_F(StateSampler, APlusOneAmpereCurrentIsStoredAsCode32643AndReadsBackAsAbout0_9993) {
  controller.phase_currents[0] = ampere_t(1.0f);
  sampler.start_sampling(Mode::Immediate, 1, 1, Send::AtEnd, false);
  interrupt();
  EXPECT_EQ(sampler.slot(0).current_u, 32643);
  sampler.send_samples_loop();
  ASSERT_EQ(link.packets.size(), 1u);
  vela::mc_sample_t sample;
  reflexio::from_bytes(std::span<const std::byte>(link.packets[0]).subspan(1), sample);
  EXPECT_NEAR(sample.phase_current_U.value(), 0.9993f, 1e-4f);
}

TEST_F(StateSampler, WithoutASenderTheSamplesAreConsumedAllTheSame) {
  sampler.set_sender(nullptr);
  sampler.start_sampling(Mode::Immediate, 10, 1, Send::AtEnd, false);
  for (int i = 0; i < 10; ++i) interrupt();
  sampler.send_samples_loop();
  EXPECT_EQ(sampler.state().read_index, 10u);
  sampler.set_sender(&link);
  EXPECT_EQ(send(), Numbers{});
}

// ---- Triggers -----------------------------------------------------------------------------------

// One interrupt per character: 'R' running, 'F' a fault change, 'I' an input; recorded
// samples are read back with an Off request for everything stored.
struct TriggerCase {
  const char* name;
  Mode::EnumType mode;
  bool repeat;
  std::string running;
  std::string events;
  Numbers recorded;
};

class SamplerTrigger : public StateSampler, public testing::WithParamInterface<TriggerCase> {};

TEST_P(SamplerTrigger, RecordsFromTheInterruptWhereTheConditionBecomesTrue) {
  const TriggerCase& c = GetParam();
  sampler.start_sampling(c.mode, 2, 1, Send::NoSend, c.repeat);
  for (std::size_t i = 0; i < c.running.size(); ++i) {
    interrupt(c.running[i] == 'R', c.events[i] == 'F', c.events[i] == 'I');
  }
  sampler.start_sampling(Mode::Off, 0, 1, Send::ASAP, false);
  EXPECT_EQ(send(), c.recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SamplerTrigger,
    testing::Values(
        TriggerCase{"Immediate", Mode::Immediate, false, "...RRR....", "..........", {0, 1}},
        TriggerCase{"OnStart", Mode::OnStart, false, "...RRR....", "..........", {3, 4}},
        // Requested while running: fires only after the motor was seen stopped.
        TriggerCase{"OnStartWhileRunning", Mode::OnStart, false, "RRRRR..RRR", "..........", {7, 8}},
        // Stopped at the request: needs to see it run first.
        TriggerCase{"OnStop", Mode::OnStop, false, "...RRR....", "..........", {6, 7}},
        TriggerCase{"OnFault", Mode::OnFault, false, "RRRRRRRRRR", ".....I.F..", {7, 8}},
        TriggerCase{"OnFaultNever", Mode::OnFault, false, "RRRRRRRRRR", ".....I....", {}},
        TriggerCase{"OnEventInput", Mode::OnEvent, false, "RRRRRRRRRR", ".....I.F..", {5, 6}},
        // Repeat keeps the trigger armed after a recording.
        TriggerCase{"OnEventRepeat", Mode::OnEvent, true, "RRRRRRRRRR", ".....I.F..", {5, 6, 7, 8}},
        TriggerCase{"OnFaultWhileTriggered", Mode::OnFault, true, "RRRRRRRRRR", ".FF.......", {1, 2}}),
    [](const testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

TEST_F(StateSampler, AnOnFaultRequestWithPreTriggerKeepsHistoryAndSendsOnlyWhenAsked) {
  sampler.start_sampling(Mode::OnFault, -300, 1, Send::NoSend, false);
  for (int i = 0; i < 500; ++i) interrupt();
  interrupt(false, true);  // interrupt 500: the fault change
  while (sampler.is_sampling_active()) interrupt();
  EXPECT_EQ(number, 2200);  // one ring from the oldest sample of history
  EXPECT_EQ(sampler.state().mode, Mode::Off);
  EXPECT_EQ(send(), Numbers{});
  sampler.start_sampling(Mode::Off, 0, 1, Send::ASAP, false);
  EXPECT_EQ(send(), range(200, 2000));
}

TEST_F(StateSampler, ARequestDoesNotMoveTheReadIndex) {
  sampler.start_sampling(Mode::Immediate, 100, 1, Send::NoSend, false);
  for (int i = 0; i < 100; ++i) interrupt();
  sampler.start_sampling(Mode::Immediate, 100, 1, Send::AtEnd, false);
  for (int i = 0; i < 100; ++i) interrupt();
  // The unsent first recording goes out first.
  EXPECT_EQ(send(), range(0, 100));
}

// ---- Decimation and counts ----------------------------------------------------------------------

struct DecimationCase {
  std::size_t decimation;
  Numbers recorded;
};

class SamplerDecimation : public StateSampler,
                          public testing::WithParamInterface<DecimationCase> {};

TEST_P(SamplerDecimation, TakesTheFirstInterruptThenEveryNth) {
  sampler.start_sampling(Mode::Immediate, 3, GetParam().decimation, Send::AtEnd, false);
  for (int i = 0; i < 12; ++i) interrupt();
  EXPECT_EQ(send(), GetParam().recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Decimations, SamplerDecimation,
    testing::Values(DecimationCase{0, {0, 1, 2}}, DecimationCase{1, {0, 1, 2}},
                    DecimationCase{4, {0, 4, 8}},
                    // The largest decimation still takes the first interrupt's sample.
                    DecimationCase{std::numeric_limits<std::size_t>::max(), {0}}));

TEST_F(StateSampler, ATriggerCountOfZeroOrBeyondTheRingRecordsOneRing) {
  for (const int count : {0, 5000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(count);
    sampler.start_sampling(Mode::Immediate, count, 1, Send::NoSend, false);
    EXPECT_EQ(sampler.state().num_samples, 2000u);
    EXPECT_FALSE(sampler.state().pre_trigger);
    int taken = 0;
    while (sampler.is_sampling_active() && taken < 3000) {
      interrupt();
      ++taken;
    }
    EXPECT_EQ(taken, 2000);
  }
}

TEST_F(StateSampler, TheMostNegativeCountStreamsWithoutEnd) {
  sampler.start_sampling(Mode::Immediate, std::numeric_limits<int>::min(), 1, Send::ASAP, false);
  for (int i = 0; i < 10; ++i) interrupt();
  EXPECT_EQ(sampler.state().samples_to_take, std::numeric_limits<int>::min());
  // Not on the trace thread: the loop sends what is written and does not wait.
  EXPECT_EQ(send(), range(0, 10));
  interrupt();
  EXPECT_EQ(send(), Numbers{10});
}

// ---- Off requests after the ring wrapped --------------------------------------------------------

struct OffCase {
  int count;
  int first;
  int n;
};

class SamplerOffAfterWrap : public StateSampler, public testing::WithParamInterface<OffCase> {};

TEST_P(SamplerOffAfterWrap, SendsWithinTheRing) {
  // One sample of history without end: 2500 interrupts wrap the ring to slot 500.
  sampler.start_sampling(Mode::OnFault, -1, 1, Send::NoSend, false);
  for (int i = 0; i < 2500; ++i) interrupt();
  ASSERT_TRUE(sampler.state().wrapped);
  sampler.start_sampling(Mode::Off, GetParam().count, 1, Send::ASAP, false);
  EXPECT_EQ(send(), range(GetParam().first, GetParam().n));
  EXPECT_LT(sampler.state().read_index, 2000u);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, SamplerOffAfterWrap,
    testing::Values(OffCase{300, 2200, 300},   // the last 300
                    OffCase{700, 1800, 700},   // the last 700, across the wrap
                    OffCase{-300, 500, 300},   // the oldest 300
                    OffCase{0, 500, 2000},     // everything
                    OffCase{5000, 500, 2000},  // more than the ring holds
                    OffCase{std::numeric_limits<int>::max(), 500, 2000},
                    OffCase{std::numeric_limits<int>::min(), 500, 2000}));

TEST_F(StateSampler, AnOffRequestWithNothingStoredSendsNothing) {
  sampler.start_sampling(Mode::Off, 0, 1, Send::ASAP, false);
  EXPECT_EQ(send(), Numbers{});
}

// ---- The interrupt path allocates nothing -------------------------------------------------------

TEST_F(StateSampler, TheInterruptPathAllocatesNothing) {
  sampler.start_sampling(Mode::OnFault, -300, 4, Send::AtEnd, true);
  const std::size_t before = vela_test::allocation_count();
  for (int i = 0; i < 5000; ++i) interrupt(i % 7 == 0, i == 2500);
  EXPECT_EQ(vela_test::allocation_count(), before);
  EXPECT_EQ(sampler.state().samples_taken, 1250u);
}

}  // namespace

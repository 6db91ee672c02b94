// The sampler's bookkeeping: requests, triggers, the ring's indices and what is sent.
#include "vela_mc/sampling_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using Mode = vela::SamplingMode_wrapper_t;
using Send = vela::SampleSendMode_wrapper_t;
using Step = vela::sampling_state_t::send_step_t;

// Drives the sampler without hardware or threads: interrupt() plays the control interrupt that
// writes the ring, and send_loop() plays the task that empties it. Both work on the one sampler
// object, so a test sets the interleaving of writing and sending by the order of its calls. Tests
// start a request, run a number of interrupts, then compare slot numbers with run(), which counts
// round the ring of 2000. The wakes counter records how many interrupts asked for the sending
// task.
class SamplingState : public testing::Test {
 protected:
  // One control interrupt; returns the slot written, or -1.
  long interrupt(bool running = false, bool fault = false, bool input = false) {
    // The flag goes through both calls, since either may raise it, and is added once on each path:
    // an interrupt that takes no sample can still count as a wake, and none counts twice.
    bool wake = false;
    if (!sampler.update_sampling_status(running, fault, input, wake)) {
      wakes += wake;
      return -1;
    }
    // Asked for only after update_sampling_status agreed to a sample. An empty result becomes -1
    // too, so a test can't tell it from a skipped interrupt.
    const auto slot = sampler.next_write_slot(wake);
    wakes += wake;
    return slot ? static_cast<long>(*slot) : -1;
  }
  // The slots one sending loop sends (stopping at a wait for a sample).
  std::vector<std::uint64_t> send_loop() {
    std::vector<std::uint64_t> sent;
    // Passed by reference and filled by next_send_step; its value counts only when the step is
    // send.
    std::uint64_t slot = 0;
    while (sampler.next_send_step(slot) == Step::send) sent.push_back(slot);
    sampler.end_send_loop();
    return sent;
  }
  static std::vector<std::uint64_t> run(std::uint64_t first, std::uint64_t n) {
    std::vector<std::uint64_t> slots;
    // Wraps at the ring size: run(200, 2000) gives 200 to 1999, then 0 to 199.
    for (std::uint64_t i = 0; i < n; ++i) slots.push_back((first + i) % 2000);
    return slots;
  }

  vela::sampling_state_t sampler;
  int wakes = 0;
};

TEST_F(SamplingState, StartsAsAnArmedLessOnFaultTriggerOfAFullRing) {
  EXPECT_EQ(sampler.mode, Mode::OnFault);
  EXPECT_EQ(sampler.num_samples, 2000u);
  EXPECT_EQ(sampler.send_mode, Send::NoSend);
  EXPECT_EQ(sampler.samples_to_send, -1);
  EXPECT_FALSE(sampler.is_sampling_active());
}

TEST_F(SamplingState, AnImmediateRequestRecordsTheNext100AndSendsThemAtTheEnd) {
  // False means the sending task need not wake yet: with AtEnd the wake comes from the interrupt
  // that completes the recording.
  EXPECT_FALSE(sampler.start_sampling(Mode::Immediate, 100, 1, Send::AtEnd, false));
  std::vector<long> slots;
  for (int i = 0; i < 100; ++i) slots.push_back(interrupt());
  EXPECT_EQ(slots.front(), 0);
  EXPECT_EQ(slots.back(), 99);
  EXPECT_EQ(wakes, 1);  // at the end of the recording
  EXPECT_EQ(sampler.mode, Mode::Off);
  EXPECT_EQ(interrupt(), -1);
  EXPECT_EQ(send_loop(), run(0, 100));
  EXPECT_EQ(send_loop(), std::vector<std::uint64_t>{});
}

TEST_F(SamplingState, APreTriggerKeepsHistoryUntilTheFaultAndFillsOneRing) {
  sampler.start_sampling(Mode::OnFault, -300, 1, Send::NoSend, false);
  // No end is set while waiting for the trigger, so history keeps being recorded however late the
  // fault comes.
  EXPECT_EQ(sampler.samples_to_take, -1);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(interrupt(), i);
  EXPECT_EQ(interrupt(false, true), 500);  // the fault change: 300 samples of history kept
  // The trigger sample goes to slot 500, and 500 - 300 = 200 becomes the oldest sample to keep.
  EXPECT_EQ(sampler.read_index, 200u);
  // Slots 500 to 1999 and 0 to 199 are 1700 samples, which with the 300 of history fill the ring.
  // The bound of 3000 keeps the test from hanging if the recording never ends.
  for (int i = 0; i < 3000 && sampler.is_sampling_active(); ++i) interrupt();
  // Read and write index are now equal, which here means a full ring, not an empty one: the
  // request below sends all 2000.
  EXPECT_EQ(sampler.write_index, 200u);  // one full ring from the oldest kept sample
  EXPECT_TRUE(sampler.wrapped);
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(send_loop(), std::vector<std::uint64_t>{});  // NoSend: nothing yet
  EXPECT_TRUE(sampler.start_sampling(Mode::Off, 0, 1, Send::ASAP, false));
  EXPECT_EQ(send_loop(), run(200, 2000));
}

TEST_F(SamplingState, DecimationTakesEveryNthInterruptStartingWithTheFirst) {
  // The count is of samples kept, not of interrupts: three samples at a decimation of 4 end with
  // the ninth interrupt.
  sampler.start_sampling(Mode::Immediate, 3, 4, Send::NoSend, false);
  std::vector<long> slots;
  for (int i = 0; i < 12; ++i) slots.push_back(interrupt());
  EXPECT_EQ(slots, (std::vector<long>{0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1}));
}

TEST_F(SamplingState, ADecimationOfZeroOrOneSamplesEveryInterrupt) {
  for (std::size_t decimation : {0u, 1u}) {
    // A new request goes on from the current write index, so without the reset the second round
    // would start at slot 2.
    sampler.reset();
    sampler.start_sampling(Mode::Immediate, 3, decimation, Send::NoSend, false);
    EXPECT_EQ(interrupt(), 0);
    EXPECT_EQ(interrupt(), 1);
  }
}

TEST_F(SamplingState, OnStartFiresOnlyAfterTheMotorWasSeenStopped) {
  sampler.start_sampling(Mode::OnStart, 10, 1, Send::NoSend, false);
  // The motor already runs when the request comes; that is not a start, so a stop must be seen
  // before running counts as one.
  EXPECT_EQ(interrupt(true), -1);
  EXPECT_EQ(interrupt(true), -1);
  EXPECT_EQ(interrupt(false), -1);
  EXPECT_EQ(interrupt(true), 0);
  EXPECT_TRUE(sampler.sampling_triggered());
}

// A requested count with the length and trigger kind it must turn into. A negative count asks for
// history before the trigger, and 0 asks for the whole ring. The smallest 32-bit integer is among
// the cases because its negation does not fit 32 bits.
struct CountCase {
  std::int32_t count;
  std::uint64_t num_samples;
  bool pre_trigger;
};

class SamplingStateCount : public SamplingState, public testing::WithParamInterface<CountCase> {};

TEST_P(SamplingStateCount, IsHeldToTheRing) {
  sampler.start_sampling(Mode::OnStop, GetParam().count, 1, Send::NoSend, false);
  EXPECT_EQ(sampler.num_samples, GetParam().num_samples);
  EXPECT_EQ(sampler.pre_trigger, GetParam().pre_trigger);
}

INSTANTIATE_TEST_SUITE_P(Counts, SamplingStateCount,
                         testing::Values(CountCase{0, 2000, false}, CountCase{5000, 2000, false},
                                         CountCase{150, 150, false}, CountCase{-150, 150, true},
                                         CountCase{-5000, 2000, true},
                                         CountCase{std::numeric_limits<std::int32_t>::min(), 2000, true}));

TEST_F(SamplingState, AnOffRequestBeyondTheRingAfterAWrapStaysInTheRing) {
  // A count of -1 in Immediate mode records without end, so 2100 interrupts go once round and
  // leave the oldest sample at slot 100.
  sampler.start_sampling(Mode::Immediate, -1, 1, Send::NoSend, false);
  for (int i = 0; i < 2100; ++i) interrupt();
  ASSERT_TRUE(sampler.wrapped);
  ASSERT_EQ(sampler.write_index, 100u);
  // The second pass gets the same 2000 slots again: sending leaves the samples in the ring for a
  // later request.
  for (std::int32_t count : {5000, std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_TRUE(sampler.start_sampling(Mode::Off, count, 1, Send::ASAP, false));
    EXPECT_EQ(sampler.samples_to_send, 2000);
    EXPECT_EQ(sampler.read_index, 100u);
    const auto sent = send_loop();
    EXPECT_EQ(sent, run(100, 2000));
  }
  // A negative count starts from the oldest sample instead of counting back from the newest; held
  // to 2000, both ways begin at slot 100.
  EXPECT_TRUE(sampler.start_sampling(Mode::Off, std::numeric_limits<std::int32_t>::min(), 1,
                                     Send::ASAP, false));
  EXPECT_EQ(sampler.samples_to_send, 2000);
  EXPECT_EQ(sampler.read_index, 100u);
}

TEST_F(SamplingState, AnOffRequestSendsTheLastCountOrTheOldest) {
  sampler.start_sampling(Mode::Immediate, 50, 1, Send::NoSend, false);
  for (int i = 0; i < 50; ++i) interrupt();
  // A positive count reaches back from the write index, 50 - 10 = 40, while -5 below takes the
  // five oldest, 0 to 4.
  EXPECT_TRUE(sampler.start_sampling(Mode::Off, 10, 1, Send::ASAP, false));
  EXPECT_EQ(send_loop(), run(40, 10));
  EXPECT_TRUE(sampler.start_sampling(Mode::Off, -5, 1, Send::ASAP, false));
  EXPECT_EQ(send_loop(), run(0, 5));
  EXPECT_TRUE(sampler.start_sampling(Mode::Off, 0, 1, Send::ASAP, false));
  EXPECT_EQ(send_loop(), run(0, 50));
  EXPECT_FALSE(sampler.start_sampling(Mode::Off, 0, 1, Send::NoSend, false));
}

TEST_F(SamplingState, AnOffRequestForEverythingOfAnEmptyRingWakesNothing) {
  EXPECT_FALSE(sampler.start_sampling(Mode::Off, 0, 1, Send::ASAP, false));
  EXPECT_EQ(send_loop(), std::vector<std::uint64_t>{});
}

TEST_F(SamplingState, StreamingSendsEachSampleAsItIsWritten) {
  // True at once, before there is a sample: the sending task has to be up and waiting while the
  // recording runs.
  EXPECT_TRUE(sampler.start_sampling(Mode::Immediate, -1, 2, Send::ASAP, false));
  std::uint64_t slot = 0;
  EXPECT_EQ(sampler.next_send_step(slot), Step::wait_for_sample);
  EXPECT_EQ(interrupt(), 0);
  EXPECT_EQ(interrupt(), -1);
  EXPECT_EQ(sampler.next_send_step(slot), Step::send);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(sampler.next_send_step(slot), Step::wait_for_sample);
  EXPECT_TRUE(sampler.is_sampling_active());
}

TEST_F(SamplingState, ARecordingThatCatchesUpWithUnsentSamplesEnds) {
  sampler.start_sampling(Mode::Immediate, 100, 1, Send::NoSend, false);
  for (int i = 0; i < 100; ++i) interrupt();
  // Sets the read index to 100 - 10 = 90; the five steps below move it to 95 and leave the sending
  // unfinished.
  sampler.start_sampling(Mode::Off, 10, 1, Send::ASAP, false);
  std::uint64_t slot = 0;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(sampler.next_send_step(slot), Step::send);
  ASSERT_EQ(sampler.read_index, 95u);  // five of the ten still unsent
  // A request leaves the read index: the new recording stops short of the unsent samples.
  sampler.start_sampling(Mode::Immediate, 2000, 1, Send::NoSend, false);
  // Writing goes on from slot 100: 1900 samples up to slot 1999, then 94 more in slots 0 to 93.
  for (int i = 0; i < 1994; ++i) interrupt();
  EXPECT_TRUE(sampler.is_sampling_active());
  // Slot 94 is the last one free. The write index then meets the read index at 95, and the
  // recording ends after 1995 of the 2000 samples asked for, leaving the five unsent ones intact.
  EXPECT_EQ(interrupt(), 94);
  EXPECT_FALSE(sampler.is_sampling_active());
  EXPECT_EQ(sampler.write_index, 95u);
}

}  // namespace

// The CAN transport on the device's threads: the receive ring and its drop warning, the
// "can::process" thread woken from the bus driver's interrupt, stopping that thread from
// itself and from another thread, and the hardware half through the installed layer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../mock/simulated_thread_runner.h"
#include "can_test_nodes.h"
#include "mock/sim_log.h"
#include "test_support/bytes.h"
#include "test_support/thrown_message.h"
#include "vela_mc/sys_lock_scope.h"

namespace {

using mock::threads::ThreadSimulationContext;
using mock_test::simNow;
using mock_test::SimulatedThreadRunner;
using vela_mc_test::extended_frame;
using vela_mc_test::RecordingHardware;
using vela_mc_test::RecordingProcessor;
using vela_mc_test::SingleBufferNode;
using vela_test::bytes;
using Type = CANPacketId_wrapper_t;
using Packets = std::vector<std::vector<std::byte>>;
using std::chrono::microseconds;
using namespace std::chrono_literals;

constexpr std::uint8_t kNode = 3;

// What the bus driver does for one received frame, in interrupt context.
void receive(CANAdapter& node, const comm::can::rx_can_frame_t& frame) {
  const mock::InterruptContextSwitch interrupt;
  node.get_next_blank_frame() = frame;
  node.can_msg_signals();
}

comm::can::rx_can_frame_t single_frame(std::uint8_t payload) {
  return extended_frame(9, Type::SINGLE_FRAME, kNode, {payload});
}

template <typename Call>
std::string output_of(Call&& call) {
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

// Runs firmware with the critical section initialised, as the firmware's start does.
void run_firmware(SimulatedThreadRunner& runner, const std::function<void()>& main) {
  runner.run([&] {
    utils::sys_lock_scope_t::init();
    main();
  });
  ASSERT_FALSE(runner.error);
}

// ---- Receive ring -----------------------------------------------------------------------------

TEST(CanRing, AFullRingKeepsItsNewestFramesWithOneWarning) {
  RecordingProcessor processor;
  SingleBufferNode<64> node(processor, kNode);
  std::string log = output_of([&] {
    for (int i = 0; i < 64; ++i) receive(node, single_frame(static_cast<std::uint8_t>(i)));
  });
  EXPECT_EQ(log, "CANAdapter::advance_rx_write_index WARNING - node 3 dropping CAN Frames - buffer capacity: 64\n");
  EXPECT_EQ(node.rx_frame_drop_count(), 1u);
  EXPECT_EQ(node.rx_queue_size(), 63u);
  node.process_received();
  ASSERT_EQ(processor.packets.size(), 63u);
  EXPECT_EQ(processor.packets.front(), bytes({1}));
  EXPECT_EQ(processor.packets.back(), bytes({63}));
  EXPECT_EQ(node.rx_queue_size(), 0u);
}

TEST(CanRing, FramesWrapAroundTheRingEnd) {
  RecordingProcessor processor;
  SingleBufferNode<4> node(processor, kNode);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 3; ++i) receive(node, single_frame(static_cast<std::uint8_t>(round * 3 + i)));
    EXPECT_EQ(node.rx_queue_size(), 3u);
    node.process_received();
  }
  ASSERT_EQ(processor.packets.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(processor.packets[i], bytes({i}));
  EXPECT_EQ(node.rx_frame_drop_count(), 0u);
}

// ---- The process thread -----------------------------------------------------------------------

TEST(CanProcessThread, HandlesFramesAsTheyAreCommittedInInterruptContext) {
  SimulatedThreadRunner runner;
  RecordingProcessor processor;
  SingleBufferNode<> node(processor, kNode);
  std::vector<microseconds> delivered_at;
  std::vector<std::string_view> names;
  run_firmware(runner, [&] {
    node.init_base(kNode, false);
    node.init_threads();
    node.init_threads();  // a running thread is not started twice
    names = ThreadSimulationContext::instance().getThreadNames();
    for (int i = 0; i < 3; ++i) {
      chThdSleepMicroseconds(100);
      receive(node, single_frame(static_cast<std::uint8_t>(i)));
      chThdSleepMicroseconds(0);
      delivered_at.push_back(simNow());
      EXPECT_EQ(processor.packets.size(), static_cast<std::size_t>(i + 1));
    }
    node.deinit_threads();
  });
  EXPECT_EQ(names, std::vector<std::string_view>{"can::process"});
  EXPECT_EQ(delivered_at, (std::vector<microseconds>{100us, 200us, 300us}));
  EXPECT_EQ(CANAdapter::instance, nullptr);  // another thread's device
}

TEST(CanProcessThread, StoppedFromAnotherThreadItEndsBeforeTheStopReturns) {
  SimulatedThreadRunner runner;
  RecordingProcessor processor;
  SingleBufferNode<> node(processor, kNode);
  std::size_t threads_after_stop = 99;
  run_firmware(runner, [&] {
    node.init_base(kNode, false);
    node.init_threads();
    chThdSleepMicroseconds(10);
    node.deinit_threads();
    threads_after_stop = ThreadSimulationContext::instance().numRunningThreads();
    receive(node, single_frame(1));  // nobody to wake
    chThdSleepMicroseconds(10);
  });
  EXPECT_EQ(threads_after_stop, 0u);
  EXPECT_TRUE(processor.packets.empty());
  EXPECT_EQ(node.rx_queue_size(), 1u);
}

// A packet that makes the device stop its CAN transport arrives on "can::process" itself: the
// stop must not wait for the thread it runs on.
TEST(CanProcessThread, StoppedFromItselfItEndsAfterItsPassAndStartsAgain) {
  struct Stopping : RecordingProcessor {
    void process_packet(std::span<const std::byte> packet, vela::PacketSender* reply_to) override {
      RecordingProcessor::process_packet(packet, reply_to);
      if (packet[0] == std::byte{0xDE}) node->deinit_threads();
      if (packet[0] == std::byte{0xAD}) {
        node->deinit_threads();
        node->init_threads();  // a restart from the same thread keeps the one loop
      }
    }
    CANAdapter* node = nullptr;
  } processor;
  SingleBufferNode<> node(processor, kNode);
  processor.node = &node;
  std::vector<std::size_t> threads;
  SimulatedThreadRunner runner;
  run_firmware(runner, [&] {
    node.init_base(kNode, false);
    node.init_threads();
    receive(node, single_frame(0xAD));
    chThdSleepMicroseconds(10);
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
    receive(node, single_frame(0xDE));
    receive(node, single_frame(2));  // handled in the same pass
    chThdSleepMicroseconds(10);
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
    receive(node, single_frame(3));  // waits in the ring
    chThdSleepMicroseconds(10);
    node.init_threads();
    chThdSleepMicroseconds(10);
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
    node.deinit_threads();
  });
  EXPECT_EQ(threads, (std::vector<std::size_t>{1, 0, 1}));
  EXPECT_EQ(processor.packets, (Packets{bytes({0xAD}), bytes({0xDE}), bytes({2}), bytes({3})}));
}

TEST(CanProcessThread, VerbosityThreeLogsEachFrameWithItsNodeAndTime) {
  SimulatedThreadRunner runner;
  RecordingProcessor processor;
  SingleBufferNode<> node(processor, kNode);
  std::atomic<std::int32_t> verbosity{2};
  std::string quiet, verbose;
  run_firmware(runner, [&] {
    mock::log::verbosity_level_ptr = &verbosity;
    chThdSleepMicroseconds(1500);
    quiet = output_of([&] { node.process_frame(single_frame(1)); });
    verbosity = 3;
    verbose = output_of([&] { node.process_frame(single_frame(1)); });
    mock::log::verbosity_level_ptr = nullptr;
  });
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(verbose, "CANAdapter::process_frame 3 @ " + app_utils::make_string(1500us) + "\n");
}

// ---- Send mutex -------------------------------------------------------------------------------

// A node whose every frame takes 100 us of simulated time, as waiting for a transmit mailbox
// makes a sender sleep while it holds the send mutex.
class SlowWireNode : public SingleBufferNode<64> {
 public:
  using SingleBufferNode<64>::SingleBufferNode;
  void send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                      std::uint8_t length) override {
    SingleBufferNode<64>::send_one_frame(destination, type, data, length);
    chThdSleepMicroseconds(100);
  }
};

// A thread sending packet after packet (a sample stream) must not keep the mutex from a reply:
// the reply goes out whole right after the packet in progress, whichever of the two fibers
// wakes first at equal times. Each 20-byte packet is three pieces and the end frame.
TEST(CanSendMutex, AWaitingSenderGoesBetweenTwoPacketsOfABusyOne) {
  constexpr std::uint8_t kStream = 20;
  constexpr std::uint8_t kReply = 30;
  struct senders_t {
    CANAdapter* node;
    static void stream(void* self) {
      for (int packet = 0; packet < 5; ++packet) {
        static_cast<senders_t*>(self)->node->send_buffer(kStream, std::vector<std::byte>(20, std::byte{0x5A}));
      }
    }
    static void reply(void* self) {
      chThdSleepMicroseconds(150);  // inside the stream's first packet
      static_cast<senders_t*>(self)->node->send_buffer(kReply, std::vector<std::byte>(20, std::byte{0xA5}));
    }
  };
  std::vector<std::uint8_t> expected(4, kStream);
  expected.insert(expected.end(), 4, kReply);
  expected.insert(expected.end(), 16, kStream);
  for (const bool stream_on_new_thread : {true, false}) {
    SCOPED_TRACE(stream_on_new_thread);
    SimulatedThreadRunner runner;
    RecordingProcessor processor;
    SlowWireNode node(processor, kNode);
    senders_t senders{&node};
    run_firmware(runner, [&] {
      chThdCreateStatic(nullptr, 8, NORMALPRIO, stream_on_new_thread ? senders_t::stream : senders_t::reply,
                        &senders);
      (stream_on_new_thread ? senders_t::reply : senders_t::stream)(&senders);
    });
    std::vector<std::uint8_t> destinations;
    for (const auto& frame : node.sent) destinations.push_back(frame.destination);
    EXPECT_EQ(destinations, expected);
  }
}

// ---- Hardware half ----------------------------------------------------------------------------

TEST(CanHardwareHalf, InitAndDeinitGoThroughTheInstalledLayer) {
  RecordingHardware hardware;
  SimulatedThreadRunner runner;
  RecordingProcessor processor;
  SingleBufferNode<> node(processor);
  std::vector<std::size_t> threads;
  bool configured_after_init = false;
  run_firmware(runner, [&] {
    node.init(kNode, true);
    configured_after_init = node.is_configured();
    EXPECT_EQ(CANAdapter::instance, &node);
    EXPECT_TRUE(node.autoretry_on_error());
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
    node.set_baudrate(CAN_Baudrate_wrapper_t::_250K);
    EXPECT_TRUE(node.has_fault());
    EXPECT_EQ(node.get_can_fault(), "bus off");
    node.deinit();
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
  });
  EXPECT_TRUE(configured_after_init);
  EXPECT_FALSE(node.is_configured());
  EXPECT_EQ(node.get_baudrate(), CAN_Baudrate_wrapper_t::_250K);
  EXPECT_EQ(threads, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(hardware.calls, (std::vector<std::string>{"init_hw 3 true", "set_baudrate 1 1", "deinit_hw 3"}));
}

TEST(CanHardwareHalf, WithoutALayerTheHardwareCallsThrow) {
  // The simulated layer may be linked into this program and installed at load: take it out.
  comm::can::CANHardware* const installed = comm::can::install_hardware(nullptr);
  struct Reinstall {
    comm::can::CANHardware* layer;
    ~Reinstall() { comm::can::install_hardware(layer); }
  } reinstall{installed};
  RecordingProcessor processor;
  SingleBufferNode<> node(processor);
  const std::string missing =
      "no CAN hardware layer installed: the simulated CAN bus installs it with comm::can::install_hardware";
  EXPECT_EQ(vela_test::thrown_message([&] { node.init(kNode, false); }), missing);
  EXPECT_FALSE(node.is_configured());
  EXPECT_EQ(vela_test::thrown_message([&] { node.deinit_hw(); }), missing);
  EXPECT_EQ(vela_test::thrown_message([&] { comm::can::transmit_eid(1, nullptr, 0); }), missing);
  // The stored bit rate changes even so.
  EXPECT_EQ(vela_test::thrown_message([&] { node.set_baudrate(CAN_Baudrate_wrapper_t::_8M); }), missing);
  EXPECT_EQ(node.get_baudrate(), CAN_Baudrate_wrapper_t::_8M);
}

TEST(CanHardwareHalf, OnlyTheSelfTestFrameIsAnsweredAmongStandardFrames) {
  RecordingHardware hardware;
  RecordingProcessor processor;
  SingleBufferNode<> node(processor, kNode);
  comm::can::rx_can_frame_t frame{};
  frame.id = CANAdapter::kTestFrameId;
  frame.id_kind = comm::can::kStandardId;
  frame.length = 8;
  std::copy(CANAdapter::test_data_fame.begin(), CANAdapter::test_data_fame.end(), frame.data.begin());
  node.process_frame(frame);
  comm::can::rx_can_frame_t other_id = frame;
  other_id.id = 0x556;
  comm::can::rx_can_frame_t other_data = frame;
  other_data.data[7] ^= 1;
  comm::can::rx_can_frame_t extended = frame;
  extended.id_kind = comm::can::kExtendedId;
  for (const auto& ignored : {other_id, other_data, extended}) node.process_frame(ignored);
  EXPECT_EQ(hardware.calls, std::vector<std::string>{"transmit_basic_frame"});
  EXPECT_TRUE(processor.packets.empty());
}

}  // namespace

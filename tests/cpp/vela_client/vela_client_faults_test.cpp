// The actuator client's faults: fault reports and fed states that carry the fault, the
// callback and how often it is called, replacing it while it runs, the history of fault
// changes, the fault query, a callback that destroys its client, and a reader ended inside
// the callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>

#include "live_data_test_support.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::ClientLiveData;
using testing::eventually;
using testing::state_packet;
using vela_test::thrown_message;
using ::testing::ElementsAre;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using Fault = FaultType_wrapper_t;

feed_state_t state_with(Fault::EnumType fault) {
  feed_state_t state;
  state.fault = fault;
  return state;
}

class Faults : public ClientLiveData {
 protected:
  void SetUp() override {
    ClientLiveData::SetUp();
    client->set_on_fault_callback([this](Fault::EnumType fault) {
      const std::lock_guard lock(mutex);
      called_with.push_back(fault);
    });
  }

  std::vector<Fault::EnumType> calls() {
    const std::lock_guard lock(mutex);
    return called_with;
  }

  std::vector<Fault::EnumType> history_faults() {
    std::vector<Fault::EnumType> faults;
    for (const auto& entry : client->get_fault_history()) {
      faults.push_back(entry.fault);
    }
    return faults;
  }

  std::mutex mutex;
  std::vector<Fault::EnumType> called_with;  // mutex
};

TEST_F(Faults, AFaultReportSetsTheFaultAndCallsTheCallbackOnce) {
  node_sends(bytes({0x14, 0x05, 0x03}));
  EXPECT_EQ(client->get_current_fault(), Fault::PowerStage);
  EXPECT_TRUE(client->is_in_fault_state());
  EXPECT_THAT(calls(), ElementsAre(Fault::PowerStage));
  const auto history = client->get_fault_history();
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].fault, Fault::PowerStage);
  EXPECT_EQ(history[0].time, clock.current()) << "the hub's clock";
  EXPECT_EQ(client->get_latest_fault(), Fault::PowerStage);
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(20), 0U) << "consumed";
}

TEST_F(Faults, OtherFaultFeedActionsAreNotConsumedAndChangeNothing) {
  node_sends(bytes({20, 4, 3}));
  EXPECT_EQ(client->get_current_fault(), Fault::NoFault);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(client->get_fault_history().empty());
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(20), 1U);
}

TEST_F(Faults, FedStatesCallTheCallbackEachTimeAndTheHistoryOnlyRecordsChanges) {
  node_sends(state_packet(state_with(Fault::OverCurrent)));
  EXPECT_THAT(calls(), ElementsAre(Fault::OverCurrent));
  for (int n = 0; n < 10; ++n) {
    node_sends(state_packet(state_with(Fault::OverCurrent)));
  }
  EXPECT_EQ(calls().size(), 11U);
  EXPECT_THAT(history_faults(), ElementsAre(Fault::OverCurrent));
  node_sends(state_packet(state_with(Fault::NoFault)));
  EXPECT_EQ(calls().back(), Fault::NoFault);
  EXPECT_EQ(client->get_current_fault(), Fault::NoFault);
  EXPECT_THAT(history_faults(), ElementsAre(Fault::OverCurrent)) << "a return to NoFault is not recorded";
  EXPECT_EQ(client->get_latest_fault(), Fault::OverCurrent);
  node_sends(state_packet(state_with(Fault::OverCurrent)));
  EXPECT_THAT(history_faults(), ElementsAre(Fault::OverCurrent, Fault::OverCurrent));
}

TEST_F(Faults, AFeedWithoutTheFaultOrCutBeforeItLeavesTheFaultAlone) {
  client->set_current_fault(Fault::Encoder);
  const VelaClient::feed_mask_t without_fault = VelaClient::default_feed_mask | VelaClient::feed_mask_t(1U << 6);
  ASSERT_TRUE(client->configure_state_feed(without_fault));
  node_sends(state_packet(state_with(Fault::NoFault), without_fault));
  ASSERT_TRUE(client->configure_state_feed(VelaClient::default_feed_mask));
  const testing::Packet whole = state_packet(state_with(Fault::NoFault));
  node_sends(testing::Packet(whole.begin(), whole.begin() + 1 + 20));  // the five floats before the fault
  EXPECT_EQ(client->collected_states().size(), 2U);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(client->get_current_fault(), Fault::Encoder);
}

TEST_F(Faults, TheFaultQueryReadsAThreeByteReply) {
  set_fault_reply(bytes({20, 3, 4}));
  EXPECT_EQ(client->pull_fault_state(100ms), Fault::OverCurrent);
  EXPECT_EQ(client->get_current_fault(), Fault::OverCurrent);
  EXPECT_THAT(history_faults(), ElementsAre(Fault::OverCurrent));
  EXPECT_TRUE(calls().empty()) << "the query calls no callback";
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({20, 3})));
  set_fault_reply(bytes({20, 3}));
  EXPECT_EQ(thrown_message([&] { client->pull_fault_state(100ms); }), "2 != 3");
}

TEST_F(Faults, SettingAndResettingTheHistory) {
  client->set_current_fault(Fault::OverVoltage);
  client->set_current_fault(Fault::OverVoltage);
  client->set_current_fault(Fault::NoFault);
  client->set_current_fault(Fault::Watchdog);
  EXPECT_THAT(history_faults(), ElementsAre(Fault::OverVoltage, Fault::Watchdog));
  client->reset_fault_history();
  EXPECT_TRUE(client->get_fault_history().empty());
  EXPECT_EQ(client->get_latest_fault(), Fault::NoFault);
  EXPECT_EQ(client->get_current_fault(), Fault::Watchdog) << "the current fault stays";
}

TEST_F(Faults, AnEmptyCallbackRemovesIt) {
  client->set_on_fault_callback({});
  node_sends(bytes({20, 5, 1}));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(client->get_current_fault(), Fault::OverVoltage);
}

// Once the replacement returns, the caller may release what the replaced callback uses: a call
// in flight on the reader must have ended by then.
TEST_F(Faults, ReplacingTheCallbackWaitsForItsCallInFlightOnTheReader) {
  std::atomic<int> entered{0};
  std::atomic<int> ended{0};
  std::promise<void> leave;
  const std::shared_future<void> left = leave.get_future().share();
  client->set_on_fault_callback([&](Fault::EnumType) {
    ++entered;
    left.wait();
    ++ended;
  });
  device.port().send_to_host(bytes({20, 5, 3}));
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  auto replacing = std::async(std::launch::async, [&] {
    client->set_on_fault_callback({});
    return ended.load();
  });
  EXPECT_EQ(replacing.wait_for(50ms), std::future_status::timeout) << "the replaced callback still runs";
  leave.set_value();
  EXPECT_EQ(testing::finished(replacing, "the replacement of the callback"), 1)
      << "the call in flight had ended when the replacement returned";
  node_sends(bytes({20, 5, 1}));
  EXPECT_EQ(entered.load(), 1) << "never called again";
  EXPECT_EQ(client->get_current_fault(), Fault::OverVoltage);
}

// A callback that replaces itself does not wait for its own call, and the reader goes on.
TEST_F(Faults, TheCallbackMayReplaceItselfFromInside) {
  std::atomic<int> calls{0};
  client->set_on_fault_callback([&](Fault::EnumType) {
    ++calls;
    client->set_on_fault_callback([&](Fault::EnumType) { calls += 10; });
  });
  device.port().send_to_host(bytes({20, 5, 3}));
  device.port().send_to_host(bytes({20, 5, 1}));
  EXPECT_TRUE(eventually([&] { return calls.load() == 11; })) << "the replacement got the second report";
  EXPECT_EQ(client->get_current_fault(), Fault::OverVoltage);
}

// The Python interpreter ends a thread that wants its lock while it finalises with
// pthread_exit: the forced unwind must pass the callback's, the hub's and the transport's
// handlers (one that swallows it aborts the process), and the link can be used again.
TEST_F(Faults, AReaderEndedInsideTheCallbackEndsWithoutAbortingTheProcess) {
  std::atomic<bool> unwound{false};
  client->set_on_fault_callback([&](Fault::EnumType) {
    struct Witness {
      std::atomic<bool>& passed;
      ~Witness() { passed = true; }
    } witness{unwound};
    pthread_exit(nullptr);
  });
  device.port().send_to_host(bytes({20, 5, 3}));
  ASSERT_TRUE(eventually([&] { return unwound.load(); }));
  client->set_on_fault_callback({});
  client->disconnect(true);
  ASSERT_TRUE(client->connect());
  EXPECT_TRUE(client->stop(0ms));
  node_sends(bytes({20, 5, 1}));
  EXPECT_EQ(client->get_current_fault(), Fault::OverVoltage) << "a new reader routes the node's packets";
}

// One malformed packet of a node must not take the port down for every client of the hub.
TEST_F(Faults, AShortFaultReportIsDroppedWithItsErrorWrittenAndTheLinkStaysUp) {
  ASSERT_TRUE(client->stop(0ms));
  ASSERT_TRUE(hub.has_heartbeat());
  ::testing::internal::CaptureStdout();
  node_sends(bytes({20, 5}));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              AllOf(HasSubstr("error in the packet filter of node 4:\n"), EndsWith(" exceeding buffer capacity\n")));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(20), 0U) << "dropped";
  EXPECT_TRUE(client->is_connected());
  EXPECT_TRUE(hub.has_heartbeat());
  EXPECT_NO_THROW(hub.process_background_thread_exception());
  node_sends(bytes({20, 5, 3}));
  EXPECT_THAT(calls(), ElementsAre(Fault::PowerStage)) << "the next report is filed";
}

// The user must learn that the callback failed: the link goes down, the next send raises the
// callback's own error, and connecting again drops it.
TEST_F(Faults, AFailingCallbackGivesTheLinkUpAndItsErrorComesBackAtTheNextSend) {
  client->set_on_fault_callback([](Fault::EnumType) { throw std::domain_error("the callback failed"); });
  device.port().send_to_host(bytes({20, 5, 3}));
  ASSERT_TRUE(eventually([&] { return !hub.is_connected(); }));
  EXPECT_EQ(client->get_current_fault(), Fault::PowerStage);
  EXPECT_THROW(
      {
        try {
          client->stop(0ms);
        } catch (const std::domain_error& error) {
          EXPECT_STREQ(error.what(), "the callback failed");
          throw;
        }
      },
      std::domain_error);
  EXPECT_NO_THROW(hub.process_background_thread_exception()) << "raised once";
  ASSERT_TRUE(client->connect());
  EXPECT_TRUE(client->stop(0ms));
}

TEST_F(Faults, TheCallbackMayDestroyItsClient) {
  std::atomic<bool> destroyed{false};
  auto held = std::make_shared<VelaClient>(fixture.hub, 7);
  std::shared_ptr<VelaClient>* holder = &held;
  held->set_on_fault_callback([holder, &destroyed](Fault::EnumType) {
    holder->reset();
    destroyed = true;
  });
  client.reset();  // the node's packets go to the remaining client
  node_sends(bytes({20, 5, 3}));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(hub.num_registered_clients(), 0U);
  EXPECT_TRUE(hub.is_connected());
}

// While the hub polls, the polling call on the client waits for a state reply that only the
// reader routes, and the dropped client's reader waits for that call to let the client go.
TEST_F(Faults, TheCallbackMayDestroyItsClientWhilePollingWaitsForItsState) {
  hub.set_real_time_floor(std::chrono::minutes(1));  // a hang stays one
  std::atomic<bool> destroyed{false};
  std::shared_ptr<VelaClient>* holder = &client;
  client->set_on_fault_callback([holder, &destroyed](Fault::EnumType) {
    holder->reset();
    destroyed = true;
  });
  ::testing::internal::CaptureStdout();
  hub.activate_state_polling(nullptr);
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 1; }));
  ASSERT_EQ(device.port().received().at(0), bytes({VelaPacketID_wrapper_t::GetState})) << "the node stays silent";

  device.port().send_to_host(bytes({20, 5, 3}));
  device.port().send_to_host(bytes({77, 1}));
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
  EXPECT_TRUE(eventually([&] { return testing::received_count(hub, 77) == 1; })) << "the reader routes on";
  EXPECT_EQ(hub.num_registered_clients(), 0U);
  EXPECT_TRUE(hub.is_connected());
  hub.deactivate_state_polling();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              AllOf(HasSubstr("error on polling thread:\n"), EndsWith(" polling call abandoned while waiting for GetState\n")));
}

TEST_F(Faults, TheCallbackMaySendButNotAwaitAReply) {
  set_replies(241, {bytes({241, 0})});
  std::vector<std::string> outcomes;  // written by the callback, read once it ran
  client->set_on_fault_callback([&](Fault::EnumType) {
    outcomes.push_back(client->stop(0ms) ? "sent" : "not sent");
    for (const auto timeout : {100ms, -100ms}) {
      outcomes.push_back(thrown_message([&] { client->stop(timeout); }));
    }
    outcomes.push_back(thrown_message([&] { client->send_ascii_command("help", 100ms); }));
    outcomes.push_back(thrown_message([&] { client->collect_samples(10, 0); }));
  });
  node_sends(bytes({20, 5, 3}));
  const std::string refused =
      "a reply cannot be awaited in a client's packet filter or fault callback, on the reader that receives it: send "
      "with a time-out of 0 there";
  EXPECT_THAT(outcomes, ElementsAre("sent", refused, refused, refused, refused));
  EXPECT_EQ(received(1).at(0), bytes({241, 0, 0, 0, 0})) << "the request without acknowledgement went out";
  EXPECT_TRUE(client->stop(100ms)) << "outside the callback the same request is acknowledged";
}

// A call that moves an id checks it under the connect lock, which a scan holds while it waits
// for answers that only the reader routes: on the reader such a call is refused before it takes
// the lock, or the reader would wait for the scan and the scan for the reader.
TEST_F(Faults, TheCallbackIsRefusedAnIdMoveBeforeItTakesTheConnectLock) {
  struct outcomes_t {
    std::mutex mutex;
    std::vector<std::string> found;  // mutex
  };
  // Shared with the callback: on the code that waits, it ends after the test has.
  const auto outcomes = std::make_shared<outcomes_t>();
  VelaClient& moving = *client;
  VelaSerialHub& its_hub = hub;
  client->set_on_fault_callback([outcomes, &moving, &its_hub](Fault::EnumType) {
    std::vector<std::string> found;
    found.push_back(thrown_message([&] { moving.push_node_id(7); }));
    found.push_back(thrown_message([&] { its_hub.push_can_id(moving.get_node_id(), 7); }));
    found.push_back(thrown_message([&] { its_hub.push_can_id(7); }));
    const std::lock_guard lock(outcomes->mutex);
    outcomes->found = std::move(found);
  });
  const auto called = [&] {
    const std::lock_guard lock(outcomes->mutex);
    return !outcomes->found.empty();
  };
  auto connect_lock = hub.get_connect_lock();  // as a running scan holds it
  device.port().send_to_host(bytes({20, 5, 3}));
  const bool refused_at_once = eventually(called);
  connect_lock.unlock();
  ASSERT_TRUE(refused_at_once) << "the callback waits for the connect lock";
  const std::string refused =
      "a reply cannot be awaited in a client's packet filter or fault callback, on the reader that receives it: send "
      "with a time-out of 0 there";
  const std::lock_guard lock(outcomes->mutex);
  EXPECT_THAT(outcomes->found, ElementsAre(refused, refused, refused));
  EXPECT_EQ(device.port().received_count(), 0U) << "nothing was sent";
}

// The hub's reader goes on after the callback returns: the hub must not end on that thread.
TEST(FaultCallback, MayDestroyTheClientThatHoldsTheLastReferenceToItsHub) {
  testing::FakeVela device{testing::FakeNode(4)};
  auto hub = std::make_shared<VelaSerialHub>(device.port_name());
  // Standing still, the clock lets the connection's queries wait for the device's answers.
  hub->set_time_source(std::make_shared<testing::ManualClock>());
  const std::weak_ptr<VelaSerialHub> watched = hub;
  auto client = std::make_shared<VelaClient>(std::move(hub), 4);
  ASSERT_TRUE(client->connect());
  std::atomic<bool> destroyed{false};
  std::shared_ptr<VelaClient>* holder = &client;
  client->set_on_fault_callback([holder, &destroyed](Fault::EnumType) {
    holder->reset();
    destroyed = true;
  });
  device.port().send_to_host(bytes({20, 5, 3}));
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
  EXPECT_TRUE(eventually([&] { return watched.expired(); })) << "the hub goes with its last holder";
}

}  // namespace
}  // namespace vela

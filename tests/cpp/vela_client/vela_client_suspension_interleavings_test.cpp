// Seeded interleavings of a user's calls on one client and its hub, on several threads: the
// feed switched on, off and to other rates and masks, polling switched on and off, transfers
// of the configuration, samples, a console routine, suspension scopes and a fault callback that
// calls in on the reader. After each round the node feeds, and a live thread of the hub polls,
// as the user last set them, and no call failed though the node answered every request at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "live_data_test_support.h"
#include "test_support/fuzz.h"

namespace vela {
namespace {

using testing::bytes;
using testing::ClientLiveData;
using hertz_t = units::frequency::hertz_t;
using Id = VelaPacketID_wrapper_t;

const VelaClient::feed_mask_t kNarrowMask = ~VelaClient::feed_mask_t((1U << 7) | (1U << 21));

// What the node's feed does after the packets it took: a frequency of 0 or a mask (which
// comes with 0 Hz) stops it, one above 0 starts it, a negative one leaves it as it is.
struct NodeFeed {
  bool runs = false;
  float hertz = 0.0F;

  void take(const testing::Packet& packet) {
    if (packet.at(0) != std::byte{Id::ConfigureStateUpload} || packet.size() < 5) {
      return;
    }
    float frequency = 0.0F;
    std::memcpy(&frequency, packet.data() + 1, sizeof frequency);
    if (frequency >= 0.0F) {
      runs = frequency > 0.0F;
      hertz = frequency;
    }
  }
};

class SuspensionInterleavings : public ClientLiveData {
 protected:
  void SetUp() override {
    ClientLiveData::SetUp();
    set_state_reply(testing::state_packet(feed_state_t{}));
    set_replies(Id::SetVelaConf, {bytes({Id::SetVelaConf, 0})});
    set_replies(Id::GetVelaConf, {testing::cat(bytes({Id::GetVelaConf}), testing::f32(8.0F))});
    // Every sample request brings a fault report with its sample: the callback runs.
    set_sample_replies({testing::sample_packet(testing::numbered_sample(1)), bytes({20, 5, 3})});
    set_replies(Id::AsciiProtocol, {testing::cat(bytes({Id::AsciiProtocol}), bytes({'o', 'k'}))});
    client->set_on_fault_callback([this, target = client.get()](VelaClient::fault_t) { call_in(*target); });
  }

  void TearDown() override { client->set_on_fault_callback({}); }

  // Every other callback collects samples without waiting, as the reader allows (refused at
  // once while another thread's collection holds the node's sample turn); the others try a
  // pull, which the reader refuses at once.
  void call_in(VelaClient& target) {
    const unsigned n = callbacks++;
    try {
      if (n % 2 == 0) {
        target.collect_samples_async(one_sample(), true);
      } else if (n % 4 == 1) {
        target.pull_max_current();
        note_failure("the reader awaited a reply");
      }
    } catch (const std::exception& error) {
      const std::string_view text = error.what();
      const bool refused = n % 2 == 0 ? text.ends_with(" cannot wait on the reader for the one of another thread to get "
                                                       "its reply - send it again once that request has its reply "
                                                       "or gave up, or from another thread")
                                      : text.find("a reply cannot be awaited") != std::string_view::npos;
      if (!refused) {
        note_failure(error.what());
      }
    }
  }

  static mc_sample_spec_t one_sample() {
    mc_sample_spec_t spec;
    spec.num_samples = 1;
    return spec;
  }

  void note_failure(const std::string& text) {
    const std::lock_guard lock(failures_mutex);
    failures.push_back(text);
  }

  // Runs the call, noting any error: the node answers every request at once, and the hub's
  // clock stands, so only the real-time limit could end a wait.
  void attempt(const char* what, const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      note_failure(std::string(what) + ": " + error.what());
    }
  }

  // The calls that suspend the feed or polling, or run beside them.
  void suspending_call(std::mt19937& random) {
    switch (std::uniform_int_distribution(0, 6)(random)) {
      case 0: attempt("pull", [&] { client->pull_max_current(); }); break;
      case 1: attempt("push", [&] { client->push_max_current(units::current::ampere_t(8.0F)); }); break;
      case 2: attempt("samples", [&] { client->collect_samples(one_sample(), true); }); break;
      case 3: attempt("samples without waiting", [&] { client->collect_samples_async(one_sample(), true); }); break;
      case 4: attempt("console routine", [&] { client->send_ascii_command("measure_flux_linkage 0.1", {}); }); break;
      case 5: attempt("feed-off scope", [&] { const VelaClient::FeedOffContext feed_off(*client); }); break;
      default: attempt("polling-off scope", [&] { const VelaSerialHub::PollingOffContext polling_off(hub); }); break;
    }
  }

  std::atomic<unsigned> callbacks{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;  // failures_mutex
};

TEST_F(SuspensionInterleavings, TheNodeFeedsAndTheHubPollsAsTheUserLastSetThem) {
  ASSERT_TRUE(client->configure_state_feed(hertz_t(10.0F), nullptr));
  NodeFeed node;
  bool user_feed_on = true;
  float user_hertz = 10.0F;
  constexpr int kCallsPerThread = 6;
  const std::size_t rounds = vela_test::fuzz_rounds(8);
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    bool polling_on = hub.has_state_polling();
    std::vector<std::thread> threads;
    threads.emplace_back([&, seed = round * 4] {
      std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
      for (int i = 0; i < kCallsPerThread; ++i) {
        switch (std::uniform_int_distribution(0, 3)(random)) {
          case 0: {
            const float hertz = std::array{5.0F, 10.0F, 20.0F}[std::uniform_int_distribution(0, 2)(random)];
            attempt("start", [&] {
              if (!client->configure_state_feed(hertz_t(hertz), nullptr)) {
                note_failure("a start was not acknowledged");
              }
            });
            user_feed_on = true;
            user_hertz = hertz;
            break;
          }
          case 1:
            attempt("stop", [&] { client->stop_state_feed(); });
            user_feed_on = false;
            break;
          case 2:
            attempt("mask", [&] { client->configure_state_feed(i % 2 == 0 ? kNarrowMask : VelaClient::default_feed_mask); });
            break;
          default:
            // Resends the kept mask and frequency: the feed runs at the rate last started.
            attempt("resend", [&] { client->configure_state_feed(); });
            user_feed_on = true;
            break;
        }
      }
    });
    threads.emplace_back([&, seed = round * 4 + 1] {
      std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
      for (int i = 0; i < kCallsPerThread; ++i) {
        polling_on = std::uniform_int_distribution(0, 1)(random) == 1;
        attempt("polling", [&] { polling_on ? hub.activate_state_polling(nullptr) : hub.deactivate_state_polling(); });
      }
    });
    for (std::mt19937::result_type seed : {round * 4 + 2, round * 4 + 3}) {
      threads.emplace_back([&, seed] {
        std::mt19937 random(seed);
        for (int i = 0; i < kCallsPerThread; ++i) {
          suspending_call(random);
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    // The reader's last callbacks may still be sending without waiting: wait until the node
    // got the packets of every request sent, and the hub routed every answer.
    ASSERT_TRUE(testing::eventually([&] { return testing::nothing_in_flight(hub, device); }));
    hub.wait_background_thread(2);
    for (const testing::Packet& packet : device.port().received()) {
      node.take(packet);
    }
    device.port().clear_received();
    {
      const std::lock_guard lock(failures_mutex);
      EXPECT_THAT(failures, ::testing::IsEmpty());
      failures.clear();
    }
    EXPECT_EQ(node.runs, user_feed_on) << "the node's feed";
    if (user_feed_on) {
      EXPECT_EQ(node.hertz, user_hertz);
    }
    EXPECT_EQ(hub.has_state_polling(), polling_on) << "the hub's polling";
    // Judged on the thread too: a switch off on one thread may end the thread that a switch on
    // found running on another.
    EXPECT_EQ(hub.is_polling(), polling_on) << "a live polling thread";
    if (HasFailure()) {
      break;
    }
  }
}

// Two calls on one client at once, in seeded pairs and orders: samples beside samples, a push
// beside a console command, a push beside a pull, and samples beside a move of the node's id.
// Each call is whole, as if it ran alone: a collection gets its own request's samples, as many
// as it asked for; the push, the pull and the console command get their own answers; the client
// follows its node.
TEST_F(SuspensionInterleavings, TwoCallsOnOneClientAreEachWhole) {
  client->set_on_fault_callback({});
  // Every sample request is answered with three numbered samples.
  set_sample_replies({testing::sample_packet(testing::numbered_sample(1)),
                      testing::sample_packet(testing::numbered_sample(2)),
                      testing::sample_packet(testing::numbered_sample(3))});
  const auto samples = [&] {
    attempt("samples", [&] {
      std::vector<int> numbers;
      for (const mc_sample_t& sample : client->collect_samples(3, 0).as_vector()) {
        numbers.push_back(static_cast<int>(sample.phase_current_U.value()));
      }
      if (numbers != std::vector<int>{1, 2, 3}) {
        note_failure("samples: " + ::testing::PrintToString(numbers));
      }
    });
  };
  const auto push = [&] {
    attempt("push", [&] {
      if (!client->push_max_current(units::current::ampere_t(8.0F))) {
        note_failure("a push was not acknowledged");
      }
    });
  };
  const auto pull = [&] {
    attempt("pull", [&] {
      if (client->pull_max_current() != units::current::ampere_t(8.0F)) {
        note_failure("a pull read another value");
      }
    });
  };
  const auto console = [&] {
    attempt("console", [&] {
      if (client->send_ascii_command("echo", VelaClient::milliseconds(100)) != std::vector<std::string>{"ok"}) {
        note_failure("a console command got other lines");
      }
    });
  };
  // Between the node's two ids, and back; the fake node takes the new-style move.
  const auto move = [&] {
    attempt("move", [&] {
      const std::uint8_t target = client->get_node_id() == 4 ? 7 : 4;
      if (!client->push_node_id(target) || client->get_node_id() != target) {
        note_failure("the client did not follow its node");
      }
    });
  };
  struct Pair {
    const char* what;
    std::function<void()> first;
    std::function<void()> second;
  };
  const Pair pairs[] = {{"samples x samples", samples, samples},
                        {"push x console", push, console},
                        {"push x pull", push, pull},
                        {"samples x id move", samples, move}};
  const std::size_t rounds = vela_test::fuzz_rounds(8);
  for (std::size_t round = 0; round < rounds; ++round) {
    std::mt19937 random(static_cast<std::mt19937::result_type>(round));
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << pair.what);
      const bool swapped = std::uniform_int_distribution(0, 1)(random) == 1;
      with_clock_running([&] {
        std::thread first(swapped ? pair.second : pair.first);
        std::thread second(swapped ? pair.first : pair.second);
        first.join();
        second.join();
        return true;
      });
      const std::lock_guard lock(failures_mutex);
      EXPECT_THAT(failures, ::testing::IsEmpty());
      failures.clear();
    }
    if (HasFailure()) {
      break;
    }
  }
}

}  // namespace
}  // namespace vela

// Real-time factor of a simulated gateway (simulated seconds per wall-clock second, the "rtf"
// counter) with four attached motor controllers idling with their state feeds on at 100 Hz,
// each feed travelling over CAN through the gateway to the host's USB queue; next to it the
// gateway alone and one controller alone with its feed on USB, measured in the same run; and a
// burst of host requests to the four controllers, one of them a big packet the gateway forwards
// over CAN for several milliseconds while the rest of the burst arrives.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mock/vela_gateway/vela_gateway_sim.h"
#include "mock/vela_mc/mc_simulation.h"
#include "sim_real_time_factor.h"
#include "vela_mc/hwconf/vela_profiles.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kModel = vela::VelaModel_wrapper_t::VELA_K_110;

std::shared_ptr<vela::MCSimulation> controller(std::uint8_t can_id) {
  vela::vela_mc_conf_t conf = vela::get_default_configuration(kModel, "bench" + std::to_string(can_id));
  conf.can_bus_id = can_id;
  conf.state_feed_freq = units::frequency::hertz_t(100.0f);
  auto sim = std::make_shared<vela::MCSimulation>(conf, vela::get_defaults(kModel), std::function<void()>{});
  sim->get_reply_sender().print_log_texts = false;
  return sim;
}

// Started with USB plugged, on CAN in the new packet style (its per-sender buffers take the
// controllers' feeds interleaved; the old style has one), with `count` controllers on ids 2 and
// up, each spoken to once through the gateway so its feed goes over CAN.
std::unique_ptr<vela::VelaGatewaySim> gateway_group(std::size_t count) {
  gw_configuration conf;
  conf.name[0] = 'g';
  auto gw = std::make_unique<vela::VelaGatewaySim>("g", 0, &conf);
  const auto usb = ConnectionType_wrapper_t::USB;
  gw->init_mock_sim(false, &usb);
  gw->plug_can();
  const std::string_view command = "new_style_can_packet 1";
  std::vector<std::byte> console{std::byte{21}};
  for (const char c : command) console.push_back(static_cast<std::byte>(c));
  gw->send_to_vela_USB(console, true);
  for (std::size_t k = 0; k < count; ++k) {
    const auto id = static_cast<std::uint8_t>(k + 2);
    gw->add_vela_mc_sim(controller(id), true);
    const std::vector<std::byte> heartbeat{std::byte{34}, std::byte{id}, std::byte{238}};
    gw->send_to_vela_USB(heartbeat, true);
  }
  gw->run(50ms);
  return gw;
}

// Devices whose link counters show a loss (dropped frames, refused packets): 0 when all is well.
double devices_with_losses(const vela::CommSimController& sim) {
  try {
    sim.validate_comm_stats();
    return 0.0;
  } catch (const std::exception&) {
    return 1.0;
  }
}

// The target: four controllers behind the gateway, each feed at 100 Hz reaching the host.
void BM_GatewayFourControllersStateFeeds(benchmark::State& state) {
  const auto gw = gateway_group(4);
  vela::bench::run_sim_slices(state, *gw);
  double losses = devices_with_losses(*gw);
  for (const auto& mc : gw->get_mock_mc_sims()) losses += devices_with_losses(*mc);
  state.counters["devices_with_losses"] = losses;
  state.counters["multi_frame_drops"] = static_cast<double>(gw->rx_multi_frame_drop_count());
}
BENCHMARK(BM_GatewayFourControllersStateFeeds)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console text packet [34, node, 21, "echo <token>"] for the gateway to forward.
std::vector<std::byte> wrapped_echo(std::uint8_t node, std::size_t token_size) {
  std::vector<std::byte> packet{std::byte{34}, std::byte{node}, std::byte{21}};
  for (const char c : std::string_view("echo ")) packet.push_back(static_cast<std::byte>(c));
  packet.resize(packet.size() + token_size, std::byte{'t'});
  return packet;
}

// Each iteration sends at once, twice over, a 487-byte echo to node 4 and a short echo to nodes
// 2, 3 and 5, as host threads do, then runs the group until every echo has come back or 200 ms
// of simulated time have passed. Wall time per burst; "lost_replies" counts the echoes that
// never came back.
void BM_GatewayRequestBurstBesideFeeds(benchmark::State& state) {
  const auto gw = gateway_group(4);
  constexpr std::byte kWrap{34};
  constexpr std::byte kText{21};
  std::vector<std::vector<std::byte>> burst;
  for (int round = 0; round < 2; ++round) {
    burst.push_back(wrapped_echo(4, 479));
    for (const std::uint8_t node : {2, 3, 5}) burst.push_back(wrapped_echo(node, 8));
  }
  std::uint64_t lost = 0;
  for (auto _ : state) {
    while (gw->num_sent_usb_payloads() > 0) gw->pop_sent_usb_payloads();
    for (const auto& packet : burst) gw->send_to_vela_USB(packet, false);
    std::size_t answered = 0;
    const auto give_up = gw->simulated_time() + 200ms;
    while (answered < burst.size() && gw->simulated_time() < give_up) {
      gw->run(100us);
      while (gw->num_sent_usb_payloads() > 0) {
        const std::vector<std::byte> payload = gw->pop_sent_usb_payloads();
        if (payload.size() > 2 && payload[0] == kWrap && payload[2] == kText) ++answered;
      }
    }
    lost += burst.size() - answered;
  }
  state.counters["lost_replies"] = static_cast<double>(lost);
}
BENCHMARK(BM_GatewayRequestBurstBesideFeeds)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the gateway alone, idling.
void BM_GatewayAlone(benchmark::State& state) {
  const auto gw = gateway_group(0);
  vela::bench::run_sim_slices(state, *gw);
}
BENCHMARK(BM_GatewayAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: one controller alone with its feed on USB.
void BM_OneControllerStateFeedOnUsb(benchmark::State& state) {
  const auto mc = controller(2);
  mc->run_until_init_done();
  mc->plug_usb();
  const std::vector<std::byte> heartbeat{std::byte{238}};
  mc->send_to_vela_USB(heartbeat, true);
  vela::bench::run_sim_slices(state, *mc);
}
BENCHMARK(BM_OneControllerStateFeedOnUsb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

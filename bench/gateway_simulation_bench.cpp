// Real-time factor of a simulated gateway (simulated seconds per wall-clock second, the "rtf"
// counter) with four attached motor controllers idling with their state feeds on at 100 Hz,
// each feed travelling over CAN through the gateway to the host's USB queue; next to it the
// gateway alone and one controller alone with its feed on USB, measured in the same run.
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

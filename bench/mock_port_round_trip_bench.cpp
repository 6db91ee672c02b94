// Wall time of a host's request answered by simulated devices behind a mock port, without
// real-time pacing: a client's version request to a motor controller on USB, and to one of four
// controllers behind a gateway (the host's USB link, the gateway's forwarding over CAN and back),
// with every controller's state feed on at 100 Hz.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vela/gateway_simulation_factory.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_client.h"
#include "vela/vela_serial_hub.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kUsb = ConnectionType_wrapper_t::USB;

// Registers the devices of `spec` behind `port`, connects a client to each node of `nodes` with
// its feed on, and times version requests of the first client.
void time_version_requests(benchmark::State& state, const std::string& spec, const std::string& port,
                           const std::vector<std::uint8_t>& nodes) {
  vela::install_mc_simulation_factory();
  vela::install_gateway_simulation_factory();
  vela::register_mock_device(spec, false, kUsb);
  {
    const auto hub = std::make_shared<vela::VelaSerialHub>(port);
    std::vector<std::shared_ptr<vela::VelaClient>> clients;
    bool ready = hub->connect();
    for (const std::uint8_t node : nodes) {
      clients.push_back(std::make_shared<vela::VelaClient>(hub, node));
      ready = ready && clients.back()->connect() &&
              clients.back()->configure_state_feed(units::frequency::hertz_t(100.0), nullptr);
    }
    if (!ready) {
      state.SkipWithError("the devices did not answer");
    } else {
      for (auto _ : state) benchmark::DoNotOptimize(clients.front()->pull_version(1000ms));
    }
    hub->disconnect(true);
  }
  vela::clear_mock_devices();
}

void BM_VersionRequestToAControllerOnUsb(benchmark::State& state) {
  time_version_requests(state, "COM_BENCH_MC=VELA_K_110:motor", "COM_BENCH_MC", {1});
}
BENCHMARK(BM_VersionRequestToAControllerOnUsb)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_VersionRequestThroughAGatewayWithFourControllers(benchmark::State& state) {
  time_version_requests(
      state, "COM_BENCH_GW=VELA_GW:gw+VELA_K_330:a2+VELA_K_330:a3+VELA_K_330:a4+VELA_K_330:a5", "COM_BENCH_GW",
      {2, 3, 4, 5});
}
BENCHMARK(BM_VersionRequestThroughAGatewayWithFourControllers)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

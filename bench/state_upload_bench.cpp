// The controller's state uploads on a running firmware: the wall time of one upload of the
// whole state record to USB, and how long a pull over USB takes to be answered while a fed
// upload of that record goes out over CAN to a node, in simulated microseconds ("pull_us": the
// CAN upload alone takes about 1700 us at 1 Mbit/s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "app_utils/serial_buffer.h"
#include "mc_firmware_device.h"
#include "test_support/bytes.h"

namespace {

using app_utils::serial::make_buffer;
using namespace std::chrono_literals;
using u8 = std::uint8_t;

// ConfigureStateUpload: every member, the feed off.
const mc_test::Packet kEveryMember = make_buffer(u8{243}, 0.0f, u8{0}, u8{0}, u8{0});

void BM_StateUploadToUsb(benchmark::State& state) {
  mc_test::McFirmwareDevice mc;
  mc.send(kEveryMember);  // over USB: the uploads go there
  constexpr int kUploads = 1000;
  for (auto _ : state) {
    mc.on_thread([] {
      for (int i = 0; i < kUploads; ++i) vela::vela_mc.commandsHandler().upload_state();
    });
    benchmark::DoNotOptimize(mc.host.take());
  }
  state.SetItemsProcessed(state.iterations() * kUploads);
}
BENCHMARK(BM_StateUploadToUsb)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StatePullOnUsbBesideAFedUploadOnCan(benchmark::State& state) {
  double pull_us = 0.0;
  for (auto _ : state) {
    mc_test::McWithCanNode devices;
    auto& mc = devices.mc;
    devices.upload_every_member_to_the_node();
    mc.on_thread([] { vela::vela_mc.set_state_feed_freq(units::frequency::hertz_t(10.0f)); });
    mc.run(300us);  // the fed upload is on the wire
    mc.host.take();
    const auto asked = mc.simulated_time();
    mc.usb.add_data(vela_test::framed(vela_test::bytes({235})));
    for (int step = 0; step < 1000 && mc.host.packets.empty(); ++step) mc.run(10us);
    pull_us += static_cast<double>((mc.simulated_time() - asked).count());
  }
  state.counters["pull_us"] = benchmark::Counter(pull_us, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StatePullOnUsbBesideAFedUploadOnCan)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

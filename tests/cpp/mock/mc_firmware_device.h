// Test helper: the whole motor-controller firmware (vela_mc_main) on its own simulation thread,
// with a motor model of one product model, its flash, the host end of its USB link and,
// optionally, a simulated CAN bus. Its first start finds the given configuration stored; a
// simulated reset restarts the firmware with flash, links and bus kept. Packets go in framed
// over USB; what the firmware sends back is read while the simulation holds.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <string_view>
#include <utility>

#include "app_utils/reflexio.h"
#include "app_utils/serial_buffer.h"
#include "can_test_devices.h"
#include "mock/vela/can_bus.h"
#include "mock/vela/mock_connection.h"
#include "mock/vela_mc/can_hw.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/bare_mc_simulation.h"
#include "mock/vela_mc/motor_model.h"
#include "test_support/host_link.h"
#include "test_support/reboot_filter.h"
#include "test_support/thread_can_bus.h"
#include "vela_mc/conf_store.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/vela_mc.h"

namespace mc_test {

using namespace std::chrono_literals;
using vela_test::Packet;
using vela_test::Packets;

// The configuration the tests start from: the model's defaults without a periodic state feed,
// so that replies are the only packets the host sees.
inline vela::vela_mc_conf_t quiet_configuration(vela::VelaModel model, std::string_view name) {
  vela::vela_mc_conf_t conf = vela::get_default_configuration(model, name);
  conf.state_feed_freq = units::frequency::hertz_t(0.0f);
  return conf;
}

class McFirmwareDevice : public vela::mock::BareMCSimulation {
 public:
  explicit McFirmwareDevice(vela::VelaModel model = vela::VelaModel_wrapper_t::VELA_K_110,
                            std::string_view name = "m", comm::can::CANBus* bus = nullptr)
      : McFirmwareDevice(quiet_configuration(model, name), model, bus) {}

  McFirmwareDevice(const vela::vela_mc_conf_t& stored, vela::VelaModel model, comm::can::CANBus* bus)
      : vela::mock::BareMCSimulation([this] { firmware(); }, "mc"), stored_configuration(stored), bus(bus) {
    motor.init(vela::get_defaults(model), vela::initial_state_t{}, vela::env_state_t{});
    start();
    // Start-up measures the phase-current offsets first.
    for (int i = 0; i < 100 && !read([] { return vela::init_sequence_done() && vela::vela_mc.is_init_done(); }); ++i) {
      run(5ms);
    }
  }

  ~McFirmwareDevice() override {
    try {
      stop();
    } catch (...) {  // the test has seen the error already
    }
  }

  // ---- The simulation's seam ----
  vela::motor_model_t* get_motor_model() override { return &motor; }
  // Called by the mocks on the simulation thread, where vela_mc is this device's.
  vela::ADCAdapter& get_adc_adapter() const override { return vela::vela_mc.adcAdapter(); }
  const vela::vela_mc_conf_t* get_mc_configuration() const override { return &vela::vela_mc.get_configuration(); }

  bool filter_out_error(const std::exception_ptr& error) override {
    if (!vela_test::is_reboot(error)) return false;
    ++reboots;
    return true;
  }

  void sim_thread_local_init_hook() override {
    vela::mock::BareMCSimulation::sim_thread_local_init_hook();
    vela::mock::external_environment = &motor.env;
    vela::mock::usb_connection = &usb;
    vela::mock::plugged_can_bus = bus;
  }
  // The CAN adapter of this thread dies with it: it must leave the bus first.
  void sim_thread_local_deinit_hook() override {
    vela_test::leave_plugged_can_bus(bus);
    vela::mock::usb_connection = nullptr;
    vela::mock::external_environment = nullptr;
    vela::mock::BareMCSimulation::sim_thread_local_deinit_hook();
  }
  void update_world(microseconds now, microseconds dt) override {
    vela::mock::BareMCSimulation::update_world(now, dt);
    motor.run_motor_simulation(units::time::microsecond_t(static_cast<float>(dt.count())));
  }

  // ---- The host's side ----
  // The host writes one packet; the device runs for d.
  void send(const Packet& payload, std::chrono::microseconds d = 5ms) {
    usb.add_data(vela_test::framed(payload));
    run(d);
  }
  // Sends one packet and returns every packet the host received meanwhile.
  Packets exchange(const Packet& payload, std::chrono::microseconds d = 5ms) {
    host.take();
    send(payload, d);
    return host.take();
  }
  // Runs work on the firmware's thread now (the simulation holds afterwards).
  void on_thread(std::function<void()> work) { run_custom_task("test", std::move(work), true, true); }
  // A value read on the firmware's thread.
  template <class F>
  std::invoke_result_t<F> read(F&& f) {
    std::invoke_result_t<F> value{};
    on_thread([&] { value = f(); });
    return value;
  }

  vela::vela_mc_conf_t stored_configuration;
  comm::can::CANBus* bus;
  vela::motor_model_t motor;
  vela_test::HostLink host;
  vela::mock::MockConnection usb{host};
  std::atomic<int> reboots{0};

 private:
  void firmware() {
    // The flash holds the configuration from the first start on.
    if (!configuration_written) {
      utils::sys_lock_scope_t::init();
      if (!conf_store::init() || !conf_store::store_configuration(stored_configuration)) {
        throw std::runtime_error("the test device cannot store its configuration");
      }
      configuration_written = true;
    }
    vela_mc_main();
  }

  bool configuration_written = false;
};

// A CAN node (id 5) on a bus with a K_110 controller (node 1), its whole transport running
// before the controller starts.
struct McWithCanNode {
  struct PluggedNode : mock_test::CanDevice {
    explicit PluggedNode(comm::can::CANBus& bus) : CanDevice(5, "node5") {
      plug(&bus);
      init();
    }
  };

  // The node asks for every member in the state uploads, the feed still off, so the
  // controller's uploads go to it over CAN. True when the controller acknowledged; the node's
  // log is left empty.
  bool upload_every_member_to_the_node() {
    using u8 = std::uint8_t;
    node.send(1, app_utils::serial::make_buffer(u8{243}, 0.0f, u8{0}, u8{0}, u8{0}));
    mc.run(5ms);
    node.run(5ms);
    const bool acknowledged = node.log.packets.size() == 1;
    node.log.packets.clear();
    return acknowledged;
  }

  comm::can::CANBus bus;
  PluggedNode node{bus};
  McFirmwareDevice mc{vela::VelaModel_wrapper_t::VELA_K_110, "m", &bus};
};

// The byte form of the members of conf that mask does not exclude, as configuration packets
// carry them.
inline Packet members_of(const vela::vela_mc_conf_t& conf,
                         const reflexio::reflexio_view<vela::vela_mc_conf_t>::mask_type& mask = {}) {
  Packet out(reflexio::serial_size<vela::vela_mc_conf_t>(mask));
  reflexio::to_bytes(conf, out, mask);
  return out;
}

// ---- Reading the device (each runs on its thread while the simulation holds) ----

inline vela::vela_mc_conf_t live_configuration(McFirmwareDevice& mc) {
  return mc.read([] { return vela::vela_mc.get_configuration(); });
}

// The stored record; declared defaults when none can be read.
inline vela::vela_mc_conf_t stored_configuration(McFirmwareDevice& mc) {
  return mc.read([] {
    vela::vela_mc_conf_t conf;
    static_cast<void>(conf_store::read_configuration(conf));
    return conf;
  });
}

inline std::uint64_t dropped_packets(McFirmwareDevice& mc) {
  return mc.read([] { return vela::vela_mc.commandsHandler().dropped_packet_count(); });
}

// ---- Packets ----

inline Packet text_packet(std::string_view text) {
  Packet packet{std::byte{21}};
  for (const char c : text) packet.push_back(static_cast<std::byte>(c));
  return packet;
}

inline Packet joined(Packet a, const Packet& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace mc_test

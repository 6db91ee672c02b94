// The gateway simulation: construction, the attached motor controllers, the firmware instance
// on each simulation thread and the links it serves.
#include "mock/vela_gateway/vela_gateway_sim.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "gateway/app_gateway.h"
#include "mock/vela/sim_thread_task.h"
#include "mock/vela_mc/mc_simulation.h"
#include "vela_comm/serial_id.h"
#include "vela_mc/eeprom.h"

namespace vela {
namespace {

constexpr std::uint16_t kSimulatedUsbExtra = 0x200;
constexpr ConnectionType_wrapper_t::EnumType kSerialLinkTypes[] = {ConnectionType_wrapper_t::USB,
                                                                   ConnectionType_wrapper_t::UART};

// A controller leaves the group unplugged and stopped; its errors are reported, not raised,
// as this runs while the gateway goes. CAN is left to the stop, whose end of the firmware's
// thread takes it off the bus: unplugged first, a running controller would send into a link
// that is gone, a warning per frame.
void unplug_and_stop(MCSimulation& controller) noexcept {
  try {
    for (const auto type : kSerialLinkTypes) {
      if (controller.is_plugged(type)) controller.unplug(type);
    }
    controller.stop();
  } catch (const std::exception& error) {
    app_utils::BlockIndent(app_utils::make_string(controller.description(), "stopped on an error:", error.what()));
  }
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------

VelaGatewaySim::VelaGatewaySim(const gw_configuration* configuration, const std::function<void()>& main_function,
                               std::string_view name)
    : CommSimController(main_function, name) {
  if (configuration != nullptr) stored_configuration = std::make_unique<gw_configuration>(*configuration);
}

VelaGatewaySim::VelaGatewaySim(std::string_view name, std::size_t count, const gw_configuration* configuration)
    : VelaGatewaySim(configuration, [] { vela_gateway_main(); }, name) {
  for (std::size_t k = 1; k <= count; ++k) {
    add_vela_mc_sim(std::make_shared<MCSimulation>("[" + std::string(name) + "]vela_mc_" + std::to_string(k)), true);
  }
}

// The controllers go first: their firmware still talks to the gateway's bus and clock.
VelaGatewaySim::~VelaGatewaySim() {
  std::vector<std::shared_ptr<MCSimulation>> controllers;
  {
    const std::lock_guard lock(mc_sims_mutex);
    controllers = mock_mc_sims;
  }
  for (const auto& controller : controllers) unplug_and_stop(*controller);
  try {
    stop();
  } catch (const std::exception& error) {
    app_utils::BlockIndent(app_utils::make_string(description(), "stopped on an error:", error.what()));
  }
}

// ---- Attached motor controllers -------------------------------------------------------------

std::shared_ptr<MCSimulation> VelaGatewaySim::add_vela_mc_sim(std::shared_ptr<MCSimulation> simulation, bool plug) {
  if (!simulation) THROW_APP_EXCEPTION("no vela_mc simulation to add to", get_name());
  if (!get_can_bus()) set_can_bus(nullptr);
  const bool real_time = is_tracking_real_time();
  if (plug && !is_can_plugged()) {
    // Only a started device has a CAN link to plug: a gateway not started yet starts as the
    // registry starts it, with no serial link plugged.
    if (!is_sim_init_done()) init_mock_sim(real_time, nullptr);
    plug_can();
  }
  {
    const std::lock_guard lock(mc_sims_mutex);
    mock_mc_sims.push_back(simulation);
  }
  simulation->set_can_bus_from(*this);
  simulation->set_track_real_time(real_time);
  if (!real_time) {
    // A fresh start sets a simulation's clock back to zero: coupled before it, the controller
    // would start far behind the gateway, which would then wait for it to catch up, and give up
    // after the clock's real-time bound and run ahead. So the controller first runs through its
    // start-up on its own, then the clocks are coupled (the one behind moves forward).
    simulation->run_until_init_done();
    simulation->set_reached_only_through_partners(true);
    sync_with_sim(*simulation);
  }
  // A held gateway with coupled clocks would hold the controller's start too: it runs
  // meanwhile, and holds again after.
  const bool hold_again = !real_time && is_sim_init_done() && is_paused();
  if (hold_again) resume(false);
  const connection_t can = ConnectionType_wrapper_t::CAN;
  simulation->init_mock_sim(real_time, plug ? &can : nullptr);
  if (hold_again) pause();
  return simulation;
}

void VelaGatewaySim::remove_vela_mc(std::string_view name) {
  std::shared_ptr<MCSimulation> removed;
  {
    const std::lock_guard lock(mc_sims_mutex);
    const auto found = std::find_if(mock_mc_sims.begin(), mock_mc_sims.end(),
                                    [name](const auto& controller) { return controller->get_name() == name; });
    if (found == mock_mc_sims.end()) THROW_APP_EXCEPTION("no vela_mc with name", name);
    removed = *found;
    mock_mc_sims.erase(found);
  }
  // Its thread's end takes its firmware off the CAN bus.
  removed->stop();
}

std::vector<std::shared_ptr<MCSimulation>> VelaGatewaySim::get_mock_mc_sims() const {
  const std::lock_guard lock(mc_sims_mutex);
  return mock_mc_sims;
}

// ---- The firmware ---------------------------------------------------------------------------

gateway::AppGateway& VelaGatewaySim::get_app_gateway() const {
  gateway::AppGateway* const app = app_gateway.load();
  if (app == nullptr) THROW_APP_EXCEPTION("init is not done");
  return *app;
}

template <class Value, class Read>
Value VelaGatewaySim::read_on_sim_thread(Read read) const {
  if (app_gateway.load() == nullptr) return Value{};
  return read_on_sim_thread_and_wait<Value>(const_cast<VelaGatewaySim&>(*this), [this, read] {
    gateway::AppGateway* const app = app_gateway.load();
    return app != nullptr ? read(*app) : Value{};
  });
}

std::size_t VelaGatewaySim::rx_multi_frame_drop_count() const {
  return read_on_sim_thread<std::size_t>([](gateway::AppGateway& app) { return app.can().rx_multi_frame_drop_count(); });
}

// ---- Simulation hooks -----------------------------------------------------------------------

// The flash is erased under no running firmware.
void VelaGatewaySim::reset() {
  if (is_running()) stop();
  CommSimController::reset();
  clear_flash();
}

std::string VelaGatewaySim::description() const {
  std::string text = "vela_gw: " + get_name();
  for (const auto& controller : get_mock_mc_sims()) text += " + " + controller->description();
  return text;
}

void VelaGatewaySim::set_verbose(int level) {
  CommSimController::set_verbose(level);
  for (const auto& controller : get_mock_mc_sims()) controller->set_verbose(level);
}

void VelaGatewaySim::sim_thread_local_init_hook() {
  FlashSimInterface::sim_thread_local_init_hook();
  CommSimController::sim_thread_local_init_hook();
  app_gateway = &gateway::appGateway;
  write_stored_configuration_to_blank_flash();
}

// A gateway fresh from the factory finds the configuration it was built with; after a reboot the
// flash holds what the firmware stored itself, a pushed CAN id among it, which it then takes.
void VelaGatewaySim::write_stored_configuration_to_blank_flash() {
  if (!stored_configuration || !in_uninitialized_flash_state()) return;
  constexpr auto& keys = eeprom::EEPromFlashEmulator<gw_configuration>::VirtAddVarTab;
  if (eeprom::Init(keys) != eeprom::RetCode::Ok) THROW_APP_EXCEPTION("error while initializing eeprom emulator");
  if (eeprom::write_bytes(std::as_bytes(std::span(stored_configuration.get(), 1)), gateway::AppGateway::kConfigurationKey,
                          keys, std::chrono::milliseconds{0}) != eeprom::RetCode::Ok) {
    THROW_APP_EXCEPTION("error while writing the configuration into the eeprom emulator");
  }
}

void VelaGatewaySim::sim_thread_local_deinit_hook() {
  app_gateway = nullptr;
  CommSimController::sim_thread_local_deinit_hook();
}

void VelaGatewaySim::run_until_init_done() {
  run_while([this] {
    gateway::AppGateway* const app = app_gateway.load();
    return app == nullptr || !app->init_sequence_done();
  });
}

bool VelaGatewaySim::firmware_ready() const {
  const gateway::AppGateway* const app = app_gateway.load();
  return app != nullptr && app->init_sequence_done();
}

std::string VelaGatewaySim::usb_vid_pid() const {
  static const std::string id = make_serial_id(kVelaUsbVendorId, kSimulatedGatewayProductId, kSimulatedUsbExtra);
  return id;
}

bool VelaGatewaySim::has_can() const {
  return read_on_sim_thread<bool>([](gateway::AppGateway& app) { return app.can().is_configured(); });
}

bool VelaGatewaySim::has_usb() const {
  return read_on_sim_thread<bool>([](gateway::AppGateway& app) { return app.usb().is_active(); });
}

bool VelaGatewaySim::has_uart() const { return false; }

void VelaGatewaySim::wait_messages_processed() {
  if (!(is_usb_plugged() && has_usb())) THROW_APP_EXCEPTION("no serial connection found");
  run_while([this] {
    gateway::AppGateway* const app = app_gateway.load();
    if (app == nullptr) return true;  // restarting: its start-up takes the bytes in
    return !(inputs_drained() && app->usb().process_done());
  });
}

}  // namespace vela

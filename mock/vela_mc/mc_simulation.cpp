// The motor-controller simulation: construction, the firmware instance on each simulation
// thread, the motor physics between firmware events, the links it serves and its log lines.
#include "mock/vela_mc/mc_simulation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "mock/vela/sim_thread_task.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/runnable_motor_model.h"
#include "mock/vela_mc/watchdog.h"
#include "vela_comm/serial_id.h"
#include "vela_mc/conf_store.h"
#include "vela_mc/eeprom.h"
#include "vela_mc/vela_mc.h"

namespace vela {
namespace {

constexpr std::byte kTextPacketId{21};
constexpr std::uint16_t kSimulatedUsbExtra = 0x200;

std::function<void()> main_or_firmware(const std::function<void()>& main_function) {
  if (main_function) return main_function;
  return [] { vela_mc_main(); };
}

vela_mc_conf_t model_configuration(VelaModel model, std::string_view name) {
  vela_mc_conf_t configuration;
  set_defaults(configuration, model, name);
  return configuration;
}

// The record's name text: up to 32 characters, zero-terminated when shorter.
std::string_view configured_name(const vela_mc_conf_t& configuration) {
  const std::array<char, 32>& name = configuration.vela_name;
  return {name.data(), static_cast<std::size_t>(std::find(name.begin(), name.end(), '\0') - name.begin())};
}

motor_hw_params_t model_hardware(VelaModel model) {
  motor_hw_params_t hardware;
  set_defaults(hardware, model);
  return hardware;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------

MCSimulation::MCSimulation(const motor_hw_params_t& hardware, const initial_state_t& initial,
                           const vela_mc_conf_t* configuration, const std::function<void()>& main_function,
                           std::string_view name)
    : CommSimController(main_or_firmware(main_function), name),
      state_samples(kDefaultSampleCapacity),
      sampled_currents(kDefaultSampleCapacity),
      reply_sender(std::make_unique<::mock::ReplySender>()),
      runs_firmware_main(!main_function) {
  if (configuration != nullptr) stored_configuration = std::make_unique<vela_mc_conf_t>(*configuration);
  initial_sim_state.hardware = hardware;
  initial_sim_state.physics = initial;
}

MCSimulation::MCSimulation(std::string_view name) : MCSimulation({}, {}, nullptr, {}, name) {}

MCSimulation::MCSimulation(std::string_view name, const motor_hw_params_t& hardware,
                           const vela_mc_conf_t& configuration)
    : MCSimulation(hardware, {}, &configuration, {}, name) {}

MCSimulation::MCSimulation(std::string_view name, VelaModel model)
    : MCSimulation(name, model_hardware(model), model_configuration(model, "")) {}

MCSimulation::MCSimulation(const std::function<void()>& main_function)
    : MCSimulation({}, {}, nullptr, main_function, "") {}

MCSimulation::MCSimulation(const vela_mc_conf_t& configuration, const std::function<void()>& main_function)
    : MCSimulation({}, {}, &configuration, main_function, configured_name(configuration)) {}

MCSimulation::MCSimulation(const motor_hw_params_t& hardware) : MCSimulation(hardware, {}, nullptr, {}, "vela_mc") {}

MCSimulation::MCSimulation(const vela_mc_conf_t& configuration, const initial_state_t& initial,
                           const std::function<void()>& main_function)
    : MCSimulation({}, initial, &configuration, main_function, configured_name(configuration)) {}

MCSimulation::MCSimulation(const vela_mc_conf_t& configuration, const motor_hw_params_t& hardware,
                           const std::function<void()>& main_function)
    : MCSimulation(hardware, {}, &configuration, main_function, configured_name(configuration)) {}

MCSimulation::MCSimulation(const vela_mc_conf_t& configuration, const motor_hw_params_t& hardware,
                           const initial_state_t& initial, const std::function<void()>& main_function)
    : MCSimulation(hardware, initial, &configuration, main_function, configured_name(configuration)) {}

// The firmware's thread must end before the model, flash and recorders it uses go.
MCSimulation::~MCSimulation() {
  try {
    stop();
  } catch (const std::exception& error) {
    app_utils::BlockIndent(app_utils::make_string(description(), "stopped on an error:", error.what()));
  }
}

// ---- Hooks ------------------------------------------------------------------------------------

// A fresh start needs the firmware's thread gone first: it still reads the motor model.
void MCSimulation::reset() {
  if (is_running()) stop();
  CommSimController::reset();
  clear_flash();
  clear_samples();
  {
    const std::lock_guard lock(sample_mutex);
    latest_state = feed_state_t{};
  }
  motor_model_built = false;
  num_model_steps = 0;
}

std::string MCSimulation::description() const { return "vela_mc: " + get_name(); }

void MCSimulation::sim_thread_local_init_hook() {
  bind_to_this_thread();
  if (!motor_model_built) {
    if (!motor_model) {
      motor_model = std::make_unique<motor_model_t>();
    } else {
      *motor_model = motor_model_t{};
    }
    motor_model->init(initial_sim_state.hardware, initial_sim_state.physics, initial_sim_state.environment);
    given_environment.start(motor_model->env, motor_model->hw.gear_ratio);
    failed_environment.reset();
    held = false;
    resting_until_released = false;
    pending_watchdog_reset = initial_sim_state.had_watchdog_reset;
    motor_model_built = true;
  }
  FlashSimInterface::sim_thread_local_init_hook();
  if (pending_watchdog_reset) {
    watchdog::mock::set_was_triggered();
    pending_watchdog_reset = false;
  }
  write_stored_configuration_to_blank_flash();
  CommSimController::sim_thread_local_init_hook();
  vela_mc = &vela::vela_mc;
  mock::external_environment = &motor_model->env;
  vela::vela_mc.set_reply_sender(*reply_sender);
}

// A device fresh from the factory finds the configuration it was built with; after a reboot
// the flash holds what the firmware stored itself.
void MCSimulation::write_stored_configuration_to_blank_flash() {
  if (!in_uninitialized_flash_state()) return;
  const std::optional<vela_mc_conf_t> stored = get_stored_configuration();
  if (!stored) return;
  if (eeprom::Init(conf_store::configuration_keys) != eeprom::RetCode::Ok) {
    THROW_APP_EXCEPTION("error while initializing eeprom emulator");
  }
  if (eeprom::write_bytes(std::as_bytes(std::span(&*stored, 1)), conf_store::configuration_key,
                          conf_store::configuration_keys, std::chrono::milliseconds{0}) != eeprom::RetCode::Ok) {
    THROW_APP_EXCEPTION("error while writing the configuration into the eeprom emulator");
  }
}

void MCSimulation::sim_thread_local_deinit_hook() {
  vela_mc = nullptr;
  CommSimController::sim_thread_local_deinit_hook();
  mock::external_environment = nullptr;
  // No firmware drives the bridge: the motor coasts.
  if (motor_model) motor_model->duty = {motor_model_state_t::kFloating, motor_model_state_t::kFloating,
                                        motor_model_state_t::kFloating};
}

void MCSimulation::require_startable() const {
  if (!motor_model_built) require_runnable_start(initial_sim_state);
}

void MCSimulation::run_until_init_done() {
  run_while([] { return !vela::init_sequence_done(); });
}

bool MCSimulation::firmware_ready() const { return !runs_firmware_main || vela::init_sequence_done(); }

void MCSimulation::on_reboot_exception(const reboot_exception_t& reset) {
  if (watchdog::had_reset()) pending_watchdog_reset = true;
  CommSimController::on_reboot_exception(reset);
}

// ---- World ------------------------------------------------------------------------------------

namespace {

// Bit for bit: the same value given again, NaN included, changes nothing.
bool same_environment(const env_state_t& a, const env_state_t& b) {
  static_assert(std::is_trivially_copyable_v<env_state_t>);
  return std::memcmp(&a, &b, sizeof(env_state_t)) == 0;
}

}  // namespace

void MCSimulation::take_environment() {
  given_environment.take(motor_model->env);
  // A failure belongs to the environment its step ran with: once that has changed, a later
  // failure is judged afresh, and a model held on it steps again.
  if (!failed_environment || same_environment(*failed_environment, motor_model->env)) return;
  failed_environment.reset();
  if (!held) return;
  held = false;
  // From rest, with the winding where the hold found it: a hold steps nothing, so a hot winding
  // is as hot as before it, whichever member caused it, and cools from there.
  restart_winding_beyond_its_range();
}

// A failed step goes back to where it began, so a held winding lies within its range; one beyond
// it could not be stepped at all. It starts again from the ambient temperature, or from the end
// of the range nearest to an ambient beyond it (where that ambient fails the next step alone).
void MCSimulation::restart_winding_beyond_its_range() {
  using units::temperature::celsius_t;
  constexpr float lowest = motor_model_t::kAbsoluteZeroCelsius;
  constexpr float highest = motor_model_t::kMaxWindingCelsius;
  const celsius_t winding = motor_model->motor_temp;
  if (winding.value() >= lowest && winding.value() <= highest) return;
  const celsius_t start(std::clamp(motor_model->env.ambient_temp.value(), lowest, highest));
  motor_model->motor_temp = start;
  motor_model->motor_temp_b = start;
  app_utils::BlockIndent(app_utils::make_string(description(), "motor model winding at", winding,
                                                "lay beyond its range from", celsius_t(lowest), "to",
                                                celsius_t(highest), "as its hold ended; it starts again from", start));
}

void MCSimulation::update_world(microseconds now, microseconds dt) {
  take_environment();
  // Driven on as it was before the failure, the motor that stopped at once would only take a
  // current spike (an OverCurrent fault) until the firmware has let it go.
  if (resting_until_released && vela_mc.load() != nullptr) {
    keep_latest_state();
    return;
  }
  resting_until_released = false;
  if (held) {
    release_drive_while_held();
    keep_latest_state();
    return;
  }
  std::int64_t n = 1;
  auto step = units::time::microsecond_t(static_cast<float>(dt.count()));
  if (max_model_step.count() > 0 && dt > max_model_step) {
    n = (dt.count() + max_model_step.count() / 2) / max_model_step.count();
    step = units::time::microsecond_t(static_cast<float>(dt.count()) / static_cast<float>(n));
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    const bool from_rest = motor_model->at_rest();
    try {
      motor_model->run_motor_simulation(step);
    } catch (const app_utils::Exception& failure) {
      stop_failed_model(failure, from_rest);
      break;
    }
    num_model_steps.fetch_add(1, std::memory_order_relaxed);
    if (i < n && !sync_sampling_with_isr) take_sample(now + microseconds{dt.count() * i / n});
  }
  keep_latest_state();
}

// As the firmware's virtual motor on a failed step: the device must not end on it. Only this
// path allocates (the message, once per failure).
void MCSimulation::stop_failed_model(const std::exception& failure, bool from_rest) {
  motor_model->rest();
  resting_until_released = true;
  run_soon([this] { let_motor_go(); });
  std::string_view reason = app_utils::stripTrace(failure.what());
  reason.remove_prefix(std::min(reason.size(), reason.find_first_not_of(" \n")));
  // A step that failed from rest, or failed again in an environment that has not changed since
  // a failure, failed on that environment and would fail again with it; one that failed on what
  // the motor did before (a start speed beyond the model, a speed a load left) goes on from rest.
  // The environment is the step's own: only this thread writes the model's copy.
  held = from_rest || failed_environment.has_value();
  failed_environment = motor_model->env;
  if (held) {
    routine_release_told = false;
    app_utils::BlockIndent(app_utils::make_string(
        description(), "motor model held at rest after a failed step, until its environment changes:", reason));
  } else {
    app_utils::BlockIndent(
        app_utils::make_string(description(), "motor model back at rest after a failed step:", reason));
  }
}

// ---- The device ---------------------------------------------------------------------------------

MCSimulation* MCSimulation::get_tls_sim_handle() {
  auto* simulation = dynamic_cast<MCSimulation*>(mock::MCSimulationSeam::get_tls_sim_handle());
  if (simulation == nullptr) THROW_APP_EXCEPTION("instance ptr not initialized");
  return simulation;
}

vela_mc_t* MCSimulation::get_vela_mc() const {
  vela_mc_t* const mc = vela_mc.load();
  if (mc == nullptr) THROW_APP_EXCEPTION("vela_mc is not set - was the simulation started?");
  return mc;
}

ADCAdapter& MCSimulation::get_adc_adapter() const { return get_vela_mc()->adcAdapter(); }

motor_model_t* MCSimulation::get_motor_model() { return motor_model_built ? motor_model.get() : nullptr; }

const env_state_t& MCSimulation::get_env_input() const {
  if (!motor_model_built) THROW_APP_EXCEPTION("motor model is not set - was the simulation started?");
  return given_environment.record();
}

env_state_t MCSimulation::copy_env_input() const {
  std::optional<env_state_t> environment = given_environment.copy();
  if (!environment) THROW_APP_EXCEPTION("motor model is not set - was the simulation started?");
  return *environment;
}

// The model is not read here: a restart on another thread may be building it again.
void MCSimulation::set_env_input(const env_state_t& environment) {
  get_env_input();  // none before the first start or after reset
  given_environment.give(environment);
}

const vela_mc_conf_t* MCSimulation::get_mc_configuration() const {
  if (vela_mc_t* const mc = vela_mc.load()) return &mc->get_configuration();
  const std::lock_guard lock(configuration_mutex);
  return stored_configuration.get();
}

std::optional<vela_mc_conf_t> MCSimulation::get_stored_configuration() const {
  const std::lock_guard lock(configuration_mutex);
  if (!stored_configuration) return std::nullopt;
  return *stored_configuration;
}

std::optional<vela_mc_conf_t> MCSimulation::copy_mc_configuration() const {
  if (vela_mc.load() != nullptr) {
    std::optional<vela_mc_conf_t> running =
        read_on_sim_thread_and_wait<std::optional<vela_mc_conf_t>>(const_cast<MCSimulation&>(*this), [this] {
          vela_mc_t* const mc = vela_mc.load();
          return mc != nullptr ? std::optional<vela_mc_conf_t>(mc->get_configuration()) : std::nullopt;
        });
    if (running) return running;
  }
  return get_stored_configuration();
}

feed_state_t MCSimulation::get_latest_state() const {
  get_vela_mc();  // none before the first start or after reset
  const std::lock_guard lock(sample_mutex);
  return latest_state;
}

void MCSimulation::keep_latest_state() {
  vela_mc_t* const mc = vela_mc.load();
  if (mc == nullptr) return;
  const std::lock_guard lock(sample_mutex);
  latest_state = mc->state;
}

// ---- Links ------------------------------------------------------------------------------------

// Firmware state is read on its own thread; false while no firmware runs.
template <class Read>
bool MCSimulation::read_on_sim_thread(Read read) const {
  if (vela_mc.load() == nullptr) return false;
  return read_on_sim_thread_and_wait<bool>(const_cast<MCSimulation&>(*this), [this, read] {
    vela_mc_t* const mc = vela_mc.load();
    return mc != nullptr && read(*mc);
  });
}

std::string MCSimulation::usb_vid_pid() const {
  static const std::string id = make_serial_id(kVelaUsbVendorId, kSimulatedControllerProductId, kSimulatedUsbExtra);
  return id;
}

bool MCSimulation::has_can() const {
  return read_on_sim_thread([](vela_mc_t& mc) { return mc.canAdapter().is_configured(); });
}

bool MCSimulation::has_usb() const {
  return read_on_sim_thread([](vela_mc_t& mc) { return mc.usbAdapter().is_active(); });
}

bool MCSimulation::has_uart() const {
  return read_on_sim_thread([](vela_mc_t& mc) { return mc.uartAdapter().is_active(); });
}

void MCSimulation::wait_messages_processed() {
  if (!((is_usb_plugged() && has_usb()) || (is_uart_plugged() && has_uart()))) {
    THROW_APP_EXCEPTION("no serial connection found");
  }
  run_while([this] {
    vela_mc_t* const mc = vela_mc.load();
    if (mc == nullptr) return true;  // restarting: its start-up takes the bytes in
    return !(inputs_drained() && mc->usbAdapter().process_done() && mc->uartAdapter().process_done());
  });
}

void MCSimulation::on_firmware_payload(const std::byte* data, std::size_t length) {
  if (length == 0 || data[0] != kTextPacketId) return;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), length - 1);
  app_utils::BlockIndent(app_utils::make_string("onboard log>>", text));
}

}  // namespace vela

// The console's motor words: HFI tracking and plots, resistance, inductance and flux-linkage
// measurements, open-loop drives, the CAN transport and the virtual motor.
#include <cmath>
#include <cstdint>
#include <limits>

#include "mc_console.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/can_hardware.h"
#include "vela_mc/hw_timer.h"
#include "vela_mc/mc_calib.h"

namespace vela {
namespace {

using units::current::ampere_t;
using units::dutycycle_dim::dutycycle_t;
using units::angular_velocity::rpm_t;

// Used when the host gives no count of its own; measure_res_ind offers no such argument and uses
// kResIndSamples as it stands.
constexpr unsigned long kDefaultResistanceSamples = 2000;
constexpr unsigned long kDefaultInductancePulses = 40;
constexpr std::uint64_t kResIndSamples = 2000;
// Grams·cm² per kg·m².
constexpr float kGramCm2PerKgM2 = 10'000'000.0f;

// False for NaN as well as for both infinities, so one call covers what a plain range comparison
// may let through.
bool finite(float value) { return std::isfinite(value); }

// An open-loop speed beyond the float range turns the field by no angle the controller can use.
bool runnable_erpm(float erpm) { return finite(openloop_electrical_speed(rpm_t(erpm)).value()); }

}  // namespace

// While HFI tracking is already the control mode the word does nothing, so new arguments take
// effect only after that mode has been left.
void McConsole::track_hfi() {
  foc_controller_t& foc = mc.foc_instance();
  if (foc.get_control_mode() == ControlMode_wrapper_t::TrackHFI) return;
  // Both arguments are optional: a missing count is passed on as 0 and a missing second word as
  // false.
  unsigned long count = 0;
  if (argc() >= 1) utils::sscanf(arg(1), count);
  const bool set = argc() >= 2 && parsef<int>(2) != 0;
  foc.set_track_hfi(count, set);
}

// An argument is stored as the mode directly. Without one the word toggles: 0 becomes -1 and any
// other value becomes 0, so a mode of 3 goes to 0 first and to -1 on the next call.
void McConsole::plot_hfi() {
  // A reference into the controller, so the assignments below change its live setting and the
  // printed value is the one now in force.
  std::int32_t& setting = mc.foc_instance().hfi_plot_mode;
  if (argc() >= 1) {
    setting = parsef<int>(1);
  } else {
    setting = setting == 0 ? -1 : 0;
  }
  h.printf("plot hfi %d", static_cast<int>(setting));
}

void McConsole::measure_res() {
  if (argc() < 1) {
    h.printf("This command requires one argument.\n");
    return;
  }
  const auto current = parsef<ampere_t>(1);
  // The negated form also refuses NaN. The upper bound is the configured phase current maximum,
  // and a request above it is rejected rather than reduced.
  if (!(current.value() > 0.0f && current <= mc.conf.phase_current_max)) {
    h.printf("Invalid current argument\n");
    return;
  }
  unsigned long samples = kDefaultResistanceSamples;
  if (argc() >= 2) utils::sscanf(arg(2), samples);
  mc.foc_instance().measure_resistance(current, samples);
}

void McConsole::measure_ind() {
  if (argc() < 1) {
    h.printf("This command requires one argument.\n");
    return;
  }
  const auto duty = parsef<dutycycle_t>(1);
  // Both ends are excluded, so 0 and 0.9 are themselves refused, and so is NaN.
  if (!(duty.value() > 0.0f && duty.value() < 0.9f)) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  const unsigned long pulses = argc() >= 2 ? parsef<unsigned long>(2) : kDefaultInductancePulses;
  // Filled in through the pointers passed below: the current that goes with the result, and the
  // Lq-Ld difference.
  ampere_t current(0.0f);
  units::inductance::microhenry_t difference(0.0f);
  const units::inductance::microhenry_t inductance =
      mc.foc_instance().measure_inductance(duty, pulses, &current, &difference);
  h.printf("Inductance: %.2f uH, lq_ld_diff: %.2f uH (%.2f A)\n", static_cast<double>(inductance.value()),
           static_cast<double>(difference.value()), static_cast<double>(current.value()));
}

void McConsole::measure_res_ind() {
  // The results start as NaN, so a value that was not measured cannot pass for a real one; the
  // failure branch returns before any of them is printed.
  constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
  units::impedance::ohm_t resistance(kUnknown);
  units::inductance::microhenry_t inductance(kUnknown);
  units::inductance::microhenry_t difference(kUnknown);
  const bool measured = mc.foc_instance().measure_res_ind(resistance, inductance, &difference, kResIndSamples);
  if (!measured) {
    h.printf("Measurement failed\n");
    return;
  }
  h.printf("Resistance: %.6f ohm", static_cast<double>(resistance.value()));
  h.printf("Inductance: %.2f uH (Lq-Ld: %.2f uH)\n", static_cast<double>(inductance.value()),
           static_cast<double>(difference.value()));
}

void McConsole::measure_flux_linkage() {
  // The count must match exactly, so an extra word is refused instead of being ignored.
  if (argc() != 1) {
    h.printf("This command requires one argument.\n");
    return;
  }
  const float duty = parsef<float>(1);
  // The comparison already refuses NaN; the finite test adds positive infinity.
  if (!(duty > 0.0f && finite(duty))) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  const units::magnetic_flux::milliweber_t linkage = mc_calib::measure_flux_linkage(duty);
  h.printf("Flux linkage: %.4f mWb\n", static_cast<double>(linkage.value()));
}

// The arguments are, in order, current, duty, acceleration in erpm/s, resistance in milliohms and
// inductance in microhenries. All five are required, as none has a default.
void McConsole::measure_flux_linkage_openloop() {
  if (argc() != 5) {
    h.printf("This command requires five arguments: curr, duty, erpm/s, R, L.\n");
    return;
  }
  const auto current = parsef<ampere_t>(1);
  const float duty = parsef<float>(2);
  const float acceleration = parsef<float>(3);
  const float milliohms = parsef<float>(4);
  const float microhenries = parsef<float>(5);
  // Each number goes into the spin-up and the linkage sums: none may be beyond the float range.
  if (!(current.value() > 0.0f && current <= mc.conf.phase_current_max && acceleration > 0.0f && duty > 0.02f &&
        milliohms >= 0.0f && microhenries >= 0.0f && finite(duty) && finite(acceleration) &&
        finite(milliohms) && finite(microhenries))) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  h.print("Measuring flux linkage...");
  units::magnetic_flux::milliweber_t linkage(0.0f);
  units::magnetic_flux::milliweber_t undriven(0.0f);
  std::uint64_t undriven_samples = 0;
  // Only the resistance is rescaled: an argument of 15 milliohms is passed as 0.015 ohm, while the
  // inductance is already in microhenries.
  const bool measured = mc_calib::measure_flux_linkage_openloop(
      current, duty, acceleration, units::impedance::ohm_t(milliohms / 1000.0f),
      units::inductance::microhenry_t(microhenries), linkage, undriven, undriven_samples);
  if (measured) {
    h.printf(
        "Flux linkage            : %.7f mWb\nFlux Linkage (undriven) : %.7f mWb\nUndriven samples        : %d\n",
        static_cast<double>(linkage.value()), static_cast<double>(undriven.value()),
        static_cast<int>(undriven_samples));
  } else {
    h.printf("Detection failed\n");
  }
}

// Negative values pass the checks for both current and speed. The speed is tested after its
// conversion to an electrical speed, because a finite argument can still leave the float range
// there.
void McConsole::openloop() {
  if (argc() != 2) {
    h.printf("This command requires two arguments.\n");
    return;
  }
  const float current = parsef<float>(1);
  const float erpm = parsef<float>(2);
  if (!finite(current) || !runnable_erpm(erpm)) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  mc.foc_instance().set_openloop(ampere_t(current), rpm_t(erpm));
}

// Same shape as openloop, with a duty cycle in place of the current and the same speed test.
void McConsole::openloop_duty() {
  if (argc() != 2) {
    h.printf("This command requires two arguments.\n");
    return;
  }
  const float duty = parsef<float>(1);
  const float erpm = parsef<float>(2);
  if (!finite(duty) || !runnable_erpm(erpm)) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  mc.foc_instance().set_openloop_duty(dutycycle_t(duty), rpm_t(erpm));
}

void McConsole::rotor_lock_openloop() {
  if (argc() != 3) {
    h.printf("This command requires two arguments.\n");
    return;
  }
  const float current = parsef<float>(1);
  const float angle = parsef<float>(2);
  if (!finite(current) || !finite(angle)) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  // A current over the configured maximum is lowered to it, unlike in measure_res, which refuses:
  // 80 A against a maximum of 60 A drives 60 A.
  const ampere_t limited = std::min(ampere_t(current), mc.conf.phase_current_max);
  const units::angle::degree_t normalized = ::utils::normalized_angle(units::angle::degree_t(angle));
  foc_controller_t& foc = mc.foc_instance();
  // Tracking is requested before the phase is set, so the open-loop phase is the last request the
  // controller gets.
  if (parsef<int>(3) != 0) foc.set_track_hfi(0, false);
  foc.set_openloop_phase(limited, normalized);
}

void McConsole::print_can_initialized() {
  h.print(mc.canAdapter().is_configured() ? "CAN periph initialized" : "/!\\ CAN periph NOT initialized!");
}

void McConsole::can_init() {
  // An absent id becomes -1, which the range test below refuses along with ids that are out of
  // range.
  const int id = argc() >= 1 ? parsef<int>(1) : -1;
  // A node id is one byte; anything else would address another node, and the broadcast id
  // every node.
  if (!(id >= 0 && id < CANAdapter::kBroadcastId)) {
    h.print("missing controller_id arg");
    return;
  }
  // The range test makes this narrowing lossless. The second argument turns on automatic
  // retransmission, the setting can_autoretransmission_mode flips.
  mc.canAdapter().init(static_cast<std::uint8_t>(id), true);
  print_can_initialized();
}

// Sends one test frame, but only once the adapter is configured; otherwise the host gets the
// warning instead.
void McConsole::can_basic_frame() {
  if (mc.canAdapter().is_configured()) {
    ::comm::can::transmit_basic_frame();
  } else {
    h.print("/!\\ CAN periph NOT initialized!");
  }
}

// The mode is changed by initialising the adapter again with the opposite of its present setting.
void McConsole::can_autoretransmission_mode() {
  CANAdapter& can = mc.canAdapter();
  can.init(1, !can.autoretry_on_error());
  print_can_initialized();
  // Read back from the adapter after the init, so the host sees the mode in force and not merely
  // the one requested.
  h.printf("autoretransmission mode is : %d", can.autoretry_on_error() ? 1 : 0);
}

// Each missing argument keeps the model's present value, so "activate_motor_model 0.1" changes
// only the load. The inertia argument is in kg m² and is stored in g cm²: 0.00001 becomes 100.
void McConsole::activate_motor_model() {
  motor_model_t& model = mc.motor_model();
  env_state_t& env = model.env;
  const float load = argc() >= 1 ? parsef<float>(1) : env.external_load.value();
  const float inertia = argc() >= 2 ? parsef<float>(2) * kGramCm2PerKgM2 : env.inertia.value();
  const float supply = argc() >= 3 ? parsef<float>(3) : env.v_supply.value();
  // The motor equations divide by the inertia: an environment they cannot run is refused. So
  // is a load that the model's first step from rest, one PWM period long, already turns into a
  // speed beyond the float range: at 30 kHz from about 1.02e37 N m on, where load times period
  // leaves it, and from less for an inertia below about 95 g cm2.
  if (!(finite(load) && finite(inertia) && inertia > 0.0f && finite(supply) && supply >= 0.0f &&
        finite(motor_model_t::speed_change(units::torque::newton_meter_t(load), hw::timer::get_pwm_period(),
                                           model.hw.gear_ratio, units::mechanics::gram_cm2_t(inertia))
                   .value()))) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  // Nothing is written until all three values have passed, so a refused command leaves the model's
  // environment as it was.
  env.external_load = units::torque::newton_meter_t(load);
  env.inertia = units::mechanics::gram_cm2_t(inertia);
  env.v_supply = units::voltage::volt_t(supply);
  // Surplus words are only reported; the first three have been taken and the connection goes
  // ahead.
  if (argc() > 3) h.print("expects at most 3 arguments");
  // The model's rotor starts at the controller's present phase. motor_model_connect returns at
  // once when the model is already connected, so repeating the command changes the load, inertia,
  // supply and phase of the running model.
  model.set_phase(units::angle::radian_t(mc.foc_instance().get_phase()));
  mc.motor_model_connect();
  h.print("virtual motor connected");
}

// The disconnect releases the motor and runs the application's init again without reloading the
// stored configuration and with the phase offsets kept, so the message comes after that restart.
void McConsole::deactivate_motor_model() {
  mc.motor_model_disconnect();
  h.printf("virtual motor disconnected\n");
}

}  // namespace vela

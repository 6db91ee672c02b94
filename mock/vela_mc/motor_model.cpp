// The simulated motor's step: the averaged power stage with its sub-steps, the d-q electrical
// equations, the rotor mechanics, the phase values and the thermal model. Every equation
// computes in the units the model's parameters are given in (mOhm, uH, mWb, us, g cm2).
#include "mock/vela_mc/motor_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "app_utils/exception.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/space_vector_modulation.h"

namespace vela {
namespace {

using units::angle::degree_t;
using units::angle::radian_t;
using units::angular_velocity::radian_per_second_t;
using units::angular_velocity::rpm_t;
using units::current::ampere_t;
using units::power::watt_t;
using units::temperature::celsius_t;
using units::time::microsecond_t;
using units::torque::newton_meter_t;
using units::voltage::volt_t;

constexpr float kPi = utils::kPi;
// 1 N m us / (g cm2) = 10 rad/s = 300/pi rpm: torque times time over inertia as speed.
constexpr float kRpmPerTorqueTime = 300.0f / kPi;
// Rotor speed below which stiction may hold the rotor.
constexpr float kStictionSpeedRpm = 0.01f;
constexpr float kSqrt3Half = 0.8660254f;
// Relative growth of the currents that one interval of lossless windings at speed may add
// (explicit steps cannot decay there): at a millionth per interval they double only after
// about 700,000 intervals, 23 s at 30 kHz.
constexpr double kLosslessGrowth = 1e-6;
// The part of the thermal time constant up to which a step of the temperature is explicit: below
// it the explicit step is within 0.5 % of the exact one. Compared without a division, which the
// step would pay every interval.
constexpr float kExplicitThermalDecay = 0.01f;
// The same for the rotor's speed against its friction: up to a decay of 1 % of the speed the step
// is explicit, as every interval of a driven bridge is; a longer one (a coasting rotor while the
// firmware is down) approaches the speed where the torque and the friction balance instead of
// overshooting it.
constexpr float kExplicitFrictionDecay = 0.01f;

bool is_floating(float duty) { return std::isnan(duty); }

// Whether n sub-steps, already more than kMaxSpeedSubsteps, are more than the speed may ask of an
// interval of dt (motor_model_t::speed_substeps): always for one of up to kReachInterval, as every
// interval of a driven bridge is, which so pays for this comparison alone.
bool exceeds_speed_substeps(microsecond_t dt, double n) {
  return dt.value() <= motor_model_t::kReachInterval || n > motor_model_t::speed_substeps(dt);
}

// Step bounds of the explicit Euler step of the d-q currents (SI units, seconds). Without
// input the currents obey x' = A x with A = [[-a, w Lq/Ld], [-w Ld/Lq, -b]], a = R/Ld,
// b = R/Lq and w the electrical speed: trace -2s with s = (a + b)/2, determinant a b + w^2. A
// step of length h multiplies an eigenvector by 1 + h lambda.
//
// The longest step that still decays: for a complex pair |1 + h lambda|^2 =
// 1 - 2 h s + h^2 (a b + w^2) < 1 for h < 2 s / (a b + w^2); a real pair lambda = -s +- q
// needs h < 2 / (s + q). At standstill this is twice the shortest electrical time constant;
// at speed it falls with w^2: a single 30 kHz step of a 63 mOhm, 183 uH motor diverges above
// about 4,500 rad/s.
double euler_stability_limit(double r, double ld, double lq, double w) {
  const double a = r / ld;
  const double b = r / lq;
  const double s = 0.5 * (a + b);
  const double half_gap = 0.5 * (a - b);
  const double q2 = half_gap * half_gap - w * w;
  if (q2 < 0.0) return 2.0 * s / (a * b + w * w);
  return 2.0 / (s + std::sqrt(q2));
}

// A step that damps the currents at least half as fast as the motor: with m = max(a, b), which
// is at least a b / s, and h <= s / (s m + w^2), a complex pair keeps |1 + h lambda|^2 <=
// 1 - h s, and a real pair, which lies in [-m, -min(a, b)], keeps 1 + h lambda in [0, 1).
double well_damped_step(double r, double ld, double lq, double w) {
  const double a = r / ld;
  const double b = r / lq;
  const double s = 0.5 * (a + b);
  const double m = std::max(a, b);
  return s / (s * m + w * w);
}

// U, V, W from stationary-frame components (amplitude-invariant inverse Clarke transform).
template <class T>
std::array<T, 3> phases_from_alpha_beta(T alpha, T beta) {
  const float a = alpha.value();
  const float b = beta.value();
  return {T(a), T(kSqrt3Half * b - 0.5f * a), T(-0.5f * a - kSqrt3Half * b)};
}

// Resistance may be 0 (lossless windings): it is never a divisor. Negative or NaN values
// would make the currents grow without end.
template <class T>
void require_not_negative(const char* name, T value) {
  if (!(value.value() >= 0.0f)) {
    THROW_APP_EXCEPTION("motor model parameter", name, "must be 0 or above, not", value);
  }
}

template <class T>
void require_positive(const char* name, T value) {
  if (!(value.value() > 0.0f)) {
    THROW_APP_EXCEPTION("motor model parameter", name, "must be above 0, not", value);
  }
}

}  // namespace

void compensated_angle_sum_t::add(radian_t& sum, radian_t term) {
  const float y = term.value() - compensation.value();
  const float t = sum.value() + y;
  compensation = radian_t((t - sum.value()) - y);
  sum = radian_t(t);
}

void motor_model_t::init(const motor_hw_params_t& hardware, const initial_state_t& initial,
                         const env_state_t& environment) {
  hw = hardware;
  env = environment;
  env.inertia = std::max(env.inertia, hw.inertia);
  v_bus = env.v_supply;
  set_motor_position(initial.init_pos);
  set_motor_speed(initial.init_speed);
  motor_temp = initial.init_temp;
  motor_temp_b = initial.init_temp;
}

void motor_model_t::run_motor_simulation(microsecond_t dt, bool counting_down) {
  if (!(dt.value() >= 0.0f)) {
    THROW_APP_EXCEPTION("motor model interval must not be negative, not", dt);
  }
  if (!std::isfinite(dt.value())) {
    THROW_APP_EXCEPTION("motor model interval must be finite, not", dt);
  }
  check_parameters();
  check_drive_inputs();
  const step_start_t start = step_start();
  try {
    step(dt, counting_down);
  } catch (const app_utils::Exception&) {
    return_to(start);
    throw;
  }
}

void motor_model_t::step(microsecond_t dt, bool counting_down) {
  const radian_per_second_t speed_before = e_speed;
  // The phase arrays are kept in drive order between steps and in motor order within one;
  // switching cycles integrate the phase currents themselves, so they must get them back in
  // the motor's order.
  if (!hw.direct_rotation) exchange_v_and_w();
  bemf = volt_t(e_speed.value() * hw.flux_linkage.value() / 1000.0f);
  const std::array<float, 3> d = motor_order_duty();
  if (std::any_of(d.begin(), d.end(), is_floating)) {
    coast(dt);
  } else if (averaged) {
    run_averaged(dt, counting_down, d[0], d[1], d[2]);
  } else {
    // The supply may change between cycles; the switching states apply the present one.
    v_bus = env.v_supply;
    run_3_phase_pwm_cycle(dt, counting_down, d[0], d[1], d[2]);
    // Keeps the angle small, so that its float keeps the resolution of a step.
    utils::normalize_angle(e_angle);
  }
  run_thermal(dt);
  if (!hw.direct_rotation) exchange_v_and_w();
  check_state(dt);
  check_speed_followed(dt, speed_before);
}

motor_model_t::step_start_t motor_model_t::step_start() const {
  return {e_angle, rotor_angle, rotor_angle_sum.compensation, motor_temp, motor_temp_b};
}

void motor_model_t::return_to(const step_start_t& start) {
  e_angle = start.e_angle;
  utils::fast_sincos_better(e_angle, e_sincos);
  rotor_angle = start.rotor_angle;
  rotor_angle_sum.compensation = start.rotor_angle_compensation;
  motor_temp = start.motor_temp;
  motor_temp_b = start.motor_temp_b;
}

// The explicit steps of the switching cycle, the mechanics and the thermal model are not
// sub-stepped: parameters far stiffer than the interval (microhenries with a switching cycle,
// a thermal capacity of millijoules per degree, a tiny inertia) make them diverge. Stopping
// there keeps an overflowing or NaN state from reaching the sensors and the firmware. A winding
// hotter than copper melts, or colder than absolute zero, is no state the model can go on from
// either: the ambient temperature or the losses that drove it there are beyond the model.
void motor_model_t::check_state(microsecond_t dt) const {
  const float state[] = {id.value(),          iq.value(),          e_angle.value(),
                         e_speed.value(),     rotor_angle.value(), rotor_speed.value(),
                         motor_temp.value(),  i_phase[0].value(),  i_phase[1].value(),
                         i_phase[2].value()};
  const bool finite = std::all_of(std::begin(state), std::end(state), [](float x) { return std::isfinite(x); });
  const bool winding = motor_temp.value() >= kAbsoluteZeroCelsius && motor_temp.value() <= kMaxWindingCelsius;
  if (finite && winding) [[likely]] {
    return;
  }
  if (!finite) {
    THROW_APP_EXCEPTION("motor model state is no longer finite after an interval of", dt,
                        "(id", id, "iq", iq, "rotor speed", rotor_speed, "motor temperature",
                        motor_temp, "): its parameters are too stiff for the interval");
  }
  THROW_APP_EXCEPTION("motor model winding temperature left the range from", celsius_t(kAbsoluteZeroCelsius),
                      "to", celsius_t(kMaxWindingCelsius), "in an interval of", dt, ": it reached", motor_temp,
                      "with an ambient temperature of", env.ambient_temp, "and a copper loss of", p_loss);
}

// A step that drives the rotor faster than a driven interval as long can follow fails there,
// in either stage, while the torque that drove it still acts. Otherwise a coasting rotor, which
// needs no sub-steps, runs on at that speed and to an angle no float step moves any more, and
// the first driven step fails only later, when the torque may long be gone. A speed that the
// step only keeps or lowers (a start speed coasting down) is left to the next driven step.
void motor_model_t::check_speed_followed(microsecond_t dt, radian_per_second_t speed_before) const {
  if (!(std::fabs(e_speed.value()) > std::fabs(speed_before.value()))) return;
  // Within kMaxSpeedSubsteps, which every interval may take, whatever dt; only beyond them is the
  // allowance of a longer interval worked out.
  const double stable = stable_substeps(dt, 1.0);
  if (stable <= kMaxSpeedSubsteps) return;
  const double exact = exact_substeps(dt);
  if (exact <= kMaxSpeedSubsteps) return;
  const double allowed = speed_substeps(dt);
  if (stable <= allowed || exact <= allowed) return;
  THROW_APP_EXCEPTION("motor model electrical speed rose from", speed_before, "to", e_speed,
                      "in an interval of", dt, ", beyond the", static_cast<std::int64_t>(allowed),
                      "sub-steps a driven interval as long may take: the torque on the rotor is "
                      "too large for the model");
}

void motor_model_t::check_parameters() const {
  if (!(std::fabs(hw.gear_ratio) > 0.0f)) {
    THROW_APP_EXCEPTION("motor model parameter gear_ratio must be a number other than 0, not",
                        hw.gear_ratio);
  }
  if (hw.pole_pairs < 1) {
    THROW_APP_EXCEPTION("motor model parameter pole_pairs must be 1 or more, not", hw.pole_pairs);
  }
  require_not_negative("res", hw.res);
  require_positive("ld", hw.ld);
  require_positive("lq", hw.lq);
  // Saturation must leave a positive d-axis inductance for either sign of id.
  if (!(std::fabs(hw.mag_sat_frac) < 1.0f)) {
    THROW_APP_EXCEPTION("motor model parameter mag_sat_frac must lie between -1 and 1, not",
                        hw.mag_sat_frac);
  }
  require_positive("thermal_capacity", hw.thermal_capacity);
  require_positive("environment inertia", env.inertia);
}

// NaN is the floating phase; an infinite duty (a compare value over a zero timer top) has no
// meaning and would only show up later as a diverged state.
void motor_model_t::check_drive_inputs() const {
  constexpr const char* kPhaseNames[] = {"U", "V", "W"};
  for (std::size_t k = 0; k < duty.size(); ++k) {
    if (std::isinf(duty[k])) {
      THROW_APP_EXCEPTION("motor model drive input of phase", kPhaseNames[k],
                          "must be a duty cycle or NaN, not", duty[k]);
    }
  }
}

std::array<float, 3> motor_model_t::motor_order_duty() const {
  if (hw.direct_rotation) return duty;
  return {duty[0], duty[2], duty[1]};
}

void motor_model_t::exchange_v_and_w() {
  std::swap(i_phase[1], i_phase[2]);
  std::swap(v_phase[1], v_phase[2]);
  std::swap(v_phase_sensed[1], v_phase_sensed[2]);
}

// Open windings: no current, no torque; the rotor coasts and the phase nodes show the
// back-EMF. The bridge applies nothing, which the next driven step counts its change from.
void motor_model_t::coast(microsecond_t dt) {
  v_applied_alpha = volt_t(0.0f);
  v_applied_beta = volt_t(0.0f);
  step_dt = dt;
  i_phase.fill(ampere_t(0.0f));
  id = ampere_t(0.0f);
  iq = ampere_t(0.0f);
  vd = volt_t(0.0f);
  vq = bemf;
  run_mechanics(dt);
  calc_phase_values_from_dq();
  // The open windings' star point floats: the low-side body diodes hold the lowest terminal at
  // ground, so the nodes carry the back-EMF lifted by that much rather than going below ground,
  // where the ADC would clip them.
  const volt_t lowest = std::min({v_phase[0], v_phase[1], v_phase[2]});
  for (std::size_t k = 0; k < v_phase.size(); ++k) v_phase_sensed[k] = v_phase[k] - lowest;
}

void motor_model_t::run_averaged(microsecond_t dt, bool counting_down, float a, float b,
                                 float c) {
  unsigned sector = 0;
  space_vector_demodulation(a, b, c, sector, duty_alpha, duty_beta);
  const volt_t previous_alpha = v_applied_alpha;
  const volt_t previous_beta = v_applied_beta;
  v_applied_alpha = volt_t(duty_alpha / 1.5f * v_bus.value());
  v_applied_beta = volt_t(duty_beta / 1.5f * v_bus.value());

  const substeps_t n = substep_count(dt, v_applied_alpha - previous_alpha, v_applied_beta - previous_beta);
  step_dt = dt / n.count;
  for (int i = 0; i < n.count; ++i) {
    if (n.exact) {
      run_electrical_dq_exact(step_dt);
    } else {
      run_electrical_dq(step_dt);
    }
    run_mechanics(step_dt);
  }
  calc_phase_values_from_dq();
  v_phase_sensed.fill(counting_down ? volt_t(0.0f) : v_bus);
}

// The configured rule first: a fixed count, or one sub-step plus (1 - substep_factor) per
// whole volt the applied voltage changed; then as many more as the explicit step's stability
// asks, up to speed_substeps. Beyond, exact steps need only resolve the rotor's turn.
motor_model_t::substeps_t motor_model_t::substep_count(microsecond_t dt, volt_t delta_alpha,
                                                       volt_t delta_beta) const {
  double n = 0.0;
  if (substep_factor >= 1) {
    n = substep_factor;
  } else {
    const double whole_volts = std::max(std::floor(std::fabs(double{delta_alpha.value()})),
                                        std::floor(std::fabs(double{delta_beta.value()})));
    n = whole_volts * (1.0 - substep_factor) + 1.0;
  }
  const double asked = n;
  n = stable_substeps(dt, n);
  const auto check_count = [&] {
    if (!(n <= kMaxSubsteps)) {
      THROW_APP_EXCEPTION("motor model interval of", dt, "at an electrical speed of", e_speed,
                          "and a change of applied voltage of", delta_alpha, "and", delta_beta,
                          "needs more than", kMaxSubsteps, "sub-steps");
    }
  };
  // Explicit steps, as many as the rule and the speed ask, while the speed's are within its
  // allowance: kMaxSpeedSubsteps tells for every interval of the driven path.
  if (!(n > asked && n > kMaxSpeedSubsteps && exceeds_speed_substeps(dt, n))) {
    check_count();
    return {static_cast<int>(n), false};
  }
  n = std::max(asked, exact_substeps(dt));
  check_count();
  // Only a speed beyond what the model follows asks for more than both the configured rule and
  // speed_substeps even of exact steps: a start speed that no step raised, coasting into a driven
  // interval.
  if (n > asked && n > kMaxSpeedSubsteps && exceeds_speed_substeps(dt, n)) {
    THROW_APP_EXCEPTION("motor model interval of", dt, "at an electrical speed of", e_speed, "needs more than",
                        static_cast<std::int64_t>(speed_substeps(dt)), "sub-steps for its speed");
  }
  return {static_cast<int>(n), true};
}

double motor_model_t::speed_substeps(microsecond_t dt) {
  if (dt.value() <= kReachInterval) return kMaxSpeedSubsteps;
  return std::floor(kMaxSpeedSubsteps * (dt.value() / kReachInterval));
}

double motor_model_t::exact_substeps(microsecond_t dt) const {
  return std::max(1.0, std::ceil(std::fabs(double{e_speed.value()}) * dt.value() * 1e-6 / kExactSubstepAngle));
}

// n sub-steps stay wherever their explicit step of the currents is stable at the present
// electrical speed; where they are not, enough to damp the currents well.
double motor_model_t::stable_substeps(microsecond_t dt, double n) const {
  const double seconds = dt.value() * 1e-6;
  const double r = hw.res.value() * 1e-3;
  const double lq = hw.lq.value() * 1e-6;
  const double w = e_speed.value();
  const double present_ld = calc_effective_ld().value() * 1e-6;
  if (!(seconds / n < euler_stability_limit(r, present_ld, lq, w))) {
    // id may change sign within the interval: the lower of the two d-inductances.
    const double lowest_ld = hw.ld.value() * 1e-6 * (1.0 - std::fabs(double{hw.mag_sat_frac}));
    const double step = well_damped_step(r, lowest_ld, lq, w);
    // Lossless windings at speed: no step decays, and each of length h scales the currents
    // by sqrt(1 + (w h)^2), so n of them by about exp((w dt)^2 / 2n). Enough sub-steps keep
    // that growth below kLosslessGrowth per interval.
    const double needed = step > 0.0 ? std::ceil(seconds / step)
                                     : std::ceil(w * seconds * w * seconds / (2.0 * kLosslessGrowth));
    if (!(needed <= n)) n = needed;
  }
  return n;
}

void motor_model_t::run_electrical_dq(microsecond_t h) {
  const float c = e_sincos.real();
  const float s = e_sincos.imag();
  vd = volt_t(v_applied_alpha.value() * c + v_applied_beta.value() * s);
  vq = volt_t(v_applied_beta.value() * c - v_applied_alpha.value() * s);

  const float w = e_speed.value();
  const float ld = calc_effective_ld().value();
  const float r = hw.res.value();
  const float lq = hw.lq.value();
  const float psi = hw.flux_linkage.value();
  const float i_d = id.value();
  const float i_q = iq.value();
  const float hv = h.value();
  const float did = (vd.value() * 1e6f + w * lq * i_q - r * i_d * 1000.0f) * hv / ld / 1e6f;
  const float diq = (vq.value() - w * psi / 1000.0f - w * ld * i_d / 1e6f - r * i_q / 1000.0f) *
                    hv / lq;
  id += ampere_t(did);
  iq += ampere_t(diq);
}

// Semi-implicit Euler: the angles advance with the speed before its update.
void motor_model_t::run_mechanics(microsecond_t h) {
  const float ld = calc_effective_ld().value();
  const float lq = hw.lq.value();
  const float pole_pairs = static_cast<float>(hw.pole_pairs);
  const float te =
      1.5f * pole_pairs * (hw.flux_linkage.value() * 1000.0f + (ld - lq) * id.value()) *
      iq.value() / 1e6f;
  torque = newton_meter_t(te);

  // Torque on the output shaft; the brake takes away up to its torque, never reversing it.
  float t = hw.gear_ratio * te + env.external_load.value();
  const float brake = env.brake_torque.value();
  if (t > 0.0f) {
    t = t > brake ? t - brake : 0.0f;
  } else if (t < 0.0f) {
    t = -t > brake ? t + brake : 0.0f;
  }

  const float hv = h.value();
  rotor_angle_sum.add(rotor_angle, radian_t(rotor_speed.value() * hv * kPi / 3e7f));
  e_angle = radian_t(e_angle.value() + e_speed.value() * hv / 1e6f);
  utils::fast_sincos_better(e_angle, e_sincos);

  if (std::fabs(t) <= env.stiction_torque.value() &&
      std::fabs(rotor_speed.value()) <= kStictionSpeedRpm) {
    rotor_speed = rpm_t(0.0f);
    e_speed = radian_per_second_t(0.0f);
  } else {
    const float j = env.inertia.value();
    const rpm_t change = speed_change(newton_meter_t(t), h, hw.gear_ratio, env.inertia);
    // decay is the part of the speed the friction takes away over h, to first order: none without
    // friction, judged without the division. In an explicit step a friction below FLT_MIN, which the
    // units' equality takes for none, takes nothing away either.
    const float friction = env.friction.value();
    if (friction == 0.0f) {
      rotor_speed += change;
    } else if (const float decay = friction / j * hv * kRpmPerTorqueTime; decay <= kExplicitFrictionDecay) {
      if (std::fabs(friction) >= FLT_MIN) rotor_speed *= std::exp(-decay);
      rotor_speed += change;
    } else {
      // The exact step for a torque held over h: the change it gives decays with the friction
      // while it builds up.
      const double exact = decay;
      rotor_speed = rpm_t(static_cast<float>(double{rotor_speed.value()} * std::exp(-exact) +
                                             double{change.value()} * -std::expm1(-exact) / exact));
    }
    e_speed = rpm_t(rotor_speed.value() * pole_pairs);
  }

  efficiency = p_mech.value() / p_elec.value();
  // te read back from torque: keeping it in a register across the calls above costs the step more.
  p_mech = watt_t(torque.value() * rotor_speed.value() * kPi / 30.0f);
}

void motor_model_t::calc_phase_values_from_dq() {
  utils::normalize_angle(e_angle);
  const float c = e_sincos.real();
  const float s = e_sincos.imag();
  i_alpha = ampere_t(c * id.value() - s * iq.value());
  i_beta = ampere_t(s * id.value() + c * iq.value());
  v_alpha = volt_t(c * vd.value() - s * vq.value());
  v_beta = volt_t(s * vd.value() + c * vq.value());
  i_phase = phases_from_alpha_beta(i_alpha, i_beta);
  v_phase = phases_from_alpha_beta(v_alpha, v_beta);
  v_bus = env.v_supply;

  // Each phase current with the duty of the bridge leg that drives that phase.
  const std::array<float, 3> d = motor_order_duty();
  float bus = 0.0f;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!is_floating(d[k])) bus += i_phase[k].value() * d[k];
  }
  i_bus = ampere_t(bus);
  v_neutral = (v_phase[0] + v_phase[1] + v_phase[2]) / 3.0f;
  p_elec = watt_t(env.v_supply.value() * bus);
}

// Takes i_phase in the motor's phase order, as it is within a step.
void motor_model_t::run_thermal(microsecond_t h) {
  const std::array<float, 3> d = motor_order_duty();
  float weighted = 0.0f;
  for (std::size_t k = 0; k < 3; ++k) {
    weighted += i_phase[k].value() * i_phase[k].value() * d[k];
  }
  float loss = hw.res.value() * weighted / 1000.0f;
  if (std::isnan(loss)) loss = 0.0f;  // a floating phase
  p_loss = watt_t(loss);

  const float above_ambient = motor_temp.value() - env.ambient_temp.value();
  const float k = hw.heat_transfer.value();
  const float capacity = hw.thermal_capacity.value();
  // The explicit step overshoots the temperature the losses hold once the step is not short
  // against the thermal time constant (its decay k h / capacity, h in us), and diverges beyond
  // twice it; there the exact step approaches that temperature.
  const float rise =
      k * h.value() <= kExplicitThermalDecay * 1e6f * capacity
          ? (loss - k * above_ambient) / capacity * h.value() / 1e6f
          : static_cast<float>((double{loss} / k - above_ambient) * -std::expm1(-double{k} * h.value() / 1e6 / capacity));
  motor_temp = celsius_t(motor_temp.value() + rise);
  motor_temp_b = celsius_t(motor_temp_b.value() + 0.9f * rise);
}

rpm_t motor_model_t::speed_change(newton_meter_t torque, microsecond_t h, float gear_ratio,
                                  units::mechanics::gram_cm2_t inertia) {
  return rpm_t(torque.value() * h.value() / (gear_ratio * inertia.value()) * kRpmPerTorqueTime);
}

void motor_model_t::rest() {
  const auto finite_or = [](auto value, auto otherwise) {
    return std::isfinite(value.value()) ? value : otherwise;
  };
  const radian_t electrical = finite_or(e_angle, radian_t(0.0f));
  const radian_t rotor = finite_or(rotor_angle, radian_t(0.0f));
  const celsius_t temperature = finite_or(motor_temp, env.ambient_temp);
  const celsius_t temperature_b = finite_or(motor_temp_b, env.ambient_temp);
  static_cast<motor_model_state_t&>(*this) = motor_model_state_t{};
  v_applied_alpha = volt_t(0.0f);
  v_applied_beta = volt_t(0.0f);
  rotor_angle_sum = compensated_angle_sum_t{};
  e_angle = utils::normalized_angle(electrical);
  utils::fast_sincos_better(e_angle, e_sincos);
  rotor_angle = rotor;
  motor_temp = temperature;
  motor_temp_b = temperature_b;
  v_bus = env.v_supply;
}

bool motor_model_t::at_rest() const {
  const auto zero = [](auto value) { return value.value() == 0.0f; };
  return zero(rotor_speed) && zero(e_speed) && zero(id) && zero(iq) && std::all_of(i_phase.begin(), i_phase.end(), zero);
}

void motor_model_t::set_motor_position(degree_t angle) {
  rotor_angle = angle;
  rotor_angle_sum.compensation = radian_t(0.0f);
  e_angle = utils::normalized_angle(radian_t(degree_t(
      angle.value() * static_cast<float>(hw.pole_pairs) - hw.encoder_e_offset.value())));
  utils::fast_sincos_better(e_angle, e_sincos);
}

void motor_model_t::set_phase(radian_t e) {
  e_angle = utils::normalized_angle(e);
  utils::fast_sincos_better(e_angle, e_sincos);
  rotor_angle = degree_t((degree_t(e).value() - hw.encoder_e_offset.value()) /
                         static_cast<float>(hw.pole_pairs));
  rotor_angle_sum.compensation = radian_t(0.0f);
}

void motor_model_t::set_motor_speed(rpm_t speed) {
  rotor_speed = speed;
  e_speed = rpm_t(speed.value() * static_cast<float>(hw.pole_pairs));
}

void motor_model_t::set_e_speed(radian_per_second_t speed) {
  e_speed = speed;
  rotor_speed = radian_per_second_t(speed.value() / static_cast<float>(hw.pole_pairs));
}

rpm_t motor_model_t::get_motor_speed() const { return rotor_speed; }

rpm_t motor_model_t::get_output_shaft_speed() const { return rotor_speed / hw.gear_ratio; }

radian_t motor_model_t::get_phase() const { return e_angle; }

rpm_t motor_model_t::get_e_speed() const { return e_speed; }

degree_t motor_model_t::get_motor_pos() const { return rotor_angle; }

degree_t motor_model_t::get_output_shaft_pos() const { return rotor_angle / hw.gear_ratio; }

degree_t motor_model_t::get_absolute_angle() const {
  const float sign = hw.encoder_flipped ? -1.0f : 1.0f;
  return hw.encoder_on_rotor ? degree_t(rotor_angle * sign) : get_output_shaft_pos() * sign;
}

units::inductance::microhenry_t motor_model_t::calc_effective_ld() const {
  const float saturation = id.value() >= 0.0f ? 1.0f - hw.mag_sat_frac : 1.0f + hw.mag_sat_frac;
  return hw.ld * saturation;
}

}  // namespace vela

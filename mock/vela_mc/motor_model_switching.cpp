// The switching-cycle power stage of the simulated motor: each interval is split into the
// bridge's switching states, and each phase current takes one Euler step per state.
#include <cmath>
#include <utility>

#include "app_utils/exception.h"
#include "mock/vela_mc/motor_model.h"

namespace vela {
namespace {

using units::current::ampere_t;
using units::time::microsecond_t;
using units::voltage::volt_t;

// The electrical angle of phase k's winding: 0, 2 pi/3, 4 pi/3.
constexpr float kPhaseAngle[3] = {0.0f, 2.0943952f, 4.1887903f};
constexpr float kInvSqrt3 = 0.57735026f;
// The part of the winding's time constant up to which a phase current's step is explicit; beyond,
// where the explicit step would overshoot and then diverge, it is exact. In the model's units
// (us, mOhm, uH) the decay of a state is t r / (1000 l).
constexpr float kExplicitPhaseDecay = 0.1f;

// A phase current's exact step over one state, from its explicit one: the explicit step goes decay
// of the way to the current the state's voltage holds, the exact one 1 - e^-decay of it.
float exact_phase_step(double explicit_step, double decay) {
  return static_cast<float>(explicit_step * -std::expm1(-decay) / decay);
}

struct leg_t {
  float duty;
  std::size_t phase;
};

// Ascending by duty; equal duties keep their order (U, V, W).
void sort_legs(std::array<leg_t, 3>& legs) {
  for (std::size_t i = 1; i < legs.size(); ++i) {
    for (std::size_t j = i; j > 0 && legs[j].duty < legs[j - 1].duty; --j) {
      std::swap(legs[j], legs[j - 1]);
    }
  }
}

}  // namespace

void motor_model_t::run_3_phase_pwm_cycle(microsecond_t dt, bool counting_down, float a,
                                          float b, float c) {
  std::array<leg_t, 3> s{{{a, 0}, {b, 1}, {c, 2}}};
  sort_legs(s);
  const microsecond_t t0 = dt * s[0].duty;
  const microsecond_t t1 = dt * s[1].duty;
  const microsecond_t t2 = dt * s[2].duty;
  if (counting_down) {
    run_3_phase_sequence(dt - t2, SwitchSequence::all_high, 0, 1, 2);
    run_3_phase_sequence(t2 - t1, SwitchSequence::two_high, s[2].phase, s[1].phase, s[0].phase);
    run_3_phase_sequence(t1 - t0, SwitchSequence::one_high, s[0].phase, s[1].phase, s[2].phase);
    run_3_phase_sequence(t0, SwitchSequence::none_high, 0, 1, 2);
  } else {
    run_3_phase_sequence(t0, SwitchSequence::none_high, 0, 1, 2);
    run_3_phase_sequence(t1 - t0, SwitchSequence::one_high, s[0].phase, s[1].phase, s[2].phase);
    run_3_phase_sequence(t2 - t1, SwitchSequence::two_high, s[2].phase, s[1].phase, s[0].phase);
    run_3_phase_sequence(dt - t2, SwitchSequence::all_high, 0, 1, 2);
  }
}

// The phase currents are counted so that the bridge's applied voltage enters negated; with
// each phase at 0 V for its duty, the two inversions give the averaged mode's direction.
void motor_model_t::run_3_phase_sequence(microsecond_t duration, SwitchSequence n,
                                         std::size_t a, std::size_t b, std::size_t c) {
  if (a > 2 || b > 2 || c > 2 || a == b || b == c || a == c) {
    THROW_APP_EXCEPTION("switching sequence needs the phases 0, 1 and 2 once each, not", a, b,
                        c);
  }
  if (!(duration.value() > 0.0f)) return;

  const float bus = v_bus.value();
  float u = bus / 3.0f;
  switch (n) {
    case SwitchSequence::none_high:
      v_phase_sensed.fill(volt_t(0.0f));
      u = 0.0f;
      break;
    case SwitchSequence::one_high:
      v_phase_sensed[a] = volt_t(bus);
      v_phase_sensed[b] = volt_t(0.0f);
      v_phase_sensed[c] = volt_t(0.0f);
      break;
    case SwitchSequence::two_high:
      v_phase_sensed[a] = volt_t(0.0f);
      v_phase_sensed[b] = volt_t(bus);
      v_phase_sensed[c] = volt_t(bus);
      u = -bus / 3.0f;
      break;
    case SwitchSequence::all_high:
      v_phase_sensed.fill(volt_t(bus));
      u = 0.0f;
      break;
  }
  std::array<float, 3> applied{};
  applied[a] = 2.0f * u;
  applied[b] = -u;
  applied[c] = -u;

  const float l = (hw.ld.value() + hw.lq.value()) / 2.0f;
  const float r = hw.res.value();
  const float t = duration.value();
  const bool explicit_step = t * r <= kExplicitPhaseDecay * 1000.0f * l;
  for (std::size_t k = 0; k < 3; ++k) {
    const float e = -bemf.value() * std::sin(e_angle.value() - kPhaseAngle[k]);
    const float i = i_phase[k].value();
    const float di = explicit_step ? t / l * (-applied[k] - r * i / 1000.0f - e)
                                   : exact_phase_step(double{t} / l * (-applied[k] - double{r} * i / 1000.0 - e),
                                                      double{t} * r / 1000.0 / l);
    v_phase[k] = volt_t(l * di / t + e + r * i / 1000.0f);
    i_phase[k] = ampere_t(i + di);
  }

  const float cos_e = e_sincos.real();
  const float sin_e = e_sincos.imag();
  const float iu = i_phase[0].value();
  const float iv = i_phase[1].value();
  const float iw = i_phase[2].value();
  i_alpha = ampere_t((2.0f * iu - iv - iw) / 3.0f);
  i_beta = ampere_t((iv - iw) * kInvSqrt3);
  id = ampere_t(cos_e * i_alpha.value() + sin_e * i_beta.value());
  iq = ampere_t(cos_e * i_beta.value() - sin_e * i_alpha.value());
  const float vu = v_phase[0].value();
  const float vv = v_phase[1].value();
  const float vw = v_phase[2].value();
  v_alpha = volt_t((2.0f * vu - vv - vw) / 3.0f);
  v_beta = volt_t((vv - vw) * kInvSqrt3);
  vd = volt_t(cos_e * v_alpha.value() + sin_e * v_beta.value());
  vq = volt_t(cos_e * v_beta.value() - sin_e * v_alpha.value());

  run_mechanics(duration);
}

}  // namespace vela

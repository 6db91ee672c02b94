// The exact step of the simulated motor's d-q currents, for speeds and windings at which the
// explicit step would need too many sub-steps to stay stable.
#include <cmath>

#include "mock/vela_mc/motor_model.h"

namespace vela {
namespace {

// Over a step of length h the currents x = (id, iq) obey x' = A x + f with the speed, the
// inductances and the applied voltage of the step's start, A = [[-a, p], [-q, -b]], a = R/Ld,
// b = R/Lq, p = w Lq/Ld, q = w Ld/Lq (p q = w^2). With s = (a + b)/2 and g = (a - b)/2,
// N = A + s I = [[-g, p], [-q, g]] squares to (g^2 - w^2) I, so e^(A t) = e^(-s t) (C(t) I +
// S(t) N) with C and S the cosine and the sine over nu of nu t (or their hyperbolic forms), nu^2
// = |g^2 - w^2|. The step is x(h) = x(0) + Phi (A x(0) + f), Phi = A^-1 (e^(A h) - I) = alpha I
// + beta N; A^-1 = -(N + s I) / det with det = a b + w^2 gives
//   alpha = (s - e^(-s h) (s C + (g^2 - w^2) S)) / det,   beta = (1 - e^(-s h) (C + s S)) / det.
// The exact step is taken only where the explicit one needs many sub-steps, so det h^2 is not
// small there and the differences keep their precision in doubles.
struct step_weights_t {
  double alpha;
  double beta;
};

step_weights_t exact_step_weights(double a, double b, double w, double h) {
  const double s = 0.5 * (a + b);
  const double g = 0.5 * (a - b);
  const double det = a * b + w * w;
  // Lossless windings at standstill: no current changes but by the applied voltage.
  if (!(det > 0.0)) return {h, 0.0};
  const double disc = g * g - w * w;
  const double nu = std::sqrt(std::fabs(disc));
  // e^(-s h) C and e^(-s h) S, without the overflow of a hyperbolic cosine times a vanishing
  // exponential: for a real pair nu < s, so both exponents below are decays.
  double decay_c = 0.0;
  double decay_s = 0.0;
  if (disc < 0.0) {
    const double decay = std::exp(-s * h);
    decay_c = decay * std::cos(nu * h);
    decay_s = decay * std::sin(nu * h) / nu;
  } else {
    const double slow = std::exp(-(s - nu) * h);
    const double fast = std::exp(-(s + nu) * h);
    decay_c = 0.5 * (slow + fast);
    // sinh(nu h) / nu tends to h: below 1e-4 its error is under 1e-9.
    decay_s = nu * h > 1e-4 ? 0.5 * (slow - fast) / nu : h * std::exp(-s * h);
  }
  return {(s - (s * decay_c + disc * decay_s)) / det, (1.0 - (decay_c + s * decay_s)) / det};
}

}  // namespace

void motor_model_t::run_electrical_dq_exact(units::time::microsecond_t h) {
  const float c = e_sincos.real();
  const float s = e_sincos.imag();
  vd = units::voltage::volt_t(v_applied_alpha.value() * c + v_applied_beta.value() * s);
  vq = units::voltage::volt_t(v_applied_beta.value() * c - v_applied_alpha.value() * s);

  // SI units: ohm, henry, weber, seconds.
  const double w = e_speed.value();
  const double ld = double{calc_effective_ld().value()} * 1e-6;
  const double lq = double{hw.lq.value()} * 1e-6;
  const double r = double{hw.res.value()} * 1e-3;
  const double psi = double{hw.flux_linkage.value()} * 1e-3;
  const double i_d = id.value();
  const double i_q = iq.value();
  const double a = r / ld;
  const double b = r / lq;
  const double p = w * lq / ld;
  const double q = w * ld / lq;
  const double g = 0.5 * (a - b);
  // The currents' rate of change at the step's start.
  const double rate_d = -a * i_d + p * i_q + vd.value() / ld;
  const double rate_q = -q * i_d - b * i_q + (vq.value() - w * psi) / lq;
  const step_weights_t weights = exact_step_weights(a, b, w, double{h.value()} * 1e-6);
  const double delta_d = weights.alpha * rate_d + weights.beta * (-g * rate_d + p * rate_q);
  const double delta_q = weights.alpha * rate_q + weights.beta * (-q * rate_d + g * rate_q);
  id = units::current::ampere_t(static_cast<float>(i_d + delta_d));
  iq = units::current::ampere_t(static_cast<float>(i_q + delta_q));
}

}  // namespace vela

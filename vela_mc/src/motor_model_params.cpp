// The motor model's parameters from a controller configuration.
#include "vela_mc/motor_model_params.h"

#include "vela_mc/simulation_records.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

// Copies the motor's electrical values into the model and splits the phase inductance into its q
// and d parts.
void update_motor_model_params(const vela_mc_conf_t& conf, motor_hw_params_t& params) {
  params.pole_pairs = conf.pole_pairs;
  params.res = conf.motor_phase_r;
  params.flux_linkage = conf.motor_flux_linkage;
  const units::inductance::microhenry_t l = conf.motor_phase_l;
  const units::inductance::microhenry_t diff = conf.motor_phase_lq_ld_diff;
  // The mean stays l: 50 uH with a difference of 10 gives lq 55 and ld 45. Zero, negative or NaN
  // differences give equal parts.
  if (diff.value() > 0.0f) {
    params.lq = units::inductance::microhenry_t(l.value() + diff.value() / 2.0f);
    params.ld = units::inductance::microhenry_t(l.value() - diff.value() / 2.0f);
  } else {
    params.lq = l;
    params.ld = l;
  }
}

}  // namespace vela

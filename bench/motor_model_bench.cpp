// Cost of one step of the simulated motor over a 30 kHz PWM period, the interval the device
// simulation steps it by: the averaged power stage at a low speed (one sub-step), at a high
// speed (sub-steps keep the step stable, or exact steps of the currents take over for windings of
// little or no resistance), coasting, and the switching-cycle stage.
#include <benchmark/benchmark.h>

#include "mock/vela_mc/motor_model.h"

namespace {

constexpr units::time::microsecond_t kPwmPeriod{1e6f / 30000.0f};

// The VELA_K_110's FX40 motor, or the VELA_K_330's FX120.
enum class motor_t { fx40, fx120 };

vela::motor_model_t make_model(motor_t motor, float rpm, bool dynamometer) {
  vela::motor_hw_params_t hw;
  if (motor == motor_t::fx40) {
    hw.res = units::impedance::milliohm_t(710.0f);
    hw.ld = units::inductance::microhenry_t(675.0f);
    hw.lq = units::inductance::microhenry_t(825.0f);
    hw.flux_linkage = units::magnetic_flux::milliweber_t(8.204299f);
  } else {
    hw.pole_pairs = 14;
    hw.inertia = units::mechanics::gram_cm2_t(1077.55f);
    hw.res = units::impedance::milliohm_t(63.0f);
    hw.ld = units::inductance::microhenry_t(165.015f);
    hw.lq = units::inductance::microhenry_t(201.685f);
    hw.flux_linkage = units::magnetic_flux::milliweber_t(3.899073f);
  }
  vela::env_state_t env;
  if (dynamometer) {
    // An inertia that keeps the speed where it was set.
    env.inertia = units::mechanics::gram_cm2_t(1e12f);
    env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
  }
  vela::initial_state_t initial;
  initial.init_speed = units::angular_velocity::rpm_t(rpm);
  vela::motor_model_t model;
  model.init(hw, initial, env);
  return model;
}

void run(benchmark::State& state, vela::motor_model_t& model) {
  bool counting_down = false;
  for (auto _ : state) {
    model.run_motor_simulation(kPwmPeriod, counting_down);
    counting_down = !counting_down;
    benchmark::DoNotOptimize(model.i_phase);
  }
  state.SetItemsProcessed(state.iterations());
  // The switching-cycle stage has intervals of its own, not sub-steps.
  if (model.averaged) state.counters["substeps"] = kPwmPeriod.value() / model.step_dt.value();
}

void BM_AveragedLowSpeed(benchmark::State& state) {
  vela::motor_model_t model = make_model(motor_t::fx40, 1000.0f, true);
  model.duty = {0.55f, 0.45f, 0.5f};
  run(state, model);
}
BENCHMARK(BM_AveragedLowSpeed);

// The FX120 at 7,000 rpm (about 10,000 rad/s electrical) with the bridge shorting the
// windings, where a single step would diverge.
void BM_AveragedHighSpeed(benchmark::State& state) {
  vela::motor_model_t model = make_model(motor_t::fx120, 7000.0f, true);
  model.duty = {0.5f, 0.5f, 0.5f};
  run(state, model);
}
BENCHMARK(BM_AveragedHighSpeed);

// The same with windings of 5 mOhm and without resistance, where the explicit step would need
// hundreds or tens of thousands of sub-steps: the currents take exact ones.
void BM_AveragedHighSpeedLowResistance(benchmark::State& state, float milliohms) {
  vela::motor_model_t model = make_model(motor_t::fx120, 7000.0f, true);
  model.hw.res = units::impedance::milliohm_t(milliohms);
  model.duty = {0.5f, 0.5f, 0.5f};
  run(state, model);
}
BENCHMARK_CAPTURE(BM_AveragedHighSpeedLowResistance, 5mOhm, 5.0f);
BENCHMARK_CAPTURE(BM_AveragedHighSpeedLowResistance, Lossless, 0.0f);

void BM_Coasting(benchmark::State& state) {
  vela::motor_model_t model = make_model(motor_t::fx40, 1000.0f, true);
  run(state, model);
}
BENCHMARK(BM_Coasting);

void BM_SwitchingCycles(benchmark::State& state) {
  vela::motor_model_t model = make_model(motor_t::fx40, 1000.0f, true);
  model.averaged = false;
  model.duty = {0.55f, 0.45f, 0.5f};
  run(state, model);
}
BENCHMARK(BM_SwitchingCycles);

}  // namespace

BENCHMARK_MAIN();

// The motor model of the device simulation running on the calling thread, for the mocks that
// drive it or read it.
#pragma once

#include "app_utils/exception.h"
#include "mock/vela_mc/mc_simulation_seam.h"
#include "mock/vela_mc/motor_model.h"

namespace vela::mock {

// Throws app_utils::Exception when the simulation has not built its model yet.
inline motor_model_t& device_motor_model(MCSimulationSeam& simulation) {
  motor_model_t* model = simulation.get_motor_model();
  if (model == nullptr) THROW_APP_EXCEPTION("motor model is not set - was the simulation started?");
  return *model;
}

inline motor_model_t& device_motor_model() {
  return device_motor_model(*MCSimulationSeam::get_tls_sim_handle());
}

}  // namespace vela::mock

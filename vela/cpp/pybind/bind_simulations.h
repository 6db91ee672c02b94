// The simulation classes from Python: SimulationController and the device simulations
// derived from it. Runs and waits release the interpreter lock, so other Python threads go on
// while simulated time passes.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// SimulationController: run control, clock and verbosity of any simulation.
void bind_simulation_controller(pybind11::module_& module);

// VelaGatewaySim with its attached motor-controller simulations.
void bind_gateway_simulation(pybind11::module_& module);

// sampled_fault_entry_t and VelaMCSim. The simulation records must be registered first.
void bind_mc_simulation(pybind11::module_& module);

}  // namespace vela::pybind

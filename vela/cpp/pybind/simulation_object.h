// Simulations handed to Python: as the Python object of their most specific registered class
// (the same object while one is alive), and released without the interpreter lock, since the
// last release stops the simulation and joins its thread.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "interpreter_gate.h"

namespace vela {
class SimulationController;
}

namespace vela::pybind {

// A share of simulation whose last release runs without the interpreter lock.
template <class T>
std::shared_ptr<T> shared_without_gil(std::shared_ptr<T> simulation) {
  T* const raw = simulation.get();
  if (raw == nullptr) {
    return {};
  }
  return std::shared_ptr<T>(raw, [kept = std::move(simulation)](T*) mutable {
    if (PyGILState_Check() == 1) {
      const GilRelease released;
      kept.reset();
    } else {
      kept.reset();
    }
  });
}

// The simulation as VelaMCSim, VelaGatewaySim or SimulationController; None for null.
pybind11::object simulation_object(const std::shared_ptr<SimulationController>& simulation);

}  // namespace vela::pybind

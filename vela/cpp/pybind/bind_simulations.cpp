// SimulationController and VelaMCSim from Python: every method converts, calls one operation of
// the simulation and converts back. Runs, waits and start-ups release the interpreter lock:
// other Python threads (a client's fault callback among them) go on while simulated time
// passes, and a simulation that waits on a transport thread never waits on Python. A record or
// a unit value given to a simulation is copied first (owned_arguments.h).
#include "bind_simulations.h"

#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_utils/pybind_instances.h"
#include "duration_caster.h"
#include "gil_free_holder.h"
#include "interpreter_gate.h"
#include "mock/simulation_controller.h"
#include "mock/vela_gateway/vela_gateway_sim.h"
#include "mock/vela_mc/mc_simulation.h"
#include "owned_arguments.h"
#include "record_binding.h"
#include "simulation_object.h"

namespace vela::pybind {

namespace py = pybind11;
using microseconds = SimulationController::microseconds;

py::object simulation_object(const std::shared_ptr<SimulationController>& simulation) {
  if (!simulation) {
    return py::none();
  }
  // The exact class's own holder, so that pybind11 never reads a base's holder as a derived one.
  if (auto device = std::dynamic_pointer_cast<MCSimulation>(simulation)) {
    return py::cast(shared_without_gil(std::move(device)));
  }
  if (auto gateway = std::dynamic_pointer_cast<VelaGatewaySim>(simulation)) {
    return py::cast(shared_without_gil(std::move(gateway)));
  }
  return py::cast(shared_without_gil(simulation));
}

namespace {

// Seconds as the signed 32-bit microsecond count of the clock's sleep, computed in single
// precision; refused when NaN or beyond the count rather than wrapped.
microseconds sleep_microseconds(float seconds) {
  if (std::isnan(seconds)) {
    throw std::domain_error("a duration cannot be NaN seconds");
  }
  const float count = seconds * 1000000.0f;
  constexpr float limit = 2147483648.0f;  // 2^31, exact in single precision
  if (!(count > -limit && count < limit)) {
    throw std::overflow_error(std::to_string(seconds) + " seconds are out of the range of a simulated sleep");
  }
  return microseconds{static_cast<std::int32_t>(count)};
}

void bind_controller_methods(py::class_<SimulationController, std::shared_ptr<SimulationController>>& cls) {
  cls.def_property_readonly("name", &SimulationController::get_name)
      .def("description", &SimulationController::description, unlocked)
      .def("set_track_real_time", &SimulationController::set_track_real_time)
      .def("is_tracking_real_time", &SimulationController::is_tracking_real_time)
      .def("init", &SimulationController::init, unlocked)
      .def("reset", &SimulationController::reset, unlocked)
      .def("is_running", &SimulationController::is_running)
      .def("is_paused", &SimulationController::is_paused)
      .def("set_verbose", &SimulationController::set_verbose, unlocked)
      .def("get_verbose", &SimulationController::get_verbose)
      .def("simulated_time", &SimulationController::simulated_time)
      .def("real_time", &SimulationController::real_time)
      .def("sim_sleep_for", &SimulationController::sim_sleep_for, unlocked)
      .def("sleep_for", [](SimulationController& simulation, float seconds) {
        const microseconds duration = sleep_microseconds(seconds);
        const GilRelease unlocked_sleep;
        // The checked sleep: the clock's own sleep, meant for a transport's time-outs, returns
        // as if the time had passed when the simulation does not advance.
        simulation.sim_sleep_for(duration);
      });
  cls.def(
         "run_for_time", [](SimulationController& simulation, microseconds duration) { simulation.run(duration); },
         unlocked)
      .def(
          "run_for_steps", [](SimulationController& simulation, std::uint64_t steps) { simulation.run(steps); },
          unlocked)
      .def(
          "wait_time",
          [](SimulationController& simulation, microseconds duration) {
            // One turn: another thread's run between the two would lose its condition.
            const SimulationController::run_turn_t turn(simulation);
            simulation.run(duration);
            simulation.resume(true);
          },
          unlocked);
}

// Sample counts beyond the simulation's signed 32-bit counter would silently mean "without end".
void start_sampling(MCSimulation& simulation, std::uint64_t num_samples) {
  if (num_samples > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::overflow_error(std::to_string(num_samples) + " samples do not fit the sampling counter (at most " +
                              std::to_string(std::numeric_limits<std::int32_t>::max()) + ")");
  }
  simulation.start_sampling(static_cast<std::size_t>(num_samples));
}

void reset_sampling_buffer(MCSimulation& simulation, std::size_t capacity) {
  if (capacity == 0) {
    throw std::invalid_argument("the sampling buffer needs a capacity above 0");
  }
  simulation.reset_sampling_buffer(capacity);
}

// The environments that Python reached through env_inputs, by address, with their simulation;
// used under the interpreter lock only. An entry whose simulation is gone names no environment
// any more: its address may hold another record by now.
std::unordered_map<const env_state_t*, std::weak_ptr<MCSimulation>>& live_environments() {
  static auto* const environments = new std::unordered_map<const env_state_t*, std::weak_ptr<MCSimulation>>();
  return *environments;
}

// Python refers to the record for its address only: a start on another thread writes it, so
// reads go through copy_environment and writes through store_environment.
env_state_t& environment_of(const std::shared_ptr<MCSimulation>& simulation) {
  auto& environment = const_cast<env_state_t&>(simulation->get_env_input());
  live_environments()[&environment] = simulation;
  return environment;
}

// The simulation whose environment record is; null for any other record.
std::shared_ptr<MCSimulation> owner_of(const env_state_t& record) {
  auto& environments = live_environments();
  const auto found = environments.find(&record);
  if (found == environments.end()) {
    return nullptr;
  }
  std::shared_ptr<MCSimulation> simulation = found->second.lock();
  if (!simulation) {
    environments.erase(found);
  }
  return simulation;
}

// The record whole, as its simulation keeps it: also after a reset, while a restart may be
// writing it.
env_state_t copy_environment(const env_state_t& record) { return owner_of(record)->copy_env_input(); }

// A value given to a simulation's environment goes to the simulation whole, which refuses it
// when its motor model could not run with it: the member keeps its value, and the simulation
// never meets it.
void store_environment(const env_state_t& record, const env_state_t& candidate) {
  if (const std::shared_ptr<MCSimulation> simulation = owner_of(record)) {
    simulation->set_env_input(candidate);
  }
}

vela_mc_conf_t configuration_copy(const MCSimulation& simulation) {
  std::optional<vela_mc_conf_t> configuration = simulation.copy_mc_configuration();
  if (!configuration) {
    throw std::runtime_error("the simulation has no configuration yet");
  }
  return *configuration;
}

// The counters of the board's links, and the check that none of them lost or refused a packet
// ("resets_on_timeout", "num_out_of_space", "invalid_count", "<n> CAN dropped frames").
template <class Simulation>
void bind_link_counters(py::class_<Simulation, SimulationController, std::shared_ptr<Simulation>>& cls) {
  cls.def("link_stats", &Simulation::link_stats).def("validate_comm_stats", &Simulation::validate_comm_stats);
}

void bind_mc_methods(py::class_<MCSimulation, SimulationController, std::shared_ptr<MCSimulation>>& cls) {
  cls.def("run_until_init_done", &MCSimulation::run_until_init_done, unlocked)
      .def_property_readonly("env_inputs", &environment_of, py::return_value_policy::reference_internal)
      .def_readwrite("initial_sim_state", &MCSimulation::initial_sim_state)
      .def("get_configuration", &configuration_copy, unlocked)
      .def("set_configuration", unlocked_method(&MCSimulation::set_configuration))
      .def("set_sampling", &MCSimulation::set_sampling)
      .def("start_sampling", &start_sampling, py::arg("num_samples") = 0,
           "start simulation state sampling - optionally specify a number of samples. If left at its default of "
           "zero, sample indefinitely")
      .def("stop_sampling", &MCSimulation::stop_sampling)
      .def("reset_sampling_buffer", &reset_sampling_buffer, py::arg("circular buffer capacity"), unlocked)
      .def("get_sampled_faults", &MCSimulation::get_sampled_faults, unlocked)
      .def_property_readonly("sampled_currents", [](const MCSimulation& simulation) {
        const GilRelease unlocked_copy;
        return simulation.get_sampled_currents();
      });
  cls.def("set_dutycycle", unlocked_method(&MCSimulation::set_dutycycle))
      .def("set_speed", unlocked_method(&MCSimulation::set_speed))
      .def("set_position", unlocked_method(&MCSimulation::set_position))
      .def("set_current", unlocked_method(&MCSimulation::set_current))
      .def("release_motor", &MCSimulation::release_motor, unlocked)
      .def("get_latest_state", &MCSimulation::get_latest_state, unlocked);
}

}  // namespace

void bind_simulation_controller(py::module_& module) {
  py::class_<SimulationController, std::shared_ptr<SimulationController>> cls(module, "SimulationController");
  bind_controller_methods(cls);
}

void bind_gateway_simulation(py::module_& module) {
  py::class_<VelaGatewaySim, SimulationController, std::shared_ptr<VelaGatewaySim>> cls(module, "VelaGatewaySim");
  bind_link_counters(cls);
  cls.def_property_readonly("mock_mc_sims", [](const VelaGatewaySim& gateway) {
    py::list simulations;
    for (const std::shared_ptr<MCSimulation>& simulation : gateway.get_mock_mc_sims()) {
      simulations.append(simulation_object(simulation));
    }
    return simulations;
  });
}

void bind_mc_simulation(py::module_& module) {
  using entry = MCSimulation::fault_entry_t;
  py::class_<entry>(module, "sampled_fault_entry_t")
      .def_property_readonly("time", [](const entry& fault) { return units::time::second_t(fault.time); })
      .def_property_readonly("fault", [](const entry& fault) { return fault.fault; });

  py::class_<MCSimulation, SimulationController, std::shared_ptr<MCSimulation>> cls(module, "VelaMCSim");
  cls.def(py::init([](const std::string& name, VelaModel model) {
    return make_shared_without_gil<MCSimulation>(std::string_view(name), model);
  }));
  app_utils::python::init_new_instances_only(cls);
  reflexio::python::record_owner<env_state_t> = {
      [](const env_state_t& record) { return owner_of(record) != nullptr; }, &copy_environment, &store_environment};
  bind_mc_methods(cls);
  bind_link_counters(cls);
}

}  // namespace vela::pybind

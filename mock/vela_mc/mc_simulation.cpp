// The motor-controller simulation's binding to its simulation thread.
#include "mock/vela_mc/mc_simulation.h"

#include <utility>

#include "app_utils/exception.h"

namespace vela {

thread_local MCSimulation* MCSimulation::m_instance_ptr = nullptr;

MCSimulation::MCSimulation(std::function<void()> main_function, std::string_view name)
    : SimulationController(std::move(main_function), name) {}

MCSimulation* MCSimulation::get_tls_sim_handle() {
  if (m_instance_ptr == nullptr) THROW_APP_EXCEPTION("instance ptr not initialized");
  return m_instance_ptr;
}

void MCSimulation::sim_thread_local_init_hook() {
  sync_sampling_with_isr = false;
  sample_ready = false;
  m_instance_ptr = this;
  FlashSimInterface::sim_thread_local_init_hook();
}

}  // namespace vela

// The motor-controller simulation bound to each simulation thread, as the mocks find it.
#include "app_utils/exception.h"
#include "mock/vela_mc/mc_simulation_seam.h"

namespace vela::mock {

thread_local MCSimulationSeam* MCSimulationSeam::m_instance_ptr = nullptr;

MCSimulationSeam* MCSimulationSeam::get_tls_sim_handle() {
  if (m_instance_ptr == nullptr) THROW_APP_EXCEPTION("instance ptr not initialized");
  return m_instance_ptr;
}

void MCSimulationSeam::bind_to_this_thread() {
  sync_sampling_with_isr = false;
  sample_ready = false;
  m_instance_ptr = this;
}

}  // namespace vela::mock

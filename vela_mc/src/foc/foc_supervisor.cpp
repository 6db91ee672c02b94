// The supervisor of the controller's bench routines: the one published on this thread, else
// the firmware application's.
#include "vela_mc/foc_supervisor.h"


namespace vela {

constinit thread_local foc_supervisor_t* foc_supervisor = nullptr;

foc_supervisor_t& supervisor() {
  return foc_supervisor != nullptr ? *foc_supervisor : application_foc_supervisor();
}

}  // namespace vela

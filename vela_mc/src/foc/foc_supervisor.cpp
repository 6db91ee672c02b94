// The published supervisor of the controller's bench routines.
#include "vela_mc/foc_supervisor.h"

#include "app_utils/exception.h"

namespace vela {

constinit thread_local foc_supervisor_t* foc_supervisor = nullptr;

foc_supervisor_t& supervisor_for(const char* routine) {
  if (foc_supervisor == nullptr) {
    THROW_APP_EXCEPTION(routine, "needs the application's input lock, faults and configuration:",
                        "no supervisor of the controller on this thread");
  }
  return *foc_supervisor;
}

}  // namespace vela

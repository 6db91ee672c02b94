// The published supervisor of the controller's bench routines.
#include "vela_mc/foc_supervisor.h"

#include "app_utils/exception.h"

namespace vela {

constinit thread_local foc_supervisor_t* foc_supervisor = nullptr;

foc_supervisor_t& supervisor() {
  if (foc_supervisor == nullptr) {
    THROW_APP_EXCEPTION("the controller's bench routines need a supervisor (input lock, faults,",
                        "configuration): none is published on this thread");
  }
  return *foc_supervisor;
}

}  // namespace vela

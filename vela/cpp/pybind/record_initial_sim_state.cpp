// The Python classes of the simulation start state record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::initial_sim_state_t)

// The Python classes of the simulated motor's initial state record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::initial_state_t)

// The Python classes of the simulation environment record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::env_state_t)

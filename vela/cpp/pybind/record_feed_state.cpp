// The Python classes of the state feed record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::feed_state_t)

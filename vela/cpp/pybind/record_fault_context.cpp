// The Python classes of the fault history record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::fault_context_t)

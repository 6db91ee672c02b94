// The Python classes of the sampling request record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::mc_sample_spec_t)

// The Python classes of the high-rate sample record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::mc_sample_t)

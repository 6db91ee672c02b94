// The Python classes of the motor controller's configuration record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::vela_mc_conf_t)

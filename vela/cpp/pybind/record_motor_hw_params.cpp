// The Python classes of the simulated motor and power-stage hardware record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::motor_hw_params_t)

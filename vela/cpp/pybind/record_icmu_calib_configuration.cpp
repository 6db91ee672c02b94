// The Python classes of the iC-MU calibration record.
#include "record_binding.h"

VELA_PYBIND_RECORD_TEMPLATES(, vela::icmu_calib_configuration)

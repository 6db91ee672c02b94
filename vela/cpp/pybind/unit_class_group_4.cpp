// The unit classes at positions 24 to 30 of python_unit_kinds (see unit_class_groups.h).
#include "unit_class_binding.h"

template struct vela::pybind::detail::unit_class_group<24, 31>;

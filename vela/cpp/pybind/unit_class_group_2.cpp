// The unit classes at positions 8 to 15 of python_unit_kinds (see unit_class_groups.h).
#include "unit_class_binding.h"

template struct vela::pybind::detail::unit_class_group<8, 16>;

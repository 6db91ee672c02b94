// Registration order of the module: each step completes before the next, and a class
// is registered before anything that names it.
#include "module_body.h"

#include "bind_errors.h"
#include "common/module_version.h"
#include "scalar.h"
#include "test_hooks.h"
#include "unit_classes.h"

namespace vela {

void pybind11_init__vela_pybind(pybind11::module_& module) {
  module.doc() = "Vela actuator configuration and control";
  module.attr("__version__") = module_version_text();

  pybind::bind_errors(module);

  // The record classes register the unit classes of their members as they bind them; this
  // registers, in the same order, those no record member has needed.
  pybind::bind_unit_classes(module);
  // After the records and every unit class, so that the unit classes' signatures are fixed
  // before scalar_t exists.
  pybind::register_scalar_t(module);

  pybind::bind_test_hooks(module);
  // Last: the dutycycles class exists by now.
  pybind::add_float_to_dutycycles_conversion();
}

}  // namespace vela

// Registration order of the module: each step completes before the next, and a class
// is registered before anything that names it.
#include "module_body.h"

#include "bind_errors.h"
#include "common/module_version.h"
#include "record_test_hooks.h"
#include "records.h"
#include "scalar.h"
#include "test_hooks.h"
#include "unit_classes.h"

namespace vela {

void pybind11_init__vela_pybind(pybind11::module_& module) {
  module.doc() = "Vela actuator configuration and control";
  module.attr("__version__") = module_version_text();

  pybind::bind_errors(module);

  // The record classes register the classes of their members' types (units, enums, arrays,
  // nested records) as they bind them.
  pybind::bind_simulation_records(module);
  pybind::bind_connection_type(module);
  pybind::bind_module_enums(module);
  pybind::bind_device_records(module);
  pybind::bind_fault_type(module);
  pybind::bind_fault_records(module);

  // Registers, in the same order, the unit classes no record member has needed.
  pybind::bind_unit_classes(module);
  // After the records and every unit class, so that the unit classes' signatures are fixed
  // before scalar_t exists.
  pybind::register_scalar_t(module);

  pybind::bind_test_hooks(module);
  pybind::bind_record_test_hooks(module);
  // Last: the dutycycles class exists by now.
  pybind::add_float_to_dutycycles_conversion();
}

}  // namespace vela

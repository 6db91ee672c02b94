// Registration order of the module: each step completes before the next, and a class is
// registered before anything that names it, so that signatures show Python names.
#include "module_body.h"

#include "app_utils/pybind_instances.h"
#include "async_calls.h"
#include "bind_client.h"
#include "bind_configurations.h"
#include "bind_device_names.h"
#include "bind_errors.h"
#include "bind_mock_devices.h"
#include "bind_serial_hub.h"
#include "bind_simulations.h"
#include "bind_value_classes.h"
#include "bind_versions.h"
#include "clock_test_hooks.h"
#include "common/module_version.h"
#include "exit_hook.h"
#include "record_test_hooks.h"
#include "records.h"
#include "scalar.h"
#include "test_hooks.h"
#include "unit_classes.h"
#include "value_test_hooks.h"

namespace vela {

void pybind11_init__vela_pybind(pybind11::module_& module) {
  // First: every class inherits from the object base how it makes instances.
  app_utils::python::mend_object_base();
  module.doc() = "Vela actuator configuration and control";
  module.attr("__version__") = module_version_text();
  pybind::bind_get_version(module);

  pybind::bind_errors(module);
  pybind::bind_device_names(module);

  // The record classes register the classes of their members' types (units, enums, arrays,
  // nested records) as they bind them.
  pybind::bind_simulation_controller(module);
  pybind::bind_gateway_simulation(module);
  pybind::bind_simulation_records(module);
  pybind::bind_mc_simulation(module);
  pybind::bind_port_info(module);
  pybind::bind_connection_type(module);
  pybind::install_mock_device_factories();
  pybind::bind_mock_device_functions(module);
  pybind::bind_mock_device_handle(module);
  pybind::bind_exit_hook();
  pybind::bind_version_utilities(module);
  pybind::bind_module_enums(module);
  pybind::bind_device_records(module);
  pybind::bind_fault_type(module);
  pybind::bind_fault_records(module);
  // After VelaModel and vela_mc_conf_t.
  pybind::bind_configuration_functions(module);

  // Registers, in the same order, the unit classes no record member has needed.
  pybind::bind_unit_classes(module);
  // After the records and every unit class, so that the unit classes' signatures are fixed
  // before scalar_t exists.
  pybind::register_scalar_t(module);

  pybind::bind_state_future(module);
  pybind::bind_sample_ring(module);
  pybind::bind_samples_future(module);
  pybind::bind_link_stats(module);
  pybind::bind_boot_key(module);
  pybind::bind_bus_node_info(module);
  pybind::bind_time_source(module);
  pybind::bind_serial_hub(module);
  pybind::bind_client(module);

  pybind::bind_test_hooks(module);
  pybind::bind_record_test_hooks(module);
  pybind::bind_value_test_hooks(module);
  pybind::bind_clock_test_hooks(module);
  // Last: the dutycycles class exists by now.
  pybind::add_float_to_dutycycles_conversion();
}

}  // namespace vela

// Per-model default configurations and configuration files, forwarded to the firmware's own.
#include "bind_configurations.h"

#include <string_view>

#include "vela_mc/configuration_utils.h"
#include "vela_mc/hwconf/vela_profiles.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;

// Sets the model's defaults and the name in config and returns a copy of the result. The
// defaults are applied to a copy first: set_defaults refuses an overlong name only after the
// other members are set, and a call that raises must leave config as it was.
vela_mc_conf_t update_configuration(vela_mc_conf_t& config, VelaModel model, std::string_view name) {
  vela_mc_conf_t updated = config;
  set_defaults(updated, model, name);
  config = updated;
  return updated;
}

}  // namespace

void bind_configuration_functions(py::module_& module) {
  module.def("get_default_configuration", &get_default_configuration, py::arg("vela_model"), py::arg("name") = "");
  module.def("update_configuration", &update_configuration, py::arg("config"), py::arg("vela_model"),
             py::arg("name") = "");
  module.def("load_configuration_from_file", &load_configuration_from_file);
  module.def("save_configuration_to_file", &save_configuration_to_file);
}

}  // namespace vela::pybind

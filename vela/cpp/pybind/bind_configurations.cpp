// Per-model default configurations and configuration files, forwarded to the firmware's own.
#include "bind_configurations.h"

#include <string_view>

#include "file_name_caster.h"
#include "interpreter_gate.h"
#include "python_interrupt_check.h"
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

// Files are read and written without the interpreter lock; the configuration is copied first,
// as another thread may change the caller's while the lock is free.
vela_mc_conf_t load_unlocked(const FileName& path) {
  const GilRelease unlocked;
  return load_configuration_from_file(path.bytes);
}

void save_unlocked(const vela_mc_conf_t& conf, const FileName& path) {
  const vela_mc_conf_t saved = conf;
  const GilRelease unlocked;
  save_configuration_to_file(saved, path.bytes, python_interrupt_check());
}

}  // namespace

void bind_configuration_functions(py::module_& module) {
  module.def("get_default_configuration", &get_default_configuration, py::arg("vela_model"), py::arg("name") = "");
  module.def("update_configuration", &update_configuration, py::arg("config"), py::arg("vela_model"),
             py::arg("name") = "");
  module.def("load_configuration_from_file", &load_unlocked);
  module.def("save_configuration_to_file", &save_unlocked);
}

}  // namespace vela::pybind

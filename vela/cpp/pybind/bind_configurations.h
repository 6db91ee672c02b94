// Motor-controller configurations from Python: per-model defaults and configuration files.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// get_default_configuration, update_configuration, load_configuration_from_file and
// save_configuration_to_file. VelaModel and vela_mc_conf_t must be registered first, so that
// the signatures name them.
void bind_configuration_functions(pybind11::module_& module);

}  // namespace vela::pybind

// Registration order of the module: each step completes before the next, and a class
// is registered before anything that names it.
#include "module_body.h"

#include "bind_errors.h"
#include "common/module_version.h"
#include "test_hooks.h"

namespace vela {

void pybind11_init__vela_pybind(pybind11::module_& module) {
  module.doc() = "Vela actuator configuration and control";
  module.attr("__version__") = module_version_text();

  pybind::bind_errors(module);
  pybind::bind_test_hooks(module);
}

}  // namespace vela

// Registration order of the module: each step completes before the next, and a class
// is registered before anything that names it.
#include "module_body.h"

#include "common/module_version.h"

namespace vela {

void pybind11_init__vela_pybind(pybind11::module_& module) {
  module.doc() = "Vela actuator configuration and control";
  module.attr("__version__") = module_version_text();
}

}  // namespace vela

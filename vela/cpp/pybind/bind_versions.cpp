// Version texts from Python: the module's own, parsed device versions, update-package choice
// and filters. The utilities print on the process's standard output.
#include "bind_versions.h"

#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "app_utils/pybind_instances.h"
#include "common/module_version.h"
#include "common/update_selection.h"
#include "common/version_filter.h"
#include "common/version_info.h"
#include "common/version_text.h"
#include "file_name_caster.h"
#include "interpreter_gate.h"
#include "owned_arguments.h"

namespace vela::pybind {

namespace py = pybind11;

namespace {

// The folder is listed without the interpreter lock, on texts of the call's own (a view would
// point into the caller's bytearray, which another thread may resize meanwhile); its names
// reach Python as os.listdir gives them.
std::vector<FileName> select_unlocked(const std::string& current_version, std::string version_filter,
                                      const FileName& path, bool verbose) {
  std::vector<std::string> selected;
  {
    const GilRelease unlocked;
    selected = select_binaries(current_version, std::move(version_filter), path.bytes, verbose);
  }
  std::vector<FileName> names;
  names.reserve(selected.size());
  for (std::string& name : selected) names.push_back(FileName{std::move(name)});
  return names;
}

}  // namespace

void bind_get_version(py::module_& module) { module.def("get_version", &module_version_text); }

void bind_version_utilities(py::module_& module) {
  // Methods, not properties, as on the native record. A text without a software-version-
  // platform identity raises "bad version format:".
  py::class_<version_info_t> cls(module, "version_info_t");
  cls.def(py::init<std::string>())
      .def("app_full", &version_info_t::app_full)
      .def("app_type", &version_info_t::app_type)
      .def("app_version", &version_info_t::app_version)
      .def("app_arch", &version_info_t::app_arch)
      .def("compiler", &version_info_t::compiler)
      .def("compile_timestamp", &version_info_t::compile_timestamp)
      .def("git_info", &version_info_t::git_info)
      .def("name", &version_info_t::name);
  app_utils::python::init_new_instances_only(cls);

  module.def("select_binaries", &select_unlocked);
  // It writes to the process's standard output, which may be a pipe that takes its time.
  module.def("print_vela_version", unlocked_function(&print_vela_version));
  module.def("version_matches_filter", &version_matches_filter);
}

}  // namespace vela::pybind

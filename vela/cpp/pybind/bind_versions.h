// The module's version text and the version utilities: version records, the choice of update
// packages, version printing and version filters.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// get_version(): the module's version text, the same as __version__.
void bind_get_version(pybind11::module_& module);

// The class version_info_t, then select_binaries, print_vela_version and
// version_matches_filter.
void bind_version_utilities(pybind11::module_& module);

}  // namespace vela::pybind

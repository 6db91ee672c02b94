// The ring of collected samples: read and written by position (negative positions count from
// the newest), compared and printed. Only the client fills one; an empty one can be made.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app_utils/circular_vector_yaml.h"
#include "app_utils/pybind_instances.h"
#include "app_utils/type_names.h"
#include "bind_value_classes.h"
#include "vela_mc/mc_sample.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;
using sample_ring = circular_vector_t<mc_sample_t>;

// The ring position of a Python index; IndexError outside -size .. size - 1.
std::size_t position_of(const sample_ring& ring, std::int64_t index) {
  const auto size = static_cast<std::int64_t>(ring.size());
  const std::int64_t position = index < 0 ? index + size : index;
  if (position < 0 || position >= size) {
    throw py::index_error();
  }
  return static_cast<std::size_t>(position);
}

}  // namespace

void bind_sample_ring(py::module_& module) {
  // The class bears the native name, "circular_vector_t<vela::mc_sample_t>".
  static const std::string class_name(app_utils::typeName<sample_ring>());
  py::class_<sample_ring> cls(module, class_name.c_str());
  cls.def(py::init<>())
      .def("__eq__", [](const sample_ring& a, const sample_ring& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const sample_ring& a, const sample_ring& b) { return !(a == b); }, py::is_operator())
      .def("__str__", [](const sample_ring& ring) { return reflexio::to_yaml_list(ring); })
      .def("__len__", &sample_ring::size)
      .def("__setitem__", [](sample_ring& ring, std::int64_t index,
                             const mc_sample_t& sample) { ring[position_of(ring, index)] = sample; })
      .def("__getitem__", [](const sample_ring& ring, std::int64_t index) { return ring[position_of(ring, index)]; });
  app_utils::python::init_new_instances_only(cls);
}

}  // namespace vela::pybind

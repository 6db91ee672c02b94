// The Python futures of the client's asynchronous calls.
#include "async_calls.h"

#include <pybind11/stl.h>

#include <string>

#include "app_utils/type_names.h"
#include "record_binding.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;

template <class Result>
const char* future_class_name() {
  static const std::string name(app_utils::typeName<std::future<Result>>());
  return name.c_str();
}

}  // namespace

void bind_state_future(py::module_& module) {
  using view = reflexio::reflexio_fat_view<feed_state_t>;
  // The view is published with the interpreter lock, after the wait.
  py::class_<state_call>(module, future_class_name<view>()).def("get", [](state_call& call) {
    return reflexio::python::publish_view(call.get());
  });
}

void bind_samples_future(py::module_& module) {
  py::class_<samples_call>(module, future_class_name<std::vector<mc_sample_t>>()).def("get", &samples_call::get);
}

}  // namespace vela::pybind

// The binders of the wrapper enums that Python sees, instantiated once for the whole module.
#include "record_binding.h"

#define VELA_PYBIND_INSTANTIATE_ENUM_BINDER(E) \
  template void reflexio::python::wrap_enum_with_pybind<E>(pybind11::module_&);
VELA_PYBIND_WRAPPER_ENUMS(VELA_PYBIND_INSTANTIATE_ENUM_BINDER)

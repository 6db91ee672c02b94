// File names at the Python boundary, as Python's own os functions take and give them: a str is
// encoded with the file-system encoding (UTF-8, bytes that are not UTF-8 held as lone
// surrogates: the names os.listdir gives), bytes and bytearray are taken as they are; names go
// out as str decoded the same way, so that a name that is not UTF-8 comes back as os.listdir
// gives it, and opens the same file.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vela::pybind {

struct FileName {
  std::string bytes;
};

}  // namespace vela::pybind

namespace pybind11::detail {

template <>
class type_caster<vela::pybind::FileName> {
 public:
  PYBIND11_TYPE_CASTER(vela::pybind::FileName, const_name("str"));

  bool load(handle source, bool /*convert*/) {
    if (PyUnicode_Check(source.ptr())) {
      const object encoded = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(source.ptr()));
      if (!encoded) throw error_already_set();
      value.bytes.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
      return true;
    }
    if (PyBytes_Check(source.ptr())) {
      value.bytes.assign(PyBytes_AS_STRING(source.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(source.ptr())));
      return true;
    }
    if (PyByteArray_Check(source.ptr())) {
      value.bytes.assign(PyByteArray_AS_STRING(source.ptr()),
                         static_cast<std::size_t>(PyByteArray_GET_SIZE(source.ptr())));
      return true;
    }
    return false;
  }

  static handle cast(const vela::pybind::FileName& name, return_value_policy /*policy*/, handle /*parent*/) {
    PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(name.bytes.data(), static_cast<Py_ssize_t>(name.bytes.size()));
    if (decoded == nullptr) throw error_already_set();
    return decoded;
  }
};

}  // namespace pybind11::detail

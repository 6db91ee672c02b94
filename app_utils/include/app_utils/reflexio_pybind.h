// The Python face of described records: one Python class per record and one per record view,
// the member properties, key and index access, the byte form, the default and difference
// queries and the numpy structured dtype; and the Python classes of the member types that are
// no unit values: wrapper enums and the character arrays.
//
// The Python operations of a member (its property, its conversions to and from Python, its
// numpy field) depend on the member's type only. They are not part of the member descriptor:
// conversions<R> and property_definitions<R> are constant tables parallel to
// R::s_member_var_register, built at compile time from the typed descriptors, with function
// pointers per member. Each
// function is instantiated once per member type (and once per record and member type for
// the property, whose signature names the record class), never per member.
//
// Header-only, included only by the Python module, which must also provide
// register_unit_class (below) and see reflexio_pybind_casters.h in every source.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app_utils/byte_degree.h"
#include "app_utils/enumatic.h"
#include "app_utils/pybind_instances.h"
#include "app_utils/reflexio.h"
#include "app_utils/reflexio_pybind_casters.h"
#include "app_utils/reflexio_view.h"
#include "app_utils/reflexio_yaml.h"
#include "app_utils/type_names.h"
#include "app_utils/units.h"
#include "app_utils/value_text.h"

namespace reflexio::python {

namespace py = pybind11;

// Registers the Python class of units::unit<Kind> in module, once per kind however often it is
// called. Defined by the module, which owns the unit classes.
template <class Kind>
void register_unit_class(py::module_& module);

// Registers R's record class and view class in module, with the classes of its members' types;
// later calls return at once. Import only: it runs under the interpreter lock.
template <described_record R>
void wrap_with_pybind(py::module_& module);

// Registers the Python enumeration of the wrapper enum E in module; later calls return at once.
template <enumatic::wrapper_enum E>
void wrap_enum_with_pybind(py::module_& module);

// Registers the Python class of a character array type (std::array<char, N> or
// std::array<unsigned char, N>) in module; later calls return at once.
template <class A>
void wrap_array_with_pybind(py::module_& module);

// The R records for which owns(record) holds are kept by an owner that other threads write
// them through, under a guard of its own. Python reads such a record through copy, which takes
// it whole under that guard; its writes (member property, item, byte form) go to store, which
// gets the record written to and a copy that holds what the write would leave, and either puts
// the copy in place of the record, under the guard, or throws to refuse the write, which then
// leaves the record as it was. Every other record is read and written directly. Set by the
// module at import; by default no record has an owner.
template <class R>
struct record_owner_t {
  bool (*owns)(const R& record) = nullptr;
  R (*copy)(const R& record) = nullptr;
  void (*store)(const R& record, const R& candidate) = nullptr;
};
template <class R>
inline record_owner_t<R> record_owner{};

// Calls read with the record whole: the record itself, or, for a record its owner keeps, a copy
// the owner takes. What read returns must not refer into its argument.
template <class R, class Read>
auto read_whole(const R& record, Read&& read) {
  const record_owner_t<R>& owner = record_owner<R>;
  if (owner.owns == nullptr || !owner.owns(record)) {
    return read(record);
  }
  const R copy = owner.copy(record);
  return read(copy);
}

// A copy of the record whole (see read_whole).
template <class R>
R whole_copy(const R& record) {
  return read_whole(record, [](const R& whole) { return whole; });
}

// A bound record argument together with its Python object, so that results referring into the
// record can keep that object alive. Signatures show the record's class.
template <class R>
struct bound_self {
  py::handle object;
  R* record = nullptr;
};

// The instance that __setstate__ is called on: its Python object only, since one that __new__
// made (unpickling) holds no value yet. Signatures show the enum's class.
template <class E>
struct state_target {
  py::handle object;
};

// The Python object of a member of class F (an enum or a nested record), returned by its
// property. Signatures show F's class.
template <class F>
struct member_object {
  py::object object;
};

}  // namespace reflexio::python

namespace pybind11::detail {

// Any instance of E's class, value or none; unlike E's own caster, loading it never allocates
// storage for a missing value.
template <class E>
class type_caster<reflexio::python::state_target<E>> {
 public:
  PYBIND11_TYPE_CASTER(reflexio::python::state_target<E>, make_caster<E>::name);

  bool load(handle source, bool /*convert*/) {
    if (!isinstance<E>(source)) {
      return false;
    }
    value.object = source;
    return true;
  }

  static handle cast(const reflexio::python::state_target<E>& target, return_value_policy, handle) {
    return target.object.inc_ref();
  }
};

// A bound record (or view) argument with its Python object; loads as the record type does.
template <class R>
class type_caster<reflexio::python::bound_self<R>> {
 public:
  PYBIND11_TYPE_CASTER(reflexio::python::bound_self<R>, make_caster<R>::name);

  bool load(handle source, bool convert) {
    make_caster<R> record;
    if (!record.load(source, convert)) {
      return false;
    }
    value.record = cast_op<R*>(record);
    if (value.record == nullptr) {
      throw reference_cast_error();  // None given for the record
    }
    value.object = source;
    return true;
  }

  static handle cast(const reflexio::python::bound_self<R>& self, return_value_policy, handle) {
    return self.object.inc_ref();
  }
};

// Returned only.
template <class F>
class type_caster<reflexio::python::member_object<F>> {
 public:
  PYBIND11_TYPE_CASTER(reflexio::python::member_object<F>, make_caster<F>::name);

  bool load(handle /*source*/, bool /*convert*/) { return false; }

  static handle cast(const reflexio::python::member_object<F>& member, return_value_policy, handle) {
    return member.object.inc_ref();
  }
};

}  // namespace pybind11::detail

namespace reflexio::python {

namespace detail {

using reflexio::detail::member_kind;

template <class F>
inline constexpr member_kind kind_v = reflexio::detail::kind_of<F>();

// Members whose Python value is an object of a registered class.
template <class F>
inline constexpr bool is_class_kind_v = kind_v<F> == member_kind::unit || kind_v<F> == member_kind::byte_degree ||
                                        kind_v<F> == member_kind::wrapper_enum || kind_v<F> == member_kind::record;

// The type Python sees for a member of type F: a byte-degree angle is read and written as a
// degrees value (the type it derives from), everything else as itself.
template <class F>
using python_value_t = std::conditional_t<kind_v<F> == member_kind::byte_degree, units::angle::degree_t, F>;

// The scalar type numpy sees for F: the float of a unit value or angle, the underlying integer
// of an enum, F itself otherwise.
template <class F>
constexpr auto numpy_scalar() {
  if constexpr (kind_v<F> == member_kind::unit || kind_v<F> == member_kind::byte_degree) {
    return std::type_identity<float>{};
  } else if constexpr (kind_v<F> == member_kind::wrapper_enum) {
    return std::type_identity<std::underlying_type_t<F>>{};
  } else {
    return std::type_identity<F>{};
  }
}
template <class F>
using numpy_scalar_t = typename decltype(numpy_scalar<F>())::type;

template <class F>
F& member_at(void* record, std::size_t offset) {
  return *reinterpret_cast<F*>(static_cast<std::byte*>(record) + offset);
}
template <class F>
const F& member_at(const void* record, std::size_t offset) {
  return *reinterpret_cast<const F*>(static_cast<const std::byte*>(record) + offset);
}

// The Python name of a registered class, for messages.
inline std::string class_name_of(const std::type_info& type) {
  const py::detail::type_info* registered = py::detail::get_type_info(type);
  if (registered == nullptr) {
    return std::string(app_utils::parseTypeName(type.name()));
  }
  return py::handle(reinterpret_cast<PyObject*>(registered->type)).attr("__name__").cast<std::string>();
}

// None where an object of a registered class is required.
[[noreturn]] inline void refuse_none(const char* member, const std::type_info& type) {
  throw py::type_error(std::string("cannot assign None to ") + member + ": an object of class " +
                       class_name_of(type) + " is required");
}

template <class V>
const V& required(const V* value, const char* member) {
  if (value == nullptr) {
    refuse_none(member, typeid(V));
  }
  return *value;
}

// Registers the Python class of a member's type, if it has one and it does not exist yet.
template <class F>
void ensure_python_class(py::module_& module) {
  if constexpr (kind_v<F> == member_kind::unit || kind_v<F> == member_kind::byte_degree) {
    register_unit_class<typename F::kind>(module);
  } else if constexpr (kind_v<F> == member_kind::wrapper_enum) {
    wrap_enum_with_pybind<F>(module);
  } else if constexpr (kind_v<F> == member_kind::record) {
    wrap_with_pybind<F>(module);
  } else if constexpr (kind_v<F> == member_kind::byte_array) {
    wrap_array_with_pybind<F>(module);
  }
}

// The member at member as a Python object. Class kinds: with copy or move a new object holding
// a copy; otherwise an object referring to the member, which keeps parent alive when one is
// given. Everything else: a new Python value.
template <class F>
py::object member_to_python(const void* member, py::return_value_policy policy, py::handle parent) {
  const F& value = *static_cast<const F*>(member);
  if constexpr (is_class_kind_v<F>) {
    using V = python_value_t<F>;
    const V& as_python = value;
    if (policy == py::return_value_policy::copy || policy == py::return_value_policy::move) {
      return py::cast(V(as_python), py::return_value_policy::move);
    }
    return py::cast(&as_python,
                    parent ? py::return_value_policy::reference_internal : py::return_value_policy::reference,
                    parent);
  } else if constexpr (kind_v<F> == member_kind::boolean) {
    return py::bool_(reflexio::detail::stored_byte(value) != 0);
  } else {
    return py::cast(value);
  }
}

// Runs write on record, or, for a record its owner keeps, on a copy of it whole that the owner
// stores in its place.
template <class R, class Write>
void checked_write(R& record, Write&& write) {
  const record_owner_t<R>& owner = record_owner<R>;
  if (owner.owns == nullptr || !owner.owns(record)) {
    write(record);
    return;
  }
  R candidate = owner.copy(record);
  write(candidate);
  owner.store(record, candidate);
}

// The member at offset of the record whole (see read_whole).
template <class F, class R>
F whole_member(const R& record, std::size_t offset) {
  return read_whole(record, [offset](const R& whole) { return member_at<F>(&whole, offset); });
}

// The member at member_offset of whole, which read_whole gave for record, as a Python object,
// made by to_python: a class kind refers into the record itself and keeps parent alive, or, read
// from a copy of a record its owner keeps, holds a copy of the member.
template <class R>
py::object member_of_whole(const R& whole, const R& record, std::size_t member_offset,
                           py::object (*to_python)(const void* member, py::return_value_policy policy,
                                                   py::handle parent),
                           py::handle parent) {
  const void* member = reinterpret_cast<const std::byte*>(&whole) + member_offset;
  if (&whole != &record) {
    return to_python(member, py::return_value_policy::copy, py::handle());
  }
  return to_python(member, py::return_value_policy::reference_internal, parent);
}

// The member at member_offset of the record whole (see member_of_whole).
template <class R>
py::object read_member_at(const R& record, std::size_t member_offset,
                          py::object (*to_python)(const void* member, py::return_value_policy policy,
                                                  py::handle parent),
                          py::handle parent) {
  return read_whole(record,
                    [&](const R& whole) { return member_of_whole(whole, record, member_offset, to_python, parent); });
}

// The read-write property of one member, bound to its offset. Unit values and angles are read
// as copies; enums and nested records as objects that refer into the record and keep it alive
// (copies for a record its owner keeps); everything else as new Python values. A value that
// does not convert leaves the member as it was (the setter is not called).
template <class R, class F>
void def_member_property(py::module_& module, py::class_<R>& cls, const char* name, std::size_t offset) {
  ensure_python_class<F>(module);
  using V = python_value_t<F>;
  if constexpr (kind_v<F> == member_kind::unit || kind_v<F> == member_kind::byte_degree) {
    cls.def_property(
        name, py::cpp_function([offset](const R& record) -> V { return whole_member<F>(record, offset); }),
        py::cpp_function([offset, name](R& record, const V* value) {
          const F given(required(value, name));
          checked_write(record, [&](R& written) { member_at<F>(&written, offset) = given; });
        }),
        py::return_value_policy::copy);
  } else if constexpr (is_class_kind_v<F>) {
    cls.def_property(
        name,
        py::cpp_function([offset](bound_self<R> self) {
          return member_object<F>{read_member_at(*self.record, offset, &member_to_python<F>, self.object)};
        }),
        py::cpp_function([offset, name](R& record, const F* value) {
          const F given = whole_copy(required(value, name));
          checked_write(record, [&](R& written) { member_at<F>(&written, offset) = given; });
        }),
        py::return_value_policy::reference_internal);
  } else if constexpr (kind_v<F> == member_kind::boolean) {
    // The stored byte decides: memory copied from devices may hold a byte other than 0 or 1.
    cls.def_property(
        name,
        py::cpp_function([offset](const R& record) {
          return read_whole(record, [offset](const R& whole) {
            return reflexio::detail::stored_byte(member_at<bool>(&whole, offset)) != 0;
          });
        }),
        py::cpp_function([offset](R& record, bool value) {
          checked_write(record, [&](R& written) { member_at<bool>(&written, offset) = value; });
        }),
        py::return_value_policy::copy);
  } else {
    cls.def_property(
        name, py::cpp_function([offset](const R& record) -> F { return whole_member<F>(record, offset); }),
        py::cpp_function([offset](R& record, const F& value) {
          checked_write(record, [&](R& written) { member_at<F>(&written, offset) = value; });
        }),
        py::return_value_policy::copy);
  }
}

// Converts value (with implicit conversions) and stores it into the member at member; on
// failure raises and leaves the member as it was: RuntimeError for an object that does not
// convert, TypeError for None where a class kind is required, ValueError for a bad character.
template <class F>
void member_from_python(void* member, py::handle value, const char* name) {
  if constexpr (is_class_kind_v<F>) {
    using V = python_value_t<F>;
    if (value.is_none()) {
      refuse_none(name, typeid(V));
    }
    if constexpr (kind_v<F> == member_kind::record) {
      *static_cast<F*>(member) = whole_copy(value.cast<const F&>());
    } else {
      *static_cast<F*>(member) = F(value.cast<V>());
    }
  } else {
    *static_cast<F*>(member) = value.cast<F>();
  }
}

// Appends the member's numpy field: its name, offset, size, buffer format and dtype. A nested
// record's format and dtype are those registered for it, which must exist.
template <class F>
void add_numpy_field(std::vector<py::detail::field_descriptor>& fields, const char* name, std::size_t offset) {
  using N = numpy_scalar_t<F>;
  static_assert(sizeof(N) == sizeof(F));
  fields.push_back({name, static_cast<py::ssize_t>(offset), static_cast<py::ssize_t>(sizeof(F)),
                    py::format_descriptor<N>::format(), py::detail::npy_format_descriptor<N>::dtype()});
}

// The conversions of a member, which depend on its type only.
struct member_conversions {
  py::object (*to_python)(const void* member, py::return_value_policy policy, py::handle parent);
  void (*from_python)(void* member, py::handle value, const char* name);
  void (*add_numpy_field)(std::vector<py::detail::field_descriptor>& fields, const char* name, std::size_t offset);
};

// The property definition of a member, whose signature also names the record class.
template <class R>
using property_definition = void (*)(py::module_& module, py::class_<R>& cls, const char* name,
                                     std::size_t offset);

template <described_record R>
constexpr auto make_conversions() {
  std::array<member_conversions, R::member_count> table{};
  std::size_t index = 0;
  reflexio::for_each_member<R>([&](const auto& descriptor, auto /*member*/) {
    using F = std::remove_cvref_t<decltype(descriptor.default_value)>;
    table[index++] = {&member_to_python<F>, &member_from_python<F>, &add_numpy_field<F>};
  });
  return table;
}

template <described_record R>
constexpr auto make_property_definitions() {
  std::array<property_definition<R>, R::member_count> table{};
  std::size_t index = 0;
  reflexio::for_each_member<R>([&](const auto& descriptor, auto /*member*/) {
    using F = std::remove_cvref_t<decltype(descriptor.default_value)>;
    table[index++] = &def_member_property<R, F>;
  });
  return table;
}

// Two tables, so that code that converts members (views, item access) does not instantiate the
// property definitions.
template <described_record R>
inline constexpr auto conversions = make_conversions<R>();
template <described_record R>
inline constexpr auto property_definitions = make_property_definitions<R>();

// Member names are the literals of the member declarations, so their characters are followed
// by a zero byte.
inline const char* name_text(const member_descriptor_t& descriptor) { return descriptor.name.data(); }

// The text keeps every byte of the key: pybind11's key_error would end it at a zero byte and
// fail on bytes that are no UTF-8, which a bytes key may hold; those show as escapes.
[[noreturn]] inline void no_such_key(std::string_view key) {
  const py::object message = escaped_text("key '" + std::string(key) + "' does not exist");
  if (message) {
    PyErr_SetObject(PyExc_KeyError, message.ptr());
  }
  throw py::error_already_set();
}

// The index of the member named key (case-sensitive, whole name) among those skip does not
// leave out; KeyError when there is none.
template <described_record R, class Skip>
std::size_t find_member(std::string_view key, Skip skip) {
  for (std::size_t index = 0; index < R::member_count; ++index) {
    if (!skip(index) && R::s_member_var_register[index]->name == key) {
      return index;
    }
  }
  no_such_key(key);
}

template <described_record R>
std::size_t checked_index(std::uint64_t index) {
  if (index >= R::member_count) {
    no_such_key(std::to_string(index));
  }
  return static_cast<std::size_t>(index);
}

template <described_record R>
py::object read_member(const R& record, std::size_t index, py::handle owner) {
  return read_member_at(record, R::s_member_var_register[index]->offset, conversions<R>[index].to_python, owner);
}

// Every member by name, all read from one whole record.
template <described_record R>
py::dict read_members(const R& record, py::handle owner) {
  return read_whole(record, [&](const R& whole) {
    py::dict members;
    for (std::size_t index = 0; index < R::member_count; ++index) {
      const member_descriptor_t& descriptor = *R::s_member_var_register[index];
      members[py::str(std::string(descriptor.name))] =
          member_of_whole(whole, record, descriptor.offset, conversions<R>[index].to_python, owner);
    }
    return members;
  });
}

template <described_record R>
void write_member(R& record, std::size_t index, py::handle value) {
  const member_descriptor_t& descriptor = *R::s_member_var_register[index];
  checked_write(record, [&](R& written) {
    conversions<R>[index].from_python(descriptor.get_value_void_ptr(&written), value, name_text(descriptor));
  });
}

template <described_record R>
const std::string& docstring() {
  static const std::string text = reflexio::get_docstring<R>();
  return text;
}

inline constexpr const char* mask_doc =
    "mask: an int bit mask of the members to leave out (bit i for the member of index i); 0 "
    "considers every member";

// The enumeration protocol on the code: equality of class and code, hash, int and
// representation by the code. pybind11's own reaches the code through int(), which fails for
// the enums held in one unsigned byte (their value, and so their int(), is a one-byte bytes
// object) and compares convertible enums equal to plain ints.
inline py::int_ enum_code(py::handle entry) {
  const py::object value = entry.attr("value");
  if (py::isinstance<py::bytes>(value)) {
    return py::int_(static_cast<unsigned char>(value.cast<std::string>().at(0)));
  }
  return py::int_(value);
}

inline bool same_enum_entry(const py::object& a, const py::object& b) {
  return py::type::handle_of(a).is(py::type::handle_of(b)) && enum_code(a).equal(enum_code(b));
}

// __setstate__ matches its argument as the constructor does and sets an instance that __new__
// made, as unpickling does, through pybind11's own. Any other instance keeps its value: members
// are shared by every user of the class, instances serve as dictionary keys, and those read from
// a record refer into it.
template <class E>
void install_enum_state(py::enum_<E>& cls) {
  using scalar = typename py::enum_<E>::Scalar;
  py::object set_new_instance = cls.attr("__setstate__");
  py::cpp_function set_state(
      [set_new_instance](const state_target<E>& self, scalar state) {
        if (app_utils::python::holds_value(self.object)) {
          throw py::type_error("cannot change " + std::string(py::str(self.object)) +
                               ": an enum instance keeps its value; __setstate__ sets only a new instance made by "
                               "__new__, as unpickling does");
        }
        set_new_instance(self.object, py::cast(state));
      },
      py::name("__setstate__"), py::is_method(cls), py::arg("state"));
  app_utils::python::call_as_method(set_state);
  cls.attr("__setstate__") = set_state;
}

template <class E>
void install_enum_protocol(py::enum_<E>& cls) {
  install_enum_state(cls);
  // Nor does __init__ change an instance that holds a value.
  app_utils::python::init_new_instances_only(cls);
  cls.attr("__eq__") = py::cpp_function([](const py::object& a, const py::object& b) { return same_enum_entry(a, b); },
                                        py::name("__eq__"), py::is_method(cls), py::arg("other"));
  cls.attr("__ne__") = py::cpp_function([](const py::object& a, const py::object& b) { return !same_enum_entry(a, b); },
                                        py::name("__ne__"), py::is_method(cls), py::arg("other"));
  cls.attr("__hash__") =
      py::cpp_function([](const py::object& a) { return enum_code(a); }, py::name("__hash__"), py::is_method(cls));
  cls.attr("__repr__") = py::cpp_function(
      [](const py::object& a) {
        return py::str("<{}.{}: {}>").format(py::type::handle_of(a).attr("__name__"), a.attr("name"), enum_code(a));
      },
      py::name("__repr__"), py::is_method(cls));
  // int() and operator.index() must give an int: pybind11's return the value, which for the
  // one-byte enums is a bytes object that Python refuses as their result.
  cls.attr("__int__") =
      py::cpp_function([](const py::object& a) { return enum_code(a); }, py::name("__int__"), py::is_method(cls));
  cls.attr("__index__") =
      py::cpp_function([](const py::object& a) { return enum_code(a); }, py::name("__index__"), py::is_method(cls));
  // The state is the value, in the form __setstate__ takes back.
  cls.attr("__getstate__") =
      py::cpp_function([](const py::object& a) { return a.attr("value"); }, py::name("__getstate__"), py::is_method(cls));
}

}  // namespace detail

// The Python operations of R's members, in table order: conversions<R> (to and from Python,
// numpy field) and property_definitions<R>, parallel to R::s_member_var_register.
using detail::conversions;
using detail::property_definitions;

template <enumatic::wrapper_enum E>
void wrap_enum_with_pybind(py::module_& module) {
  static bool registered = false;
  if (registered) {
    return;
  }
  // Set first: pybind11 refuses a second class for the type after a partial failure.
  registered = true;
  using table = Enumatic<E>;
  // pybind11 takes the names as texts; these live until exit.
  static const std::string class_name(table::name);
  py::enum_<E> cls(module, class_name.c_str());
  for (const auto& entry : table::enum_value_details) {
    cls.value(std::string(entry.name).c_str(), static_cast<E>(entry.value));
  }
  detail::install_enum_protocol(cls);
}

template <class A>
void wrap_array_with_pybind(py::module_& module) {
  static bool registered = false;
  if (registered) {
    return;
  }
  registered = true;
  using element = typename A::value_type;
  constexpr std::size_t size = std::tuple_size_v<A>;
  // A negative index counts from the end; IndexError outside -size .. size - 1.
  constexpr auto position = [](std::int64_t index) {
    const std::int64_t adjusted = index < 0 ? index + static_cast<std::int64_t>(size) : index;
    if (adjusted < 0 || adjusted >= static_cast<std::int64_t>(size)) {
      throw py::index_error();
    }
    return static_cast<std::size_t>(adjusted);
  };
  static const std::string class_name(app_utils::typeName<A>());
  py::class_<A> cls(module, class_name.c_str());
  cls.def(py::init<>())
      .def("__eq__", [](const A& a, const A& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const A& a, const A& b) { return a != b; }, py::is_operator())
      .def("__str__", [](const A& a) { return py::str(app_utils::strutils::to_string(a)); })
      .def("__len__", [](const A&) { return size; })
      .def("__setitem__", [position](A& a, std::int64_t index, element c) { a[position(index)] = c; })
      .def("__getitem__", [position](const A& a, std::int64_t index) { return a[position(index)]; });
  app_utils::python::init_new_instances_only(cls);
}

template <described_record R>
void wrap_with_pybind(py::module_& module) {
  static bool registered = false;
  if (registered) {
    return;
  }
  registered = true;
  using view_type = reflexio_fat_view<R>;
  static const std::string class_name(app_utils::typeName<R>(true));
  constexpr const auto& descriptors = R::s_member_var_register;

  py::class_<R> cls(module, class_name.c_str());
  cls.def(py::init<>())
      .def_property_readonly_static("__doc__", [](const py::object&) { return detail::docstring<R>(); })
      .def("__deepcopy__", [](const R& self, const py::dict&) { return whole_copy(self); })
      // None compares as a foreign object would: unequal.
      .def(
          "__eq__", [](const R& a, const R* b) { return b != nullptr && equal_values(whole_copy(a), whole_copy(*b)); },
          py::is_operator())
      .def(
          "__ne__", [](const R& a, const R* b) { return b == nullptr || !equal_values(whole_copy(a), whole_copy(*b)); },
          py::is_operator())
      .def("__str__",
           [](const R& self) { return read_whole(self, [](const R& whole) { return to_yaml_string(whole); }); })
      .def("as_dict", [](bound_self<R> self) { return detail::read_members(*self.record, self.object); })
      .def("__len__", [](const R&) { return R::member_count; })
      .def("__getitem__",
           [](bound_self<R> self, const std::string& key) {
             return detail::read_member(*self.record, detail::find_member<R>(key, [](std::size_t) { return false; }),
                                        self.object);
           })
      .def("__setitem__",
           [](R& self, const std::string& key, const py::object& value) {
             detail::write_member(self, detail::find_member<R>(key, [](std::size_t) { return false; }), value);
           })
      .def("__getitem__",
           [](bound_self<R> self, std::uint64_t index) {
             return detail::read_member(*self.record, detail::checked_index<R>(index), self.object);
           })
      .def("__setitem__", [](R& self, std::uint64_t index,
                             const py::object& value) { detail::write_member(self, detail::checked_index<R>(index), value); })
      .def_static("get_serial_size", [] { return serial_size_v<R>; })
      .def("deserialize",
           [](R& self, const py::bytes& data) {
             const std::string_view bytes = data;
             std::size_t result = 0;
             detail::checked_write(self, [&](R& written) {
               result = from_bytes(std::as_bytes(std::span(bytes.data(), bytes.size())), written);
             });
             return result;
           })
      .def("serialize",
           [](const R& self) {
             std::array<std::byte, serial_size_v<R>> buffer{};
             read_whole(self, [&](const R& whole) { to_bytes(whole, buffer); });
             return py::bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
           })
      .def(
          "non_default_values",
          [](const R& self, const mask_t<R>& mask) { return non_default_values(whole_copy(self), mask); },
          (std::string("The names of the members that do not hold their defaults.\n") + detail::mask_doc).c_str())
      .def(
          "has_all_default_values",
          [](const R& self, const mask_t<R>& mask) { return has_all_default_values(whole_copy(self), mask); },
          (std::string("Whether every member holds its default.\n") + detail::mask_doc).c_str())
      .def("differing_members",
           [](const R& self, const R* other) {
             return differing_members(whole_copy(self), whole_copy(detail::required(other, "other")));
           })
      .def("differences",
           [](const R& self, const R* other) {
             return whole_copy(self).differences(whole_copy(detail::required(other, "other")));
           });
  // A second __init__ would not reset the record to its defaults but leave it as it is.
  app_utils::python::init_new_instances_only(cls);

  for (std::size_t index = 0; index < R::member_count; ++index) {
    property_definitions<R>[index](module, cls, detail::name_text(*descriptors[index]), descriptors[index]->offset);
  }

  std::vector<py::detail::field_descriptor> fields;
  for (std::size_t index = 0; index < R::member_count; ++index) {
    conversions<R>[index].add_numpy_field(fields, detail::name_text(*descriptors[index]), descriptors[index]->offset);
  }
  py::detail::npy_format_descriptor<R>::register_dtype(std::move(fields));
  cls.def_property_readonly_static("dtype", [](const py::object&) { return py::dtype::of<R>(); });

  static const std::string view_name = class_name + "_fview";
  py::class_<view_type> view(module, view_name.c_str(), py::dynamic_attr());
  // Views come from the system only, and the instances it makes do not go through __new__:
  // from Python, __new__ alone would give an instance whose record pointer was never set.
  view.attr("__new__") = py::staticmethod(py::cpp_function([](py::handle cls, const py::args&) -> py::object {
    throw py::type_error(py::str("{}.{}: No constructor defined!")
                             .format(cls.attr("__module__"), cls.attr("__qualname__"))
                             .cast<std::string>());
  }));
  const auto skip_stale = [](const view_type& fat) { return [&fat](std::size_t index) { return fat.mask[index]; }; };
  view.def_property_readonly_static("__doc__", [](const py::object&) { return detail::docstring<R>(); })
      .def("__str__",
           [](const view_type& self) { return to_yaml_string(reflexio_view<const R>{self.mask, self.object}); })
      .def("object", [](const view_type& self) { return R(*self.object); })
      .def(
          "__len__", [](const view_type& self) { return self.size(); },
          "return the number of populated (non-stale) fields")
      .def("__getitem__",
           [skip_stale](bound_self<view_type> self, const std::string& key) {
             const view_type& fat = *self.record;
             return detail::read_member(*fat.object, detail::find_member<R>(key, skip_stale(fat)), self.object);
           })
      .def("__setitem__", [skip_stale](view_type& self, const std::string& key, const py::object& value) {
        detail::write_member(*self.object, detail::find_member<R>(key, skip_stale(self)), value);
      });
}

// Moves a fat view into a new Python view object and sets, for each member the view carries,
// an attribute of the member's name holding a copy of its value.
template <described_record R>
py::object publish_view(reflexio_fat_view<R>&& view) {
  py::object published = py::cast(std::move(view), py::return_value_policy::move);
  const auto& held = published.cast<const reflexio_fat_view<R>&>();
  for (std::size_t index = 0; index < R::member_count; ++index) {
    if (!held.mask[index]) {
      const member_descriptor_t& descriptor = *R::s_member_var_register[index];
      published.attr(detail::name_text(descriptor)) = conversions<R>[index].to_python(
          descriptor.get_value_void_ptr(held.object), py::return_value_policy::move, py::handle());
    }
  }
  return published;
}

}  // namespace reflexio::python

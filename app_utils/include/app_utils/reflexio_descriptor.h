// The interface of record member descriptors and the errors of the record byte reader. Generic
// record code (byte form, text documents, comparisons) works through this interface only; the
// typed descriptors and the declaration of records are in reflexio.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "app_utils/exception.h"

namespace reflexio {

// The constant descriptor of one member of a described record. Every operation that takes a
// record takes the address of the whole record and applies the descriptor's own offset.
// Descriptors are constant-initialised static objects: they are never created, copied or
// destroyed at run time, and any thread reads them without locks.
//
// The virtual operations keep this order (other layers rely on it):
//   destructor, get_value_void_ptr (const and not), get_min_value_void_ptr,
//   get_max_value_void_ptr, get_values_list_void_ptr, type_code, type_name,
//   default_as_string, value_as_string, set_value_from_string, default_to_yaml,
//   value_to_yaml, set_value_from_yaml, copy_value, is_default, set_to_default, get_offset,
//   differs, serial_size, to_bytes, from_bytes.
// The Python operations of the records bound to Python are a separate layer over the typed
// descriptors (see reflexio.h), so code without the Python binding library builds without it.
class member_descriptor_t {
 public:
  std::string_view name;         // the member's identifier, the key in YAML, Python and messages
  std::string_view description;  // free text for docstrings; may be empty
  std::uint64_t offset;          // byte position of the member in the record
  // Whether the member is itself a described record: its byte form is then the nested record's
  // whole byte form, which checks its input itself.
  bool nested_record;

  constexpr member_descriptor_t(std::string_view name, std::string_view description,
                                std::uint64_t offset, bool nested_record)
      : name(name), description(description), offset(offset), nested_record(nested_record) {}
  member_descriptor_t(const member_descriptor_t&) = delete;
  member_descriptor_t& operator=(const member_descriptor_t&) = delete;
  constexpr virtual ~member_descriptor_t() = default;

  // Address of the member inside the record.
  virtual const void* get_value_void_ptr(const void* record) const = 0;
  virtual void* get_value_void_ptr(void* record) const = 0;
  // Address of the member's bound (a constant of the member type), or null without one.
  virtual const void* get_min_value_void_ptr() const = 0;
  virtual const void* get_max_value_void_ptr() const = 0;
  // For a wrapper enum member, the address of a values_list_fn giving the enumerator names in
  // declaration order (see values_list below); null for every other member type.
  virtual const void* get_values_list_void_ptr() const = 0;
  // Hash of the member type's run-time type identity: equal for members of one type.
  virtual std::uint64_t type_code() const = 0;
  // Text of the member type ("float", "uint8_t", "std::array<char, 32>", "EnumType",
  // "unit<units::voltage::volts_, float, units::linear_scale>", a nested record's bare name);
  // valid for the life of the process.
  virtual const char* type_name() const = 0;

  // Text of the default and of the member (value_text.h; a nested record gives its YAML
  // document).
  virtual std::string default_as_string() const = 0;
  virtual std::string value_as_string(const void* record) const = 0;
  // Reads text into the member; a text the type's reader rejects changes nothing and raises
  // nothing, the reader's errors pass.
  virtual void set_value_from_string(void* record, std::string_view text) const = 0;
  // The YAML value after "name: " (yaml_utils.h; a nested record writes its indented block).
  virtual void default_to_yaml(std::ostream& out) const = 0;
  virtual void value_to_yaml(const void* record, std::ostream& out) const = 0;
  // Reads the rest of the current line (or, for a nested record, its block of lines) into the
  // member; a rejected value raises "failed converting to yaml:" with the line.
  virtual void set_value_from_yaml(void* record, std::istream& in) const = 0;

  // Copies the whole member value (a nested record with its undescribed bytes).
  virtual void copy_value(void* destination, const void* source) const = 0;
  // Whether the member equals the default by the member type's equality: exact for integers,
  // enums and byte arrays, bytes for bool, IEEE for float (NaN equals nothing), the unit-value
  // tolerance for unit values and byte_degree_t, member by member for a nested record.
  virtual bool is_default(const void* record) const = 0;
  virtual void set_to_default(void* record) const = 0;
  constexpr virtual std::uint64_t get_offset() const = 0;
  // The negation of the member type's equality between the two records.
  virtual bool differs(const void* a, const void* b) const = 0;

  // Bytes of the member in the byte form: a constant of the member type.
  constexpr virtual std::size_t serial_size() const = 0;
  // Writes the member into the first serial_size() bytes of out and returns that count;
  // raises app_utils::Exception when out is shorter. Does not allocate otherwise.
  virtual std::size_t to_bytes(std::span<std::byte> out, const void* record) const = 0;
  // Reads the member from the first bytes of in and returns the count read; raises
  // PartialDeserializationException for an empty input and CorruptedDeserializationException
  // for a shorter one (counts relative to in), reading nothing past in.
  virtual std::size_t from_bytes(std::span<const std::byte> in, void* record) const = 0;
};

// The function that get_values_list_void_ptr points at.
using values_list_fn = std::span<const std::string_view> (*)();

// The enumerator names of a wrapper enum member; empty for every other member.
inline std::span<const std::string_view> values_list(const member_descriptor_t& descriptor) {
  const void* function = descriptor.get_values_list_void_ptr();
  if (function == nullptr) {
    return {};
  }
  return reinterpret_cast<values_list_fn>(const_cast<void*>(function))();
}

// Descriptor tables as generic code receives them.
using descriptor_table = std::span<const member_descriptor_t* const>;

// Errors of the byte reader; they take the location text and message parts like
// app_utils::Exception.
class DeserializationException : public app_utils::Exception {
 public:
  using app_utils::Exception::Exception;
};

// The data ended before an included member began.
class PartialDeserializationException : public DeserializationException {
 public:
  using DeserializationException::DeserializationException;
};

// The data ended inside an included member.
class CorruptedDeserializationException : public DeserializationException {
 public:
  using DeserializationException::DeserializationException;
};

}  // namespace reflexio

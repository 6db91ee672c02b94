// The Python forms of the record member types that pybind11 would otherwise convert as
// numbers or plain lists: an 8-bit unsigned value is one character, the two character arrays
// are sequences of characters, and a member mask is an int bit mask.
//
// These casters replace pybind11's own for those types, so every source of a module must see
// them before it converts any of the types (the module force-includes this header); two
// sources converting uint8_t differently would break the one-definition rule. Only the Python
// module includes this header: app_utils itself does not depend on pybind11.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace reflexio::python {

// The byte that one character stands for. text is the UTF-8 form of a str, or the raw content
// of a bytes or bytearray object. A single byte is taken as it is; the two-byte UTF-8 forms of
// U+0080 to U+00FF give their code point. Raises pybind11::value_error otherwise.
inline unsigned char character_byte(const std::string& text) {
  const std::size_t size = text.size();
  if (size == 0) {
    throw pybind11::value_error("Cannot convert empty string to a character");
  }
  const auto first = static_cast<unsigned char>(text[0]);
  if (size == 1) {
    return first;
  }
  if (size <= 4 && (first & 0x80) != 0) {
    // The length the first byte announces: 110xxxxx two, 1110xxxx three, anything else four.
    const std::size_t announced = (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : 4;
    if (announced == size) {
      if (size == 2 && (first & 0xFC) == 0xC0) {
        // Only a lead 0xC2 or 0xC3 and a continuation byte form U+0080 to U+00FF; a bytes
        // object may hold any two bytes, and 0xC0 and 0xC1 begin over-long forms of ASCII.
        const auto second = static_cast<unsigned char>(text[1]);
        if (first < 0xC2 || (second & 0xC0) != 0x80) {
          throw pybind11::value_error("Expected a character, but multi-character string found");
        }
        return static_cast<unsigned char>(((first & 0x03) << 6) | (second & 0x3F));
      }
      throw pybind11::value_error("Character code point not in range(0x100)");
    }
  }
  throw pybind11::value_error("Expected a character, but multi-character string found");
}

// Takes the text of a str (UTF-8), bytes or bytearray object; false for any other object.
inline bool load_text(pybind11::handle source, std::string& text) {
  PyObject* object = source.ptr();
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
      PyErr_Clear();  // a str that has no UTF-8 form (lone surrogates) is no character
      return false;
    }
    text.assign(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyBytes_Check(object)) {
    text.assign(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    return true;
  }
  if (PyByteArray_Check(object)) {
    text.assign(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
    return true;
  }
  return false;
}

// A str of the UTF-8 text, with each byte that is no part of it written as a \xNN escape, for
// texts that may quote a caller's bytes (keys, file names, lines of a file) and must reach
// Python whole. A null object, with the Python error set, only when memory runs out.
inline pybind11::object escaped_text(std::string_view text) {
  return pybind11::reinterpret_steal<pybind11::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

}  // namespace reflexio::python

namespace pybind11::detail {

// uint8_t as one character: a bytes object of length 1 out; a one-character str (code point
// below 256), bytes or bytearray in. An int is refused (the overload does not match). The
// text is checked when the value is taken, so a bad character raises ValueError with
// pybind11's character messages; None reaches that check only in the pass with conversions,
// so that overloads taking None are tried first.
template <>
class type_caster<unsigned char> {
 public:
  static constexpr auto name = const_name("str");
  template <typename T>
  using cast_op_type = movable_cast_op_type<T>;

  bool load(handle source, bool convert) {
    if (!source) {
      return false;
    }
    if (source.is_none()) {
      if (!convert) {
        return false;
      }
      none_ = true;
      return true;
    }
    return reflexio::python::load_text(source, text_);
  }

  static handle cast(unsigned char value, return_value_policy /*policy*/, handle /*parent*/) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&value), 1);
  }

  operator unsigned char*() { return &take(); }
  operator unsigned char&() { return take(); }
  operator unsigned char&&() && { return std::move(take()); }

 private:
  unsigned char& take() {
    if (none_) {
      throw value_error("Cannot convert None to a character");
    }
    value_ = reflexio::python::character_byte(text_);
    return value_;
  }

  std::string text_;
  bool none_ = false;
  unsigned char value_ = 0;
};

// The character arrays of records (names, byte tables) as sequences of N characters: a new
// list out (one-character str decoded as Latin-1 for char, one-byte bytes for unsigned char);
// in, any sequence of exactly N characters (a str of N characters qualifies; the items of a
// bytes object are ints and do not), or an instance of the array's own Python class, whose
// storage is then used directly: reading an instance through its own length and items would
// call back into this caster without end. The items are converted whole before the value is
// used, so a bad item leaves the target unchanged.
template <class Element, std::size_t N>
class character_array_caster {
 public:
  using array_type = std::array<Element, N>;
  static constexpr auto name = const_name("List[str[") + const_name<N>() + const_name("]]");
  template <typename T>
  using cast_op_type = movable_cast_op_type<T>;

  bool load(handle source, bool convert) {
    if (!source) {
      return false;
    }
    if (const type_info* registered = get_type_info(typeid(array_type));
        registered != nullptr && PyObject_TypeCheck(source.ptr(), registered->type)) {
      type_caster_generic instance(registered);
      if (!instance.load(source, false)) {
        return false;
      }
      target_ = static_cast<array_type*>(instance.value);
      return target_ != nullptr;
    }
    if (!isinstance<sequence>(source)) {
      return false;
    }
    const auto items = reinterpret_borrow<sequence>(source);
    if (items.size() != N) {
      return false;
    }
    // Exactly N items by position, the length asked once: a Python __len__ may answer
    // differently each time, and an iterator that asks again would write past the array or
    // stop short and leave items unset.
    for (std::size_t index = 0; index < N; ++index) {
      const object item = items[index];
      make_caster<Element> element;
      if (!element.load(item, convert)) {
        return false;
      }
      value_[index] = cast_op<Element&&>(std::move(element));
    }
    return true;
  }

  template <class T>
  static handle cast(T&& source, return_value_policy policy, handle parent) {
    list items(N);
    for (std::size_t index = 0; index < N; ++index) {
      object item = reinterpret_steal<object>(make_caster<Element>::cast(source[index], policy, parent));
      if (!item) {
        return handle();
      }
      PyList_SET_ITEM(items.ptr(), static_cast<ssize_t>(index), item.release().ptr());
    }
    return items.release();
  }

  operator array_type*() { return target_; }
  operator array_type&() { return *target_; }
  operator array_type&&() && { return std::move(*target_); }

 private:
  array_type value_{};
  array_type* target_ = &value_;
};

template <std::size_t N>
class type_caster<std::array<char, N>> : public character_array_caster<char, N> {};
template <std::size_t N>
class type_caster<std::array<unsigned char, N>> : public character_array_caster<unsigned char, N> {};

// A member mask (bit i for the record's member i) as a Python int: bit i of the int is bit i
// of the mask. A negative int, or one with a bit at N or above, does not convert; a float
// never does.
template <std::size_t N>
class type_caster<std::bitset<N>> {
 public:
  PYBIND11_TYPE_CASTER(std::bitset<N>, const_name("int"));

  bool load(handle source, bool /*convert*/) {
    if (!source || !PyLong_Check(source.ptr())) {
      return false;
    }
    const auto number = reinterpret_borrow<int_>(source);
    if (number < int_(0) || number.attr("bit_length")().template cast<std::size_t>() > N) {
      return false;
    }
    value.reset();
    const int_ word_mask(0xFFFFFFFFu);
    for (std::size_t first = 0; first < N; first += 32) {
      const auto word = (number >> int_(first)) & word_mask;
      const std::uint32_t bits = word.template cast<std::uint32_t>();
      for (std::size_t bit = 0; bit < 32 && first + bit < N; ++bit) {
        value[first + bit] = ((bits >> bit) & 1u) != 0;
      }
    }
    return true;
  }

  static handle cast(const std::bitset<N>& mask, return_value_policy /*policy*/, handle /*parent*/) {
    object number = int_(0);
    for (std::size_t bit = N; bit-- > 0;) {
      number = (number << int_(1)) | int_(mask[bit] ? 1 : 0);
    }
    return number.release();
  }
};

}  // namespace pybind11::detail

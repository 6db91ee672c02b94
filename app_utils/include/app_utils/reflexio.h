// Described records: each member is declared once, with its type, name, default, description
// and optional bounds, and from that declaration come the member with its initialiser, a
// constant descriptor R::__<member>_descr and the record's table R::s_member_var_register. On
// the table stand the record-level operations: defaults, copies, comparisons, member masks and
// the byte form.
//
//   namespace vela {
//   struct initial_state_t : reflexio::ReflexioStructBase<initial_state_t, 2> {
//     REFLEXIO_MEMBER_VAR(units::angle::degree_t, init_pos, 0.0f, "initial position", 0.0f, 360.0f)
//     REFLEXIO_MEMBER_VAR((std::array<char, 32>), name, {}, "")
//   };
//   }
//
// REFLEXIO_MEMBER_VAR(type, name, default, description[, minimum[, maximum]]): a type with a
// comma goes in parentheses; the member and the descriptor's default are both initialised with
// braces from default; a bound is a constant expression converted to the member type, and
// reflexio::no_bound skips a minimum. REFLEXIO_UNDESCRIBED_VAR(type, name, initialiser)
// declares storage that no descriptor covers (copied with the record, touched by nothing
// else). Every field of a record is declared through one of the two: descriptor offsets are
// computed while the record is still incomplete (so that descriptors can be constant members
// of it) and checked against offsetof once it is complete.
//
// Member masks (std::bitset<N>, bit i for table entry i) leave a member out where their bit is
// set, everywhere; an all-clear mask covers every member.
//
// Layers that need the member types (the Python properties, numpy fields) reach the typed
// descriptors through reflexio::typed_descriptor and reflexio::for_each_member, so they can
// be added without touching the records.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app_utils/exception.h"
#include "app_utils/reflexio_descriptor.h"
#include "app_utils/reflexio_member_types.h"
#include "app_utils/reflexio_utils.h"
#include "app_utils/type_names.h"
#include "app_utils/value_text.h"
#include "app_utils/yaml_utils.h"

namespace reflexio {

// Leaves out a minimum in a member declaration that has only a maximum.
struct no_bound_t {};
inline constexpr no_bound_t no_bound{};

// ---------------------------------------------------------------------------------------
// Record-level operations (they use the descriptor interface only)

template <described_record R>
using mask_t = std::bitset<R::member_count>;

// The full byte form's size of R: a constant.
template <described_record R>
constexpr std::size_t full_serial_size() {
  std::size_t size = 0;
  for (const member_descriptor_t* descriptor : R::s_member_var_register) {
    size += descriptor->serial_size();
  }
  return size;
}

template <described_record R>
inline constexpr std::size_t serial_size_v = full_serial_size<R>();

// Bytes of the members that mask does not leave out.
template <described_record R>
std::size_t serial_size(const mask_t<R>& mask = {}) {
  if (mask.none()) {
    return serial_size_v<R>;
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < R::member_count; ++i) {
    if (!mask[i]) {
      size += R::s_member_var_register[i]->serial_size();
    }
  }
  return size;
}

// Writes the included members in table order, little-endian, without gaps, and returns the
// count written. Raises app_utils::Exception, writing nothing, when out is shorter than the
// serial size. Does not allocate otherwise.
template <described_record R>
std::size_t to_bytes(const R& record, std::span<std::byte> out, const mask_t<R>& mask = {}) {
  const std::size_t size = serial_size<R>(mask);
  if (out.size() < size) [[unlikely]] {
    THROW_APP_EXCEPTION("output buffer is not big enough to accommodate object", out.size(), '<', size);
  }
  std::size_t written = 0;
  for (std::size_t i = 0; i < R::member_count; ++i) {
    if (!mask[i]) {
      written += R::s_member_var_register[i]->to_bytes(out.subspan(written), &record);
    }
  }
  return written;
}

// Reads the included members in table order and returns the count read; bytes after the last
// included member are not examined. Raises PartialDeserializationException when the data ends
// before an included member, CorruptedDeserializationException when it ends inside one (no
// byte past in is read); the members read before keep their new values, the others their
// former ones. Does not allocate otherwise.
template <described_record R>
std::size_t from_bytes(std::span<const std::byte> in, R& record, const mask_t<R>& mask = {}) {
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < R::member_count; ++i) {
    if (mask[i]) {
      continue;
    }
    const member_descriptor_t& descriptor = *R::s_member_var_register[i];
    if (consumed >= in.size()) [[unlikely]] {
      throw PartialDeserializationException(APP_UTILS_STACK_INFO(), descriptor.name,
                                            ": no data left for deserialization of",
                                            app_utils::typeName<R>());
    }
    // A nested record checks its own bytes and names its own member.
    if (!descriptor.nested_record && in.size() - consumed < descriptor.serial_size()) [[unlikely]] {
      throw CorruptedDeserializationException(
          APP_UTILS_STACK_INFO(), descriptor.name, ": not enough data for deserialization of",
          app_utils::typeName<R>(), "required", consumed + descriptor.serial_size(), "bytes, found",
          in.size());
    }
    consumed += descriptor.from_bytes(in.subspan(consumed), &record);
  }
  return consumed;
}

// Whether no member differs between a and b (each by its type's equality).
template <described_record R>
bool equal_values(const R& a, const R& b) {
  for (const member_descriptor_t* descriptor : R::s_member_var_register) {
    if (descriptor->differs(&a, &b)) {
      return false;
    }
  }
  return true;
}

// The names of the members that differ, in table order.
template <described_record R>
std::vector<std::string_view> differing_members(const R& a, const R& b) {
  std::vector<std::string_view> names;
  for (const member_descriptor_t* descriptor : R::s_member_var_register) {
    if (descriptor->differs(&a, &b)) {
      names.push_back(descriptor->name);
    }
  }
  return names;
}

// Whether every member that mask does not leave out holds its default (a NaN default never
// does).
template <described_record R>
bool has_all_default_values(const R& record, const mask_t<R>& mask = {}) {
  for (std::size_t i = 0; i < R::member_count; ++i) {
    if (!mask[i] && !R::s_member_var_register[i]->is_default(&record)) {
      return false;
    }
  }
  return true;
}

// The names of the included members that do not hold their defaults, in table order.
template <described_record R>
std::vector<std::string_view> non_default_values(const R& record, const mask_t<R>& mask = {}) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < R::member_count; ++i) {
    if (!mask[i] && !R::s_member_var_register[i]->is_default(&record)) {
      names.push_back(R::s_member_var_register[i]->name);
    }
  }
  return names;
}

// Copies the included members from source to destination.
template <described_record R>
void copy_values(R& destination, const R& source, const mask_t<R>& mask = {}) {
  for (std::size_t i = 0; i < R::member_count; ++i) {
    if (!mask[i]) {
      R::s_member_var_register[i]->copy_value(&destination, &source);
    }
  }
}

// Stores the defaults into the included members.
template <described_record R>
void set_to_default_values(R& record, const mask_t<R>& mask = {}) {
  for (std::size_t i = 0; i < R::member_count; ++i) {
    if (!mask[i]) {
      R::s_member_var_register[i]->set_to_default(&record);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Typed descriptors

template <class R, class F>
class member_descriptor_impl_t final : public member_descriptor_t {
 public:
  using bound_fn = const F* (*)();

  F default_value;          // the member's in-class initialiser
  bound_fn min_value_fn;    // null without a lower bound
  bound_fn max_value_fn;    // null without an upper bound

  constexpr member_descriptor_impl_t(std::string_view name, std::string_view description,
                                     std::uint64_t offset, const F& default_value,
                                     bound_fn min_value_fn, bound_fn max_value_fn)
      : member_descriptor_t(name, description, offset, kind == detail::member_kind::record),
        default_value(default_value),
        min_value_fn(min_value_fn),
        max_value_fn(max_value_fn) {}
  // Declared so that descriptors can be constant members of the record they describe while it
  // is still incomplete.
  constexpr ~member_descriptor_impl_t() override = default;

  const F& value(const void* record) const {
    return *static_cast<const F*>(get_value_void_ptr(record));
  }
  F& value(void* record) const { return *static_cast<F*>(get_value_void_ptr(record)); }

  const void* get_value_void_ptr(const void* record) const override {
    return static_cast<const std::byte*>(record) + offset;
  }
  void* get_value_void_ptr(void* record) const override {
    return static_cast<std::byte*>(record) + offset;
  }
  const void* get_min_value_void_ptr() const override {
    return min_value_fn == nullptr ? nullptr : min_value_fn();
  }
  const void* get_max_value_void_ptr() const override {
    return max_value_fn == nullptr ? nullptr : max_value_fn();
  }
  const void* get_values_list_void_ptr() const override {
    if constexpr (kind == detail::member_kind::wrapper_enum) {
      return reinterpret_cast<const void*>(&detail::enum_names<F>);
    } else {
      return nullptr;
    }
  }
  std::uint64_t type_code() const override { return typeid(F).hash_code(); }
  const char* type_name() const override { return detail::type_name_text<F>(); }

  std::string default_as_string() const override { return as_text(default_value); }
  std::string value_as_string(const void* record) const override { return as_text(value(record)); }
  void set_value_from_string(void* record, std::string_view text) const override {
    if constexpr (kind == detail::member_kind::record) {
      std::istringstream in{std::string(text)};
      details::from_yaml(&value(record), F::s_member_var_register, in, details::no_filter(), 0);
    } else {
      // A text the reader rejects leaves the member as it was.
      static_cast<void>(app_utils::strutils::from_string(value(record), text));
    }
  }
  void default_to_yaml(std::ostream& out) const override { yaml(default_value, out); }
  void value_to_yaml(const void* record, std::ostream& out) const override { yaml(value(record), out); }
  void set_value_from_yaml(void* record, std::istream& in) const override {
    if constexpr (kind == detail::member_kind::record) {
      details::from_yaml(&value(record), F::s_member_var_register, in, details::no_filter(), 0);
    } else {
      yaml_utils::from_yaml(value(record), in);
    }
  }

  void copy_value(void* destination, const void* source) const override {
    value(destination) = value(source);
  }
  bool is_default(const void* record) const override { return equal(value(record), default_value); }
  void set_to_default(void* record) const override { value(record) = default_value; }
  constexpr std::uint64_t get_offset() const override { return offset; }
  bool differs(const void* a, const void* b) const override { return !equal(value(a), value(b)); }

  constexpr std::size_t serial_size() const override {
    if constexpr (kind == detail::member_kind::record) {
      return serial_size_v<F>;
    } else {
      return detail::leaf_serial_size<F>();
    }
  }

  std::size_t to_bytes(std::span<std::byte> out, const void* record) const override {
    if constexpr (kind == detail::member_kind::record) {
      return reflexio::to_bytes(value(record), out);
    } else {
      constexpr std::size_t size = detail::leaf_serial_size<F>();
      if (out.size() < size) [[unlikely]] {
        THROW_APP_EXCEPTION("output buffer is not big enough to accommodate object", out.size(), '<', size);
      }
      detail::leaf_to_bytes(value(record), out.data());
      return size;
    }
  }

  std::size_t from_bytes(std::span<const std::byte> in, void* record) const override {
    if constexpr (kind == detail::member_kind::record) {
      return reflexio::from_bytes(in, value(record));
    } else {
      constexpr std::size_t size = detail::leaf_serial_size<F>();
      if (in.empty()) [[unlikely]] {
        throw PartialDeserializationException(APP_UTILS_STACK_INFO(), name,
                                              ": no data left for deserialization of",
                                              app_utils::typeName<R>());
      }
      if (in.size() < size) [[unlikely]] {
        throw CorruptedDeserializationException(APP_UTILS_STACK_INFO(), name,
                                                ": not enough data for deserialization of",
                                                app_utils::typeName<R>(), "required", size,
                                                "bytes, found", in.size());
      }
      detail::leaf_from_bytes(in.data(), value(record));
      return size;
    }
  }

 private:
  static constexpr detail::member_kind kind = detail::kind_of<F>();

  static std::string as_text(const F& member) {
    if constexpr (kind == detail::member_kind::record) {
      std::ostringstream out;
      details::to_yaml(&member, F::s_member_var_register, details::no_filter(), out);
      return std::move(out).str();
    } else {
      return app_utils::strutils::to_string(member);
    }
  }

  static void yaml(const F& member, std::ostream& out) {
    if constexpr (kind == detail::member_kind::record) {
      details::to_yaml(&member, F::s_member_var_register, details::no_filter(), out);
    } else {
      yaml_utils::to_yaml(member, out);
    }
  }

  static bool equal(const F& a, const F& b) {
    if constexpr (kind == detail::member_kind::record) {
      return equal_values(a, b);  // described members only
    } else {
      return detail::leaf_equal(a, b);
    }
  }
};

// ---------------------------------------------------------------------------------------
// Declaration machinery

namespace detail {

// The fields declared so far in a record: their number, how many are described, and where the
// last one ends. Each declaration adds an overload of reflexio_layout taking rank<fields>;
// overload resolution picks the one of the highest rank, that is the latest declaration.
template <std::size_t Fields, std::size_t Described, std::size_t End>
struct layout_tag {
  static constexpr std::size_t fields = Fields;
  static constexpr std::size_t described = Described;
  static constexpr std::size_t end = End;
};

template <std::size_t I>
struct rank : rank<I - 1> {};
template <>
struct rank<0> {};

inline constexpr std::size_t max_fields = 255;

template <std::size_t I>
struct index {};

constexpr std::size_t align_up(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

template <class Before, class F>
inline constexpr std::size_t field_offset = align_up(Before::end, alignof(F));

template <class Before, class F, bool Described>
using next_layout = layout_tag<Before::fields + 1, Before::described + (Described ? 1 : 0),
                               field_offset<Before, F> + sizeof(F)>;

// The bound providers: a static constant of the member type, of which the function yields the
// address.
template <class F, auto Value>
const F* bound_address() {
  static constexpr F bound{Value};
  return &bound;
}

template <class F, auto Value>
constexpr const F* (*bound_provider())() {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(Value)>, no_bound_t>) {
    return nullptr;
  } else {
    return &bound_address<F, Value>;
  }
}

template <class F, auto Min = no_bound, auto Max = no_bound>
struct bounds {
  static constexpr const F* (*min)() = bound_provider<F, Min>();
  static constexpr const F* (*max)() = bound_provider<F, Max>();
};

template <class R, std::size_t... I>
constexpr std::array<const member_descriptor_t*, sizeof...(I)> make_table(std::index_sequence<I...>) {
  using last = decltype(R::reflexio_layout(rank<max_fields>{}));
  static_assert(last::fields < max_fields, "too many fields in one record");
  static_assert(last::described == sizeof...(I),
                "the member count of ReflexioStructBase differs from the described members");
  static_assert(align_up(last::end, alignof(R)) == sizeof(R),
                "every field of a described record is declared with REFLEXIO_MEMBER_VAR or "
                "REFLEXIO_UNDESCRIBED_VAR");
  static_assert(std::is_standard_layout_v<R> && std::is_trivially_copyable_v<R>,
                "described records are standard layout and trivially copyable");
  return {R::reflexio_descriptor(index<I>{})...};
}

template <class R, class F, std::size_t... I>
constexpr std::optional<std::size_t> find_member_index(F R::*member, std::index_sequence<I...>) {
  std::optional<std::size_t> found;
  const auto check = [&]<std::size_t Index>(index<Index> tag) {
    if constexpr (std::is_same_v<decltype(R::reflexio_member_pointer(tag)), F R::*>) {
      if (!found && R::reflexio_member_pointer(tag) == member) {
        found = Index;
      }
    }
  };
  (check(index<I>{}), ...);
  return found;
}

}  // namespace detail

// The empty base of every described record R with N described members.
template <class R, std::size_t N>
struct ReflexioStructBase {
  using reflexio_record_t = R;
  using mask_type = std::bitset<N>;
  static constexpr std::size_t member_count = N;

  // The descriptors in declaration order; the position is the member's index.
  static constexpr std::array<const member_descriptor_t*, N> s_member_var_register =
      detail::make_table<R>(std::make_index_sequence<N>{});

  // The index of a member named by a pointer to member; nullopt for undescribed storage.
  template <class F>
  static constexpr std::optional<std::size_t> find_member_index(F R::*member) {
    return detail::find_member_index(member, std::make_index_sequence<N>{});
  }

  // The index of a member named by a pointer to member; 0 for undescribed storage.
  template <class F>
  static constexpr std::size_t member_index(F R::*member) {
    return find_member_index(member).value_or(0);
  }

  // The mask that carries exactly the named members (every other bit set). Raises
  // app_utils::Exception for undescribed storage, which no mask can carry.
  template <class... F>
    requires(sizeof...(F) > 0)
  static mask_type make_vars_mask(F R::*... members) {
    mask_type carried;
    const auto carry = [&carried](auto member) {
      const std::optional<std::size_t> index = find_member_index(member);
      if (!index) {
        THROW_APP_EXCEPTION("make_vars_mask: member without a descriptor in", app_utils::typeName<R>());
      }
      carried.set(*index);
    };
    (carry(members), ...);
    return ~carried;
  }

  // One line "name: <this> vs <other>" per member that differs and that mask keeps; empty when
  // the records agree.
  std::string differences(const R& other, const mask_type& mask = {}) const {
    return details::differences(static_cast<const R*>(this), &other, R::s_member_var_register,
                                [&mask](std::size_t index) { return mask[index]; });
  }

  // Record equality: no member differs.
  friend bool operator==(const R& a, const R& b) { return equal_values(a, b); }

  // The root of the layout chain (only ever named in decltype).
  static detail::layout_tag<0, 0, 0> reflexio_layout(detail::rank<0>);
};

// The typed descriptor of member I of R, for layers that need the member type.
template <described_record R, std::size_t I>
constexpr const auto& typed_descriptor() {
  return *R::reflexio_descriptor(detail::index<I>{});
}

// Calls visit(typed descriptor, pointer to member) for every member of R in table order.
template <described_record R, class Visit>
constexpr void for_each_member(Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(typed_descriptor<R, I>(), R::reflexio_member_pointer(detail::index<I>{})), ...);
  }(std::make_index_sequence<R::member_count>{});
}

}  // namespace reflexio

// Removes one pair of parentheses around a type, if present: (std::array<char, 32>) and float
// both work.
#define REFLEXIO_DETAIL_DEPAREN(X) REFLEXIO_DETAIL_ESCAPE(REFLEXIO_DETAIL_ISH X)
#define REFLEXIO_DETAIL_ISH(...) REFLEXIO_DETAIL_ISH __VA_ARGS__
#define REFLEXIO_DETAIL_ESCAPE(...) REFLEXIO_DETAIL_ESCAPE_(__VA_ARGS__)
#define REFLEXIO_DETAIL_ESCAPE_(...) REFLEXIO_DETAIL_VAN##__VA_ARGS__
#define REFLEXIO_DETAIL_VANREFLEXIO_DETAIL_ISH

#define REFLEXIO_DETAIL_FIELD(TYPE, NAME, INIT)                                                   \
  using reflexio_type_##NAME = REFLEXIO_DETAIL_DEPAREN(TYPE);                                    \
  using reflexio_before_##NAME =                                                                  \
      decltype(reflexio_layout(::reflexio::detail::rank<::reflexio::detail::max_fields>{}));      \
  reflexio_type_##NAME NAME{INIT};                                                                \
  static constexpr std::size_t reflexio_offset_##NAME =                                           \
      ::reflexio::detail::field_offset<reflexio_before_##NAME, reflexio_type_##NAME>;

#define REFLEXIO_MEMBER_VAR(TYPE, NAME, DEFAULT, DESCRIPTION, ...)                                \
  REFLEXIO_DETAIL_FIELD(TYPE, NAME, DEFAULT)                                                      \
  static ::reflexio::detail::next_layout<reflexio_before_##NAME, reflexio_type_##NAME, true>      \
      reflexio_layout(::reflexio::detail::rank<reflexio_before_##NAME::fields + 1>);              \
  static constexpr ::reflexio::member_descriptor_impl_t<reflexio_record_t, reflexio_type_##NAME>  \
      __##NAME##_descr{                                                                           \
          #NAME, DESCRIPTION, reflexio_offset_##NAME, reflexio_type_##NAME{DEFAULT},              \
          ::reflexio::detail::bounds<reflexio_type_##NAME __VA_OPT__(, ) __VA_ARGS__>::min,       \
          ::reflexio::detail::bounds<reflexio_type_##NAME __VA_OPT__(, ) __VA_ARGS__>::max};      \
  static constexpr const auto* reflexio_descriptor(                                               \
      ::reflexio::detail::index<reflexio_before_##NAME::described>) {                             \
    static_assert(offsetof(reflexio_record_t, NAME) == reflexio_offset_##NAME,                    \
                  "a field before " #NAME " is declared without a reflexio macro");               \
    return &__##NAME##_descr;                                                                     \
  }                                                                                               \
  static constexpr auto reflexio_member_pointer(                                                  \
      ::reflexio::detail::index<reflexio_before_##NAME::described>) {                             \
    return &reflexio_record_t::NAME;                                                              \
  }

#define REFLEXIO_UNDESCRIBED_VAR(TYPE, NAME, INIT)                                                \
  REFLEXIO_DETAIL_FIELD(TYPE, NAME, INIT)                                                         \
  static ::reflexio::detail::next_layout<reflexio_before_##NAME, reflexio_type_##NAME, false>     \
      reflexio_layout(::reflexio::detail::rank<reflexio_before_##NAME::fields + 1>);              \
  static constexpr void reflexio_check_##NAME() {                                                 \
    static_assert(offsetof(reflexio_record_t, NAME) == reflexio_offset_##NAME,                    \
                  "a field before " #NAME " is declared without a reflexio macro");               \
  }

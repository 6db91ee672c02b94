// Unit values: a 32-bit float whose physical kind exists only in its type. This header holds
// the machinery (dimensions, kinds, conversions, arithmetic, equality, text); the kinds
// themselves are declared in units_kinds.h. Include app_utils/units.h to get both.
//
// A kind is a type derived from conversion_factor<Ratio, Base, PiExponent, Translation>: one
// unit of it is Ratio * pi^PiExponent units of Base, plus Translation (in units of Base).
// Base is either a dimension_t (a product of base dimensions with rational exponents) or
// another kind. UNITS_ADD_KIND declares a kind together with its plural name, abbreviation
// and the alias of its unit value (units::voltage::volts_, "V", units::voltage::volt_t).
//
// Products and quotients of values get the kind "ratio * pi^exponent over dimension" that the
// operands combine to; when a kind was declared directly over a dimension with exactly that
// ratio, dimension and pi exponent, the result is that kind (1 / seconds is hertz_), otherwise
// it is an unnamed conversion_factor. Kinds declared over another kind never receive results
// (1 / milliseconds is not kilohertz_): results are never rescaled to fit a name. A result
// without dimension is always a scalar_t, converted to ratio 1 (5 ms / 1 s is 0.005).
// Multiplying or dividing by a scalar_t or a number keeps the kind of a dimensioned value.
//
// All arithmetic, conversions included, is single-precision float arithmetic.
#pragma once

#include <cfloat>
#include <clocale>
#include <compare>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <ratio>
#include <string>
#include <type_traits>

namespace units {

// ---------------------------------------------------------------------------------------
// Dimensions

// A product of the six base dimensions of the system, each raised to an exact rational
// exponent (a std::ratio). Exponents are always kept reduced, so that equal dimensions are
// the same type.
template <class Length = std::ratio<0>, class Mass = std::ratio<0>, class Time = std::ratio<0>,
          class Current = std::ratio<0>, class Temperature = std::ratio<0>,
          class Angle = std::ratio<0>>
struct dimension_t {
  using length = typename Length::type;
  using mass = typename Mass::type;
  using time = typename Time::type;
  using current = typename Current::type;
  using temperature = typename Temperature::type;
  using angle = typename Angle::type;
};

namespace dimension {
using none = dimension_t<>;
using length = dimension_t<std::ratio<1>>;
using mass = dimension_t<std::ratio<0>, std::ratio<1>>;
using time = dimension_t<std::ratio<0>, std::ratio<0>, std::ratio<1>>;
using current = dimension_t<std::ratio<0>, std::ratio<0>, std::ratio<0>, std::ratio<1>>;
using temperature =
    dimension_t<std::ratio<0>, std::ratio<0>, std::ratio<0>, std::ratio<0>, std::ratio<1>>;
using angle = dimension_t<std::ratio<0>, std::ratio<0>, std::ratio<0>, std::ratio<0>,
                          std::ratio<0>, std::ratio<1>>;
}  // namespace dimension

namespace detail {

template <class A, class B>
using exponent_sum = typename std::ratio_add<A, B>::type;
template <class A, class B>
using exponent_product = typename std::ratio_multiply<A, B>::type;

template <class A, class B>
struct dimension_multiply {
  using type = dimension_t<exponent_sum<typename A::length, typename B::length>,
                           exponent_sum<typename A::mass, typename B::mass>,
                           exponent_sum<typename A::time, typename B::time>,
                           exponent_sum<typename A::current, typename B::current>,
                           exponent_sum<typename A::temperature, typename B::temperature>,
                           exponent_sum<typename A::angle, typename B::angle>>;
};

template <class D, class P>
struct dimension_raise {
  using type = dimension_t<exponent_product<typename D::length, P>,
                           exponent_product<typename D::mass, P>,
                           exponent_product<typename D::time, P>,
                           exponent_product<typename D::current, P>,
                           exponent_product<typename D::temperature, P>,
                           exponent_product<typename D::angle, P>>;
};

template <class... Ds>
struct dimension_fold {
  using type = dimension::none;
};
template <class D, class... Ds>
struct dimension_fold<D, Ds...> {
  using type = typename dimension_multiply<D, typename dimension_fold<Ds...>::type>::type;
};

}  // namespace detail

// The product of dimensions, D raised to Num/Den, and the inverse of D.
template <class... Ds>
using dimension_product = typename detail::dimension_fold<Ds...>::type;
template <class D, std::intmax_t Num, std::intmax_t Den = 1>
using dimension_power = typename detail::dimension_raise<D, std::ratio<Num, Den>>::type;
template <class D>
using dimension_inverse = dimension_power<D, -1>;

// ---------------------------------------------------------------------------------------
// Kinds

// The description of a kind; every kind derives from one. Ratio, PiExponent and Translation
// are std::ratio and are kept exactly as declared (2/60 stays 2/60).
template <class Ratio, class Base, class PiExponent = std::ratio<0>,
          class Translation = std::ratio<0>>
struct conversion_factor {
  using ratio = Ratio;
  using base = Base;
  using pi_exponent = PiExponent;
  using translation = Translation;
};

// The single scale of unit values: the float is the magnitude in the kind's own unit.
struct linear_scale {};

template <class Kind, class T = float, class Scale = linear_scale>
class unit;

namespace detail {

template <class R, class B, class P, class T>
conversion_factor<R, B, P, T> as_conversion_factor(const conversion_factor<R, B, P, T>*);
void as_conversion_factor(const void*);

template <class T>
inline constexpr bool is_dimension_v = false;
template <class L, class M, class T, class I, class Th, class A>
inline constexpr bool is_dimension_v<dimension_t<L, M, T, I, Th, A>> = true;

}  // namespace detail

template <class K>
inline constexpr bool is_kind_v =
    !std::is_void_v<decltype(detail::as_conversion_factor(static_cast<K*>(nullptr)))>;

namespace detail {

// A kind flattened down to a dimension: one unit is ratio * pi^pi units of that dimension,
// plus translation (in units of the dimension).
template <class K, class Base = typename decltype(as_conversion_factor(
                       static_cast<K*>(nullptr)))::base,
          bool OverDimension = is_dimension_v<Base>>
struct flat_kind;

template <class K, class Base>
struct flat_kind<K, Base, true> {
  using factor = decltype(as_conversion_factor(static_cast<K*>(nullptr)));
  using base = Base;
  using dimension = dimension_t<typename Base::length, typename Base::mass, typename Base::time,
                                typename Base::current, typename Base::temperature,
                                typename Base::angle>;
  using ratio = typename factor::ratio::type;
  using pi = typename factor::pi_exponent::type;
  using translation = typename factor::translation::type;
};

template <class K, class Base>
struct flat_kind<K, Base, false> {
  static_assert(is_kind_v<Base>, "the base of a kind is a dimension_t or another kind");
  using factor = decltype(as_conversion_factor(static_cast<K*>(nullptr)));
  using inner = flat_kind<Base>;
  using base = Base;
  using dimension = typename inner::dimension;
  using ratio =
      typename std::ratio_multiply<typename factor::ratio, typename inner::ratio>::type;
  using pi = typename std::ratio_add<typename factor::pi_exponent, typename inner::pi>::type;
  static_assert(std::ratio_equal_v<typename factor::translation, std::ratio<0>> ||
                    std::ratio_equal_v<typename inner::pi, std::ratio<0>>,
                "a translated kind needs a base without a pi factor");
  // The kind's translation converted into the base's base, plus the base's own.
  using translation = typename std::ratio_add<
      typename std::ratio_multiply<typename factor::translation, typename inner::ratio>::type,
      typename inner::translation>::type;
};

// The kind "Ratio * pi^Pi over Dimension" that arithmetic produces.
template <class Ratio, class Dimension, class Pi>
using canonical_kind = conversion_factor<Ratio, Dimension, Pi, std::ratio<0>>;

// Stands for a kind declared over another kind: matches no arithmetic result.
template <class K>
struct declared_over_a_kind {};

template <class K>
using direct_canonical_t = std::conditional_t<
    is_dimension_v<typename flat_kind<K>::base> &&
        std::ratio_equal_v<typename flat_kind<K>::translation, std::ratio<0>>,
    canonical_kind<typename flat_kind<K>::ratio, typename flat_kind<K>::dimension,
                   typename flat_kind<K>::pi>,
    declared_over_a_kind<K>>;

// The declared kind that a canonical arithmetic result is called by; specialised by
// UNITS_ADD_KIND for every kind declared directly over a dimension.
template <class Canonical>
struct result_name {
  using type = Canonical;
};

template <class Ratio, class Dimension, class Pi>
using named_result_t = typename result_name<canonical_kind<Ratio, Dimension, Pi>>::type;

inline constexpr long double pi_value = 3.141592653589793238462643383279502884L;

// ratio * pi^exponent as a float rounded once; exponent must be an integer.
template <class Ratio, class PiExponent>
constexpr float factor_value() {
  static_assert(PiExponent::den == 1, "conversions need an integer exponent of pi");
  long double factor = static_cast<long double>(Ratio::num) / Ratio::den;
  for (std::intmax_t i = 0; i < PiExponent::num; ++i) factor *= pi_value;
  for (std::intmax_t i = 0; i > PiExponent::num; --i) factor /= pi_value;
  return static_cast<float>(factor);
}

// value * ratio * pi^exponent with as few roundings as the factor allows: none for 1, one
// for an integer or the reciprocal of an integer, two otherwise.
template <class Ratio, class PiExponent>
constexpr float scale(float value) {
  if constexpr (PiExponent::num == 0 && Ratio::num == 1 && Ratio::den == 1) {
    return value;
  } else if constexpr (PiExponent::num == 0 && Ratio::den == 1) {
    return value * static_cast<float>(Ratio::num);
  } else if constexpr (PiExponent::num == 0 && Ratio::num == 1) {
    return value / static_cast<float>(Ratio::den);
  } else {
    return value * factor_value<Ratio, PiExponent>();
  }
}

}  // namespace detail

// The dimension of a kind, and whether two kinds measure the same quantity.
template <class K>
using dimension_of_t = typename detail::flat_kind<K>::dimension;

template <class K1, class K2>
inline constexpr bool same_dimension_v = std::is_same_v<dimension_of_t<K1>, dimension_of_t<K2>>;

template <class K>
inline constexpr bool is_dimensionless_v = std::is_same_v<dimension_of_t<K>, dimension::none>;

// The value in kind To of value in kind From (same dimension), computed in float:
// value * (ratio_from / ratio_to) * pi^(pi_from - pi_to), plus the difference of the
// translations (as one float constant: celsius to kelvin adds 273.15f).
template <class From, class To>
constexpr float convert(float value) {
  static_assert(same_dimension_v<From, To>, "conversion between kinds of different dimensions");
  using from = detail::flat_kind<From>;
  using to = detail::flat_kind<To>;
  using ratio = typename std::ratio_divide<typename from::ratio, typename to::ratio>::type;
  using pi = typename std::ratio_subtract<typename from::pi, typename to::pi>::type;
  using offset = typename std::ratio_divide<
      typename std::ratio_subtract<typename from::translation, typename to::translation>::type,
      typename to::ratio>::type;
  const float scaled = detail::scale<ratio, pi>(value);
  if constexpr (offset::num == 0) {
    return scaled;
  } else {
    static_assert(to::pi::num == 0, "a translated conversion needs a target without a pi factor");
    return scaled + detail::factor_value<offset, std::ratio<0>>();
  }
}

// The dimensionless kind of plain numbers: ratio 1, no dimension, no pi, no translation.
struct dimensionless_unit : conversion_factor<std::ratio<1>, dimension::none> {};

namespace detail {
template <>
struct result_name<canonical_kind<std::ratio<1>, dimension::none, std::ratio<0>>> {
  using type = dimensionless_unit;
};
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Unit values

template <class T>
inline constexpr bool is_unit_v = false;
template <class K>
inline constexpr bool is_unit_v<unit<K, float, linear_scale>> = true;

template <class T>
concept unit_value = is_unit_v<std::remove_cvref_t<T>>;

template <class T>
concept arithmetic = std::is_arithmetic_v<T>;

// One 32-bit float in the kind's own unit; nothing else. Default construction leaves the
// float uninitialised, like a float member (value-initialisation gives 0).
template <class Kind, class T, class Scale>
class unit {
  static_assert(is_kind_v<Kind>, "the first argument of units::unit is a kind");
  static_assert(std::is_same_v<T, float> && std::is_same_v<Scale, linear_scale>,
                "unit values are 32-bit floats on the linear scale");

 public:
  using kind = Kind;
  using value_type = float;

  unit() = default;

  template <arithmetic N>
  constexpr explicit unit(N value) : value_(static_cast<float>(value)) {}

  // A value of another kind of the same dimension, converted.
  template <class OtherKind>
    requires(!std::is_same_v<OtherKind, Kind> && same_dimension_v<OtherKind, Kind>)
  constexpr unit(const unit<OtherKind>& other)
      : value_(convert<OtherKind, Kind>(other.value())) {}

  constexpr float value() const { return value_; }

  template <arithmetic N>
  constexpr N to() const {
    return static_cast<N>(value_);
  }

  constexpr unit operator-() const { return unit(-value_); }
  constexpr unit operator+() const { return *this; }

  template <class OtherKind>
    requires same_dimension_v<OtherKind, Kind>
  constexpr unit& operator+=(const unit<OtherKind>& other) {
    value_ += unit(other).value_;
    return *this;
  }

  template <class OtherKind>
    requires same_dimension_v<OtherKind, Kind>
  constexpr unit& operator-=(const unit<OtherKind>& other) {
    value_ -= unit(other).value_;
    return *this;
  }

  template <arithmetic N>
  constexpr unit& operator*=(N factor) {
    value_ *= static_cast<float>(factor);
    return *this;
  }

  template <arithmetic N>
  constexpr unit& operator/=(N divisor) {
    value_ /= static_cast<float>(divisor);
    return *this;
  }

  // In place by a plain number keeps the kind, even for a dimensionless kind.
  constexpr unit& operator*=(const unit<dimensionless_unit>& factor) {
    value_ *= factor.value();
    return *this;
  }

  constexpr unit& operator/=(const unit<dimensionless_unit>& divisor) {
    value_ /= divisor.value();
    return *this;
  }

 private:
  float value_;
};

using scalar_t = unit<dimensionless_unit, float, linear_scale>;

template <class A, class B>
  requires same_dimension_v<A, B>
constexpr unit<A> operator+(const unit<A>& a, const unit<B>& b) {
  return unit<A>(a.value() + unit<A>(b).value());
}

template <class A, class B>
  requires same_dimension_v<A, B>
constexpr unit<A> operator-(const unit<A>& a, const unit<B>& b) {
  return unit<A>(a.value() - unit<A>(b).value());
}

template <class K, arithmetic N>
constexpr unit<K> operator*(const unit<K>& a, N n) {
  return unit<K>(a.value() * static_cast<float>(n));
}

template <class K, arithmetic N>
constexpr unit<K> operator*(N n, const unit<K>& a) {
  return unit<K>(static_cast<float>(n) * a.value());
}

template <class K, arithmetic N>
constexpr unit<K> operator/(const unit<K>& a, N n) {
  return unit<K>(a.value() / static_cast<float>(n));
}

namespace detail {

// A raw arithmetic result as a value of kind "Ratio * pi^Pi over Dimension": a dimensionless
// result becomes a scalar_t with the factor applied; the others keep the number and take the
// name of a declared kind where one matches.
template <class Ratio, class Dimension, class Pi>
constexpr auto make_result(float raw) {
  if constexpr (std::is_same_v<Dimension, dimension::none>) {
    return scalar_t(scale<Ratio, Pi>(raw));
  } else {
    return unit<named_result_t<Ratio, Dimension, Pi>>(raw);
  }
}

template <class A, class B>
using product_ratio = typename std::ratio_multiply<typename flat_kind<A>::ratio,
                                                   typename flat_kind<B>::ratio>::type;
template <class A, class B>
using product_pi =
    typename std::ratio_add<typename flat_kind<A>::pi, typename flat_kind<B>::pi>::type;
template <class A, class B>
using quotient_ratio = typename std::ratio_divide<typename flat_kind<A>::ratio,
                                                  typename flat_kind<B>::ratio>::type;
template <class A, class B>
using quotient_pi =
    typename std::ratio_subtract<typename flat_kind<A>::pi, typename flat_kind<B>::pi>::type;

template <class K>
inline constexpr bool is_scalar_kind_v = std::is_same_v<K, dimensionless_unit>;

}  // namespace detail

template <class N, class K>
  requires arithmetic<N>
constexpr auto operator/(N n, const unit<K>& a) {
  using flat = detail::flat_kind<K>;
  return detail::make_result<typename std::ratio_divide<std::ratio<1>, typename flat::ratio>::type,
                             dimension_inverse<typename flat::dimension>,
                             typename std::ratio_subtract<std::ratio<0>, typename flat::pi>::type>(
      static_cast<float>(n) / a.value());
}

template <class A, class B>
constexpr auto operator*(const unit<A>& a, const unit<B>& b) {
  if constexpr (detail::is_scalar_kind_v<B> && !is_dimensionless_v<A>) {
    return unit<A>(a.value() * b.value());
  } else if constexpr (detail::is_scalar_kind_v<A> && !is_dimensionless_v<B>) {
    return unit<B>(a.value() * b.value());
  } else {
    return detail::make_result<detail::product_ratio<A, B>,
                               dimension_product<dimension_of_t<A>, dimension_of_t<B>>,
                               detail::product_pi<A, B>>(a.value() * b.value());
  }
}

template <class A, class B>
constexpr auto operator/(const unit<A>& a, const unit<B>& b) {
  if constexpr (detail::is_scalar_kind_v<B> && !is_dimensionless_v<A>) {
    return unit<A>(a.value() / b.value());
  } else {
    return detail::make_result<detail::quotient_ratio<A, B>,
                               dimension_product<dimension_of_t<A>,
                                                 dimension_inverse<dimension_of_t<B>>>,
                               detail::quotient_pi<A, B>>(a.value() / b.value());
  }
}

// Approximate equality of two floats, every step in single precision:
// |a - b| < FLT_EPSILON * |a + b|, or |a - b| < FLT_MIN. NaN equals nothing, two equal
// infinities are unequal (their difference is NaN), 0 equals -0.
constexpr bool approximately_equal(float a, float b) {
  float difference = a - b;
  if (difference < 0.0f) difference = -difference;
  float sum = a + b;
  if (sum < 0.0f) sum = -sum;
  const float tolerance = sum * FLT_EPSILON;
  return difference < tolerance || difference < FLT_MIN;
}

template <class A, class B>
  requires same_dimension_v<A, B>
constexpr bool operator==(const unit<A>& a, const unit<B>& b) {
  return approximately_equal(a.value(), unit<A>(b).value());
}

// Orderings compare the floats exactly; every one is false with a NaN.
template <class A, class B>
  requires same_dimension_v<A, B>
constexpr std::partial_ordering operator<=>(const unit<A>& a, const unit<B>& b) {
  return a.value() <=> unit<A>(b).value();
}

// ---------------------------------------------------------------------------------------
// Names and text

template <class K>
concept has_abbreviation = requires {
  { K::abbreviation } -> std::convertible_to<const char*>;
};

// The abbreviation of a kind ("V", "rpm_per_s"), NUL-terminated, with static lifetime.
template <has_abbreviation K>
inline constexpr const char* abbreviation_v = K::abbreviation;

// The plural name of a declared kind ("seconds"), NUL-terminated, with static lifetime.
template <class K>
inline constexpr const char* name_v = K::name;

namespace detail {

// The number text of a unit value: printf "%f" of the value, then the trailing zeros cut, and
// the decimal point (of the C numeric locale) too when only zeros followed it. Never fails:
// 1.5 gives "1.5", 100 "100", -0.0000001 "-0", infinity "inf", NaN "nan".
inline std::string to_string(float value) {
  // The longest "%f" text of a float is 47 characters (-3.4e38 with six decimals).
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
  std::string text(buffer, static_cast<std::size_t>(length));
  const char point = *std::localeconv()->decimal_point;
  const std::size_t last = text.find_last_not_of('0');
  if (last == text.find(point)) {
    text.resize(last);
  } else {
    text.resize(last + 1);
  }
  return text;
}

}  // namespace detail

// The text of a unit value: the number text, one blank and the abbreviation ("1.5 s");
// a scalar_t is the number text alone.
template <class K>
  requires has_abbreviation<K> || detail::is_scalar_kind_v<K>
std::string to_string(const unit<K>& value) {
  std::string text = detail::to_string(value.value());
  if constexpr (has_abbreviation<K>) {
    text += ' ';
    text += abbreviation_v<K>;
  }
  return text;
}

template <class CharT, class Traits, class K>
  requires has_abbreviation<K> || detail::is_scalar_kind_v<K>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& out,
                                              const unit<K>& value) {
  return out << to_string(value);
}

}  // namespace units

// Declares the kind units::ns::plural_ from the conversion_factor given last, with its plural
// name #plural, its abbreviation, and the unit value alias units::ns::singular_t. A kind
// declared directly over a dimension also names the arithmetic results that match it.
#define UNITS_ADD_KIND(ns, plural, singular, abbrev, ...)             \
  UNITS_DETAIL_DECLARE_KIND(ns, plural, singular,                      \
                            static constexpr char abbreviation[] = abbrev;, __VA_ARGS__)

// The same for a kind that has no abbreviation and hence no text form.
#define UNITS_ADD_KIND_WITHOUT_TEXT(ns, plural, singular, ...) \
  UNITS_DETAIL_DECLARE_KIND(ns, plural, singular, , __VA_ARGS__)

#define UNITS_DETAIL_DECLARE_KIND(ns, plural, singular, text_members, ...)          \
  namespace units::ns {                                                              \
  struct plural##_ : __VA_ARGS__ {                                                   \
    static constexpr char name[] = #plural;                                          \
    text_members                                                                     \
  };                                                                                 \
  using singular##_t = ::units::unit<plural##_, float, ::units::linear_scale>;       \
  }                                                                                  \
  template <>                                                                        \
  struct units::detail::result_name<units::detail::direct_canonical_t<units::ns::plural##_>> { \
    using type = units::ns::plural##_;                                               \
  };

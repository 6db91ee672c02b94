// Unit values: layout, names and abbreviations, conversions, result kinds of arithmetic,
// approximate equality and the number text.
#include "app_utils/units.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace units;

// Checks unit values at compile time where types are concerned and at run time for numbers and
// text. A kind_list carries a pack of kinds as an empty type, from which constexpr functions and
// names_of deduce the pack and expand it. The result types of arithmetic are pinned with decltype,
// so a product or quotient that changes its kind stops the build. The run-time tests then cover
// conversion, single-precision results, the tolerance of equality and the written form of numbers.
template <class... Kinds>
struct kind_list {};

// The kinds that get a class of their own in Python, in the order of the module's catalogue.
using catalogue_kinds = kind_list<
    time::seconds_, time::milliseconds_, time::microseconds_, frequency::hertz_,
    frequency::kilohertz_, angular_velocity::inv_secs_2_, angle::radians_, angle::degrees_,
    angular_velocity::revolutions_per_minute_, angular_velocity::rpms_per_second_,
    current::amperes_, voltage::volts_, impedance::ohms_, impedance::milliohms_,
    observer::ohms_per_second_, inductance::millihenries_, inductance::microhenries_,
    capacitance::microfarads_, magnetic_flux::webers_, magnetic_flux::milliwebers_,
    observer::hertz_per_weber_square_, power::watts_, energy::watt_hours_,
    charge::ampere_hours_, torque::newton_meters_, torque::newton_meters_per_rpm_,
    mechanics::grams_cm2_, temperature::celsius_, temperature::watts_per_celsius_,
    temperature::joules_per_celsius_, dutycycle_dim::dutycycles_>;

// Kinds the firmware computes with that have no Python class, and results of arithmetic.
using other_kinds =
    kind_list<dimensionless_unit, angular_velocity::radians_per_second_, inductance::henries_,
              time::nanoseconds_, temperature::kelvin_, concentration::parts_per_million_,
              mechanics::inertia_, energy::joules_, energy::kilowatt_hours_,
              capacitance::farads_, conductance::siemens_, solid_angle::steradians_,
              solid_angle::degrees_squared_>;

// The fold demands all four properties of each kind in the list: the size of one float, trivial
// copying, standard layout and trivial default construction. The last means that a unit value
// declared without an initialiser holds an indeterminate number.
template <class... Kinds>
constexpr bool all_plain_floats(kind_list<Kinds...>) {
  return ((sizeof(unit<Kinds, float, linear_scale>) == 4 &&
           std::is_trivially_copyable_v<unit<Kinds>> && std::is_standard_layout_v<unit<Kinds>> &&
           std::is_trivially_default_constructible_v<unit<Kinds>>) &&
          ...);
}
// The list object is empty and is passed only so that its pack can be deduced.
static_assert(all_plain_floats(catalogue_kinds{}));
static_assert(all_plain_floats(other_kinds{}));

template <class... Kinds>
constexpr std::size_t count(kind_list<Kinds...>) {
  return sizeof...(Kinds);
}
// A kind added to or taken from the catalogue needs this number changed, and also the expected
// table in CatalogueHasItsNamesAndAbbreviations.
static_assert(count(catalogue_kinds{}) == 31);

// Everything a unit value does is usable at compile time.
static_assert(time::second_t(time::millisecond_t(1500)).value() == 1.5f);
static_assert((voltage::volt_t(2) * current::ampere_t(3)).value() == 6.0f);
// These are two different floats; they compare equal because == allows a difference relative to
// the size of the operands.
static_assert(voltage::volt_t(1000) == voltage::volt_t(1000.0001f));
static_assert(voltage::volt_t(1) < voltage::volt_t(2));

struct kind_names {
  std::string name;
  std::string abbreviation;
};

// Expanding the pack inside braces keeps the order of the list, which lets the test below compare
// the entries by index.
template <class... Kinds>
std::vector<kind_names> names_of(kind_list<Kinds...>) {
  return {kind_names{name_v<Kinds>, abbreviation_v<Kinds>}...};
}

TEST(UnitKinds, CatalogueHasItsNamesAndAbbreviations) {
  const std::vector<kind_names> expected = {
      {"seconds", "s"},
      {"milliseconds", "ms"},
      {"microseconds", "us"},
      {"hertz", "Hz"},
      {"kilohertz", "kHz"},
      {"inv_secs_2", "inv_s2"},
      {"radians", "rad"},
      {"degrees", "deg"},
      {"revolutions_per_minute", "rpm"},
      {"rpms_per_second", "rpm_per_s"},
      {"amperes", "A"},
      {"volts", "V"},
      {"ohms", "Ohm"},
      {"milliohms", "mOhm"},
      {"ohms_per_second", "ohm_per_s"},
      {"millihenries", "mH"},
      {"microhenries", "uH"},
      {"microfarads", "uF"},
      {"webers", "Wb"},
      {"milliwebers", "mWb"},
      {"hertz_per_weber_square", "Hz_per_Wb2"},
      {"watts", "W"},
      {"watt_hours", "Wh"},
      {"ampere_hours", "Ah"},
      {"newton_meters", "Nm"},
      {"newton_meters_per_rpm", "Nm_per_rpm"},
      {"grams_cm2", "g_cm2"},
      {"celsius", "degC"},
      {"watts_per_celsius", "W_per_degC"},
      {"joules_per_celsius", "J_per_degC"},
      {"dutycycles", "duty"},
  };
  const std::vector<kind_names> actual = names_of(catalogue_kinds{});
  // Has to stop the test on a mismatch, since the loop indexes actual with the size of expected.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].abbreviation, expected[i].abbreviation);
  }
}

TEST(UnitKinds, InertiaAndScalarHaveNoText) {
  static_assert(!has_abbreviation<mechanics::inertia_>);
  static_assert(!has_abbreviation<dimensionless_unit>);
  static_assert(has_abbreviation<dutycycle_dim::dutycycles_>);
  // Without an abbreviation the text is the bare number, with no blank after it.
  EXPECT_EQ(to_string(scalar_t(1.5f)), "1.5");
}

using radians_per_second_squared = conversion_factor<
    std::ratio<1>, dimension_product<dimension::angle, dimension_power<dimension::time, -2>>>;

// Each row converts between different types, so the conversion runs while the table is built and
// only plain floats are stored; the loop merely compares them.
struct conversion_case {
  const char* what;
  float converted;
  float expected;
};

TEST(UnitConversions, BetweenKindsOfOneDimension) {
  const float pi = std::numbers::pi_v<float>;
  // The expected numbers follow from the definitions: 30 rpm is 30 * 2 * pi / 60 = pi rad/s, and 1
  // kg m2 is 1000 g times 10000 cm2 = 1e7 g cm2.
  const std::vector<conversion_case> cases = {
      {"1000 ms in s", time::second_t(time::millisecond_t(1000)).value(), 1.0f},
      {"1 s in ms", time::millisecond_t(time::second_t(1)).value(), 1000.0f},
      {"2.5 ms in us", time::microsecond_t(time::millisecond_t(2.5f)).value(), 2500.0f},
      {"180 deg in rad", angle::radian_t(angle::degree_t(180)).value(), pi},
      {"pi rad in deg", angle::degree_t(angle::radian_t(pi)).value(), 180.0f},
      {"30 rpm in rad/s",
       angular_velocity::radian_per_second_t(angular_velocity::rpm_t(30)).value(), pi},
      {"30 rpm/s in rad/s2", unit<radians_per_second_squared>(
                                 angular_velocity::rpm_per_second_t(30)).value(), pi},
      {"0 degC in K", temperature::kelvin_t(temperature::celsius_t(0)).value(), 273.15f},
      {"25 degC in K", temperature::kelvin_t(temperature::celsius_t(25)).value(), 298.15f},
      {"0 K in degC", temperature::celsius_t(temperature::kelvin_t(0)).value(), -273.15f},
      {"2 kHz in Hz", frequency::hertz_t(frequency::kilohertz_t(2)).value(), 2000.0f},
      {"1500 mOhm in Ohm", impedance::ohm_t(impedance::milliohm_t(1500)).value(), 1.5f},
      {"1 mH in uH", inductance::microhenry_t(inductance::millihenry_t(1)).value(), 1000.0f},
      {"1 Wh in J", energy::joule_t(energy::watt_hour_t(1)).value(), 3600.0f},
      {"1 kWh in Wh", energy::watt_hour_t(energy::kilowatt_hour_t(1)).value(), 1000.0f},
      {"1 Nm in J", energy::joule_t(torque::newton_meter_t(1)).value(), 1.0f},
      {"1 kg m2 in g cm2", mechanics::gram_cm2_t(mechanics::inertia_t(1)).value(), 1e7f},
      {"250000 ppm in duty",
       dutycycle_dim::dutycycle_t(concentration::part_per_million_t(250000)).value(), 0.25f},
      {"0.5 duty as scalar", scalar_t(dutycycle_dim::dutycycle_t(0.5f)).value(), 0.5f},
  };
  for (const conversion_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Factors such as pi have no exact float, so a converted value may be off by a rounding step.
    EXPECT_TRUE(approximately_equal(c.converted, c.expected))
        << c.converted << " != " << c.expected;
  }
}

TEST(UnitConversions, DeclaredRatiosAndTranslationAreExact) {
  // rpm is 2/60 of rad/s times pi; celsius is kelvin moved by 27315/100.
  using rpm_factor = conversion_factor<std::ratio<2, 60>, angular_velocity::radians_per_second_,
                                       std::ratio<1>>;
  // The base class check compares types, not numbers, so it pins the declared ratio and pi
  // exponent themselves; a numeric test within a tolerance could miss a slightly different factor.
  static_assert(std::is_base_of_v<rpm_factor, angular_velocity::revolutions_per_minute_>);
  static_assert(std::is_base_of_v<conversion_factor<std::ratio<1>, temperature::kelvin_,
                                                    std::ratio<0>, std::ratio<27315, 100>>,
                                  temperature::celsius_>);
  // Kelvin from celsius adds the single-precision constant, bit for bit.
  EXPECT_EQ(temperature::kelvin_t(temperature::celsius_t(20)).value(), 20.0f + 273.15f);
  // The way back subtracts the same constant. EXPECT_EQ on floats is exact here, so a conversion
  // that rounded differently would fail.
  EXPECT_EQ(temperature::celsius_t(temperature::kelvin_t(300)).value(), 300.0f - 273.15f);
}

// Arithmetic result kinds: a result is a declared kind only when that kind is declared
// directly over a dimension with the same ratio and pi exponent.
static_assert(std::is_same_v<decltype(1 / time::second_t(4)), frequency::hertz_t>);
// Together with the line above this makes taking the reciprocal reversible between seconds and
// hertz.
static_assert(std::is_same_v<decltype(1 / frequency::hertz_t(4)), time::second_t>);
static_assert(std::is_same_v<decltype(frequency::hertz_t(2) * frequency::hertz_t(3)),
                             angular_velocity::inv_sec_2_t>);
static_assert(std::is_same_v<decltype(1 / impedance::ohm_t(2)), conductance::siemens_t>);
// One over an ohm per second is a second per ohm, which is a farad.
static_assert(std::is_same_v<decltype(1 / observer::ohm_per_second_t(2)), capacitance::farad_t>);
static_assert(std::is_same_v<decltype(angle::radian_t(1) * angle::radian_t(1)),
                             solid_angle::steradian_t>);
// A degree is pi/180 rad, so its square has the ratio 1/32400 and pi squared. The declared square
// degree has to match both to be chosen.
static_assert(std::is_same_v<decltype(angle::degree_t(1) * angle::degree_t(1)),
                             solid_angle::degree_squared_t>);
static_assert(std::is_same_v<decltype(voltage::volt_t(1) * current::ampere_t(1)), power::watt_t>);
static_assert(std::is_same_v<decltype(voltage::volt_t(1) / current::ampere_t(1)), impedance::ohm_t>);
// A newton meter has the same dimension and size, as the conversion table shows, but this product
// is a joule.
static_assert(std::is_same_v<decltype(power::watt_t(1) * time::second_t(1)), energy::joule_t>);
// The factor of rpm carries over to the quotient, so dividing by seconds does not turn the value
// into radians.
static_assert(std::is_same_v<decltype(angular_velocity::rpm_t(1) / time::second_t(1)),
                             angular_velocity::rpm_per_second_t>);
// Kinds declared over another kind never receive results, whatever their value.
static_assert(!std::is_same_v<decltype(1 / time::millisecond_t(1)), frequency::kilohertz_t>);
// The reciprocal of 1 kHz lasts exactly as long as 1 ms, but it still does not get that type.
static_assert(!std::is_same_v<decltype(1 / frequency::kilohertz_t(1)), time::millisecond_t>);
static_assert(!std::is_same_v<decltype(time::second_t(1) * time::second_t(1)),
                              frequency::hertz_t>);
// Numbers and scalars keep the kind of a dimensioned value.
static_assert(std::is_same_v<decltype(time::millisecond_t(1) * scalar_t(2)), time::millisecond_t>);
static_assert(std::is_same_v<decltype(scalar_t(2) * time::millisecond_t(1)), time::millisecond_t>);
static_assert(std::is_same_v<decltype(time::millisecond_t(1) / scalar_t(2)), time::millisecond_t>);
static_assert(std::is_same_v<decltype(time::millisecond_t(1) * 2), time::millisecond_t>);
static_assert(std::is_same_v<decltype(2.0 * time::millisecond_t(1)), time::millisecond_t>);
// The dimensions cancel out, which leaves a plain number.
static_assert(std::is_same_v<decltype(time::second_t(1) / time::second_t(1)), scalar_t>);
// Dimensionless kinds with a scalar, or with themselves, give scalars; numbers keep them.
static_assert(std::is_same_v<decltype(dutycycle_dim::dutycycle_t(1) * scalar_t(2)), scalar_t>);
static_assert(std::is_same_v<decltype(scalar_t(2) * dutycycle_dim::dutycycle_t(1)), scalar_t>);
static_assert(std::is_same_v<decltype(dutycycle_dim::dutycycle_t(1) / scalar_t(2)), scalar_t>);
static_assert(std::is_same_v<decltype(dutycycle_dim::dutycycle_t(1) *
                                      dutycycle_dim::dutycycle_t(1)),
                             scalar_t>);
static_assert(std::is_same_v<decltype(1 / dutycycle_dim::dutycycle_t(1)), scalar_t>);
static_assert(std::is_same_v<decltype(dutycycle_dim::dutycycle_t(1) * 2),
                             dutycycle_dim::dutycycle_t>);
// A duty cycle acts as a pure factor here: the voltage keeps its kind, as it would with a number.
static_assert(std::is_same_v<decltype(dutycycle_dim::dutycycle_t(1) * voltage::volt_t(1)),
                             voltage::volt_t>);

// Values of different dimensions neither add, subtract nor compare.
template <class A, class B>
concept addable = requires(A a, B b) { a + b; };
template <class A, class B>
concept subtractable = requires(A a, B b) { a - b; };
template <class A, class B>
concept comparable = requires(A a, B b) { a == b; };
// The concepts turn an expression that does not compile into false. That lets the asserts below
// demand that mixing dimensions is rejected, where writing the expression out would break the
// build.
static_assert(addable<time::second_t, time::millisecond_t>);
static_assert(!addable<time::second_t, frequency::hertz_t>);
static_assert(!addable<voltage::volt_t, current::ampere_t>);
// A bare number may scale a voltage but not be added to one, since it does not say which unit it
// is in.
static_assert(!addable<voltage::volt_t, float>);
static_assert(!subtractable<angle::degree_t, angular_velocity::rpm_t>);
static_assert(!comparable<time::second_t, scalar_t>);
// Tests implicit conversion only; naming the type, as in volt_t(2), is how a number becomes a
// voltage.
static_assert(!std::is_convertible_v<float, voltage::volt_t>);
static_assert(!std::is_convertible_v<time::second_t, frequency::hertz_t>);

TEST(UnitArithmetic, ResultsKeepTheNumberInTheResultKind) {
  EXPECT_EQ((2 / time::second_t(8)).value(), 0.25f);
  EXPECT_EQ((frequency::hertz_t(2) * frequency::hertz_t(3)).value(), 6.0f);
  EXPECT_EQ((1 / time::millisecond_t(4)).value(), 0.25f);  // 0.25 per ms, not rescaled
  EXPECT_EQ((time::second_t(6) / time::second_t(4)).value(), 1.5f);
  EXPECT_EQ((dutycycle_dim::dutycycle_t(0.5f) * scalar_t(2)).value(), 1.0f);
  // A dimensionless result is a plain number: 5 ms / 1 s is 0.005.
  EXPECT_TRUE(approximately_equal((time::millisecond_t(5) / time::second_t(1)).value(), 0.005f));
  // Sums convert the right operand to the left operand's kind.
  EXPECT_EQ((time::second_t(1) + time::millisecond_t(500)).value(), 1.5f);
  // The left operand sets the unit: 1 s becomes 1000 ms, and 500 - 1000 = -500.
  EXPECT_EQ((time::millisecond_t(500) - time::second_t(1)).value(), -500.0f);
}

TEST(UnitArithmetic, IsSinglePrecision) {
  // 0.1 + 0.2 in float is the float nearest 0.3.
  EXPECT_EQ((time::second_t(0.1f) + time::second_t(0.2f)).value(), 0.3f);
  // An integer is rounded to float before it is used.
  EXPECT_EQ((time::second_t(1) * ((1 << 24) + 1)).value(), 16777216.0f);
  // A float has 24 significant bits, so 2^31 - 1 rounds up to 2^31.
  EXPECT_EQ((time::second_t(1) * 2147483647).value(), 2147483648.0f);
  // No checks: IEEE results for division by zero and overflow.
  EXPECT_EQ((time::second_t(1) / 0).value(), std::numeric_limits<float>::infinity());
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this result.
  EXPECT_TRUE(std::isnan((time::second_t(0) / 0).value()));
  // The largest float is about 3.4e38, so 6e38 becomes infinity.
  EXPECT_EQ((time::second_t(3e38f) * 2).value(), std::numeric_limits<float>::infinity());
}

TEST(UnitArithmetic, InPlaceOperatorsChangeTheLeftOperand) {
  time::second_t a(1);
  const time::second_t b(2);
  a += b;
  EXPECT_EQ(a.value(), 3.0f);
  // Both operands are the same object; the right value has to be read before the left one changes,
  // giving 3 + 3 = 6.
  a += a;
  EXPECT_EQ(a.value(), 6.0f);
  a *= 2;
  // Continues from 6: times 2 is 12, and divided by 4 is 3. Dividing by a scalar in place keeps
  // the unit, as dividing by a number does.
  a /= scalar_t(4);
  EXPECT_EQ(a.value(), 3.0f);
  a -= time::millisecond_t(500);
  EXPECT_EQ(a.value(), 2.5f);
  // A duty cycle times a scalar in place stays a duty cycle.
  dutycycle_dim::dutycycle_t duty(0.5f);
  // The plain product of these two types is a scalar_t, but an in-place operator cannot change the
  // type of its left operand.
  duty *= scalar_t(2);
  EXPECT_EQ(duty.value(), 1.0f);
  EXPECT_EQ((-time::second_t(1)).value(), -1.0f);
  // Zero and minus zero compare equal, so only the sign bit shows that negation flips the sign;
  // computing 0 - x would give plus zero.
  EXPECT_TRUE(std::signbit((-time::second_t(0)).value()));
}

struct equality_case {
  float a;
  float b;
  bool equal;
};

TEST(UnitEquality, IsRelativeToTheSumOrBelowTheSmallestNormal) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows fit the rule that a and b are equal when |a - b| is below epsilon * |a + b| or below
  // FLT_MIN. Near 1 the tolerance is just over two float steps, so the second float above 1 still
  // matches and the third does not. For 1e-8 and -1e-8 the sum is zero, which leaves only FLT_MIN.
  // Two equal infinities differ by NaN, and no comparison with NaN holds.
  const std::vector<equality_case> cases = {
      {1000.0f, 1000.0001f, true},
      {1.0f, 1.0000001f, true},            // one float step
      {1.0f, std::nextafter(std::nextafter(1.0f, 2.0f), 2.0f), true},
      {1.0f, 1.0000003576278687f, false},  // the third float above 1
      {0.0f, 1e-39f, true},                // difference below FLT_MIN
      {1e-30f, 0.0f, false},
      {1e-8f, -1e-8f, false},
      {0.0f, -0.0f, true},
      {3e38f, 2e38f, true},  // the sum overflows, so the tolerance is infinite
      {inf, inf, false},
      {-inf, -inf, false},
      {nan, nan, false},
      {nan, 1.0f, false},
      {1.0f, nan, false},
  };
  for (const equality_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(voltage::volt_t(c.a) == voltage::volt_t(c.b), c.equal);
    // Inequality is the exact opposite of ==, so NaN differs from NaN, and infinity from itself.
    EXPECT_EQ(voltage::volt_t(c.a) != voltage::volt_t(c.b), !c.equal);
  }
}

TEST(UnitEquality, ConvertsTheRightOperandAndOrdersExactly) {
  EXPECT_TRUE(time::second_t(1) == time::millisecond_t(1000));
  // 1001 ms becomes 1.001 s, and the difference of 0.001 is far above the tolerance of about
  // 2.4e-7 at this size.
  EXPECT_FALSE(time::second_t(1) == time::millisecond_t(1001));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Every ordered comparison with a NaN is false, so a false < does not imply that >= holds.
  EXPECT_FALSE(voltage::volt_t(nan) < voltage::volt_t(nan));
  EXPECT_FALSE(voltage::volt_t(nan) >= voltage::volt_t(1));
  EXPECT_FALSE(voltage::volt_t(-0.0f) < voltage::volt_t(0.0f));
  EXPECT_TRUE(voltage::volt_t(-0.0f) <= voltage::volt_t(0.0f));
  // Equal within the tolerance and still ordered.
  EXPECT_TRUE(voltage::volt_t(1.0f) < voltage::volt_t(1.0000001f));
  // The pair satisfies both < and ==, so code that sorts or searches must not take == to mean that
  // neither value is smaller.
  EXPECT_TRUE(voltage::volt_t(1.0f) == voltage::volt_t(1.0000001f));
}

struct text_case {
  float value;
  const char* text;
};

TEST(UnitText, NumberIsFixedSixDecimalsWithoutTrailingZeros) {
  // The number is written with six decimals, then trailing zeros and a bare point are removed:
  // 2.000000 becomes "2". A tiny negative value keeps its minus and ends as "-0". Large values are
  // written out without an exponent, showing the digits of the stored float. The NaN is built from
  // its bits so that its sign is surely clear.
  const std::vector<text_case> cases = {
      {1.5f, "1.5"},
      {2.0f, "2"},
      {100.0f, "100"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.005f, "0.005"},
      {0.0000004f, "0"},
      {-0.0000004f, "-0"},
      {-0.0000001f, "-0"},
      {1e10f, "10000000000"},
      {1e20f, "100000002004087734272"},
      {100.0f / 3.0f, "33.333332"},
      {1.0f / 3.0f, "0.333333"},
      {123.456f, "123.456001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::bit_cast<float>(std::uint32_t{0x7FC00000}), "nan"},
      {-std::numeric_limits<float>::max(), "-340282346638528859811704183484516925440"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::to_string(c.value), c.text);
  }
}

TEST(UnitText, IsNumberBlankAbbreviation) {
  EXPECT_EQ(to_string(voltage::volt_t(1.5f)), "1.5 V");
  EXPECT_EQ(to_string(time::millisecond_t(100)), "100 ms");
  EXPECT_EQ(to_string(dutycycle_dim::dutycycle_t(0.005f)), "0.005 duty");
  EXPECT_EQ(to_string(angular_velocity::rpm_t(100.0f / 3.0f)), "33.333332 rpm");
  EXPECT_EQ(to_string(temperature::celsius_t(20)), "20 degC");
  std::ostringstream out;
  // Streaming gives the same text as to_string; a plain float of this size would come out of the
  // stream as 1e+10.
  out << frequency::hertz_t(1e10f) << ", " << scalar_t(0.5f);
  EXPECT_EQ(out.str(), "10000000000 Hz, 0.5");
}

}  // namespace

// Formatting unit values with a caller's format spec: the format text, fmt's float forms
// and the specs that fmt refuses.
#include "app_utils/unit_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app_utils/units.h"

namespace {

using units::time::second_t;
using units::voltage::volt_t;

// Checks that a caller's spec is put into an fmt replacement field, that the abbreviation follows
// after a blank, and that the resulting text is applied to a single-precision value. A kind
// without an abbreviation gets neither blank nor suffix.
TEST(UnitFormatText, WrapsTheSpecAndAppendsTheAbbreviation) {
  EXPECT_EQ("{:} s", app_utils::unitFormatText("", "s"));
  EXPECT_EQ("{:8.3f} rpm_per_s", app_utils::unitFormatText("8.3f", "rpm_per_s"));
  // The spec goes in unescaped: its braces make "{:}" followed by "}}", which fmt prints as one
  // literal brace, so 1.5 becomes "1.5} V".
  EXPECT_EQ("{:}}} V", app_utils::unitFormatText("}}", "V"));
  EXPECT_EQ("{:.2f}", app_utils::unitFormatText(".2f", ""));
}

struct format_case {
  float value;
  std::string spec;
  std::string volts;   // the text of a volts value
  std::string scalar;  // the text of a scalar_t
};

TEST(FormatUnit, FormatsTheSingleFloatAndAppendsTheAbbreviation) {
  const float inf = std::numeric_limits<float>::infinity();
  // Without a precision fmt writes the shortest digits that identify the float, as in 0.33333334;
  // ".10f" shows the stored value behind 0.1f.
  const std::vector<format_case> cases = {
      {1.5f, "", "1.5 V", "1.5"},
      {2.0f, "", "2 V", "2"},
      {1.0f / 3.0f, "", "0.33333334 V", "0.33333334"},
      {1.0f / 3.0f, ".2f", "0.33 V", "0.33"},
      {123.456f, "", "123.456 V", "123.456"},
      {123.456f, ".2f", "123.46 V", "123.46"},
      {-0.0000001f, "", "-1e-07 V", "-1e-07"},
      {-0.0000001f, ".2f", "-0.00 V", "-0.00"},
      {1e20f, "", "1e+20 V", "1e+20"},
      {inf, "", "inf V", "inf"},
      {std::numeric_limits<float>::quiet_NaN(), ".2f", "nan V", "nan"},
      {0.1f, ".10f", "0.1000000015 V", "0.1000000015"},
      {1.5f, "8.3f", "   1.500 V", "   1.500"},
      {1.5f, ">6", "   1.5 V", "   1.5"},
      {1.5f, "*<6", "1.5*** V", "1.5***"},
      {1.5f, "+e", "+1.500000e+00 V", "+1.500000e+00"},
      {1.5f, "}}", "1.5} V", "1.5}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " with '" << c.spec << "'");
    EXPECT_EQ(c.volts, app_utils::formatUnit(volt_t(c.value), c.spec));
    EXPECT_EQ(c.scalar, app_utils::formatUnit(units::scalar_t(c.value), c.spec));
  }
}

TEST(FormatUnit, RefusesSpecsThatAreNotForFloats) {
  // The text is parsed at run time, so a bad spec throws. For "}" it is "{:}} s", whose second
  // brace has no partner.
  for (const std::string spec : {"d", "x", "c", "s", "}", "{}", ".{}f", "8.3q"}) {
    SCOPED_TRACE(spec);
    EXPECT_THROW(app_utils::formatUnit(second_t(1.5f), spec), fmt::format_error);
  }
}

}  // namespace

// Version filters: operators, how many numbers decide, and bad filters.
#include "common/version_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support/thrown_message.h"

namespace vela {
namespace {

using vela_test::thrown_message;

TEST(VersionFilter, Matches) {
  struct Case {
    const char* version;
    const char* filter;
    bool matches;
  };
  const Case cases[] = {
      {"1.2.5", "1.2", true},
      {"1.2.5", ">=1.2", true},
      {"1.2.5", "<=1.2", true},
      {"1.2.5", ">1.2", false},
      {"1.2.5", "<1.2", false},
      {"1.3", ">1.2", true},
      {"1.2.3.9", "==1.2.3.1", true},
      {"1.2.3", "=1.2.4", false},
      {"1.2.3", ">1.2.2", true},
      {"1.2.3", ">1.2.3", false},
      {"1.2.3", "<1.2.4", true},
      {"2.0", "<= 1.9.9", false},
      {"0.9", "< 1", true},
      {" 1.2.3", ">=1", true},
      {"2023.3.1", ">2023.3.0", true},
      {"2023.3.0", ">2023.3.0", false},
      {"1", ">1.2", false},
      {"1", ">=1.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " vs " + c.filter);
    EXPECT_EQ(version_matches_filter(c.version, c.filter), c.matches);
  }
}

TEST(VersionFilter, EmptyAndStarMatchEverything) {
  // These two filters accept the version without checking it: "v9" would be refused by a filter
  // that has a number.
  for (const char* version : {"1.2.3", "", "not a version", "v9"}) {
    SCOPED_TRACE(version);
    EXPECT_TRUE(version_matches_filter(version, ""));
    EXPECT_TRUE(version_matches_filter(version, "*"));
  }
}

TEST(VersionFilter, BadInputsFailWithTheirMessage) {
  struct Case {
    const char* version;
    const char* filter;
    const char* message;
  };
  // The filter's operator is checked against the known ones, while the version may have no text
  // before its first digit. "3a" is refused whole and not read as 3.
  const Case cases[] = {
      {"1.2.3", "!=1", "bad comparator: !="},
      {"1.2.3", ">=", "invalid version: >="},
      {"v1.2.3", "1", "v1.2.3: version argument should have no operand: v"},
      {"1.2.3", "1.2.3a", "invalid integer: 3a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " vs " + c.filter);
    EXPECT_EQ(thrown_message([&] { version_matches_filter(c.version, c.filter); }), c.message);
  }
}

TEST(VersionFilter, StarWithBlanksIsNoWildcard) {
  // The wildcard has to be exactly "*". With blanks around it the text is read as a version, and
  // it has no digit or dot to start from.
  EXPECT_TRUE(thrown_message([] { version_matches_filter("1.2.3", " * "); }).starts_with("invalid version:"));
}

TEST(VersionFilter, NumbersThatAreNoIntegersFailAsTheStandardConversion) {
  // These are the exceptions of std::stoi: invalid_argument where no digits can be read,
  // out_of_range where the value does not fit an int, as 99999999999 does not.
  EXPECT_THROW(version_matches_filter("1.2.x", "1.2.3"), std::invalid_argument);
  EXPECT_THROW(version_matches_filter("1.-x", "1.1"), std::invalid_argument);
  EXPECT_THROW(version_matches_filter("99999999999", "1"), std::out_of_range);
}

}  // namespace
}  // namespace vela

/*
 * Checks that an interpreter version is accepted just when its first two numbers are 3 and 11,
 * with the exact wording of the mismatch message, and that the module's version text keeps its
 * layout of name, build time and revision.
 */
#include "common/module_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace vela {
namespace {

TEST(InterpreterCheck, AcceptsOnly311) {
  struct Case {
    const char* version;
    bool accepted;
  };
  // The minor number is compared whole, not as a prefix: 3.110.1 and 3.1 are both refused, while
  // 3.11 may end the text or be followed by a blank.
  const Case cases[] = {
      {"3.11.7 (main, Oct 27 2026, 10:00:00) [GCC 12.2.0]", true},
      {"3.11", true},
      {"3.11 ", true},
      {"3.110.1", false},
      {"3.12.1", false},
      {"3.1", false},
      {"3.10.4", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(!interpreter_mismatch(c.version).has_value(), c.accepted);
  }
}

TEST(InterpreterCheck, MismatchText) {
  EXPECT_EQ(interpreter_mismatch("3.12.1").value(),
            "Python version mismatch: module was compiled for Python 3.11, but the "
            "interpreter version is incompatible: 3.12.1.");
}

TEST(ModuleVersion, Layout) {
  // velapy-2023.3.0-linux|Nov 17 2023:07:15:33|<revision> <branch> <tag>
  const std::string text = module_version_text();
  constexpr std::string_view head = "velapy-2023.3.0-linux|";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::string_view rest = std::string_view(text).substr(head.size());
  const auto bar = rest.find('|');
  // A build time such as "Nov 17 2023:07:15:33" has 11 characters of date, a colon at index 11 and
  // 8 of time: 20 in all.
  ASSERT_EQ(bar, 20u) << text;
  EXPECT_EQ(rest[11], ':') << text;
  const std::string_view git = rest.substr(bar + 1);
  EXPECT_EQ(std::count(git.begin(), git.end(), ' '), 2) << text;
  EXPECT_NE(git.front(), ' ') << text;
}

}  // namespace
}  // namespace vela

#include "common/module_version.h"

#include <gtest/gtest.h>

#include <regex>

namespace vela {
namespace {

TEST(InterpreterCheck, AcceptsOnly311) {
  struct Case {
    const char* version;
    bool accepted;
  };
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
  const std::string text = module_version_text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(velapy-2023\.3\.0-linux\|[A-Z][a-z]{2} [ 0-9]\d \d{4}:\d\d:\d\d:\d\d\|\S+ \S+ \S*)")))
      << text;
}

}  // namespace
}  // namespace vela

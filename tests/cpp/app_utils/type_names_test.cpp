// Readable names from function signatures and mangled type names.
#include "app_utils/type_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "test_support/finished.h"

// Pins how function signatures and mangled or plain type names are cut down to readable names, and
// that the results can be shared between threads. The tests call the parsers directly with text,
// or through typeName with the local types. This type sits in the global namespace and its name
// begins with the letters of a keyword, so it shows that only a whole word "class" is stripped.
struct classifier {};

namespace app_utils::type_names_test {

template <typename T>
struct holder {};
struct plain {};

TEST(ParsePrettyFunction, GivesTheQualifiedName) {
  struct Case {
    std::string signature;
    std::string name;
  };
  // The name ends at the parameter list and starts after any return type; a constructor has none,
  // and a text without parentheses comes back whole.
  const Case cases[] = {
      {"bool vela::VelaClient::reset_position_zero(bool)", "vela::VelaClient::reset_position_zero"},
      {"void ns::C::f(int a, const std::string& b) const", "ns::C::f"},
      {"ns::C::C(int)", "ns::C::C"},
      {"static void ns::f()", "ns::f"},
      {"std::vector<int> ns::g()", "ns::g"},
      {"void ns::h(T) [with T = int]", "ns::h"},
      {"void f(int a)", "f"},
      {"ns::value", "ns::value"},
      {"f", "f"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(parsePrettyFunction(c.signature), c.name);
  }
}

TEST(ParseTypeName, GivesReadableNames) {
  EXPECT_EQ(typeName<int>(), "int");
  EXPECT_EQ(typeName<plain>(), "app_utils::type_names_test::plain");
  EXPECT_EQ(typeName<plain>(true), "plain");
  EXPECT_EQ(typeName<std::chrono::nanoseconds>(), "std::chrono::duration<long, std::ratio<1l, 1000000000l> >");
  // A blank with no '>' after it cuts the name.
  EXPECT_EQ(typeName<unsigned int>(), "unsigned");
  EXPECT_EQ(typeName<::classifier>(), "classifier");
}

TEST(ParseTypeName, DroppingTheNamespaceKeepsTemplateArguments) {
  EXPECT_EQ(typeName<holder<plain>>(), "app_utils::type_names_test::holder<app_utils::type_names_test::plain>");
  // The cut must skip the "::" inside the angle brackets; cutting at the last one would leave
  // "plain>".
  EXPECT_EQ(typeName<holder<plain>>(true), "holder<app_utils::type_names_test::plain>");
}

TEST(ParseTypeName, HandlesTextThatDoesNotDemangle) {
  struct Case {
    std::string_view text;
    bool drop_namespace;
    std::string_view name;
  };
  // A keyword goes only when a blank and a name follow it, so a bare "class" stays.
  const Case cases[] = {
      {"123", false, ""},
      {"", false, ""},
      {"class ns::widget", false, "ns::widget"},
      {"struct ns::widget", true, "widget"},
      {"class", false, "class"},
      {"struct", false, "struct"},
      {"ns::a b", false, "ns::a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTypeName(c.text, c.drop_namespace), c.name);
  }
}

TEST(ParseTypeName, DemangledNamesAreKeptOnceForTheProcess) {
  const std::string mangled = typeid(holder<plain>).name();
  const std::string_view first = parseTypeName(mangled);
  const std::string_view second = parseTypeName(mangled);
  // Compares addresses, not text: equal pointers show that the second call reuses the stored name.
  EXPECT_EQ(first.data(), second.data());
}

TEST(ParseTypeName, ServesManyThreadsAtOnce) {
  std::vector<std::future<void>> parsers;
  std::vector<std::string_view> names(8);
  for (std::size_t t = 0; t < names.size(); ++t) {
    // Each thread gets its own copy of t and writes only its own element of a vector that no
    // longer grows, so the names need no lock.
    parsers.push_back(std::async(std::launch::async, [&names, t] {
      for (int i = 0; i < 200; ++i) {
        names[t] = typeName<holder<holder<plain>>>(true);
      }
    }));
  }
  for (std::future<void>& parser : parsers) {
    vela::testing::finished(parser, "a thread's parses");
  }
  for (std::string_view name : names) {
    EXPECT_EQ(name, "holder<app_utils::type_names_test::holder<app_utils::type_names_test::plain> >");
  }
}

}  // namespace app_utils::type_names_test

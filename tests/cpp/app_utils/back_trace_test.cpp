// Cleaning of back-trace symbol lines, on synthetic lines of the platform's form
// "module(symbol+offset) [address]", listed innermost first as the platform gives them.
#include "app_utils/back_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace app_utils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Frame 0, the capturing function, which is never listed.
constexpr std::string_view capture_frame = "./app(_ZN9app_utils12getBackTraceEj+0x2e) [0x55d0]";

std::vector<std::string> clean(std::vector<std::string_view> lines_after_capture_frame) {
  lines_after_capture_frame.insert(lines_after_capture_frame.begin(), capture_frame);
  return cleanBackTrace(lines_after_capture_frame);
}

TEST(CleanBackTrace, ListsFramesOutermostFirstWithoutTheCaptureFrame) {
  EXPECT_THAT(clean({"./app(_Z5innerv+0x10) [0x1]", "./app(_ZN2ns5outerEi+0x20) [0x2]"}),
              ElementsAre("ns::outer(int)", "inner()"));
}

TEST(CleanBackTrace, FewerThanTwoLinesGiveNothing) {
  EXPECT_THAT(cleanBackTrace({}), IsEmpty());
  const std::vector<std::string_view> one_line = {"./app(_Z5innerv+0x10) [0x1]"};
  EXPECT_THAT(cleanBackTrace(one_line), IsEmpty());
}

TEST(CleanBackTrace, PythonFramesCollapseIntoOneMarkerAtTheOutermost) {
  EXPECT_THAT(clean({"python(_PyEval_EvalFrameDefault+0x1) [0x1]", "./mod.so(_Z6nativev+0x2) [0x2]",
                     "python(PyObject_Call+0x3) [0x3]", "python(main+0x4) [0x4]"}),
              ElementsAre("[skipping python stack]", "native()"));
}

TEST(CleanBackTrace, CleansSymbols) {
  struct Case {
    std::string_view line;
    std::string_view frame;
  };
  const Case cases[] = {
      // foo(std::vector<int, std::allocator<int> > const&): the allocator and "std::" go,
      // the demangler's blank before the outer '>' stays.
      {"./app(_Z3fooRKSt6vectorIiSaIiEE+0x5) [0x1]", "foo(vector<int > const&)"},
      // Nested containers lose every allocator argument, innermost last.
      {"./app(_Z3barRKSt6vectorIS_IiSaIiEESaIS1_EE+0x5) [0x1]", "bar(vector<vector<int > > const&)"},
      // Short symbols and symbols without allocators only lose "std::".
      {"./app(std::f+0x1) [0x1]", "f"},
      {"./app(_ZNSt6chrono3fooEv+0x1) [0x1]", "chrono::foo()"},
      // Text that does not demangle is used as it is.
      {"./app(_Zbroken+0x1) [0x1]", "_Zbroken"},
      // An allocator argument whose '<' never closes stops the cleaning ("std::" stays).
      {"./app(f<int, std::allocator<int+0x1) [0x1]", "f<int, std::allocator<int"},
      // Lines not of the module(symbol+offset) form are listed whole.
      {"[0x55d0]", "[0x55d0]"},
      {"./app [0x55d0]", "./app [0x55d0]"},
      {"./app(f) [0x1]", "./app(f) [0x1]"},
      {"./a+b(f) [0x1]", "./a+b(f) [0x1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(clean({c.line}), ElementsAre(std::string(c.frame)));
  }
}

TEST(CleanBackTrace, DropsFramesWithoutSymbolAndHiddenPrefixes) {
  const std::string_view dropped[] = {
      "./app(+0x1234) [0x1]",
      "./app(_start+0x25) [0x1]",
      "/lib/libc.so.6(__libc_start_main+0x80) [0x1]",
      "./app(main+0x10) [0x1]",
      "./app(_Z8mainloopv+0x10) [0x1]",  // mainloop(): the prefixes are plain prefixes
      "./app(_Z13RUN_ALL_TESTSv+0x10) [0x1]",
      "./libgtest.so(_ZN7testing4Test3RunEv+0x10) [0x1]",
      "./libgtest.so(bool testing::internal::HandleExceptions<X>+0x10) [0x1]",
      "./libgtest.so(void testing::internal::HandleSehExceptions<X>+0x10) [0x1]",
      "./python3.11(_PyEval_EvalFrameDefault+0x10) [0x1]",
      "./python3.11(PyRun_StringFlags+0x10) [0x1]",
      "./python3.11(PyObject_Call+0x10) [0x1]",
      "./python3.11(PyEval_EvalCode+0x10) [0x1]",
  };
  for (std::string_view line : dropped) {
    SCOPED_TRACE(line);
    EXPECT_THAT(clean({line}), IsEmpty());
  }
  // Names that merely contain a hidden prefix stay.
  EXPECT_THAT(clean({"./app(_Z6domainv+0x1) [0x1]", "./app(_ZN10my_testing1fEv+0x1) [0x1]",
                     "./app(_start_motor+0x1) [0x1]"}),
              ElementsAre("_start_motor", "my_testing::f()", "domain()"));
}

TEST(GetBackTrace, LimitsTheNumberOfFrames) {
  EXPECT_THAT(getBackTrace(0), IsEmpty());
  EXPECT_THAT(getBackTrace(1), IsEmpty());
  EXPECT_LE(getBackTrace(3).size(), 2u);
}

}  // namespace
}  // namespace app_utils

// Exception texts: location, back trace, and the helpers that cut, combine and report them.
#include "app_utils/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_utils/string_utils.h"

// Not an anonymous namespace: frames of internal functions have no exported symbol and would
// not show in the traces these tests read.
namespace app_utils::exception_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The location ends with a line break, and each message part follows after a blank, hence the
// blank before "failed".
constexpr std::string_view conversion_message = "\nthrown from f.cpp:12 fn():\n failed converting 12x to uint8_t";

// Mixes string literals with a std::string, so that joining parts of different types is covered.
// The fixed location makes the end of the text predictable.
Exception conversionError() {
  return Exception(Exception::formatStackInfo("f.cpp", 12, "fn"), "failed converting", std::string("12x"), "to",
                   "uint8_t");
}

// noinline, and work after the call, keep this frame in the trace whatever the optimiser does.
[[gnu::noinline]] void recordThrowSite(std::string& location, unsigned long& line) {
  // Both must stay on one line: the macro records the line it stands on, and the test expects that
  // number.
  line = __LINE__, location = APP_UTILS_STACK_INFO();
}

TEST(ExceptionText, EndsWithThrowSiteAndMessageParts) {
  const Exception error = conversionError();
  // Only the end is compared, because the call frames in front depend on how the test was started.
  EXPECT_THAT(error.what(), EndsWith(std::string(conversion_message)));
}

TEST(ExceptionText, ListsCallerFramesOutermostFirst) {
  std::string location;
  unsigned long line = 0;
  recordThrowSite(location, line);
  const std::size_t thrown_at = location.find("\nthrown from ");
  ASSERT_NE(thrown_at, std::string::npos);
  // The file may be recorded with folders in front, so the match starts at its bare name.
  EXPECT_THAT(location.substr(thrown_at),
              EndsWith("exception_test.cpp:" + std::to_string(line) + " recordThrowSite():\n"));
  const std::string trace = location.substr(0, thrown_at);
  // GoogleTest turns each test into a class named after suite and test, whose body is TestBody.
  // Renaming this test means changing this text.
  const std::size_t test_frame =
      trace.find("  app_utils::exception_test::ExceptionText_ListsCallerFramesOutermostFirst_Test::TestBody()\n");
  // Frames show shortened signatures: the std:: prefixes and the allocator argument of the string
  // type are gone. The text must follow the parameters of recordThrowSite.
  const std::size_t thrower_frame =
      trace.find("  app_utils::exception_test::recordThrowSite(__cxx11::basic_string<char, char_traits<char> >&, "
                 "unsigned long&)\n");
  ASSERT_NE(test_frame, std::string::npos) << trace;
  ASSERT_NE(thrower_frame, std::string::npos) << trace;
  // The caller stands before the function it called.
  EXPECT_LT(test_frame, thrower_frame);
  // The builder of the location text is not a frame the reader needs.
  EXPECT_THAT(trace, Not(HasSubstr("formatStackInfo")));
  for (std::string_view frame : strutils::split('\n', trace)) {
    EXPECT_THAT(std::string(frame), StartsWith("  "));
  }
}

TEST(ExceptionText, HasNoProcessEntryOrTestRunnerFrames) {
  const std::string trace(Exception::formatStackInfo("f.cpp", 1, "fn"));
  for (std::string_view frame : strutils::split('\n', trace)) {
    // Without the indentation the checks below can look at the start of the symbol.
    const std::string_view symbol = strutils::strip(frame);
    SCOPED_TRACE(symbol);
    EXPECT_FALSE(strutils::startswith(symbol, "main"));
    EXPECT_NE(symbol, "_start");
    EXPECT_FALSE(strutils::startswith(symbol, "__libc_start_main"));
    EXPECT_FALSE(strutils::startswith(symbol, "testing::"));
    // Symbols of function templates start with their return type, as in "void
    // testing::internal::...", which the check of the beginning above does not catch.
    EXPECT_FALSE(strutils::contains(symbol, "testing::internal"));
    EXPECT_FALSE(strutils::contains(symbol, "RUN_ALL_TESTS"));
  }
}

// With no file, the line and function are left out too, even though they were given.
TEST(ExceptionText, NullFileOrFunctionEndsTheLocationThere) {
  EXPECT_THAT(Exception::formatStackInfo(nullptr, 12, "fn"), EndsWith("\nthrown from "));
  EXPECT_THAT(Exception::formatStackInfo("f.cpp", 12, nullptr), EndsWith("\nthrown from f.cpp:12 "));
}

// Other messages get a blank after the line break; a part starting with a colon does not.
TEST(ExceptionText, MessagePartStartingWithPunctuationFollowsWithoutBlank) {
  const Exception error(Exception::formatStackInfo("f.cpp", 3, "g"), ": bad");
  EXPECT_THAT(error.what(), EndsWith("\nthrown from f.cpp:3 g():\n: bad"));
}

TEST(ExceptionText, ThrowMacroRecordsTheThrowSite) {
  unsigned long line = 0;
  try {
    line = __LINE__, THROW_APP_EXCEPTION("value", 42, "out of range");
  } catch (const std::runtime_error& error) {
    // The function is recorded by its bare name, so a test body shows as TestBody without its
    // class.
    EXPECT_THAT(error.what(), EndsWith("exception_test.cpp:" + std::to_string(line) + " TestBody():\n value 42 out of range"));
    // Leaves the test, so that the failure below is reached only if nothing was thrown.
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(ExceptionText, CopiesKeepTheText) {
  const Exception error = conversionError();
  const Exception copy = error;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_STREQ(copy.what(), error.what());
}

// With several throw sites the last one counts. The line break that ends its line stays in the
// result: "thrown from y:2 g():" is cut and "\n second" remains.
TEST(StripTrace, ReturnsTheMessageAfterTheLastThrowSite) {
  EXPECT_EQ(stripTrace(conversionError().what()), "\n failed converting 12x to uint8_t");
  EXPECT_EQ(stripTrace("a\nthrown from x:1 f():\nfirst\nthrown from y:2 g():\n second"), "\n second");
}

TEST(StripTrace, TextWithoutThrowSiteIsReturnedUnchanged) {
  EXPECT_EQ(stripTrace("plain message"), "plain message");
  EXPECT_EQ(stripTrace(""), "");
}

// The message is taken to begin at the line break after the throw site; without one there is
// nowhere to cut.
TEST(StripTrace, ThrowSiteWithoutLineEndIsAnError) {
  EXPECT_THROW(stripTrace("\nthrown from x:1 f():"), std::out_of_range);
}

// The shared beginning is measured in characters, not lines. In the first case it is "  main\n  ",
// including the indentation of the next line, so the rest starts with "load" unindented. If the
// second text is wholly contained in the beginning of the first, nothing follows the heading.
TEST(CombineTraces, WritesTheSharedBeginningOnce) {
  EXPECT_EQ(combineTraces("  main\n  run\nthrown from a", "  main\n  load\nthrown from b"),
            "  main\n  run\nthrown from a\n  Root cause:\nload\nthrown from b");
  EXPECT_EQ(combineTraces("same", "same"), "same\n  Root cause:\n");
  EXPECT_EQ(combineTraces("abc", "xyz"), "abc\n  Root cause:\nxyz");
  EXPECT_EQ(combineTraces("abcdef", "abc"), "abcdef\n  Root cause:\n");
}

using HandleUncaughtExceptionDeathTest = ::testing::Test;

// The handler ends the process, so each of these tests runs it in a child and matches what that
// child wrote to standard error.
TEST_F(HandleUncaughtExceptionDeathTest, WithoutExceptionReportsUnknownReason) {
  EXPECT_EXIT(handleUncaughtException(), ::testing::ExitedWithCode(1), "^Terminated due to unknown reason :\\(\n$");
}

TEST_F(HandleUncaughtExceptionDeathTest, PrintsTheTextOfAStandardException) {
  EXPECT_EXIT(
      {
        try {
          throw std::invalid_argument("bad value");
        } catch (...) {
          // Called inside the catch block, because the exception is current only while it is being
          // handled.
          handleUncaughtException();
        }
      },
      ::testing::ExitedWithCode(1), "^Uncaught exception:\nbad value\n\n$");
}

// The pattern has no ^ because the call trace comes before the message.
TEST_F(HandleUncaughtExceptionDeathTest, PrintsTheTextOfAnAppException) {
  EXPECT_EXIT(
      {
        try {
          throw conversionError();
        } catch (...) {
          handleUncaughtException();
        }
      },
      ::testing::ExitedWithCode(1), "failed converting 12x to uint8_t\n\n$");
}

TEST_F(HandleUncaughtExceptionDeathTest, ReportsAnExceptionOfUnknownType) {
  EXPECT_EXIT(
      {
        try {
          // An int has no what(), so only a general text can be reported.
          throw 42;
        } catch (...) {
          handleUncaughtException();
        }
      },
      ::testing::ExitedWithCode(1), "^Terminated due to unknown exception \n$");
}

// The handler is set within the child, so the test process keeps its own.
TEST_F(HandleUncaughtExceptionDeathTest, ServesAsTerminateHandler) {
  EXPECT_EXIT(
      {
        std::set_terminate(handleUncaughtException);
        // An exception leaving a thread's function is uncaught: the runtime terminates.
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(1), "^Uncaught exception:\nescaped\n\n$");
}

}  // namespace app_utils::exception_test

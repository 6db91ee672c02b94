// Indented log lines.
#include "app_utils/block_indent.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "test_support/finished.h"

namespace app_utils {
namespace {

// Compares the captured standard output of BlockIndent objects and checks the depth they share. An
// object built with true indents later lines by two more spaces until its scope ends, while a
// temporary built with false only writes its line.
TEST(BlockIndent, IndentsLinesWhileABlockIsOpen) {
  ::testing::internal::CaptureStdout();
  {
    const BlockIndent header("header", true);
    BlockIndent("inside", false);
    {
      // The header is written before its own block deepens the indent: two spaces for "nested",
      // four for "deeper".
      const BlockIndent nested("nested", true);
      BlockIndent("deeper", false);
    }
    BlockIndent("inside again", false);
  }
  BlockIndent("after", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "header\n  inside\n  nested\n    deeper\n  inside again\nafter\n");
}

TEST(BlockIndent, EmptyHeaderWritesNothingButIndents) {
  ::testing::internal::CaptureStdout();
  {
    const BlockIndent block("", true);
    BlockIndent("line", false);
    BlockIndent("", false);
  }
  BlockIndent("line", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  line\nline\n");
}

TEST(BlockIndent, ThreadsShareOneDepthThatReturnsToZero) {
  std::vector<std::future<void>> threads;
  for (int t = 0; t < 8; ++t) {
    threads.push_back(std::async(std::launch::async, [] {
      for (int i = 0; i < 10000; ++i) {
        const BlockIndent block("", true);
      }
    }));
  }
  // The depth is read only once all 80000 blocks are closed; one lost update would leave it off
  // zero.
  for (std::future<void>& thread : threads) {
    vela::testing::finished(thread, "a thread's blocks");
  }
  EXPECT_EQ(AutoIndent::m_depth.load(), 0);
}

}  // namespace
}  // namespace app_utils

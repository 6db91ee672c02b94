// Log lines on the standard output, indented by two blanks per open log block.
#pragma once

#include <atomic>
#include <string>

namespace app_utils {

struct AutoIndent {
  // Open log blocks of the whole process; every thread shares and updates it.
  static std::atomic<int> m_depth;
};

// Writes line (when not empty) at the current depth; with open_block, lines written while
// this object lives are indented one level deeper. Blocks of different threads share the
// depth and are not ordered against each other.
class BlockIndent {
 public:
  explicit BlockIndent(const std::string& line, bool open_block = false);
  ~BlockIndent();
  BlockIndent(const BlockIndent&) = delete;
  BlockIndent& operator=(const BlockIndent&) = delete;

 private:
  bool m_open_block;
};

}  // namespace app_utils

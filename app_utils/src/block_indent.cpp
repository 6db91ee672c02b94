// Indented log lines on the standard output (see block_indent.h).
#include "app_utils/block_indent.h"

#include <iostream>

namespace app_utils {

std::atomic<int> AutoIndent::m_depth{0};

BlockIndent::BlockIndent(const std::string& line, bool open_block) : m_open_block(open_block) {
  if (!line.empty()) {
    // One write per line keeps lines of different threads from mixing within a line.
    const int depth = AutoIndent::m_depth.load(std::memory_order_relaxed);
    std::string text(static_cast<std::size_t>(depth > 0 ? 2 * depth : 0), ' ');
    text += line;
    text += '\n';
    std::cout << text << std::flush;
  }
  if (m_open_block) {
    AutoIndent::m_depth.fetch_add(1, std::memory_order_relaxed);
  }
}

BlockIndent::~BlockIndent() {
  if (m_open_block) {
    AutoIndent::m_depth.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace app_utils

// Back traces of the calling thread, cleaned for reading in error texts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_utils {

// The cleaned back trace of the calling thread, outermost caller first, at most
// max_frames - 1 entries (this function's own frame is never listed).
std::vector<std::string> getBackTrace(unsigned int max_frames);

// Cleans the symbol lines of one capture ("module(symbol+offset) [address]", frame 0 = the
// capturing function first), giving the kept frames from the outermost down to frame 1:
// - lines of the Python executable ("python(...") collapse into one "[skipping python stack]"
//   at the outermost of them;
// - a line that is not of the form above is kept whole;
// - frames without a symbol, and of process entry, test driver and interpreter internals
//   (symbol prefixes "__libc_start_main", "main", "RUN_ALL_TESTS()", "testing::",
//   "bool testing::internal", "void testing::internal", "_Py", "PyRun_", "PyObject_",
//   "PyEval") or of the exact symbol "_start", are dropped;
// - demangled symbols lose their ", std::allocator<...>" arguments and every "std::".
// Fewer than two lines give an empty list.
std::vector<std::string> cleanBackTrace(std::span<const std::string_view> symbol_lines);

}  // namespace app_utils

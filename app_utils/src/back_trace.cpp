// Capture of the calling thread's back trace and the cleaning of its symbol lines
// (see back_trace.h).
#include "app_utils/back_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "app_utils/string_utils.h"

namespace app_utils {

namespace {

// Frames of the process entry, a unit-test driver and the Python interpreter's internals: a
// reader of an error text wants the system's own frames.
constexpr std::array<std::string_view, 10> hidden_frame_prefixes = {
    "__libc_start_main", "main", "RUN_ALL_TESTS()", "testing::", "bool testing::internal",
    "void testing::internal", "_Py", "PyRun_", "PyObject_", "PyEval"};

// The process entry itself: executables linked with -rdynamic export it, and it heads every
// trace of the process.
constexpr std::string_view process_entry = "_start";

constexpr std::string_view python_marker = "[skipping python stack]";
constexpr std::string_view allocator_argument = ", std::allocator<";

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

std::string demangle(const std::string& mangled) {
  int status = 0;
  const std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  return status == 0 && demangled ? std::string(demangled.get()) : mangled;
}

bool isHidden(std::string_view symbol) {
  if (symbol == process_entry) {
    return true;
  }
  for (std::string_view prefix : hidden_frame_prefixes) {
    if (strutils::startswith(symbol, prefix)) {
      return true;
    }
  }
  return false;
}

// Drops the allocator arguments of standard containers and then every "std::". When a
// bracket cannot be matched the symbol is left as it stands at that point.
std::string shortenSymbol(std::string symbol) {
  while (symbol.size() > 16) {
    const std::size_t at = symbol.rfind(allocator_argument);
    if (at == std::string::npos) {
      break;
    }
    std::size_t close = std::string::npos;
    try {
      close = strutils::findMatchingClose(symbol, at + allocator_argument.size() - 1);
    } catch (const std::exception& error) {
      std::cout << error.what();
      return symbol;
    }
    if (close == std::string::npos) {
      return symbol;
    }
    symbol.erase(at, close - at + 1);
  }
  strutils::replaceAll(symbol, "std::", "");
  return symbol;
}

}  // namespace

std::vector<std::string> cleanBackTrace(std::span<const std::string_view> symbol_lines) {
  std::vector<std::string> frames;
  if (symbol_lines.size() < 2) {
    return frames;
  }
  frames.reserve(symbol_lines.size());
  bool python_marked = false;
  // Outermost frame first; frame 0 is the capturing function itself.
  for (std::size_t index = symbol_lines.size() - 1; index >= 1; --index) {
    const std::string_view line = symbol_lines[index];
    if (strutils::startswith(line, "python(")) {
      if (!python_marked) {
        frames.emplace_back(python_marker);
        python_marked = true;
      }
      continue;
    }
    const std::size_t close = line.find(')');
    const std::size_t open = close == std::string_view::npos ? close : line.rfind('(', close);
    const std::size_t plus = close == std::string_view::npos ? close : line.rfind('+', close);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus < open) {
      frames.emplace_back(line);
      continue;
    }
    const std::string mangled(line.substr(open + 1, plus - open - 1));
    if (mangled.empty()) {
      continue;
    }
    std::string symbol = demangle(mangled);
    if (isHidden(symbol)) {
      continue;
    }
    frames.push_back(shortenSymbol(std::move(symbol)));
  }
  return frames;
}

std::vector<std::string> getBackTrace(unsigned int max_frames) {
  std::vector<void*> addresses(max_frames);
  const int captured = max_frames == 0 ? 0 : backtrace(addresses.data(), static_cast<int>(max_frames));
  if (captured < 2) {
    return {};
  }
  const std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(addresses.data(), captured));
  if (!symbols) {
    return {};
  }
  const std::vector<std::string_view> lines(symbols.get(), symbols.get() + captured);
  return cleanBackTrace(lines);
}

}  // namespace app_utils

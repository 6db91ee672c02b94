// Comparing a version with a version filter.
#include "common/version_filter.h"

#include <string>

#include "app_utils/exception.h"
#include "common/version_text.h"

namespace vela {
namespace {

struct comparison_t {
  std::string_view op;
  bool (*compare)(int version, int filter);
  bool when_undecided;  // the result when one side runs out of numbers first
};

constexpr comparison_t kComparisons[] = {
    {"", [](int v, int f) { return v == f; }, true},
    {"=", [](int v, int f) { return v == f; }, true},
    {"==", [](int v, int f) { return v == f; }, true},
    {">", [](int v, int f) { return v > f; }, false},
    {">=", [](int v, int f) { return v >= f; }, true},
    {"<", [](int v, int f) { return v < f; }, false},
    {"<=", [](int v, int f) { return v <= f; }, true},
};

const comparison_t& find_comparison(std::string_view op) {
  for (const auto& comparison : kComparisons) {
    if (comparison.op == op) {
      return comparison;
    }
  }
  THROW_APP_EXCEPTION("bad comparator:", op);
}

// The whole text must be an integer: std::stoi reports a text that does not start with one.
int whole_integer(std::string_view number) {
  const std::string text(number);
  std::size_t used = 0;
  const int value = std::stoi(text, &used);
  if (used != text.size()) {
    THROW_APP_EXCEPTION("invalid integer:", number);
  }
  return value;
}

}  // namespace

bool version_matches_filter(std::string_view version, std::string_view filter) {
  if (filter.empty() || filter == "*") {
    return true;
  }
  const std::string_view version_op = parse_operand(version);
  if (!version_op.empty()) {
    THROW_APP_EXCEPTION(version, ": version argument should have no operand:", version_op);
  }
  const auto version_numbers = parse_version_numbers(version);
  const std::string_view filter_op = parse_operand(filter);
  const auto filter_numbers = parse_version_numbers(filter);
  const comparison_t& comparison = find_comparison(filter_op);

  // Major and minor decide only when they differ; the patch number always decides.
  constexpr std::size_t kDeciding = 2;
  for (std::size_t i = 0; i < 3 && i < version_numbers.size() && i < filter_numbers.size(); ++i) {
    const int f = whole_integer(filter_numbers[i]);
    const int v = whole_integer(version_numbers[i]);
    if (v != f || i == kDeciding) {
      return comparison.compare(v, f);
    }
  }
  return comparison.when_undecided;
}

}  // namespace vela

// Readable function and type names from compiler texts (see type_names.h).
#include "app_utils/type_names.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace app_utils {

namespace {

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// Demangled names live here for the rest of the process, so the views parseTypeName hands out
// stay valid; each distinct name is stored once. The set's nodes never move.
std::string_view intern(std::string&& name) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> names;
  const std::lock_guard lock(mutex);
  return *names.insert(std::move(name)).first;
}

// The demangled text, or the mangled text itself when it does not demangle.
std::string_view demangle(std::string_view mangled) {
  const std::string terminated(mangled);
  int status = 0;
  const std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(terminated.c_str(), nullptr, nullptr, &status));
  if (status != 0 || !demangled) {
    return mangled;
  }
  return intern(std::string(demangled.get()));
}

}  // namespace

std::string parsePrettyFunction(std::string signature) {
  if (signature.empty()) {
    return signature;
  }
  const std::size_t paren = signature.find('(');
  const std::size_t last = signature.size() - 1;
  const std::size_t qualifier_search = std::min(paren, signature.size() >= 2 ? signature.size() - 2 : 0);
  const std::size_t qualifier = signature.rfind("::", qualifier_search);
  // Without "::" the blank before the name is searched from the '(' on, so blanks in the
  // parameter list cannot be taken for the one after the return type.
  const std::size_t blank_search = qualifier != std::string::npos ? qualifier : std::min(paren, last);
  const std::size_t blank = signature.rfind(' ', blank_search);
  const std::size_t start = blank == std::string::npos ? 0 : blank + 1;
  const std::size_t end = paren == std::string::npos ? signature.size() : paren;
  return signature.substr(start, end - start);
}

std::string_view parseTypeName(std::string_view mangled, bool drop_namespace) {
  std::string_view name = demangle(mangled);
  // Keywords some compilers put before the name; only when a blank follows, so that names
  // such as "classifier" stay whole.
  for (std::string_view keyword : {std::string_view("class "), std::string_view("struct ")}) {
    if (name.starts_with(keyword)) {
      name.remove_prefix(keyword.size());
    }
  }
  const std::size_t last_angle = name.rfind('>');
  const std::size_t first_blank = name.find(' ');
  if (first_blank != std::string_view::npos &&
      (last_angle == std::string_view::npos || last_angle < first_blank)) {
    name = name.substr(0, first_blank);
  }
  if (name.empty()) {
    return name;
  }
  const std::size_t first_non_digit = name.find_first_not_of("0123456789");
  name.remove_prefix(first_non_digit == std::string_view::npos ? name.size() : first_non_digit);
  if (!drop_namespace) {
    return name;
  }
  const std::size_t qualifier_search = std::min(name.find('<'), name.size() >= 2 ? name.size() - 2 : 0);
  const std::size_t qualifier = name.rfind("::", qualifier_search);
  return qualifier == std::string_view::npos ? name : name.substr(qualifier + 2);
}

}  // namespace app_utils

// Record text documents through descriptor tables (see reflexio_utils.h).
#include "app_utils/reflexio_utils.h"

#include <exception>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app_utils/exception.h"
#include "app_utils/string_utils.h"
#include "app_utils/yaml_utils.h"

namespace reflexio::details {

namespace {

// Raises a thread-local depth for its lifetime, also when an error passes.
class DepthScope {
 public:
  explicit DepthScope(int& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  int& depth_;
};

// Readers running on this thread: above 1 inside a nested record's block.
thread_local int reading_depth = 0;

// A line of a document as the reader sees it.
struct Line {
  std::string raw;             // as read, without its line end
  std::string_view stripped;   // raw without " \n\t\r" at either end
  std::size_t leading_blanks;  // blank characters at the start of raw
  std::istream::pos_type start;

  std::size_t level() const { return leading_blanks / 2; }
};

// Reads the next line; false at the end of data.
bool read(std::istream& in, Line& line) {
  line.start = in.tellg();
  if (!std::getline(in, line.raw)) {
    return false;
  }
  line.stripped = app_utils::strutils::strip(line.raw);
  line.leading_blanks = std::min(line.raw.find_first_not_of(' '), line.raw.size());
  return true;
}

// Moves the stream back to offset characters into line.
void rewind(std::istream& in, const Line& line, std::size_t offset = 0) {
  in.clear();
  in.seekg(line.start + static_cast<std::streamoff>(offset));
}

bool is_marker(std::string_view stripped) { return stripped == "---" || stripped == "..."; }

// Consumes what the reader of a member left out by the filter would have read after its line,
// which ended with its colon: the next line for a scalar, the deeper lines (and comments) of the
// block for a nested record. Like that reader's lines, they are not counted.
void skip_value_lines(std::istream& in, bool nested_record, std::size_t member_level) {
  Line line;
  if (!nested_record) {
    read(in, line);
    return;
  }
  while (read(in, line)) {
    const bool comment = line.stripped.starts_with('#');
    if (line.stripped.empty() || is_marker(line.stripped) || (!comment && line.level() <= member_level)) {
      rewind(in, line);
      return;
    }
  }
}

}  // namespace

const member_filter& no_filter() {
  static const member_filter filter = [](std::size_t) { return false; };
  return filter;
}

std::ostream& to_yaml(const void* record, descriptor_table descriptors, const member_filter& filter,
                      std::ostream& out) {
  const DepthScope scope(yaml_utils::_indent_depth);
  const int depth = yaml_utils::_indent_depth;
  if (depth > 0) {
    out << '\n';
  }
  std::size_t written = 0;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (filter(i)) {
      continue;
    }
    const member_descriptor_t& descriptor = *descriptors[i];
    for (int level = 0; level < depth; ++level) {
      out << "  ";
    }
    out << descriptor.name << ": ";
    descriptor.value_to_yaml(record, out);
    if (depth == 0 || written != descriptors.size() - 1) {
      out << '\n';
    }
    ++written;
  }
  return out;
}

std::istream& from_yaml(void* record, descriptor_table descriptors, std::istream& in, const member_filter& filter,
                        int first_line) {
  const DepthScope reading(reading_depth);
  const bool nested = reading_depth > 1;
  std::unordered_map<std::string_view, std::pair<std::size_t, const member_descriptor_t*>> members;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    members[descriptors[i]->name] = {i, descriptors[i]};
  }

  int line_number = first_line;
  bool started = false;
  std::size_t block_level = 0;
  Line line;
  while (read(in, line)) {
    ++line_number;
    const std::string_view stripped = line.stripped;
    if (stripped.empty()) {
      THROW_APP_EXCEPTION("unexpected empty line found at line", line_number);
    }
    if (stripped.front() == '#') {
      continue;
    }
    if (is_marker(stripped)) {
      if (nested) {
        rewind(in, line);  // the document's end is for the top-level reader
        break;
      }
      if (stripped == "..." || started) {
        break;
      }
      if (line.leading_blanks > 1) {
        THROW_APP_EXCEPTION();
      }
      continue;
    }
    if (started && line.level() < block_level) {
      rewind(in, line);  // the enclosing record's line
      break;
    }
    if (!started) {
      block_level = line.level();
    }

    const std::size_t colon = stripped.find(':');
    if (colon == std::string_view::npos) {
      THROW_APP_EXCEPTION("cannot parse a 'name: value' pair at line", line_number, ':', line.raw);
    }
    const std::string_view name = stripped.substr(0, colon);
    const auto found = members.find(name);
    if (found == members.end()) {
      THROW_APP_EXCEPTION("unrecognized", "member name", name, "at line", line_number, ':', line.raw);
    }
    const auto [index, descriptor] = found->second;
    const bool value_follows = colon + 1 == stripped.size();
    if (filter(index)) {
      if (value_follows) {
        skip_value_lines(in, descriptor->nested_record, line.level());
      }
    } else if (value_follows) {
      try {
        descriptor->set_value_from_yaml(record, in);
      } catch (const std::exception& error) {
        THROW_APP_EXCEPTION("error found:", error.what(), "\nwhen parsing", name, "at line", line_number);
      }
    } else {
      rewind(in, line, line.raw.find(':') + 1);
      try {
        descriptor->set_value_from_yaml(record, in);
      } catch (const std::exception& error) {
        THROW_APP_EXCEPTION("Failed parsing line", line_number, ":", line.raw, error.what());
      }
    }
    started = true;
  }
  return in;
}

std::string differences(const void* a, const void* b, descriptor_table descriptors, const member_filter& filter) {
  std::ostringstream out;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (filter && filter(i)) {
      continue;
    }
    const member_descriptor_t& descriptor = *descriptors[i];
    if (descriptor.differs(a, b)) {
      out << descriptor.name << ": ";
      descriptor.value_to_yaml(a, out);
      out << " vs ";
      descriptor.value_to_yaml(b, out);
      out << '\n';
    }
  }
  return std::move(out).str();
}

std::string get_docstring(descriptor_table descriptors) {
  std::string text;
  for (const member_descriptor_t* descriptor : descriptors) {
    text.append(descriptor->name).append(": ").append(descriptor->description).append("\n");
  }
  return text;
}

}  // namespace reflexio::details

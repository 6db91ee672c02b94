// Record text documents through descriptor tables: the YAML document of a record, reading it
// back, the differences of two records and the docstring of a table. Member values are the
// descriptors' business (yaml_utils.h); this is the structure around them.
//
// Document: one line per member, "name: value", two blanks per nesting level; a nested
// record's line ends after "name: " and its members follow one level deeper. When reading, a
// line whose first non-blank character is '#' is a comment, a value may be followed by "#" and
// a comment, "---" and "..." mark the start and end of a document, and an empty line is an
// error.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "app_utils/reflexio_descriptor.h"

namespace reflexio::details {

// Called with a member's index; true leaves the member out.
using member_filter = std::function<bool(std::size_t)>;

// The filter that leaves nothing out.
const member_filter& no_filter();

// Writes the members that filter keeps, at the thread's nesting depth plus one. A nested record
// (depth above 0) starts with a line end and leaves the line end after its last member, when
// it wrote all of them, to the enclosing level.
std::ostream& to_yaml(const void* record, descriptor_table descriptors, const member_filter& filter,
                      std::ostream& out);

// Reads "name: value" lines into record until the end of data, a "---" after the first member
// or a "...", or a member line indented less than the first one (which is left unread). Members
// not mentioned keep their values; a member that filter leaves out is not read, nor are the
// lines of its value. first_line is the number before the first line read. Errors name the
// line: "unexpected empty line found at line <n>", "cannot parse a 'name: value' pair at line
// <n>: <line>", "unrecognized member name <name> at line <n>: <line>", "Failed parsing line
// <n>: <line> <error>", "error found: <error>\nwhen parsing <name> at line <n>", and the
// location alone for a "---" indented by more than one blank before the first member. A
// reader of a nested record leaves "---" and "..." to the top-level reader.
std::istream& from_yaml(void* record, descriptor_table descriptors, std::istream& in, const member_filter& filter,
                        int first_line);

// One line "name: <a> vs <b>" per member that differs and that filter keeps (an empty filter
// keeps all); empty when the records agree.
std::string differences(const void* a, const void* b, descriptor_table descriptors, const member_filter& filter);

// One line "name: description" per member.
std::string get_docstring(descriptor_table descriptors);

}  // namespace reflexio::details

// YAML documents of records: layout and nesting, reading with comments, markers and
// indentation, the document errors with their line numbers, filters, differences and
// docstrings.
#include "app_utils/reflexio_yaml.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app_utils/yaml_utils.h"
#include "reflexio_test_records.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace reflexio_test {
namespace {

using vela_test::thrown_message;
using vela_test::thrown_text;

// Each test writes a record to text or reads a string through a stream, then compares exact text,
// member values or the thrown message. Expected results lean on the records' default members: x is
// 1 and y is 2 in a point, z is 3 in an assembly. Tests that need only the resulting record go
// through read(), while those that look at leftover text or read several documents keep their own
// stream, because its position carries over from one from_yaml call to the next. The writer's
// nesting depth is state outside the records, so some tests check that it returns to -1.
std::string rest_of(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The record is taken by value and handed back, so a member that the text doesn't mention keeps
// the value passed in, or its default. The empty mask leaves no member out. The stream is local:
// text after the end of the first document is dropped, and errors from from_yaml pass through to
// the caller.
template <class R>
R read(const std::string& text, R record = {}, const reflexio::mask_t<R>& mask = {}) {
  std::istringstream in(text);
  reflexio::from_yaml(record, in, mask);
  return record;
}

TEST(YamlDocumentWriter, OneLinePerMemberNestedBlocksIndented) {
  EXPECT_EQ(reflexio::to_yaml_string(point_t{}), "x: 1\ny: 2\n");
  // A nested record puts a blank and a line end after its colon, then its members two columns
  // deeper; z returns to the outer column.
  EXPECT_EQ(reflexio::to_yaml_string(assembly_t{}), "hw: \n  x: 1\n  y: 2\nz: 3\n");
  // -1 is the depth outside any document, so the next top-level record starts without indentation.
  EXPECT_EQ(yaml_utils::_indent_depth, -1);
}

TEST(YamlDocumentWriter, ViewWritesItsCarriedMembers) {
  const point_t point;
  const reflexio::reflexio_view<const point_t> view{point_t::make_vars_mask(&point_t::y), &point};
  EXPECT_EQ(reflexio::to_yaml_string(view), "y: 2\n");
  // A set bit leaves its member out. With every bit set nothing is written, and make_vars_mask
  // therefore returns a mask with the bits of the unnamed members set.
  reflexio::mask_t<point_t> none;
  none.set();
  EXPECT_EQ(reflexio::to_yaml_string(reflexio::reflexio_view<const point_t>{none, &point}), "");
}

TEST(YamlDocumentWriter, DepthIsRestoredWhenAnErrorPasses) {
  const point_t point;
  std::ostringstream out;
  // The {} argument becomes an empty std::function, and calling it throws in the middle of the
  // document. The depth must be taken back during unwinding, or later documents on this thread
  // would start at the wrong indentation.
  EXPECT_THROW(reflexio::details::to_yaml(&point, point_t::s_member_var_register, {}, out), std::bad_function_call);
  EXPECT_EQ(yaml_utils::_indent_depth, -1);
}

TEST(YamlDocumentWriter, DepthIsPerThread) {
  // The vector gets its full size before any thread starts, because each writer keeps a reference
  // to its own element.
  std::vector<std::string> texts(4);
  std::vector<std::future<void>> writers;
  for (std::string& text : texts) {
    // The explicit async policy makes each writer run on its own thread; the default policy could
    // defer the work and run the writers one after another. A depth shared between threads would
    // show up as wrong indentation in the texts.
    writers.push_back(std::async(std::launch::async, [&text] {
      for (int i = 0; i < 200; ++i) {
        text = reflexio::to_yaml_string(assembly_t{});
      }
    }));
  }
  // The texts may be read only after their writers are done, so the comparison has its own loop
  // afterwards.
  for (std::future<void>& writer : writers) {
    vela::testing::finished(writer, "a writer's documents");
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(text, "hw: \n  x: 1\n  y: 2\nz: 3\n");
  }
}

TEST(YamlDocumentReader, NestedBlockReadsBackAndLeavesTheNextLine) {
  assembly_t changed;
  changed.hw.x = 7;
  changed.hw.y = 8;
  changed.z = 9;
  const std::string text = reflexio::to_yaml_string(changed);
  EXPECT_EQ(text, "hw: \n  x: 7\n  y: 8\nz: 9\n");
  const assembly_t read_back = read<assembly_t>(text);
  EXPECT_EQ(read_back.hw.x, 7);
  EXPECT_EQ(read_back.hw.y, 8);
  EXPECT_EQ(read_back.z, 9);

  // A member line indented less than the first one ends the read and stays unread.
  std::istringstream in("  x: 4\n  y: 5\nz: 6\n");
  // The first line sets the block's indentation to two columns, so z at column zero ends it. Were
  // that line consumed, an enclosing record would lose its next member.
  point_t point;
  reflexio::from_yaml(point, in);
  EXPECT_EQ(point.x, 4);
  EXPECT_EQ(point.y, 5);
  EXPECT_EQ(rest_of(in), "z: 6\n");
}

TEST(YamlDocumentReader, CommentsRepeatsAndMissingMembers) {
  // The indented comment neither changes the block's indentation nor ends the document. y goes
  // from 2 to 3 and then to 4.
  const point_t point = read<point_t>("# header\ny: 3 # three\n   # indented comment\ny: 4\n");
  EXPECT_EQ(point.x, 1);  // not mentioned
  EXPECT_EQ(point.y, 4);  // the last line wins
}

TEST(YamlDocumentReader, ValueOnTheNextLine) {
  // The 7 stands at the same column as x and is still taken as its value, not as a new member
  // line, since nothing follows the colon.
  std::istringstream in("x:\n7\ny: 8\n");
  point_t point;
  reflexio::from_yaml(point, in);
  EXPECT_EQ(point.x, 7);
  EXPECT_EQ(point.y, 8);
}

TEST(YamlDocumentReader, DocumentMarkers) {
  // A marker before the first member is skipped and one after a member ends the read. The first
  // call passes the indented marker, reads 5 and stops at the second marker; the next call stops
  // at the dots with 6, and the last one runs to the end of the input.
  std::istringstream in(" ---\nx: 5\n---\nx: 6\n...\nx: 7\n");
  point_t point;
  reflexio::from_yaml(point, in);
  EXPECT_EQ(point.x, 5);
  reflexio::from_yaml(point, in);
  EXPECT_EQ(point.x, 6);
  reflexio::from_yaml(point, in);
  EXPECT_EQ(point.x, 7);
}

TEST(YamlDocumentReader, MaskedMembersAreNotRead) {
  const point_t point = read<point_t>("x: 9\ny: 8\n", {}, point_t::make_vars_mask(&point_t::y));
  EXPECT_EQ(point.x, 1);
  EXPECT_EQ(point.y, 8);
}

// The lines of a left-out member's value belong to it, not to the enclosing record.
TEST(YamlDocumentReader, MaskedMembersValueLinesAreSkipped) {
  // Were the block under hw not skipped with it, its x line would be taken for a member of the
  // assembly, which has none of that name. The comment inside the block must not end the skipping.
  const assembly_t assembly = read<assembly_t>("hw: \n  x: 9\n  # note\n  y: 9\nz: 4\n", {},
                                               assembly_t::make_vars_mask(&assembly_t::z));
  EXPECT_EQ(assembly.hw.x, 1);
  EXPECT_EQ(assembly.hw.y, 2);
  EXPECT_EQ(assembly.z, 4);

  // The skipped value may also stand unindented on the next line; the 7 alone would otherwise fail
  // as a name and value pair.
  const point_t point = read<point_t>("x:\n7\ny: 8\n", {}, point_t::make_vars_mask(&point_t::y));
  EXPECT_EQ(point.x, 1);
  EXPECT_EQ(point.y, 8);
}

// A nested block ends at a document marker, which stays for the top-level reader.
TEST(YamlDocumentReader, NestedReaderLeavesMarkers) {
  for (const char* marker : {"---", "..."}) {
    SCOPED_TRACE(marker);
    std::istringstream in(std::string("hw: \n  x: 4\n  y: 5\n") + marker + "\nz: 9\n");
    assembly_t assembly;
    reflexio::from_yaml(assembly, in);
    EXPECT_EQ(assembly.hw.y, 5);
    EXPECT_EQ(assembly.z, 3);  // the next document
    // Had the nested reader consumed the marker, the first call would have gone on and read z as 9
    // into the first document.
    reflexio::from_yaml(assembly, in);
    EXPECT_EQ(assembly.z, 9);
  }
}

TEST(YamlDocumentErrors, MessagesNameTheLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines count from 1, comment lines included. Empty and blank-only lines are errors, and a blank
  // before the colon makes even x an unknown name. The last row expects no error, which shows as
  // an empty message: an indented marker doesn't set the indentation for the members after it.
  const Case cases[] = {
      {"x: 1\n\ny: 2\n", "unexpected empty line found at line 2"},
      {"x: 1\n   \n", "unexpected empty line found at line 2"},
      {"x: 1\ny: 2\nfoo\n", "cannot parse a 'name: value' pair at line 3: foo"},
      {"bogus: 3\n", "unrecognized member name bogus at line 1: bogus: 3"},
      {"# c\nx : 3\n", "unrecognized member name x at line 2: x : 3"},
      {"  ---\nx: 1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    point_t point;
    std::istringstream in(c.text);
    EXPECT_EQ(thrown_message([&] { reflexio::from_yaml(point, in); }), c.message);
  }
}

TEST(YamlDocumentErrors, MemberErrorsAreWrappedWithTheLine) {
  point_t point;
  std::istringstream same_line("x: 1\ny: 1x\n");
  // Only the fixed parts of the wrapped text are compared: the outer error with line and content,
  // and the conversion error at the very end.
  const std::string on_line = thrown_text([&] { reflexio::from_yaml(point, same_line); });
  EXPECT_NE(on_line.find("from_yaml():\n Failed parsing line 2: y: 1x "), std::string::npos) << on_line;
  EXPECT_TRUE(on_line.ends_with(" from_string():\n failed converting 1x to uint8_t")) << on_line;
  EXPECT_EQ(point.x, 1);

  std::istringstream next_line("x:\n1x\n");
  const std::string below = thrown_text([&] { reflexio::from_yaml(point, next_line); });
  EXPECT_NE(below.find("from_yaml():\n error found: "), std::string::npos) << below;
  EXPECT_TRUE(below.ends_with(" from_string():\n failed converting 1x to uint8_t\nwhen parsing x at line 1")) << below;

  // Line numbers continue from the caller's first line.
  std::istringstream numbered("x: 1\n\n");
  EXPECT_EQ(thrown_message([&] { reflexio::from_yaml(point, numbered, {}, 10); }),
            "unexpected empty line found at line 12");
}

TEST(YamlDocument, RoundTripOfEveryMemberType) {
  all_types_t record;
  // 0.1 has no exact binary form, so equality after the round trip needs enough digits in the
  // text. 255 and -32768 are edge values.
  record.ratio = 0.1f;
  record.enabled = false;
  record.small = 255;
  record.offset = -32768;
  record.count = 1;
  record.total = 2147483647u;
  record.voltage = units::voltage::volt_t(-12.25f);
  record.angle = byte_degree_t(270.0f);
  record.wide = Wide_wrapper_t::Zero;
  record.narrow = Narrow_wrapper_t::Low;
  // Ten bytes are copied without a terminator; the rest of the array keeps its zeros.
  std::memcpy(record.name.data(), "actuator 7", 10);
  record.table = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
  record.point.x = 0;
  const std::string text = reflexio::to_yaml_string(record);
  const all_types_t read_back = read<all_types_t>(text);
  EXPECT_TRUE(read_back == record) << text;
  // Writing the record read back must give the same text, which checks the result without relying
  // on operator==.
  EXPECT_EQ(reflexio::to_yaml_string(read_back), text);
}

TEST(YamlDifferences, OneLinePerDifferingMember) {
  all_types_t a;
  all_types_t b;
  EXPECT_EQ(a.differences(b), "");
  b.ratio = 0.25f;
  EXPECT_EQ(a.differences(b), "ratio: 0.5 vs 0.25\n");
  b.voltage = units::voltage::volt_t(12.0f);
  EXPECT_EQ(a.differences(b), "ratio: 0.5 vs 0.25\nvoltage: 48 V vs 12 V\n");
  // The mask limits the comparison to voltage, although ratio differs too.
  EXPECT_EQ(a.differences(b, all_types_t::make_vars_mask(&all_types_t::voltage)), "voltage: 48 V vs 12 V\n");
  // Nested values are written as whole documents at the caller's depth.
  point_t moved;
  moved.y = 5;
  assembly_t c;
  assembly_t d;
  d.hw = moved;
  // Each nested document ends with its own line end, so " vs " starts a new line and the entry
  // closes with an extra line end. The members aren't indented under hw, and the equal z is left
  // out.
  EXPECT_EQ(c.differences(d), "hw: x: 1\ny: 2\n vs x: 1\ny: 5\n\n");
}

TEST(YamlDocstring, NameAndDescriptionPerLine) {
  EXPECT_EQ(reflexio::get_docstring<point_t>(), "x: first coordinate\ny: second coordinate\n");
}

}  // namespace
}  // namespace reflexio_test

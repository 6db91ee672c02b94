// File paths and flags spelled as Python shows them, in texts that name a call to take again.
#include "vela/python_spelling.h"

#include <gtest/gtest.h>

#include <string>

namespace vela {
namespace {

TEST(PythonSpelling, PathsReadAsReprShowsTheirText) {
  const struct {
    std::string path;
    std::string literal;
  } cases[] = {
      {"", "''"},
      {"/tmp/gw-1.update", "'/tmp/gw-1.update'"},
      {"it's.update", "\"it's.update\""},
      {"it's \"x\".update", "'it\\'s \"x\".update'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\there\nline\rend", "'tab\\there\\nline\\rend'"},
      {std::string("nul\0x\x7f", 6), "'nul\\x00x\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},                   // é stands as it is
      {"\xc2\xa0\xc2\xad\xc2\x85", "'\\xa0\\xad\\x85'"},  // no-break space, soft hyphen, C1
      {"\xe2\x82\xac", "'\xe2\x82\xac'"},                 // €, three bytes
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},         // four bytes
      {"bad\xff", "'bad\\udcff'"},                        // no UTF-8 lead byte
      {"cut\xc3", "'cut\\udcc3'"},                        // a sequence cut short
      {"\xc0\xaf", "'\\udcc0\\udcaf'"},                   // overlong
      {"\xed\xa0\x80", "'\\udced\\udca0\\udc80'"},        // an encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(python_path_literal(c.path), c.literal);
  }
}

TEST(PythonSpelling, FlagsAreTrueAndFalse) {
  EXPECT_EQ(python_bool(true), "True");
  EXPECT_EQ(python_bool(false), "False");
}

}  // namespace
}  // namespace vela

// The version record: parts of a device's version text, and copies that keep their views.
#include "common/version_info.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "test_support/thrown_message.h"

namespace vela {
namespace {

using vela_test::thrown_message;

// The cases below fill this by position, so a field moved here shifts the expected values of every
// table row without a compile error, as all are C strings.
struct Expected {
  const char* app_full;
  const char* compiler;
  const char* compile_timestamp;
  const char* git_info;
  const char* name;
  const char* app_type;
  const char* app_version;
  const char* app_arch;
};

void expect_record(const version_info_t& info, const Expected& e) {
  EXPECT_EQ(info.app_full(), e.app_full);
  EXPECT_EQ(info.compiler(), e.compiler);
  EXPECT_EQ(info.compile_timestamp(), e.compile_timestamp);
  EXPECT_EQ(info.git_info(), e.git_info);
  EXPECT_EQ(info.name(), e.name);
  EXPECT_EQ(info.app_type(), e.app_type);
  EXPECT_EQ(info.app_version(), e.app_version);
  EXPECT_EQ(info.app_arch(), e.app_arch);
}

// Every non-empty view must lie inside the record's own text.
void expect_views_inside(const version_info_t& info) {
  const std::string_view text = info.text();
  for (std::string_view view : {info.app_full(), info.compiler(), info.compile_timestamp(), info.git_info(),
                                info.name(), info.app_type(), info.app_version(), info.app_arch()}) {
    // An empty view may have a null data pointer, which has no place in the text, so it is left
    // out of the range check.
    if (!view.empty()) {
      // Comparing addresses shows what comparing contents cannot: a view left pointing into the
      // source of a copy would still read the same characters while that source lives.
      EXPECT_GE(view.data(), text.data());
      EXPECT_LE(view.data() + view.size(), text.data() + text.size());
    }
  }
}

const Expected kDevice = {"vela_mc-2023.3.0-h725-board", "GCC10.2.1-02", "ts", "rev", "node1",
                          "vela_mc", "2023.3.0", "h725-board"};

TEST(VersionInfo, DeviceTextLosesItsUniqueId) {
  // The last of the six parts, 0123ABCD, is cut from the stored text as well, so it cannot be
  // reached through text() either.
  const version_info_t info("vela_mc-2023.3.0-h725-board|GCC10.2.1-02|ts|rev|node1|0123ABCD");
  EXPECT_EQ(info.text(), "vela_mc-2023.3.0-h725-board|GCC10.2.1-02|ts|rev|node1");
  expect_record(info, kDevice);
}

TEST(VersionInfo, PartsOfShorterTexts) {
  struct Case {
    const char* text;
    Expected expected;
  };
  // The last part after a bar is dropped whatever it holds: "a-b-c|1|2" keeps 1 as the compiler
  // and loses 2. An empty part keeps its place, so in "a-b-c||x|y|z" the x is still the timestamp.
  // Parts beyond the name, such as t and u, show up in no field.
  const Case cases[] = {
      {"a-b-c", {"a-b-c", "", "", "", "", "a", "b", "c"}},
      {"a-b-c|dropped", {"a-b-c", "", "", "", "", "a", "b", "c"}},
      {"a-b-c||x|y|z", {"a-b-c", "", "x", "y", "", "a", "b", "c"}},
      {"a-b-c|p|q|r|s|t|u|v", {"a-b-c", "p", "q", "r", "s", "a", "b", "c"}},
      {"a-b-c|1|2", {"a-b-c", "1", "", "", "", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_record(version_info_t(c.text), c.expected);
  }
}

TEST(VersionInfo, BadIdentityFails) {
  // Two dash fields are too few. The message quotes the identity alone, without the parts after
  // the bar.
  EXPECT_EQ(thrown_message([] { version_info_t("vela_mc-2023.3.0|GCC|x"); }), "bad version format: vela_mc-2023.3.0");
  EXPECT_EQ(thrown_message([] { version_info_t(""); }), "bad version format: ");
}

TEST(VersionInfo, CopiesAndMovesViewTheirOwnText) {
  // Short texts live inside the string object and move with it; long ones do not.
  for (const char* text : {"a-b-c|x|y", "vela_mc-2023.3.0-h725-board|GCC10.2.1-02|ts|rev|node1|0123ABCD"}) {
    SCOPED_TRACE(text);
    // Held by pointer so that it can be destroyed before the checks; a copy that still looked into
    // it would then be left with dangling views.
    auto original = std::make_unique<version_info_t>(text);
    const version_info_t reference(text);
    // The copy and the assignment must come before the move below, which takes the contents of the
    // original.
    version_info_t copy(*original);
    version_info_t assigned;
    assigned = *original;
    version_info_t moved(std::move(*original));
    version_info_t move_assigned;
    move_assigned = version_info_t(text);
    original.reset();
    std::vector<version_info_t> list;
    for (int i = 0; i < 20; ++i) {
      // Twenty insertions outgrow the capacity several times. The front element has been relocated
      // by each of those reallocations, the back one by few or none, so both ends are checked.
      list.push_back(copy);  // reallocations move the elements
    }
    for (const version_info_t* info : {&copy, &assigned, &moved, &move_assigned, &list.front(), &list.back()}) {
      EXPECT_EQ(info->text(), reference.text());
      EXPECT_EQ(info->app_full(), reference.app_full());
      EXPECT_EQ(info->compile_timestamp(), reference.compile_timestamp());
      EXPECT_EQ(info->app_arch(), reference.app_arch());
      expect_views_inside(*info);
    }
  }
}

TEST(VersionInfo, EmptyRecordCopies) {
  const version_info_t empty;
  // A default record has no parsed identity, and copying it must not parse the empty text, which
  // fails as a bad version format.
  const version_info_t copy = empty;
  EXPECT_EQ(copy.text(), "");
  EXPECT_EQ(copy.app_full(), "");
  EXPECT_EQ(copy.app_type(), "");
}

}  // namespace
}  // namespace vela

// The marks that connects and disconnects leave: what a mark taken before, or while one ran,
// tells afterwards.
#include "vela_comm/detail/connection_epoch.h"

#include <gtest/gtest.h>

#include <optional>

namespace vela::detail {
namespace {

using change_t = ConnectionEpoch::change_t;

struct epoch_case_t {
  const char* name;
  std::optional<change_t> running_at_mark;  // runs from before the mark to the end
  std::optional<change_t> after_mark;       // runs whole after the mark
  bool same_connection;
  bool disconnected;
};

// Takes a mark while `at_mark` runs (it runs on in `running`), then runs `after_mark` whole.
ConnectionEpoch::mark_t mark_beside(ConnectionEpoch& epoch, std::optional<ConnectionEpoch::InProgress>& running,
                                    std::optional<change_t> at_mark, std::optional<change_t> after_mark) {
  if (at_mark) {
    running.emplace(epoch, *at_mark);
  }
  const ConnectionEpoch::mark_t mark = epoch.mark();
  if (after_mark) {
    const ConnectionEpoch::InProgress after(epoch, *after_mark);
  }
  return mark;
}

TEST(ConnectionEpoch, AMarkTellsWhatRanAtItAndSince) {
  const epoch_case_t cases[] = {
      {"nothing", {}, {}, true, false},
      {"a connect after", {}, change_t::connect, false, false},
      {"a disconnect after", {}, change_t::disconnect, false, true},
      {"the caller's own connect", change_t::connect, {}, false, false},
      {"a disconnect beside the caller's connect", change_t::connect, change_t::disconnect, false, true},
      {"a disconnect at the mark", change_t::disconnect, {}, false, true},
  };
  for (const epoch_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionEpoch epoch;
    {
      // Earlier connections, closed: they leave no trace on a later mark.
      const ConnectionEpoch::InProgress connected(epoch, change_t::connect);
    }
    {
      const ConnectionEpoch::InProgress closed(epoch, change_t::disconnect);
    }
    std::optional<ConnectionEpoch::InProgress> running;
    const ConnectionEpoch::mark_t mark = mark_beside(epoch, running, c.running_at_mark, c.after_mark);
    EXPECT_EQ(epoch.same_connection(mark), c.same_connection);
    EXPECT_EQ(epoch.disconnected_since(mark), c.disconnected);
    EXPECT_EQ(epoch.disconnecting(), c.running_at_mark == change_t::disconnect);
  }
}

// A disconnect that began after the mark tells from its start, and runs until its end.
TEST(ConnectionEpoch, ADisconnectTellsFromItsStart) {
  ConnectionEpoch epoch;
  const ConnectionEpoch::InProgress connecting(epoch, change_t::connect);
  const ConnectionEpoch::mark_t mark = epoch.mark();
  {
    const ConnectionEpoch::InProgress disconnecting(epoch, change_t::disconnect);
    EXPECT_TRUE(epoch.disconnected_since(mark));
    EXPECT_TRUE(epoch.disconnecting());
  }
  EXPECT_FALSE(epoch.disconnecting());
}

// A disconnect bound to a mark begins only where the link still has the mark's connection, and
// then marks itself as any disconnect does, so that a connect starting after it finds it running.
TEST(ConnectionEpoch, ADisconnectBoundToAMarkBeginsOnlyOnItsConnection) {
  const struct {
    const char* name;
    std::optional<change_t> running_at_mark;
    std::optional<change_t> after_mark;
    bool begins;
  } cases[] = {
      {"nothing", {}, {}, true},
      {"a connect after", {}, change_t::connect, false},
      {"a disconnect after", {}, change_t::disconnect, false},
      {"a connect at the mark", change_t::connect, {}, false},
      {"a disconnect at the mark", change_t::disconnect, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionEpoch epoch;
    std::optional<ConnectionEpoch::InProgress> running;
    const ConnectionEpoch::mark_t mark = mark_beside(epoch, running, c.running_at_mark, c.after_mark);
    const ConnectionEpoch::mark_t before = epoch.mark();
    {
      const ConnectionEpoch::InProgress bound(epoch, mark);
      EXPECT_EQ(bound.has_begun(), c.begins);
      if (c.begins) {
        EXPECT_TRUE(epoch.disconnecting());
        EXPECT_TRUE(epoch.disconnected_since(before)) << "a connect that took its mark before it learns of it";
      } else {
        EXPECT_EQ(epoch.mark(), before) << "nothing marked";
      }
    }
    EXPECT_EQ(epoch.disconnecting(), c.running_at_mark == change_t::disconnect) << "a begun one ended at its scope";
  }
}

// Counts wrap round: a mark still tells a disconnect after many connects and disconnects.
TEST(ConnectionEpoch, CountsWrapRound) {
  ConnectionEpoch epoch;
  for (int i = 0; i < 70000; ++i) {
    const ConnectionEpoch::InProgress connected(epoch, change_t::connect);
    const ConnectionEpoch::InProgress closed(epoch, change_t::disconnect);
  }
  const ConnectionEpoch::mark_t mark = epoch.mark();
  EXPECT_TRUE(epoch.same_connection(mark));
  EXPECT_FALSE(epoch.disconnected_since(mark));
  {
    const ConnectionEpoch::InProgress closed(epoch, change_t::disconnect);
  }
  EXPECT_TRUE(epoch.disconnected_since(mark));
  EXPECT_FALSE(epoch.same_connection(mark));
}

}  // namespace
}  // namespace vela::detail

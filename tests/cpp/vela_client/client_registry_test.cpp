// The serial hub's client registry on its own: entries that follow their clients' node ids,
// removal by pointer, routing choices, the polling walk and the pins that removal waits for.
#include "vela/client_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "test_support/finished.h"
#include "refusal_texts.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using vela_test::thrown_message;

class Client final : public SerialHubClient {
 public:
  explicit Client(std::uint8_t id) : SerialHubClient(id) {}
  bool packet_reception_filter(std::span<const std::byte>) override { return true; }
  void refresh_state() override {}
};

std::vector<int> walk(ClientRegistry& registry) {
  std::vector<int> ids;
  for (unsigned next = 0;;) {
    const ClientRegistry::Pin pin = registry.pin_from(next);
    if (!pin) {
      return ids;
    }
    ids.push_back(pin.node_id());
    next = pin.node_id() + 1U;
  }
}

TEST(ClientRegistry, FilesClientsUnderTheirNodeIdsOnceEach) {
  ClientRegistry registry;
  Client seven(7);
  Client other_seven(7);
  Client unassigned(255);
  registry.add(seven);
  registry.add(unassigned);
  EXPECT_EQ(thrown_message([&] { registry.add(other_seven); }), testing::client_there_refusal(7));
  EXPECT_EQ(registry.size(), 2U);
  EXPECT_TRUE(registry.contains(7));
  EXPECT_TRUE(registry.contains(255));
  EXPECT_FALSE(registry.contains(0));
  Client other_unassigned(255);
  EXPECT_EQ(thrown_message([&] { registry.add(other_unassigned); }), testing::client_there_refusal(255));
}

TEST(ClientRegistry, EntriesMoveWithTheIdAndAreRemovedByPointer) {
  ClientRegistry registry;
  Client a(7);
  Client b(9);
  registry.add(a);
  registry.add(b);

  registry.move(a, 12);
  EXPECT_EQ(a.get_node_id(), 12);
  EXPECT_EQ(walk(registry), (std::vector<int>{9, 12}));

  EXPECT_TRUE(registry.move(9, 3));
  EXPECT_EQ(b.get_node_id(), 3);
  EXPECT_FALSE(registry.move(9, 4)) << "nobody under 9 any more";
  EXPECT_EQ(walk(registry), (std::vector<int>{3, 12}));

  registry.remove(a);
  EXPECT_EQ(walk(registry), (std::vector<int>{3}));
  registry.remove(a);  // no entry: nothing happens
  EXPECT_EQ(walk(registry), (std::vector<int>{3}));
}

// A client moved onto another client's id would take that client's packets without a word.
TEST(ClientRegistry, AMoveOntoAnotherClientsIdIsRefusedAndChangesNothing) {
  ClientRegistry registry;
  Client a(7);
  Client b(9);
  registry.add(a);
  registry.add(b);
  EXPECT_EQ(thrown_message([&] { registry.move(a, 9); }), testing::client_there_refusal(9));
  EXPECT_EQ(thrown_message([&] { registry.move(7, 9); }), testing::client_there_refusal(9));
  EXPECT_EQ(a.get_node_id(), 7);
  EXPECT_EQ(walk(registry), (std::vector<int>{7, 9}));
  EXPECT_EQ(registry.pin_route(9).operator->(), &b);
  // Onto its own id it stays where it is.
  EXPECT_TRUE(registry.move(7, 7));
  registry.move(a, 7);
  EXPECT_EQ(walk(registry), (std::vector<int>{7, 9}));
  // A client without entry is refused a taken id too, and only gets a free one.
  Client c(20);
  EXPECT_EQ(thrown_message([&] { registry.move(c, 9); }), testing::client_there_refusal(9));
  EXPECT_EQ(c.get_node_id(), 20);
  registry.move(c, 21);
  EXPECT_EQ(c.get_node_id(), 21);
  EXPECT_EQ(walk(registry), (std::vector<int>{7, 9}));
}

// An id held for a node's move is nobody else's until the move ends: the client under the
// node's old id follows the node when it moved, and stays when it did not.
TEST(ClientRegistry, AnIdHeldForAMoveIsRefusedToOthersUntilTheMoveEnds) {
  ClientRegistry registry;
  Client mover(2);
  Client other(3);
  registry.add(mover);
  registry.add(other);
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the node moved" : "the node did not move");
    {
      ClientRegistry::Reservation held = registry.reserve(2, 7);
      EXPECT_EQ(thrown_message([&] { registry.reserve(3, 7); }), testing::held_by_a_move_refusal(7));
      EXPECT_EQ(thrown_message([&] { registry.reserve(5, 7); }), testing::held_by_a_move_refusal(7));
      EXPECT_EQ(thrown_message([&] { registry.move(other, 7); }), testing::held_by_a_move_refusal(7));
      EXPECT_EQ(thrown_message([&] { registry.move(3, 7); }), testing::held_by_a_move_refusal(7));
      Client newcomer(7);
      EXPECT_EQ(thrown_message([&] { registry.add(newcomer); }), testing::held_by_a_move_refusal(7));
      EXPECT_TRUE(registry.is_taken(7));
      EXPECT_FALSE(registry.contains(7)) << "held, not filed";
      EXPECT_EQ(walk(registry), (std::vector<int>{2, 3}));
      if (moved) {
        held.follow();
      }
    }
    EXPECT_EQ(mover.get_node_id(), moved ? 7 : 2);
    EXPECT_EQ(walk(registry), moved ? (std::vector<int>{3, 7}) : (std::vector<int>{2, 3}));
    EXPECT_EQ(registry.is_taken(7), moved);
    if (moved) {
      registry.move(mover, 2);
    }
  }
  // The ids of other clients are refused as a move would refuse them; a node without client
  // holds its id as well.
  EXPECT_EQ(thrown_message([&] { registry.reserve(2, 3); }), testing::client_there_refusal(3));
  {
    const ClientRegistry::Reservation held = registry.reserve(5, 9);
    Client newcomer(9);
    EXPECT_EQ(thrown_message([&] { registry.add(newcomer); }), testing::held_by_a_move_refusal(9));
    EXPECT_EQ(thrown_message([&] { registry.move(mover, 9); }), testing::held_by_a_move_refusal(9));
  }
  EXPECT_FALSE(registry.is_taken(9));
}

// The client under the node's old id may move itself onto the held id; a client moved away
// meanwhile by its user stays where it was put when the node's move ends.
TEST(ClientRegistry, TheMovingClientAloneMayTakeItsHeldId) {
  ClientRegistry registry;
  Client mover(2);
  registry.add(mover);
  {
    ClientRegistry::Reservation held = registry.reserve(2, 7);
    registry.move(mover, 11);
    held.follow();
  }
  EXPECT_EQ(mover.get_node_id(), 11);
  EXPECT_EQ(walk(registry), (std::vector<int>{11}));
  {
    ClientRegistry::Reservation held = registry.reserve(11, 7);
    registry.move(mover, 7);
    held.follow();
  }
  EXPECT_EQ(walk(registry), (std::vector<int>{7}));
}

// A client filed under the node's old id while the node moves is that node's client: it follows
// the node, unless the moving client put itself on the new id meanwhile, and it may put itself
// on the new id as the moving client may.
TEST(ClientRegistry, AClientFiledUnderTheOldIdDuringAMoveFollowsTheNode) {
  struct case_t {
    const char* name;
    bool client_at_the_start;  // and gone before the newcomer comes
    int mover_to;              // 0: removed
    bool newcomer_takes_the_new_id;
    int newcomer_after;
    std::vector<int> ids_after;
  };
  for (const case_t& row : {case_t{"no client when the move began", false, 0, false, 7, {7}},
                            case_t{"the client gone and another come", true, 0, false, 7, {7}},
                            case_t{"the client moved itself onto the new id", true, 7, false, 2, {2, 7}},
                            case_t{"the client pointed away and another come onto the new id", true, 11, true, 7,
                                   {7, 11}},
                            case_t{"no client when the move began and another come onto the new id", false, 0, true,
                                   7, {7}}}) {
    SCOPED_TRACE(row.name);
    ClientRegistry registry;
    Client mover(2);
    Client newcomer(2);
    if (row.client_at_the_start) {
      registry.add(mover);
    }
    {
      ClientRegistry::Reservation held = registry.reserve(2, 7);
      if (row.mover_to != 0) {
        registry.move(mover, static_cast<std::uint8_t>(row.mover_to));
      } else {
        registry.remove(mover);
      }
      registry.add(newcomer);
      if (row.newcomer_takes_the_new_id) {
        registry.move(newcomer, 7);
      }
      held.follow();
    }
    EXPECT_EQ(newcomer.get_node_id(), row.newcomer_after);
    EXPECT_EQ(walk(registry), row.ids_after);
  }
}

// A moving client removed while its node moves no longer holds the new id: a client made
// afterwards in the same storage is another client, refused as any other.
TEST(ClientRegistry, ARemovedMoverLeavesItsHeldIdToNobody) {
  ClientRegistry registry;
  std::optional<Client> storage;
  storage.emplace(2);
  registry.add(*storage);
  const ClientRegistry::Reservation held = registry.reserve(2, 7);
  registry.remove(*storage);
  storage.reset();
  storage.emplace(7);
  EXPECT_EQ(thrown_message([&] { registry.add(*storage); }), testing::held_by_a_move_refusal(7));
  EXPECT_TRUE(walk(registry).empty());
}

// An id held for no client (the gateway's own) is given only when nobody is under it or holds
// it, and while held nobody is filed, moved or held there.
TEST(ClientRegistry, AnIdHeldForNoClientIsNobodysUntilReleased) {
  ClientRegistry registry;
  Client two(2);
  Client seven(7);
  registry.add(two);
  EXPECT_FALSE(registry.try_hold(2)) << "a client is under it";
  {
    const ClientRegistry::Reservation moving = registry.reserve(2, 5);
    EXPECT_FALSE(registry.try_hold(5)) << "a move holds it";
  }
  {
    std::optional<ClientRegistry::Reservation> held = registry.try_hold(7);
    ASSERT_TRUE(held);
    EXPECT_EQ(thrown_message([&] { registry.add(seven); }), testing::held_by_a_move_refusal(7));
    EXPECT_EQ(thrown_message([&] { registry.move(2, 7); }), testing::held_by_a_move_refusal(7));
    EXPECT_EQ(thrown_message([&] { (void)registry.reserve(2, 7); }), testing::held_by_a_move_refusal(7));
    EXPECT_FALSE(registry.try_hold(7));
  }
  EXPECT_TRUE(registry.try_hold(5)) << "the move's id is free again";
  registry.add(seven);
  EXPECT_EQ(walk(registry), (std::vector<int>{2, 7}));
}

TEST(ClientRegistry, RoutingTakesTheSourcesClientOrForSourceZeroTheFirstClient) {
  ClientRegistry registry;
  EXPECT_FALSE(registry.pin_route(0));
  Client nine(9);
  Client three(3);
  registry.add(nine);
  registry.add(three);
  EXPECT_EQ(registry.pin_route(9).operator->(), &nine);
  EXPECT_EQ(registry.pin_route(0).operator->(), &three);
  EXPECT_FALSE(registry.pin_route(4));
  Client zero(0);
  registry.add(zero);
  EXPECT_EQ(registry.pin_route(0).operator->(), &zero);
}

TEST(ClientRegistry, WaitingForAClientEndsWhenOtherThreadsReleaseItsPins) {
  ClientRegistry registry;
  Client client(5);
  registry.add(client);
  std::promise<void> pinned;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    const ClientRegistry::Pin pin = registry.pin_route(5);
    pinned.set_value();
    release.get_future().wait();
  });
  testing::finished(pinned.get_future(), "the holder's pin");
  registry.remove(client);
  auto waiter = std::async(std::launch::async, [&] { registry.wait_until_released(client); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "a pin of another thread is held";
  release.set_value();
  testing::finished(holder, "the holder to release its pin");
  testing::finished(waiter, "the wait for the client's release");
}

TEST(ClientRegistry, AThreadDoesNotWaitForItsOwnPin) {
  ClientRegistry registry;
  Client client(5);
  registry.add(client);
  const ClientRegistry::Pin pin = registry.pin_route(5);
  registry.remove(client);
  registry.wait_until_released(client);  // returns: a client may be dropped from its own call
  SUCCEED();
}

}  // namespace
}  // namespace vela

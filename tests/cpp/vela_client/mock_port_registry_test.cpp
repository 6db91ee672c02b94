// The mock-port registry: registering, replacing and removing boards (and stopping those only
// the registry held), the lookups and listings, and specifications that fail without changing
// anything.
#include "vela/mock_port_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_support/echo_board.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using vela_test::EchoBoard;
using vela_test::thrown_message;

// Puts echo boards into the process-wide registry and checks what lookups, listings and failed
// calls leave there. The tests share that registry, so the fixture empties it after each one and
// the next starts without entries. Weak pointers watch boards handed over completely: one that has
// expired shows that the registry dropped the last reference.
class MockPortRegistry : public ::testing::Test {
 protected:
  void TearDown() override { clear_mock_devices(); }

  // The link is passed by pointer: a type means that link starts plugged, and null would start the
  // board with none.
  static std::shared_ptr<EchoBoard> board(std::string_view name) {
    constexpr auto usb = ConnectionType_wrapper_t::USB;
    return EchoBoard::started(name, &usb, true);
  }
  // Registers the board, which only the registry holds afterwards.
  static std::weak_ptr<EchoBoard> registered(std::string_view port, std::shared_ptr<EchoBoard> sim) {
    // Taken before the move, which leaves `sim` empty. The caller must pass its last reference
    // too, or the board would outlive its entry and expired() would stay false.
    std::weak_ptr<EchoBoard> watched = sim;
    register_mock_instance(port, std::move(sim), ConnectionType_wrapper_t::USB);
    return watched;
  }
};

TEST_F(MockPortRegistry, AnEntryHoldsItsPortBoardAndLinkAndStartsFree) {
  const auto sim = board("b1");
  MockDeviceHandle& entry = register_mock_instance("P1", sim, ConnectionType_wrapper_t::UART);
  EXPECT_EQ(entry.port_name, "P1");
  EXPECT_EQ(entry.sim_instance, sim);
  EXPECT_EQ(entry.connection_type, ConnectionType_wrapper_t::UART);
  EXPECT_FALSE(entry.in_use);
  EXPECT_TRUE(is_mock_port("P1"));
  EXPECT_FALSE(is_mock_port(" P1")) << "looked up exactly";
  EXPECT_FALSE(is_mock_port("p1"));
}

TEST_F(MockPortRegistry, ReplacingAnEntryStopsTheBoardOnlyTheRegistryHeld) {
  std::weak_ptr<EchoBoard> first = registered("P", board("first"));
  // Set by hand, so that the cleared flag further down shows that replacing an entry resets it and
  // does not carry the old mark over.
  get_mock_device_registry().at("P").in_use = true;
  ASSERT_FALSE(first.expired());
  const auto second = board("second");
  MockDeviceHandle& entry = register_mock_instance("P", second, ConnectionType_wrapper_t::USB);
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(entry.in_use);
  EXPECT_EQ(entry.sim_instance, second);

  // This drops the registry's reference to the second board, but the test still has its own, so
  // the board must go on running.
  register_mock_instance("P", board("third"), ConnectionType_wrapper_t::USB);
  EXPECT_TRUE(second->is_running()) << "held by the test as well";
}

TEST_F(MockPortRegistry, UnregisteringTakesThePortNameOfAWholeSpecification) {
  std::weak_ptr<EchoBoard> sim = registered("COM9", board("b"));
  // The text before "=" is the port, here COM9; the board list after it plays no part in finding
  // the entry.
  unregister_mock_device("COM9=VELA_GW:x+VELA_K_110:y");
  EXPECT_FALSE(is_mock_port("COM9"));
  EXPECT_TRUE(sim.expired());
  EXPECT_EQ(thrown_message([] { unregister_mock_device("COM9"); }), "COM9 not registered");
}

TEST_F(MockPortRegistry, ListsStatesAndPortInfosFollowTheEntries) {
  EXPECT_EQ(mock_device_state(), "");
  EXPECT_TRUE(list_mock_ports().empty());
  register_mock_instance("A", board("a-sim"), ConnectionType_wrapper_t::USB);
  EXPECT_EQ(mock_device_state(), "A = a-sim simulation\n");
  register_mock_instance("B", board("b-sim"), ConnectionType_wrapper_t::USB);

  std::vector<std::string> names = list_mock_ports();
  // Sorted because the listing promises no order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));

  // One real port stands in the list beforehand; the two mock ports are appended behind it, giving
  // 1 + 2 = 3 entries.
  std::vector<PortInfo> ports{{"/dev/ttyACM0", "real", "USB VID:PID=F055:F044"}};
  inject_mock_ports(ports);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].name, "/dev/ttyACM0");
  for (std::size_t i = 1; i < 3; ++i) {
    // The mock ports may come in either order, so the expected board follows from the port name
    // found at this index.
    const std::string sim = ports[i].name == "A" ? "a-sim" : "b-sim";
    EXPECT_EQ(ports[i], (PortInfo{ports[i].name, sim + " simulation", "USB VID:PID=F055:F033"}));
  }

  clear_mock_devices();
  EXPECT_TRUE(list_mock_ports().empty());
}

TEST_F(MockPortRegistry, ASpecificationThatFailsRegistersNothing) {
  register_mock_instance("KEEP", board("keep"), ConnectionType_wrapper_t::USB);
  // The last specification names the port that is already registered: its failure must neither
  // replace nor remove that entry.
  for (const std::string_view spec : {"P=a=b", "P=VELA_K_110:a:b", "P=:x", "KEEP=VELA_GW:g"}) {
    SCOPED_TRACE(spec);
    EXPECT_THROW(register_mock_device(spec, true, ConnectionType_wrapper_t::USB), app_utils::Exception);
    EXPECT_EQ(list_mock_ports(), std::vector<std::string>{"KEEP"});
  }
}

// A port name is opened as a device's path, which the system reads up to its first NUL; such a
// name could never be opened, and listed among the ports it fails every hub's port search.
TEST_F(MockPortRegistry, APortNameWithANulByteIsRefusedBeforeAnythingIsBuilt) {
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and be
  // just "P".
  const std::string name("P\0X", 3);
  const auto sim = board("refused");
  EXPECT_EQ(thrown_message([&] { register_mock_instance(name, sim, ConnectionType_wrapper_t::USB); }),
            "the port name P\\0X has a NUL byte");
  // The NUL sits in the part before "=", so the specification is refused with the same message as
  // the bare name.
  EXPECT_EQ(thrown_message([&] { register_mock_device(name + "=VELA_K_110:a", true, ConnectionType_wrapper_t::USB); }),
            "the port name P\\0X has a NUL byte");
  EXPECT_TRUE(list_mock_ports().empty());
}

}  // namespace
}  // namespace vela

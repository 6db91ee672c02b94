// Names and versions of the gateway and its nodes: the 32-byte name field on the wire, the
// length limit, the replies' readings, and state polling suspended around the exchanges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::name_field;
using testing::Packet;
using testing::RecordingClient;
using testing::text_bytes;
using vela_test::thrown_message;
using ::testing::ElementsAre;

// Shared bench for the name tests: a gateway with id 1 and one node with id 5, connected before
// each test. The fixture keeps using the fake device and the hub reference comes out of the
// fixture, so these members must stay declared in this order.
class GatewayNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture.connect(1));
    // Drops the packets that connecting exchanged, so that a test can compare everything received
    // with its own requests alone.
    device.port().clear_received();
  }

  // Makes the gateway answer name requests with this reply.
  void answer_name_requests_with(Packet reply) {
    // Counting from the end finds the 252 in a plain request, {252, a, b}, and in a wrapped one,
    // {34, 5, 252, a, b}. The reply goes out exactly as given, so a test of a node's name must put
    // 34, 5 in front itself. Any other packet gets nullopt, which leaves the answer to the fake.
    device.set_script([reply](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (packet.size() >= 3 && packet[packet.size() - 3] == std::byte{252}) return std::vector<Packet>{reply};
      return std::nullopt;
    });
  }

  FakeVela device{1, {FakeNode(5)}};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
};

TEST_F(GatewayNames, ANameTravelsAsExactly32Bytes) {
  EXPECT_TRUE(hub.push_name("ab"));
  // 0x23 is the payload's length, 35: three leading bytes, the two letters and the 30 zeros
  // appended below, which fill the name up to 32 bytes.
  Packet frame = bytes({0x02, 0x23, 0xFD, 0x01, 0x00, 0x61, 0x62});
  frame.resize(frame.size() + 30, std::byte{0});
  frame = cat(frame, bytes({0x2E, 0xE4, 0x03}));
  EXPECT_EQ(device.port().raw_received(), frame);
  EXPECT_EQ(hub.get_gateway_info().name, "ab");
  EXPECT_EQ(device.gateway_name(), "ab");

  // At the limit the name fills its field and no zero ends it, so reading it back must stop at the
  // field's length.
  const std::string longest(32, 'n');
  device.port().clear_received();
  EXPECT_TRUE(hub.push_name(longest));
  EXPECT_THAT(device.port().received(), ElementsAre(cat(bytes({253, 1, 0}), text_bytes(longest))));
  EXPECT_EQ(hub.pull_name(), longest);
}

TEST_F(GatewayNames, ALongerNameIsRefusedBeforeSending) {
  const std::string too_long(33, 'x');
  const std::string message = "name cannot exceed 32 characters:\n\t" + too_long + "\nhas 33 characters.";
  EXPECT_EQ(thrown_message([&] { hub.push_name(too_long); }), message);
  EXPECT_EQ(thrown_message([&] { hub.push_node_name(5, too_long, true); }), message);
  EXPECT_EQ(device.port().received_count(), 0U);
  EXPECT_EQ(hub.get_gateway_info().name, "");
}

TEST_F(GatewayNames, NameRepliesEndAtTheZeroFilling) {
  struct Case {
    Packet reply;
    std::string name;
  };
  const std::string full(32, 'n');
  const Case cases[] = {
      {cat(bytes({252}), name_field("ab")), "ab"},
      {cat(bytes({252}), name_field(std::string("a\0b", 3))), "a"},
      {cat(bytes({252}), text_bytes(full)), full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_name_requests_with(c.reply);
    EXPECT_EQ(hub.pull_name(), c.name);
    EXPECT_EQ(hub.get_gateway_info().name, c.name);
    answer_name_requests_with(cat(bytes({34, 5}), c.reply));
    EXPECT_EQ(hub.pull_node_name(5, true), c.name);
  }
}

// A name travels as its whole field: an answer of another length is another question's, and no
// name is taken from it.
TEST_F(GatewayNames, AnAnswerOfAnotherLengthIsNoName) {
  // Set before any reply is scripted, so that a failed pull which cleared or overwrote the stored
  // name would show.
  EXPECT_TRUE(hub.push_name("kept"));
  // After the 252 these carry 2, 0, 1 and 33 bytes: shorter and longer than the field, with 33
  // missing it by a single zero.
  for (const Packet& reply : {cat(bytes({252}), text_bytes("ab")), bytes({252}), bytes({252, 103}),
                              cat(bytes({252}), name_field("ab"), bytes({0}))}) {
    SCOPED_TRACE(::testing::PrintToString(reply));
    answer_name_requests_with(reply);
    EXPECT_THAT(thrown_message([&] { static_cast<void>(hub.pull_name()); }),
                ::testing::EndsWith("is no name, which comes as 32 bytes"));
    EXPECT_EQ(hub.get_gateway_info().name, "kept");
    answer_name_requests_with(cat(bytes({34, 5}), reply));
    EXPECT_THAT(thrown_message([&] { static_cast<void>(hub.pull_node_name(5, true)); }),
                ::testing::EndsWith("is no name, which comes as 32 bytes"));
  }
}

TEST_F(GatewayNames, NodeNamesAndVersionsGoThroughTheWrap) {
  EXPECT_TRUE(hub.push_node_name(5, "left", true));
  EXPECT_EQ(hub.get_scanned_vela_nodes().at(0).name, "left");
  EXPECT_EQ(device.nodes()[0].name, "left");
  EXPECT_EQ(hub.pull_node_name(5, false), "left");
  EXPECT_EQ(hub.pull_node_version(5, 500ms), "vela_mc-1.2.0-stm32h723|GCC 10.3");
  EXPECT_THAT(device.port().received(),
              ElementsAre(cat(bytes({34, 5, 253, 1, 112}), name_field("left")), bytes({34, 5, 252, 0, 112}),
                          bytes({34, 5, 230})));
  EXPECT_EQ(hub.get_scanned_vela_nodes().at(0).version.text(), "") << "reading a version changes no state";
}

TEST_F(GatewayNames, ARefusedNameChangesNothing) {
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    // A name push ends in 253, two more bytes and the 32-byte field, so 253 stands 35 from the
    // end, wrapped or not. Answering here keeps the request from the fake's own handling.
    if (packet.size() >= 35 && packet[packet.size() - 35] == std::byte{253}) {
      return std::vector<Packet>{packet[0] == std::byte{34} ? bytes({34, 5, 253, 1}) : bytes({253, 1})};
    }
    return std::nullopt;
  });
  // A refusal comes back as false, not as an exception, and neither the gateway's stored name nor
  // the node's entry in the scanned list may change.
  EXPECT_FALSE(hub.push_name("gw2"));
  EXPECT_FALSE(hub.push_node_name(5, "left", false));
  EXPECT_EQ(hub.get_gateway_info().name, "");
  EXPECT_EQ(hub.get_scanned_vela_nodes().at(0).name, "");
}

TEST_F(GatewayNames, StatePollingIsSuspendedDuringNameExchanges) {
  const RecordingClient client(hub, 5, /*consumes=*/false);
  hub.activate_state_polling(nullptr);
  std::vector<bool> polling_during_request;
  device.set_script([&](std::span<const std::byte>) -> std::optional<std::vector<Packet>> {
    // Sampled as each packet reaches the device, so it shows the polling state in the middle of an
    // exchange, which the caller could not see after the call returned.
    polling_during_request.push_back(hub.has_state_polling());
    return std::nullopt;
  });
  hub.push_name("gw");
  hub.pull_name();
  hub.push_node_name(5, "left", true);
  hub.pull_node_name(5, true);
  hub.pull_can_baudrate();
  // Polling is on again by now; with the script still in place, a later packet could add to the
  // vector while it is being compared.
  device.set_script({});
  // Exactly five entries for five calls: each exchange sent one packet, and no poll came in
  // between.
  EXPECT_THAT(polling_during_request, ElementsAre(false, false, false, false, false));
  EXPECT_TRUE(hub.has_state_polling());
}

}  // namespace
}  // namespace vela

// Packet-id names as log texts print them.
#include "vela_comm/packet_id.h"

#include <gtest/gtest.h>

namespace vela {
namespace {

// The text expected for a byte without a name; the tests check chosen ids against their names,
// then walk all 256 byte values, count the named ones and parse each name back.
constexpr const char* kInvalid = "<INVALID ENUM VALUE>";

TEST(PacketIdNames, NamedAndUnnamedBytes) {
  struct Case {
    int id;
    const char* name;
  };
  const Case cases[] = {{230, "GetVersion"}, {34, "GatewayWrap"}, {5, "CanBaudrate"}, {0, "ScanBus"},
                        {253, "PushSingleParam"}, {75, "PlotConfig"}, {6, kInvalid}, {22, kInvalid},
                        {229, kInvalid}, {254, kInvalid}, {255, kInvalid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(packet_id_to_str(static_cast<std::uint8_t>(c.id)), c.name);
  }
}

TEST(PacketIdNames, ThirtyNineBytesHaveNames) {
  int named = 0;
  // The counter is an int because an 8-bit one would wrap at 255 and never end the loop.
  for (int id = 0; id <= 255; ++id) {
    const std::string name = packet_id_to_str(static_cast<std::uint8_t>(id));
    if (name != kInvalid) {
      ++named;
      // A name reads back as the same id.
      const auto parsed = Enumatic<VelaPacketID_wrapper_t::EnumType>::from_string(name);
      ASSERT_TRUE(parsed.has_value()) << name;
      // This also rules out two ids sharing a name, since one of them would read back as the
      // other.
      EXPECT_EQ(static_cast<int>(*parsed), id);
    }
  }
  // An exact count, so adding or removing a name means changing it here.
  EXPECT_EQ(named, 39);
}

}  // namespace
}  // namespace vela

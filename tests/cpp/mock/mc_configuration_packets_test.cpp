// The motor controller's configuration and firmware packets on a running firmware, driven over
// its USB link: CAN node id and bit rate, configuration set and read with member masks, single
// members, speed gains, current limit, store clearing, position zero, iC-MU calibration,
// firmware staging and resets that keep the stored configuration.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app_utils/reflexio.h"
#include "app_utils/serial_buffer.h"
#include "app_utils/serial_mask.h"
#include "bootlink/crc32.h"
#include "can_test_devices.h"
#include "mc_firmware_device.h"
#include "test_support/bytes.h"

namespace mc_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;
using conf_t = vela::vela_mc_conf_t;
using mask_t = reflexio::reflexio_view<conf_t>::mask_type;

// Indices of members within the configuration record, not byte offsets. The same number picks the
// mask bit in only_member and serves as the index byte of packets 252 and 253, so it has to follow
// the record if its members are reordered.
constexpr u8 kCanBusId = 116;
constexpr u8 kPhaseCurrentMax = 4;

// A 17-byte mask that excludes every member but one.
Packet only_member(std::size_t index) {
  // A set bit leaves a member out, so the mask starts with all bits set and clearing one bit lets
  // that member through. Starting from an empty mask would mean the opposite: every member
  // included.
  mask_t mask;
  mask.set();
  mask.reset(index);
  // The size has to equal the length byte that the requests write ahead of the mask. Seventeen
  // bytes hold 136 bits, enough for indices 0 to 128, the last one before the empty answer that
  // the pull of index 129 expects.
  Packet out(17);
  app_utils::serial::mask_to_bytes(mask, out);
  return out;
}

// Tells a change that was merely applied from one that was also stored: packet 13 with flag 0
// leaves it true, with flag 1 false. It is no proof that the store is out of date, since the bit
// rate command stores its value and still leaves the flag set.
bool changed_flag(McFirmwareDevice& mc) {
  return mc.read([] { return vela::vela_mc.conf_dirty; });
}

// One row of the table. Request and replies are functions of the running device rather than plain
// packets, so a row can build them from the configuration that device holds at the time.
struct Case {
  const char* name;
  // May also prepare the device before returning the packet, as the "Stored" row does by sending a
  // change of its own first.
  std::function<Packet(McFirmwareDevice&)> request;
  // Runs after request but before the exchange, so it sees the preparation and not yet the effect
  // of the request itself.
  std::function<Packets(McFirmwareDevice&)> replies;
  // Optional checks on the state left behind. A row without them holds an empty std::function,
  // which the test must probe before calling, since calling an empty one throws.
  std::function<void(McFirmwareDevice&)> then = {};
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name on
// failure, instead of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The packet is captured by value because the returned lambda outlives this call; the device
// argument is there to fit the signature in Case.
auto fixed(Packet p) {
  return [p](McFirmwareDevice&) { return p; };
}
// The list is the complete expected output in order, so answers({}) demands that the device stays
// silent.
auto answers(Packets p) {
  return [p](McFirmwareDevice&) { return p; };
}

// SetVelaConf of every member, with the store flag: the live configuration with speed_kp 0.25
// and the given CAN id.
auto every_member(u8 store, u8 can_bus_id) {
  // The live configuration is read when the test calls the lambda, not when the table is built,
  // because no device exists at that point. The zero after the store flag is the mask length: no
  // mask follows, and the values of all members come straight after it.
  return [store, can_bus_id](McFirmwareDevice& mc) {
    conf_t conf = live_configuration(mc);
    conf.speed_kp = 0.25f;
    conf.can_bus_id = can_bus_id;
    return joined(bytes({13, store, 0}), members_of(conf));
  };
}

class ConfigurationTable : public testing::TestWithParam<Case> {};

// Each row gets a fresh device, so rows cannot affect one another. The replies are worked out
// before the exchange, which matters wherever the request changes the state they are derived from.
// The comparison covers the whole list, so one packet too many fails as well. The drop count comes
// last and therefore also covers exchanges made by the row's own checks.
TEST_P(ConfigurationTable, AnswersTheRequest) {
  McFirmwareDevice mc;
  const Packet request = GetParam().request(mc);
  const Packets expected = GetParam().replies(mc);
  EXPECT_EQ(mc.exchange(request), expected);
  if (GetParam().then) GetParam().then(mc);
  EXPECT_EQ(dropped_packets(mc), 0u);
}

// Packet 0 alone asks for the id; followed by two bytes it means "node a, become b" and works only
// if a is the node's present id, here 1. With one or three bytes it gets no answer, yet is not
// counted as dropped. Packet 5 with one byte sets the bit rate silently, while with none or two it
// is a query. The row names become test names, so they must be unique within a suite and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    CanIdentity, ConfigurationTable,
    testing::Values(
        Case{"ScanReportsTheId", fixed(bytes({0})), answers({bytes({0, 1})})},
        Case{"ScanChangesAndStoresTheId", fixed(bytes({0, 1, 9})), answers({bytes({0, 9})}),
             [](McFirmwareDevice& mc) {
               // The id lives in three places: the live record, the store and the CAN transport.
               // Checking a single one would miss a change that never reached the bus or would be
               // lost at a restart.
               EXPECT_EQ(live_configuration(mc).can_bus_id, 9);
               EXPECT_EQ(stored_configuration(mc).can_bus_id, 9);
               EXPECT_EQ(mc.read([] { return vela::vela_mc.canAdapter().get_node_id(); }), 9);
               EXPECT_FALSE(changed_flag(mc));
             }},
        Case{"ScanForAnotherNode", fixed(bytes({0, 8, 9})), answers({}),
             [](McFirmwareDevice& mc) { EXPECT_EQ(live_configuration(mc).can_bus_id, 1); }},
        Case{"ScanToItsOwnId", fixed(bytes({0, 1, 1})), answers({bytes({0, 1})})},
        Case{"ScanOfOneByte", fixed(bytes({0, 1})), answers({})},
        Case{"ScanOfThreeBytes", fixed(bytes({0, 1, 9, 1})), answers({}),
             [](McFirmwareDevice& mc) { EXPECT_EQ(live_configuration(mc).can_bus_id, 1); }},
        Case{"BitRateQuery", fixed(bytes({5})), answers({bytes({5, 3, 0, 0, 0})})},
        Case{"BitRateQueryIgnoresTwoBytes", fixed(bytes({5, 2, 2})), answers({bytes({5, 3, 0, 0, 0})})},
        Case{"BitRateSetAtOnceAndStored", fixed(bytes({5, 2})), answers({}),
             [](McFirmwareDevice& mc) {
               // The byte 2 in the request selects _500K. Nothing is sent back, so the live and
               // stored records are the evidence that the command took effect.
               EXPECT_EQ(live_configuration(mc).can_baudrate, CAN_Baudrate_wrapper_t::_500K);
               EXPECT_EQ(stored_configuration(mc).can_baudrate, CAN_Baudrate_wrapper_t::_500K);
               // Stored as given: the live configuration still counts as changed.
               EXPECT_TRUE(changed_flag(mc));
             }}),
    [](const auto& info) { return std::string(info.param.name); });

// Packet 13 carries a store flag, a mask length, the mask and then the values of the included
// members. With no body at all it stores, as with flag 1. Packet 253 carries a flag, a member
// index and the value. The second byte of a reply is the status, 0 for success.
INSTANTIATE_TEST_SUITE_P(
    ConfigurationSet, ConfigurationTable,
    testing::Values(
        Case{"EmptyAppliesAndStores", fixed(bytes({13})), answers({bytes({13, 0})}),
             [](McFirmwareDevice& mc) { EXPECT_FALSE(changed_flag(mc)); }},
        Case{"FlagZeroAppliesOnly", fixed(bytes({13, 0})), answers({bytes({13, 0})}),
             [](McFirmwareDevice& mc) { EXPECT_TRUE(changed_flag(mc)); }},
        Case{"FlagOneStores", fixed(bytes({13, 1})), answers({bytes({13, 0})}),
             [](McFirmwareDevice& mc) { EXPECT_FALSE(changed_flag(mc)); }},
        Case{"EveryMember", every_member(0, 12), answers({bytes({13, 0})}),
             [](McFirmwareDevice& mc) {
               EXPECT_FLOAT_EQ(live_configuration(mc).speed_kp, 0.25f);
               EXPECT_EQ(live_configuration(mc).can_bus_id, 12);
               // With flag 0 the store must keep the old id 1 while the live record already has
               // 12, which is also why the change flag is expected to be set.
               EXPECT_EQ(stored_configuration(mc).can_bus_id, 1);
               EXPECT_TRUE(changed_flag(mc));
             }},
        Case{"OneMemberThroughTheMask", fixed(joined(joined(bytes({13, 1, 17}), only_member(kCanBusId)), bytes({9}))),
             answers({bytes({13, 0})}),
             [](McFirmwareDevice& mc) {
               EXPECT_EQ(live_configuration(mc).can_bus_id, 9);
               EXPECT_EQ(stored_configuration(mc).can_bus_id, 9);
             }},
        Case{"PushSingleWithoutStore", fixed(make_buffer(u8{253}, u8{0}, kPhaseCurrentMax, 12.0f)),
             answers({bytes({253, 0})}),
             [](McFirmwareDevice& mc) {
               EXPECT_FLOAT_EQ(live_configuration(mc).phase_current_max.value(), 12.0f);
               EXPECT_NE(stored_configuration(mc).phase_current_max.value(), 12.0f);
             }},
        Case{"PushSingleWithStore", fixed(make_buffer(u8{253}, u8{1}, kCanBusId, u8{7})), answers({bytes({253, 0})}),
             [](McFirmwareDevice& mc) { EXPECT_EQ(stored_configuration(mc).can_bus_id, 7); }},
        Case{"PushSingleBeyondTheRecordAppliesUnchanged", fixed(bytes({253, 0, 200})), answers({bytes({253, 0})}),
             [](McFirmwareDevice& mc) { EXPECT_TRUE(changed_flag(mc)); }},
        Case{"SpeedGains", fixed(make_buffer(u8{236}, 0.07f, 0.03f, 0.0002f, u8{1})), answers({bytes({236, 0})}),
             [](McFirmwareDevice& mc) {
               // Reads the gains back over the link, so the round trip through packets 236 and 237
               // is tested, not just the record. The trailing 1 in the request asks for the
               // acknowledgement; the row without it expects silence.
               EXPECT_EQ(mc.exchange(bytes({237})), Packets{make_buffer(u8{237}, 0.07f, 0.03f, 0.0002f)});
               EXPECT_NE(stored_configuration(mc).speed_kp, 0.07f);
             }},
        Case{"SpeedGainsWithoutAck", fixed(make_buffer(u8{236}, 0.07f, 0.03f, 0.0002f)), answers({})},
        Case{"CurrentLimit", fixed(make_buffer(u8{246}, 7.0f, u8{1})), answers({bytes({246, 0})}),
             [](McFirmwareDevice& mc) {
               EXPECT_FLOAT_EQ(live_configuration(mc).phase_current_max.value(), 7.0f);
               // The limit has to reach the running limiter as well as the record; a change to the
               // record alone would leave the motor on the old limit.
               EXPECT_FLOAT_EQ(mc.read([] { return vela::vela_mc.limits.rel_max; }).value(), 7.0f);
             }},
        Case{"ClearStore", fixed(bytes({245})), answers({bytes({245, 0})}),
             [](McFirmwareDevice& mc) {
               // The live configuration stays; the store reads back the declared defaults.
               EXPECT_EQ(live_configuration(mc).vela_name[0], 'm');
               EXPECT_EQ(members_of(stored_configuration(mc)), members_of(conf_t{}));
             }}),
    [](const auto& info) { return std::string(info.param.name); });

// The broadcast id would make the node take every other node's packets: each road to it keeps
// the node's id, live, stored and in its CAN transport, and answers as for a change refused.
void keeps_its_id(McFirmwareDevice& mc) {
  // Asks for the id in the live record, the store and the transport, then scans over the link to
  // see that the node still answers under id 1.
  EXPECT_EQ(live_configuration(mc).can_bus_id, 1);
  EXPECT_EQ(stored_configuration(mc).can_bus_id, 1);
  EXPECT_EQ(mc.read([] { return vela::vela_mc.canAdapter().get_node_id(); }), 1);
  EXPECT_EQ(mc.exchange(bytes({0})), Packets{bytes({0, 1})});
}

// Here 255 is the broadcast id. The refusal looks different per packet: the scan answers with the
// unchanged id, {0, 1}, whereas 13 and 253 answer with status 1. The requests with a store flag
// set it to 1, so a value slipping through would show up in the store too.
INSTANTIATE_TEST_SUITE_P(
    BroadcastIdRefused, ConfigurationTable,
    testing::Values(
        Case{"Scan", fixed(bytes({0, 1, 255})), answers({bytes({0, 1})}), keeps_its_id},
        Case{"OneMemberThroughTheMask", fixed(joined(joined(bytes({13, 1, 17}), only_member(kCanBusId)), bytes({255}))),
             answers({bytes({13, 1})}), keeps_its_id},
        Case{"EveryMember", every_member(1, 255), answers({bytes({13, 1})}),
             [](McFirmwareDevice& mc) {
               keeps_its_id(mc);
               // The request carried speed_kp 0.25 next to the bad id. Finding the old gain shows
               // that the record is refused as a whole, not member by member.
               EXPECT_NE(live_configuration(mc).speed_kp, 0.25f) << "nothing of the record applied";
             }},
        Case{"PushSingle", fixed(make_buffer(u8{253}, u8{1}, kCanBusId, u8{255})), answers({bytes({253, 1})}),
             keeps_its_id}),
    [](const auto& info) { return std::string(info.param.name); });

// Packet 14 reads the live configuration, or the stored one with flag 1; packet 15 reads the
// defaults, or again the stored one with flag 1. Packet 252 pulls a single member by flag and
// index. Expected values are mostly taken from the device, so the rows need no copy of its test
// configuration. At the upper end, index 129 is answered by the bare packet id and 130 not at all.
INSTANTIATE_TEST_SUITE_P(
    ConfigurationRead, ConfigurationTable,
    testing::Values(
        Case{"Live", fixed(bytes({14})),
             [](McFirmwareDevice& mc) { return Packets{joined(bytes({14}), members_of(live_configuration(mc)))}; },
             [](McFirmwareDevice& mc) {
               // One byte of packet id plus 484 bytes of values. Adding or resizing a member
               // changes this number, and with it the format a host has to understand.
               EXPECT_EQ(mc.exchange(bytes({14}))[0].size(), 485u);
             }},
        Case{"LiveWithAnEmptyMask", fixed(bytes({14, 0, 0})),
             [](McFirmwareDevice& mc) { return Packets{joined(bytes({14}), members_of(live_configuration(mc)))}; }},
        Case{"LiveThroughAMask", fixed(joined(bytes({14, 0, 17}), only_member(kCanBusId))), answers({bytes({14, 1})})},
        Case{"Stored",
             [](McFirmwareDevice& mc) {
               // Makes the two records differ, live 33 against stored 1. If they were equal, a
               // reply with the live record would pass for the stored one.
               mc.send(make_buffer(u8{253}, u8{0}, kCanBusId, u8{33}));  // live only
               // Clears away the acknowledgement of the preparing packet, which is no part of the
               // reply under test.
               mc.host.take();
               return bytes({14, 1});
             },
             [](McFirmwareDevice& mc) { return Packets{joined(bytes({14}), members_of(stored_configuration(mc)))}; },
             [](McFirmwareDevice& mc) { EXPECT_EQ(live_configuration(mc).can_bus_id, 33); }},
        Case{"Defaults", fixed(bytes({15})), answers({joined(bytes({15}), members_of(conf_t{}))})},
        Case{"DefaultsFromStoreAreTheStored", fixed(bytes({15, 1})),
             [](McFirmwareDevice& mc) { return Packets{joined(bytes({15}), members_of(stored_configuration(mc)))}; }},
        Case{"PullOneMember", fixed(bytes({252, 0, kCanBusId})), answers({bytes({252, 1})})},
        Case{"PullAFloat", fixed(bytes({252, 0, kPhaseCurrentMax})),
             [](McFirmwareDevice& mc) {
               return Packets{make_buffer(u8{252}, live_configuration(mc).phase_current_max)};
             }},
        Case{"PullIndexPastTheLastIsEmpty", fixed(bytes({252, 0, 129})), answers({bytes({252})})},
        Case{"PullFurtherHasNoAnswer", fixed(bytes({252, 0, 130})), answers({})}),
    [](const auto& info) { return std::string(info.param.name); });

// A firmware chunk, packet 3, carries a 16-bit chunk index, a 32-bit CRC, a length byte and the
// data. The answer is a signed 32-bit number: the chunk index on success, such as 5, or a negative
// code, -2 for the length 129 and -4 for a CRC that does not match.
INSTANTIATE_TEST_SUITE_P(
    PositionAndFirmware, ConfigurationTable,
    testing::Values(
        Case{"PositionZeroAtAnAngleStored", fixed(make_buffer(u8{251}, u8{1}, 90.0f)),
             answers({make_buffer(u8{251}, u8{0}, 90.0f)}),
             [](McFirmwareDevice& mc) { EXPECT_FLOAT_EQ(stored_configuration(mc).position_zero.value(), 90.0f); }},
        Case{"PositionZeroHere", fixed(bytes({251, 0})),
             [](McFirmwareDevice& mc) {
               // Taken before the request goes out, because replies runs ahead of the exchange.
               // The device must report this position as its new zero.
               const float here = mc.read([] { return vela::vela_mc.get_output_position(false); }).value();
               return Packets{make_buffer(u8{251}, u8{0}, here)};
             },
             [](McFirmwareDevice& mc) {
               // Read again after the exchange and compared with the zero just set. This holds as
               // long as the simulated output stands still between the two reads.
               const float here = mc.read([] { return vela::vela_mc.get_output_position(false); }).value();
               EXPECT_FLOAT_EQ(live_configuration(mc).position_zero.value(), here);
             }},
        Case{"BootModeUnknown", fixed(bytes({1, 3})), answers({}),
             [](McFirmwareDevice& mc) { EXPECT_EQ(mc.reboots.load(), 0); }},
        Case{"EraseStagingArea", fixed(bytes({2})), answers({make_buffer(u8{2}, std::int32_t{0})}),
             [](McFirmwareDevice& mc) {
               // Once the erase has answered, the device must accept input and have a heartbeat
               // timeout of 1000; an erase that left either one altered would show here.
               EXPECT_TRUE(mc.read([] { return vela::vela_mc.is_input_allowed(); }));
               EXPECT_EQ(mc.read([] { return vela::vela_mc.heartbeat.get_timeout(); }), 1000);
             }},
        Case{"ChunkTooLong", fixed(joined(make_buffer(u8{3}, std::uint16_t{0}, std::uint32_t{0}, u8{129}), Packet(129))),
             answers({make_buffer(u8{3}, std::int32_t{-2})})},
        Case{"ChunkWithABadCrc", fixed(joined(make_buffer(u8{3}, std::uint16_t{1}, std::uint32_t{1234}, u8{4}), bytes({1, 2, 3, 4}))),
             answers({make_buffer(u8{3}, std::int32_t{-4})})},
        Case{"GoodChunk",
             fixed(joined(make_buffer(u8{3}, std::uint16_t{5}, bootlink::crc32(bytes({1, 2, 3, 4})), u8{4}),
                          bytes({1, 2, 3, 4}))),
             answers({make_buffer(u8{3}, std::int32_t{5})}),
             [](McFirmwareDevice& mc) {
               // The chunk index counts in steps of 128 bytes, whatever the length of the data:
               // chunk 5 begins at 5 * 128 = 640 in sector 2, although just four bytes were sent.
               const Packet written = mc.read([] {
                 const auto& sector = vela::mock::get_flash_sector(2);
                 return Packet(sector.begin() + 5 * 128, sector.begin() + 5 * 128 + 4);
               });
               EXPECT_EQ(written, bytes({1, 2, 3, 4}));
             }},
        Case{"InstallWithNothingStaged", fixed(bytes({4})), answers({bytes({4, 1})}),
             [](McFirmwareDevice& mc) { EXPECT_TRUE(mc.read([] { return vela::vela_mc.is_input_allowed(); })); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two links compete for the controller. The CAN node asks for the live configuration and then
// changes the current limit, while USB asks for the defaults during the CAN reply. The USB answer
// must hold the declared defaults, neither the live record nor the new limit.
TEST(McConfiguration, ADefaultsReadWaitingBehindAnotherLinksReplyStillAnswersTheDefaults) {
  McWithCanNode devices;
  auto& [bus, node, mc] = devices;
  // Over CAN, the whole configuration (some 4 ms on the wire), and right behind it a new current
  // limit, which the controller takes from its ring as soon as the reply has gone.
  node.send(1, bytes({14}));
  // Sent second on purpose: it has to be waiting when the long reply ends, so that it is handled
  // close to the pending read of the defaults.
  node.send(1, make_buffer(u8{246}, 5.5f));
  // Long enough for the first request to be taken up, yet short of the 4 ms or so its reply needs,
  // so the USB request arrives while that reply is still going out.
  mc.run(1ms);
  const Packets replies = mc.exchange(bytes({15}), 20ms);
  EXPECT_EQ(replies, Packets{joined(bytes({15}), members_of(conf_t{}))});
  // Confirms that the change really was processed; otherwise the right defaults would prove
  // nothing about the two getting mixed up.
  EXPECT_FLOAT_EQ(live_configuration(mc).phase_current_max.value(), 5.5f);
}

// ---- Store failures, calibration, resets ------------------------------------------------------------

TEST(McConfiguration, SetVelaConfWithOneValueByteMissingChangesNothing) {
  McFirmwareDevice mc;
  conf_t conf = live_configuration(mc);
  conf.can_bus_id = 12;
  Packet request = joined(bytes({13, 1, 0}), members_of(conf));
  // One byte short at the very end. The id, at index 116, lies before the last member, so applying
  // values until the bytes ran out would already have set it to 12. The checks below therefore
  // show that the length is settled before anything is applied, and that the packet counts as
  // dropped.
  request.pop_back();
  EXPECT_TRUE(mc.exchange(request).empty());
  EXPECT_EQ(dropped_packets(mc), 1u);
  EXPECT_EQ(live_configuration(mc).can_bus_id, 1);
  EXPECT_FALSE(changed_flag(mc));
}

// Reads from the store stay silent when it cannot be read, whereas writes answer with status 1 and
// a text. A failed store does not undo the change: the live value stays applied.
TEST(McConfiguration, WithAnUnusableStoreReadsGetNoAnswerAndStoresReportTheirFailure) {
  McFirmwareDevice mc;
  // Pages that are neither erased nor valid can be neither read nor written.
  mc.on_thread([] {
    // Both sectors are spoiled, so neither is left to fall back on. Inside the loop the name bytes
    // means the sector and hides the helper function.
    for (const std::size_t sector : {4u, 5u}) {
      auto& bytes = vela::mock::get_flash_sector(sector);
      std::fill(bytes.begin(), bytes.begin() + 64, std::byte{0x5A});
    }
  });
  // Makes sure the damage works. Without this the silence expected below could have some other
  // cause, so the test stops here if the store can still be read.
  ASSERT_FALSE(mc.read([] {
    conf_t conf;
    return conf_store::read_configuration(conf);
  }));
  EXPECT_TRUE(mc.exchange(bytes({14, 1})).empty());
  EXPECT_TRUE(mc.exchange(bytes({15, 1})).empty());
  EXPECT_TRUE(mc.exchange(bytes({252, 1, 4})).empty());

  // The first failure raises EEPROMWrite, which the fault feed reports.
  EXPECT_EQ(mc.exchange(bytes({13, 1})),
            (Packets{text_packet("error storing configuration"), bytes({13, 1}), bytes({20, 5, 11})}));
  // The second failure brings the text and the status but no further fault packet, as the fault
  // has already been raised by the first.
  EXPECT_EQ(mc.exchange(make_buffer(u8{253}, u8{1}, kPhaseCurrentMax, 9.0f)),
            (Packets{text_packet("error storing configuration"), bytes({253, 1})}));
  EXPECT_FLOAT_EQ(live_configuration(mc).phase_current_max.value(), 9.0f);  // applied all the same
  // The new id is in effect, but the reply names the old one.
  EXPECT_EQ(mc.exchange(bytes({0, 1, 9})), Packets{bytes({0, 1})});
  EXPECT_EQ(mc.read([] { return vela::vela_mc.canAdapter().get_node_id(); }), 9);
  EXPECT_EQ(mc.read([] { return vela::vela_mc.get_fault(); }), vela::FaultType_wrapper_t::EEPROMWrite);
  // Requests left unanswered because of the store were still understood, so they must not count as
  // dropped.
  EXPECT_EQ(dropped_packets(mc), 0u);
}

TEST(McConfiguration, IcmuCalibrationIsAppliedStoredAndWrittenToTheSensor) {
  McFirmwareDevice mc;
  vela::icmu_calib_configuration calibration = live_configuration(mc).icmu_config;
  calibration.enc_spo_table[3] = 5;
  // Braces make this a packet of one byte with the value 249; parentheses around a number, as in
  // Packet(17), would set the length.
  Packet request{std::byte{249}};
  const Packet data = [&] {
    Packet out(reflexio::serial_size_v<vela::icmu_calib_configuration>);
    reflexio::to_bytes(calibration, out);
    return out;
  }();
  request = joined(request, data);
  const Packets replies = mc.exchange(request, 50ms);
  ASSERT_FALSE(replies.empty());
  // The statuses come from the encoder object and the expected replies are built from them, so the
  // test does not fix which parameters the simulated sensor accepts.
  const std::vector<int> statuses = mc.read([] {
    std::vector<int> out;
    for (const auto status : vela::vela_mc.encoder().configuration_statuses) out.push_back(static_cast<int>(status));
    return out;
  });
  Packets expected;
  bool all_accepted = true;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Zero means accepted and produces no text. A status of 2 at index 3, for instance, would
    // require "calibration status [3] = 2" and turn the final status byte into 1. The texts follow
    // index order, then the summary line, and the 249 reply closes the list.
    if (statuses[i] == 0) continue;
    all_accepted = false;
    expected.push_back(text_packet("calibration status [" + std::to_string(i) + "] = " + std::to_string(statuses[i])));
  }
  if (!all_accepted) expected.push_back(text_packet("Some parameters were not saved to icmu encoder: \n"));
  expected.push_back(bytes({249, all_accepted ? 0 : 1}));
  EXPECT_EQ(replies, expected);
  // Expected whether or not the sensor took all parameters: the record is stored complete even if
  // the reply reports a failure.
  EXPECT_EQ(members_of(stored_configuration(mc)), members_of(live_configuration(mc)));
  EXPECT_EQ(live_configuration(mc).icmu_config.enc_spo_table[3], 5);
}

// Stores one change and merely applies another, then restarts the device. The stored id 9 must
// survive and the limit of 12 must be gone, which shows that the live record is loaded afresh.
TEST(McConfiguration, RebootByPacketKeepsTheStoredConfiguration) {
  McFirmwareDevice mc;
  EXPECT_EQ(mc.exchange(bytes({0, 1, 9})), Packets{bytes({0, 9})});
  mc.send(make_buffer(u8{253}, u8{0}, kPhaseCurrentMax, 12.0f));  // applied, not stored
  EXPECT_TRUE(mc.exchange(bytes({239}), 50ms).empty());
  EXPECT_EQ(mc.reboots.load(), 1);
  // Waits for the start-up sequence in steps of 5 ms, at most 100 of them, so 500 ms. Running out
  // does not fail by itself; the exchange after it would.
  for (int i = 0; i < 100 && !mc.read([] { return vela::init_sequence_done(); }); ++i) mc.run(5ms);
  EXPECT_EQ(mc.exchange(bytes({0})), Packets{bytes({0, 9})});
  EXPECT_NE(live_configuration(mc).phase_current_max.value(), 12.0f);
  EXPECT_EQ(mc.exchange(bytes({244})), Packets{bytes({244, 0x33, 0, 9, 0})});
}

// Written past the checks, a stored broadcast id would have the node answer to every packet
// on its bus: it starts on the record's default id, with the rest of the record and running.
TEST(McConfiguration, AStoredBroadcastIdStartsTheNodeOnTheDefaultId) {
  conf_t stored = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  // Put straight into the record the device starts from, since the packets refuse 255.
  stored.can_bus_id = 255;
  // A marker for the rest of the record: finding 9.5 after the start shows that the id alone was
  // replaced, not the whole configuration.
  stored.phase_current_max = units::current::ampere_t(9.5f);
  McFirmwareDevice mc(stored, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
  EXPECT_EQ(live_configuration(mc).can_bus_id, 1);
  EXPECT_EQ(mc.read([] { return vela::vela_mc.canAdapter().get_node_id(); }), 1);
  EXPECT_EQ(mc.exchange(bytes({0})), Packets{bytes({0, 1})});
  EXPECT_FLOAT_EQ(live_configuration(mc).phase_current_max.value(), 9.5f);
  EXPECT_EQ(mc.read([] { return vela::vela_mc.get_fault(); }), vela::FaultType_wrapper_t::NoFault)
      << "read as a record, not as one that cannot be";
}

// Modes 1 and 2 both restart the device without a reply, unlike mode 3 in the table above, which
// is ignored. A new device per mode keeps the reboot count at exactly one for each.
TEST(McConfiguration, BootModesResetTheDevice) {
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    McFirmwareDevice mc;
    EXPECT_TRUE(mc.exchange(bytes({1, mode}), 20ms).empty());
    EXPECT_EQ(mc.reboots.load(), 1);
  }
}

}  // namespace
}  // namespace mc_test

// Packet ids and a parameter number of the hub tests, written as the numbers on the wire, so a
// test's scripted device and its expected packets do not take them from the code under test.
#pragma once

namespace vela::testing::wire {

constexpr int kScanBus = 0;  // also a node's new-style move of its id: [0, old, new]
constexpr int kJumpToBootloader = 1;
constexpr int kBootloaderInstall = 4;
constexpr int kSetVelaConf = 13;
constexpr int kFaultFeed = 20;
constexpr int kHeartbeat = 238;
constexpr int kReboot = 239;
constexpr int kClearConf = 245;
constexpr int kSetPositionZero = 251;
constexpr int kPullSingleParam = 252;
constexpr int kPushSingleParam = 253;

// The parameter number of can_bus_id, as single-parameter pulls and pushes name it.
constexpr int kCanBusId = 116;

}  // namespace vela::testing::wire

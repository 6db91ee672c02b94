// The packet ids of the device protocol: the first byte of every packet. Values are sparse and
// the table keeps the declaration order (GatewayWrap among the 23x ids, CanBaudrate last).
#pragma once

#include <cstdint>

#include "app_utils/enumatic.h"

// clang-format off
namespace vela {
ENUMATIC_DEFINE(VelaPacketID, std::uint8_t, ScanBus = 0, JumpToBootloader = 1, EraseNewApp = 2, WriteNewAppData = 3, BootloaderInstall = 4, SetVelaConf = 13, GetVelaConf = 14, GetVelaConfDefault = 15, CollectSamples = 19, FaultFeed = 20, AsciiProtocol = 21, GetVersion = 230, SetDutyCycle = 231, SetSpeed = 232, Release = 233, SetLockBrake = 234, GetState = 235, SetSpeedPID = 236, GetSpeedPID = 237, HeartbeatPulse = 238, Reboot = 239, GatewayWrap = 34, SetPosition = 240, SetCurrent = 241, SetTorque = 242, ConfigureStateUpload = 243, InitSession = 244, ClearConf = 245, SetMaxCurrent = 246, GetMaxCurrent = 247, IcmuRawData = 248, IcmuCalibrationData = 249, SetMaxBrakeCurrent = 250, SetPositionZero = 251, PullSingleParam = 252, PushSingleParam = 253, PlotConfig = 75, PlotData = 76, CanBaudrate = 5)
}  // namespace vela
// clang-format on

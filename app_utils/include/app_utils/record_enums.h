// The wrapper enums of record members: motion control modes, faults, sampling, sensor and
// observer choices, CAN baud rates. Their values run from 0 without gaps. Each keeps its own
// width in memory (the byte form of a record always gives an enum member one byte).
#pragma once

#include <cstdint>

#include "app_utils/enumatic.h"

// clang-format off
namespace vela {
ENUMATIC_DEFINE(ControlMode, std::uint8_t, None = 0, DutyCycle, Speed, Position, Current, Torque, ActiveBrake, LockBrake, Openloop, OpenloopAngle, OpenloopDuty, OpenloopDutyAngle, TrackHFI)
ENUMATIC_DEFINE(FaultType, std::int8_t, NoFault = 0, OverVoltage, UnderVoltage, PowerStage, OverCurrent, BoardOverheat, MotorOverheat, Watchdog, Encoder, EEPROMStorage, EEPROMRead, EEPROMWrite, MismatchedCurrents, Heartbeat)
ENUMATIC_DEFINE(SamplingMode, std::int32_t, Off = 0, Immediate, OnStart, OnFault, OnStop, OnEvent)
ENUMATIC_DEFINE(SampleSendMode, std::int32_t, NoSend, ASAP, AtEnd)
ENUMATIC_DEFINE(sensor_port_mode, std::int32_t, Sensorless = 0, iCMU_SPI, AS5047P_SPI,)
ENUMATIC_DEFINE(sensor_mode_t, std::int32_t, SENSORLESS = 0, ENCODER, HFI = 2, HFI_START)
ENUMATIC_DEFINE(mc_hfi_style, std::uint8_t, HFI_ab, HFI_45deg, HFI_45deg_V0V7, HFI_dqCoupling, HFI_dqCoupling_V0V7)
ENUMATIC_DEFINE(dq_decoupling_mode_t, std::int32_t, DISABLED = 0, CROSS, BEMF, CROSS_BEMF)
ENUMATIC_DEFINE(e_angle_observer_t, std::int32_t, OBSERVER_LR = 0, OBSERVER_L)
ENUMATIC_DEFINE(MTPA_mode, std::int32_t, OFF, IQ_TARGET, IQ_MEASURED)
ENUMATIC_DEFINE(hfi_sample_t, std::int32_t, _8 = 0, _16, _32)
ENUMATIC_DEFINE(DeprecatedT, std::int32_t, Deprecated)
}  // namespace vela

ENUMATIC_DEFINE(CAN_Baudrate, std::int32_t, _125K = 0, _250K, _500K, _1M, _2M, _3M, _5M, _8M)
// clang-format on

// The high-rate samples of the motor controller's control loop, and the request that starts
// sampling: when, how many, how often, and when the samples are sent.
#pragma once

#include <cstdint>

#include "app_utils/byte_degree.h"
#include "app_utils/record_enums.h"
#include "app_utils/reflexio.h"
#include "app_utils/units.h"

namespace vela {

// One sample, taken in the control interrupt. The four angles travel as one byte each (250
// steps per turn), so a sample is 41 bytes on the wire.
struct mc_sample_t : reflexio::ReflexioStructBase<mc_sample_t, 14> {
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, phase_current_U, 0.0f, "phase U current")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, phase_current_V, 0.0f, "phase V current")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, phase_current_W, 0.0f, "phase W current")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, phase_voltage_U, 0.0f, "phase U voltage")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, phase_voltage_V, 0.0f, "phase V voltage")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, phase_voltage_W, 0.0f, "phase W voltage")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, virtual_ground, 0.0f, "motor virtual ground (central point voltage)")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, motor_current, 0.0f,
                      "torque producing current (q axis) - negative in regen mode")
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, motor_control_freq, 0.0f,
                      "instantaneous pwm frequency driving the control loop")
  REFLEXIO_MEMBER_VAR(std::uint8_t, svm_sector, 0, "space vector modulation sector in [0-7]")
  REFLEXIO_MEMBER_VAR(byte_degree_t, e_angle, 0.0f, "effective electrical angle")
  REFLEXIO_MEMBER_VAR(byte_degree_t, e_angle_encoder, 0.0f, "electrical angle from encoder")
  REFLEXIO_MEMBER_VAR(byte_degree_t, e_angle_observer, 0.0f, "electrical angle from observer")
  REFLEXIO_MEMBER_VAR(byte_degree_t, e_angle_hfi, 0.0f, "electrical angle from HFI")
};

// A new request asks for nothing: sampling off, no samples, every interrupt, sent as soon as
// taken. The "bla" description of num_samples is what Python and stored files show.
struct mc_sample_spec_t : reflexio::ReflexioStructBase<mc_sample_spec_t, 4> {
  REFLEXIO_MEMBER_VAR(SamplingMode_wrapper_t::EnumType, mode, SamplingMode_wrapper_t::Off, "Sampling mode")
  REFLEXIO_MEMBER_VAR(std::int16_t, num_samples, 0, "bla")
  REFLEXIO_MEMBER_VAR(std::uint8_t, decimation, 0,
                      "sample every decimation+1 interrupts; 0: sample as fast as possible")
  REFLEXIO_MEMBER_VAR(SampleSendMode_wrapper_t::EnumType, send_mode, SampleSendMode_wrapper_t::ASAP,
                      "whether to send samples when they are available or just store them for later retrieval")
};

// The sampler's packets and numpy depend on these sizes.
static_assert(sizeof(mc_sample_t) == 56 && reflexio::serial_size_v<mc_sample_t> == 41);
static_assert(sizeof(mc_sample_spec_t) == 12 && reflexio::serial_size_v<mc_sample_spec_t> == 5);

}  // namespace vela

// What the field-oriented controller needs of the application object that owns it: its
// components, the configuration-derived ratios, the output shaft's speed and position, the
// filtered motor temperature, the current limits and the per-interrupt work (fault checks,
// LEDs, sampling). The application implements it and publishes itself on its simulation
// thread before it initialises the controller.
#pragma once

#include <cstdint>

#include "app_utils/units.h"
#include "vela_mc/current_limits.h"

namespace vela {

class ADCAdapter;
class EncoderAdapter;
class foc_controller_t;
struct motor_model_t;
struct vela_mc_conf_t;

class foc_application_t {
 public:
  // The controller the interrupt entries run.
  virtual foc_controller_t& foc_instance() = 0;
  virtual ADCAdapter& adc_adapter() = 0;
  virtual const EncoderAdapter& encoder() const = 0;
  // The firmware's own simulated motor feeds the ADC (virtual-motor mode); the PWM outputs
  // then stay off and the sensor angle is the model's.
  virtual bool motor_model_connected() const = 0;
  virtual const motor_model_t& motor_model() const = 0;
  // Read by the interrupt as one set of floats, without locking.
  virtual const current_limits_t& current_limits() const = 0;
  // Electrical angle per sensor angle for that configuration.
  virtual float encoder_e_ratio(const vela_mc_conf_t& conf) const = 0;
  // +1 or -1: the sign from the controller's electrical direction to the output's.
  virtual float e_to_m_sign() const = 0;
  virtual units::angular_velocity::rpm_t get_output_speed() const = 0;
  virtual units::angle::degree_t get_output_position(bool apply_zero) const = 0;
  virtual units::temperature::celsius_t temp_motor_filtered() const = 0;
  // The application's part of every control interrupt, with the control period.
  virtual void on_adc_interrupt(units::time::microsecond_t dt) = 0;
  // One point of the injection's inductance plot (direction index, inductance) to the host.
  virtual void send_hfi_L(std::uint8_t index, units::inductance::microhenry_t inductance) = 0;

 protected:
  foc_application_t() = default;
  virtual ~foc_application_t() = default;
};

// The application of the firmware instance running on this simulation thread; null until the
// application publishes itself.
extern constinit thread_local foc_application_t* foc_application;

}  // namespace vela

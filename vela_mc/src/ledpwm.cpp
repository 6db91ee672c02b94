// Status LED PWM: per-instance on-times and step counter, and the shared intensity curve.
#include "vela_mc/ledpwm.h"

#include <array>
#include <cmath>

#include "app_utils/exception.h"
#include "vela_mc/status_led_pins.h"

namespace ledpwm {
namespace {

using curve_t = std::array<std::uint8_t, kSteps + 1>;

// Perceived brightness follows roughly the 0.45th power of the light output, so the on-time is
// the brightness to the power 1/0.45 = 2.2222223. Read-only and the same for every firmware
// instance, so it is built once for the process.
const curve_t& intensity_curve() {
  static const curve_t curve = [] {
    curve_t entries{};
    for (int i = 0; i <= kSteps; ++i) {
      const float fraction = static_cast<float>(i) / static_cast<float>(kSteps);
      entries[i] = static_cast<std::uint8_t>(std::round(std::pow(fraction, 2.2222223f) * 200.0f));
    }
    return entries;
  }();
  return curve;
}

// State of the firmware instance: one per simulation thread.
thread_local std::array<int, 2> t_intensity{};
thread_local int t_counter = 0;

int& intensity_of(LedType led) {
  if (led != LedType_wrapper_t::Run && led != LedType_wrapper_t::Fault) {
    THROW_APP_EXCEPTION("no status LED", static_cast<int>(led));
  }
  return t_intensity[static_cast<std::size_t>(led)];
}

}  // namespace

void init() {
  hw::turn_off_run_led();
  hw::turn_off_fault_led();
  t_intensity = {};
  t_counter = 0;
  intensity_curve();  // built at start-up rather than in the first set_intensity
}

void set_intensity(LedType led, float brightness) {
  int index = 0;
  if (!(brightness >= 0.0f)) {
    index = 0;  // negative or NaN: dark
  } else if (brightness > 1.0f) {
    index = kSteps;
  } else {
    index = static_cast<int>(brightness * static_cast<float>(kSteps));
  }
  intensity_of(led) = intensity_curve()[static_cast<std::size_t>(index)];
}

void led_on(LedType led) { intensity_of(led) = kSteps; }

void led_off(LedType led) { intensity_of(led) = 0; }

void update_pwm() {
  ++t_counter;
  if (t_counter > kSteps - 1) t_counter = 0;
  if (t_intensity[LedType_wrapper_t::Run] > t_counter) {
    hw::turn_on_run_led();
  } else {
    hw::turn_off_run_led();
  }
  if (t_intensity[LedType_wrapper_t::Fault] > t_counter) {
    hw::turn_on_fault_led();
  } else {
    hw::turn_off_fault_led();
  }
}

}  // namespace ledpwm

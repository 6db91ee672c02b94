// The unit kinds of the system: the common kinds of physics it uses and the kinds it adds
// for its controllers (duty cycles, observer gains, inertia, thermal constants).
//
// How each kind is declared decides which arithmetic results it names (see units_core.h):
// hertz_ is declared over time^-1 so that 1 / seconds is hertz, and inv_secs_2_ over
// time^-2 so that hertz * hertz is inv_secs_2; kilohertz_ is declared as 1000 hertz and so
// never receives 1 / milliseconds. Ratios are written as declared, not reduced.
#pragma once

#include "app_utils/units_core.h"

// clang-format off
// Time and frequency
UNITS_ADD_KIND(time, seconds, second, "s",
               conversion_factor<std::ratio<1>, dimension::time>)
UNITS_ADD_KIND(time, milliseconds, millisecond, "ms",
               conversion_factor<std::ratio<1, 1000>, seconds_>)
UNITS_ADD_KIND(time, microseconds, microsecond, "us",
               conversion_factor<std::ratio<1, 1000000>, seconds_>)
UNITS_ADD_KIND(time, nanoseconds, nanosecond, "ns",
               conversion_factor<std::ratio<1, 1000000000>, seconds_>)
UNITS_ADD_KIND(frequency, hertz, hertz, "Hz",
               conversion_factor<std::ratio<1>, dimension_inverse<dimension::time>>)
UNITS_ADD_KIND(frequency, kilohertz, kilohertz, "kHz",
               conversion_factor<std::ratio<1000>, hertz_>)

// Angles and their rates
UNITS_ADD_KIND(angle, radians, radian, "rad",
               conversion_factor<std::ratio<1>, dimension::angle>)
UNITS_ADD_KIND(angle, degrees, degree, "deg",
               conversion_factor<std::ratio<1, 180>, radians_, std::ratio<1>>)
UNITS_ADD_KIND(solid_angle, steradians, steradian, "sr",
               conversion_factor<std::ratio<1>, dimension_power<dimension::angle, 2>>)
UNITS_ADD_KIND(solid_angle, degrees_squared, degree_squared, "sq_deg",
               conversion_factor<std::ratio<1, 32400>, dimension_power<dimension::angle, 2>,
                                 std::ratio<2>>)
UNITS_ADD_KIND(angular_velocity, radians_per_second, radian_per_second, "rad_per_s",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension::angle,
                                                   dimension_inverse<dimension::time>>>)
UNITS_ADD_KIND(angular_velocity, revolutions_per_minute, revolutions_per_minute, "rpm",
               conversion_factor<std::ratio<2, 60>, radians_per_second_, std::ratio<1>>)
UNITS_ADD_KIND(angular_velocity, rpms_per_second, rpm_per_second, "rpm_per_s",
               conversion_factor<std::ratio<1, 30>,
                                 dimension_product<dimension::angle,
                                                   dimension_power<dimension::time, -2>>,
                                 std::ratio<1>>)
UNITS_ADD_KIND(angular_velocity, inv_secs_2, inv_sec_2, "inv_s2",
               conversion_factor<std::ratio<1>, dimension_power<dimension::time, -2>>)

// Electrical
UNITS_ADD_KIND(current, amperes, ampere, "A",
               conversion_factor<std::ratio<1>, dimension::current>)
UNITS_ADD_KIND(voltage, volts, volt, "V",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_inverse<dimension::current>,
                                                   dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_power<dimension::time, -3>>>)
UNITS_ADD_KIND(impedance, ohms, ohm, "Ohm",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::current, -2>,
                                                   dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_power<dimension::time, -3>>>)
UNITS_ADD_KIND(impedance, milliohms, milliohm, "mOhm",
               conversion_factor<std::ratio<1, 1000>, ohms_>)
UNITS_ADD_KIND(conductance, siemens, siemens, "S",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::current, 2>,
                                                   dimension_power<dimension::length, -2>,
                                                   dimension_inverse<dimension::mass>,
                                                   dimension_power<dimension::time, 3>>>)
UNITS_ADD_KIND(inductance, henries, henry, "H",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::current, -2>,
                                                   dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_power<dimension::time, -2>>>)
UNITS_ADD_KIND(inductance, millihenries, millihenry, "mH",
               conversion_factor<std::ratio<1, 1000>, henries_>)
UNITS_ADD_KIND(inductance, microhenries, microhenry, "uH",
               conversion_factor<std::ratio<1, 1000000>, henries_>)
UNITS_ADD_KIND(capacitance, farads, farad, "F",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::current, 2>,
                                                   dimension_power<dimension::length, -2>,
                                                   dimension_inverse<dimension::mass>,
                                                   dimension_power<dimension::time, 4>>>)
UNITS_ADD_KIND(capacitance, microfarads, microfarad, "uF",
               conversion_factor<std::ratio<1, 1000000>, farads_>)
UNITS_ADD_KIND(magnetic_flux, webers, weber, "Wb",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_inverse<dimension::current>,
                                                   dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_power<dimension::time, -2>>>)
UNITS_ADD_KIND(magnetic_flux, milliwebers, milliweber, "mWb",
               conversion_factor<std::ratio<1, 1000>, webers_>)
UNITS_ADD_KIND(charge, ampere_hours, ampere_hour, "Ah",
               conversion_factor<std::ratio<3600>,
                                 dimension_product<dimension::current, dimension::time>>)

// Gains of the current loop and of the flux observer
UNITS_ADD_KIND(observer, ohms_per_second, ohm_per_second, "ohm_per_s",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::current, -2>,
                                                   dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_power<dimension::time, -4>>>)
UNITS_ADD_KIND(observer, hertz_per_weber_square, hertz_per_weber_square, "Hz_per_Wb2",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::current, 2>,
                                                   dimension_power<dimension::length, -4>,
                                                   dimension_power<dimension::mass, -2>,
                                                   dimension_power<dimension::time, 3>>>)

// Power, energy, torque and inertia
UNITS_ADD_KIND(power, watts, watt, "W",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_power<dimension::time, -3>>>)
UNITS_ADD_KIND(energy, joules, joule, "J",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_power<dimension::time, -2>>>)
UNITS_ADD_KIND(energy, kilowatt_hours, kilowatt_hour, "kWh",
               conversion_factor<std::ratio<3600000>, joules_>)
UNITS_ADD_KIND(energy, watt_hours, watt_hour, "Wh",
               conversion_factor<std::ratio<1, 1000>, kilowatt_hours_>)
UNITS_ADD_KIND(torque, newton_meters, newton_meter, "Nm",
               conversion_factor<std::ratio<1>, energy::joules_>)
UNITS_ADD_KIND(torque, newton_meters_per_rpm, newton_meter_per_rpm, "Nm_per_rpm",
               conversion_factor<std::ratio<30>,
                                 dimension_product<dimension_inverse<dimension::angle>,
                                                   dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_inverse<dimension::time>>,
                                 std::ratio<-1>>)
UNITS_ADD_KIND_WITHOUT_TEXT(mechanics, inertia, inertia,
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::length, 2>,
                                                   dimension::mass>>)
UNITS_ADD_KIND(mechanics, grams_cm2, gram_cm2, "g_cm2",
               conversion_factor<std::ratio<1, 10000000>,
                                 dimension_product<dimension_power<dimension::length, 2>,
                                                   dimension::mass>>)

// Temperature and heat
UNITS_ADD_KIND(temperature, kelvin, kelvin, "K",
               conversion_factor<std::ratio<1>, dimension::temperature>)
UNITS_ADD_KIND(temperature, celsius, celsius, "degC",
               conversion_factor<std::ratio<1>, kelvin_, std::ratio<0>, std::ratio<27315, 100>>)
UNITS_ADD_KIND(temperature, watts_per_celsius, watt_per_celsius, "W_per_degC",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_inverse<dimension::temperature>,
                                                   dimension_power<dimension::time, -3>>>)
UNITS_ADD_KIND(temperature, joules_per_celsius, joule_per_celsius, "J_per_degC",
               conversion_factor<std::ratio<1>,
                                 dimension_product<dimension_power<dimension::length, 2>,
                                                   dimension::mass,
                                                   dimension_inverse<dimension::temperature>,
                                                   dimension_power<dimension::time, -2>>>)

// Fractions
UNITS_ADD_KIND(dutycycle_dim, dutycycles, dutycycle, "duty",
               conversion_factor<std::ratio<1>, dimensionless_unit>)
UNITS_ADD_KIND(concentration, parts_per_million, part_per_million, "ppm",
               conversion_factor<std::ratio<1, 1000000>, dimensionless_unit>)
// clang-format on

namespace units::angular_velocity {
using rpm_t = revolutions_per_minute_t;
}  // namespace units::angular_velocity

// The mock port specification "port_name[=[model[:name]][+[model[:name]]]*]" read into what
// the registry builds: one motor controller, or a gateway with motor controllers on its CAN
// bus. Parsing builds nothing and touches no registry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gw_configuration.h"
#include "vela_mc/hwconf/vela_profiles.h"

namespace vela {

// One motor controller: its model, device name, and the configuration and hardware parameters
// its simulation starts from (the model's defaults; the CAN id set from its position in a
// group).
struct mock_controller_plan_t {
  VelaModel model;
  std::string name;
  vela_mc_conf_t configuration;
  motor_hw_params_t hw_params;
};

struct mock_group_plan_t {
  std::string port_name;
  // Set for a list of two or more entries: the first entry is the gateway, whatever its model.
  std::optional<gw_configuration> gateway;
  // The single motor controller, or the gateway's motor controllers in list order (empty
  // entries skipped).
  std::vector<mock_controller_plan_t> controllers;
};

// The device list of a spec without "=".
inline constexpr std::string_view kDefaultMockDevices[] = {"VELA_GW:gateway_1", "VELA_T_220:Vela#1"};

// Raises app_utils::Exception for a malformed spec ("Invalid mock port specification:",
// "Invalid model:name specification:", "unspecified vela model - choose from:", "unknown vela
// model:"), for unbalanced brackets, for a motor controller of the gateway model ("Unknown
// motor type for") and for a name beyond 32 characters.
mock_group_plan_t parse_mock_group(std::string_view spec);

// A model text: the exact name, optionally after "VelaModel::" or "VelaModel.".
VelaModel parse_vela_model(std::string_view text);

}  // namespace vela

// Reading mock port specifications: the groups they describe, and the errors of malformed ones.
#include "vela/mock_group_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/thrown_message.h"

namespace vela {
namespace {

using vela_test::thrown_message;

// One motor controller of a plan: model, name, CAN id.
struct controller_t {
  VelaModel model;
  std::string name;
  int can_bus_id;
  // Compares model, name and id together, so that one EXPECT_EQ on the vectors also checks the
  // number and order of the controllers.
  bool operator==(const controller_t&) const = default;
};

// A gateway without a value means a single controller on the port. An empty name is different:
// "P=:+VELA_K_330:a" still describes a gateway, whose name is "".
struct Parsed {
  std::string port;
  std::optional<std::string> gateway;  // its name
  std::vector<controller_t> controllers;
};

// Reduces a plan to the fields the table below compares. What holds for each plan is checked on
// the way instead of repeated in the table: a gateway has CAN id 1 and 1M baud, and a controller's
// configuration carries the same name as its plan entry.
Parsed summary(const mock_group_plan_t& plan) {
  Parsed parsed{plan.port_name, std::nullopt, {}};
  if (plan.gateway) {
    EXPECT_EQ(plan.gateway->can_bus_id, 1);
    EXPECT_EQ(plan.gateway->can_baudrate, CAN_Baudrate_wrapper_t::_1M);
    // The length is bounded because a name of 32 characters fills the array and leaves no
    // terminating zero.
    parsed.gateway = std::string(plan.gateway->name.data(), strnlen(plan.gateway->name.data(), 32));
  }
  for (const auto& c : plan.controllers) {
    EXPECT_EQ(std::string(c.configuration.vela_name.data(), strnlen(c.configuration.vela_name.data(), 32)), c.name);
    parsed.controllers.push_back({c.model, c.name, c.configuration.can_bus_id});
  }
  return parsed;
}

TEST(MockGroupSpec, SpecificationsDescribeOneControllerOrAGatewayGroup) {
  using M = VelaModel_wrapper_t;
  const int single = vela_mc_conf_t{}.can_bus_id;  // a single controller keeps its default id
  struct Case {
    std::string spec;
    Parsed expected;
  };
  // A '+' makes the specification a group: the first entry gives only the gateway's name, its
  // model is not read ("x:gw" passes), and the controllers get ids from 2 by position. An empty
  // entry uses up its id, so in "G:g++VELA_K_330:a" the controller gets 3, while a trailing '+'
  // adds nothing. Without '=' a default group is built on the named port. An entry without ':' is
  // named by its model, but "VELA_K_110:" keeps an empty name.
  const Case cases[] = {
      {"COM9", {"COM9", "gateway_1", {{M::VELA_T_220, "Vela#1", 2}}}},
      {"", {"COM_MOCK", "gateway_1", {{M::VELA_K_330, "actuator_1", 2}, {M::VELA_T_220, "actuator_2", 3}}}},
      {"P=VELA_K_110", {"P", std::nullopt, {{M::VELA_K_110, "VELA_K_110", single}}}},
      {"P=VELA_K_110:", {"P", std::nullopt, {{M::VELA_K_110, "", single}}}},
      {"P=VelaModel.VELA_K_110:m1", {"P", std::nullopt, {{M::VELA_K_110, "m1", single}}}},
      {" P = VELA_T_110 : x ", {"P", std::nullopt, {{M::VELA_T_110, "x", single}}}},
      {"=VELA_T_110:x", {"", std::nullopt, {{M::VELA_T_110, "x", single}}}},
      {"P=VELA_K_110:g+VELA_K_330:a", {"P", "g", {{M::VELA_K_330, "a", 2}}}},
      {"P=x:gw+VELA_K_330:a", {"P", "gw", {{M::VELA_K_330, "a", 2}}}},
      {"P=:+VELA_K_330:a", {"P", "", {{M::VELA_K_330, "a", 2}}}},
      {"P=G:g++VELA_K_330:a", {"P", "g", {{M::VELA_K_330, "a", 3}}}},
      {"P=G:g+VELA_T_220:a+", {"P", "g", {{M::VELA_T_220, "a", 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const Parsed parsed = summary(parse_mock_group(c.spec));
    EXPECT_EQ(parsed.port, c.expected.port);
    EXPECT_EQ(parsed.gateway, c.expected.gateway);
    EXPECT_EQ(parsed.controllers, c.expected.controllers);
  }
}

TEST(MockGroupSpec, MalformedSpecificationsAreRefusedWithTheirText) {
  // The list is part of the expected text, in this order. It includes VELA_GW, which is a known
  // model but no motor controller: "P=VELA_GW:g" therefore gets the motor type error and not the
  // unknown model one.
  const std::string models = "VELA_K_110, VELA_T_110, VELA_T_220, VELA_K_330, VELA_GW, DEV_K9";
  struct Case {
    std::string spec;
    std::string message;
  };
  const Case cases[] = {
      {"P=a=b",
       "Invalid mock port specification: P=a=b\nExpects port_name[=[model[:name]][+[model[:name]]]*]\nExample "
       "COM_MOCK=VELA_GW:gateway_1+VELA_K_330:actuator_1+VELA_T_220:actuator_2"},
      {"P=VELA_K_110:a:b", "Invalid model:name specification: VELA_K_110:a:b"},
      {"P=G:g+VELA_K_110:a:b", "Invalid model:name specification: VELA_K_110:a:b"},
      {"P=G:g:h+VELA_K_110:a", "Invalid model:name specification: G:g:h"},
      // The scoped prefix holds the separator, so it cannot appear in an entry.
      {"P=VelaModel::DEV_K9:m2", "Invalid model:name specification: VelaModel::DEV_K9:m2"},
      {"P=:x", "unspecified vela model - choose from: " + models},
      {"P=G:g+:x", "unspecified vela model - choose from: " + models},
      {"P=vela_k_110", "unknown vela model: vela_k_110 - choose from: " + models},
      {"P=VelaModel", "unknown vela model: VelaModel - choose from: " + models},
      {"P=VelaModel:VELA_K_110", "unknown vela model: VelaModel - choose from: " + models},
      {"P=VelaModelXVELA_K_110", "unknown vela model: VelaModelXVELA_K_110 - choose from: " + models},
      {"P=VELA_GW:g", "Unknown motor type for VELA_GW"},
      {"P=G:g+VELA_GW:x", "Unknown motor type for VELA_GW"},
      {"P=G:" + std::string(33, 'n') + "+VELA_K_110", "string size must be smaller than 32"},
      {"P=VELA_K_110:" + std::string(33, 'n'), "string size must be smaller than 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // The whole message is compared, so a change of wording, or of which check comes first, shows
    // up here.
    EXPECT_EQ(thrown_message([&] { parse_mock_group(c.spec); }), c.message);
  }
  // Only the exception's type is checked here, not its text.
  EXPECT_THROW(parse_mock_group("P=(VELA_K_110"), app_utils::Exception) << "unbalanced bracket";
}

TEST(MockGroupSpec, AModelTextMayCarryTheEnumsNameAsPrefix) {
  EXPECT_EQ(parse_vela_model("VELA_K_330"), VelaModel_wrapper_t::VELA_K_330);
  EXPECT_EQ(parse_vela_model("VelaModel::VELA_K_330"), VelaModel_wrapper_t::VELA_K_330);
  EXPECT_EQ(parse_vela_model("VelaModel.VELA_K_330"), VelaModel_wrapper_t::VELA_K_330);
  // Prefixes are removed one after another, with either separator: "VelaModel::" goes first, then
  // "VelaModel.", and DEV_K9 is left.
  EXPECT_EQ(parse_vela_model("VelaModel::VelaModel.DEV_K9"), VelaModel_wrapper_t::DEV_K9);
  // With the prefix gone no model text remains, which is refused like an unknown model.
  EXPECT_THROW(parse_vela_model("VelaModel."), app_utils::Exception);
  EXPECT_THROW(parse_vela_model("VelaModel::"), app_utils::Exception);
}

// The longest name that fits; the table above has 33 characters refused, for a gateway and for a
// controller.
TEST(MockGroupSpec, ANameOfExactly32CharactersIsAccepted) {
  const std::string name(32, 'n');
  const mock_group_plan_t plan = parse_mock_group("P=G:" + name + "+VELA_K_110");
  ASSERT_TRUE(plan.gateway);
  // Built with an explicit length, since no terminating zero follows a full name.
  EXPECT_EQ(std::string(plan.gateway->name.data(), 32), name);
}

}  // namespace
}  // namespace vela

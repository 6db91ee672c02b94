// Reading the mock port specification.
#include "vela/mock_group_spec.h"

#include <algorithm>

#include "app_utils/exception.h"
#include "app_utils/split_parse.h"
#include "vela/mock_port_registry.h"
#include "vela_mc/fixed_size_string.h"

namespace vela {
namespace {

using app_utils::strutils::splitParse;

// Names come in the order of the enum, joined with ", ", for the error texts of parse_vela_model.
std::string model_list() {
  std::string list;
  for (const std::string_view name : Enumatic<VelaModel>::enum_names) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// The model text and the device name of one entry; the name is the last part, so an entry
// without ":" is named after its model text.
std::pair<std::string_view, std::string_view> split_entry(std::string_view entry) {
  const auto parts = splitParse(entry, ':', true);
  if (parts.size() > 2) THROW_APP_EXCEPTION("Invalid model:name specification:", entry);
  return {parts.front(), parts.back()};
}

// The position is the entry's index in the '+' list; a lone controller passes none and keeps the
// CAN id of its default configuration.
mock_controller_plan_t plan_controller(std::string_view entry, std::optional<std::size_t> position) {
  const auto [model_text, name] = split_entry(entry);
  const VelaModel model = parse_vela_model(model_text);
  mock_controller_plan_t plan{model, std::string(name), get_default_configuration(model, name), {}};
  // Id 1 belongs to the gateway, so the controller at position 1 gets id 2, the one at position 2
  // gets id 3.
  if (position) plan.configuration.can_bus_id = static_cast<std::uint8_t>(*position + 1);
  plan.hw_params = get_defaults(model);
  return plan;
}

// Only the name of the entry is used: the text before ":" is not looked up as a model.
gw_configuration plan_gateway(std::string_view entry) {
  const std::string_view name = split_entry(entry).second;
  fixed_size_string<32> gateway_name;
  gateway_name.assign(name);
  gw_configuration configuration{};
  configuration.name = gateway_name.chars;
  configuration.can_bus_id = 1;
  configuration.can_baudrate = CAN_Baudrate_wrapper_t::_1M;
  return configuration;
}

}  // namespace

// Takes a bare model name, "VelaModel::X" or "VelaModel.X", and compares case-sensitively. For
// "VelaModel::X" the first 11 characters go and "X" is left; for "VelaModel.X" the character at
// index 9 is the dot, so the text from index 10 on is left.
VelaModel parse_vela_model(std::string_view text) {
  if (text.empty()) THROW_APP_EXCEPTION("unspecified vela model - choose from:", model_list());
  std::string_view rest = text;
  constexpr std::string_view kScoped = "VelaModel::";
  constexpr std::string_view kPrefix = "VelaModel";
  if (rest.size() >= kScoped.size() && rest.starts_with(kScoped)) rest.remove_prefix(kScoped.size());
  if (rest.size() > kPrefix.size() && rest.starts_with(kPrefix)) {
    // "VelaModel" and one more character: only "VelaModel." leads to a model name.
    rest = rest.size() > kPrefix.size() + 1 && rest[kPrefix.size()] == '.' ? rest.substr(kPrefix.size() + 1)
                                                                            : std::string_view{};
  }
  for (const auto& entry : Enumatic<VelaModel>::enum_value_details) {
    // An empty rest, as "VelaModel::" or "VelaModelX" leaves it, matches nothing and ends in the
    // error below.
    if (!rest.empty() && entry.name == rest) return static_cast<VelaModel>(entry.value);
  }
  THROW_APP_EXCEPTION("unknown vela model:", text, " - choose from:", model_list());
}

// Reads "port=entry+entry...". One entry makes a lone controller without a gateway; with two or
// more, the first is the gateway and the others are controllers on its bus.
mock_group_plan_t parse_mock_group(std::string_view spec) {
  if (spec.empty()) spec = mock_group_example;
  const auto halves = splitParse(spec, '=', true);
  if (halves.size() > 2) {
    THROW_APP_EXCEPTION("Invalid mock port specification:", spec, "\nExpects", mock_group_syntax, "\nExample",
                        mock_group_example);
  }
  mock_group_plan_t plan{std::string(halves[0]), std::nullopt, {}};
  // Without "=" the text is only a port name, and the default devices stand in for the entry list.
  const std::vector<std::string_view> entries =
      halves.size() == 1 ? std::vector<std::string_view>(std::begin(kDefaultMockDevices), std::end(kDefaultMockDevices))
                         : splitParse(halves[1], '+', true);
  if (entries.size() == 1) {
    plan.controllers.push_back(plan_controller(entries[0], std::nullopt));
    return plan;
  }
  plan.gateway = plan_gateway(entries[0]);
  for (std::size_t position = 1; position < entries.size(); ++position) {
    // An empty entry builds nothing but still uses up its position: with position 2 empty, the
    // controllers at 1 and 3 get ids 2 and 4. If all are empty, the plan holds a gateway alone.
    if (entries[position].empty()) continue;
    plan.controllers.push_back(plan_controller(entries[position], position));
  }
  return plan;
}

}  // namespace vela

// Which configurations the controller can run with at all.
#include "vela_mc/runnable_configuration.h"

#include "app_utils/exception.h"
#include "app_utils/finite_argument.h"
#include "app_utils/reflexio.h"

namespace vela {
namespace {

using reason_t = unrunnable_member_t::reason_t;

}  // namespace

// Returns the first reason the configuration cannot be run, or nullopt. Members set in excluded
// are skipped in each check, and finiteness is tested before the specific values.
std::optional<unrunnable_member_t> unrunnable_member(
    const vela_mc_conf_t& conf, const reflexio::reflexio_view<const vela_mc_conf_t>::mask_type& excluded) {
  std::optional<unrunnable_member_t> found;
  std::size_t index = 0;
  reflexio::for_each_member<vela_mc_conf_t>([&](const auto& descriptor, auto member) {
    // The index must advance on each visit, also for excluded members and after a find; otherwise
    // the mask would no longer line up with the members.
    const bool checked = !excluded[index++];
    // The visit goes on after a find, so this test keeps the first offending member from being
    // replaced by a later one.
    if (found.has_value() || !checked) return;
    if (!app_utils::is_finite_value(conf.*member)) found = unrunnable_member_t{&descriptor, reason_t::not_finite};
  });
  if (found.has_value()) return found;
  // Speed conversions divide by the pole pairs and the gear ratio, so a zero in either is refused.
  if (!excluded[vela_mc_conf_t::member_index(&vela_mc_conf_t::pole_pairs)] && conf.pole_pairs == 0) {
    return unrunnable_member_t{&vela_mc_conf_t::__pole_pairs_descr, reason_t::zero_divisor};
  }
  if (!excluded[vela_mc_conf_t::member_index(&vela_mc_conf_t::gear_ratio)] && conf.gear_ratio == 0.0f) {
    return unrunnable_member_t{&vela_mc_conf_t::__gear_ratio_descr, reason_t::zero_divisor};
  }
  if (!excluded[vela_mc_conf_t::member_index(&vela_mc_conf_t::can_bus_id)] && conf.can_bus_id == broadcast_node_id) {
    return unrunnable_member_t{&vela_mc_conf_t::__can_bus_id_descr, reason_t::broadcast_id};
  }
  return std::nullopt;
}

// Turns the finding from unrunnable_member into an exception that names the member; returns
// normally when there is none.
void require_runnable(const vela_mc_conf_t& conf,
                      const reflexio::reflexio_view<const vela_mc_conf_t>::mask_type& excluded) {
  const std::optional<unrunnable_member_t> unusable = unrunnable_member(conf, excluded);
  if (!unusable.has_value()) return;
  const reflexio::member_descriptor_t& member = *unusable->member;
  switch (unusable->reason) {
    case reason_t::zero_divisor: THROW_APP_EXCEPTION("the configuration member", member.name, "must not be 0");
    case reason_t::broadcast_id:
      THROW_APP_EXCEPTION("the configuration member", member.name, "must not be", broadcast_node_id,
                          ", the CAN id that addresses every node");
    // Leaves the switch for the throw below, which prints the offending value; the other two
    // reasons have already thrown.
    case reason_t::not_finite: break;
  }
  THROW_APP_EXCEPTION("the configuration member", member.name, "must be finite, not", member.value_as_string(&conf));
}

}  // namespace vela

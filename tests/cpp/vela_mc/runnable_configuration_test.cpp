// Which configurations the controller can run with: every float member must be finite, the
// divisors pole_pairs and gear_ratio must not be 0, and can_bus_id must not be the broadcast id;
// a mask leaves members out of the check.
#include "vela_mc/runnable_configuration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "app_utils/reflexio.h"
#include "test_support/thrown_message.h"
#include "vela_mc/hwconf/vela_profiles.h"

namespace {

using conf_t = vela::vela_mc_conf_t;
using mask_t = reflexio::reflexio_view<const conf_t>::mask_type;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The name of the member found, "" for none.
std::string found(const conf_t& conf, const mask_t& excluded = {}) {
  const auto member = vela::unrunnable_member(conf, excluded);
  return member.has_value() ? std::string(member->member->name) : "";
}

TEST(RunnableConfiguration, TheDefaultsOfEveryModelAreRunnable) {
  EXPECT_TRUE(vela::is_runnable(conf_t{}));
  for (const vela::VelaModel model :
       {vela::VelaModel_wrapper_t::VELA_K_110, vela::VelaModel_wrapper_t::VELA_T_110, vela::VelaModel_wrapper_t::VELA_T_220,
        vela::VelaModel_wrapper_t::VELA_K_330, vela::VelaModel_wrapper_t::DEV_K9}) {
    SCOPED_TRACE(static_cast<int>(model));
    EXPECT_EQ(found(vela::get_default_configuration(model, "m")), "");
  }
}

// Each float member, plain or with a unit, in turn NaN, +inf and -inf: it is named, as not
// finite, and a mask that leaves it out of the check lets the record pass.
TEST(RunnableConfiguration, EveryFloatMemberThatIsNotFiniteIsNamed) {
  std::size_t index = 0;
  std::size_t floats = 0;
  reflexio::for_each_member<conf_t>([&](const auto& descriptor, auto member) {
    using F = std::remove_cvref_t<decltype(descriptor.default_value)>;
    const std::size_t at = index++;
    if constexpr (std::is_same_v<F, float> || units::unit_value<F>) {
      ++floats;
      for (const float bad : {kNaN, kInf, -kInf}) {
        conf_t conf;
        conf.*member = F(bad);
        SCOPED_TRACE(std::string(descriptor.name) + " = " + std::to_string(bad));
        const auto unusable = vela::unrunnable_member(conf);
        ASSERT_TRUE(unusable.has_value());
        EXPECT_EQ(unusable->member->name, descriptor.name);
        EXPECT_EQ(unusable->reason, vela::unrunnable_member_t::reason_t::not_finite);
        mask_t excluded;
        excluded.set(at);
        EXPECT_EQ(found(conf, excluded), "");
      }
    }
  });
  EXPECT_GT(floats, 90u);
}

TEST(RunnableConfiguration, DivisorsOfZeroAreNamed) {
  conf_t conf;
  conf.pole_pairs = 0;
  const auto pole_pairs = vela::unrunnable_member(conf);
  ASSERT_TRUE(pole_pairs.has_value());
  EXPECT_EQ(pole_pairs->member->name, "pole_pairs");
  EXPECT_EQ(pole_pairs->reason, vela::unrunnable_member_t::reason_t::zero_divisor);
  conf = conf_t{};
  for (const float zero : {0.0f, -0.0f}) {
    conf.gear_ratio = zero;
    EXPECT_EQ(found(conf), "gear_ratio");
    EXPECT_EQ(found(conf, ~conf_t::make_vars_mask(&conf_t::gear_ratio)), "");
    EXPECT_EQ(found(conf, conf_t::make_vars_mask(&conf_t::gear_ratio)), "gear_ratio") << "gear_ratio alone";
  }
}

// Every other id is a node's own; the broadcast id would make the node take every packet.
TEST(RunnableConfiguration, TheBroadcastIdIsNamedAndEveryOtherIdIsRunnable) {
  conf_t conf;
  for (const int id : {0, 1, 7, 127, 128, 254}) {
    conf.can_bus_id = static_cast<std::uint8_t>(id);
    EXPECT_EQ(found(conf), "") << id;
  }
  conf.can_bus_id = 255;
  const auto broadcast = vela::unrunnable_member(conf);
  ASSERT_TRUE(broadcast.has_value());
  EXPECT_EQ(broadcast->member->name, "can_bus_id");
  EXPECT_EQ(broadcast->reason, vela::unrunnable_member_t::reason_t::broadcast_id);
  EXPECT_EQ(found(conf, ~conf_t::make_vars_mask(&conf_t::can_bus_id)), "") << "left out by the mask";
  EXPECT_FALSE(vela::is_runnable(conf));
}

// The refusal the client and the simulation raise names the member and why.
TEST(RunnableConfiguration, RequireRunnableNamesTheMemberAndWhy) {
  conf_t conf;
  EXPECT_NO_THROW(vela::require_runnable(conf));
  conf.current_kp = units::impedance::ohm_t(kInf);
  EXPECT_EQ(vela_test::thrown_message([&] { vela::require_runnable(conf); }),
            "the configuration member current_kp must be finite, not inf Ohm");
  EXPECT_NO_THROW(vela::require_runnable(conf, ~conf_t::make_vars_mask(&conf_t::current_kp)));
  conf = conf_t{};
  conf.pole_pairs = 0;
  EXPECT_EQ(vela_test::thrown_message([&] { vela::require_runnable(conf); }),
            "the configuration member pole_pairs must not be 0");
  conf = conf_t{};
  conf.can_bus_id = 255;
  EXPECT_EQ(vela_test::thrown_message([&] { vela::require_runnable(conf); }),
            "the configuration member can_bus_id must not be 255, the CAN id that addresses every node");
}

// Values out of their declared range that the controller answers with its own limits and faults.
TEST(RunnableConfiguration, FiniteValuesOutOfRangeAreRunnable) {
  conf_t conf;
  conf.phase_current_max = units::current::ampere_t(-3.0f);
  conf.gear_ratio = -8.0f;
  conf.position_gain_divider = 0.0f;
  conf.hfi_freq_start = units::frequency::kilohertz_t(0.0f);
  conf.foc_loop_freq = units::frequency::hertz_t(0.0f);
  conf.speed_kp = std::numeric_limits<float>::max();
  EXPECT_EQ(found(conf), "");
}

}  // namespace

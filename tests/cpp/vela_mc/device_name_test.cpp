// The device name: the configured one, or "vela_mc-" and the unique id in hex.
#include "vela_mc/device_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../mock/simulated_thread_runner.h"
#include "vela_mc/unique_id.h"
#include "vela_mc/vela_mc_conf.h"

namespace {

using mock_test::SimulatedThreadRunner;

// Checks the text get_device_name returns, once generated from the unique id and once taken from
// the configuration. The helper rebuilds the expected hex independently, two uppercase digits per
// id byte. The tests that need the id make their calls inside a SimulatedThreadRunner and check
// its error afterwards.
std::string hex_of_unique_id() {
  std::string hex;
  const std::uint8_t* id = hw::getSTM32_UUID();
  for (std::size_t i = 0; i < hw::kUniqueIdBytes; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    hex += digits;
  }
  return hex;
}

TEST(DeviceName, WithoutAConfiguredNameIsMadeFromTheUniqueId) {
  SimulatedThreadRunner runner;
  std::string name;
  std::string expected;
  runner.run([&] {
    vela::vela_mc_conf_t conf;
    name = std::string(vela::get_device_name(conf));
    expected = "vela_mc-" + hex_of_unique_id();
  });
  EXPECT_FALSE(runner.error);
  // 8 characters of prefix and 24 hex digits, so a 12-byte id: 9 zero bytes, FE FF, and one last
  // byte.
  ASSERT_EQ(name.size(), 32u);
  EXPECT_EQ(name, expected);
  // The simulated id's fixed pattern with FE FF before the device counter, in uppercase.
  EXPECT_EQ(name.substr(0, 26), "vela_mc-000000000000000000");
  EXPECT_EQ(name.substr(26, 4), "FEFF");
}

TEST(DeviceName, TheGeneratedTextOutlivesTheCall) {
  SimulatedThreadRunner runner;
  std::string first;
  std::string later;
  runner.run([&] {
    vela::vela_mc_conf_t conf;
    const std::string_view view = vela::get_device_name(conf);
    first = std::string(view);
    // A second call with another configuration must not disturb the text that the first view still
    // points to.
    vela::vela_mc_conf_t other;
    other.vela_name = {'x'};
    vela::get_device_name(other);
    later = std::string(view);
  });
  EXPECT_FALSE(runner.error);
  EXPECT_EQ(later, first);
}

TEST(DeviceName, AConfiguredNameIsReturnedUpToItsFirstZero) {
  vela::vela_mc_conf_t conf;
  conf.vela_name = {'k', 'n', 'e', 'e', '\0', 'z'};
  EXPECT_EQ(vela::get_device_name(conf), "knee");
}

TEST(DeviceName, ANameOfAll32CharactersIsReturnedWholeAndNothingBeyond) {
  struct {
    vela::vela_mc_conf_t conf;
    char after[4] = {'!', '!', '!', '\0'};
  } padded;
  // With no zero in the array, the length must come from its size of 32, not from a terminator.
  padded.conf.vela_name.fill('a');
  padded.conf.vela_name[31] = 'z';
  const std::string_view name = vela::get_device_name(padded.conf);
  EXPECT_EQ(name, std::string(31, 'a') + "z");
}

}  // namespace

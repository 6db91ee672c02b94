// Test helper: a state sampler with the parts the application gives it (ADC adapter,
// controller, a link), driven one control interrupt at a time. Each interrupt's sampling
// frequency is its number times 10 Hz, so every sent sample names the interrupt it came from.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "app_utils/reflexio.h"
#include "app_utils/vela_packet_id.h"
#include "capturing_sender.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/state_sampler.h"

namespace vela_mc_test {

// The bytes as lower-case hex digits, two per byte.
inline std::string hex(const std::vector<std::byte>& data) {
  std::string text;
  char digits[3];
  for (const std::byte b : data) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(b));
    text += digits;
  }
  return text;
}

// The interrupt numbers of CollectSamples packets; a packet of another size or id fails the
// test and counts as -1.
inline std::vector<int> interrupt_numbers(const std::vector<std::vector<std::byte>>& packets) {
  std::vector<int> numbers;
  for (const auto& packet : packets) {
    if (packet.size() != vela::StateSampler::kPacketSize ||
        packet[0] != std::byte{vela::VelaPacketID_wrapper_t::CollectSamples}) {
      ADD_FAILURE() << "not a sample packet: " << hex(packet);
      numbers.push_back(-1);
      continue;
    }
    vela::mc_sample_t sample;
    reflexio::from_bytes(std::span<const std::byte>(packet).subspan(1), sample);
    numbers.push_back(static_cast<int>(sample.motor_control_freq.value() / 10.0f));
  }
  return numbers;
}

struct SampledDevice {
  SampledDevice() { sampler.set_sender(&link); }

  // One control interrupt as the application runs it.
  void interrupt(bool running = false, bool fault_event = false, bool input_event = false) {
    if (sampler.update_sampling_status(running, fault_event, input_event)) {
      sampler.store_sample(units::frequency::hertz_t(10.0f * static_cast<float>(number)),
                           controller, units::current::ampere_t(0.0f),
                           units::angle::degree_t(0.0f));
    }
    ++number;
  }

  vela::ADCAdapter adc;
  vela::foc_controller_t controller;
  vela::StateSampler sampler{adc};
  CapturingSender link;
  int number = 0;  // of the next interrupt
};

}  // namespace vela_mc_test

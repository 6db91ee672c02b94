// The firmware's packet paths allocate nothing per packet: packets handed to the command
// handler, its text packets and the console printer's, and CAN packets split into frames and
// reassembled.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <span>

#include "test_support/allocation_counter.h"
#include "test_support/wired_can_node.h"
#include "vela_mc/commands_handler.h"
#include "vela_mc/printer.h"

namespace {

// Counts packets and bytes without keeping them.
struct CountingSink : vela::PacketSender, vela::PacketProcessor {
  bool send_packet(const std::byte*, std::size_t size) override {
    ++packets;
    bytes += size;
    return true;
  }
  void process_packet(std::span<const std::byte> packet, vela::PacketSender*) override {
    ++packets;
    bytes += packet.size();
  }
  std::size_t packets = 0;
  std::size_t bytes = 0;
};

// Answers every packet with a text packet, through the link the packet came from.
struct Handler : commands::CommandsHandler {
  Handler() : CommandsHandler(std::byte{21}) {}
  void process_packet_impl(std::span<const std::byte>, vela::PacketSender*) override { print("ok"); }
};

TEST(FirmwareLinksAllocation, HandledAndTextPacketsAllocateNothing) {
  CountingSink sink;
  Handler handler;
  handler.set_sender(&sink);
  comm::Printer printer(sink);
  const std::array<std::byte, 1> request{std::byte{230}};
  // The first lock of a mutex makes the calling thread's RTOS context, once.
  printer.print("warm up");
  sink.packets = 0;
  const std::size_t before = vela_test::allocation_count();
  for (int i = 0; i < 100; ++i) {
    handler.process_packet(request, &sink);
    handler.printf("%d: %s", i, "a console line of some length");
    handler.print("status", " ok");
    printer.printf("%d", i);
    printer.print("x");
  }
  EXPECT_EQ(vela_test::allocation_count(), before);
  EXPECT_EQ(sink.packets, 500u);
}

TEST(FirmwareLinksAllocation, CanPacketsAllocateNothingInEitherStyle) {
  CountingSink sink;
  vela_test::WiredCanNode a(sink, 1), b(sink, 2);
  a.peer = &b;
  b.peer = &a;
  std::array<std::byte, 512> packet{};
  // The first send under the send mutex makes the calling thread's RTOS context, once.
  a.send_buffer(2, packet);
  sink.packets = 0;
  sink.bytes = 0;
  const std::size_t before = vela_test::allocation_count();
  for (const bool new_style : {false, true}) {
    a.set_new_packet_style(new_style);
    for (const std::size_t size : {1, 8, 9, 300, 512}) a.send_buffer(2, std::span(packet).first(size));
  }
  EXPECT_EQ(vela_test::allocation_count(), before);
  EXPECT_EQ(sink.packets, 10u);
  EXPECT_EQ(sink.bytes, 2u * (1 + 8 + 9 + 300 + 512));
}

}  // namespace

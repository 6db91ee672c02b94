// The console printer's 255-byte text packets and vela::comm::printf through the calling
// device's printer.
#include "vela_mc/printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capturing_sender.h"
#include "test_support/bytes.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"
#include "vela_mc/console_printf.h"

namespace {

using vela_mc_test::CapturingSender;
using Packets = std::vector<std::vector<std::byte>>;
using vela_test::text_bytes;

// Builds the expected packet: a leading byte 21, then the text without a terminator. The zero is
// appended only on request, for text that printf had to cut.
std::vector<std::byte> text_packet(std::string_view text, bool zero = false) {
  std::vector<std::byte> packet{std::byte{21}};
  const auto body = text_bytes(text);
  packet.insert(packet.end(), body.begin(), body.end());
  if (zero) packet.push_back(std::byte{0});
  return packet;
}

TEST(Printer, PrintfCutsAt253CharactersAndAZero) {
  struct case_t {
    std::size_t length;
    std::vector<std::byte> sent;
  };
  // 253 characters fit whole and get no zero. From 254 on, the text is cut to 253 and a zero
  // follows, which fills the packet: 1 + 253 + 1 = 255 bytes. An empty string still sends a
  // packet, holding only the leading byte.
  const std::vector<case_t> cases{
      {0, text_packet("")},
      {10, text_packet(std::string(10, 'p'))},
      {253, text_packet(std::string(253, 'p'))},
      {254, text_packet(std::string(253, 'p'), true)},
      {300, text_packet(std::string(253, 'p'), true)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.length);
    CapturingSender sender;
    comm::Printer printer(sender);
    printer.printf("%s", std::string(c.length, 'p').c_str());
    EXPECT_EQ(sender.packets, Packets{c.sent});
  }
}

// print adds no zero, so 254 bytes of text fit behind the leading byte. The limit covers all
// arguments together: after 250 a's only four of the ten b's remain, and "ab" and "cd" share one
// packet.
TEST(Printer, PrintCutsTheTextsAt254BytesInAll) {
  CapturingSender sender;
  comm::Printer printer(sender);
  printer.print(std::string(300, 'a'));
  printer.print("ab", "cd");
  printer.print(std::string(250, 'a'), std::string(10, 'b'));
  EXPECT_EQ(sender.packets, (Packets{text_packet(std::string(254, 'a')), text_packet("abcd"),
                                         text_packet(std::string(250, 'a') + "bbbb")}));
}

TEST(ConsolePrintf, WritesThroughTheDevicesPrinterAndReturnsZero) {
  CapturingSender sender;
  comm::Printer printer(sender);
  // Each device is a thread of its own: the printer set here is not another thread's.
  vela::testing::on_new_thread(
      [&] {
        vela::comm::set_console_printer(&printer);
        // The return value is 0, not the number of characters written as with the standard printf.
        EXPECT_EQ(vela::comm::printf("fault %d\n", 7), 0);
      },
      "the device thread's print");
  EXPECT_EQ(vela::comm::console_printer(), nullptr);
  EXPECT_EQ(sender.packets, Packets{text_packet("fault 7\n")});
}

// Relies on the test's own thread having no printer set. The text is not dropped silently: the
// call throws, and the message names the function to call.
TEST(ConsolePrintf, WithoutAPrinterThrows) {
  EXPECT_EQ(vela_test::thrown_message([] { vela::comm::printf("lost"); }),
            "no console printer on this device: the application sets it with "
            "vela::comm::set_console_printer");
}

}  // namespace

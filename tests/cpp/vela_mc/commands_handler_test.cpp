// The command-handler base: reply routing, text packets at the handler's length limits, and
// the splitting of console input into commands.
#include "vela_mc/commands_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "capturing_sender.h"
#include "test_support/bytes.h"

namespace {

using vela_mc_test::CapturingSender;
using Packets = std::vector<std::vector<std::byte>>;
using vela_test::bytes;
using vela_test::text_bytes;
using namespace std::string_view_literals;

// Records what the base hands on.
class RecordingHandler : public commands::CommandsHandler {
 public:
  RecordingHandler() : CommandsHandler(std::byte{21}) {}

  struct call_t {
    std::vector<std::byte> packet;
    vela::PacketSender* sender;
  };
  void process_packet_impl(std::span<const std::byte> packet, vela::PacketSender* sender) override {
    calls.push_back({{packet.begin(), packet.end()}, sender});
  }
  void process_ascii_command(std::string_view command) override { commands.emplace_back(command); }

  vela::PacketSender* reply_to() const { return get_sender(nullptr); }

  std::vector<call_t> calls;
  std::vector<std::string> commands;
};

std::vector<std::byte> text_packet(std::string_view text) {
  std::vector<std::byte> packet{std::byte{21}};
  const auto body = text_bytes(text);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// ---- Reply routing ----------------------------------------------------------------------------

TEST(CommandsHandlerRouting, EmptyPacketIsIgnoredEntirely) {
  RecordingHandler handler;
  CapturingSender link;
  handler.process_packet({}, &link);
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_EQ(handler.reply_to(), nullptr);
}

TEST(CommandsHandlerRouting, TheLastLinkWithASenderTakesTheReplies) {
  RecordingHandler handler;
  CapturingSender usb, can;
  const auto request = bytes({230});
  handler.process_packet(request, &usb);
  handler.process_packet(request, nullptr);  // processed; replies still go to usb
  EXPECT_EQ(handler.reply_to(), &usb);
  handler.process_packet(request, &can);
  ASSERT_EQ(handler.calls.size(), 3u);
  EXPECT_EQ(handler.calls[0].sender, &usb);
  EXPECT_EQ(handler.calls[1].sender, nullptr);
  EXPECT_EQ(handler.calls[2].sender, &can);
  EXPECT_EQ(handler.calls[1].packet, request);

  handler.printf("progress");
  EXPECT_TRUE(usb.packets.empty());
  EXPECT_EQ(can.packets, Packets{text_packet("progress")});
}

TEST(CommandsHandlerRouting, SendPacketForwardsToTheReplySenderAndReportsItsResult) {
  RecordingHandler handler;
  const auto reply = bytes({230, 0});
  EXPECT_FALSE(handler.send_packet(reply.data(), reply.size()));
  handler.printf("dropped without a sender");
  handler.print("dropped"sv);

  CapturingSender link;
  handler.set_sender(&link);
  EXPECT_TRUE(handler.send_packet(reply.data(), reply.size()));
  link.result = false;
  EXPECT_FALSE(handler.send_packet(reply.data(), reply.size()));
  EXPECT_EQ(link.packets, (Packets{reply, reply}));
}

TEST(CommandsHandlerRouting, SendPacketToAGivenSenderFallsBackToTheReplySender) {
  RecordingHandler handler;
  CapturingSender given, reply_sender;
  const auto data = bytes({19, 1, 2});
  EXPECT_FALSE(handler.send_packet(data, nullptr));
  EXPECT_TRUE(handler.send_packet(data, &given));
  handler.set_sender(&reply_sender);
  EXPECT_TRUE(handler.send_packet(data, nullptr));
  EXPECT_TRUE(handler.send_packet(data, &given));
  EXPECT_EQ(given.packets.size(), 2u);
  EXPECT_EQ(reply_sender.packets, Packets{data});
}

// A derived handler that overrides send_packet decides where its text goes.
TEST(CommandsHandlerRouting, TextGoesOutThroughTheHandlersOwnSendPacket) {
  class Redirecting : public RecordingHandler {
   public:
    bool send_packet(const std::byte* data, std::size_t size) override {
      return console.send_packet(data, size);
    }
    CapturingSender console;
  } handler;
  CapturingSender link;
  handler.set_sender(&link);
  handler.print("to the console"sv);
  EXPECT_TRUE(link.packets.empty());
  EXPECT_EQ(handler.console.packets, Packets{text_packet("to the console")});
}

// ---- Text packets -----------------------------------------------------------------------------

struct text_case_t {
  const char* name;
  std::size_t length;    // characters of the text
  std::size_t sent;      // bytes of the packet
  bool ends_with_zero;
};

class CommandsHandlerText : public testing::TestWithParam<text_case_t> {};

TEST_P(CommandsHandlerText, PrintfCutsAt510CharactersAndAZero) {
  const text_case_t& c = GetParam();
  RecordingHandler handler;
  CapturingSender link;
  handler.set_sender(&link);
  const std::string text(c.length, 'x');
  handler.printf("%s", text.c_str());
  ASSERT_EQ(link.packets.size(), 1u);
  const std::vector<std::byte>& packet = link.packets[0];
  ASSERT_EQ(packet.size(), c.sent);
  EXPECT_EQ(packet[0], std::byte{21});
  const std::size_t characters = c.ends_with_zero ? c.sent - 2 : c.sent - 1;
  EXPECT_EQ(std::vector<std::byte>(packet.begin() + 1, packet.begin() + 1 + static_cast<long>(characters)),
            text_bytes(std::string(characters, 'x')));
  if (c.ends_with_zero) {
    EXPECT_EQ(packet.back(), std::byte{0});
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, CommandsHandlerText,
                         testing::Values(text_case_t{"empty", 0, 1, false},
                                         text_case_t{"ten", 10, 11, false},
                                         text_case_t{"longest_whole", 510, 511, false},
                                         text_case_t{"one_over", 511, 512, true},
                                         text_case_t{"six_hundred", 600, 512, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandsHandlerText, PrintCutsTheTextsAt511BytesInAll) {
  struct print_case_t {
    std::string text, more;
    std::size_t sent;
  };
  const std::vector<print_case_t> cases{
      {"abc", "", 4},
      {"abc", "def", 7},
      {std::string(511, 'a'), "", 512},
      {std::string(700, 'a'), "", 512},
      {std::string(500, 'a'), std::string(20, 'b'), 512},
      {"", std::string(600, 'b'), 512},
  };
  for (const print_case_t& c : cases) {
    SCOPED_TRACE(c.text.size());
    SCOPED_TRACE(c.more.size());
    RecordingHandler handler;
    CapturingSender link;
    handler.set_sender(&link);
    if (c.more.empty()) {
      handler.print(std::string_view(c.text));
    } else {
      handler.print(std::string_view(c.text), std::string_view(c.more));
    }
    ASSERT_EQ(link.packets.size(), 1u);
    EXPECT_EQ(link.packets[0], text_packet((c.text + c.more).substr(0, c.sent - 1)));
  }
}

TEST(CommandsHandlerText, PrintfFormatsItsArguments) {
  RecordingHandler handler;
  CapturingSender link;
  handler.set_sender(&link);
  handler.printf("%s: %d %.2f\n", "bus", -12, 1.5);
  EXPECT_EQ(link.packets, Packets{text_packet("bus: -12 1.50\n")});
}

TEST(CommandsHandlerText, AnUnknownCommandIsAnsweredWithTheWordAndTheHelpHint) {
  RecordingHandler handler;
  CapturingSender link;
  handler.set_sender(&link);
  handler.print_invalid_command("blink");
  EXPECT_EQ(link.packets, Packets{text_packet("blink: invalid command.\nType help for a command list\n")});
}

TEST(CommandsHandlerText, StatusCodes) {
  EXPECT_EQ(commands::CommandsHandler::SUCCESS_CODE, std::byte{0});
  EXPECT_EQ(commands::CommandsHandler::ERROR_CODE, std::byte{1});
}

// ---- Console splitting ------------------------------------------------------------------------

TEST(CommandsHandlerConsole, OnlySemicolonsAndLineEndsSplitAndEmptyCommandsAreSkipped) {
  struct split_case_t {
    std::string_view input;
    std::vector<std::string> commands;
  };
  const std::vector<split_case_t> cases{
      {"a;;b\n", {"a", "b"}},
      {";", {}},
      {"", {}},
      {"help", {"help"}},
      {"\n\nx", {"x"}},
      {" a ; b\tc,d ", {" a ", " b\tc,d "}},
      {"help\0"sv, {std::string("help\0", 5)}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const split_case_t& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    RecordingHandler handler;
    handler.process_ascii_commands(c.input);
    EXPECT_EQ(handler.commands, c.commands);
  }
}

}  // namespace

// The command-handler base: reply routing, also while several links deliver on their own
// threads, text packets at the handler's length limits, and the splitting of console input
// into commands.
#include "vela_mc/commands_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../mock/simulated_thread_runner.h"
#include "capturing_sender.h"
#include "mock/thread_sim.h"
#include "test_support/bytes.h"
#include "vela_mc/printer.h"

namespace {

using mock_test::SimulatedThreadRunner;
using vela_mc_test::CapturingSender;
using Packets = std::vector<std::vector<std::byte>>;
using vela_test::bytes;
using vela_test::text_bytes;
using std::chrono::microseconds;
using namespace std::chrono_literals;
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

// ---- Reply routing while other links deliver ---------------------------------------------------

constexpr std::string_view kAnswer = "main power is activated";

// A console that takes its time before it answers, as the gateway's power switches do: a text
// packet is a command, answered after 1 ms in one of the ways a handler sends; any other packet
// is a node's report, which needs no answer.
class SlowConsole : public commands::CommandsHandler {
 public:
  using Answer = void (*)(SlowConsole&);
  explicit SlowConsole(Answer answer) : CommandsHandler(std::byte{21}), answer(answer) {}
  void process_packet_impl(std::span<const std::byte> packet, vela::PacketSender*) override {
    if (packet[0] != std::byte{21}) return;
    chThdSleepMilliseconds(1);
    answer(*this);
  }

 private:
  Answer answer;
};

// One link: on a thread of its own it hands one packet to the handler at a simulated time.
struct Link {
  CapturingSender sender;
  commands::CommandsHandler& handler;
  std::vector<std::byte> packet;
  microseconds at;

  void deliver_on_own_thread() {
    chThdCreateStatic(nullptr, 0, NORMALPRIO, [](void* self) {
      Link& link = *static_cast<Link*>(self);
      chThdSleepMicroseconds(link.at.count());
      link.handler.process_packet(link.packet, &link.sender);
      chThdRelease(chThdGetSelfX());
    }, this);
  }
  // The same on a task that has no RTOS thread record (an injected task).
  void deliver_on_task_without_record() {
    mock::threads::ThreadSimulationContext::instance().schedule_task([this] { deliver_later(); });
  }
  // The same on an interrupt task, which has no record either.
  void deliver_on_interrupt_task() {
    mock::threads::ThreadSimulationContext::registerInterruptTask([this] { deliver_later(); });
  }

 private:
  void deliver_later() {
    chThdSleepMicroseconds(at.count());
    handler.process_packet(packet, &sender);
  }
};

struct answer_case_t {
  const char* name;
  SlowConsole::Answer answer;
};

class CommandsHandlerRoutingAcrossThreads : public testing::TestWithParam<answer_case_t> {};

// The host asks at 0; a node's report arrives on the other link at 0.5 ms, while the console
// sleeps; the answer comes at 1 ms. A thread handling no packet (the device's own report at
// 0.7 ms) still sends through the link that delivered last.
TEST_P(CommandsHandlerRoutingAcrossThreads, TheAnswerGoesBackOnTheAskingLinkOnly) {
  SlowConsole handler(GetParam().answer);
  Link host{{}, handler, text_packet("main_power 1"), 0us};
  Link node{{}, handler, bytes({235, 1, 2, 3}), 500us};
  SimulatedThreadRunner runner;
  runner.run([&] {
    host.deliver_on_own_thread();
    node.deliver_on_own_thread();
    chThdSleepMicroseconds(700);
    handler.print("report"sv);
    chThdSleepMilliseconds(5);
  });
  ASSERT_FALSE(runner.error);
  EXPECT_EQ(host.sender.packets, Packets{text_packet(kAnswer)});
  EXPECT_EQ(node.sender.packets, Packets{text_packet("report")});
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CommandsHandlerRoutingAcrossThreads,
    testing::Values(
        answer_case_t{"print", [](SlowConsole& h) { h.print(kAnswer); }},
        answer_case_t{"printf", [](SlowConsole& h) { h.printf("%s", kAnswer.data()); }},
        answer_case_t{"send_packet", [](SlowConsole& h) {
                        const auto packet = text_packet(kAnswer);
                        h.send_packet(packet.data(), packet.size());
                      }},
        answer_case_t{"send_packet_without_target", [](SlowConsole& h) { h.send_packet(text_packet(kAnswer), nullptr); }},
        answer_case_t{"get_sender", [](SlowConsole& h) {
                        const auto packet = text_packet(kAnswer);
                        h.get_sender(nullptr)->send_packet(packet.data(), packet.size());
                      }},
        answer_case_t{"printer_over_the_handler", [](SlowConsole& h) { comm::Printer(h).print(kAnswer); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Tasks without an RTOS thread record (injected, interrupt and main tasks) each keep their own
// reply target: the first task's answer, given while the second still handles its packet, goes
// to the first link, and once both are done the main task's report goes to the link that
// delivered last.
TEST(CommandsHandlerRouting, TasksWithoutAThreadRecordEachAnswerTheirOwnLink) {
  SlowConsole handler([](SlowConsole& h) { h.print(kAnswer); });
  Link first{{}, handler, text_packet("main_power 1"), 0us};
  Link second{{}, handler, text_packet("main_power 1"), 200us};
  SimulatedThreadRunner runner;
  runner.run([&] {
    first.deliver_on_task_without_record();
    second.deliver_on_interrupt_task();
    chThdSleepMilliseconds(2);
    handler.print("report"sv);
  });
  ASSERT_FALSE(runner.error);
  EXPECT_EQ(first.sender.packets, Packets{text_packet(kAnswer)});
  EXPECT_EQ(second.sender.packets, (Packets{text_packet(kAnswer), text_packet("report")}));
}

// Ten threads handle packets at once, nine of them console commands (each answered after 1 ms)
// and the last a node's report that arrives while they wait: every command is answered on its
// own link, however many threads handle packets.
TEST(CommandsHandlerRouting, TenThreadsHandlingAtOnceEachAnswerTheirOwnLink) {
  SlowConsole handler([](SlowConsole& h) { h.print(kAnswer); });
  constexpr std::size_t kCommands = 9;
  std::vector<Link> links;
  links.reserve(kCommands + 1);
  for (std::size_t i = 0; i < kCommands; ++i) {
    links.push_back(Link{{}, handler, text_packet("main_power 1"), microseconds{10 * static_cast<long>(i)}});
  }
  links.push_back(Link{{}, handler, bytes({235, 1, 2, 3}), 500us});
  SimulatedThreadRunner runner;
  runner.run([&] {
    for (Link& link : links) link.deliver_on_own_thread();
    chThdSleepMilliseconds(5);
  });
  ASSERT_FALSE(runner.error);
  for (std::size_t i = 0; i < kCommands; ++i) {
    EXPECT_EQ(links[i].sender.packets, Packets{text_packet(kAnswer)}) << "link " << i;
  }
  EXPECT_TRUE(links.back().sender.packets.empty());
}

// A packet handled inside another on the same thread answers its own link; the outer one's
// answer goes back to the outer link after it.
TEST(CommandsHandlerRouting, APacketHandledInsideAnotherGivesTheOuterLinkBack) {
  class Nesting : public RecordingHandler {
   public:
    void process_packet_impl(std::span<const std::byte> packet, vela::PacketSender* sender) override {
      if (packet[0] == std::byte{1}) process_packet(bytes({2}), &inner);
      print(packet[0] == std::byte{1} ? "outer"sv : "inner"sv);
      RecordingHandler::process_packet_impl(packet, sender);
    }
    CapturingSender inner;
  } handler;
  CapturingSender outer;
  handler.process_packet(bytes({1}), &outer);
  EXPECT_EQ(handler.inner.packets, Packets{text_packet("inner")});
  EXPECT_EQ(outer.packets, Packets{text_packet("outer")});
}

// A handling that throws (a simulated reset leaves this way) holds on to nothing: the thread's
// next text goes to the reply sender, not to the link of the packet that threw.
TEST(CommandsHandlerRouting, AHandlingThatThrowsLeavesNoReplyTargetBehind) {
  class Throwing : public RecordingHandler {
   public:
    void process_packet_impl(std::span<const std::byte>, vela::PacketSender*) override {
      throw std::runtime_error("reset");
    }
  } handler;
  CapturingSender thrown_from, later;
  EXPECT_THROW(handler.process_packet(bytes({1}), &thrown_from), std::runtime_error);
  handler.set_sender(&later);
  handler.print("after"sv);
  EXPECT_TRUE(thrown_from.packets.empty());
  EXPECT_EQ(later.packets, Packets{text_packet("after")});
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

// The firmware updater against a fake device behind its two send functions: package tests,
// erase, chunked transfer with retries, install, version check, and every line it prints.
#include "vela/vela_app_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <utility>

#include "../bootlink/update_package_builder.h"
#include "bootlink/write_chunk.h"
#include "test_support/bytes.h"
#include "test_support/thrown_message.h"
#include "vela_comm/timeout_exception.h"
#include "test_support/fuzz.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using bootlink::testing::counting_bytes;
using bootlink::testing::make_update_package;
using milliseconds = std::chrono::milliseconds;
using vela_test::bytes;
using vela_test::text_bytes;
using vela_test::thrown_message;
using ::testing::HasSubstr;

// The two version texts differ in number and date but name the same software and the same
// hardware, stm32h723. An update from the first to the second therefore passes the name tests and
// still counts as a changed firmware after the install.
constexpr std::string_view kCurrentVersion = "vela_mc-2023.3.0-stm32h723|GCC 10.3|2023-03-01 12:00";
constexpr std::string_view kNewVersion = "vela_mc-2023.3.1-stm32h723|GCC 10.3|2023-04-01 12:00";
// The hardware part reads h723 here and stm32h723 in the device's version. The updater accepts
// that pair, so this name is the matching package for kCurrentVersion.
constexpr std::string_view kPackageName = "vela_mc-2023.3.1-h723.update";
// The call an install's restart names, as update_firmware names it.
const std::string kInstallCall = "update_firmware('', True, False, True)";

// How the fake answers one chunk attempt. late_ack writes the chunk but acknowledges it only
// after the updater's next request has gone out.
enum class ChunkAnswer { ack, no_reply, negative_result, wrong_index, wrong_id, late_ack };

// A device as the updater sees it: records every request and answers like the firmware
// (version, erase, chunk writes into its update area, install), unless a test scripts
// otherwise. A request it does not answer in time raises vela::TimeoutException for a
// positive time-out and yields an empty reply for a negative one, as the transport does.
// Erase and chunk requests go through the collecting send: the replies queued under the
// request's id are dropped, the request is sent, then the late replies arrive, then its own.
struct FakeDevice {
  // One request as it reached the fake. The payload is copied out of the span, so tests can
  // compare it long after the updater's own buffer has been reused.
  struct request_t {
    std::vector<std::byte> payload;
    std::optional<milliseconds> timeout;  // none for requests sent without a wait
  };

  std::vector<request_t> requests;
  std::string version{kCurrentVersion};
  // Reported once the device resets into update mode (a staged package installed).
  std::string version_after_reset{kNewVersion};
  // The next version requests that go unanswered.
  int silent_version_requests = 0;
  // A reply is the request's id followed by a 32-bit result, low byte first; zero means the erase
  // worked. Setting it to nullopt makes the device stay silent on erase.
  std::optional<std::vector<std::byte>> erase_reply = bytes({2, 0, 0, 0, 0});
  // The answer to a bootloader-only install, request {4, 0}: the id and one result byte. The
  // combined request {4, 1} never uses this value, because the device resets instead of answering.
  std::optional<std::vector<std::byte>> install_reply = bytes({4, 0});
  // Per chunk index, the answers to its next attempts; an index without script is acknowledged.
  std::map<std::uint16_t, std::deque<ChunkAnswer>> chunk_script;
  // Grows as chunks arrive, each placed by its index. A chunk that is sent again lands on the same
  // bytes, so comparing this with the package shows that the chunks that got through cover it in
  // the right places.
  std::vector<std::byte> update_area;
  // Replies that arrived and wait under the id of the request they answer, oldest first.
  std::map<int, std::deque<std::vector<std::byte>>> queued;
  // Replies on their way, with that id: they arrive once the next request has gone out.
  std::vector<std::pair<int, std::vector<std::byte>>> late;

  // The send without a wait: nothing is answered and the missing time-out is recorded as nullopt.
  // Of these requests just {1, 2} changes the fake, which from then on reports
  // version_after_reset.
  void send(std::span<const std::byte> payload) {
    requests.push_back({{payload.begin(), payload.end()}, std::nullopt});
    if (payload.size() == 2 && payload[0] == std::byte{1} && payload[1] == std::byte{2}) reset_into_update_mode();
  }

  // The request is recorded before it is answered, so an attempt that times out still counts in
  // requests. With silence, a time-out of 200 ms raises, while one of -1000 ms returns an empty
  // vector that the updater has to recognise itself.
  std::vector<std::byte> send_wait_reply(std::span<const std::byte> payload, milliseconds timeout) {
    requests.push_back({{payload.begin(), payload.end()}, timeout});
    const std::optional<std::vector<std::byte>> reply = answer(payload);
    if (reply) return *reply;
    if (timeout > 0ms) throw TimeoutException(APP_UTILS_STACK_INFO(), "no reply within", timeout);
    return {};
  }

  // The order of the steps is the point of this method. Stale replies under the id are cleared
  // first, then the late ones are moved in, then the request's own answer goes behind them.
  // Clearing after the late ones had arrived would drop the very acknowledgements that the
  // late_ack tests are about.
  void send_collect_replies(std::span<const std::byte> payload, const VelaAppUpdater::reply_collector_fn& collector,
                            milliseconds timeout) {
    requests.push_back({{payload.begin(), payload.end()}, timeout});
    const int id = std::to_integer<int>(payload[0]);
    queued[id].clear();
    for (auto& [late_id, reply] : std::exchange(late, {})) queued[late_id].push_back(std::move(reply));
    // The answer is queued under the id of the request, not under its own first byte. That is how
    // a wrong_id reply, which starts with 230, still reaches the collector waiting for a chunk's
    // acknowledgement.
    if (const std::optional<std::vector<std::byte>> reply = answer(payload)) queued[id].push_back(*reply);
    while (!queued[id].empty()) {
      std::vector<std::byte> reply = std::move(queued[id].front());
      queued[id].pop_front();
      // The collector returns true when it has what it waited for. Replies behind the accepted one
      // stay queued until the next collecting request with the same id clears them.
      if (collector(std::move(reply))) return;
    }
    // Reached when no reply came or the collector turned down each one that did. A refused reply
    // thus ends in the same time-out as silence, which is why a wrong index prints two lines per
    // attempt.
    if (timeout > 0ms) throw TimeoutException(APP_UTILS_STACK_INFO(), "no reply within", timeout);
  }

  // Chooses the reply by the request's first byte and applies its side effects. An empty optional
  // stands for silence; the two sending methods turn it into an exception or an empty result
  // according to the sign of the time-out.
  std::optional<std::vector<std::byte>> answer(std::span<const std::byte> payload) {
    switch (std::to_integer<int>(payload[0])) {
      case 230:
        if (silent_version_requests > 0) {
          --silent_version_requests;
          return std::nullopt;
        }
        // The byte E6 in hexadecimal is 14 * 16 + 6 = 230, the id of the request, and the version
        // text follows it without a terminator. The updater drops that first byte.
        return text_bytes(std::string("\xE6") + version);
      case 2:
        return erase_reply;
      case 3:
        return write_chunk(payload);
      case 4:
        // The combined install restarts the device before it could reply, so the new version is
        // set and silence returned. The updater has to take that silence as the normal course.
        if (payload.size() == 2 && payload[1] == std::byte{1}) {
          reset_into_update_mode();
          return std::nullopt;
        }
        return install_reply;
      default:
        // An unknown id fails the test without ending it, and the updater then sees a silent
        // device.
        ADD_FAILURE() << "unexpected request " << std::to_integer<int>(payload[0]);
        return std::nullopt;
    }
  }

  // Plays one attempt to write a chunk. The payload holds the id in byte 0, the index from byte 1,
  // the data count in byte 7 and the data from byte 8, so a full chunk of 128 bytes makes a
  // request of 136.
  std::optional<std::vector<std::byte>> write_chunk(std::span<const std::byte> payload) {
    // Four bytes are read but the index has 16 bits, so the mask removes whatever the upper two
    // hold.
    const auto index = static_cast<std::uint16_t>(bootlink::testing::get_u32(payload, 1) & 0xFFFF);
    // An index without a script gets an empty one here, which reads as an acknowledgement. Each
    // attempt takes one entry from the front, so a script of five failures lets the sixth attempt
    // through.
    auto& script = chunk_script[index];
    const ChunkAnswer how = script.empty() ? ChunkAnswer::ack : script.front();
    if (!script.empty()) script.pop_front();
    // Builds a reply of an id and a 32-bit value, low byte first, with negative values in two's
    // complement: -4 becomes FC FF FF FF.
    const auto result = [](std::uint8_t id, std::int32_t value) {
      return bytes({id, value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, (value >> 24) & 0xFF});
    };
    // The failing answers return from inside the switch, before the data is copied. A chunk
    // refused in this way is missing from update_area until a later attempt is acknowledged,
    // whereas late_ack goes on to write it.
    switch (how) {
      case ChunkAnswer::no_reply:
        return std::nullopt;
      case ChunkAnswer::negative_result:
        return result(3, -4);
      case ChunkAnswer::wrong_index:
        // The offset of 5 gives an index that is not the one asked for: chunk 2 is answered with
        // 7, the number that the expected error line shows.
        return result(3, index + 5);
      case ChunkAnswer::wrong_id:
        return result(230, index);
      case ChunkAnswer::ack:
      case ChunkAnswer::late_ack:
        break;
    }
    const std::size_t count = std::to_integer<std::size_t>(payload[7]);
    // The position follows from the index alone, as all chunks but the last are full. For the last
    // chunk of 300 bytes that is 2 * 128 = 256, and its 44 bytes end exactly at 300.
    const std::size_t at = index * bootlink::max_chunk_data;
    // The area grows to the end of the data and no further, so a short last chunk leaves it as
    // long as the package and the two compare equal.
    if (update_area.size() < at + count) update_area.resize(at + count);
    std::copy_n(payload.begin() + 8, count, update_area.begin() + at);
    if (how == ChunkAnswer::late_ack) {
      // The acknowledgement is parked until the next collecting request. A plain send or a request
      // through send_wait_reply does not deliver it.
      late.emplace_back(3, result(3, index));
      return std::nullopt;
    }
    return result(3, index);
  }

  // The switch takes effect at once and does not depend on what update_area holds. A test that
  // wants the install to leave the old firmware running sets version_after_reset to the current
  // version.
  void reset_into_update_mode() { version = version_after_reset; }

  // The chunk indices of the WriteNewAppData requests, in order.
  std::vector<int> chunk_indices() const {
    std::vector<int> indices;
    for (const auto& r : requests) {
      // The shift binds tighter than the or, so byte 2 supplies the high half: bytes 2 and 1 give
      // 2 + 256 = 258. Repeated attempts appear repeatedly, which lets tests check the exact
      // sequence of retries.
      if (r.payload[0] == std::byte{3}) indices.push_back(std::to_integer<int>(r.payload[1]) | std::to_integer<int>(r.payload[2]) << 8);
    }
    return indices;
  }

  // Erase is the first request of an upload that touches the stored package. If it was not sent, a
  // refused package has left the device's update area as it was.
  bool erase_requested() const {
    return std::any_of(requests.begin(), requests.end(), [](const request_t& r) { return r.payload[0] == std::byte{2}; });
  }
};

// The two streams are kept apart because the updater uses them differently: progress and final
// errors go to standard output, the line for each failed chunk attempt to standard error.
struct Output {
  std::string out;
  std::string err;
};

// Wires an updater to the fake device through functions that refer to the fixture's members. A
// test can therefore assign a new FakeDevice to device between cases and go on with the same
// updater. The vectors pauses and restarts are not reset by that and need clearing where a loop
// compares them.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and creates the folder, so it needs a
    // writable string; the changed text is then the folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "vela_updater_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Creates the file or replaces one of the same name, which lets loops reuse a name for different
  // contents. The stream is closed when the function returns, so the updater reads the complete
  // file.
  std::string write_file(std::string_view name, std::span<const std::byte> bytes) {
    const std::filesystem::path path = folder / name;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // Runs call with the standard output and error streams captured; an error of call passes
  // on after the capture ends.
  template <class Call>
  Output captured(Call&& call) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The error is held back until both captures have ended. If it left this function earlier, the
    // streams would stay redirected and the next capture would abort the test program. What was
    // printed is lost to the caller in that case.
    std::exception_ptr error;
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    Output output;
    output.err = ::testing::internal::GetCapturedStderr();
    output.out = ::testing::internal::GetCapturedStdout();
    if (error) std::rethrow_exception(error);
    return output;
  }

  std::filesystem::path folder;
  FakeDevice device;
  // Pauses are recorded instead of waited for, so the tests run without the real delay after an
  // install.
  std::vector<milliseconds> pauses;
  // Each restart the updater asked its owner for: the requests the device got inside it, whether
  // the device restarts, and the call it names.
  struct restart_t {
    std::size_t requests;
    bool restarts;
    std::string call;
  };
  std::vector<restart_t> restarts;
  // The functions follow the updater's order: send, send and wait, send and collect, pause,
  // restart. The last two can be left out, as the updaters built by hand further down show.
  VelaAppUpdater updater{[this](std::span<const std::byte> p) { device.send(p); },
                         [this](std::span<const std::byte> p, milliseconds t) { return device.send_wait_reply(p, t); },
                         [this](std::span<const std::byte> p, const VelaAppUpdater::reply_collector_fn& collect,
                                milliseconds t) { device.send_collect_replies(p, collect, t); },
                         [this](milliseconds d) { pauses.push_back(d); },
                         [this](const VelaAppUpdater::restart_request_t& request) {
                           // Counting the requests on both sides of send shows that the restart's
                           // request went out inside it. A count of 0 would mean that it was sent
                           // outside the owner's restart.
                           const std::size_t before = device.requests.size();
                           request.send();
                           const bool restarted = request.restarts();
                           restarts.push_back({device.requests.size() - before, restarted, request.call});
                         }};
};

// The data of a package of 300 bytes: 64 bytes of header and filler, 236 bytes of data.
std::vector<std::byte> package_of_300_bytes() { return make_update_package(counting_bytes(236)); }

// What a successful upload prints up to the transfer. The closing line with the byte count is left
// to the tests, since it depends on the package.
constexpr std::string_view kUploadLines =
    "checking update package...\n"
    "  ...update package ok\n"
    "erasing old update package...\n"
    "  ...erase successful\n"
    "sending new update package...\n";

// Follows one upload from file to device: one erase and three chunks make the four requests. The
// erase gets 15 seconds and each chunk 200 ms.
TEST_F(UpdaterTest, UploadSendsThePackageInAcknowledgedChunks) {
  const std::vector<std::byte> package = package_of_300_bytes();
  const std::string path = write_file(kPackageName, package);
  bool uploaded = false;
  const Output output = captured([&] { uploaded = updater.upload_firmware(path, kCurrentVersion); });
  EXPECT_TRUE(uploaded);
  EXPECT_EQ(output.out, std::string(kUploadLines) + "  ...successfully sent 300 bytes\n");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(device.update_area, package);
  ASSERT_EQ(device.requests.size(), 4U);
  EXPECT_EQ(device.requests[0].payload, bytes({2}));
  EXPECT_EQ(device.requests[0].timeout, 15000ms);
  // 300 bytes split into 128 + 128 + 44; the last chunk is sent at its true length, without
  // padding.
  const std::size_t sizes[] = {128, 128, 44};
  for (std::uint16_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    // Request 0 is the erase, so chunk n is request n + 1.
    const auto& request = device.requests[1 + index];
    bootlink::chunk_payload_buffer_t buffer;
    const auto expected = bootlink::make_write_chunk(
        index, std::span(package).subspan(index * 128U, sizes[index]), buffer);
    EXPECT_EQ(request.payload, std::vector<std::byte>(expected.begin(), expected.end()));
    EXPECT_EQ(request.timeout, 200ms);
  }
}

// 64 bytes before the data and 192 of data give 256, exactly two chunks. Rounding the count up
// carelessly would send a third, empty chunk with index 2.
TEST_F(UpdaterTest, PackageOfWholeChunksHasNoShortChunk) {
  const std::vector<std::byte> package = make_update_package(counting_bytes(192));
  ASSERT_EQ(package.size(), 256U);
  EXPECT_TRUE(captured([&] { EXPECT_TRUE(updater.transmit_app_in_chunks(package)); }).err.empty());
  EXPECT_EQ(device.chunk_indices(), (std::vector<int>{0, 1}));
  // No erase precedes the chunks here, so request 1 is the second chunk: 8 bytes in front and 128
  // of data.
  EXPECT_EQ(device.requests[1].payload.size(), 136U);
  EXPECT_EQ(device.update_area, package);
}

// With no chunk to send there is none that can fail, so an empty transfer counts as a success.
TEST_F(UpdaterTest, EmptyPackageSendsNothing) {
  EXPECT_TRUE(updater.transmit_app_in_chunks({}));
  EXPECT_TRUE(device.requests.empty());
}

TEST_F(UpdaterTest, PackageBeyondTheChunkIndexRangeIsRefusedBeforeSending) {
  // One byte more than 65536 chunks of 128 bytes. That byte would need index 65536, which in 16
  // bits becomes 0 and would overwrite the first chunk, so the size has to be tested before
  // anything is sent.
  const std::vector<std::byte> package(bootlink::max_chunk_count * bootlink::max_chunk_data + 1);
  bool sent = true;
  const Output output = captured([&] { sent = updater.transmit_app_in_chunks(package); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(output.out, "error: update package of 8388609 bytes exceeds the 8388608 bytes that chunk indices address\n");
  EXPECT_TRUE(device.requests.empty());
}

// Six failures in a row on one chunk end the transfer, whatever their kind. Each attempt leaves
// its own line on standard error, and the summary on standard output names the last index, 2,
// rather than the count of three chunks.
TEST_F(UpdaterTest, SixFailedAttemptsStopTheTransfer) {
  const struct {
    ChunkAnswer answer;
    const char* line;
  } cases[] = {
      {ChunkAnswer::no_reply, "index 2: no response."},
      {ChunkAnswer::negative_result, "error: -4 received at index 2"},
      // Not this chunk's acknowledgement: the wait for it goes on until its time-out.
      {ChunkAnswer::wrong_index, "wrong index: 7 received, 2 expected.\nindex 2: no response."},
      {ChunkAnswer::wrong_id, "message id (GetVersion) does not match."},
  };
  const std::vector<std::byte> package = package_of_300_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    device = FakeDevice{};
    // Chunks 0 and 1 have no script and succeed, so the six failures fall on the last chunk. The
    // requests are then 0, 1 and six times 2.
    device.chunk_script[2] = std::deque<ChunkAnswer>(6, c.answer);
    bool sent = true;
    const Output output = captured([&] { sent = updater.transmit_app_in_chunks(package); });
    EXPECT_FALSE(sent);
    EXPECT_EQ(output.out, "error: 6 attempts failed when transmitting binary update chunk # 2 / 2\n");
    std::string six_lines;
    for (int i = 0; i < 6; ++i) six_lines += std::string(c.line) + "\n";
    EXPECT_EQ(output.err, six_lines);
    EXPECT_EQ(device.chunk_indices(), (std::vector<int>{0, 1, 2, 2, 2, 2, 2, 2}));
  }
}

// Each chunk fails five times and succeeds on the sixth attempt, which makes 3 * 6 = 18 requests.
// If failures were counted over the whole transfer, the first failure of chunk 1 would already be
// the sixth and stop it.
TEST_F(UpdaterTest, SuccessResetsTheFailureCount) {
  const std::vector<std::byte> package = package_of_300_bytes();
  device.chunk_script[0] = {ChunkAnswer::no_reply, ChunkAnswer::wrong_id, ChunkAnswer::no_reply,
                            ChunkAnswer::wrong_index, ChunkAnswer::negative_result};
  device.chunk_script[1] = std::deque<ChunkAnswer>(5, ChunkAnswer::no_reply);
  device.chunk_script[2] = std::deque<ChunkAnswer>(5, ChunkAnswer::negative_result);
  bool sent = false;
  const Output output = captured([&] { sent = updater.transmit_app_in_chunks(package); });
  EXPECT_TRUE(sent);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(device.chunk_indices().size(), 18U);
  EXPECT_EQ(device.update_area, package);
}

// An acknowledgement that comes after its attempt's wait ended is matched to its own chunk:
// the chunk it acknowledges counts as written once, and a later chunk's wait passes over it.
TEST_F(UpdaterTest, LateAcknowledgementsAreMatchedToTheirChunks) {
  const std::vector<std::byte> package = make_update_package(counting_bytes(536));
  ASSERT_EQ(package.size(), 600U);  // five chunks
  // Chunk 1 is written and its wait runs out. The second attempt's request brings in the first
  // acknowledgement, which is accepted, while its own is parked. The request for chunk 2 brings in
  // that one, which is refused as index 1, and then the matching acknowledgement. Six requests
  // carry five chunks.
  device.chunk_script[1] = {ChunkAnswer::late_ack, ChunkAnswer::late_ack};
  bool sent = false;
  const Output output = captured([&] { sent = updater.transmit_app_in_chunks(package); });
  EXPECT_TRUE(sent);
  // The second attempt takes the first one's acknowledgement; its own comes during chunk 2.
  EXPECT_EQ(output.err, "index 1: no response.\nwrong index: 1 received, 2 expected.\n");
  EXPECT_EQ(device.chunk_indices(), (std::vector<int>{0, 1, 1, 2, 3, 4}));
  EXPECT_EQ(device.update_area, package);
}

// Replies that wait in the queue before a request is sent (left by an earlier transfer that
// gave up, say) are not its answer: an erase is not failed by an old error code, and a chunk
// is not taken as written, nor sent again, for an old acknowledgement.
TEST_F(UpdaterTest, RepliesQueuedBeforeARequestAreNotItsAnswer) {
  const auto ack = [](int index) { return bytes({3, index, 0, 0, 0}); };
  // An old erase reply with error code 5. Were it taken as the answer, the erase would print a
  // failure although the device reports success.
  device.queued[2] = {bytes({2, 5, 0, 0, 0})};
  device.queued[3] = {ack(3), ack(0), ack(0)};
  bool erased = false;
  EXPECT_EQ(captured([&] { erased = updater.erase_old_update(); }).out, "");
  EXPECT_TRUE(erased);

  const std::vector<std::byte> package = package_of_300_bytes();
  // The entry for index 3 lies beyond this package's last chunk and would show up as a wrong
  // index; the two for index 0 look just like the first chunk's acknowledgement. An empty standard
  // error shows that the collector was handed none of them.
  device.queued[3] = {ack(3), ack(0), ack(0)};
  bool sent = false;
  const Output output = captured([&] { sent = updater.transmit_app_in_chunks(package); });
  EXPECT_TRUE(sent);
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(device.chunk_indices(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(device.update_area, package);
}

// A reply needs five bytes, the id and a 32-bit result, and these have four. The updater raises
// instead of counting a failed attempt and trying again, for chunk writes and for the erase alike.
TEST_F(UpdaterTest, ShortChunkReplyIsAnError) {
  const std::vector<std::byte> package = package_of_300_bytes();
  // A device whose answers lack a byte of the result.
  VelaAppUpdater short_reply{[](std::span<const std::byte>) {},
                             [](std::span<const std::byte>, milliseconds) { return bytes({3, 0, 0, 0}); },
                             [](std::span<const std::byte>, const VelaAppUpdater::reply_collector_fn& collect,
                                milliseconds) { collect(bytes({3, 0, 0, 0})); },
                             [](milliseconds) {}};
  EXPECT_EQ(thrown_message([&] { short_reply.transmit_app_in_chunks(package); }), "exceeding buffer capacity");
  EXPECT_EQ(thrown_message([&] { short_reply.erase_old_update(); }), "exceeding buffer capacity");
}

// Result 0 and result -1, sent as four FF bytes, both count as erased, and any other code shown
// here is reported. Silence does raise a time-out in the fake, but the updater turns it into a
// printed line and returns false. A reply with a foreign id is reported by its first byte as a
// character.
TEST_F(UpdaterTest, EraseOutcomes) {
  const struct {
    std::optional<std::vector<std::byte>> reply;
    bool erased;
    const char* out;
  } cases[] = {
      {bytes({2, 0, 0, 0, 0}), true, ""},
      {bytes({2, 0xFF, 0xFF, 0xFF, 0xFF}), true, ""},
      {std::nullopt, false, "error: no response.\n"},
      {bytes({'X', 0, 0, 0, 0}), false, "failed: bad response from board (X)\n"},
      {bytes({2, 5, 0, 0, 0}), false, "failed: (error code 5)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    device.erase_reply = c.reply;
    // Starts from the opposite of the expected result, so a call that never assigns it cannot pass
    // by chance.
    bool erased = !c.erased;
    EXPECT_EQ(captured([&] { erased = updater.erase_old_update(); }).out, c.out);
    EXPECT_EQ(erased, c.erased);
  }
}

// The package name and the installed version are compared by software and by hardware. The stm32
// prefix may be missing from the package while the device has it, but not the other way round, and
// the rest must match exactly: h723 fits stm32h723 and h723, not xstm32h723.
TEST_F(UpdaterTest, NameAndVersionTests) {
  const std::vector<std::byte> package = package_of_300_bytes();
  const struct {
    std::string name;
    std::string_view current_version;
    std::string first_line;  // empty: the tests pass and the upload goes on
  } cases[] = {
      {"foo.bin", kCurrentVersion, "error: file extension unknown - expects file ending in '.update', not: foo.bin"},
      {"a.upda", kCurrentVersion, "error: file extension unknown - expects file ending in '.update', not: a.upda"},
      {"vela_gw-2023.3.1-h723.update", kCurrentVersion,
       "error: the software the update describes does not match what is currently installed: vela_gw (new) vs "
       "vela_mc (current)"},
      {kPackageName.data(), "vela_mc-2023.3.0-stm32h725|x",
       "error: the board hardware does not match: h723 (new) vs stm32h725 (current)"},
      {kPackageName.data(), "vela_mc-2023.3.0-xstm32h723|x",
       "error: the board hardware does not match: h723 (new) vs xstm32h723 (current)"},
      {"vela_mc-2023.3.1-stm32h723.update", "vela_mc-2023.3.0-h723|x",
       "error: the board hardware does not match: stm32h723 (new) vs h723 (current)"},
      {kPackageName.data(), "vela_mc-2023.3.0-h723|x", ""},
      {kPackageName.data(), kCurrentVersion, ""},
      // The package name is the text before the last ".update"; the version part is not compared.
      {"vela_mc-2022.1.0-h723.update.old", kCurrentVersion, ""},
      {"vela_mc-2022.1.0-h723.update.update", kCurrentVersion,
       "error: the board hardware does not match: h723.update (new) vs stm32h723 (current)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device = FakeDevice{};
    const std::string path = write_file(c.name, package);
    bool uploaded = false;
    const Output output = captured([&] { uploaded = updater.upload_firmware(path, c.current_version); });
    if (c.first_line.empty()) {
      EXPECT_TRUE(uploaded);
      EXPECT_THAT(output.out, ::testing::StartsWith("checking update package...\n"));
    } else {
      // The refusal is the entire output. The line about checking the package is missing, so the
      // name tests come before the test of the contents, and nothing has been sent.
      EXPECT_EQ(output.out, c.first_line + "\n");
      EXPECT_FALSE(uploaded);
      EXPECT_TRUE(device.requests.empty());
    }
  }
}

// A path that ends in a slash has an empty last component, so the message closes with nothing
// after the colon.
TEST_F(UpdaterTest, PathEndingInSlashHasNoFileName) {
  bool uploaded = true;
  const Output output = captured([&] { uploaded = updater.upload_firmware(folder.string() + "/", kCurrentVersion); });
  EXPECT_FALSE(uploaded);
  EXPECT_EQ(output.out, "error: file extension unknown - expects file ending in '.update', not: \n");
}

// A name or version that cannot be split into its parts must not escape as an exception during an
// upload: the parser's text is printed and the upload returns false. The text shown is the name
// without its extension, or the part of the version before the first bar.
TEST_F(UpdaterTest, MalformedVersionTextsAreReportedWithTheParserError) {
  const std::string path = write_file("nodashes.update", package_of_300_bytes());
  bool uploaded = true;
  Output output = captured([&] { uploaded = updater.upload_firmware(path, kCurrentVersion); });
  EXPECT_FALSE(uploaded);
  EXPECT_THAT(output.out, HasSubstr("bad version format: nodashes\n"));

  const std::string good = write_file(kPackageName, package_of_300_bytes());
  output = captured([&] { uploaded = updater.upload_firmware(good, "garbage|x"); });
  EXPECT_FALSE(uploaded);
  EXPECT_THAT(output.out, HasSubstr("bad version format: garbage\n"));
  EXPECT_TRUE(device.requests.empty());
}

TEST_F(UpdaterTest, ForceSkipsNameTestsButNotThePackageTest) {
  const std::vector<std::byte> package = package_of_300_bytes();
  const std::string path = write_file("anything.bin", package);
  bool uploaded = false;
  // The suffix is taken off the path before the file is opened. It lets the name anything.bin
  // pass, yet the package itself still lists its targets, h725 and h723, and the device's f446 is
  // not among them.
  Output output = captured([&] { uploaded = updater.upload_firmware(path + "#force", "other-1.0-f446|x"); });
  // The name tests are skipped; the device part still has to name a target of the package.
  EXPECT_FALSE(uploaded);
  EXPECT_EQ(output.out, "checking update package...\nfailed: update targets : h725, h723, not current device \"other-1.0-f446\"\n");

  // The path ends where the first marker begins, so text after it is ignored and the same file is
  // uploaded, this time for a device that the package targets.
  output = captured([&] { uploaded = updater.upload_firmware(path + "#force#more", kCurrentVersion); });
  EXPECT_TRUE(uploaded);
  EXPECT_EQ(device.update_area, package);

  std::vector<std::byte> broken = package;
  // The data lies at the end of the package, so flipping one bit of the last byte changes the data
  // but not the CRC stored in the header.
  broken.back() ^= std::byte{1};
  const std::string broken_path = write_file("broken.bin", broken);
  output = captured([&] { uploaded = updater.upload_firmware(broken_path + "#force", kCurrentVersion); });
  EXPECT_FALSE(uploaded);
  EXPECT_EQ(output.out, "checking update package...\nfailed: file is corrupted (crc mismatch)\n");
}

TEST_F(UpdaterTest, PackageTestLines) {
  using bootlink::testing::put_u32;
  const std::vector<std::byte> good = package_of_300_bytes();
  // Works on a copy, so each case differs from a sound package in a single header word and its
  // refusal can be put down to that word.
  const auto with = [&good](std::size_t at, std::uint32_t value) {
    std::vector<std::byte> package = good;
    put_u32(package, at, value);
    return package;
  };
  // The data size of 237 is one more than the 236 bytes present. The offset FFFFFFF0 is for the
  // sum: with 236 added, 32 bits would wrap to 220, which looks as if it lay inside the 300 bytes,
  // so the range test must not add in 32 bits.
  const struct {
    const char* what;
    std::vector<std::byte> package;
    std::string_view current_version;
    std::string line;
  } cases[] = {
      {"empty file", {}, kCurrentVersion, "failed: file is invalid"},
      {"shorter than the header", std::vector<std::byte>(good.begin(), good.begin() + 39), kCurrentVersion,
       "failed: file is invalid"},
      {"valid word set", with(bootlink::testing::kValidWordAt, 1), kCurrentVersion, "failed: file is invalid"},
      {"data past the end", with(bootlink::testing::kDataSizeAt, 237), kCurrentVersion, "failed: file is invalid"},
      {"extent wraps", with(bootlink::testing::kDataOffsetAt, 0xFFFFFFF0), kCurrentVersion, "failed: file is invalid"},
      {"data CRC", with(bootlink::testing::kDataCrcAt, 0), kCurrentVersion, "failed: file is corrupted (crc mismatch)"},
      {"unknown platform", with(bootlink::testing::kPlatformCodeAt, 1234), kCurrentVersion,
       "error: update targets 1234 platform, which is unknown"},
      {"current version without '|'", good, "vela_mc-2023.3.0-stm32h723",
       "error: failed to parse current device name (vela_mc-2023.3.0-stm32h723)"},
      {"other device", make_update_package(counting_bytes(236), 0x421), kCurrentVersion,
       "failed: update targets : f446, not current device \"vela_mc-2023.3.0-stm32h723\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device = FakeDevice{};
    const std::string path = write_file("package.bin", c.package);
    bool uploaded = true;
    // The file is called package.bin, which the name tests would refuse, so the marker is needed
    // to get as far as the package test.
    const Output output = captured([&] { uploaded = updater.upload_firmware(path + "#force", c.current_version); });
    EXPECT_FALSE(uploaded);
    EXPECT_EQ(output.out, "checking update package...\n" + c.line + "\n");
    EXPECT_TRUE(device.requests.empty());
  }
}

// A missing file is an exception, unlike a bad package, which is a printed refusal. The message
// shows the path without the marker.
TEST_F(UpdaterTest, MissingFileRaises) {
  const std::string path = (folder / kPackageName).string();
  EXPECT_EQ(thrown_message([&] { updater.upload_firmware(path + "#force", kCurrentVersion); }),
            "invalid file: " + path);
  EXPECT_EQ(thrown_message([&] { updater.upload_firmware(path, kCurrentVersion); }), "invalid file: " + path);
}

// A device node or a pipe would be read without end (or block the open): only a regular file
// is a package.
TEST_F(UpdaterTest, APathThatIsNoRegularFileRaises) {
  // The pipe carries the valid package name, so its kind is what is wrong with it, not its name.
  const std::string pipe = (folder / kPackageName).string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), pipe, folder.string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(thrown_message([&] { updater.upload_firmware(path + "#force", kCurrentVersion); }),
              "invalid file: " + path);
  }
  EXPECT_TRUE(device.requests.empty());
}

// The system would open the file named up to the NUL: a package the name tests never saw, or
// one a "#force" after the NUL let past them. Refused before the device is asked anything.
TEST_F(UpdaterTest, APathWithANulByteIsRefusedBeforeTheDeviceIsAsked) {
  const std::string evil = write_file("evil", package_of_300_bytes());
  // The lengths 2 and 7 are given because a string built from the literal alone would stop at the
  // NUL. The first path ends in a valid package name and the second in the marker, while the file
  // that would be opened is evil in both.
  for (const std::string& path : {evil + std::string("\0/", 2) + std::string(kPackageName),
                                   evil + std::string("\0#force", 7)}) {
    SCOPED_TRACE(path);
    // Builds the printable form: the NUL at position evil.size() is skipped and a backslash and a
    // zero stand in its place.
    const std::string shown = path.substr(0, evil.size()) + "\\0" + path.substr(evil.size() + 1);
    // The version check is asked for, and would normally send a version request first. The empty
    // request list at the end shows that the path is tested even before that.
    EXPECT_EQ(thrown_message([&] { updater.update_firmware(path, false, false, true); }),
              "the path " + shown + " has a NUL byte");
    EXPECT_EQ(thrown_message([&] { updater.upload_firmware(path, kCurrentVersion); }),
              "the path " + shown + " has a NUL byte");
  }
  EXPECT_TRUE(device.requests.empty());
}

// Mutated headers through the whole upload path: a package is sent only when its valid word,
// data range, data CRC-32 and platform code are right, and each refusal names its reason.
TEST_F(UpdaterTest, FuzzedPackagesAreAcceptedOnlyWhenSound) {
  // A fixed seed gives the same numbers on each run, so a failing round can be run again.
  std::mt19937 random(0x5EED);
  const std::uint32_t platform_codes[] = {0x421, 0x469, 0x483};
  int accepted = 0;
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(400); round < rounds; ++round) {
    device = FakeDevice{};
    // Data size, platform and data offset vary before the mutation. The device fits code 0x483
    // alone; 0x421 and 0x469 give sound packages that must be refused for their target.
    std::vector<std::byte> package = make_update_package(counting_bytes(random() % 300), platform_codes[random() % 3],
                                                         bootlink::testing::kHeaderSize + random() % 40);
    bootlink::testing::mutate_package(package, random);
    const std::string path = write_file("fuzz.bin", package);
    bool uploaded = false;
    const Output output = captured([&] { uploaded = updater.upload_firmware(path + "#force", kCurrentVersion); });

    std::string reason;
    // The expected line comes from a separate judgement of the mutated bytes, not from the
    // updater. The platform code matters once the package is intact, because the updater reports a
    // damaged file before it looks at the target.
    switch (bootlink::testing::independent_integrity(package)) {
      case bootlink::package_integrity::invalid:
        reason = "failed: file is invalid";
        break;
      case bootlink::package_integrity::corrupted:
        reason = "failed: file is corrupted (crc mismatch)";
        break;
      case bootlink::package_integrity::intact: {
        const std::uint32_t code = bootlink::testing::get_u32(package, bootlink::testing::kPlatformCodeAt);
        if (code == 0x421) reason = "failed: update targets : f446, not current device \"vela_mc-2023.3.0-stm32h723\"";
        else if (code == 0x469) reason = "failed: update targets : g474, not current device \"vela_mc-2023.3.0-stm32h723\"";
        else if (code != 0x483) reason = "error: update targets " + std::to_string(code) + " platform, which is unknown";
        break;
      }
    }
    SCOPED_TRACE(round);
    if (reason.empty()) {
      ++accepted;
      ASSERT_TRUE(uploaded);
      ASSERT_EQ(device.update_area, package);
    } else {
      ASSERT_FALSE(uploaded);
      ASSERT_EQ(output.out, "checking update package...\n" + reason + "\n");
      ASSERT_FALSE(device.erase_requested());
    }
  }
  // Guards the test itself: were nearly all packages refused, or nearly all accepted, one of the
  // branches would hardly be tried. One platform in three fits the device, so of 400 rounds about
  // 133 start out acceptable, before the mutation spoils some.
  EXPECT_GT(accepted, 20);
  EXPECT_LT(accepted, 300);
}

// Mutated package file names and device version texts: the name and version tests refuse
// with a line or let the sound package through, and never fail otherwise.
TEST_F(UpdaterTest, FuzzedNamesAndDeviceVersionsAreJudgedWithoutFailing) {
  vela_test::FuzzRng rng(0x4E4D);
  const std::vector<std::byte> package = package_of_300_bytes();
  // Characters that matter to the tests, and a file name's forbidden ones made harmless.
  const auto mutated = [&rng](std::string_view text) {
    std::vector<std::byte> data = text_bytes(text);
    vela_test::mutate_bytes(data, rng, 3);
    std::string out;
    for (const std::byte b : data) {
      const char c = static_cast<char>(b);
      // About a third of the characters become one of the separators or letters that the name and
      // version tests look at, which hits their splitting far more often than random bytes would.
      out += rng.one_in(3) ? "-.|_3u"[rng.uniform(0, 5)] : c;
    }
    return out;
  };
  int uploaded_count = 0;
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(300); round < rounds; ++round) {
    device = FakeDevice{};
    std::string name = rng.one_in(4) ? std::string(kPackageName) : mutated(kPackageName);
    // A slash would point into another folder and a NUL would be refused before the name tests
    // run, so both become underscores. Empty names and the two dot names cannot be created as
    // files and are replaced below.
    for (char& c : name) {
      c = c == '/' || c == '\0' ? '_' : c;
    }
    if (name.empty() || name == "." || name == "..") {
      name = "x";
    }
    const std::string version = rng.one_in(4) ? std::string(kCurrentVersion) : mutated(kCurrentVersion);
    SCOPED_TRACE(::testing::Message() << "round " << round << " name " << name << " version " << version);
    const std::string path = write_file(name, package);
    bool uploaded = false;
    Output output;
    // captured passes on an exception from the upload, so this also proves that no mutated text
    // gets out of the parser as an error.
    ASSERT_NO_THROW(output = captured([&] { uploaded = updater.upload_firmware(path, version); }));
    // The folder lives as long as the test, so each round removes its file before the next one
    // makes another name.
    std::filesystem::remove(path);
    if (uploaded) {
      ++uploaded_count;
      ASSERT_NE(name.find(".update"), std::string::npos);
      ASSERT_TRUE(output.out.starts_with("checking update package...\n"));
      ASSERT_EQ(device.update_area, package);
    } else {
      ASSERT_FALSE(device.erase_requested());
      ASSERT_FALSE(output.out.empty());
    }
  }
  EXPECT_GT(uploaded_count, 10);
}

// The full course: ask the version, upload, ask for the install, pause, ask the version again.
// Going from 2023.3.0 to 2023.3.1 is what makes the install a success.
TEST_F(UpdaterTest, WholeUpdateWithVersionCheck) {
  const std::string path = write_file(kPackageName, package_of_300_bytes());
  bool updated = false;
  const Output output = captured([&] { updated = updater.update_firmware(path, true, false, true); });
  EXPECT_TRUE(updated);
  EXPECT_EQ(output.out, std::string(kUploadLines) +
                            "  ...successfully sent 300 bytes\n"
                            "requesting install...\n"
                            "  app version is now 2023.3.1\n"
                            "  ...install successful\n");
  ASSERT_GE(device.requests.size(), 3U);
  EXPECT_EQ(device.requests.front().payload, bytes({230}));
  EXPECT_EQ(device.requests.front().timeout, 200ms);
  // The last request is the version check, so the jump that starts the install is the one before
  // it.
  const auto& jump = device.requests[device.requests.size() - 2];
  EXPECT_EQ(jump.payload, bytes({1, 2}));
  EXPECT_EQ(jump.timeout, std::nullopt);
  EXPECT_EQ(device.requests.back().payload, bytes({230}));
  // The time-out is negative because a device that is still restarting is expected to be silent:
  // the updater gets an empty reply and can ask again. The first version request uses a positive
  // one, where silence is an error.
  EXPECT_EQ(device.requests.back().timeout, -1000ms);
  EXPECT_EQ(pauses, (std::vector<milliseconds>{1000ms}));
}

// The transfer succeeds and the device restarts, but it reports the version it had before. The
// updater takes that as a failed install, though each request went through.
TEST_F(UpdaterTest, UnchangedVersionFailsTheInstall) {
  device.version_after_reset = device.version;
  const std::string path = write_file(kPackageName, package_of_300_bytes());
  bool updated = true;
  const Output output = captured([&] { updated = updater.update_firmware(path, true, false, true); });
  EXPECT_FALSE(updated);
  EXPECT_THAT(output.out, ::testing::EndsWith("requesting install...\n  app version is now 2023.3.0\n  ...install failed\n"));
}

TEST_F(UpdaterTest, SilentDeviceAfterInstall) {
  // Seven unanswered version requests use up the attempts. With six, the last attempt is answered
  // and the install succeeds, which fixes the limit from both sides.
  device.silent_version_requests = 7;
  bool installed = true;
  const Output output = captured([&] { installed = updater.install_bundled_app(kCurrentVersion, kInstallCall); });
  EXPECT_FALSE(installed);
  EXPECT_EQ(output.out, "  no response when checking app version\n");
  EXPECT_EQ(device.requests.size(), 8U);  // the jump, then seven version requests

  device = FakeDevice{};
  device.silent_version_requests = 6;
  const Output last_try = captured([&] { installed = updater.install_bundled_app(kCurrentVersion, kInstallCall); });
  EXPECT_TRUE(installed);
  EXPECT_EQ(last_try.out, "  app version is now 2023.3.1\n");
}

// Version texts as the devices report them: identity and compiler, compilation time stamp,
// revision, then the device name and its unique id.
constexpr std::string_view kControllerVersion =
    "vela_mc-2023.3.0-h725-vela.v0.6_B_A1|GCC10.2.1-02|Mar  1 2023:12:00:00|4f2a9c1|actuator_2|"
    "0123456789ABCDEF01234567";
constexpr std::string_view kGatewayVersion =
    "vela_gateway-2023.3.0-g474-quelmarn|GCC10.2.1-02|Mar  1 2023:12:00:00|4f2a9c1|vela_gateway-"
    "0123456789ABCDEF01234567|0123456789ABCDEF01234567";

// The text with its first `from` replaced by `to`.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const std::size_t at = out.find(from);
  // A search text that does not occur would leave the version unchanged and the case would test
  // nothing, so it is reported. The check below also keeps replace from being called with npos,
  // which would throw.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// Only the firmware's own parts tell a new firmware: a device restarted on the same one may
// come back with another unique id or name.
TEST_F(UpdaterTest, InstallIsJudgedByTheFirmwarePartsOfTheVersion) {
  // What counts is identity with number and hardware, compiler, time stamp and revision. Name and
  // id behind them are ignored, even a name like a|b that adds a bar. The gateway's id stands in
  // its name as well, so both places change. The printed number comes from the new text and may be
  // unchanged although the install counts as successful.
  const struct {
    std::string before;
    std::string after;
    bool installed;
    std::string out;
  } cases[] = {
      {std::string(kControllerVersion), std::string(kControllerVersion), false, "2023.3.0"},
      {std::string(kControllerVersion), replaced(kControllerVersion, "|0123456789ABCDEF01234567", "|00AA11BB22CC33DD44EE55FF"),
       false, "2023.3.0"},
      {std::string(kControllerVersion), replaced(kControllerVersion, "actuator_2", "renamed"), false, "2023.3.0"},
      {std::string(kControllerVersion), replaced(kControllerVersion, "actuator_2", "a|b"), false, "2023.3.0"},
      {std::string(kGatewayVersion), replaced(kGatewayVersion, "-0123456789ABCDEF01234567|0123456789ABCDEF01234567",
                                              "-00AA11BB22CC33DD44EE55FF|00AA11BB22CC33DD44EE55FF"),
       false, "2023.3.0"},
      {std::string(kControllerVersion), replaced(kControllerVersion, "12:00:00", "12:00:01"), true, "2023.3.0"},
      {std::string(kControllerVersion), replaced(kControllerVersion, "4f2a9c1", "4f2a9c2"), true, "2023.3.0"},
      {std::string(kControllerVersion), replaced(kControllerVersion, "2023.3.0", "2023.3.1"), true, "2023.3.1"},
      {std::string(kControllerVersion), replaced(kControllerVersion, "GCC10.2.1", "GCC12.2.0"), true, "2023.3.0"},
      {std::string(kGatewayVersion), replaced(kGatewayVersion, "12:00:00", "12:00:01"), true, "2023.3.0"},
      // Texts without a name and id are compared whole.
      {std::string(kCurrentVersion), std::string(kCurrentVersion) + "|4f2a9c1", true, "2023.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    device = FakeDevice{};
    device.version = c.before;
    device.version_after_reset = c.after;
    bool installed = !c.installed;
    const Output output = captured([&] { installed = updater.install_bundled_app(c.before, kInstallCall); });
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(output.out, "  app version is now " + c.out + "\n");
  }
}

// A simulated controller has no bootloader: restarted, it keeps its firmware and gets a new
// unique id, which must not pass for a successful install.
TEST_F(UpdaterTest, RestartWithANewUniqueIdFailsTheInstall) {
  // The hardware is changed to stm32h723 so that the package name fits; otherwise the upload would
  // be refused and the install never reached.
  device.version = replaced(kControllerVersion, "h725-vela.v0.6_B_A1", "stm32h723");
  device.version_after_reset = replaced(device.version, "|0123456789ABCDEF01234567", "|00AA11BB22CC33DD44EE55FF");
  const std::string path = write_file(kPackageName, package_of_300_bytes());
  bool updated = true;
  const Output output = captured([&] { updated = updater.update_firmware(path, true, false, true); });
  EXPECT_FALSE(updated);
  EXPECT_THAT(output.out, ::testing::EndsWith("requesting install...\n  app version is now 2023.3.0\n  ...install failed\n"));
}

TEST_F(UpdaterTest, MalformedVersionAfterInstallRaisesTheParserError) {
  device.version_after_reset = "garbage|GCC10.2.1-02|Mar  1 2023:12:00:00|4f2a9c1|actuator_2|0123456789ABCDEF01234567";
  std::string message;
  // The inner call catches the exception, so captured ends normally. After an install the parser's
  // error is raised to the caller, whereas during an upload it is printed.
  captured([&] { message = thrown_message([&] { updater.install_bundled_app(kControllerVersion, kInstallCall); }); });
  EXPECT_EQ(message, "bad version format: garbage");
}

TEST_F(UpdaterTest, UploadFailureEndsTheUpdate) {
  // Result 1 makes the erase fail, so the upload returns false and the update stops there although
  // both installs were asked for.
  device.erase_reply = bytes({2, 1, 0, 0, 0});
  const std::string path = write_file(kPackageName, package_of_300_bytes());
  bool updated = true;
  const Output output = captured([&] { updated = updater.update_firmware(path, true, true, true); });
  EXPECT_FALSE(updated);
  EXPECT_THAT(output.out, ::testing::EndsWith("erasing old update package...\nfailed: (error code 1)\n"));
  // The two requests are the first version request and the erase: no chunk and no install follows.
  EXPECT_EQ(device.requests.size(), 2U);
}

TEST_F(UpdaterTest, BootloaderInstalls) {
  // The bootloader alone answers {4, 0} within 5 seconds, and success needs a second byte of 0; a
  // reply of one byte is a failure. The combined {4, 1} uses a negative time-out, since the device
  // restarts without a reply, and that silence counts as success unless the version check says
  // otherwise.
  const struct {
    bool install_app;
    std::optional<std::vector<std::byte>> reply;
    bool check_version;
    std::vector<std::byte> request;
    milliseconds timeout;
    bool installed;
    std::string out;
  } cases[] = {
      {false, bytes({4, 0}), false, bytes({4, 0}), 5000ms, true, "bootloader install...\n  ...install successful\n"},
      {false, bytes({4, 1}), false, bytes({4, 0}), 5000ms, false, "bootloader install...\n  ...install failed\n"},
      {false, bytes({4}), false, bytes({4, 0}), 5000ms, false, "bootloader install...\n  ...install failed\n"},
      {true, std::nullopt, false, bytes({4, 1}), -5000ms, true,
       "combined bootloader + app install...\n  ...install successful\n"},
      {true, std::nullopt, true, bytes({4, 1}), -5000ms, true,
       "combined bootloader + app install...\n  app version is now 2023.3.1\n  ...install successful\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    device = FakeDevice{};
    device.install_reply = c.reply;
    bool installed = !c.installed;
    const Output output = captured([&] { installed = updater.update_firmware("", c.install_app, true, c.check_version); });
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(output.out, c.out);
    // With the version check on, version requests surround the install, so it is looked up by its
    // id instead of by position.
    const auto install = std::find_if(device.requests.begin(), device.requests.end(),
                                      [](const auto& r) { return r.payload[0] == std::byte{4}; });
    ASSERT_NE(install, device.requests.end());
    EXPECT_EQ(install->payload, c.request);
    EXPECT_EQ(install->timeout, c.timeout);
  }
}

TEST_F(UpdaterTest, SilentNonCombinedInstallRaisesTheTimeOut) {
  // The request for the bootloader alone waits with a positive time-out and the updater does not
  // catch it, so silence here reaches the caller as an exception.
  device.install_reply = std::nullopt;
  EXPECT_THROW(captured([&] { updater.update_firmware("", false, true, false); }), TimeoutException);
}

// With an empty path and no install, the update does nothing and succeeds. The version request
// still goes out when the check is wanted, because the old version is read before it is known
// whether anything will change.
TEST_F(UpdaterTest, NothingAskedSendsNothingButTheVersionRequest) {
  EXPECT_TRUE(updater.update_firmware("", false, false, false));
  EXPECT_TRUE(device.requests.empty());

  EXPECT_TRUE(updater.update_firmware("", false, false, true));
  ASSERT_EQ(device.requests.size(), 1U);
  EXPECT_EQ(device.requests[0].payload, bytes({230}));
  EXPECT_EQ(device.requests[0].timeout, 200ms);
}

TEST_F(UpdaterTest, SilentDeviceRaisesFromTheFirstVersionRequest) {
  // One missed answer is enough: the first version request is not repeated, and the exception
  // leaves before the package is sent.
  device.silent_version_requests = 1;
  const std::string path = write_file(kPackageName, package_of_300_bytes());
  EXPECT_THROW(updater.update_firmware(path, true, false, true), TimeoutException);
  EXPECT_EQ(device.requests.size(), 1U);
}

TEST_F(UpdaterTest, SimpleRequests) {
  updater.jump_to_bootloader(bootlink::BootKey::system_bootloader);
  device.version_after_reset = device.version;
  updater.jump_to_bootloader(bootlink::BootKey::update_app);
  updater.reboot();
  ASSERT_EQ(device.requests.size(), 3U);
  EXPECT_EQ(device.requests[0].payload, bytes({1, 1}));
  EXPECT_EQ(device.requests[1].payload, bytes({1, 2}));
  EXPECT_EQ(device.requests[2].payload, bytes({239}));
  // None of these waits for a reply, so each is recorded without a time-out.
  for (const auto& r : device.requests) EXPECT_EQ(r.timeout, std::nullopt);
}

// The requests after which the device may restart go through the owner's restart, which sends
// them and learns whether the device restarts: the owner takes the device's clients to where it
// comes back. Each names the call that asks it again.
TEST_F(UpdaterTest, RestartingRequestsGoThroughTheOwnersRestart) {
  using bootlink::BootKey;
  // The flag tells the owner whether to expect the device to go away: run_app goes through the
  // restart with false, while the bootloader install does not go through it at all and leaves the
  // list empty. The calls are spelled with the arguments that were passed, so that asking again
  // means the same thing.
  const struct {
    const char* name;
    std::function<void(VelaAppUpdater&)> call;
    std::vector<bool> restarts;
    std::vector<std::byte> last_request;
    std::vector<std::string> calls;
  } cases[] = {
      {"reboot", [](VelaAppUpdater& u) { u.reboot(); }, {true}, bytes({239}), {"reboot()"}},
      {"system_bootloader", [](VelaAppUpdater& u) { u.jump_to_bootloader(BootKey::system_bootloader); }, {true},
       bytes({1, 1}), {"jump_to_bootloader(BootKey.system_bootloader)"}},
      {"reboot_in_dfu", [](VelaAppUpdater& u) { u.reboot_in_dfu(); }, {true}, bytes({1, 1}), {"reboot_in_dfu()"}},
      {"update_app", [](VelaAppUpdater& u) { u.jump_to_bootloader(BootKey::update_app); }, {true}, bytes({1, 2}),
       {"jump_to_bootloader(BootKey.update_app)"}},
      {"run_app", [](VelaAppUpdater& u) { u.jump_to_bootloader(BootKey::run_app); }, {false}, bytes({1, 3}),
       {"jump_to_bootloader(BootKey.run_app)"}},
      {"install", [](VelaAppUpdater& u) { EXPECT_TRUE(u.update_firmware("", true, false, false)); }, {true},
       bytes({1, 2}), {"update_firmware('', True, False, False)"}},
      {"combined install", [](VelaAppUpdater& u) { EXPECT_TRUE(u.update_firmware("", true, true, false)); }, {true},
       bytes({4, 1}), {"update_firmware('', True, True, False)"}},
      {"bootloader install", [](VelaAppUpdater& u) { EXPECT_TRUE(u.update_firmware("", false, true, false)); }, {},
       bytes({4, 0}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device = FakeDevice{};
    // Assigning a new device does not empty this list, and entries of the previous case would be
    // counted again.
    restarts.clear();
    captured([&] { c.call(updater); });
    std::vector<bool> restarted;
    std::vector<std::string> calls;
    for (const restart_t& restart : restarts) {
      EXPECT_EQ(restart.requests, 1U) << "the request goes inside the restart";
      restarted.push_back(restart.restarts);
      calls.push_back(restart.call);
    }
    EXPECT_EQ(restarted, c.restarts);
    EXPECT_EQ(calls, c.calls);
    ASSERT_FALSE(device.requests.empty());
    // The version check is off in the install cases, so the restarting request is the last one
    // sent.
    EXPECT_EQ(device.requests.back().payload, c.last_request);
  }
}

TEST_F(UpdaterTest, VersionIsTheReplyAfterItsFirstByte) {
  // The first byte is dropped without being compared with 230, as the reply starting with 0 shows.
  // An empty reply, which a silent device gives under a negative time-out, and a lone id both
  // yield an empty version.
  const struct {
    std::vector<std::byte> reply;
    std::string version;
  } cases[] = {{{}, ""}, {bytes({230}), ""}, {bytes({0, 'a', 'b'}), "ab"}};
  for (const auto& c : cases) {
    VelaAppUpdater fixed{[](std::span<const std::byte>) {},
                         [&c](std::span<const std::byte>, milliseconds) { return c.reply; },
                         [](std::span<const std::byte>, const VelaAppUpdater::reply_collector_fn&, milliseconds) {},
                         [](milliseconds) {}};
    EXPECT_EQ(fixed.pull_version(-10ms), c.version);
  }
}

// An empty function is refused when the updater is built, not when it is first called in the
// middle of an update. Pause and restart are left out here and are not part of that test.
TEST(VelaAppUpdater, NeedsItsThreeSendFunctions) {
  const auto send = [](std::span<const std::byte>) {};
  const auto wait = [](std::span<const std::byte>, std::chrono::milliseconds) { return std::vector<std::byte>{}; };
  const auto collect = [](std::span<const std::byte>, const VelaAppUpdater::reply_collector_fn&,
                          std::chrono::milliseconds) {};
  EXPECT_EQ(thrown_message([&] { VelaAppUpdater({}, wait, collect); }), "the updater needs its three send functions");
  EXPECT_EQ(thrown_message([&] { VelaAppUpdater(send, {}, collect); }), "the updater needs its three send functions");
  EXPECT_EQ(thrown_message([&] { VelaAppUpdater(send, wait, {}); }), "the updater needs its three send functions");
}

}  // namespace
}  // namespace vela

// Packet payload helpers: make_buffer and append_to_buffer, member masks from bytes, and the
// bounded reader and writer that refuse to pass the end of their buffer.
#include "app_utils/buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <string_view>
#include <vector>

#include "app_utils/serial_buffer.h"
#include "app_utils/serial_mask.h"
#include "reflexio_test_records.h"
#include "test_support/bytes.h"
#include "test_support/thrown_message.h"

namespace reflexio_test {
namespace {

using vela_test::bytes;
using vela_test::thrown_message;
using Bytes = std::vector<std::byte>;

// Pins the byte layout of payloads and the behaviour at the end of a buffer. Values are laid one
// after another without padding, numbers low byte first, and the expected bytes are spelled out as
// literals. The reading and writing tests first use up part of a buffer and then ask for more than
// is left, so that they can check both the error text and that position, data and target stay as
// they were.
TEST(MakeBuffer, ValuesInArgumentOrder) {
  EXPECT_EQ(app_utils::serial::make_buffer(Wide_wrapper_t::Three), bytes({3}));

  assembly_t record;
  record.z = 9;
  // The enum takes one byte and the record follows member by member: 1 and 2 are its defaults, 9
  // was set above.
  EXPECT_EQ(app_utils::serial::make_buffer(Narrow_wrapper_t::High, record), bytes({1, 1, 2, 9}));

  const std::array<char, 2> text{'o', 'k'};
  // -2 is 0xFFFE and goes out as FE FF; 1.0f is 0x3F800000 and goes out as 00 00 80 3F. The
  // voltage is written as its bare float, and the characters carry no length or terminator.
  EXPECT_EQ(app_utils::serial::make_buffer(true, std::uint8_t{7}, std::int16_t{-2}, 1.0f,
                                           units::voltage::volt_t(2.0f), std::span(text)),
            bytes({1, 7, 0xFE, 0xFF, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 'o', 'k'}));
}

// An empty vector's span has no data pointer at all; it adds nothing (a command without
// arguments, an empty text).
TEST(MakeBuffer, EmptySpansAddNothing) {
  const std::vector<std::byte> none;
  EXPECT_EQ(app_utils::serial::make_buffer(Wide_wrapper_t::Three, std::span(none)), bytes({3}));
  EXPECT_EQ(app_utils::serial::make_buffer(std::span(none)), Bytes{});
}

TEST(MakeBuffer, ViewsCarryTheirMaskBlock) {
  assembly_t record;
  const reflexio::reflexio_view<const assembly_t> whole{{}, &record};
  // A view of the whole record writes 0x00 ahead of all three member bytes.
  EXPECT_EQ(app_utils::serial::make_buffer(Wide_wrapper_t::One, false, whole), bytes({1, 0, 0x00, 1, 2, 3}));
  const reflexio::reflexio_fat_view<assembly_t> partial(assembly_t::make_vars_mask(&assembly_t::hw));
  // A partial view writes 0x01 and the mask byte 0x02 instead, then only the selected bytes 1 and
  // 2; the record's last byte, 3, is left out.
  EXPECT_EQ(app_utils::serial::make_buffer(Wide_wrapper_t::One, partial), bytes({1, 0x01, 0x02, 1, 2}));
}

TEST(AppendToBuffer, BytesOrCharacters) {
  Bytes buffer = bytes({21});
  constexpr std::string_view command = "help";
  app_utils::serial::append_to_buffer(buffer, std::span(command.data(), command.size()));
  const Bytes tail = bytes({0, 1});
  app_utils::serial::append_to_buffer(buffer, std::span(tail));
  EXPECT_EQ(buffer, bytes({21, 'h', 'e', 'l', 'p', 0, 1}));
}

TEST(MaskFromBytes, UsesAtMostCeilNOverEightBytes) {
  std::bitset<129> mask;
  // A bit left from earlier use, beyond the single byte read below, must be cleared: 0x81 gives
  // bits 0 and 7 and a count of 2.
  mask.set(100);
  const Bytes one = bytes({0x81});
  EXPECT_EQ(app_utils::serial::from_bytes(one.data(), one.size(), mask), 1u);
  EXPECT_EQ(mask.count(), 2u);
  EXPECT_TRUE(mask[0] && mask[7]);

  Bytes twenty(20, std::byte{0xFF});
  // 129 bits need 17 bytes, so the last 3 of the 20 are not consumed.
  EXPECT_EQ(app_utils::serial::from_bytes(twenty.data(), twenty.size(), mask), 17u);
  EXPECT_TRUE(mask.all());

  std::bitset<22> feed;
  const Bytes three = bytes({0x00, 0x00, 0xFF});
  EXPECT_EQ(app_utils::serial::from_bytes(three.data(), three.size(), feed), 3u);
  EXPECT_EQ(feed.to_ulong(), 0x3F0000u);  // bits 22 and 23 of the last byte are no members

  std::array<std::byte, 3> written{};
  // Writing the mask back gives 0x3F where 0xFF was read, because the two surplus bits were
  // dropped on reading.
  EXPECT_EQ(app_utils::serial::mask_to_bytes(feed, written), 3u);
  EXPECT_EQ(Bytes(written.begin(), written.end()), bytes({0x00, 0x00, 0x3F}));
}

TEST(BufferReader, ReadsInOrderAndRefusesToPassTheEnd) {
  const Bytes payload = bytes({7, 0x34, 0x12, 0x00, 0x00, 0x80, 0x3F});
  vela::buffer::BufferReader reader(payload);
  EXPECT_EQ(reader.read<std::uint8_t>(), 7);
  EXPECT_EQ(reader.read<std::uint16_t>(), 0x1234);
  EXPECT_EQ(reader.remaining(), 4u);
  // A double needs 8 bytes and only 4 are left.
  EXPECT_EQ(thrown_message([&] { reader.read<double>(); }), "exceeding buffer capacity");
  EXPECT_EQ(reader.index(), 3u);  // unchanged by the failed read
  EXPECT_EQ(reader.read<units::dutycycle_dim::dutycycle_t>().value(), 1.0f);
  EXPECT_EQ(thrown_message([&] { reader.increment_index(1); }), "exceeding buffer capacity");
  // At the very end a step of zero is still allowed, while a step of one was refused.
  reader.increment_index(0);
  EXPECT_TRUE(reader.rest().empty());

  vela::buffer::BufferReader huge(payload.data(), payload.size());
  // -1 becomes the largest std::size_t, a count that the bounds check has to refuse like any
  // other.
  EXPECT_EQ(thrown_message([&] { huge.increment_index(static_cast<std::size_t>(-1)); }), "exceeding buffer capacity");
}

TEST(BufferWriter, ChecksEveryWriteBeforeWriting) {
  std::array<std::byte, 5> storage{};
  vela::buffer::BufferWriter writer(storage);
  writer.write(std::uint8_t{230});
  writer.write(std::int16_t{-1});
  EXPECT_EQ(writer.size(), 3u);
  // Three of the five bytes are used, so a four-byte float does not fit.
  EXPECT_EQ(thrown_message([&] { writer.write(1.0f); }), "exceeding buffer capacity");
  EXPECT_EQ(storage[3], std::byte{0});  // nothing of the refused value was written
  // The refused float did not move the position, so exactly two more bytes fit.
  writer.write_bytes(bytes({1, 2}));
  EXPECT_EQ(writer.size(), 5u);
  EXPECT_EQ(Bytes(writer.written().begin(), writer.written().end()), bytes({230, 0xFF, 0xFF, 1, 2}));
  EXPECT_EQ(thrown_message([&] { writer.write_bytes(bytes({3})); }), "exceeding buffer capacity");
}

TEST(BufferConsume, TakesOneValueFromTheFront) {
  const Bytes payload = bytes({0x00, 0x00, 0x20, 0x41, 0x01, 0x02, 0x03});
  std::span<const std::byte> rest(payload);
  units::voltage::volt_t volts;
  vela::buffer::consume(rest, volts);
  // 00 00 20 41 is 0x41200000 read low byte first, which is 10.0f.
  EXPECT_EQ(volts.value(), 10.0f);
  EXPECT_EQ(rest.size(), 3u);
  // Three bytes cannot hold another float; the refusal changes neither the span nor the value read
  // before.
  EXPECT_EQ(thrown_message([&] { vela::buffer::consume(rest, volts); }), "exceeding buffer capacity");
  EXPECT_EQ(rest.size(), 3u);
  EXPECT_EQ(volts.value(), 10.0f);
}

TEST(BufferWrite, ThreeOneByteValues) {
  std::array<std::byte, 4> out{};
  // The result is the number of bytes written, so the fourth byte of the array keeps its zero.
  EXPECT_EQ(vela::buffer::write(std::span(out), std::uint8_t{20}, Wide_wrapper_t::Two, static_cast<narrow_t>(-1)),
            3u);
  EXPECT_EQ(Bytes(out.begin(), out.end()), bytes({20, 2, 0xFF, 0}));
  // These literals are ints of four bytes each, not single bytes, so even the first exceeds the
  // two-byte span.
  EXPECT_EQ(thrown_message([&] { vela::buffer::write(std::span(out).first(2), 1, 2, 3); }),
            "exceeding buffer capacity");
}

}  // namespace
}  // namespace reflexio_test

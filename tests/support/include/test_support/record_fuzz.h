// Fuzz checks that hold for every described record: its byte form and member mask read from
// random and mutated bytes, and its YAML document read from random and mutated text. Each check
// runs a fixed-seed loop (fuzz_rounds) and asserts what a reader of outside input must keep:
// no stray access (every input sits in its own exactly sized heap block), refusals only with
// the library's errors and a message, and decoded results that write back to what was read.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "app_utils/exception.h"
#include "app_utils/reflexio.h"
#include "app_utils/reflexio_view.h"
#include "app_utils/reflexio_yaml.h"
#include "app_utils/yaml_utils.h"
#include "test_support/fuzz.h"

namespace vela_test {

// A copy of bytes in a heap block of exactly their size, so that reading past them is seen by
// the address sanitizer.
class ExactBlock {
 public:
  explicit ExactBlock(std::span<const std::byte> bytes) : size_(bytes.size()), data_(new std::byte[size_]) {
    if (size_ > 0) {
      std::memcpy(data_.get(), bytes.data(), size_);
    }
  }
  std::span<const std::byte> span() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<std::byte[]> data_;
};

// Records compared as their bytes in memory (padding included: both sides start as copies of
// one record and the readers write members only).
template <class R>
bool same_memory(const R& a, const R& b) {
  return std::memcmp(&a, &b, sizeof(R)) == 0;
}

template <reflexio::described_record R>
std::vector<std::byte> record_bytes(const R& record, const reflexio::mask_t<R>& mask = {}) {
  std::vector<std::byte> out(reflexio::serial_size<R>(mask));
  EXPECT_EQ(reflexio::to_bytes(record, out, mask), out.size());
  return out;
}

// A mask leaving out no member half of the time, else each member with a random chance.
template <reflexio::described_record R>
reflexio::mask_t<R> random_mask(FuzzRng& rng) {
  reflexio::mask_t<R> mask;
  if (rng.one_in(2)) {
    return mask;
  }
  const std::size_t per_mille = rng.uniform(0, 1000);
  for (std::size_t i = 0; i < R::member_count; ++i) {
    mask[i] = rng.uniform(1, 1000) <= per_mille;
  }
  return mask;
}

// A record whose every member comes from random bytes (NaNs, infinities, enum values outside
// the enumerators, characters of any value included).
template <reflexio::described_record R>
R random_record(FuzzRng& rng) {
  R record{};
  const std::vector<std::byte> bytes = rng.bytes(reflexio::serial_size_v<R>);
  reflexio::from_bytes(std::span<const std::byte>(bytes), record);
  return record;
}

// The record with its members that hold an enum value outside the enumerators (nested records
// holding one, whole) set to their defaults: such values print as "<INVALID ENUM VALUE>", a
// text no reader takes back.
template <reflexio::described_record R>
R with_valid_enums(R record) {
  for (const reflexio::member_descriptor_t* member : R::s_member_var_register) {
    if (member->value_as_string(&record).find("<INVALID ENUM VALUE>") != std::string::npos) {
      member->set_to_default(&record);
    }
  }
  return record;
}

// An error a reader of outside input may raise: the library's own, with a message. Anything
// else (std::bad_alloc, a standard error leaking out of a parser) fails the test.
inline void expect_library_error(const std::exception_ptr& error, const std::string& input_text) {
  try {
    std::rethrow_exception(error);
  } catch (const app_utils::Exception& e) {
    EXPECT_NE(std::string(app_utils::stripTrace(e.what())), "") << "an error without a message for\n" << input_text;
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << "std::bad_alloc for\n" << input_text;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a library error: " << e.what() << "\nfor\n" << input_text;
  }
}

inline std::string hex_text(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::byte b : bytes) {
    text += kDigits[std::to_integer<unsigned>(b) >> 4];
    text += kDigits[std::to_integer<unsigned>(b) & 15];
    text += ' ';
  }
  return text;
}

// The byte reader of R with a random mask on random bytes and on mutated byte forms. Input at
// least as long as the included members is read whole, and writing the record back gives the
// bytes read (a bool's non-zero byte comes back as 1), which read again give the same record;
// shorter input raises a DeserializationException.
template <reflexio::described_record R>
void fuzz_byte_form(std::uint64_t seed, std::size_t base_rounds) {
  FuzzRng rng(seed);
  const R base = random_record<R>(rng);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (std::size_t round = 0, rounds = fuzz_rounds(base_rounds); round < rounds; ++round) {
    const auto mask = random_mask<R>(rng);
    const std::size_t wanted = reflexio::serial_size<R>(mask);
    std::vector<std::byte> input;
    if (rng.one_in(2)) {
      input = rng.bytes(rng.uniform(0, wanted + 8));
    } else {
      input = record_bytes(random_record<R>(rng), mask);
      mutate_bytes(input, rng);
    }
    const ExactBlock block(input);
    R record;
    std::memcpy(&record, &base, sizeof(R));
    const auto where = [&] { return "round " + std::to_string(round) + " mask " + mask.to_string() + " input " + hex_text(input); };
    std::size_t consumed = 0;
    try {
      consumed = reflexio::from_bytes(block.span(), record, mask);
    } catch (const reflexio::DeserializationException& error) {
      ++refused;
      ASSERT_LT(input.size(), wanted) << where();
      ASSERT_NE(std::string(app_utils::stripTrace(error.what())), "") << where();
      continue;
    }
    ++accepted;
    ASSERT_GE(input.size(), wanted) << where();
    ASSERT_EQ(consumed, wanted) << where();
    const std::vector<std::byte> written = record_bytes(record, mask);
    ASSERT_EQ(written.size(), consumed) << where();
    for (std::size_t i = 0; i < consumed; ++i) {
      const bool canonical_bool = input[i] != std::byte{0} && written[i] == std::byte{1};
      ASSERT_TRUE(written[i] == input[i] || canonical_bool) << "byte " << i << " of " << where();
    }
    R again;
    std::memcpy(&again, &base, sizeof(R));
    ASSERT_EQ(reflexio::from_bytes(std::span<const std::byte>(written), again, mask), consumed) << where();
    ASSERT_TRUE(same_memory(again, record)) << where();
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

// The mask block and members of a record view, as packets carry them. A refused block leaves
// the view's mask and record as they were; an accepted one writes back to a block that reads
// to the same mask and record.
template <reflexio::described_record R>
void fuzz_view_bytes(std::uint64_t seed, std::size_t base_rounds) {
  using view_t = reflexio::reflexio_view<R>;
  FuzzRng rng(seed);
  const R base = random_record<R>(rng);
  std::size_t accepted = 0;
  for (std::size_t round = 0, rounds = fuzz_rounds(base_rounds); round < rounds; ++round) {
    std::vector<std::byte> input;
    if (rng.one_in(3)) {
      input = rng.bytes(rng.uniform(0, reflexio::serial_size_v<R> + view_t::mask_bytes + 4));
      if (!input.empty() && rng.one_in(2)) {
        input[0] = static_cast<std::byte>(rng.uniform(0, view_t::mask_bytes + 2));  // plausible counts
      }
    } else {
      R source = random_record<R>(rng);
      const view_t written_view{random_mask<R>(rng), &source};
      input.resize(reflexio::serial_size(written_view));
      reflexio::to_bytes(written_view, std::span<std::byte>(input));
      if (!rng.one_in(4)) {
        mutate_bytes(input, rng, 2);
      }
    }
    const ExactBlock block(input);
    R record;
    std::memcpy(&record, &base, sizeof(R));
    const typename view_t::mask_type initial_mask(rng.next());
    view_t view{initial_mask, &record};
    const auto where = [&] { return "round " + std::to_string(round) + " input " + hex_text(input); };
    std::size_t consumed = 0;
    try {
      consumed = reflexio::from_bytes(block.span(), view);
    } catch (const app_utils::Exception& error) {
      ASSERT_NE(std::string(app_utils::stripTrace(error.what())), "") << where();
      if (dynamic_cast<const reflexio::DeserializationException*>(&error) == nullptr) {
        // The mask block itself was refused: nothing changed.
        ASSERT_EQ(view.mask, initial_mask) << where();
        ASSERT_TRUE(same_memory(record, base)) << where();
      }
      continue;
    }
    ++accepted;
    // A block may hold fewer mask bytes than the mask has (the rest read as clear bits).
    ASSERT_LE(consumed, input.size()) << where();
    ASSERT_EQ(consumed, 1 + std::to_integer<std::size_t>(input[0]) + reflexio::serial_size<R>(view.mask)) << where();
    std::vector<std::byte> written(reflexio::serial_size(view));
    reflexio::to_bytes(view, std::span<std::byte>(written));
    R again;
    std::memcpy(&again, &base, sizeof(R));
    view_t read_back{{}, &again};
    ASSERT_EQ(reflexio::from_bytes(std::span<const std::byte>(written), read_back), written.size()) << where();
    ASSERT_EQ(read_back.mask, view.mask) << where();
    ASSERT_TRUE(same_memory(again, record)) << where();
  }
  EXPECT_GT(accepted, 0u);
}

// R's YAML document read back from its own text: the record it gives writes the same text.
template <reflexio::described_record R>
void expect_yaml_round_trip(const R& record, const std::string& context) {
  const std::string text = reflexio::to_yaml_string(record);
  R loaded{};
  std::istringstream in(text);
  try {
    reflexio::from_yaml(loaded, in);
  } catch (const std::exception& error) {
    ADD_FAILURE() << context << ": its own document is refused:\n" << text << "\n" << error.what();
    return;
  }
  EXPECT_EQ(reflexio::to_yaml_string(loaded), text) << context;
}

// The YAML reader of R on the documents of random records, and on mutated ones (truncated
// lines, huge numbers, bad enums and units, deep nesting, noise). A document is refused only
// with a library error and a message; one that is read gives a record whose own document reads
// back to it.
template <reflexio::described_record R>
void fuzz_yaml(std::uint64_t seed, std::size_t base_rounds) {
  FuzzRng rng(seed);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (std::size_t round = 0, rounds = fuzz_rounds(base_rounds); round < rounds; ++round) {
    const R source = rng.one_in(4) ? R{} : with_valid_enums(random_record<R>(rng));
    const std::string document = reflexio::to_yaml_string(source);
    if (round % 8 == 0) {
      expect_yaml_round_trip(source, "round " + std::to_string(round));
    }
    std::vector<std::string> lines = split_lines(document);
    if (rng.one_in(4)) {
      // Only some of the lines, as a hand-written file would hold.
      const std::size_t from = rng.uniform(0, lines.size());
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
    }
    mutate_yaml_lines(lines, rng);
    const std::string text = join_lines(lines, !rng.one_in(4));
    R record = rng.one_in(2) ? R{} : source;
    std::istringstream in(text);
    try {
      reflexio::from_yaml(record, in, rng.one_in(4) ? random_mask<R>(rng) : reflexio::mask_t<R>{});
    } catch (...) {
      ++refused;
      expect_library_error(std::current_exception(), text);
      ASSERT_EQ(yaml_utils::_indent_depth, -1);
      if (::testing::Test::HasFailure()) {
        return;
      }
      continue;
    }
    ++accepted;
    ASSERT_EQ(yaml_utils::_indent_depth, -1);
    expect_yaml_round_trip(record, "the record read from\n" + text);
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace vela_test

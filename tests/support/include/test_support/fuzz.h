// Shared pieces of the fuzz tests: the round count (short in the default run, longer on demand),
// a seeded random source and mutations of bytes and of text lines.
//
// VELA_FUZZ_SCALE=N multiplies every fuzz test's round count by N (a positive integer; the
// default run uses 1). Seeds stay fixed, so a longer run extends the default one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vela_test {

// The factor of VELA_FUZZ_SCALE; 1 when unset. A value that is no positive integer fails the
// test that asks, rather than silently running the short count.
inline std::size_t fuzz_scale() {
  const char* text = std::getenv("VELA_FUZZ_SCALE");
  if (text == nullptr || *text == '\0') {
    return 1;
  }
  const std::string_view view(text);
  std::size_t scale = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), scale);
  if (error != std::errc{} || end != view.data() + view.size() || scale == 0) {
    ADD_FAILURE() << "VELA_FUZZ_SCALE must be a positive integer, not \"" << view << '"';
    return 1;
  }
  return scale;
}

// The rounds of a fuzz loop whose default run does `base` rounds.
inline std::size_t fuzz_rounds(std::size_t base) { return base * fuzz_scale(); }

// A seeded random source with the draws the fuzz tests need.
class FuzzRng {
 public:
  explicit FuzzRng(std::uint64_t seed) : engine_(seed) {}

  std::uint64_t next() { return engine_(); }
  // Uniform in [lo, hi].
  std::size_t uniform(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(engine_);
  }
  // True once in `n` draws on average.
  bool one_in(std::size_t n) { return uniform(1, n) == 1; }
  std::byte byte() { return static_cast<std::byte>(engine_()); }
  std::vector<std::byte> bytes(std::size_t n) {
    std::vector<std::byte> out(n);
    for (auto& b : out) {
      b = byte();
    }
    return out;
  }
  template <class T>
  const T& pick(std::span<const T> choices) {
    return choices[uniform(0, choices.size() - 1)];
  }
  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

// One to `most` random edits of data: a flipped bit, a byte set, a byte inserted or removed,
// a run doubled, or the tail cut. An empty input may grow.
inline void mutate_bytes(std::vector<std::byte>& data, FuzzRng& rng, std::size_t most = 4) {
  const std::size_t edits = rng.uniform(1, most);
  for (std::size_t e = 0; e < edits; ++e) {
    if (data.empty()) {
      data.push_back(rng.byte());
      continue;
    }
    const std::size_t at = rng.uniform(0, data.size() - 1);
    switch (rng.uniform(0, 5)) {
      case 0:
        data[at] ^= static_cast<std::byte>(1u << rng.uniform(0, 7));
        break;
      case 1:
        data[at] = rng.byte();
        break;
      case 2:
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), rng.byte());
        break;
      case 3:
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4: {
        const std::size_t length = rng.uniform(1, std::min<std::size_t>(16, data.size() - at));
        const std::vector<std::byte> run(data.begin() + static_cast<std::ptrdiff_t>(at),
                                         data.begin() + static_cast<std::ptrdiff_t>(at + length));
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
      default:
        data.resize(at);
        break;
    }
  }
}

// A packet of 1 to max_size random bytes.
inline std::vector<std::byte> random_packet(std::mt19937& random, std::size_t max_size) {
  std::vector<std::byte> packet(1 + random() % max_size);
  for (std::byte& b : packet) b = static_cast<std::byte>(random());
  return packet;
}

// One of the seeds (none empty) with a byte changed, its tail cut or a byte added.
inline std::vector<std::byte> mutated_packet(std::mt19937& random, std::span<const std::vector<std::byte>> seeds) {
  std::vector<std::byte> packet = seeds[random() % seeds.size()];
  switch (random() % 3) {
    case 0: packet[random() % packet.size()] = static_cast<std::byte>(random()); break;
    case 1: packet.resize(1 + random() % packet.size()); break;
    default: packet.push_back(static_cast<std::byte>(random())); break;
  }
  return packet;
}

// Splits text into its lines (without their line ends); a last line without one is kept.
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// Values a YAML line of a record might wrongly hold: huge and odd numbers, bad units and enum
// names, stray syntax.
inline constexpr std::string_view kHostileValues[] = {
    "99999999999999999999999999999999", "-99999999999999999999", "1e400", "-1e400", "1e-400", "nan", "-nan",
    "inf", "-inf", "0x1F", "1.5.5", "--3", "+", "-", "", " ", "12 parsecs", "12 V V", "3 Hz", "1 kg", "NoSuchEnum",
    "0.0.0", "[1, 2", "[]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33]",
    "[999, -999]", "{a: 1}", "\"quoted\"", "'x'", "true", "false", "yes", "~", "null", "#", "# only a comment",
    "\t1", "1\t", "4294967296", "-2147483649", "65536", "-32769", "256", "-1", "2", "1e38", "3.4028236e38",
    "0.1 rad/s", "1 deg", "1 A", "1 ohm", "\xff\xfe", "\x01", "...", "---", ": :", "a: b: c"};

// One to `most` random edits of the lines of a YAML document: a line cut short, dropped,
// doubled, re-indented, its value replaced by a hostile one, a random byte put in, lines of
// deep nesting or of random characters added.
inline void mutate_yaml_lines(std::vector<std::string>& lines, FuzzRng& rng, std::size_t most = 3) {
  const std::size_t edits = rng.uniform(1, most);
  for (std::size_t e = 0; e < edits; ++e) {
    if (lines.empty()) {
      lines.emplace_back("x:");
    }
    const std::size_t at = rng.uniform(0, lines.size() - 1);
    std::string& line = lines[at];
    switch (rng.uniform(0, 8)) {
      case 0:  // a truncated line
        line.resize(rng.uniform(0, line.size()));
        break;
      case 1:
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
        break;
      case 3: {  // indentation moved by one or two blanks either way
        const std::size_t blanks = rng.uniform(1, 4);
        if (rng.one_in(2)) {
          line.insert(0, blanks, ' ');
        } else {
          line.erase(0, std::min(blanks, line.find_first_not_of(' ') == std::string::npos
                                             ? line.size()
                                             : line.find_first_not_of(' ')));
        }
        break;
      }
      case 4:
      case 5: {  // a hostile value
        const std::size_t colon = line.find(':');
        const std::string_view value = rng.pick(std::span<const std::string_view>(kHostileValues));
        if (colon == std::string::npos) {
          line += value;
        } else {
          line = line.substr(0, colon + 1) + " " + std::string(value);
        }
        break;
      }
      case 6:  // a random byte anywhere
        line.insert(line.begin() + static_cast<std::ptrdiff_t>(rng.uniform(0, line.size())),
                    static_cast<char>(rng.uniform(1, 255)));
        break;
      case 7: {  // deep nesting under the line's name
        const std::size_t depth = rng.uniform(2, 300);
        const std::size_t colon = line.find(':');
        const std::string name = colon == std::string::npos ? line : line.substr(0, colon);
        std::vector<std::string> nested;
        for (std::size_t d = 1; d <= depth; ++d) {
          nested.push_back(std::string(2 * d, ' ') + name + ":");
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at + 1), nested.begin(), nested.end());
        break;
      }
      default: {  // a line of random printable characters
        std::string noise(rng.uniform(0, 60), ' ');
        for (char& c : noise) {
          c = static_cast<char>(rng.uniform(32, 126));
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(noise));
        break;
      }
    }
  }
}

// The lines joined with line ends; the last one sometimes without.
inline std::string join_lines(const std::vector<std::string>& lines, bool final_line_end = true) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (i + 1 < lines.size() || final_line_end) {
      text += '\n';
    }
  }
  return text;
}

}  // namespace vela_test

// The forms of the answers the hub and its clients act on. Replies carry no request number: an
// answer of another form is another question's (the late answer to one that timed out, say),
// and nothing is read from it. Private to the client library's sources.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vela::detail {

// Raises "the answer <bytes> is no <what>, <form>", form telling what the answer would be.
[[noreturn]] void refuse_answer(std::span<const std::byte> reply, std::string_view what, std::string_view form);

// The value bytes after the packet id of an answer that holds exactly `size` of them; any other
// answer is refused: "the answer <bytes> is no <what>, which comes as <size> bytes".
std::span<const std::byte> answer_value(std::span<const std::byte> reply, std::string_view what, std::size_t size);

}  // namespace vela::detail

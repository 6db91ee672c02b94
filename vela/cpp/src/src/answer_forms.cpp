// The forms of the answers the hub and its clients act on.
#include "answer_forms.h"

#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "vela_comm/byte_text.h"

namespace vela::detail {

void refuse_answer(std::span<const std::byte> reply, std::string_view what, std::string_view form) {
  THROW_APP_EXCEPTION("the answer", ByteText{reply}, "is no", what, ",", form);
}

std::span<const std::byte> answer_value(std::span<const std::byte> reply, std::string_view what, std::size_t size) {
  if (reply.size() != 1 + size) {
    refuse_answer(reply, what, app_utils::make_string("which comes as", size, size == 1 ? "byte" : "bytes"));
  }
  return reply.subspan(1);
}

}  // namespace vela::detail

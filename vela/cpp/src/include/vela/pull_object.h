// Reading members of a record from an actuator node: the request [id, storage selector, mask
// block] and the reply that carries the byte forms of the members the mask does not exclude.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "app_utils/reflexio.h"
#include "app_utils/serial_mask.h"
#include "app_utils/type_names.h"
#include "app_utils/vela_packet_id.h"
#include "vela/vela_client.h"

namespace vela {

// Throws reflexio::DeserializationException when the values of a reply are more than the
// members the exclusion mask requests: such a reply answers another request, and read in part
// it would give values of other members. A reply cut short is left to the reader's own errors.
template <reflexio::described_record R>
void check_reply_not_longer(std::span<const std::byte> values, const typename R::mask_type& mask) {
  if (const std::size_t requested = reflexio::serial_size<R>(mask); values.size() > requested) {
    throw reflexio::DeserializationException(APP_UTILS_STACK_INFO(), "the reply holds", values.size(),
                                             "value bytes, more than the", requested,
                                             "of the requested members of", app_utils::typeName<R>());
  }
}

// Sends [id], the storage selector when one is given, and, when the exclusion mask has a set
// bit, the mask block (its byte count, then the mask); then reads the reply's members after
// its id into the record, in member order. An empty reply leaves the record as it was, and so
// does a longer one, which raises (check_reply_not_longer). A reply that ends before a member
// raises reflexio::PartialDeserializationException, one that ends inside a member
// reflexio::CorruptedDeserializationException (both name the record's own member, nested
// records included); the members read before keep their new values.
template <reflexio::described_record R>
void pull_object(VelaClient& client, VelaPacketID_wrapper_t::EnumType id, std::chrono::milliseconds timeout,
                 R& record, const typename R::mask_type& mask, const bool* stored) {
  constexpr std::size_t mask_bytes = app_utils::serial::mask_byte_count<R::member_count>;
  std::array<std::byte, 3 + mask_bytes> request{};
  std::size_t size = 0;
  request[size++] = std::byte{static_cast<std::uint8_t>(id)};
  if (stored != nullptr) {
    request[size++] = std::byte{*stored ? std::uint8_t{1} : std::uint8_t{0}};
  }
  if (mask.any()) {
    request[size++] = std::byte{static_cast<std::uint8_t>(mask_bytes)};
    size += app_utils::serial::mask_to_bytes(mask, std::span(request).subspan(size));
  }
  const std::vector<std::byte> reply = client.send_bytes_wait_reply(std::span(request).first(size), timeout);
  if (reply.empty()) {
    return;
  }
  const std::span<const std::byte> values = std::span(reply).subspan(1);
  check_reply_not_longer<R>(values, mask);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < R::member_count; ++i) {
    if (mask[i]) {
      continue;
    }
    const reflexio::member_descriptor_t& member = *R::s_member_var_register[i];
    if (offset >= values.size()) {
      throw reflexio::PartialDeserializationException(APP_UTILS_STACK_INFO(), member.name,
                                                      ": no data left for deserialization of",
                                                      app_utils::typeName<R>());
    }
    // Checked here for nested records too, so that the error names the member of R.
    if (member.serial_size() > values.size() - offset) {
      throw reflexio::CorruptedDeserializationException(
          APP_UTILS_STACK_INFO(), member.name, ": not enough data for deserialization of", app_utils::typeName<R>(),
          "required", offset + member.serial_size(), "bytes, found", values.size());
    }
    offset += member.from_bytes(values.subspan(offset), &record);
  }
}

}  // namespace vela

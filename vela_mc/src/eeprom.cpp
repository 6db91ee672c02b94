// EEPROM emulation: page states, records, page transfers and the start-up repair.
#include "vela_mc/eeprom.h"

#include <algorithm>
#include <array>
#include <optional>

#include "app_utils/exception.h"
#include "vela_mc/flash.h"
#include "vela_mc/flash_controller.h"

namespace eeprom {
namespace {

constexpr std::uint16_t free_key = 0xFFFF;
constexpr unsigned status_a_offset = 0;
constexpr unsigned status_b_offset = slot_size;
constexpr unsigned key_offset_in_slot = record_data_size;

// Page transfers of this device since the program started.
thread_local std::uint64_t t_page_swap_count = 0;

std::span<std::byte> page_bytes(PageIndex page) {
  switch (page) {
    case PageIndex::Page0:
      return vela::mock::get_flash_sector(4);
    case PageIndex::Page1:
      return vela::mock::get_flash_sector(5);
    case PageIndex::NoPage:
      break;
  }
  THROW_APP_EXCEPTION("no EEPROM page", static_cast<int>(page));
}

PageIndex other_page(PageIndex page) { return page == PageIndex::Page0 ? PageIndex::Page1 : PageIndex::Page0; }

std::uint16_t read_u16(std::span<const std::byte> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) |
                                    std::to_integer<unsigned>(bytes[offset + 1]) << 8);
}

std::uint16_t key_at(std::span<const std::byte> page, std::size_t slot_offset) {
  return read_u16(page, slot_offset + key_offset_in_slot);
}

// Programs one slot; the offset must leave a whole slot inside the page.
RetCode program_slot(PageIndex page, unsigned offset, const std::array<std::byte, slot_size>& word) {
  const std::span<std::byte> bytes = page_bytes(page);
  if (offset > bytes.size() - slot_size) {
    return RetCode::ProgramFailed;
  }
  return flash::program_flash(bytes.subspan(offset, slot_size), word) == 0 ? RetCode::Ok : RetCode::ProgramFailed;
}

RetCode erase_page_if_not_empty(PageIndex page) {
  return flash::erase_zone_if_not_empty(page_bytes(page)) == 0 ? RetCode::Ok : RetCode::EraseFailed;
}

// The page reads come from: Page0 when Valid, else Page1 when Valid.
std::optional<PageIndex> valid_page() {
  if (getPageStatus(PageIndex::Page0) == PageStatus::Valid) return PageIndex::Page0;
  if (getPageStatus(PageIndex::Page1) == PageStatus::Valid) return PageIndex::Page1;
  return std::nullopt;
}

// The page writes go to: the Valid page, or the page receiving from it.
std::optional<PageIndex> write_page() {
  for (const PageIndex valid : {PageIndex::Page1, PageIndex::Page0}) {
    if (getPageStatus(valid) == PageStatus::Valid) {
      const PageIndex other = other_page(valid);
      return getPageStatus(other) == PageStatus::ReceiveData ? other : valid;
    }
  }
  return std::nullopt;
}

// Keys base .. base + key_count(size) - 1 must stay below the free-slot marker.
bool keys_fit(std::size_t size, unsigned short base) {
  return size <= record_data_size * 0xFFFFu && base + std::size_t{key_count(size)} <= free_key;
}

// A receiving page that a transfer may write into: a corrupted one is erased first, and it is
// marked ReceiveData before any record goes in, so that a reset at any later step leaves
// states that Init completes.
RetCode prepare_receiving_page(PageIndex receiving) {
  if (getPageStatus(receiving) == PageStatus::Corrupted) {
    if (const RetCode code = erase_page_if_not_empty(receiving); code != RetCode::Ok) return code;
  }
  return writePageStatus(receiving, PageStatus::ReceiveData);
}

// The last steps of a hand-over: erase source, then make receiving Valid. Erasing before
// validating means a reset in between leaves ReceiveData beside Erased, which Init completes,
// never two Valid pages, which Init would format.
RetCode finish_hand_over(PageIndex source, PageIndex receiving) {
  if (const RetCode code = erase_page_if_not_empty(source); code != RetCode::Ok) return code;
  return writePageStatus(receiving, PageStatus::Valid);
}

// Hands the latest record of every key of table over from source to receiving (appended after
// what receiving holds), then finishes the hand-over.
RetCode hand_over(PageIndex source, PageIndex receiving, key_table_t table) {
  if (const RetCode code = prepare_receiving_page(receiving); code != RetCode::Ok) return code;
  const unsigned page_size = static_cast<unsigned>(page_bytes(receiving).size());
  unsigned destination = get_first_free_address(receiving);
  std::array<std::byte, record_data_size> record{};
  int hint = 0;
  for (const std::uint16_t key : table) {
    if (read_var(source, key, record, hint) != RetCode::Ok) continue;
    if (destination == page_size) return RetCode::PageFull;
    if (const RetCode code = write_var(receiving, destination, record, key); code != RetCode::Ok) return code;
    destination += slot_size;
  }
  return finish_hand_over(source, receiving);
}

}  // namespace

PageStatus getPageStatus(PageIndex page) {
  const std::span<const std::byte> bytes = page_bytes(page);
  const std::uint16_t a = read_u16(bytes, status_a_offset);
  const std::uint16_t b = read_u16(bytes, status_b_offset);
  if (a == 0xFFFF) return PageStatus::Erased;
  if (a == 0x0000 && b == 0xFFFF) return PageStatus::ReceiveData;
  if (a == 0x0000 && b == 0x0000) return PageStatus::Valid;
  return PageStatus::Corrupted;
}

RetCode writePageStatus(PageIndex page, PageStatus status) {
  if (getPageStatus(page) == status) return RetCode::Ok;
  if (status != PageStatus::ReceiveData && status != PageStatus::Valid) return RetCode::Ok;
  if (read_u16(page_bytes(page), status_a_offset) != 0x0000) {
    if (const RetCode code = write_var(page, status_a_offset, 0x0000); code != RetCode::Ok) return code;
  }
  return status == PageStatus::Valid ? write_var(page, status_b_offset, 0x0000) : RetCode::Ok;
}

RetCode write_var(PageIndex page, unsigned int offset, unsigned short value) {
  std::array<std::byte, slot_size> word;
  word.fill(std::byte{0xFF});
  word[0] = static_cast<std::byte>(value >> 8);
  word[1] = static_cast<std::byte>(value & 0xFF);
  return program_slot(page, offset, word);
}

RetCode write_var(PageIndex page, unsigned int offset, std::span<const std::byte> data, unsigned short key) {
  if (data.size() > record_data_size) return RetCode::ProgramFailed;
  std::array<std::byte, slot_size> word;
  word.fill(std::byte{0xFF});
  std::copy(data.begin(), data.end(), word.begin());
  word[key_offset_in_slot] = static_cast<std::byte>(key & 0xFF);
  word[key_offset_in_slot + 1] = static_cast<std::byte>(key >> 8);
  return program_slot(page, offset, word);
}

RetCode read_var(PageIndex page, unsigned short key, std::span<std::byte> destination, int& hint) {
  if (destination.size() > record_data_size) {
    THROW_APP_EXCEPTION("a record holds", record_data_size, "bytes, not", destination.size());
  }
  const std::span<const std::byte> bytes = page_bytes(page);
  const long last_slot = static_cast<long>(bytes.size() - slot_size);
  const long start = hint != 0 ? std::min(long{hint} * long{slot_size}, last_slot) : last_slot;
  if (start <= long{slot_size}) return RetCode::VariableNotFound;
  for (long offset = start; offset >= long{first_record_offset}; offset -= long{slot_size}) {
    if (key_at(bytes, static_cast<std::size_t>(offset)) != key) continue;
    if (offset == start) {
      hint = static_cast<int>(offset / long{slot_size}) - 1;
    }
    std::copy_n(bytes.begin() + offset, destination.size(), destination.begin());
    return RetCode::Ok;
  }
  return RetCode::VariableNotFound;
}

unsigned get_first_free_address(PageIndex page) {
  const std::span<const std::byte> bytes = page_bytes(page);
  for (std::size_t offset = first_record_offset; offset + slot_size <= bytes.size(); offset += slot_size) {
    if (key_at(bytes, offset) == free_key) return static_cast<unsigned>(offset);
  }
  return static_cast<unsigned>(bytes.size());
}

unsigned get_first_free_var_index(PageIndex page) {
  return get_first_free_address(page) / static_cast<unsigned>(slot_size);
}

RetCode read_bytes(std::span<std::byte> destination, unsigned short base) {
  const std::optional<PageIndex> page = valid_page();
  if (!page) return RetCode::NoValidPage;
  if (!keys_fit(destination.size(), base)) return RetCode::VariableNotFound;
  int hint = static_cast<int>(get_first_free_var_index(*page)) - 1;
  // Keys in descending order: the latest records lie in ascending key order at the top.
  for (std::size_t k = key_count(destination.size()); k-- > 0;) {
    const std::size_t offset = k * record_data_size;
    const std::size_t length = std::min(record_data_size, destination.size() - offset);
    const auto key = static_cast<unsigned short>(base + k);
    const RetCode code = read_var(*page, key, destination.subspan(offset, length), hint);
    if (code != RetCode::Ok) return code;
  }
  return RetCode::Ok;
}

RetCode write_bytes(std::span<const std::byte> data, unsigned short base, key_table_t table,
                    std::chrono::milliseconds /*timeout*/) {
  const std::optional<PageIndex> page = write_page();
  if (!page) return RetCode::NoValidPage;
  if (!keys_fit(data.size(), base)) return RetCode::ProgramFailed;
  const unsigned page_size = static_cast<unsigned>(page_bytes(*page).size());
  const unsigned first_free = get_first_free_address(*page);
  unsigned written = 0;
  int hint = static_cast<int>(first_free / slot_size) - 1;
  for (std::size_t k = 0; k < key_count(data.size()); ++k) {
    const std::size_t offset = k * record_data_size;
    const std::span<const std::byte> chunk = data.subspan(offset, std::min(record_data_size, data.size() - offset));
    const auto key = static_cast<unsigned short>(base + k);
    std::array<std::byte, record_data_size> stored{};
    if (read_var(*page, key, stored, hint) == RetCode::Ok && std::equal(chunk.begin(), chunk.end(), stored.begin())) {
      continue;  // unchanged: not written again
    }
    const unsigned slot = first_free + written * static_cast<unsigned>(slot_size);
    if (slot == page_size) {
      if (const RetCode code = swap_pages(*page, table); code != RetCode::Ok) return code;
      // A table that fills a whole page would hand over forever.
      if (get_first_free_address(other_page(*page)) == page_size) return RetCode::PageFull;
      return write_bytes(data.subspan(offset), key, table, {});
    }
    if (const RetCode code = write_var(*page, slot, chunk, key); code != RetCode::Ok) return code;
    ++written;
  }
  return RetCode::Ok;
}

RetCode swap_pages(PageIndex full, key_table_t table) {
  if (full != PageIndex::Page0 && full != PageIndex::Page1) return RetCode::NoValidPage;
  ++t_page_swap_count;
  return hand_over(full, other_page(full), table);
}

// Beside one Valid page, a receiving or corrupted page is a hand-over cut short (redo it) and
// an erased page is wiped clean if needed. A receiving page beside an erased one received
// every record (finish the hand-over). Every other mix formats the store.
RetCode Init(key_table_t table) {
  const PageStatus page0 = getPageStatus(PageIndex::Page0);
  const PageStatus page1 = getPageStatus(PageIndex::Page1);
  switch (page0) {
    case PageStatus::ReceiveData:
      if (page1 == PageStatus::Valid) return hand_over(PageIndex::Page1, PageIndex::Page0, table);
      if (page1 == PageStatus::Erased) return finish_hand_over(PageIndex::Page1, PageIndex::Page0);
      return formatPages();
    case PageStatus::Erased:
      if (page1 == PageStatus::Valid) return erase_page_if_not_empty(PageIndex::Page0);
      if (page1 == PageStatus::ReceiveData) return finish_hand_over(PageIndex::Page0, PageIndex::Page1);
      return formatPages();
    case PageStatus::Valid:
      if (page1 == PageStatus::Valid) return formatPages();
      if (page1 == PageStatus::Erased) return erase_page_if_not_empty(PageIndex::Page1);
      return hand_over(PageIndex::Page0, PageIndex::Page1, table);
    case PageStatus::Corrupted:
      // Page1 still holds everything: receive it into Page0 as the mirrored row does for a
      // corrupted Page1, rather than formatting the store.
      if (page1 == PageStatus::Valid) return hand_over(PageIndex::Page1, PageIndex::Page0, table);
      return formatPages();
  }
  return formatPages();
}

RetCode formatPages() {
  if (const RetCode code = eraseNonEmptyPages(); code != RetCode::Ok) return code;
  return writePageStatus(PageIndex::Page0, PageStatus::Valid);
}

RetCode eraseNonEmptyPages() {
  if (const RetCode code = erase_page_if_not_empty(PageIndex::Page0); code != RetCode::Ok) return code;
  return erase_page_if_not_empty(PageIndex::Page1);
}

bool erase_all_pages() {
  const bool page0_failed = erase_page_if_not_empty(PageIndex::Page0) != RetCode::Ok;
  const bool page1_failed = erase_page_if_not_empty(PageIndex::Page1) != RetCode::Ok;
  return page0_failed || page1_failed;
}

RetCode auditPages(key_table_t table) {
  const std::optional<PageIndex> page = valid_page();
  if (!page) return RetCode::NoValidPage;
  std::array<std::byte, record_data_size> record{};
  for (const std::uint16_t key : table) {
    int hint = 0;
    if (read_var(*page, key, record, hint) != RetCode::Ok) return RetCode::VariableNotFound;
  }
  return RetCode::Ok;
}

bool hasValidPage() { return valid_page().has_value(); }

std::uint64_t getNumPageSwaps() { return t_page_swap_count; }

}  // namespace eeprom

// iC-MU register access, status decoding and SDAD reads over the shared SPI buffer.
#include "vela_mc/icmu.h"

#include <array>

namespace icmu {
namespace {

// Maps numbered register fields to address and mask, and carries out field access as short SPI
// frames exchanged in place in m_buffer. A register read or write sends a command frame, checks
// its echo, then issues a status read whose answer becomes the result; for a read, its third byte
// also brings the data. SDAD reads use a separate frame whose length follows changeSdadMode().
// readRegStatus() and readErrorStatus() return the sticky status without any transfer unless
// init() has succeeded.
struct register_field_t {
  std::uint8_t address;
  std::uint8_t mask;  // 0x81 to 0x8F: a register of (mask AND 0x0F) bytes instead
};

// The chip's register fields by number, as address/mask.
constexpr std::array<register_field_t, kRegisterCount> kRegisters = {{
    {0x05, 0x0F}, {0x05, 0x80}, {0x2B, 0x18}, {0x2F, 0x18},  // 0
    {0x2B, 0x07}, {0x2F, 0x07}, {0x00, 0xC0}, {0x00, 0x3F},  // 4
    {0x01, 0xFF}, {0x02, 0xFF}, {0x03, 0xFF}, {0x04, 0xFF},  // 8
    {0x06, 0xC0}, {0x06, 0x3F}, {0x07, 0xFF}, {0x08, 0xFF},  // 12
    {0x09, 0xFF}, {0x0A, 0xFF}, {0x18, 0xFF}, {0x80, 0x82},  // 16
    {0x80, 0xFF}, {0x81, 0xFF}, {0x82, 0xFF}, {0x0D, 0x40},  // 20
    {0x40, 0x1F}, {0x17, 0xC0}, {0x5A, 0xFF}, {0x73, 0xFF},  // 24
    {0x74, 0xFF}, {0x0B, 0x07}, {0x0B, 0x07}, {0x25, 0xFF},  // 28
    {0x15, 0x80}, {0x11, 0x1F}, {0x12, 0x0F}, {0x11, 0xE0},  // 32
    {0x12, 0x30}, {0x12, 0x80}, {0x12, 0x40}, {0x10, 0x0F},  // 36
    {0x10, 0x30}, {0x10, 0x40}, {0x10, 0x80}, {0x0E, 0x20},  // 40
    {0x0E, 0xC0}, {0x0F, 0xF0}, {0x0E, 0x07}, {0x0F, 0x0F},  // 44
    {0x0E, 0x10}, {0x52, 0x0F}, {0x52, 0xF0}, {0x53, 0x0F},  // 48
    {0x53, 0xF0}, {0x54, 0x0F}, {0x54, 0xF0}, {0x55, 0x0F},  // 52
    {0x55, 0xF0}, {0x56, 0x0F}, {0x56, 0xF0}, {0x57, 0x0F},  // 56
    {0x57, 0xF0}, {0x58, 0x0F}, {0x58, 0xF0}, {0x59, 0x0F},  // 60
    {0x59, 0xF0}, {0x0D, 0x20}, {0x13, 0x82}, {0x13, 0xFF},  // 64
    {0x14, 0xFF}, {0x16, 0xC0}, {0x16, 0x07}, {0x16, 0x04},  // 68
    {0x16, 0x02}, {0x16, 0x01}, {0x15, 0x30}, {0x15, 0x07},  // 72
    {0x16, 0x30}, {0x15, 0x08}, {0x17, 0x3F}, {0x16, 0x08},  // 76
    {0x4B, 0x82}, {0x4B, 0xF0}, {0x4C, 0xFF}, {0x23, 0x82},  // 80
    {0x23, 0xF0}, {0x24, 0xFF}, {0x75, 0xFF}, {0x76, 0xFF},  // 84
    {0x77, 0xFF}, {0x0C, 0xFF}, {0x0D, 0x07}, {0x0D, 0x80},  // 88
    {0x0D, 0x10}, {0x78, 0x86}, {0x78, 0xFF}, {0x79, 0xFF},  // 92
    {0x7A, 0xFF}, {0x7B, 0xFF}, {0x7C, 0xFF}, {0x7D, 0xFF},  // 96
    {0x7E, 0x82}, {0x7E, 0xFF}, {0x7F, 0xFF}, {0x41, 0xFF},  // 100
    {0x42, 0x82}, {0x42, 0xFF}, {0x43, 0xFF}, {0x44, 0x84},  // 104
    {0x44, 0xFF}, {0x45, 0xFF}, {0x46, 0xFF}, {0x47, 0xFF},  // 108
    {0x1E, 0xF0}, {0x1F, 0xFF}, {0x48, 0xFF}, {0x49, 0xFF},  // 112
    {0x4A, 0xFF}, {0x20, 0x83}, {0x20, 0xFF}, {0x21, 0xFF},  // 116
    {0x22, 0xFF}, {0x4D, 0x85}, {0x4D, 0xF0}, {0x4E, 0xFF},  // 120
    {0x4F, 0xFF}, {0x50, 0xFF}, {0x51, 0xFF}, {0x66, 0x00},  // 124
}};

constexpr std::uint8_t kOpStatus = 0xAD;
constexpr std::uint8_t kOpReadRegister = 0x97;
constexpr std::uint8_t kOpWriteRegister = 0xD2;
constexpr std::uint8_t kOpSdadRead = 0xA6;
constexpr std::uint8_t kOpSdadStatus = 0xF5;
constexpr std::uint8_t kSdadStatusValid = 0x80;

// 0x80 is left out because it is an ordinary mask for bit 7, as in {0x05, 0x80}.
bool is_multi_byte(std::uint8_t mask) { return mask >= 0x81 && mask <= 0x8F; }

bool in_table(icMuRegister_t reg) { return reg < kRegisterCount; }

// The chip's status byte as a status code.
fctStatus decode_status(std::uint8_t s) {
  // The tests run from the highest bit down, so the highest set bit decides: 0x05 is Failed
  // although its valid bit 0 is set, 0x03 is Busy, and 0x08 to 0x7F are Dismissed.
  if ((s & 0x80) != 0) return fctStatus::Error;
  if (s > 7) return fctStatus::Dismissed;
  if (s > 3) return fctStatus::Failed;
  if (s >= 2) return fctStatus::Busy;
  if (s == 1) return fctStatus::Success;
  return fctStatus::Error;  // valid bit clear
}

}  // namespace

// An out-of-range number yields 0, which is also a real address in the table, so the result cannot
// serve as a range check.
std::uint8_t getIcMuAddress(icMuRegister_t reg) {
  return in_table(reg) ? kRegisters[reg].address : 0;
}

std::uint8_t getIcMuMask(icMuRegister_t reg) { return in_table(reg) ? kRegisters[reg].mask : 0; }

std::uint8_t icMuRegSize(icMuRegister_t reg) {
  const std::uint8_t mask = getIcMuMask(reg);
  return is_multi_byte(mask) ? static_cast<std::uint8_t>(mask & 0x0F) : 1;
}

IcHausMu::IcHausMu(std::uint8_t version, hw::spi_buffer_t buffer, hw::spi_transfer_fn transfer)
    : m_version(version), m_buffer(buffer), m_transfer(transfer) {}

fctStatus IcHausMu::init() {
  if (m_transfer == nullptr) {
    m_sticky_status = fctStatus::NoTransfer;
    return m_sticky_status;
  }
  m_sticky_status = fctStatus::Success;
  std::uint8_t version = 0;
  m_sticky_status = readIcMuRegister(CHIP_VERSION, version);
  if (m_sticky_status == fctStatus::Success && version != m_version) {
    m_sticky_status = fctStatus::WrongVersion;
  }
  return m_sticky_status;
}

void IcHausMu::deinit() { m_sticky_status = fctStatus::NotInitialised; }

fctStatus IcHausMu::readRegStatus() {
  if (m_sticky_status != fctStatus::Success) return m_sticky_status;
  return read_status(nullptr);
}

// The field stays at its bit position: one with mask 0x18 reads as 0x00, 0x08, 0x10 or 0x18. value
// is masked on failure too and is meaningful only with Success.
fctStatus IcHausMu::readIcMuRegister(icMuRegister_t reg, std::uint8_t& value) {
  if (!in_table(reg)) return fctStatus::OutOfRange;
  const register_field_t field = kRegisters[reg];
  if (is_multi_byte(field.mask)) return fctStatus::Error;
  const fctStatus status = read_register(field.address, value);
  value &= field.mask;
  return status;
}

// value must already sit at the field's bit position, since bits outside the mask are dropped. The
// rest of the byte is read first and kept: mask 0x0F, old 0xA5 and value 0x03 write 0xA3.
fctStatus IcHausMu::writeIcMuRegister(icMuRegister_t reg, std::uint8_t value) {
  if (!in_table(reg)) return fctStatus::OutOfRange;
  const register_field_t field = kRegisters[reg];
  if (is_multi_byte(field.mask)) return fctStatus::Error;
  std::uint8_t current = 0;
  const fctStatus read = read_register(field.address, current);
  // Without the old byte the merge would corrupt neighbouring fields, so any status but Success,
  // Busy included, ends the write here.
  if (read != fctStatus::Success) return read;
  const auto merged = static_cast<std::uint8_t>((value & field.mask) | (current & ~field.mask));
  return write_register(field.address, merged);
}

fctStatus IcHausMu::setAutomaticGain(std::uint8_t on) {
  return writeIcMuRegister(AUTO_GAIN_ENABLE, on != 0 ? 0x80 : 0x00);
}

fctStatus IcHausMu::switchRegisterBank(std::uint8_t bank) {
  if (bank > 31) return fctStatus::OutOfRange;
  return writeIcMuRegister(REGISTER_BANK, bank);
}

fctStatus IcHausMu::changeSdadMode(std::uint8_t mode, std::uint8_t b, std::uint8_t c) {
  // b is the highest and c the lowest data bit. The bounds keep c within four bits, b - 13 within
  // five and the data within 38 bits.
  if (!(mode <= 2 && c <= 15 && b > c && b >= 13 && b <= 37)) return fctStatus::OutOfRange;
  fctStatus status = writeIcMuRegister(SDAD_FORMAT_MODE, static_cast<std::uint8_t>(mode * 16));
  if (status != fctStatus::Success) return status;
  status = writeIcMuRegister(SDAD_FORMAT_START, c);
  if (status != fctStatus::Success) return status;

  // Data bits b down to c, rounded up to whole bytes.
  m_sdad_byte_count = static_cast<std::uint8_t>(((b - c + 1) + 7) / 8);
  // Modulo 8, c - b - 1 is the number of bits that pad the data to whole bytes; times 32 puts it
  // in bits 5 to 7. For b = 13, c = 0 there are 14 data bits: -14 becomes 242, and 242 * 32 leaves
  // 64 in the low byte, meaning 2 padding bits.
  const fctStatus span = writeIcMuRegister(
      SDAD_FORMAT_SPAN, static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - b - 1) * 32));
  const fctStatus length = writeIcMuRegister(SDAD_FORMAT_LENGTH, static_cast<std::uint8_t>(b - 13));
  return span != fctStatus::Success ? span : length;
}

fctStatus IcHausMu::readErrorStatus(std::uint16_t& word) {
  if (m_sticky_status != fctStatus::Success) return m_sticky_status;
  std::uint8_t high = 0;
  std::uint8_t low = 0;
  fctStatus status = readIcMuRegister(ERROR_WORD_HIGH, high);
  if (status != fctStatus::Success) return status;
  status = readIcMuRegister(ERROR_WORD_LOW, low);
  if (status != fctStatus::Success) return status;
  // Assigned only after both reads succeed, so a failure leaves the caller's word alone; 0x12 and
  // 0x34 combine to 0x1234.
  word = static_cast<std::uint16_t>(high * 256 + low);
  return fctStatus::Success;
}

fctStatus IcHausMu::readPos(std::uint16_t& position) const {
  const std::uint8_t* data = nullptr;
  const fctStatus status = read_sdad(data);
  if (status != fctStatus::Success) return status;
  // High byte first. The SDAD format must supply at least two bytes for both operands to belong to
  // this transfer.
  position = static_cast<std::uint16_t>(data[0] * 256 + data[1]);
  return fctStatus::Success;
}

fctStatus IcHausMu::readRawData(std::uint16_t& first, std::uint16_t& second) {
  const std::uint8_t* data = nullptr;
  const fctStatus status = read_sdad(data);
  if (status != fctStatus::Success) return status;
  // The four bytes form a 32-bit word with second in bits 31 to 18, first in bits 17 to 4 and the
  // low four bits dropped, so the format must supply four bytes. Bytes 00 04 00 10 give 1 for
  // both.
  second = static_cast<std::uint16_t>((data[0] * 256 + data[1]) >> 2);
  first = static_cast<std::uint16_t>(((data[1] * 65536 + data[2] * 256 + data[3]) >> 4) & 0x3FFF);
  return fctStatus::Success;
}

fctStatus IcHausMu::readSdadStatus() {
  if (m_transfer == nullptr) return fctStatus::NoTransfer;
  m_buffer[0] = kOpSdadStatus;
  m_buffer[1] = 0;
  m_transfer(m_buffer.data(), 2);
  if (m_buffer[0] != kOpSdadStatus) return fctStatus::NoEcho;
  return m_buffer[1] == kSdadStatusValid ? fctStatus::Success : fctStatus::Failed;
}

// Status read: 0xAD, 0x00, and a third byte when data wants the register data it carries.
fctStatus IcHausMu::read_status(std::uint8_t* data) {
  if (m_transfer == nullptr) return fctStatus::NoTransfer;
  m_buffer[0] = kOpStatus;
  m_buffer[1] = 0;
  m_buffer[2] = 0;
  m_transfer(m_buffer.data(), data != nullptr ? 3 : 2);
  // Stored before the echo check, so the caller's byte changes even when the result is NoEcho.
  if (data != nullptr) *data = m_buffer[2];
  if (m_buffer[0] != kOpStatus) return fctStatus::NoEcho;
  return decode_status(m_buffer[1]);
}

fctStatus IcHausMu::read_register(std::uint8_t address, std::uint8_t& value) {
  if (m_transfer == nullptr) return fctStatus::NoTransfer;
  m_buffer[0] = kOpReadRegister;
  m_buffer[1] = address;
  m_transfer(m_buffer.data(), 2);
  if (m_buffer[0] != kOpReadRegister || m_buffer[1] != address) return fctStatus::NoEcho;
  // The register's content arrives only with this second frame. Busy goes back to the caller;
  // nothing here polls.
  return read_status(&value);
}

fctStatus IcHausMu::write_register(std::uint8_t address, std::uint8_t value) {
  if (m_transfer == nullptr) return fctStatus::NoTransfer;
  m_buffer[0] = kOpWriteRegister;
  m_buffer[1] = address;
  m_buffer[2] = value;
  m_transfer(m_buffer.data(), 3);
  if (m_buffer[0] != kOpWriteRegister || m_buffer[1] != address) return fctStatus::NoEcho;
  return read_status(nullptr);
}

// SDAD read: 0xA6 followed by the SDAD byte count of zeros; data points at the bytes clocked
// in after the echo.
fctStatus IcHausMu::read_sdad(const std::uint8_t*& data) const {
  if (m_transfer == nullptr) return fctStatus::NoTransfer;
  m_buffer[0] = kOpSdadRead;
  // changeSdadMode() allows at most 38 bits, hence five bytes, so with the opcode the buffer needs
  // room for six.
  for (std::size_t i = 1; i <= m_sdad_byte_count; ++i) m_buffer[i] = 0;
  m_transfer(m_buffer.data(), m_sdad_byte_count + 1u);
  if (m_buffer[0] != kOpSdadRead) return fctStatus::NoEcho;
  // Points into the shared buffer, so the data holds only until the next transfer; both callers
  // decode it at once.
  data = m_buffer.data() + 1;
  return fctStatus::Success;
}

}  // namespace icmu

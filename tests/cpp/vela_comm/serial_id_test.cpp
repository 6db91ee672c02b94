// USB hardware-id texts of the system's serial ports.
#include "vela_comm/serial_id.h"

#include <gtest/gtest.h>

namespace vela {
namespace {

TEST(SerialId, UpperCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(make_serial_id(kVelaUsbVendorId, kSimulatedControllerProductId, 0x200), "USB VID:PID=F055:F033");
  EXPECT_EQ(make_serial_id(kVelaUsbVendorId, kSimulatedGatewayProductId, 0x200), "USB VID:PID=F055:F044");
  // Leading zeros go from each half separately: 0x0483 prints as 483 and 0xa as A, while a zero id
  // still keeps one digit, 0.
  EXPECT_EQ(make_serial_id(0x0483, 0x5740, 0), "USB VID:PID=483:5740");
  EXPECT_EQ(make_serial_id(0, 0xa, 0), "USB VID:PID=0:A");
}

TEST(SerialId, VendorPrefix) {
  EXPECT_EQ(make_vendor_id_prefix(kVelaUsbVendorId), "USB VID:PID=F055");
  // The prefix drops the leading zero just as the full text does, so it remains a true start of
  // "USB VID:PID=483:5740".
  EXPECT_EQ(make_vendor_id_prefix(0x0483), "USB VID:PID=483");
}

}  // namespace
}  // namespace vela

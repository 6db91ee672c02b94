// Port listing against a fake /dev and sysfs tree in a temporary folder, built the way Linux
// lays out USB serial converters (ttyUSB), USB modems (ttyACM) and on-board UARTs (ttyS).
#include "vela/serial_port_listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "mock_port_registration.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::MockPortRegistration;

// The strings go into the sysfs files with their case unchanged, so a test can tell whether the
// listing alters the case of what it reads.
struct UsbDevice {
  std::string vendor_id;
  std::string product_id;
  std::string manufacturer;  // empty: no such file
  std::string product;
  std::string serial_number;
};

// Every test builds its own tree on disk and passes `roots` to the listing, so ports of the
// machine that runs the tests do not appear in the results. The helpers keep no record of what
// they made; the tree itself is the only state.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer; afterwards `pattern` holds the name of the new folder.
    std::string pattern = ::testing::TempDir() + "vela_sysfs_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    roots = {root + "/dev", root + "/sys"};
    // Both folders exist but are empty at the start, which is a different case from folders that
    // are missing altogether.
    fs::create_directories(roots.dev);
    fs::create_directories(roots.sys + "/class/tty");
  }
  void TearDown() override { fs::remove_all(root); }

  static void write_file(const fs::path& path, const std::string& text) {
    // An ofstream does not create folders. Without this line a write into a new folder would fail
    // silently and the test would run on an incomplete tree.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // A device node that any process may open read-write (a plain file stands in for it).
  void add_node(const std::string& name) const { write_file(roots.dev + "/" + name, ""); }

  // The class link of a tty to its device folder, as sysfs makes it.
  void link_tty_device(const std::string& name, const fs::path& device_folder) const {
    fs::create_directories(device_folder);
    // The symlink call does not create parent folders, so the tty's class folder has to exist
    // first. Calling this twice for one name throws, because the link is already there.
    fs::create_directories(roots.sys + "/class/tty/" + name);
    fs::create_symlink(device_folder, roots.sys + "/class/tty/" + name + "/device");
  }

  // Both ids are always written, even when empty, while the three texts are optional. `usb_folder`
  // has to be an ancestor of the folder that the tty's device link points to.
  static void write_usb_files(const fs::path& usb_folder, const UsbDevice& usb) {
    write_file(usb_folder / "idVendor", usb.vendor_id + "\n");
    write_file(usb_folder / "idProduct", usb.product_id + "\n");
    const std::pair<const char*, const std::string*> texts[] = {
        {"manufacturer", &usb.manufacturer}, {"product", &usb.product}, {"serial", &usb.serial_number}};
    for (const auto& [file, text] : texts) {
      // An empty text leaves the file out instead of writing an empty one, so the listing meets a
      // missing file.
      if (!text->empty()) {
        // The second line must not turn up in any expected description, so the tests pass only if
        // reading stops at the first line end.
        write_file(usb_folder / file, *text + "\nsecond line\n");
      }
    }
  }

  // A USB modem: the tty's device is the USB interface, one folder below the USB device.
  void add_acm(const std::string& name, const UsbDevice& usb) const {
    add_node(name);
    // The port name is part of the folder, so ttyACM0 gets usb1/1-ttyACM0 and ttyACM1 gets
    // usb1/1-ttyACM1. Several modems in one test therefore do not overwrite each other's id files.
    const fs::path usb_folder = roots.sys + "/devices/pci0000:00/usb1/1-" + name;
    link_tty_device(name, usb_folder / "1-1:1.0");
    write_usb_files(usb_folder, usb);
  }

  // A USB serial converter: the tty's device sits one folder deeper, below the interface.
  void add_usb_serial(const std::string& name, const UsbDevice& usb) const {
    add_node(name);
    const fs::path usb_folder = roots.sys + "/devices/pci0000:00/usb2/2-" + name;
    // For ttyUSB0 the link ends at 2-ttyUSB0/2-1:1.0/ttyUSB0, two levels below idVendor, whereas a
    // modem's link ends one level below it. The listing has to find the USB device from both
    // depths.
    link_tty_device(name, usb_folder / "2-1:1.0" / name);
    write_usb_files(usb_folder, usb);
  }

  // An on-board UART, with the first line of `id` in its device's id file when given.
  void add_uart(const std::string& name, const std::string& id = "") const {
    add_node(name);
    // No folder on this path holds USB id files, so nothing here can be taken for a USB device.
    const fs::path device_folder = roots.sys + "/devices/platform/serial8250/" + name;
    link_tty_device(name, device_folder);
    if (!id.empty()) {
      write_file(device_folder / "id", id + "\nPNP0501\n");
    }
  }

  // This goes through the filtered listing, so ports without a hardware id are missing even with
  // the empty default filter, and registered mock ports are included.
  std::vector<std::string> listed_names(std::string_view filter = "") const {
    std::vector<std::string> names;
    for (const PortInfo& port : listSerialPorts(filter, roots)) {
      names.push_back(port.name);
    }
    return names;
  }

  std::string root;
  SerialPortRoots roots;
};

TEST_F(FakeSysfs, AnEmptyMachineListsNothing) {
  EXPECT_TRUE(list_serial_device_nodes(roots).empty());
  EXPECT_TRUE(listSerialPorts("", roots).empty());
  // Missing folders must give an empty list too, not an exception.
  EXPECT_TRUE(list_serial_device_nodes({root + "/no_dev", root + "/no_sys"}).empty());
}

TEST_F(FakeSysfs, NodesComePatternByPatternSortedWithinEach) {
  // The names are created out of order, so the expected order can come only from the listing. The
  // last four, from tty0 on, match no pattern and must not appear.
  for (const char* name : {"rfcomm0", "ttyUSB1", "cu.usbmodem", "ttyACM1", "tty.usbserial", "ttyS10", "ttyACM0",
                           "ttyS2", "ttyUSB0", "tty0", "ttyprintk", "console", "ttyAMA0"}) {
    add_node(name);
  }
  std::vector<std::string> paths;
  for (const PortInfo& port : list_serial_device_nodes(roots)) {
    paths.push_back(port.name);
  }
  const std::string dev = roots.dev + "/";
  // Sorting within a pattern is by text, so ttyS10 comes before ttyS2. Across patterns the fixed
  // pattern order counts: tty.usbserial precedes cu.usbmodem, which a plain sort of all names
  // would reverse.
  EXPECT_EQ(paths, (std::vector<std::string>{dev + "ttyACM0", dev + "ttyACM1", dev + "ttyS10", dev + "ttyS2",
                                             dev + "ttyUSB0", dev + "ttyUSB1", dev + "tty.usbserial",
                                             dev + "cu.usbmodem", dev + "rfcomm0"}));
}

TEST_F(FakeSysfs, ANodeThatCannotBeOpenedReadWriteIsLeftOut) {
  add_node("ttyS0");
  // Opening a folder for writing fails for every user, root included, so the case does not depend
  // on file permissions.
  fs::create_directories(roots.dev + "/ttyS1");  // exists, but no read-write open succeeds
  fs::create_symlink(roots.dev + "/gone", roots.dev + "/ttyS2");
  const auto ports = list_serial_device_nodes(roots);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].name, roots.dev + "/ttyS0");
}

TEST_F(FakeSysfs, UsbPortsAreDescribedFromTheirUsbDevice) {
  struct Case {
    const char* what;
    bool converter;  // ttyUSB rather than ttyACM
    UsbDevice usb;
    std::string description;
    std::string hardware_id;
  };
  // The description joins manufacturer, product and serial number with single spaces and keeps the
  // spaces of missing parts: with only a product it is "" + " " + "Vela K" + " " + "", giving "
  // Vela K ". With all three missing it is the base name instead. The hardware id likewise keeps
  // its trailing space when there is no SNR part.
  const Case cases[] = {
      {"modem with serial number", false, {"F055", "F044", "Vela", "Gateway", "0042"},
       "Vela Gateway 0042", "USB VID:PID=F055:F044 SNR=0042"},
      {"modem without serial number", false, {"F055", "F044", "Vela", "Gateway", ""},
       "Vela Gateway ", "USB VID:PID=F055:F044 "},
      {"converter, ids in lower case", true, {"0403", "6001", "FTDI", "FT232R USB UART", "A10K5Q3B"},
       "FTDI FT232R USB UART A10K5Q3B", "USB VID:PID=0403:6001 SNR=A10K5Q3B"},
      {"converter without texts", true, {"1a86", "7523", "", "", ""}, "ttyUSB0", "USB VID:PID=1a86:7523 "},
      {"only a product text", false, {"f055", "f033", "", "Vela K", ""}, " Vela K ", "USB VID:PID=f055:f033 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's tree has to go, or its node would be listed as a second port and its
    // text files could fill in for ones this case leaves out. The helpers create the folders again
    // as they write.
    fs::remove_all(roots.dev);
    fs::remove_all(roots.sys);
    if (c.converter) {
      add_usb_serial("ttyUSB0", c.usb);
    } else {
      add_acm("ttyACM0", c.usb);
    }
    const auto ports = list_serial_device_nodes(roots);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].description, c.description);
    EXPECT_EQ(ports[0].hardware_id, c.hardware_id);
  }
}

TEST_F(FakeSysfs, PortsWithoutAUsbDeviceOrIdGetTheirBaseNameAndNoHardwareId) {
  add_node("ttyACM3");                        // no sysfs entry at all
  add_uart("ttyS0");                          // UART without an id file
  add_uart("ttyS1", "PNP0501-vela");          // UART with one
  add_node("rfcomm0");
  const auto ports = list_serial_device_nodes(roots);
  ASSERT_EQ(ports.size(), 4u);
  const std::string dev = roots.dev + "/";
  EXPECT_EQ(ports[0], (PortInfo{dev + "ttyACM3", "ttyACM3", "n/a"}));
  EXPECT_EQ(ports[1], (PortInfo{dev + "ttyS0", "ttyS0", "n/a"}));
  EXPECT_EQ(ports[2], (PortInfo{dev + "ttyS1", "ttyS1", "PNP0501-vela"}));
  EXPECT_EQ(ports[3], (PortInfo{dev + "rfcomm0", "rfcomm0", "n/a"}));
}

TEST_F(FakeSysfs, DebugProbesAndPortsWithoutHardwareIdAreNotOffered) {
  // All that sets this probe apart from ttyACM2 is the spelling in the product text, apart from
  // the serial number. The ids are equal, so the exclusion must come from the text "STLink" and
  // not from vendor or product id.
  add_acm("ttyACM0", {"0483", "374b", "STMicroelectronics", "STM32 STLink", "0668FF"});
  add_acm("ttyACM1", {"F055", "F033", "Vela", "Vela K", "7"});
  add_acm("ttyACM2", {"0483", "374b", "STMicroelectronics", "stlink", "0669FF"});  // case as written only
  // Without an id file its hardware id is "n/a", which keeps it out; ttyS1 has an id and is
  // offered.
  add_uart("ttyS0");
  add_uart("ttyS1", "PNP0501");
  const std::string dev = roots.dev + "/";
  EXPECT_EQ(listed_names(), (std::vector<std::string>{dev + "ttyACM1", dev + "ttyACM2", dev + "ttyS1"}));
}

TEST_F(FakeSysfs, TheFilterIsMatchedToTheUpperCasedHardwareIdOnly) {
  add_acm("ttyACM0", {"f055", "f044", "Vela", "Gateway", "g1"});     // lower-case ids
  add_acm("ttyACM1", {"0403", "6001", "USB VID:PID=F055", "", ""});  // the filter text in the description
  add_uart("ttyS0", "usb vid:pid=f055:1");
  const std::string dev = roots.dev + "/";
  // The stored id "USB VID:PID=f055:f044 SNR=g1" is upper-cased for the comparison only and then
  // contains the filter. ttyACM1 has the filter text in its description, which does not count.
  EXPECT_EQ(listed_names("USB VID:PID=F055"), (std::vector<std::string>{dev + "ttyACM0", dev + "ttyS0"}));
  EXPECT_TRUE(listed_names("usb vid:pid=f055").empty()) << "the filter itself is not upper-cased";
  // The match is in the middle of the id, so the filter is a substring and not a prefix.
  EXPECT_EQ(listed_names("SNR=G1"), (std::vector<std::string>{dev + "ttyACM0"}));

  const auto ports = listSerialPorts("USB VID:PID=F055", roots);
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports[0].hardware_id, "USB VID:PID=f055:f044 SNR=g1") << "listed as read";
  EXPECT_EQ(ports[0].description, "Vela Gateway g1");
}

TEST_F(FakeSysfs, MockPortsFollowTheRealPortsWhateverTheFilter) {
  add_acm("ttyACM0", {"F055", "F044", "Vela", "Gateway", "1"});
  MockPortRegistration registry;
  registry.add("sim_mc");

  const auto all = listSerialPorts("", roots);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, roots.dev + "/ttyACM0");
  EXPECT_EQ(all[1], (PortInfo{"sim_mc", "sim_mc-sim simulation", "USB VID:PID=F055:F033"}));

  // The mock port's own hardware id does not contain this filter either, yet it stays, while the
  // real port is dropped.
  EXPECT_EQ(listed_names("NO SUCH DEVICE"), std::vector<std::string>{"sim_mc"});
}

}  // namespace
}  // namespace vela

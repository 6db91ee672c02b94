// BootKey: the boot modes a script may ask the bootloader for, as an enumeration held in one
// byte, like the packet ids: values cross as one character.
#include "app_utils/reflexio_pybind.h"
#include "bind_value_classes.h"
#include "bootlink/boot_flag.h"

namespace vela::pybind {

void bind_boot_key(pybind11::module_& module) {
  // run_app is the bootloader's own default, never requested from the host.
  pybind11::enum_<bootlink::BootKey> cls(module, "BootKey");
  cls.value("system_bootloader", bootlink::BootKey::system_bootloader)
      .value("update_app", bootlink::BootKey::update_app);
  reflexio::python::detail::install_enum_protocol(cls);
}

}  // namespace vela::pybind

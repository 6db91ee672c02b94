// vela::comm::printf over the calling device's console printer.
#include "vela_mc/console_printf.h"

#include <cstdarg>

#include "app_utils/exception.h"
#include "vela_mc/printer.h"

namespace vela::comm {
namespace {

// Per device, like every firmware global.
constinit thread_local ::comm::Printer* device_printer = nullptr;

}  // namespace

// Keeps only the pointer, for the calling thread alone: the printer must outlive its use here, and
// null makes printf raise again.
void set_console_printer(::comm::Printer* printer) { device_printer = printer; }

::comm::Printer* console_printer() { return device_printer; }

// The result is a fixed 0, not a character count.
int printf(const char* format, ...) {
  if (device_printer == nullptr) {
    THROW_APP_EXCEPTION("no console printer on this device: the application sets it with",
                        "vela::comm::set_console_printer");
  }
  va_list arguments;
  va_start(arguments, format);
  try {
    device_printer->printf(format, arguments);
  } catch (...) {
    // va_end has to run on the throwing path too, before the exception goes on.
    va_end(arguments);
    throw;
  }
  va_end(arguments);
  return 0;
}

}  // namespace vela::comm

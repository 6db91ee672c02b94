// The console output of the motor-controller firmware: every part of it prints through
// vela::comm::printf, which writes through the printer of the calling device's application.
#pragma once

namespace comm {
class Printer;
}  // namespace comm

namespace vela::comm {

// Formats one text packet through the calling device's console printer; returns 0. Throws
// app_utils::Exception when the device has no console printer.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The printer vela::comm::printf writes through on the calling simulation thread (one per
// device); the application sets its own at start-up, null removes it.
void set_console_printer(::comm::Printer* printer);
::comm::Printer* console_printer();

}  // namespace vela::comm

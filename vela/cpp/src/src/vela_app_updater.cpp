// Firmware updater: package tests, erase, chunked transfer, install and version check, with
// the progress and error lines the user follows an update by.
#include "vela/vela_app_updater.h"

#include <array>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/file_path.h"
#include "app_utils/make_string.h"
#include "app_utils/vela_packet_id.h"
#include "bootlink/headers.h"
#include "bootlink/name_from_code.h"
#include "bootlink/update_package.h"
#include "bootlink/write_chunk.h"
#include "common/update_selection.h"
#include "common/version_text.h"
#include "vela_comm/packet_id.h"
#include "vela_comm/timeout_exception.h"
#include "vela/python_spelling.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using PacketId = VelaPacketID_wrapper_t;

constexpr std::string_view kUpdateMark = ".update";
constexpr std::string_view kForceMark = "#force";
// A package file name is at least "x.update" long minus one: shorter names are refused.
constexpr std::size_t kShortestPackageName = 7;
// Platform prefix of device versions whose packages name the chip alone (stm32h723 takes h723).
constexpr std::string_view kChipFamilyPrefix = "stm32";
// Tries of one chunk before the transfer gives up.
constexpr int kChunkAttempts = 6;
// Version requests after an install, one second each, before the device counts as silent.
constexpr int kVersionAttempts = 7;

constexpr auto kFirstVersionTimeout = 200ms;
constexpr auto kEraseTimeout = 15000ms;
constexpr auto kChunkTimeout = 200ms;
// The device needs this long to install a bootloader image.
constexpr auto kInstallTimeout = 5000ms;
constexpr auto kRestartPause = 1000ms;
constexpr auto kVersionCheckTimeout = 1000ms;

constexpr std::byte id_byte(PacketId::EnumType id) { return static_cast<std::byte>(id); }

constexpr std::array kVersionRequest{id_byte(PacketId::GetVersion)};

// The '|'-separated parts of a version text that the firmware build fixes: identity, compiler,
// compilation time stamp and revision. The device name and unique id follow them.
constexpr int kFirmwareParts = 4;

// The firmware's own part of a version text, without the device name and unique id: a device
// restarted on the same firmware may report a new name or id, which is no new firmware. A text
// with no more than the firmware's parts is kept whole.
std::string_view firmware_part(std::string_view version) {
  std::size_t end = 0;
  for (int part = 0; part < kFirmwareParts; ++part) {
    end = version.find('|', end);
    if (end == std::string_view::npos) {
      return version;
    }
    ++end;
  }
  return version.substr(0, end - 1);
}

// The version text of a version answer; empty when it holds no text.
std::string version_text(std::span<const std::byte> reply) {
  std::string text;
  if (reply.size() > 1) {
    std::transform(reply.begin() + 1, reply.end(), std::back_inserter(text),
                   [](std::byte b) { return static_cast<char>(b); });
  }
  return text;
}

// A progress or error line, at the caller's indentation.
void log_line(const std::string& line) { app_utils::BlockIndent{line}; }

// A failed chunk attempt, on the standard error stream.
void log_chunk_error(const std::string& line) { std::cerr << line << std::endl; }

// The device's answer to an erase or a chunk: the packet id it answers, then an int32 result.
struct result_reply_t {
  std::uint8_t id;
  std::int32_t result;
};

// Reads a result reply; a reply too short for one raises app_utils::Exception.
result_reply_t read_result_reply(std::span<const std::byte> reply) {
  if (reply.size() < 1 + sizeof(std::int32_t)) {
    THROW_APP_EXCEPTION("exceeding buffer capacity");
  }
  std::uint32_t result = 0;
  for (std::size_t i = 0; i < sizeof result; ++i) {
    result |= std::to_integer<std::uint32_t>(reply[1 + i]) << (8 * i);
  }
  return {std::to_integer<std::uint8_t>(reply[0]), static_cast<std::int32_t>(result)};
}

// The whole file as raw bytes. Only a regular file (or a link to one) is read: a device node
// such as /dev/zero would be read without end, and the open of a pipe would block.
std::vector<std::byte> load_file(std::string_view path) {
  const std::string file_path(path);
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file_path, ignored)) {
    THROW_APP_EXCEPTION("invalid file:", file_path);
  }
  std::ifstream file(file_path, std::ios::binary);
  if (!file) {
    THROW_APP_EXCEPTION("invalid file:", file_path);
  }
  const std::vector<char> text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) {
    THROW_APP_EXCEPTION("invalid file:", file_path);
  }
  std::vector<std::byte> bytes(text.size());
  std::transform(text.begin(), text.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
  return bytes;
}

// Equal platforms, or the device's chip-family prefix right in front of the package's chip.
bool platform_matches(std::string_view package, std::string_view current) {
  if (package == current) {
    return true;
  }
  if (package.empty() || package.size() > current.size()) {
    return false;
  }
  return current.find(package) == kChipFamilyPrefix.size() && current.starts_with(kChipFamilyPrefix);
}

// The name and version tests of a package file against the device's version text.
bool check_package_name(std::string_view path, std::string_view current_version) {
  const std::string file_name = std::filesystem::path(path).filename().string();
  if (file_name.size() < kShortestPackageName || file_name.find(kUpdateMark) == std::string::npos) {
    log_line(app_utils::make_string("error: file extension unknown - expects file ending in '.update', not:",
                                    file_name));
    return false;
  }
  const std::string_view package_name = std::string_view(file_name).substr(0, file_name.rfind(kUpdateMark));
  std::string_view software, version, platform;
  std::string_view current_software, current_version_number, current_platform;
  try {
    parse_version(package_name, software, version, platform);
    parse_version(current_version, current_software, current_version_number, current_platform);
  } catch (const app_utils::Exception& error) {
    log_line(error.what());
    return false;
  }
  // std::string parts: the texts are always set apart by blanks, whatever they begin with.
  if (software != current_software) {
    log_line(app_utils::make_string(
        "error: the software the update describes does not match what is currently installed:",
        std::string(software), "(new) vs", std::string(current_software), "(current)"));
    return false;
  }
  if (!platform_matches(platform, current_platform)) {
    log_line(app_utils::make_string("error: the board hardware does not match:", std::string(platform), "(new) vs",
                                    std::string(current_platform), "(current)"));
    return false;
  }
  return true;
}

// The package's own tests (header, data CRC-32, target) and its target against the device.
bool check_update_package(std::span<const std::byte> package, std::string_view current_version) {
  switch (bootlink::check_package_integrity(package)) {
    case bootlink::package_integrity::invalid:
      log_line("failed: file is invalid");
      return false;
    case bootlink::package_integrity::corrupted:
      log_line("failed: file is corrupted (crc mismatch)");
      return false;
    case bootlink::package_integrity::intact:
      break;
  }
  const bootlink::update_header_t header = bootlink::read_update_header(package);
  const auto part_names = bootlink::find_part_names(header.platform_code);
  if (!part_names) {
    log_line(app_utils::make_string("error: update targets", header.platform_code, "platform, which is unknown"));
    return false;
  }
  const std::size_t bar = current_version.find('|');
  if (bar == std::string_view::npos) {
    log_line(app_utils::make_string("error: failed to parse current device name (", std::string(current_version), ")"));
    return false;
  }
  const std::string_view device = current_version.substr(0, bar);
  const bool targets_device = std::any_of(part_names->begin(), part_names->end(), [device](std::string_view name) {
    return name.empty() || device.find(name) != std::string_view::npos;
  });
  if (!targets_device) {
    const std::vector<std::string> names(part_names->begin(), part_names->end());
    log_line(app_utils::make_string("failed: update targets :", names, ", not current device",
                                    "\"" + std::string(device) + "\""));
  }
  return targets_device;
}

}  // namespace

VelaAppUpdater::VelaAppUpdater(send_fn send, send_wait_reply_fn send_wait_reply,
                               send_collect_replies_fn send_collect_replies, pause_fn pause, restart_fn restart,
                               send_then_await_fn send_then_await, version_after_restart_fn version_after_restart)
    : m_send(std::move(send)),
      m_send_wait_reply(std::move(send_wait_reply)),
      m_send_collect_replies(std::move(send_collect_replies)),
      m_pause(std::move(pause)),
      m_restart(std::move(restart)),
      m_send_then_await(std::move(send_then_await)),
      m_version_after_restart(std::move(version_after_restart)) {
  if (!m_send || !m_send_wait_reply || !m_send_collect_replies) {
    THROW_APP_EXCEPTION("the updater needs its three send functions");
  }
  if (!m_pause) {
    m_pause = [](milliseconds duration) { std::this_thread::sleep_for(duration); };
  }
  if (!m_restart) {
    m_restart = [](const restart_request_t& request) {
      request.send();
      request.restarts();
    };
  }
  if (!m_send_then_await) {
    m_send_then_await = [this](std::span<const std::byte> payload) -> await_reply_fn {
      return [this, request = std::vector<std::byte>(payload.begin(), payload.end())](milliseconds timeout) {
        return m_send_wait_reply(request, timeout);
      };
    };
  }
  if (!m_version_after_restart) {
    m_version_after_restart = [this] { return m_send_wait_reply; };
  }
}

bool VelaAppUpdater::update_firmware(std::string_view path, bool install_app, bool with_bootloader,
                                     bool check_version) {
  app_utils::require_file_path(path);
  std::string current_version;
  if (!path.empty() || check_version) {
    current_version = pull_version(kFirstVersionTimeout);
  }
  if (!path.empty() && !upload_firmware(path, current_version)) {
    return false;
  }
  const std::string_view previous_version = check_version ? std::string_view(current_version) : std::string_view();
  // Its restart names this call as Python spells it, which the user may take again.
  const std::string call = "update_firmware(" + python_path_literal(path) + ", " + python_bool(install_app) + ", " +
                           python_bool(with_bootloader) + ", " + python_bool(check_version) + ")";
  bool installed = false;
  if (with_bootloader) {
    log_line(install_app ? "combined bootloader + app install..." : "bootloader install...");
    installed = install_bootloader(install_app, previous_version, call);
  } else {
    if (!install_app) {
      return true;
    }
    log_line("requesting install...");
    installed = install_bundled_app(previous_version, call);
  }
  log_line(installed ? "  ...install successful" : "  ...install failed");
  return installed;
}

bool VelaAppUpdater::upload_firmware(std::string_view path, std::string_view current_version) {
  app_utils::require_file_path(path);
  if (path.find(kForceMark) == std::string_view::npos && !check_package_name(path, current_version)) {
    return false;
  }
  const std::vector<std::byte> package = load_file(scrub_update_file_path(path));
  log_line("checking update package...");
  if (!check_update_package(package, current_version)) {
    return false;
  }
  log_line("  ...update package ok");
  log_line("erasing old update package...");
  if (!erase_old_update()) {
    return false;
  }
  log_line("  ...erase successful");
  log_line("sending new update package...");
  if (!transmit_app_in_chunks(package)) {
    return false;
  }
  log_line(app_utils::make_string("  ...successfully sent", package.size(), "bytes"));
  return true;
}

bool VelaAppUpdater::erase_old_update() {
  const std::byte request[] = {id_byte(PacketId::EraseNewApp)};
  std::vector<std::byte> reply;
  try {
    m_send_collect_replies(
        request,
        [&reply](std::vector<std::byte> answer) {
          reply = std::move(answer);
          return true;
        },
        kEraseTimeout);
  } catch (const TimeoutException&) {
    log_line("error: no response.");
    return false;
  }
  const result_reply_t answer = read_result_reply(reply);
  if (answer.id != PacketId::EraseNewApp) {
    log_line(app_utils::make_string("failed: bad response from board (", static_cast<char>(answer.id), ")"));
    return false;
  }
  if (answer.result > 0) {
    log_line(app_utils::make_string("failed: (error code ", answer.result, ")"));
    return false;
  }
  return true;
}

bool VelaAppUpdater::transmit_app_in_chunks(std::span<const std::byte> package) {
  // A wrapped 16-bit index would overwrite the start of the update area.
  if (bootlink::chunk_count(package.size()) > bootlink::max_chunk_count) {
    log_line(app_utils::make_string("error: update package of", package.size(), "bytes exceeds the",
                                    bootlink::max_chunk_count * bootlink::max_chunk_data,
                                    "bytes that chunk indices address"));
    return false;
  }
  bootlink::chunk_payload_buffer_t buffer;
  int failures = 0;
  for (std::size_t index = 0; index * bootlink::max_chunk_data < package.size();) {
    const std::size_t first = index * bootlink::max_chunk_data;
    const auto data = package.subspan(first, std::min(bootlink::max_chunk_data, package.size() - first));
    const auto chunk_index = static_cast<std::uint16_t>(index);
    if (send_and_process_app_chunk(chunk_index, bootlink::make_write_chunk(chunk_index, data, buffer))) {
      failures = 0;
      ++index;
    } else if (++failures == kChunkAttempts) {
      log_line(app_utils::make_string("error: ", kChunkAttempts, "attempts failed when transmitting binary update chunk #",
                                      index, "/", package.size() / bootlink::max_chunk_data));
      return false;
    }
  }
  return true;
}

bool VelaAppUpdater::send_and_process_app_chunk(std::uint16_t index, std::span<const std::byte> payload) {
  bool written = false;
  const auto take_acknowledgement = [index, &written](std::vector<std::byte> reply) {
    const result_reply_t answer = read_result_reply(reply);
    if (answer.id != PacketId::WriteNewAppData) {
      log_chunk_error(app_utils::make_string("message id (", packet_id_to_str(answer.id), ") does not match."));
      return true;
    }
    if (answer.result < 0) {
      log_chunk_error(app_utils::make_string("error: ", answer.result, " received at index ", index));
      return true;
    }
    if (answer.result != index) {
      // An earlier attempt's acknowledgement that came after its wait: this one's may follow.
      log_chunk_error(app_utils::make_string("wrong index: ", answer.result, " received, ", index, " expected."));
      return false;
    }
    written = true;
    return true;
  };
  try {
    m_send_collect_replies(payload, take_acknowledgement, kChunkTimeout);
  } catch (const TimeoutException&) {
    log_chunk_error(app_utils::make_string("index ", index, ": no response."));
  }
  return written;
}

bool VelaAppUpdater::install_bootloader(bool combined, std::string_view previous_version, const std::string& call) {
  const std::array request{id_byte(PacketId::BootloaderInstall), std::byte{combined ? std::uint8_t{1} : std::uint8_t{0}}};
  if (combined) {
    // The device resets without answering: the wait just gives it the install time. An answer
    // is its refusal (a package it finds invalid), and it runs on.
    const auto await_refusal = std::make_shared<await_reply_fn>();
    m_restart({.send = [this, request, await_refusal] { *await_refusal = m_send_then_await(request); },
               .restarts = [await_refusal] { return (*await_refusal)(-kInstallTimeout).empty(); },
               .call = call});
    return previous_version.empty() || waitAndCheckVersion(previous_version);
  }
  const std::vector<std::byte> reply = m_send_wait_reply(request, kInstallTimeout);
  return reply.size() >= 2 && reply[1] == std::byte{0};
}

bool VelaAppUpdater::install_bundled_app(std::string_view previous_version, const std::string& call) {
  jump_to_bootloader(bootlink::BootKey::update_app, call);
  return previous_version.empty() || waitAndCheckVersion(previous_version);
}

bool VelaAppUpdater::waitAndCheckVersion(std::string_view previous_version) {
  const send_wait_reply_fn ask_version = m_version_after_restart();
  m_pause(kRestartPause);
  for (int attempt = 0; attempt < kVersionAttempts; ++attempt) {
    const std::string version = version_text(ask_version(kVersionRequest, -kVersionCheckTimeout));
    if (version.empty()) {
      continue;
    }
    std::string_view software, version_number, platform;
    parse_version(version, software, version_number, platform);
    log_line(app_utils::make_string("  app version is now", std::string(version_number)));
    return firmware_part(version) != firmware_part(previous_version);
  }
  log_line("  no response when checking app version");
  return false;
}

void VelaAppUpdater::jump_to_bootloader(bootlink::BootKey key) {
  // As Python spells the key: the call the user may take again.
  jump_to_bootloader(key, "jump_to_bootloader(BootKey." + app_utils::make_string(key) + ")");
}

void VelaAppUpdater::reboot_in_dfu() { jump_to_bootloader(bootlink::BootKey::system_bootloader, "reboot_in_dfu()"); }

void VelaAppUpdater::jump_to_bootloader(bootlink::BootKey key, std::string call) {
  const std::array request{id_byte(PacketId::JumpToBootloader), static_cast<std::byte>(key)};
  // The device resets into its bootloader for these two keys; for any other (run_app names the
  // mode it runs in already) it restarts nothing.
  m_restart({.send = [this, request] { m_send(request); },
             .restarts = [key] {
               return key == bootlink::BootKey::system_bootloader || key == bootlink::BootKey::update_app;
             },
             .call = std::move(call)});
}

std::string VelaAppUpdater::pull_version(milliseconds timeout) {
  return version_text(m_send_wait_reply(kVersionRequest, timeout));
}

void VelaAppUpdater::reboot() {
  const std::array request{id_byte(PacketId::Reboot)};
  m_restart({.send = [this, request] { m_send(request); }, .restarts = [] { return true; }, .call = "reboot()"});
}

}  // namespace vela

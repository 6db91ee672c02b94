// Saving and loading configuration files through the records' YAML text form.
#include "vela_mc/configuration_utils.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>

#include "app_utils/exception.h"
#include "app_utils/file_path.h"
#include "app_utils/file_replacement.h"
#include "app_utils/reflexio_yaml.h"
#include "app_utils/string_utils.h"

namespace vela {

void save_configuration_to_file(const vela_mc_conf_t& conf, std::string_view path,
                                const app_utils::InterruptCheck& interrupt_check) {
  const std::string file(path);
  std::ostringstream text;
  reflexio::to_yaml(reflexio::reflexio_view<const vela_mc_conf_t>{{}, &conf}, text);
  switch (app_utils::replace_file_text(file, text.view(), interrupt_check)) {
    case app_utils::FileReplacement::Replaced: return;
    case app_utils::FileReplacement::CannotOpen: THROW_APP_EXCEPTION("cannot open", file, "for writing");
    case app_utils::FileReplacement::FailedWriting: THROW_APP_EXCEPTION("failed writing", file);
  }
}

namespace {

// The whole text of the file, once every line is known to be UTF-8: the reader's errors quote
// the line they fail on, and that text must reach a Python caller intact.
std::string checked_text(std::ifstream& in, const std::string& file) {
  std::string text;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    const std::size_t column = app_utils::strutils::firstInvalidUtf8(line);
    if (column != std::string::npos) {
      std::ostringstream byte;
      byte << "0x" << std::uppercase << std::hex << static_cast<unsigned>(static_cast<unsigned char>(line[column]));
      THROW_APP_EXCEPTION(file, ": line", number, "is not valid UTF-8 text (byte", byte.str(), "at column",
                          column + 1, ')');
    }
    text += line;
    text += '\n';
  }
  // getline stops at the end of the text, which sets failbit; badbit means the text could not
  // be read at all (a directory, an I/O error).
  if (in.bad()) {
    THROW_APP_EXCEPTION("failed reading", file);
  }
  return text;
}

}  // namespace

void load_from_file(std::string_view path, vela_mc_conf_t& conf) {
  app_utils::require_file_path(path);
  const std::string file(path);
  const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(file));
  if (!std::filesystem::exists(status)) {
    THROW_APP_EXCEPTION(file, "does not exist");
  }
  // A pipe's open blocks until a writer comes, and a device such as /dev/zero is read without
  // end; as the updater does, only a regular file is read (directories and sockets fail to
  // read or open below).
  if (std::filesystem::is_fifo(status) || std::filesystem::is_character_file(status) ||
      std::filesystem::is_block_file(status)) {
    THROW_APP_EXCEPTION(file, "is not a regular file");
  }
  std::ifstream in(file);
  if (!in) {
    THROW_APP_EXCEPTION("cannot open", file, "for reading");
  }
  std::istringstream text(checked_text(in, file));
  reflexio::from_yaml(conf, text);
}

vela_mc_conf_t load_configuration_from_file(std::string_view path) {
  vela_mc_conf_t conf{};
  load_from_file(path, conf);
  return conf;
}

}  // namespace vela

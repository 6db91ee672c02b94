// A parsed version text as devices report it: "identity|compiler|time stamp|revision|name|id",
// the identity being "software-version-platform".
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vela {

class version_info_t {
 public:
  // An empty record: every part and field empty (a node whose version is not known yet).
  version_info_t() = default;
  // Keeps the text without its last '|' and what follows (a text without '|' stays whole),
  // then parses it. Throws "bad version format:" when the identity lacks its three fields.
  explicit version_info_t(std::string text);

  // Copies and moves point their views into their own text.
  version_info_t(const version_info_t& other);
  version_info_t(version_info_t&& other) noexcept;
  version_info_t& operator=(const version_info_t& other);
  version_info_t& operator=(version_info_t&& other) noexcept;
  ~version_info_t() = default;

  // Fills the five parts and the three identity fields from the kept text.
  void parse();

  const std::string& text() const { return m_text; }
  std::string_view app_full() const { return m_parts[0]; }
  std::string_view compiler() const { return m_parts[1]; }
  std::string_view compile_timestamp() const { return m_parts[2]; }
  std::string_view git_info() const { return m_parts[3]; }
  std::string_view name() const { return m_parts[4]; }
  std::string_view app_type() const { return m_software; }
  std::string_view app_version() const { return m_version; }
  std::string_view app_arch() const { return m_platform; }

 private:
  static constexpr std::size_t kParts = 5;

  // Points every view at the same place in m_text as other's views have from other_base,
  // the start of the text they were taken from.
  void take_views(const version_info_t& other, const char* other_base);

  std::string m_text;
  std::array<std::string_view, kParts> m_parts{};
  std::string_view m_software;
  std::string_view m_version;
  std::string_view m_platform;
};

}  // namespace vela

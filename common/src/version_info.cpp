// The version record: a kept text and views of its parts.
#include "common/version_info.h"

#include <utility>

#include "app_utils/string_utils.h"
#include "common/version_text.h"

namespace vela {
namespace {

// The view at the same offset in `to` as `view` has from `from_base`, the start of the text
// it was taken from; empty views stay empty (they may point at constant text elsewhere).
std::string_view same_place(std::string_view view, const char* from_base, const std::string& to) {
  if (view.empty()) {
    return {};
  }
  return std::string_view(to).substr(static_cast<std::size_t>(view.data() - from_base), view.size());
}

}  // namespace

version_info_t::version_info_t(std::string text) : m_text(std::move(text)) {
  const std::size_t last_bar = m_text.rfind('|');
  if (last_bar != std::string::npos) {
    m_text.erase(last_bar);
  }
  parse();
}

version_info_t::version_info_t(const version_info_t& other) : m_text(other.m_text) {
  take_views(other, other.m_text.data());
}

version_info_t::version_info_t(version_info_t&& other) noexcept {
  *this = std::move(other);
}

version_info_t& version_info_t::operator=(const version_info_t& other) {
  if (this != &other) {
    m_text = other.m_text;
    take_views(other, other.m_text.data());
  }
  return *this;
}

version_info_t& version_info_t::operator=(version_info_t&& other) noexcept {
  if (this != &other) {
    // A short text moves out of the source's inline buffer, so its address changes: the
    // views are placed again by their offsets from the old address.
    const char* old_base = other.m_text.data();
    m_text = std::move(other.m_text);
    take_views(other, old_base);
    other.m_text.clear();
    other.m_parts = {};
    other.m_software = other.m_version = other.m_platform = {};
  }
  return *this;
}

void version_info_t::take_views(const version_info_t& other, const char* other_base) {
  for (std::size_t i = 0; i < kParts; ++i) {
    m_parts[i] = same_place(other.m_parts[i], other_base, m_text);
  }
  m_software = same_place(other.m_software, other_base, m_text);
  m_version = same_place(other.m_version, other_base, m_text);
  m_platform = same_place(other.m_platform, other_base, m_text);
}

void version_info_t::parse() {
  m_parts = {};
  app_utils::strutils::split(m_text, '|', m_parts.data(), m_parts.size());
  parse_version(m_parts[0], m_software, m_version, m_platform);
}

}  // namespace vela

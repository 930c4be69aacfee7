#include "lumbra_protocol/protocol/checks.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"

namespace zorvik::desktop::protocol {

namespace {

bool ascii_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool has_ascii_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return ascii_control(static_cast<unsigned char>(c)); });
}

}  // namespace

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

bool safe_name(std::string_view text) {
  if (trim(text).empty()) return false;
  return characters(text) <= 80 && !has_ascii_control(text);
}

bool safe_path(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '/') {
    if (text.find("//") != std::string_view::npos) return false;
  } else if (!(text.size() >= 3 && ascii_letter(text[0]) && text[1] == ':' && text[2] == '\\')) {
    return false;
  }
  return characters(text) <= 1024 && !has_ascii_control(text);
}

bool valid_user_code(std::string_view text) {
  if (text.size() != 9 || text[4] != '-') return false;
  const auto part = [](char c) { return (c >= 'A' && c <= 'Z') || ascii_digit(c); };
  return std::all_of(text.begin(), text.begin() + 4, part) && std::all_of(text.begin() + 5, text.end(), part);
}

bool valid_version(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::ranges::all_of(
      text, [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

std::optional<std::string> runtime_version(std::string_view text) {
  constexpr std::string_view kProgram = "zorvik-agent ";
  constexpr std::string_view kChannel = " (channel=";
  if (!text.starts_with(kProgram)) return std::string(text);
  const std::string_view rest = text.substr(kProgram.size());
  const std::size_t at = rest.find(kChannel);
  if (at == std::string_view::npos || at + kChannel.size() == rest.size() || !text.ends_with(')')) return std::nullopt;
  return std::string(rest.substr(0, at));
}

InstallProgress install_progress(const Capabilities& capabilities) {
  InstallProgress p;
  for (const std::string_view name : {"files", "terminal", "browser", "screen"}) {
    const auto it = capabilities.find(std::string(name));
    if (it == capabilities.end()) continue;
    const Capability& c = it->second;
    const bool has_install = c.detail.is_object() && c.detail.contains("install");
    if (has_install && c.detail["install"] == "failed") {
      ++p.total;
      continue;
    }
    if (c.state == CapabilityState::unavailable) continue;
    ++p.total;
    if (!has_install) ++p.ready;
  }
  return p;
}

}  // namespace zorvik::desktop::protocol

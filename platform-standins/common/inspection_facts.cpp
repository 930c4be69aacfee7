#include "common/inspection_facts.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace zorvik_standin {

namespace fs = std::filesystem;

std::optional<std::string> read_fact(std::string_view absolute) {
  auto text = zorvik::read_file(host_file(absolute));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  std::vector<std::string_view> out;
  for (std::size_t pos = text.find_first_not_of(blanks); pos != std::string_view::npos;
       pos = text.find_first_not_of(blanks, pos)) {
    auto end = text.find_first_of(blanks, pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

int unavailable(std::string_view tool, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tool.size()), tool.data(), static_cast<int>(why.size()),
               why.data());
  return 1;
}

int usage(std::string_view text) {
  std::fprintf(stderr, "usage: %.*s\n", static_cast<int>(text.size()), text.data());
  return 64;
}

std::optional<std::map<std::string, std::string>> apt_periodic() {
  zorvik_core::platform::ToolCommand apt_config{"apt-config", "/usr/bin/apt-config", std::chrono::seconds(20)};
  auto out = zorvik_core::platform::run_tool(apt_config, {"dump", "--format", "%f=%v%n", "APT::Periodic"});
  if (!out) return std::nullopt;
  constexpr std::string_view prefix = "APT::Periodic::";
  std::map<std::string, std::string> values;
  for (std::string_view line : lines(*out)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos || !line.starts_with(prefix)) continue;
    values[std::string(line.substr(prefix.size(), eq - prefix.size()))] =
        std::string(zorvik::trim(line.substr(eq + 1)));
  }
  return values;
}

bool apt_periodic_enabled(const std::map<std::string, std::string>& periodic, const std::string& key) {
  auto it = periodic.find(key);
  if (it == periodic.end() || it->second.empty()) return false;
  if (it->second == "always") return true;
  // A count of days, or of seconds, minutes, hours or days with a unit letter.
  char* end = nullptr;
  long count = std::strtol(it->second.c_str(), &end, 10);
  if (end == it->second.c_str()) return false;
  if (*end != '\0' && !(std::string_view("smhd").find(*end) != std::string_view::npos && end[1] == '\0')) return false;
  return count > 0;
}

}  // namespace zorvik_standin

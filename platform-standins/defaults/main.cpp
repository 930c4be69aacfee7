// Stand-in for macOS defaults: "read <domain> <key>" prints one value of a
// preference file. A domain starting with "/" is the file's path without
// ".plist", any other domain is $HOME/Library/Preferences/<domain>.plist.
// Strings print as they are, numbers in decimal and booleans as 1 or 0.
//
// The system's software-update domain has no such file here; its answers come
// from APT's periodic settings: AutomaticDownload from
// APT::Periodic::Download-Upgradeable-Packages, CriticalUpdateInstall from
// APT::Periodic::Unattended-Upgrade when unattended-upgrades is installed
// (which installs security updates). Its other keys have no value.
#include <plist/plist.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "common/inspection_facts.hpp"

namespace {

constexpr const char* kSoftwareUpdateDomain = "/Library/Preferences/com.apple.SoftwareUpdate";

int no_value(const std::string& domain, const std::string& key) {
  return zorvik_standin::unavailable("defaults", "no value for " + key + " in " + domain);
}

std::filesystem::path domain_file(const std::string& domain) {
  if (domain.starts_with("/")) return domain.ends_with(".plist") ? domain : domain + ".plist";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / "Library/Preferences" / (domain + ".plist");
}

int print_value(plist_t node, const std::string& domain, const std::string& key) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::printf("%s\n", text ? text : "");
      std::free(text);
      return 0;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      std::printf("%d\n", b ? 1 : 0);
      return 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The reader keeps negative integers as their two's complement.
      std::printf("%" PRId64 "\n", static_cast<int64_t>(v));
      return 0;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      std::printf("%.17g\n", v);
      return 0;
    }
    default:
      return zorvik_standin::unavailable(
          "defaults", "the value of " + key + " in " + domain + " is not a string, number or boolean");
  }
}

int read_software_update(const std::string& key) {
  auto periodic = zorvik_standin::apt_periodic();
  if (!periodic) return zorvik_standin::unavailable("defaults", "cannot read APT's periodic settings");
  std::optional<bool> on;
  if (key == "AutomaticDownload") {
    on = zorvik_standin::apt_periodic_enabled(*periodic, "Download-Upgradeable-Packages");
  } else if (key == "CriticalUpdateInstall") {
    std::error_code ec;
    on = zorvik_standin::apt_periodic_enabled(*periodic, "Unattended-Upgrade") &&
         std::filesystem::exists(zorvik_standin::host_file("/usr/bin/unattended-upgrade"), ec);
  }
  if (!on) return no_value(kSoftwareUpdateDomain, key);
  std::printf("%d\n", *on ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "read") return zorvik_standin::usage("defaults read <domain> <key>");
  const std::string domain = argv[2], key = argv[3];
  const auto file = domain_file(domain);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (domain == kSoftwareUpdateDomain) return read_software_update(key);
    return zorvik_standin::unavailable("defaults", "no preference file for " + domain);
  }
  auto bytes = zorvik::read_file(file);
  if (!bytes) return zorvik_standin::unavailable("defaults", "cannot read " + file.string());
  plist_t raw = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &raw);
  std::unique_ptr<void, decltype(&plist_free)> root(raw, &plist_free);
  if (!raw || plist_get_node_type(raw) != PLIST_DICT)
    return zorvik_standin::unavailable("defaults", file.string() + " is not a property list dictionary");
  plist_t node = plist_dict_get_item(raw, key.c_str());
  if (!node) return no_value(domain, key);
  return print_value(node, domain, key);
}

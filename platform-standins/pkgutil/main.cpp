// Stand-in for macOS pkgutil: the installed packages of dpkg's database are the
// package receipts. "--pkgs" lists their identifiers (the package names as
// dpkg shows them, with ":<arch>" for packages installed for several
// architectures); "--pkg-info-plist <id>" prints one receipt as an XML
// property list with its "pkgid" and "pkg-version".
#include <plist/plist.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/inspection_facts.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace {

struct Receipt {
  std::string id;
  std::string version;
};

// One line per package: "<binary:Package>\t<status>\t<version>".
constexpr const char* kFormat = "${binary:Package}\\t${db:Status-Status}\\t${Version}\\n";

// Installed packages matching `name` (every package when empty); an error
// text when dpkg-query fails or knows no such package.
std::vector<Receipt> installed(const std::string& name, std::string& error) {
  zorvik_core::platform::ToolCommand dpkg_query{"dpkg-query", "/usr/bin/dpkg-query", std::chrono::seconds(20)};
  std::vector<std::string> args{"--admindir=" + zorvik_standin::host_file("/var/lib/dpkg").string(), "-W",
                                std::string("-f=") + kFormat};
  if (!name.empty()) args.push_back(name);
  auto out = zorvik_core::platform::run_tool(dpkg_query, args);
  if (!out) {
    error = out.error().message();
    return {};
  }
  std::vector<Receipt> receipts;
  for (std::string_view line : zorvik_standin::lines(*out)) {
    auto t1 = line.find('\t');
    auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || line.substr(t1 + 1, t2 - t1 - 1) != "installed") continue;
    receipts.push_back({std::string(zorvik::trim(line.substr(0, t1))), std::string(zorvik::trim(line.substr(t2 + 1)))});
  }
  return receipts;
}

// A package name, optionally with ":<arch>": anything else (dpkg-query would
// take "*", "?" and "[" as a pattern) names no receipt.
bool is_package_name(std::string_view id) {
  auto colon = id.find(':');
  std::string_view name = id.substr(0, colon);
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.size() < 2 || !lower_alnum(name.front())) return false;
  for (char c : name)
    if (!lower_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  if (colon == std::string_view::npos) return true;
  std::string_view arch = id.substr(colon + 1);
  if (arch.empty()) return false;
  for (char c : arch)
    if (!lower_alnum(c) && c != '-') return false;
  return true;
}

int list_receipts() {
  std::string error;
  auto receipts = installed("", error);
  if (!error.empty()) return zorvik_standin::unavailable("pkgutil", error);
  for (const auto& r : receipts) std::printf("%s\n", r.id.c_str());
  return 0;
}

int receipt_plist(const std::string& id) {
  auto missing = [&] { return zorvik_standin::unavailable("pkgutil", "no receipt for '" + id + "'"); };
  if (!is_package_name(id)) return missing();
  std::string error;
  auto receipts = installed(id, error);
  if (receipts.empty()) return missing();
  std::unique_ptr<void, decltype(&plist_free)> dict(plist_new_dict(), &plist_free);
  plist_dict_set_item(dict.get(), "pkgid", plist_new_string(receipts.front().id.c_str()));
  plist_dict_set_item(dict.get(), "pkg-version", plist_new_string(receipts.front().version.c_str()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  if (!xml) return zorvik_standin::unavailable("pkgutil", "cannot write the property list");
  std::fwrite(xml, 1, length, stdout);
  plist_to_xml_free(xml);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--pkgs") return list_receipts();
  if (args.size() == 2 && args[0] == "--pkg-info-plist") return receipt_plist(args[1]);
  return zorvik_standin::usage("pkgutil --pkgs | --pkg-info-plist <package-id>");
}

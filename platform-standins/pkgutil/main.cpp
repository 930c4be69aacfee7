// Stand-in for macOS pkgutil: the installed packages of dpkg's database
// (/var/lib/dpkg/status) are the package receipts. "--pkgs" lists their identifiers (the package names as
// dpkg shows them, with ":<arch>" for packages installed for several
// architectures); "--pkg-info-plist <id>" prints one receipt as an XML
// property list with its "pkgid" and "pkg-version".
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/inspection_facts.hpp"
#include "common/text.hpp"

namespace {

struct Receipt {
  std::string id;
  std::string version;
};

// One package of dpkg's database, as far as receipts need it.
struct Package {
  std::string name, arch, multi_arch, state, version;
  // The name dpkg shows: with ":<arch>" for a package that may be installed
  // for several architectures at once.
  std::string shown() const { return multi_arch == "same" && !arch.empty() ? name + ":" + arch : name; }
};

// The stanzas of a status file: "Field: value" lines, continuation lines
// starting with a blank, stanzas separated by empty lines. Only the fields a
// receipt needs are kept; a stanza without "Package" is skipped.
void read_stanzas(std::string_view text, std::map<std::pair<std::string, std::string>, Package>& db) {
  Package pkg;
  auto flush = [&] {
    if (!pkg.name.empty()) db[{pkg.name, pkg.arch}] = std::move(pkg);
    pkg = {};
  };
  for (std::string_view line : zorvik_standin::lines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (zorvik::trim(line).empty()) {
      flush();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto field = line.substr(0, colon);
    auto value = std::string(zorvik::trim(line.substr(colon + 1)));
    if (field == "Package") {
      pkg.name = std::move(value);
    } else if (field == "Architecture") {
      pkg.arch = std::move(value);
    } else if (field == "Multi-Arch") {
      pkg.multi_arch = std::move(value);
    } else if (field == "Version") {
      pkg.version = std::move(value);
    } else if (field == "Status") {
      // "<want> <flag> <state>"
      auto w = zorvik_standin::words(value);
      pkg.state = w.size() == 3 ? std::string(w[2]) : std::string();
    }
  }
  flush();
}

// Only the stanzas of package `name` (every stanza when empty): the lines
// "Package: <name>" dpkg writes are found with a plain search, so asking for
// one package does not parse the whole database.
void read_stanzas_of(std::string_view text, const std::string& name,
                     std::map<std::pair<std::string, std::string>, Package>& db) {
  if (name.empty()) return read_stanzas(text, db);
  const std::string needle = "Package: " + name + "\n";
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    auto blank = at < 2 ? std::string_view::npos : text.rfind("\n\n", at - 1);
    auto begin = blank == std::string_view::npos ? 0 : blank + 2;
    auto end = text.find("\n\n", at);
    read_stanzas(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin), db);
  }
}

// Installed packages named `id` ("<name>" or "<name>:<arch>"; every package
// when empty), sorted by name and architecture. Read straight from the status
// file and the pending entries of its "updates" journal (applied in order),
// which together hold what dpkg itself reports; no process is started. An error
// text when the status file cannot be read.
std::vector<Receipt> installed(const std::string& id, std::string& error) {
  const auto admin = zorvik_standin::host_file("/var/lib/dpkg");
  auto status = zorvik::read_file(admin / "status");
  if (!status) {
    error = "cannot read " + (admin / "status").string();
    return {};
  }
  std::map<std::pair<std::string, std::string>, Package> db;
  auto colon = id.find(':');
  const std::string name = id.substr(0, colon);
  read_stanzas_of(*status, name, db);
  std::vector<std::pair<std::uint64_t, std::string>> journal;
  for (const auto& file : zorvik_standin::folder_names(admin / "updates"))
    if (auto n = zorvik_standin::parse_u64(file); n && file.find_first_not_of("0123456789") == std::string::npos)
      journal.emplace_back(*n, file);
  std::sort(journal.begin(), journal.end());
  for (const auto& [n, file] : journal)
    if (auto text = zorvik::read_file(admin / "updates" / file)) read_stanzas_of(*text, name, db);
  std::vector<Receipt> receipts;
  for (const auto& [key, pkg] : db) {
    if (pkg.state != "installed") continue;
    if (!id.empty() &&
        (pkg.name != id.substr(0, colon) || (colon != std::string::npos && pkg.arch != id.substr(colon + 1))))
      continue;
    receipts.push_back({pkg.shown(), pkg.version});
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
  if (!error.empty()) return zorvik_standin::unavailable("pkgutil", error);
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

#include "inventory/collectors/collect_darwin.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "inventory/collectors/collect_linux.hpp"
#include "inventory/collectors/plist_doc.hpp"
#include "inventory/collectors/tool_limits.hpp"
#include "inventory/reports/purl.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::inventory::collectors::collect_darwin {

namespace fs = std::filesystem;
namespace platform = zorvik_core::platform;
using inventory::store::InventoryRow;
using zorvik::Json;
using zorvik::Result;

namespace {

// The lines of a command's output, trimmed, blank ones left out.
std::vector<std::string> nonblank_lines(std::string_view raw) {
  const std::string text = platform::utf8_lossy(raw);
  std::vector<std::string> out;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = zorvik::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::optional<std::string> vendor_of(std::string_view identifier) {
  if (auto vp = reverse_dns_vendor_product(identifier)) return std::move(vp->first);
  return std::nullopt;
}

InventoryRow row(std::string_view kind, std::string_view source, std::string_view name, std::string_view version,
                 std::string_view collected_at) {
  return collectors::collect_linux::inventory_fact_row(kind, source, name, version, collected_at);
}

// --- the Homebrew report ---

zorvik::Error type_error(std::string_view where, std::string_view expected, const Json& got) {
  return zorvik::Error(fmt::format("{}: expected {}, got {}", where, expected, zorvik::json_type_name(got)));
}

Result<std::optional<std::string>> text_or_null(const Json& object, std::string_view key, std::string_view where) {
  const Json* v = zorvik::json_member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(type_error(fmt::format("{}.{}", where, key), "a string or null", *v));
  return v->get<std::string>();
}

Result<std::string> required_text(const Json& object, std::string_view key, std::string_view where) {
  const Json* v = zorvik::json_member(object, key);
  if (v == nullptr) return zorvik::fail(fmt::format("{}: missing {}", where, key));
  if (!v->is_string()) return std::unexpected(type_error(fmt::format("{}.{}", where, key), "a string", *v));
  return v->get<std::string>();
}

// The elements of the array `key` (none when it is missing), each checked to be an object.
Result<std::vector<const Json*>> objects_of(const Json& object, std::string_view key, std::string_view where) {
  std::vector<const Json*> out;
  const Json* v = zorvik::json_member(object, key);
  if (v == nullptr) return out;
  const std::string at = fmt::format("{}{}{}", where, where.empty() ? "" : ".", key);
  if (!v->is_array()) return std::unexpected(type_error(at, "an array", *v));
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (!e.is_object()) return std::unexpected(type_error(fmt::format("{}[{}]", at, i), "an object", e));
    out.push_back(&e);
  }
  return out;
}

Result<BrewFormula> read_formula(const Json& f, const std::string& at) {
  BrewFormula formula;
  formula.name = ZV_TRY(required_text(f, "name", at));
  if (const Json* v = zorvik::json_member(f, "versions"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return std::unexpected(type_error(at + ".versions", "an object", *v));
    formula.versions = BrewVersions{ZV_TRY(text_or_null(*v, "stable", at + ".versions"))};
  }
  formula.license = ZV_TRY(text_or_null(f, "license", at));
  const auto installed = ZV_TRY(objects_of(f, "installed", at));
  for (std::size_t i = 0; i < installed.size(); ++i)
    formula.installed.push_back(
        {ZV_TRY(text_or_null(*installed[i], "version", fmt::format("{}.installed[{}]", at, i)))});
  return formula;
}

// The version of a formula: its first installed entry's, else the stable one, else empty.
std::string formula_version(const BrewFormula& f) {
  if (!f.installed.empty() && f.installed.front().version) return *f.installed.front().version;
  if (f.versions && f.versions->stable) return *f.versions->stable;
  return {};
}

// Runs `brew` with `args`; none when it cannot start, fails or runs too long.
std::optional<platform::CapturedRun> run_brew(const std::vector<std::string>& args) {
  auto run = platform::run_program_captured("brew", args, collector_tool_limits().brew);
  if (!run || !run->succeeded()) return std::nullopt;
  return std::move(*run);
}

}  // namespace

Result<Rows> collect_pkgutil_live(std::string_view collected_at) {
  auto pkgutil = platform::host_tools::tool("pkgutil");
  pkgutil.limit = collector_tool_limits().pkgutil;
  auto listing = platform::run_tool_captured(pkgutil, {"--pkgs"});
  if (!listing) return zorvik::fail(std::move(listing.error()).context("pkgutil --pkgs"));
  if (!listing->succeeded()) return zorvik::fail("pkgutil --pkgs failed");

  Rows rows;
  for (const auto& id : nonblank_lines(listing->out)) {
    auto info = platform::run_tool_captured(pkgutil, {"--pkg-info-plist", id});
    if (!info) return zorvik::fail(std::move(info.error()).context(fmt::format("pkgutil --pkg-info-plist {}", id)));
    if (!info->succeeded()) continue;  // a receipt pkgutil cannot describe is left out
    const PlistDoc plist = ZV_TRY_CTX(PlistDoc::parse(info->out), "parse pkg-info-plist");
    if (!plist.is_dict()) return zorvik::fail("pkg-info dictionary");
    InventoryRow r = row("application", "pkgutil", id, plist.dict_string("pkg-version").value_or(""), collected_at);
    r.vendor = vendor_of(id);
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<Rows> collect_app_bundles_from_dir(const fs::path& dir, std::string_view collected_at) {
  Rows rows;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return rows;
  const auto list_error = [&](const std::error_code& code) {
    return zorvik::fail(zorvik::Error::from_code(fmt::format("read_dir {}", platform::path_to_string(dir)), code));
  };
  fs::directory_iterator it(dir, ec);
  if (ec) return list_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.size() <= 3 || !name.ends_with(".app") || !zorvik::is_valid_utf8(name)) continue;
    std::error_code kind_ec;
    if (!fs::is_directory(it->path(), kind_ec)) continue;
    const fs::path info_path = it->path() / "Contents" / "Info.plist";
    if (!fs::is_regular_file(info_path, kind_ec)) continue;
    const std::string bytes = ZV_TRY(zorvik::read_file(info_path));
    const PlistDoc plist = ZV_TRY_CTX(PlistDoc::parse(bytes), "parse Info.plist");
    if (!plist.is_dict()) return zorvik::fail("Info.plist dictionary");
    const std::string bundle = plist.dict_string("CFBundleIdentifier").value_or(name);
    InventoryRow r = row("application", "app_bundle", bundle,
                         plist.dict_string("CFBundleShortVersionString").value_or(""), collected_at);
    r.vendor = vendor_of(bundle);
    rows.push_back(std::move(r));
  }
  // An entry that could not be read ends the listing with its error.
  if (ec) return list_error(ec);
  return rows;
}

Result<BrewInfoDoc> parse_brew_info(std::string_view json) {
  const Json doc = ZV_TRY(zorvik::parse_json_strict(json));
  if (!doc.is_object()) return std::unexpected(type_error("document", "an object", doc));
  BrewInfoDoc out;
  const auto formulae = ZV_TRY(objects_of(doc, "formulae", ""));
  for (std::size_t i = 0; i < formulae.size(); ++i)
    out.formulae.push_back(ZV_TRY(read_formula(*formulae[i], fmt::format("formulae[{}]", i))));
  const auto casks = ZV_TRY(objects_of(doc, "casks", ""));
  for (std::size_t i = 0; i < casks.size(); ++i) {
    const std::string at = fmt::format("casks[{}]", i);
    BrewCask cask;
    cask.token = ZV_TRY(required_text(*casks[i], "token", at));
    cask.version = ZV_TRY(text_or_null(*casks[i], "version", at));
    out.casks.push_back(std::move(cask));
  }
  return out;
}

Result<Rows> collect_brew_live(std::string_view collected_at) {
  Rows rows;
  if (!run_brew({"--prefix"})) return rows;  // no Homebrew here

  if (auto info = run_brew({"info", "--json=v2", "--installed"})) {
    const BrewInfoDoc doc = ZV_TRY_CTX(parse_brew_info(info->out), "parse brew info json");
    for (const auto& f : doc.formulae) {
      InventoryRow r = row("os_package", "brew", f.name, formula_version(f), collected_at);
      if (f.license) {
        const std::string_view license = zorvik::trim(*f.license);
        if (!license.empty()) r.license_spdx = std::string(license);
      }
      rows.push_back(std::move(r));
    }
    for (const auto& c : doc.casks)
      rows.push_back(row("os_package", "brew", c.token, c.version.value_or(""), collected_at));
    return rows;
  }

  // Without the report, the plain listing: a name and its installed versions per line.
  auto listing = run_brew({"list", "--versions"});
  if (!listing) return rows;
  for (const auto& line : nonblank_lines(listing->out)) {
    std::vector<std::string_view> words;
    for (std::string_view rest = line; !rest.empty();) {
      const auto start = rest.find_first_not_of(" \t\v\f\r");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \t\v\f\r");
      words.push_back(rest.substr(0, end));
      if (words.size() == 2 || end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    if (words.empty()) continue;
    rows.push_back(row("os_package", "brew", words[0], words.size() > 1 ? words[1] : "", collected_at));
  }
  return rows;
}

}  // namespace zorvik_agent::inventory::collectors::collect_darwin

// Package URLs and CPE names of software rows.

#include "inventory/reports/purl.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <mutex>
#include <string_view>

#include "common/fs.hpp"
#include "common/icu.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "inventory/reports/records.hpp"
#include "inventory/reports/utf8.hpp"

namespace zorvik_agent::inventory {

namespace {

constexpr const char* kTarget = "zorvik_agent::inventory::purl";

// ICU is loaded on the first non-ASCII character (common/icu.hpp).
struct Icu {
  decltype(&u_strToLower) str_to_lower = nullptr;
  decltype(&u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&u_charType) char_type = nullptr;
};

const Icu* load_icu() {
  static const std::optional<Icu> icu = []() -> std::optional<Icu> {
    Icu t;
    if (!zorvik::icu_resolve(ZORVIK_ICU_SYMBOL(u_strToLower), t.str_to_lower) ||
        !zorvik::icu_resolve(ZORVIK_ICU_SYMBOL(u_hasBinaryProperty), t.has_binary_property) ||
        !zorvik::icu_resolve(ZORVIK_ICU_SYMBOL(u_charType), t.char_type)) {
      const auto& lib = zorvik::icu_common_library();
      zorvik::log::error(kTarget, "Unicode character data unavailable; non-ASCII CPE characters are escaped as is",
                         {{"library", lib.file}, {"error", lib.handle ? zorvik::dl_error() : lib.error}});
      return std::nullopt;
    }
    return t;
  }();
  return icu ? &*icu : nullptr;
}

bool is_alphanumeric(const Icu& icu, UChar32 c) {
  if (icu.has_binary_property(c, UCHAR_ALPHABETIC)) return true;
  auto type = icu.char_type(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full lower-case mapping of one code point, as UTF-8.
void append_lower(const Icu& icu, std::string& out, UChar32 c) {
  std::array<UChar, 2> src{};
  int32_t n = 0;
  U16_APPEND_UNSAFE(src.data(), n, c);
  std::array<UChar, 8> dst{};
  UErrorCode err = U_ZERO_ERROR;
  int32_t m = icu.str_to_lower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n, "", &err);
  if (U_FAILURE(err) || m > static_cast<int32_t>(dst.size())) {  // cannot happen for one code point
    dst = {src[0], src[1]};
    m = n;
  }
  for (int32_t i = 0; i < m;) {
    UChar32 cp;
    U16_NEXT_UNSAFE(dst.data(), i, cp);
    zorvik::append_utf8(out, static_cast<std::uint32_t>(cp));
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string purl_namespaced(std::string_view type, const std::optional<std::string>& distribution_id,
                            std::string_view name, std::string_view version, std::string_view arch) {
  std::string out = "pkg:";
  out += type;
  out += '/';
  if (distribution_id) {
    std::string ns = purl_component_escape(*distribution_id);
    if (!ns.empty()) {
      out += ns;
      out += '/';
    }
  }
  out += name;
  if (!version.empty()) {
    out += '@';
    out += version;
  }
  if (!arch.empty()) {
    out += "?arch=";
    out += arch;
  }
  return out;
}

// The type of the plain purl for a source, or empty for the other forms.
std::string_view plain_type(std::string_view source) {
  struct Pair {
    std::string_view source, type;
  };
  static constexpr Pair kTypes[] = {
      {"pip", "pypi"},        {"npm", "npm"},           {"gem", "gem"},
      {"pub", "pub"},         {"hex", "hex"},           {"go", "golang"},
      {"brew", "brew"},       {"cran", "cran"},         {"cargo", "cargo"},
      {"nuget", "nuget"},     {"swift", "swift"},       {"conan", "conan"},
      {"hackage", "hackage"}, {"composer", "composer"}, {"cocoapods", "cocoapods"},
      {"docker", "oci"},      {"podman", "oci"},        {"vscode_extension", "vscode-extension"},
  };
  for (const auto& p : kTypes)
    if (p.source == source) return p.type;
  return {};
}

std::optional<std::string> value_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view v = line.substr(prefix.size());
  if (v.ends_with('\r')) v.remove_suffix(1);
  while (v.starts_with('"')) v.remove_prefix(1);
  while (v.ends_with('"')) v.remove_suffix(1);
  return std::string(v);
}

std::optional<VendorProduct> split_at_first(std::string_view name, char sep) {
  auto pos = name.find(sep);
  if (pos == std::string_view::npos) return std::nullopt;
  return VendorProduct{std::string(name.substr(0, pos)), std::string(name.substr(pos + 1))};
}

}  // namespace

std::optional<OsRelease> read_os_release(const std::filesystem::path& path) {
  const auto text = zorvik::read_file(path);
  if (!text || !zorvik::is_valid_utf8(*text)) return std::nullopt;
  std::optional<std::string> id, version_id;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (auto v = value_after(line, "ID=")) id = std::move(v);
    if (auto v = value_after(line, "VERSION_ID=")) version_id = std::move(v);
  }
  if (!id) return std::nullopt;
  return OsRelease{std::move(*id), std::move(version_id)};
}

const std::optional<std::string>& distribution_id() {
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    if (auto r = read_os_release()) return std::move(r->id);
    return std::nullopt;
  }();
  return id;
}

std::string purl_component_escape(std::string_view text) {
  std::string_view t = zorvik::trim(text);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '#':
        out += "%23";
        break;
      case '?':
        out += "%3F";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string purl_plain(std::string_view type, std::string_view name, std::string_view version) {
  std::string out = fmt::format("pkg:{}/{}", type, name);
  if (!version.empty()) {
    out += '@';
    out += version;
  }
  return out;
}

std::string purl_maven(std::string_view name, std::string_view version) {
  std::string_view group, artifact = name;
  if (auto pos = name.find(':'); pos != std::string_view::npos) {
    group = name.substr(0, pos);
    artifact = name.substr(pos + 1);
  }
  std::string out = fmt::format("pkg:maven/{}/{}", group, artifact);
  if (!version.empty()) {
    out += '@';
    out += version;
  }
  return out;
}

std::optional<std::string> purl_for_row(const inventory::store::InventoryRow& row) {
  return purl_for_row(row, distribution_id());
}

std::optional<std::string> purl_for_row(const inventory::store::InventoryRow& row,
                                        const std::optional<std::string>& distribution_id) {
  std::string name = purl_component_escape(row.name);
  if (name.empty()) return std::nullopt;
  const std::string& source = row.source;
  if (source == "julia") return std::nullopt;
  std::string version = purl_component_escape(row.version);
  std::string arch = purl_component_escape(row.arch);
  if (source == "rpm") return purl_namespaced("rpm", distribution_id, name, version, arch);
  if (source == "apk") return purl_namespaced("apk", distribution_id, name, version, arch);
  if (source == "dpkg") return purl_namespaced("deb", distribution_id, name, version, arch);
  if (auto type = plain_type(source); !type.empty()) return purl_plain(type, name, version);
  if (source == "maven") return purl_maven(name, version);
  if (source == "shell_plugin")
    return purl_plain(name.find('/') != std::string::npos ? "github" : "generic", name, version);
  if (source == "mcp_server") return purl_plain("generic", "mcp/" + name, version);
  if (source == "claude_plugin") return purl_plain("generic", "claude-plugin/" + name, version);
  if (source == "kmod" || source == "kext" || source == "sysext" || source == "win_driver")
    return purl_plain("generic", "driver/" + name, version);
  return purl_plain("generic", name, version);
}

std::string cpe_component_escape(std::string_view text) {
  std::string_view t = zorvik::trim(text);
  std::string out;
  out.reserve(t.size());
  std::size_t p = 0;
  while (p < t.size()) {
    char c = t[p];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '_';
      } else if (is_ascii_alnum(c)) {
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      } else {
        out += '\\';
        out += c;
      }
      ++p;
      continue;
    }
    // One character; a malformed sequence stands for U+FFFD.
    std::uint32_t cp;
    std::size_t n = next_char_lossy(t, p, cp);
    std::string_view one = cp == 0xFFFD ? kReplacementChar : t.substr(p, n);
    p += n;
    const Icu* icu = load_icu();
    if (icu && is_alphanumeric(*icu, static_cast<UChar32>(cp))) {
      append_lower(*icu, out, static_cast<UChar32>(cp));
    } else {
      out += '\\';
      out += one;
    }
  }
  return out;
}

std::optional<VendorProduct> reverse_dns_vendor_product(std::string_view identifier) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= identifier.size()) {
    auto dot = identifier.find('.', start);
    if (dot == std::string_view::npos) dot = identifier.size();
    if (dot > start) parts.push_back(identifier.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  for (std::size_t i = parts.size(); i-- > 2;) {
    std::string lower = zorvik::ascii_lower(parts[i]);
    if (lower == "pkg" || lower == "app" || lower == "package") continue;
    return VendorProduct{std::string(parts[1]), std::string(parts[i])};
  }
  return std::nullopt;
}

std::optional<VendorProduct> os_vendor_product(std::string_view kind, std::string_view name) {
  std::string n = zorvik::ascii_lower(name);
  if (kind == "kernel") {
    if (n == "linux") return VendorProduct{"linux", "linux_kernel"};
    return std::nullopt;
  }
  if (kind != "os") return std::nullopt;
  struct Os {
    std::string_view name, vendor, product;
  };
  static constexpr Os kOs[] = {
      {"rhel", "redhat", "enterprise_linux"},
      {"arch", "archlinux", "arch_linux"},
      {"amzn", "amazon", "linux"},
      {"sles", "suse", "linux_enterprise_server"},
      {"rocky", "rocky", "rocky_linux"},
      {"macos", "apple", "macos"},
      {"windows", "microsoft", "windows"},
      {"ubuntu", "canonical", "ubuntu_linux"},
      {"debian", "debian", "debian_linux"},
      {"fedora", "fedoraproject", "fedora"},
      {"centos", "centos", "centos"},
      {"alpine", "alpinelinux", "alpine_linux"},
      {"raspbian", "raspberrypi", "raspbian"},
      {"almalinux", "almalinux", "almalinux"},
      {"opensuse-leap", "opensuse", "leap"},
  };
  for (const auto& os : kOs)
    if (os.name == n) return VendorProduct{std::string(os.vendor), std::string(os.product)};
  return std::nullopt;
}

std::optional<VendorProduct> cpe_vendor_product(const inventory::store::InventoryRow& row) {
  const std::string& source = row.source;
  std::string_view name = zorvik::trim(row.name);
  if (source == "os") return os_vendor_product(row.kind, name);
  if (source == "rpm" || source == "appx" || source == "registry" || source == "win_driver") {
    if (!row.vendor) return std::nullopt;
    std::string_view vendor = zorvik::trim(*row.vendor);
    if (vendor.empty()) return std::nullopt;
    return VendorProduct{std::string(vendor), std::string(name)};
  }
  if (source == "sysext" || source == "kext" || source == "pkgutil" || source == "app_bundle")
    return reverse_dns_vendor_product(name);
  if (source == "shell_plugin") return split_at_first(name, '/');
  if (source == "vscode_extension") return split_at_first(name, '.');
  return std::nullopt;
}

std::optional<std::string> cpe_for_row(const inventory::store::InventoryRow& row) {
  auto vp = cpe_vendor_product(row);
  if (!vp) return std::nullopt;
  const char* part = (row.kind == "os" || row.kind == "kernel") ? "o" : "a";
  std::string vendor = cpe_component_escape(vp->first);
  std::string product = cpe_component_escape(vp->second);
  std::string version = cpe_component_escape(row.version);
  if (vendor.empty() || product.empty() || version.empty()) return std::nullopt;
  return fmt::format("cpe:2.3:{}:{}:{}:{}:*:*:*:*:*:*:*", part, vendor, product, version);
}

}  // namespace zorvik_agent::inventory

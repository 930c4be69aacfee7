#include "agent/update.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "http/libcurl.hpp"

#ifndef ZORVIK_UPDATE_BASE_URL
#define ZORVIK_UPDATE_BASE_URL "https://releases.zorvik.invalid/zorvik/manifest"
#endif

namespace zorvik_agent::agent::update {
namespace {

using zorvik::Json;
using zorvik::OrderedJson;

constexpr int64_t kCacheTtlSecs = 86'400;

struct CacheEntry {
  uint64_t checked_at = 0;
  std::string channel;
  std::string latest_version;
  std::string release_notes_url;
  Manifest manifest;
};

zorvik::Result<std::string> text_member(const Json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return zorvik::fail(fmt::format("missing field `{}`", key));
    return std::string();
  }
  if (!it->is_string())
    return zorvik::fail(fmt::format("invalid type: {}, expected a string for `{}`", zorvik::json_type_name(*it), key));
  return it->get<std::string>();
}

zorvik::Result<Manifest> manifest_from(const Json& j) {
  if (!j.is_object()) return zorvik::fail("invalid type: " + zorvik::json_type_name(j) + ", expected struct Manifest");
  Manifest m;
  m.version = ZV_TRY(text_member(j, "version", true));
  m.release_notes_url = ZV_TRY(text_member(j, "release_notes_url", false));
  if (auto it = j.find("assets"); it != j.end()) {
    if (!it->is_object())
      return zorvik::fail("invalid type: " + zorvik::json_type_name(*it) + ", expected a map for `assets`");
    for (const auto& [name, a] : it->items()) {
      if (!a.is_object())
        return zorvik::fail("invalid type: " + zorvik::json_type_name(a) + ", expected struct ManifestAsset");
      ManifestAsset asset;
      asset.url = ZV_TRY(text_member(a, "url", true));
      asset.sha256 = ZV_TRY(text_member(a, "sha256", false));
      m.assets.emplace(name, std::move(asset));
    }
  }
  return m;
}

OrderedJson manifest_to(const Manifest& m) {
  OrderedJson j;
  j["version"] = m.version;
  j["release_notes_url"] = m.release_notes_url;
  OrderedJson assets = OrderedJson::object();
  for (const auto& [name, a] : m.assets) {  // std::map: sorted names
    OrderedJson aj;
    aj["url"] = a.url;
    aj["sha256"] = a.sha256;
    assets[name] = std::move(aj);
  }
  j["assets"] = std::move(assets);
  return j;
}

std::optional<CacheEntry> read_cache_entry(std::string_view text) {
  auto j = zorvik::parse_json_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  CacheEntry e;
  auto at = j->find("checked_at");
  if (at == j->end() || !at->is_number_unsigned()) {
    if (at == j->end() || !(at->is_number_integer() && at->get<int64_t>() >= 0)) return std::nullopt;
  }
  e.checked_at = at->get<uint64_t>();
  auto ch = text_member(*j, "channel", true);
  auto lv = text_member(*j, "latest_version", true);
  auto rn = text_member(*j, "release_notes_url", true);
  auto mi = j->find("manifest");
  if (!ch || !lv || !rn || mi == j->end()) return std::nullopt;
  auto m = manifest_from(*mi);
  if (!m) return std::nullopt;
  e.channel = *ch;
  e.latest_version = *lv;
  e.release_notes_url = *rn;
  e.manifest = std::move(*m);
  return e;
}

std::string write_cache_entry(const CacheEntry& e) {
  OrderedJson j;
  j["checked_at"] = e.checked_at;
  j["channel"] = e.channel;
  j["latest_version"] = e.latest_version;
  j["release_notes_url"] = e.release_notes_url;
  j["manifest"] = manifest_to(e.manifest);
  return j.dump(2);
}

int64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Manifests are small; refuse runaway bodies.
  if (out->size() + size * n > 8 * 1024 * 1024) return 0;
  out->append(data, size * n);
  return size * n;
}

zorvik::Result<Manifest> fetch(const std::string& url) {
  auto loaded = zorvik_core::http::libcurl();
  if (!loaded) return zorvik::fail(zorvik::Error("build HTTP client").caused_by(loaded.error().render()));
  const zorvik_core::http::Libcurl& lib = **loaded;
  CURL* curl = lib.easy_init();
  if (!curl) return zorvik::fail(zorvik::Error("build HTTP client").caused_by("curl initialisation failed"));
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = lib.easy_perform(curl);
  long status = 0;
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib.easy_cleanup(curl);
  if (rc != CURLE_OK)
    return zorvik::fail(zorvik::Error("fetch manifest " + url).caused_by(errbuf[0] ? errbuf : lib.easy_strerror(rc)));
  if (status < 200 || status > 299) {
    return zorvik::fail(fmt::format("fetch manifest {}: HTTP {}", url, zorvik_core::http::status_text(status)));
  }
  auto j = zorvik::parse_json_strict(body);
  if (!j) return zorvik::fail(std::move(j.error()).context("parse manifest " + url));
  auto m = manifest_from(*j);
  if (!m) return zorvik::fail(std::move(m.error()).context("parse manifest " + url));
  if (m->version.empty()) return zorvik::fail("manifest missing version");
  return m;
}

}  // namespace

std::string default_base() {
  return ZORVIK_UPDATE_BASE_URL;
}

zorvik::Result<Manifest> parse_manifest(std::string_view json) {
  auto j = zorvik::parse_json_strict(json);
  if (!j) return zorvik::fail(std::move(j.error()));
  return manifest_from(*j);
}

zorvik::Result<std::filesystem::path> cache_path() {
  if (auto xdg = zorvik::env_text("XDG_CACHE_HOME"); xdg && !zorvik::trim(*xdg).empty())
    return std::filesystem::path(*xdg) / "zorvik" / "update-check.json";
  if (const char* home = std::getenv("HOME"))
    return std::filesystem::path(home) / ".cache" / "zorvik" / "update-check.json";
  return zorvik::fail("find home dir");
}

std::string strip_build_meta(std::string_view text) {
  std::string_view t = zorvik::trim(text);
  if (auto p = t.find("-dirty"); p != std::string_view::npos) t = t.substr(0, p);
  if (auto p = t.find('+'); p != std::string_view::npos) t = t.substr(0, p);
  return std::string(t);
}

VersionParts parse_version_parts(std::string_view text) {
  std::string t(zorvik::trim(text));
  size_t lead = 0;
  while (lead < t.size() && t[lead] == 'v') ++lead;
  t.erase(0, lead);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!t.empty() && t.back() == 'b') t.pop_back();
  while (t.ends_with("-beta")) t.resize(t.size() - 5);
  uint32_t parts[3] = {0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3 && start <= t.size(); ++i) {
    size_t dot = t.find('.', start);
    std::string_view piece =
        std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    uint32_t v = 0;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    parts[i] = (!piece.empty() && r.ec == std::errc() && r.ptr == piece.data() + piece.size()) ? v : 0;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

bool is_update_available(std::string_view current, std::string_view latest) {
  std::string c = strip_build_meta(current), l = strip_build_meta(latest);
  if (c.empty() || c == "dev") return !(l.empty() || l == "dev");
  if (l.empty() || l == "dev") return false;
  if (c == l) return false;
  return parse_version_parts(l) > parse_version_parts(c);
}

zorvik::Result<UpdateStatus> check_with_base(std::string_view base_url, std::string_view channel_in,
                                             std::string_view current_version) {
  std::string channel = channel_in.empty() ? "stable" : std::string(channel_in);
  auto path = ZV_TRY(cache_path());
  auto status_from = [&](const Manifest& m, const std::string& ch) {
    return UpdateStatus{std::string(current_version), m.version, m.release_notes_url, ch,
                        is_update_available(current_version, m.version)};
  };

  auto cached = zorvik::read_file(path);
  if (!cached && cached.error().code() != std::errc::no_such_file_or_directory)
    return zorvik::fail(std::move(cached.error()).context("read update cache " + path.string()));
  if (cached && !zorvik::is_valid_utf8(*cached))
    return zorvik::fail(
        zorvik::Error("read update cache " + path.string()).caused_by("stream did not contain valid UTF-8"));
  if (cached) {
    if (auto e = read_cache_entry(*cached); e && e->channel == channel) {
      int64_t now = unix_now();
      int64_t age = now < 0 ? 0 : std::max<int64_t>(0, now - static_cast<int64_t>(e->checked_at));
      if (age <= kCacheTtlSecs) return status_from(e->manifest, e->channel);
    }
  }

  std::vector<std::string> candidates{channel};
  for (const char* c : {"dev", "stable", "latest"})
    if (channel != c) candidates.emplace_back(c);
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::optional<zorvik::Error> last;
  for (const auto& ch : candidates) {
    auto m = fetch(base + "/" + ch + ".json");
    if (!m) {
      last = std::move(m.error());
      continue;
    }
    CacheEntry e{static_cast<uint64_t>(std::max<int64_t>(0, unix_now())), ch, m->version, m->release_notes_url, *m};
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!ec) std::ofstream(path, std::ios::binary | std::ios::trunc) << write_cache_entry(e);
    return status_from(*m, ch);
  }
  return zorvik::fail(std::move(*last));
}

zorvik::Result<UpdateStatus> check(std::string_view channel, std::string_view current_version) {
  return check_with_base(default_base(), channel, current_version);
}

}  // namespace zorvik_agent::agent::update

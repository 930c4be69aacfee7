#include "security/security_policy.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/yaml_decode.hpp"

namespace zorvik_core::security {
namespace {

using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

constexpr std::chrono::seconds kDefaultMaxAge{300};

constexpr std::string_view kLogTarget = "zorvik_core::security";

// Entries a record may hold beyond twice its live ones before it is rewritten.
constexpr std::size_t kRecordSlack = 64;

std::string key_digest(const std::string& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The record's file name names the key without giving anything away about it:
// a MAC made with the key, not a plain digest one could test guesses against.
std::string record_name(const std::string& key) {
  static constexpr std::string_view label = "control nonce record";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(label.data()),
       label.size(), mac, &len);
  return zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(mac), 16)) + ".nonces";
}

// One nonce record per signing key (and folder), so that rebuilding a policy
// never reopens a replay window. Records in memory only are kept for the life
// of the process. Records kept on disk are shared while some policy holds
// them and read again from disk by the next policy after that, as a new
// process would read them.
std::shared_ptr<NonceCache> nonce_cache_for_key(const std::string& key, const std::filesystem::path& dir,
                                                std::chrono::nanoseconds lifetime) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<NonceCache>> in_memory;
  static std::map<std::filesystem::path, std::weak_ptr<NonceCache>> on_disk;
  std::lock_guard l(mu);
  if (dir.empty()) {
    auto& slot = in_memory[key_digest(key)];
    if (!slot) slot = std::make_shared<NonceCache>();
    return slot;
  }
  std::erase_if(on_disk, [](const auto& kv) { return kv.second.expired(); });
  const auto file = dir / record_name(key);
  if (auto live = on_disk[file].lock()) return live;
  auto cache = NonceCache::kept_in(file, lifetime);
  on_disk[file] = cache;
  return cache;
}

std::optional<SignedControlValidator> build_validator(const SignedControlPolicy& sc, const std::filesystem::path& dir) {
  if (!sc.enabled || sc.key.empty()) return std::nullopt;
  auto max_age = sc.max_age.value_or(kDefaultMaxAge);
  if (max_age.count() == 0) max_age = kDefaultMaxAge;
  return SignedControlValidator{sc.key, max_age, max_age, nonce_cache_for_key(sc.key, dir, max_age)};
}

// --- YAML decoding -------------------------------------------------------

struct Field {
  std::string path;
  Result<std::string> scalar_text(const YAML::Node& n, std::string_view expected) const {
    if (!n.IsScalar()) return fail(at(fmt::format("invalid type: {}, expected {}", kind(n), expected)));
    return n.Scalar();
  }
  std::string at(std::string_view message) const { return fmt::format("field {}: {}", path, message); }
  static std::string kind(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Null:
        return "unit value";
      case YAML::NodeType::Sequence:
        return "sequence";
      case YAML::NodeType::Map:
        return "map";
      default:
        return "scalar";
    }
  }
};

std::string join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// Plain (unquoted) scalars; values built in memory, as from a managed JSON
// profile, carry no tag and count as plain unless marked as text.
bool plain(const YAML::Node& n) {
  return !yaml::is_quoted_scalar(n);
}

bool looks_like_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}
bool looks_like_number(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  double d;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && p == s.data() + s.size()) return true;
  return s.starts_with("0x") || s.starts_with("0o");
}

Result<std::string> read_text(const YAML::Node& n, const Field& f) {
  auto s = ZV_TRY(f.scalar_text(n, "a string"));
  if (plain(n)) {
    if (looks_like_bool(s)) return fail(f.at(fmt::format("invalid type: boolean `{}`, expected a string", s)));
    if (looks_like_number(s)) return fail(f.at(fmt::format("invalid type: number `{}`, expected a string", s)));
  }
  return s;
}

Result<std::uint64_t> read_unsigned(const YAML::Node& n, const Field& f) {
  auto s = ZV_TRY(f.scalar_text(n, "an unsigned integer"));
  std::string_view v = s;
  if (plain(n) && v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (!plain(n) || v.empty() || ec != std::errc() || p != v.data() + v.size())
    return fail(f.at(fmt::format("invalid value: {}, expected an unsigned integer", zorvik::quoted(s))));
  return out;
}

Result<bool> read_bool(const YAML::Node& n, const Field& f) {
  auto s = ZV_TRY(f.scalar_text(n, "a boolean"));
  if (plain(n) && (s == "true" || s == "True" || s == "TRUE")) return true;
  if (plain(n) && (s == "false" || s == "False" || s == "FALSE")) return false;
  return fail(f.at(fmt::format("invalid value: {}, expected a boolean", zorvik::quoted(s))));
}

Result<std::optional<std::chrono::nanoseconds>> read_duration(const YAML::Node& n, const Field& f) {
  if (n.IsNull()) return std::optional<std::chrono::nanoseconds>{};
  auto s = ZV_TRY(f.scalar_text(n, "a duration"));
  auto d = zorvik::parse_duration(s);
  if (!d) return fail(f.at(d.error().message()));
  return std::optional<std::chrono::nanoseconds>(*d);
}

// Calls `on_member(name, value, field)` for each member of a mapping; refuses
// repeated members among `known` and a section that is not a mapping.
template <class F>
Status each_member(const YAML::Node& n, const std::string& path, std::initializer_list<std::string_view> known,
                   F&& on_member) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) {
    Field f{path.empty() ? "." : path};
    auto msg = fmt::format("invalid type: {}, expected a mapping", Field::kind(n));
    return fail(path.empty() ? msg : f.at(msg));
  }
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& name = kv.first.Scalar();
    bool is_known = false;
    for (auto k : known) is_known = is_known || k == name;
    if (!is_known) continue;
    if (!seen.insert(name).second) return fail(Field{join(path, name)}.at(fmt::format("duplicate field `{}`", name)));
    ZV_TRY(on_member(name, kv.second, Field{join(path, name)}));
  }
  return {};
}

Status decode_signed_control(const YAML::Node& n, const std::string& path, SignedControlPolicy& out) {
  return each_member(n, path, {"enabled", "key", "key_env", "max_age"},
                     [&](const std::string& name, const YAML::Node& v, const Field& f) -> Status {
                       if (name == "enabled") out.enabled = ZV_TRY(read_bool(v, f));
                       if (name == "key") out.key = ZV_TRY(read_text(v, f));
                       if (name == "key_env") out.key_env = ZV_TRY(read_text(v, f));
                       if (name == "max_age") out.max_age = ZV_TRY(read_duration(v, f));
                       return {};
                     });
}

Status decode_rpc(const YAML::Node& n, const std::string& path, ShellSecurityPolicy& out) {
  return each_member(
      n, path, {"allowed_commands"}, [&](const std::string&, const YAML::Node& v, const Field& f) -> Status {
        if (v.IsNull()) return {};
        if (!v.IsSequence()) return fail(f.at(fmt::format("invalid type: {}, expected a sequence", Field::kind(v))));
        for (std::size_t i = 0; i < v.size(); ++i)
          out.allowed_commands.push_back(ZV_TRY(read_text(v[i], Field{fmt::format("{}[{}]", f.path, i)})));
        return {};
      });
}

}  // namespace

std::shared_ptr<NonceCache> NonceCache::kept_in(const std::filesystem::path& file, std::chrono::nanoseconds lifetime) {
  auto cache = std::make_shared<NonceCache>();
  cache->lifetime_ = lifetime;
  auto store = NonceStore::open(file, zorvik::now(), lifetime);
  if (!store) {
    cache->refuse_all_ = true;
    zorvik::log::error(kLogTarget, "signed control messages are refused: used nonces cannot be recorded",
                       {{"error", store.error().render()}});
    return cache;
  }
  if (store->found() == NonceStore::Found::set_aside)
    zorvik::log::warn(kLogTarget,
                      "record of used control nonces was unreadable and is set aside; messages signed before now "
                      "are refused",
                      {{"file", file.string() + ".corrupt"}});
  else if (store->found() == NonceStore::Found::missing)
    zorvik::log::info(kLogTarget, "no record of used control nonces; messages signed before now are refused",
                      {{"file", file.string()}});
  cache->complete_since_ = store->complete_since();
  for (const auto& e : store->take_loaded()) cache->remember(e.nonce, e.stamped);
  cache->store_ = std::move(*store);
  return cache;
}

void NonceCache::remember(const NonceDigest& nonce, zorvik::SystemTime stamped) {
  if (seen_.emplace(nonce, stamped).second) by_time_.emplace(stamped, nonce);
}

bool NonceCache::check_and_insert(const std::string& nonce, zorvik::SystemTime stamped, zorvik::SystemTime now,
                                  std::chrono::nanoseconds lifetime) {
  std::lock_guard l(mu_);
  if (refuse_all_) return false;
  // Policies sharing a key may have different windows; keep nonces for the widest.
  lifetime_ = std::max(lifetime_, lifetime);
  auto horizon = now - lifetime_;
  while (!by_time_.empty() && by_time_.begin()->first < horizon) {
    seen_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  if (stamped < complete_since_) return false;
  const auto digest = nonce_digest(nonce);
  if (seen_.contains(digest)) return false;
  if (store_) {
    // On disk before the message is acted on, or not accepted at all.
    if (auto st = store_->append({digest, stamped}); !st) {
      zorvik::log::error(kLogTarget, "signed control message refused: its nonce cannot be recorded",
                         {{"error", st.error().render()}});
      return false;
    }
  }
  remember(digest, stamped);
  if (store_ && store_->entries_in_file() >= 2 * seen_.size() + kRecordSlack) {
    std::vector<NonceEntry> live;
    live.reserve(seen_.size());
    for (const auto& [d, t] : seen_) live.push_back({d, t});
    // A failed rewrite leaves the longer record in place, still complete.
    if (auto st = store_->rewrite(live); !st)
      zorvik::log::warn(kLogTarget, "record of used control nonces not compacted", {{"error", st.error().render()}});
  }
  return true;
}

std::size_t NonceCache::size() const {
  std::lock_guard l(mu_);
  return seen_.size();
}

void SecurityPolicy::normalize() {
  if (max_payload_bytes == 0) max_payload_bytes = kDefaultMaxPayloadBytes;
  if (max_storage_bytes == 0) max_storage_bytes = kDefaultMaxStorageBytes;
  if (max_storage_item_bytes == 0) max_storage_item_bytes = kDefaultMaxStorageItemBytes;
  if (max_storage_bucket_items == 0) max_storage_bucket_items = kDefaultMaxStorageBucketItems;
  auto& sc = signed_control;
  if (sc.key.empty() && !sc.key_env.empty()) {
    if (auto v = zorvik::env_text(sc.key_env.c_str())) {
      auto trimmed = zorvik::trim(*v);
      if (!trimmed.empty()) sc.key = std::string(trimmed);
    }
  }
  if (!sc.max_age) sc.max_age = kDefaultMaxAge;
  if (!sc.key.empty() || !sc.key_env.empty()) sc.enabled = true;
  validator = build_validator(sc, nonce_dir);
}

Status SecurityPolicy::validate() const {
  if (!signed_control.enabled || !signed_control.key.empty()) return {};
  if (!signed_control.key_env.empty())
    return fail("security.signed_control.key_env " + zorvik::quoted(signed_control.key_env) + " is not set");
  return fail("security.signed_control requires signing key or key_env");
}

SecurityPolicy SecurityPolicy::clone() const {
  SecurityPolicy copy = *this;
  copy.validator = build_validator(copy.signed_control, copy.nonce_dir);
  return copy;
}

Result<SecurityPolicy> decode_security_policy(const YAML::Node& section) {
  SecurityPolicy p;
  if (!section.IsDefined()) return p;
  ZV_TRY(each_member(section, "",
                     {"max_payload_bytes", "max_storage_bytes", "max_storage_item_bytes", "max_storage_bucket_items",
                      "expose_sensitive_telemetry", "rpc", "signed_control"},
                     [&](const std::string& name, const YAML::Node& v, const Field& f) -> Status {
                       if (name == "max_payload_bytes") p.max_payload_bytes = ZV_TRY(read_unsigned(v, f));
                       if (name == "max_storage_bytes") p.max_storage_bytes = ZV_TRY(read_unsigned(v, f));
                       if (name == "max_storage_item_bytes") p.max_storage_item_bytes = ZV_TRY(read_unsigned(v, f));
                       if (name == "max_storage_bucket_items") p.max_storage_bucket_items = ZV_TRY(read_unsigned(v, f));
                       if (name == "expose_sensitive_telemetry") p.expose_sensitive_telemetry = ZV_TRY(read_bool(v, f));
                       if (name == "rpc") ZV_TRY(decode_rpc(v, f.path, p.rpc));
                       if (name == "signed_control") ZV_TRY(decode_signed_control(v, f.path, p.signed_control));
                       return {};
                     }));
  return p;
}

}  // namespace zorvik_core::security

#include "install/chrome_profiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "common/characters.hpp"
#include "common/text.hpp"
#include "session/app_location.hpp"
#include "session/environment.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxLocalState = 4194304;
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kMaxProfiles = 32;
constexpr std::size_t kMaxNameCharacters = 80;

std::string cleanName(const std::string& name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t p = 0; p < name.size();) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_seq(name, p, cp);
    if (len == 0) len = 1, cp = 0xfffd;
    if (!control_or_format(cp)) kept.append(name, p, len);
    p += len;
  }
  return first_user_perceived_characters(kept, kMaxNameCharacters);
}

std::string openFailure(int error) {
  if (error == EPERM || error == EACCES) return "permission_required";
  if (error == ENOENT || error == ENOTDIR) return "missing";
  if (error == ELOOP) return "invalid";
  return "unavailable";
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// The bytes of "Local State", or the state word that stops the discovery.
std::variant<std::string, std::string> readLocalState(const std::filesystem::path& path, std::uint32_t uid) {
  using Out = std::variant<std::string, std::string>;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Out(std::in_place_index<1>, openFailure(errno));
  Closer closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Out(std::in_place_index<1>, "unavailable");
  if (!S_ISREG(st.st_mode) || st.st_uid != uid) return Out(std::in_place_index<1>, "invalid");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLocalState) return Out(std::in_place_index<1>, "too_large");
  std::string data;
  data.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxLocalState) + 1);
  std::size_t have = 0;
  while (have <= kMaxLocalState) {
    if (data.size() < have + kChunk) data.resize(std::min(have + kChunk, kMaxLocalState + 1));
    const std::size_t want = std::min(kChunk, kMaxLocalState + 1 - have);
    const ssize_t n = ::read(fd, data.data() + have, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Out(std::in_place_index<1>, openFailure(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxLocalState) return Out(std::in_place_index<1>, "too_large");
  data.resize(have);
  return Out(std::in_place_index<0>, std::move(data));
}

// Reads "Local State" as a stream of JSON events and keeps only
// profile.info_cache: its keys and each entry's "name" text. Chrome keeps
// megabytes of other members that need no tree of their own. A repeated
// member counts as its last occurrence.
struct ProfileScan : nlohmann::json_sax<json> {
  enum class Role { Top, Profile, Cache, Entry, Other };
  struct Frame {
    Role role;
    bool object;
    std::string key;  // the member being read, in an object
  };

  bool topObject = false;
  bool profileObject = false;
  bool cacheObject = false;
  std::map<std::string, std::optional<std::string>> entries;
  std::set<std::string> notObjects;  // info_cache members whose value is not an object

  bool valid() const { return topObject && profileObject && cacheObject && notObjects.empty(); }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override {
    stack_.push_back({entering(true), true, {}});
    return true;
  }
  bool key(string_t& name) override {
    stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back({entering(false), false, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The role of a value starting now, noting what its place asks for.
  Role entering(bool object, const std::string* text = nullptr) {
    if (stack_.empty()) {
      topObject = object;
      return Role::Top;
    }
    const Frame& parent = stack_.back();
    if (!parent.object) return Role::Other;
    switch (parent.role) {
      case Role::Top:
        if (parent.key != "profile") break;
        profileObject = object;
        cacheObject = false;
        entries.clear();
        notObjects.clear();
        return Role::Profile;
      case Role::Profile:
        if (parent.key != "info_cache") break;
        cacheObject = object;
        entries.clear();
        notObjects.clear();
        return Role::Cache;
      case Role::Cache:
        if (object) {
          entries[parent.key] = std::nullopt;
          notObjects.erase(parent.key);
        } else {
          entries.erase(parent.key);
          notObjects.insert(parent.key);
        }
        return Role::Entry;
      case Role::Entry:
        if (parent.key == "name") entries[entryKey()] = text ? std::optional<std::string>(*text) : std::nullopt;
        break;
      case Role::Other:
        break;
    }
    return Role::Other;
  }
  bool scalar(const std::string* text) {
    entering(false, text);
    return true;
  }
  // The info_cache member whose entry is being read.
  const std::string& entryKey() const { return stack_[stack_.size() - 2].key; }

  std::vector<Frame> stack_;
};

}  // namespace

bool validChromeProfile(std::string_view name) {
  if (name == "Default") return true;
  constexpr std::string_view kPrefix = "Profile ";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : name.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

std::pair<std::vector<ChromeProfile>, std::string> chromeProfileDiscovery(const LumbraEnvironment& env) {
  std::pair<std::vector<ChromeProfile>, std::string> out;
  auto bytes = readLocalState(env.home / "Library/Application Support/Google/Chrome/Local State", env.identity.uid);
  if (bytes.index() == 1) {
    out.second = std::get<1>(bytes);
    return out;
  }
  ProfileScan scan;
  if (!json::sax_parse(std::get<0>(bytes), &scan) || !scan.valid()) {
    out.second = "invalid";
    return out;
  }
  // The keys come sorted by their bytes, which for UTF-8 is code point order.
  for (const auto& [key, name] : scan.entries) {
    if (!validChromeProfile(key)) continue;
    out.first.push_back({key, cleanName(name.value_or(key))});
    if (out.first.size() == kMaxProfiles) break;
  }
  out.second = out.first.empty() ? "empty" : "ready";
  return out;
}

void addChromeDiscovery(const LumbraEnvironment& env, Event& event) {
  auto [profiles, state] = chromeProfileDiscovery(env);
  json list = json::array();
  for (auto& p : profiles) list.push_back({{"id", std::move(p.id)}, {"name", std::move(p.name)}});
  event["chromeProfiles"] = std::move(list);
  event["chromeProfileDiscovery"] = state;
  event["chromeInstalled"] = chromeApp(env.home, env.fileExists).has_value();
}

}  // namespace zorvik::lumbra

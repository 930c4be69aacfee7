#include "install/browser_extension.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "install/install_layout.hpp"
#include "protocol/json_text.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra::BrowserExtension {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kUpdateRequired = "Update Zorvik Lumbra before enabling Chrome access.";
constexpr const char* kRegistrationFailed =
    "Zorvik Lumbra could not set up its link with Chrome. Chrome access was not changed.";

// "^[a-p]{32}$"
bool validId(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// "^[a-z0-9_]+(\.[a-z0-9_]+)+$", at most 128 characters.
bool validHost(const std::string& host) {
  if (host.empty() || host.size() > 128 || host.front() == '.' || host.back() == '.') return false;
  bool dotted = false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (host[i - 1] == '.') return false;
      dotted = true;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return dotted;
}

std::string origin(const Identity& identity) {
  return "chrome-extension://" + identity.id + "/";
}

// A path's pieces, the root counted as one ("/a" has two).
std::size_t components(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// Single-quoted for the shell, each "'" inside written as "'\''".
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::optional<json> objectAt(const fs::path& path, std::size_t maxBytes) {
  auto data = boundedFile(path, maxBytes);
  if (!data) return std::nullopt;
  try {
    json value = readJson(*data);
    if (value.is_object()) return value;
  } catch (...) {
  }
  return json();
}

}  // namespace

Resources resources(const std::string& helperPath) {
  const fs::path contents = fs::path(helperPath).lexically_normal().parent_path().parent_path();
  const fs::path chrome = contents / "Resources" / "Chrome";
  return {chrome / "node", chrome / "adapter" / "host.mjs", chrome / "adapter" / "broker.mjs",
          chrome / "adapter" / "extension.json"};
}

fs::path launcherPath(const fs::path& root) {
  return root / "nodes" / "lumbra-browser" / "native-host";
}

fs::path manifestFolder(const fs::path& home) {
  return home / "Library/Application Support/Google/Chrome/NativeMessagingHosts";
}

fs::path troublePath(const fs::path& root) {
  return root / "config" / "lumbra-browser-host.json";
}

std::optional<Identity> identity(const fs::path& at) {
  auto object = objectAt(at, 4096);
  if (!object || !object->is_object() || object->size() != 2) return std::nullopt;
  const json* id = member(*object, "id");
  const json* host = member(*object, "host");
  if (!id || !host || !id->is_string() || !host->is_string()) return std::nullopt;
  Identity out{id->get<std::string>(), host->get<std::string>()};
  if (!validId(out.id) || !validHost(out.host)) return std::nullopt;
  return out;
}

std::optional<Identity> lookUp(const std::string& helperPath, const std::optional<fs::path>& sourceFolder) {
  if (auto own = identity(resources(helperPath).descriptor)) return own;
  if (!sourceFolder) return std::nullopt;
  fs::path folder = *sourceFolder;
  for (int i = 0; i <= 7; ++i) {
    if (auto found = identity(folder / "nodes" / "browser" / "adapter" / "extension.json")) return found;
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

std::optional<Identity> current(const LumbraEnvironment& env) {
#ifdef ZORVIK_LUMBRA_SOURCE_FOLDER
  // Test builds only: a helper run from the build tree finds the source's descriptor.
  static const std::optional<Identity> found = lookUp(env.helperPath, fs::path(ZORVIK_LUMBRA_SOURCE_FOLDER));
#else
  static const std::optional<Identity> found = lookUp(env.helperPath, std::nullopt);
#endif
  return found;
}

int place(std::string_view data, const fs::path& at) {
  const fs::path folder = at.parent_path();
  std::vector<fs::path> missing;
  for (fs::path p = folder; components(p) >= 2 && !fileExists(p); p = p.parent_path()) missing.push_back(p);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0) {
      (void)::chmod(it->c_str(), 0755);  // whatever the umask took away
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  fs::path temporary;
  try {
    std::string name = ".";
    name.append(at.filename().string()).append(".").append(uuidText()).append(".tmp");
    temporary = folder / name;
  } catch (...) {
    return EIO;
  }
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    (void)::unlink(temporary.c_str());
    return error;
  };
  errno = 0;
  const ssize_t written = ::write(fd, data.data(), data.size());
  if (written < 0 || static_cast<std::size_t>(written) != data.size()) return fail(errno ? errno : EIO);
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temporary.c_str(), at.c_str()) != 0) return fail(errno);
  return 0;
}

bool locked(const fs::path& path) {
  fs::path entry = path;
  while (!fileExists(entry)) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    if (components(entry) < 2) return false;
    entry = entry.parent_path();
  }
  const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  return known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

void note(const InstallLayout& layout, std::string_view reason) {
  try {
    InstallLayout::writeSecret(troublePath(layout.root()), fileJson(json{{"reason", reason}}));
  } catch (...) {
  }
}

void writeLauncher(const InstallLayout& layout, const fs::path& node, const fs::path& host) {
  ensureDirectory(layout.root() / "nodes");
  ensureDirectory(layout.root() / "nodes" / "lumbra-browser");
  const std::string text = "#!/bin/sh\nexec " + quoted(node.string()) + " " + quoted(host.string()) + " " +
                           quoted(layout.root().string()) + " \"$@\"\n";
  writeAtomic(launcherPath(layout.root()), text, 0700);
}

bool registerHost(const LumbraEnvironment& env, const InstallLayout& layout, const PlaceFunction& placer) {
  const Resources app = resources(env.helperPath);
  const auto id = identity(app.descriptor);
  if (!id || !env.fileExists(app.node.string()) || !env.fileExists(app.host.string())) {
    note(layout, "failed");
    throw LumbraFailure("APP_UPDATE_REQUIRED", kUpdateRequired);
  }
  try {
    writeLauncher(layout, app.node, app.host);
  } catch (...) {
    note(layout, "failed");
    throw LumbraFailure("CHROME_REGISTRATION_FAILED", kRegistrationFailed);
  }
  const json manifest{{"allowed_origins", json::array({origin(*id)})},
                      {"description", "Zorvik Lumbra"},
                      {"name", id->host},
                      {"path", launcherPath(layout.root()).string()},
                      {"type", "stdio"}};
  const fs::path folder = manifestFolder(env.home);
  const int result = placer(fileJson(manifest), folder / (id->host + ".json"));
  if (result == 0) {
    (void)::unlink(troublePath(layout.root()).c_str());
    return true;
  }
  if (result == EPERM && !locked(folder)) {
    note(layout, "refused");
    return false;
  }
  note(layout, "failed");
  throw LumbraFailure("CHROME_REGISTRATION_FAILED", kRegistrationFailed);
}

void followApp(const LumbraEnvironment& env, const InstallLayout& layout) {
  const Resources app = resources(env.helperPath);
  try {
    writeLauncher(layout, app.node, app.host);
  } catch (...) {
  }
}

void unregister(const LumbraEnvironment& env) {
  auto id = identity(resources(env.helperPath).descriptor);
  if (!id) id = current(env);
  if (!id) return;
  const fs::path manifest = manifestFolder(env.home) / (id->host + ".json");
  auto object = objectAt(manifest, 8192);
  if (!object || !object->is_object()) return;
  const json* name = member(*object, "name");
  const json* origins = member(*object, "allowed_origins");
  if (!name || !name->is_string() || *name != id->host || !origins || !origins->is_array()) return;
  if (!std::all_of(origins->begin(), origins->end(), [](const json& o) { return o.is_string(); })) return;
  if (std::find(origins->begin(), origins->end(), json(origin(*id))) == origins->end()) return;
  (void)::unlink(manifest.c_str());
}

std::optional<std::string> trouble(const InstallLayout& layout) {
  auto object = objectAt(troublePath(layout.root()), 256);
  if (!object) return std::nullopt;
  const json* reason = object->is_object() ? member(*object, "reason") : nullptr;
  if (reason && reason->is_string() && *reason == "refused") return "refused";
  return "failed";
}

}  // namespace zorvik::lumbra::BrowserExtension

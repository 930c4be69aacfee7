#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"

#ifndef ZORVIK_SYSTEM_ROOT
#define ZORVIK_SYSTEM_ROOT "/var/lib/zorvik"
#endif

namespace zorvik_core::paths {
namespace {

constexpr const char* kTarget = "zorvik_core::paths";

// Environment value as text with invalid UTF-8 replaced; empty counts as unset.
std::optional<std::string> env_lossy(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string in(v), out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Reject overlong forms and surrogates the way a strict decoder does.
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool system_root_writable(const fs::path& dir) {
  if (!zorvik::create_dirs(dir)) return false;
  std::error_code ec;
  fs::path probe = dir / ".zorvik_write_probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  fs::remove(probe, ec);
  return true;
}

}  // namespace

fs::path system_root() {
  return fs::path(ZORVIK_SYSTEM_ROOT);
}

namespace {

RootChoice choose_root_from(const std::optional<std::string>& root, const std::optional<std::string>& data_dir,
                            const std::optional<fs::path>& home) {
  if (root && !root->empty()) return {fs::path(*root), "ZORVIK_ROOT"};
  if (data_dir && !data_dir->empty()) return {fs::path(*data_dir), "ZORVIK_DATA_DIR"};
  fs::path sys = system_root();
  if (system_root_writable(sys)) return {sys, "system"};
  fs::path fallback = (home ? *home : fs::path(".")) / ".zorvik";
  zorvik::log::warn(kTarget, "zorvik root " + sys.string() + " is not writable; falling back to " + fallback.string(),
                    {{"default", sys.string()}, {"fallback", fallback.string()}});
  return {fallback, "home"};
}

}  // namespace

fs::path resolve_root_from(const std::optional<std::string>& root, const std::optional<std::string>& data_dir,
                           const std::optional<fs::path>& home) {
  return choose_root_from(root, data_dir, home).path;
}

RootChoice choose_root() {
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME")) home = fs::path(h);
  return choose_root_from(env_lossy("ZORVIK_ROOT"), env_lossy("ZORVIK_DATA_DIR"), home);
}

fs::path resolve_root() {
  return choose_root().path;
}

fs::path config_dir() {
  return resolve_root() / "config";
}
fs::path certs_dir() {
  return resolve_root() / "config" / "certs";
}
fs::path data_dir() {
  return resolve_root() / "data";
}
fs::path execlogs_db() {
  return resolve_root() / "data" / "execlogs.db";
}
fs::path sarnicmdm_db() {
  return resolve_root() / "data" / "sarnicmdm.db";
}
fs::path slots_root() {
  return resolve_root() / "slots";
}
fs::path tmp_dir() {
  return resolve_root() / "tmp";
}
fs::path logs_dir() {
  return resolve_root() / "logs";
}

void move_if_exists(const fs::path& src, const fs::path& dst) {
  // Metadata that cannot be read (missing, dangling link, no permission) means nothing to move.
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return;
  (void)zorvik::create_dirs(dst.parent_path());
  ::rename(src.c_str(), dst.c_str());
}

void migrate_legacy_layout() {
  fs::path root = resolve_root();
  fs::path marker = root / ".layout_v2";
  struct stat marker_st;
  if (::stat(marker.c_str(), &marker_st) == 0) return;

  const fs::path legacy = "var/data";
  auto is_dir = [](const fs::path& p) {
    std::error_code e;
    return fs::is_directory(p, e);
  };

  if (is_dir(legacy)) {
    auto fail_step = [&](const std::string& error) {
      zorvik::log::warn(kTarget, "legacy var/data layout migration failed; continuing with a fresh tree",
                        {{"error", error}, {"legacy", "var/data"}, {"root", root.string()}});
    };
    auto move_entries = [&](const fs::path& from, const fs::path& to) -> bool {
      std::error_code e;
      fs::directory_iterator it(from, e);
      if (e) {
        fail_step("list " + from.string() + ": " + e.message());
        return false;
      }
      for (; it != fs::directory_iterator(); it.increment(e)) {
        if (e) break;
        move_if_exists(it->path(), to / it->path().filename());
      }
      return true;
    };
    [&] {
      if (auto made = zorvik::create_dirs(root / "data", 0700); !made) return fail_step(made.error().render());
      for (const char* suffix : {"", "-wal", "-shm"})
        move_if_exists(legacy / "ota" / (std::string("state.db") + suffix),
                       root / "data" / (std::string("state.db") + suffix));
      for (const char* suffix : {"", "-wal", "-shm"})
        move_if_exists(legacy / "nodes" / (std::string("registry.db") + suffix),
                       root / "data" / (std::string("registry.db") + suffix));
      if (is_dir(legacy / "agent" / "slots")) move_if_exists(legacy / "agent" / "slots", root / "slots");
      if (auto made = zorvik::create_dirs(root / "ota", 0700); !made) return fail_step(made.error().render());
      if (is_dir(legacy / "ota" / "work") && !move_entries(legacy / "ota" / "work", root / "ota")) return;
      for (const char* name : {"diagnostics", "logs"}) {
        fs::path from = legacy / "ota" / name, to = root / "ota" / name;
        if (!is_dir(from)) continue;
        if (!is_dir(to))
          move_if_exists(from, to);
        else if (!move_entries(from, to))
          return;
      }
    }();
  }

  auto made = zorvik::create_dirs(root);
  int fd = !made ? -1 : ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string err = !made ? made.error().render() : std::error_code(errno, std::generic_category()).message();
    zorvik::log::warn(kTarget, "failed to write .layout_v2 marker", {{"error", err}, {"marker", marker.string()}});
    return;
  }
  ::close(fd);
}

}  // namespace zorvik_core::paths

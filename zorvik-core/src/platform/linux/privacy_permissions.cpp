// The privacy permissions on this system. The user's decisions live in an
// owner-only grants file in the stand-ins' state folder, one entry per
// program named by its executable's file name:
//   {"ZorvikLumbraApp": {"screenRecording": true, "accessibility": true}}
// Without that file the X11 answer holds: any client of an X display may
// capture it and inject input, so both count as granted while the process
// reaches its display, and neither without one. A grants file that is a
// link, not owner-only, another user's or unreadable grants nothing.
// Requests and prompts are noted in the stand-ins' requests.log; only an
// edit of the grants file changes a grant, as only the user does on a Mac.
#include "platform/privacy_permissions.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "common/dynamic_library.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/linux/standin_state.hpp"
#include "platform/self_process.hpp"

namespace zorvik_core::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kGrantsFile = "privacy-grants.json";
constexpr off_t kGrantsLimit = 65536;

struct Grants {
  bool screen_recording = false;
  bool accessibility = false;
};

// libX11, loaded on the first question asked without a grants file.
struct Xlib {
  void* (*open_display)(const char*) = nullptr;
  int (*close_display)(void*) = nullptr;
};

const Xlib* xlib() {
  static const std::optional<Xlib> loaded = []() -> std::optional<Xlib> {
    void* h = ::dlopen(ZORVIK_X11_SONAME, RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
    if (!h) return std::nullopt;
    Xlib x;
    if (!zorvik::dl_resolve(h, "XOpenDisplay", x.open_display) ||
        !zorvik::dl_resolve(h, "XCloseDisplay", x.close_display))
      return std::nullopt;
    return x;
  }();
  return loaded ? &*loaded : nullptr;
}

bool display_reachable() {
  const auto display = zorvik::env_nonempty("DISPLAY");
  if (!display) return false;
  const Xlib* x = xlib();
  if (!x) return false;
  void* connection = x->open_display(display->c_str());
  if (!connection) return false;
  x->close_display(connection);
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_nlink == b.st_nlink && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool owner_only(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_size <= kGrantsLimit;
}

// A change landing within the file system's timestamp tick of an earlier
// read could leave the times as they were; a file last changed this long
// before it was read cannot have changed since without new times.
bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long age_ms = (now.tv_sec - st.st_ctim.tv_sec) * 1000LL + (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
  return age_ms > 100;
}

Grants parse_grants(const std::string& text, const std::string& program) {
  Grants g;
  if (!zorvik::is_valid_utf8(text)) return g;
  auto doc = zorvik::parse_json_strict(text);
  if (!doc || !doc->is_object()) return g;
  const zorvik::Json* entry = zorvik::json_member(*doc, program);
  if (!entry || !entry->is_object()) return g;
  const auto granted = [&](std::string_view name) {
    const zorvik::Json* v = zorvik::json_member(*entry, name);
    return v && v->is_boolean() && v->get<bool>();
  };
  g.screen_recording = granted("screenRecording");
  g.accessibility = granted("accessibility");
  return g;
}

class StandInPermissions final : public PrivacyPermissions {
 public:
  bool screen_capture_preflight() override { return current().screen_recording; }

  bool screen_capture_request() override {
    const bool granted = screen_capture_preflight();
    if (!granted) (void)standins::record_request("privacy", {"request", "ScreenCapture", program()});
    return granted;
  }

  bool accessibility_trusted() override { return current().accessibility; }

  bool accessibility_trusted_with_prompt(bool prompt) override {
    const bool trusted = accessibility_trusted();
    if (!trusted && prompt) (void)standins::record_request("privacy", {"prompt", "Accessibility", program()});
    return trusted;
  }

  DiskAccess full_disk_access() override {
    const zorvik::UniqueFd fd(::open(disk_access_probe_path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.valid()) return DiskAccess::Granted;
    return errno == EACCES || errno == EPERM ? DiskAccess::Denied : DiskAccess::Unknown;
  }

 private:
  const std::string& program() {
    std::call_once(program_once_, [this] {
      if (auto exe = current_executable()) program_ = exe->filename().string();
    });
    return program_;
  }

  Grants current() {
    const fs::path file = standins::state_dir() / kGrantsFile;
    struct stat st {};
    if (::fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        const bool x11 = display_reachable();
        return {x11, x11};
      }
      return {};
    }
    if (!owner_only(st)) return {};
    const std::string& name = program();
    if (name.empty()) return {};
    std::lock_guard lock(mutex_);
    if (cached_ && same_file(cached_->st, st)) return cached_->grants;
    cached_.reset();
    const zorvik::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !owner_only(opened)) return {};
    auto text = zorvik::read_regular_fd(fd.get(), kGrantsLimit, kGrantsFile);
    // Changed while read: the next question reads it again.
    if (!text || text->size() != static_cast<std::size_t>(opened.st_size)) return {};
    const Grants grants = parse_grants(*text, name);
    if (settled(opened)) cached_ = Cached{opened, grants};
    return grants;
  }

  struct Cached {
    struct stat st;
    Grants grants;
  };

  std::once_flag program_once_;
  std::string program_;
  std::mutex mutex_;
  std::optional<Cached> cached_;
};

}  // namespace

std::shared_ptr<PrivacyPermissions> system_privacy_permissions() {
  static const auto shared = std::make_shared<StandInPermissions>();
  return shared;
}

}  // namespace zorvik_core::platform

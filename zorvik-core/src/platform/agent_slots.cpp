#include "platform/agent_slots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/self_process.hpp"

namespace zorvik_core::platform::agent_slots {

using zorvik::Error;
using zorvik::fail;

namespace {
fs::path slots_dir(const fs::path& root) {
  return root / "slots";
}

std::unexpected<Error> fs_error(const std::error_code& ec, const fs::path& p) {
  return fail(Error::from_code(p.string(), ec));
}

bool is_slot(std::string_view s) {
  return s == "a" || s == "b";
}

fs::path canonical_or_plain(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}
}  // namespace

Status validate_slot_name(std::string_view name) {
  if (is_slot(name)) return {};
  return fail("slot must be 'a' or 'b', got " + std::string(name));
}

fs::path slot_binary_path(const fs::path& root, std::string_view slot) {
  return slots_dir(root) / std::string(slot) / std::string(kBinaryName);
}

fs::path active_slot_path(const fs::path& root) {
  std::error_code ec;
  fs::path target = fs::read_symlink(slots_dir(root) / "current", ec);
  if (ec) return slot_binary_path(root, "a");
  if (target.is_absolute()) return target / std::string(kBinaryName);
  return slots_dir(root) / target / std::string(kBinaryName);
}

Status flip_current(const fs::path& root, std::string_view slot) {
  ZV_TRY(validate_slot_name(slot));
  fs::path dir = slots_dir(root);
  ZV_TRY(zorvik::create_dirs(dir / std::string(slot)));
  fs::path tmp = dir / ".current.tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  if (::symlink(std::string(slot).c_str(), tmp.c_str()) != 0) {
    return fail(Error::from_errno("symlink " + tmp.string() + " -> " + std::string(slot), errno));
  }
  // Linux keeps link modes fixed at 0777 and refuses the change; only other
  // failures count.
  if (::fchmodat(AT_FDCWD, tmp.c_str(), 0755, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP && errno != ENOTSUP) {
    return fail(Error::from_errno("make public slot link readable", errno));
  }
  if (::rename(tmp.c_str(), (dir / "current").c_str()) != 0) {
    return fail(Error::from_errno("atomic flip current symlink", errno));
  }
  return {};
}

Status ensure_layout(const fs::path& root, std::string_view default_slot) {
  for (const char* s : {"a", "b"}) {
    ZV_TRY(zorvik::create_dirs(slots_dir(root) / s));
  }
  std::error_code ec;
  bool resolves = fs::exists(slots_dir(root) / "current", ec);
  bool has_marker = fs::exists(fs::symlink_status(slots_dir(root) / "current_slot", ec));
  if (!resolves && !has_marker) return flip_current(root, default_slot);
  return {};
}

Result<std::optional<std::string>> detect_running_slot(const fs::path& root) {
  auto running = platform::current_executable();
  if (!running) return fail(Error::from_code("current_exe", running.error().code()));
  fs::path exe = canonical_or_plain(*running);
  std::error_code ec;
  for (const char* s : {"a", "b"}) {
    fs::path candidate = slot_binary_path(root, s);
    if (fs::exists(candidate, ec) && canonical_or_plain(candidate) == exe) return std::optional<std::string>(s);
  }
  fs::path active = active_slot_path(root);
  if (!fs::exists(active, ec) || canonical_or_plain(active) != exe) return std::optional<std::string>();
  if (auto marker = zorvik::read_file(slots_dir(root) / "current_slot")) {
    std::string_view t = zorvik::trim(*marker);
    if (is_slot(t)) return std::optional<std::string>(std::string(t));
  }
  fs::path target = fs::read_symlink(slots_dir(root) / "current", ec);
  if (!ec) {
    std::string last = target.filename().string();
    if (zorvik::is_valid_utf8(last) && is_slot(last)) return std::optional<std::string>(last);
  }
  return std::optional<std::string>();
}

Result<fs::path> stage_binary_to_slot(const fs::path& root, std::string_view slot, const fs::path& source) {
  ZV_TRY(validate_slot_name(slot));
  fs::path dest = slot_binary_path(root, slot);
  ZV_TRY(zorvik::create_dirs(dest.parent_path()));
  std::error_code ec;
  fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::from_code("copy " + source.string() + " -> " + dest.string(), ec));
  (void)fs::status(dest, ec);
  if (ec) return fs_error(ec, dest);
  fs::permissions(dest, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return fs_error(ec, dest);
  int fd = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("open staged binary for fsync: " + dest.string(), errno));
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno("fsync staged binary: " + dest.string(), err));
  }
  ::close(fd);
  int dfd = ::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return dest;
}

bool boot_already_counted_from_env() {
  auto v = zorvik::env_text("ZORVIK_BOOT_COUNTED");
  return v && *v == "1";
}

ReconcileOutcome reconcile_slots(const AgentSlotsState& state, std::string_view booted_slot, SystemTime now) {
  if (!state.pending_slot) return NoPending{};
  std::optional<SystemTime> deadline;
  if (state.pending_deadline) {
    if (auto parsed = zorvik::parse_rfc3339(*state.pending_deadline)) deadline = *parsed;
  }
  if (booted_slot != *state.pending_slot || state.boot_attempts >= kMaxBootAttempts || (deadline && now > *deadline)) {
    return Revert{state.active_slot, state.active_version};
  }
  return CountBoot{deadline.value_or(now + std::chrono::seconds(300))};
}

void arm_pending(AgentSlotsState& state, std::string_view slot, std::string_view version, std::int64_t window_secs,
                 SystemTime now) {
  state.pending_slot = std::string(slot);
  state.pending_version = std::string(version);
  // A deadline our nanosecond clock cannot hold (before 1678 or after 2262)
  // is written as the empty text, which later reads as unparsable.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  constexpr std::int64_t kMin = -kMax;
  std::int64_t base = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base, window_secs, &sum) || sum < kMin || sum > kMax) {
    state.pending_deadline = std::string();
  } else {
    state.pending_deadline = zorvik::rfc3339(now + std::chrono::seconds(window_secs));
  }
  state.boot_attempts = 0;
}

void increment_boot_attempt(AgentSlotsState& state) {
  if (state.boot_attempts < std::numeric_limits<std::int32_t>::max()) ++state.boot_attempts;
}

bool confirm_self_update(AgentSlotsState& state) {
  if (!state.pending_slot) return false;
  state.active_slot = *state.pending_slot;
  if (state.pending_version) state.active_version = *state.pending_version;
  clear_pending(state);
  return true;
}

void clear_pending(AgentSlotsState& state) {
  state.pending_slot.reset();
  state.pending_version.reset();
  state.pending_deadline.reset();
  state.boot_attempts = 0;
}

void apply_revert(AgentSlotsState& state) {
  clear_pending(state);
}

fs::path resolve_data_dir() {
  return paths::resolve_root();
}

}  // namespace zorvik_core::platform::agent_slots

#include "managed_config/permits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "platform/paths.hpp"

namespace zorvik_core::managed_config {
namespace {

constexpr const char* kTarget = "zorvik_core::managed_config";

struct Admission {
  std::mutex mu;
  unsigned active = 0;
  std::vector<const char*> holders;
  bool restart_in_progress = false;
  std::vector<std::string> last_logged;
};

Admission& admission() {
  static Admission a;
  return a;
}

std::atomic<bool> g_managed_runtime{false};

[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string holders_text(const std::vector<std::string>& h) {
  return fmt::format("{}", h);
}

}  // namespace

ApplicationOperationPermit::~ApplicationOperationPermit() {
  if (!holder_) return;
  auto& a = admission();
  std::lock_guard lk(a.mu);
  if (a.active == 0) invariant("application operation permit count underflow");
  --a.active;
  auto it =
      std::find_if(a.holders.begin(), a.holders.end(), [&](const char* h) { return std::string_view(h) == holder_; });
  if (it != a.holders.end()) a.holders.erase(it);
}

ConfigRestartPermit::~ConfigRestartPermit() {
  if (!live_) return;
  auto& a = admission();
  std::lock_guard lk(a.mu);
  a.restart_in_progress = false;
}

std::optional<ApplicationOperationPermit> begin_application_operation(const char* holder) {
  auto& a = admission();
  std::lock_guard lk(a.mu);
  if (a.restart_in_progress) return std::nullopt;
  ++a.active;
  a.holders.push_back(holder);
  return std::optional<ApplicationOperationPermit>(std::in_place, holder);
}

std::vector<std::string> active_operation_holders() {
  auto& a = admission();
  std::lock_guard lk(a.mu);
  return {a.holders.begin(), a.holders.end()};
}

std::optional<ConfigRestartPermit> try_begin_config_restart() {
  auto& a = admission();
  std::unique_lock lk(a.mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  if (a.restart_in_progress || a.active != 0) return std::nullopt;
  a.restart_in_progress = true;
  return std::optional<ConfigRestartPermit>(std::in_place);
}

std::optional<ConfigRestartPermit> begin_config_restart_bounded(std::chrono::steady_clock::time_point started,
                                                                std::chrono::steady_clock::time_point now) {
  auto& a = admission();
  if (auto p = try_begin_config_restart()) {
    std::lock_guard lk(a.mu);
    a.last_logged.clear();
    return p;
  }
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  if (waited < 0) waited = 0;
  auto bound = kRestartDeferralBound.count();
  if (waited >= bound) {
    zorvik::log::warn(kTarget,
                      "config restart deferral bound elapsed; proceeding despite active application operations",
                      {{"holders", holders_text(active_operation_holders())}, {"bound_secs", std::to_string(bound)}});
    std::lock_guard lk(a.mu);
    if (a.restart_in_progress) return std::nullopt;
    a.restart_in_progress = true;
    a.last_logged.clear();
    return std::optional<ConfigRestartPermit>(std::in_place);
  }
  auto holders = active_operation_holders();
  bool repeat;
  {
    std::lock_guard lk(a.mu);
    repeat = holders == a.last_logged;
    if (!repeat) a.last_logged = holders;
  }
  zorvik::log::Fields fields = {{"holders", holders_text(holders)},
                                {"waited_secs", std::to_string(waited)},
                                {"bound_secs", std::to_string(bound)}};
  if (repeat)
    zorvik::log::debug(kTarget, "config restart deferred behind active application operations (repeat)", fields);
  else
    zorvik::log::info(kTarget, "config restart deferred behind active application operations", fields);
  return std::nullopt;
}

void set_managed_runtime(bool managed) {
  g_managed_runtime.store(managed, std::memory_order_seq_cst);
}
bool is_managed_runtime() {
  return g_managed_runtime.load(std::memory_order_acquire);
}

zorvik::Status arm_restart_token() {
  auto dir = paths::config_dir();
  ZV_TRY(zorvik::create_owned_dir(dir, 0700));
  auto path = dir / "managed-config.restart";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return zorvik::fail(zorvik::Error::from_errno("write " + path.string(), errno));
  bool ok = ::write(fd, "1", 1) == 1;
  int err = errno;
  if (ok && ::fchmod(fd, 0600) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  if (!ok) return zorvik::fail(zorvik::Error::from_errno("write " + path.string(), err));
  return {};
}

bool consume_restart_token() {
  auto path = paths::config_dir() / "managed-config.restart";
  return ::unlink(path.c_str()) == 0;
}

}  // namespace zorvik_core::managed_config

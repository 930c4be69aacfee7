#include "trust/codesign/gate.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "trust/codesign/trust_list.hpp"

namespace zorvik_agent::trust::codesign::gate {

namespace {

struct Wait {
  Instant first_stale;
  std::optional<Instant> last_sync;
};

// Every session's wait, for the life of the process.
struct Waits {
  std::mutex mutex;
  std::map<std::string, Wait, std::less<>> sessions;
};

Waits& waits() {
  static Waits table;
  return table;
}

std::optional<std::uint64_t> read_seconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// elapsed >= deadline, for any deadline up to 2^64-1 seconds.
bool reached(std::chrono::nanoseconds elapsed, Deadline deadline) {
  using std::chrono::nanoseconds;
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000);
  if (deadline.count() > most) return false;
  return elapsed >= std::chrono::duration_cast<nanoseconds>(std::chrono::seconds(deadline.count()));
}

}  // namespace

Deadline stale_deadline() {
  const char* value = std::getenv("OTA_TRUST_LIST_STALE_SECS");
  if (!value) return kDefaultStaleDeadline;
  auto seconds = read_seconds(value);
  return seconds ? Deadline(*seconds) : kDefaultStaleDeadline;
}

zorvik::Result<Decision> check(std::string_view session_id, std::int64_t required_version,
                               const wire::TrustList* effective, std::uint64_t unix_now, Instant now,
                               Deadline deadline) {
  auto& table = waits();
  std::lock_guard lock(table.mutex);
  auto fresh = trust_list::check_trust_list_fresh(effective, required_version, unix_now);
  auto it = table.sessions.find(session_id);
  if (fresh) {
    if (it != table.sessions.end()) table.sessions.erase(it);
    return Decision::proceed;
  }
  if (it == table.sessions.end()) it = table.sessions.emplace(std::string(session_id), Wait{now, std::nullopt}).first;
  auto& wait = it->second;
  auto elapsed = std::max(now - wait.first_stale, Instant::duration::zero());
  if (reached(elapsed, deadline)) {
    table.sessions.erase(it);
    return std::unexpected(std::move(fresh).error());
  }
  if (!wait.last_sync || now - *wait.last_sync >= kSyncInterval) {
    wait.last_sync = now;
    return Decision::wait_and_sync;
  }
  return Decision::wait;
}

}  // namespace zorvik_agent::trust::codesign::gate

#include "ota/stall/stall_watcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/stall/channel.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace zorvik_agent::ota::stall {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct SharedState {
  std::mutex mu;
  std::vector<TreeMemberSnapshot> members;
  bool stall_paused = false;
  Clock::time_point last_activity = Clock::now();
  zorvik::SystemTime last_activity_at = zorvik::now();
  // CPU, bytes read, bytes written of each process at its latest sample.
  std::unordered_map<pid_t, std::array<std::uint64_t, 3>> counters;
  bool awaiting_input = false;
  bool hung_window = false;
  bool armed = false;
  // Set once a stall is declared: the diagnostics then describe the tree as it
  // stood, not the dying processes the stop leaves for a last sample.
  bool stall_declared = false;
};

namespace {

constexpr std::size_t kMaxChildrenPerProcess = 4096;

// ---- socket path: SipHash-1-3 under a zero key ----

std::uint64_t rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

std::uint64_t siphash13_zero_key(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_le(p + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = (static_cast<std::uint64_t>(len) << 56) | load_le(p + whole, len % 8);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// ---- status lines ----

bool optional_string(const zorvik::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_string();
}

bool optional_i64(const zorvik::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || (it->is_number_integer() && !it->is_number_unsigned())) return true;
  return it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

// Waits `interval` in slices of at most 25 ms; false once the stop flag is set.
bool wait_interval(std::chrono::milliseconds interval, const std::atomic<bool>& stop) {
  const auto slice = std::clamp(interval, std::chrono::milliseconds(1), std::chrono::milliseconds(25));
  auto left = interval;
  while (left > std::chrono::milliseconds(0)) {
    if (stop.load()) return false;
    auto step = std::min(slice, left);
    std::this_thread::sleep_for(step);
    left -= step;
  }
  return !stop.load();
}

// The tree under `root`, breadth-first, root first.
std::vector<pid_t> collect_tree(pid_t root) {
  std::vector<pid_t> order;
  std::unordered_set<pid_t> seen;
  std::deque<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t pid = queue.front();
    queue.pop_front();
    if (!seen.insert(pid).second) continue;
    order.push_back(pid);
    auto children = zorvik_core::platform::child_pids(pid, kMaxChildrenPerProcess);
    if (!children) continue;
    for (pid_t child : *children)
      if (!seen.contains(child)) queue.push_back(child);
  }
  return order;
}

void sampling_loop(pid_t root, const std::shared_ptr<SharedState>& state, const std::shared_ptr<std::atomic<bool>>& stop,
                   std::chrono::milliseconds interval) {
  if (stop->load()) return;
  std::optional<std::unordered_set<pid_t>> previous;
  for (;;) {
    if (::kill(root, 0) == 0) {
      std::vector<pid_t> order = collect_tree(root);
      std::unordered_set<pid_t> ids(order.begin(), order.end());
      bool activity = false;
      const bool first = !previous.has_value();
      if (!first) {
        if (ids.size() != previous->size()) activity = true;
        for (pid_t id : ids)
          if (!previous->contains(id)) activity = true;
      }
      const auto t = zorvik::now();
      const std::string seen_at = zorvik::rfc3339(t);
      {
        std::lock_guard lock(state->mu);
        if (state->stall_declared) return;
        std::vector<TreeMemberSnapshot> members;
        members.reserve(order.size());
        for (pid_t pid : order) {
          auto usage = zorvik_core::platform::process_usage(pid);
          if (!usage) continue;
          std::array<std::uint64_t, 3> now_counts{usage->cpu_ticks, usage->read_bytes, usage->write_bytes};
          auto [it, inserted] = state->counters.try_emplace(pid, now_counts);
          if (!inserted) {
            if (it->second != now_counts) activity = true;
            it->second = now_counts;
          }
          members.push_back(TreeMemberSnapshot{static_cast<std::uint32_t>(pid), usage->cpu_ticks, usage->read_bytes,
                                               usage->write_bytes, seen_at});
        }
        state->members = std::move(members);
        if (!first) state->armed = true;
        if (activity) {
          state->last_activity = Clock::now();
          state->stall_paused = false;
          state->last_activity_at = t;
        }
      }
      previous = std::move(ids);
    }
    if (!wait_interval(interval, *stop)) return;
  }
}

}  // namespace

// ---- serialisers ----

namespace {
zorvik::OrderedJson member_json(const TreeMemberSnapshot& m) {
  zorvik::OrderedJson j = zorvik::OrderedJson::object();
  j["pid"] = m.pid;
  j["cpu_time_ticks"] = m.cpu_time_ticks;
  j["io_read_bytes"] = m.io_read_bytes;
  j["io_write_bytes"] = m.io_write_bytes;
  j["last_seen_rfc3339"] = m.last_seen_rfc3339;
  return j;
}
}  // namespace

std::string to_json(const TreeMemberSnapshot& member) {
  return member_json(member).dump(-1, ' ', false, zorvik::OrderedJson::error_handler_t::replace);
}

std::string to_json(const StallDiagnosticsSnapshot& snapshot) {
  zorvik::OrderedJson j = zorvik::OrderedJson::object();
  j["members"] = zorvik::OrderedJson::array();
  for (const auto& m : snapshot.members) j["members"].push_back(member_json(m));
  j["hung_window"] = snapshot.hung_window;
  return j.dump(-1, ' ', false, zorvik::OrderedJson::error_handler_t::replace);
}

fs::path status_socket_path(const fs::path& dir, std::string_view step_id, std::uint32_t attempt) {
  std::string bytes(step_id);
  bytes.push_back(static_cast<char>(0xFF));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((attempt >> (8 * i)) & 0xFF));
  return dir / fmt::format("vss-{:016x}.sock", siphash13_zero_key(bytes));
}

std::optional<StatusKind> parse_status_message(std::string_view line) {
  auto parsed = zorvik::parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const zorvik::Json& obj = *parsed;
  auto type = obj.find("type");
  if (type == obj.end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "heartbeat") return StatusKind::heartbeat;
  if (name == "progress") {
    if (!optional_i64(obj, "percent") || !optional_string(obj, "message")) return std::nullopt;
    return StatusKind::progress;
  }
  if (name == "awaiting_input") {
    if (!optional_string(obj, "prompt")) return std::nullopt;
    return StatusKind::awaiting_input;
  }
  if (name == "input_received") return StatusKind::input_received;
  return std::nullopt;
}

void apply_status_message(std::string_view line, SharedState& state, const std::shared_ptr<StepStatusSink>& sink) {
  line = zorvik::trim(line);
  if (line.empty()) return;
  auto kind = parse_status_message(line);
  if (!kind) return;
  const auto now = Clock::now();
  const auto t = zorvik::now();
  std::optional<bool> tell;
  {
    std::lock_guard lock(state.mu);
    switch (*kind) {
      case StatusKind::heartbeat:
      case StatusKind::progress:
        state.last_activity = now;
        state.stall_paused = false;
        state.last_activity_at = t;
        break;
      case StatusKind::awaiting_input:
        state.stall_paused = true;
        if (!std::exchange(state.awaiting_input, true)) tell = true;
        break;
      case StatusKind::input_received:
        state.stall_paused = false;
        state.last_activity = now;
        if (std::exchange(state.awaiting_input, false)) tell = false;
        state.last_activity_at = t;
        break;
    }
  }
  if (tell && sink) sink->on_awaiting_input(*tell);
}

// ---- the watcher ----

struct StallWatcher::Impl {
  fs::path socket_path;
  std::chrono::milliseconds sample_interval{0};
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex sample_mu;  // stall watcher sample thread lock
  // One per attached root; each ends on the stop flag.
  std::vector<std::jthread> samplers;
  std::unique_ptr<channel::Server> server;
  std::atomic<bool> stopped{false};
};

StallWatcher::StallWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

zorvik::Result<std::shared_ptr<StallWatcher>> StallWatcher::spawn(fs::path socket_path,
                                                                 std::chrono::milliseconds sample_interval,
                                                                 std::shared_ptr<StepStatusSink> sink) {
  auto impl = std::make_unique<Impl>();
  impl->socket_path = std::move(socket_path);
  impl->sample_interval = sample_interval;
  auto on_line = [state = impl->state, sink = std::move(sink)](std::string_view line) {
    apply_status_message(line, *state, sink);
  };
  auto server = channel::spawn_server(impl->socket_path, impl->stop, std::move(on_line));
  if (!server) return zorvik::fail(std::move(server.error()).context("start VANTREL_STEP_STATUS channel server"));
  impl->server = std::move(*server);
  return std::shared_ptr<StallWatcher>(new StallWatcher(std::move(impl)));
}

StallWatcher::~StallWatcher() {
  if (impl_) stop();
}

void StallWatcher::attach_root_pid(pid_t pid) {
  std::lock_guard lock(impl_->sample_mu);
  impl_->samplers.emplace_back([pid, state = impl_->state, stop = impl_->stop, interval = impl_->sample_interval] {
    sampling_loop(pid, state, stop, interval);
  });
}

std::pair<std::string, std::string> StallWatcher::env_var() const {
  return {"VANTREL_STEP_STATUS", zorvik_core::platform::utf8_lossy(impl_->socket_path.native())};
}

bool StallWatcher::is_expired(std::chrono::milliseconds stall_timeout) const {
  std::lock_guard lock(impl_->state->mu);
  if (!impl_->state->armed || impl_->state->stall_paused) return false;
  auto idle = std::max(Clock::duration::zero(), Clock::now() - impl_->state->last_activity);
  if (idle < stall_timeout) return false;
  impl_->state->stall_declared = true;
  return true;
}

StallDiagnosticsSnapshot StallWatcher::diagnostics_snapshot() const {
  std::lock_guard lock(impl_->state->mu);
  return StallDiagnosticsSnapshot{impl_->state->members, impl_->state->hung_window};
}

std::optional<std::string> StallWatcher::last_activity_rfc3339() const {
  std::lock_guard lock(impl_->state->mu);
  std::string text = zorvik::rfc3339(impl_->state->last_activity_at);
  if (text.empty()) return std::nullopt;
  return text;
}

void StallWatcher::stop() {
  impl_->stop->store(true);
  std::vector<std::jthread> samplers;
  {
    std::lock_guard lock(impl_->sample_mu);
    samplers = std::move(impl_->samplers);
  }
  for (auto& t : samplers)
    if (t.joinable()) t.join();
  // The readers too: one blocked in a read is woken by its connection's shutdown.
  if (impl_->server) impl_->server->stop();
  if (!impl_->stopped.exchange(true)) {
    std::error_code ec;
    fs::remove(impl_->socket_path, ec);
  }
}

const fs::path& StallWatcher::socket_path() const { return impl_->socket_path; }

}  // namespace zorvik_agent::ota::stall

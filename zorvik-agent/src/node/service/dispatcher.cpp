#include "node/service/dispatcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/work_threads.hpp"
#include "config/inventory_config.hpp"
#include "inventory/collectors.hpp"
#include "node/child_outcome.hpp"
#include "node/child_runner.hpp"
#include "node/install/node_module.hpp"
#include "node/registry/registry.hpp"
#include "node/service/report_service.hpp"
#include "platform/self_process.hpp"
#include "rtc/join/payload/rtc_join_payload.hpp"

namespace zorvik_agent::node {

namespace {

namespace fs = std::filesystem;
namespace code = node_abi::return_code;
using node_abi::InvokeCommand;
using node_abi::InvokeResult;

constexpr const char* kTarget = "zorvik_agent::node::dispatcher";

// The domains the inventory service collects inside the agent.
bool is_builtin_collect_domain(std::string_view domain) {
  return domain == "rtc" || domain == "sbom" || domain == "hbom" || domain == "pbom";
}

// One running built-in collect per domain in the whole process: holding an
// entry keeps the domain in the set, dropping it (also on unwinding) takes
// it out again.
class BuiltinInflight {
 public:
  static std::optional<BuiltinInflight> enter(std::string domain) {
    std::lock_guard lock(mu());
    if (!domains().insert(domain).second) return std::nullopt;
    return BuiltinInflight(std::move(domain));
  }
  BuiltinInflight(BuiltinInflight&& other) noexcept : domain_(std::exchange(other.domain_, std::nullopt)) {}
  BuiltinInflight(const BuiltinInflight&) = delete;
  BuiltinInflight& operator=(const BuiltinInflight&) = delete;
  BuiltinInflight& operator=(BuiltinInflight&&) = delete;
  ~BuiltinInflight() {
    if (!domain_) return;
    std::lock_guard lock(mu());
    domains().erase(*domain_);
  }

 private:
  explicit BuiltinInflight(std::string domain) : domain_(std::move(domain)) {}
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string, std::less<>>& domains() {
    static std::set<std::string, std::less<>> s;
    return s;
  }
  std::optional<std::string> domain_;
};

// The child's one line: both members required, others ignored.
zorvik::Result<ChildOutcome> read_child_outcome(std::string_view text) {
  auto node = ZV_TRY(zorvik::parse_json_node(text));
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"return_code", "return_message"}, "ChildOutcome"));
  ChildOutcome outcome;
  outcome.return_code = ZV_TRY(r.required(0, zorvik::json_i32));
  outcome.return_message = ZV_TRY(r.required(1, zorvik::json_string));
  return outcome;
}

// At most 4 KiB of a child's standard error as text (cut on a character
// boundary), with the size of the whole when more was written.
std::string stderr_text(const FinishedRun& run) {
  constexpr std::size_t kKept = 4096;
  const std::string& bytes = run.stderr_bytes;
  if (run.stderr_size <= kKept) return child_text(bytes);
  std::size_t cut = std::min(kKept, bytes.size());
  while (cut > 0 && cut < bytes.size() && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} [{} bytes in all]", child_text(bytes.substr(0, cut)), run.stderr_size);
}

// What the child wrote besides its outcome (its own log lines and whatever
// the plug-in printed) goes to the agent's log, cut to a few KiB.
void log_child_output(const InvokeCommand& command, const FinishedRun& run) {
  if (run.stderr_size == 0) return;
  zorvik::log::info(kTarget, "node child output",
                    {{"request_id", command.request_id},
                     {"domain", command.domain},
                     {"op", command.op},
                     {"output", stderr_text(run)}});
}

}  // namespace

InvokeResult result(const InvokeCommand& command, std::int32_t code, std::string message) {
  return InvokeResult::answer(command, code, std::move(message));
}

NodeDispatcher::NodeDispatcher(fs::path executable, unsigned max_children,
                               std::shared_ptr<inventory::BuiltinCollectors> inventory)
    : executable_(std::move(executable)), inventory_(std::move(inventory)), slots_(std::max(1u, max_children)) {}

zorvik::Result<std::shared_ptr<NodeDispatcher>> NodeDispatcher::create(
    unsigned max_children, std::shared_ptr<inventory::BuiltinCollectors> inventory) {
  auto exe = zorvik_core::platform::current_executable();
  if (!exe) return std::unexpected(std::move(exe.error()).context("resolve current_exe for node dispatch"));
  return std::make_shared<NodeDispatcher>(std::move(*exe), max_children, std::move(inventory));
}

std::shared_ptr<NodeDispatcher> NodeDispatcher::with_executable(
    fs::path executable, unsigned max_children, std::shared_ptr<inventory::BuiltinCollectors> inventory) {
  return std::make_shared<NodeDispatcher>(std::move(executable), max_children, std::move(inventory));
}

void NodeDispatcher::set_unregister_deps(UnregisterDeps deps) {
  std::lock_guard lock(deps_mutex_);
  deps_ = std::move(deps);
}

void NodeDispatcher::clear_unregister_deps() {
  std::lock_guard lock(deps_mutex_);
  deps_.reset();
}

std::optional<UnregisterDeps> NodeDispatcher::deps_copy() {
  std::lock_guard lock(deps_mutex_);
  return deps_;
}

void NodeDispatcher::republish_registry() {
  auto deps = deps_copy();
  if (!deps) return;
  if (auto published = deps->report_service->publish(); !published)
    zorvik::log::warn(kTarget, "registry republish after node (re-)register failed (best-effort)",
                      {{"error", published.error().render()}});
}

InvokeResult NodeDispatcher::invoke(const InvokeCommand& command) {
  return invoke_with_timeout(command, kDefaultLimit);
}

bool NodeDispatcher::is_external(const InvokeCommand& command) const {
  return command.op != "unregister" && !zorvik_agent::node::registry::native::is_reserved(command.domain);
}

std::optional<InvokeResult> NodeDispatcher::submit(const InvokeCommand& command, std::chrono::nanoseconds limit,
                                                   Answer done) {
  if (is_external(command)) return enqueue(Waiting{command, limit, std::move(done), 0, true});
  // The host's own operations take no slot; a collect may take minutes, so
  // it runs on a thread of its own, as it always has.
  auto self = shared_from_this();
  try {
    zorvik::spawn_work_thread(
        [self, command, limit, done = std::move(done)] { done(self->invoke_with_timeout(command, limit)); });
  } catch (const std::system_error& e) {
    return result(command, code::kHostFailure,
                  fmt::format("node host busy: no thread for the invocation: {}", e.what()));
  }
  return std::nullopt;
}

std::optional<InvokeResult> NodeDispatcher::enqueue(Waiting waiting) {
  bool start_thread = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return result(waiting.command, code::kHostFailure, "node host stopping");
    auto& queue = waiting_[waiting.command.domain];
    if (waiting.counted) {
      const auto of_domain = static_cast<std::size_t>(
          std::count_if(queue.begin(), queue.end(), [](const Waiting& w) { return w.counted; }));
      std::optional<std::string> refusal;
      if (counted_waiting_ >= kMaxWaiting)
        refusal = fmt::format("node host busy: {} invocations already waiting (limit {}); try again later",
                              counted_waiting_, kMaxWaiting);
      else if (of_domain >= kMaxWaitingPerDomain)
        refusal = fmt::format("node host busy: {} invocations of {} already waiting (limit {}); try again later",
                              of_domain, waiting.command.domain, kMaxWaitingPerDomain);
      if (refusal) {
        if (queue.empty()) waiting_.erase(waiting.command.domain);
        return result(waiting.command, code::kHostFailure, std::move(*refusal));
      }
      ++counted_waiting_;
    }
    waiting.order = next_order_++;
    queue.push_back(std::move(waiting));
    if (serving_ < slots_) {
      ++serving_;
      start_thread = true;
    }
  }
  if (!start_thread) return std::nullopt;
  try {
    zorvik::spawn_work_thread([self = shared_from_this()] { self->serve_slots(); });
  } catch (const std::system_error& e) {
    // No thread now: the slots already serving take the queue on; with none
    // serving, everything waiting is answered with the failure.
    zorvik::log::error(kTarget, "node slot thread not started", {{"error", e.what()}});
    std::vector<Waiting> stranded;
    {
      std::lock_guard lock(queue_mutex_);
      --serving_;
      if (serving_ == 0) {
        for (auto& [domain, queue] : waiting_)
          for (auto& w : queue) stranded.push_back(std::move(w));
        waiting_.clear();
        counted_waiting_ = 0;
      }
    }
    for (auto& w : stranded)
      w.done(result(w.command, code::kHostFailure, fmt::format("node host busy: no slot thread: {}", e.what())));
  }
  return std::nullopt;
}

void NodeDispatcher::stop() {
  std::vector<Waiting> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    for (auto& [domain, queue] : waiting_)
      for (auto& w : queue) dropped.push_back(std::move(w));
    waiting_.clear();
    counted_waiting_ = 0;
  }
  for (auto& w : dropped) {
    try {
      w.done(result(w.command, code::kHostFailure, "node host stopping"));
    } catch (...) {
      zorvik::log::error(kTarget, "node invocation answer failed", {{"request_id", w.command.request_id}});
    }
  }
  kill_running_children();
}

std::optional<NodeDispatcher::Waiting> NodeDispatcher::take_next() {
  // No domain takes the last free slot while another one has work waiting
  // (or could have): of 4 slots a domain holds at most 3.
  const unsigned per_domain = slots_ > 1 ? slots_ - 1 : 1;
  auto best = waiting_.end();
  unsigned best_running = 0;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->second.empty()) continue;
    auto r = running_.find(it->first);
    unsigned running = r == running_.end() ? 0 : r->second;
    if (running >= per_domain) continue;
    if (best == waiting_.end() || running < best_running ||
        (running == best_running && it->second.front().order < best->second.front().order)) {
      best = it;
      best_running = running;
    }
  }
  if (best == waiting_.end()) return std::nullopt;
  Waiting next = std::move(best->second.front());
  best->second.pop_front();
  if (next.counted) --counted_waiting_;
  ++running_[best->first];
  if (best->second.empty()) waiting_.erase(best);
  return next;
}

void NodeDispatcher::serve_slots() {
  pthread_setname_np(pthread_self(), "zorvik-node-slot");
  for (;;) {
    std::optional<Waiting> next;
    {
      std::lock_guard lock(queue_mutex_);
      next = take_next();
      if (!next) {
        --serving_;
        return;
      }
    }
    InvokeResult answer = [&] {
      try {
        return external(next->command, next->limit);
      } catch (const std::exception& e) {
        return result(next->command, code::kHostFailure, fmt::format("node invocation failed: {}", e.what()));
      }
    }();
    {
      std::lock_guard lock(queue_mutex_);
      if (auto r = running_.find(next->command.domain); r != running_.end() && --r->second == 0) running_.erase(r);
    }
    try {
      next->done(std::move(answer));
    } catch (...) {
      zorvik::log::error(kTarget, "node invocation answer failed", {{"request_id", next->command.request_id}});
    }
  }
}

InvokeResult NodeDispatcher::invoke_with_timeout(const InvokeCommand& command, std::chrono::nanoseconds limit) {
  if (command.op == "unregister") return unregister(command);
  const bool reserved = zorvik_agent::node::registry::native::is_reserved(command.domain);
  if (reserved) {
    if (auto refused = native_policy(command)) return std::move(*refused);
  }
  if (inventory_ && is_builtin_collect_domain(command.domain)) return builtin(command);
  if (reserved)
    return result(command, code::kHostFailure, "NATIVE_CONTEXT_REQUIRED: use the authorized native entrypoint");
  // A plug-in: the caller waits for its turn in the queue.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<InvokeResult> answer;
  auto refused = enqueue(Waiting{command, limit,
                                 [&](InvokeResult r) {
                                   std::lock_guard lock(mu);
                                   answer = std::move(r);
                                   cv.notify_all();
                                 },
                                 0, false});
  if (refused) return std::move(*refused);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

std::optional<InvokeResult> NodeDispatcher::native_policy(const InvokeCommand& command) {
  // The registry row is read under the mutex, so that the check sees one
  // set of dependencies from start to end.
  std::lock_guard lock(deps_mutex_);
  if (!deps_) return std::nullopt;
  auto row = [&]() -> zorvik::Result<std::optional<zorvik_agent::node::registry::NodeRecord>> {
    auto registry = ZV_TRY(zorvik_agent::node::registry::Registry::open(deps_->root / "data/registry.db"));
    return registry.get(command.domain);
  }();
  if (!row) return result(command, code::kHostFailure, "native policy unavailable: " + row.error().render());
  if (*row && !(*row)->enabled) return result(command, code::kDisabled, "native capability is disabled");
  return std::nullopt;
}

InvokeResult NodeDispatcher::builtin(const InvokeCommand& command) {
  const std::string& domain = command.domain;
  if (!inventory_->inventory_config().domain_enabled(domain))
    return result(command, code::kDisabled,
                  fmt::format("built-in {} disabled by profile (inventory.{}: false)", domain, domain));
  if (domain == "rtc" && command.op == "set_tracks") {
    // Tracks are never changed through this path; the parameters are only
    // read so that a malformed request is named as such.
    auto params = rtc::join::payload::read_connection_params(command.params);
    if (!params) return result(command, code::kHostFailure, "rtc set_tracks params: " + params.error().message());
    return result(command, code::kHostFailure,
                  "Lumbra desktop tracks require an exact signed session permit; builtin set_tracks is unavailable");
  }
  if (command.op != "collect")
    return result(command, code::kHostFailure,
                  fmt::format("built-in domain {} has no op {} (only collect)", domain, command.op));

  auto inflight = BuiltinInflight::enter(domain);
  if (!inflight)
    return result(command, code::kHostFailure,
                  fmt::format("built-in {} collect already in flight; duplicate invoke ignored", domain));
  if (domain == "rtc") {
    auto collected = inventory_->collect_and_publish_rtc_result();
    if (!collected) return result(command, code::kHostFailure, collected.error().render());
    return result(command, code::kSuccess, std::move(*collected));
  }
  auto rows = domain == "sbom"   ? inventory_->collect_and_publish_sbom()
              : domain == "hbom" ? inventory_->collect_and_publish_hbom()
                                 : inventory_->collect_and_publish_pbom();
  if (!rows) return result(command, code::kHostFailure, rows.error().render());
  return result(command, code::kSuccess, fmt::format("collected {} rows", *rows));
}

InvokeResult NodeDispatcher::unregister(const InvokeCommand& command) {
  const std::string& domain = command.domain;
  if (auto removable = zorvik_agent::node::registry::native::require_removable(domain); !removable)
    return result(command, code::kHostFailure, removable.error().message());
  auto deps = deps_copy();
  if (!deps)
    return result(command, code::kHostFailure,
                  "unregister unavailable: dispatcher has no unregister dependencies wired");

  auto row = [&]() -> zorvik::Result<std::optional<zorvik_agent::node::registry::NodeRecord>> {
    auto registry = ZV_TRY(zorvik_agent::node::registry::Registry::open(deps->root / "data/registry.db"));
    return registry.get(domain);
  }();
  if (!row)
    return result(command, code::kHostFailure,
                  fmt::format("look up node {} for unregister: {}", domain, row.error().render()));
  if (!*row) return result(command, code::kSuccess, fmt::format("node {} already absent", domain));

  if (auto removed = deps->scheduler->remove_domain(domain); !removed)
    return result(command, code::kHostFailure,
                  fmt::format("remove scheduler entries for {}: {}", domain, removed.error().render()));
  auto notes = node::install::unregister_node(deps->root, domain);
  if (!notes)
    return result(command, code::kHostFailure, fmt::format("unregister node {}: {}", domain, notes.error().render()));
  if (auto published = deps->report_service->publish(); !published)
    zorvik::log::warn(kTarget,
                      "unregister: registry republish failed (best-effort, next boot/reconnect push will catch up)",
                      {{"error", published.error().render()}, {"domain", domain}});
  if (notes->empty()) return result(command, code::kSuccess, fmt::format("node {} unregistered", domain));
  return result(command, code::kSuccess, fmt::format("node {} unregistered ({})", domain, fmt::join(*notes, "; ")));
}

InvokeResult NodeDispatcher::external(const InvokeCommand& command, std::chrono::nanoseconds limit) {
  // Writing a command cannot fail: every member is text, a number or parsed JSON.
  std::string input = node_abi::to_json(command);
  auto run = run_with_timeout({executable_.string(), "__invoke-node"}, input, limit);
  if (auto* ready = std::get_if<ReadyOutcome>(&run)) return result(command, ready->code, std::move(ready->message));
  auto& finished = std::get<FinishedRun>(run);
  log_child_output(command, finished);
  if (!finished.success())
    return result(command, code::kHostFailure,
                  fmt::format("node child exited {}: {}", finished.status_text(), stderr_text(finished)));
  if (finished.stdout_truncated())
    return result(
        command, code::kHostFailure,
        fmt::format("node child outcome of {} bytes exceeds the {}-byte cap", finished.stdout_size, kStdoutCap));
  std::string out = child_text(finished.stdout_bytes);
  auto outcome = read_child_outcome(out);
  if (!outcome)
    return result(command, code::kHostFailure,
                  fmt::format("parse child outcome from stdout: {}: {}", out, outcome.error().message()));
  return result(command, outcome->return_code, std::move(outcome->return_message));
}

}  // namespace zorvik_agent::node

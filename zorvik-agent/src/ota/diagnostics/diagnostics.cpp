#include "ota/diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/diagnostics/spool.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/state/state_store.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::ota::diagnostics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = "zorvik_agent::ota::diagnostics";

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class T>
std::optional<std::int64_t> as_i64(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, static_cast<std::uint64_t>(INT64_MAX)));
}

// The newest `max` bytes of the first agent log that can be read, with
// invalid UTF-8 replaced; empty when there is none.
std::string agent_log_tail(const fs::path& base, std::size_t max) {
  for (const char* rel : {"zorvik-agent.log", "logs/agent.log", "agent.log"}) {
    zorvik::UniqueFd fd(::open((base / rel).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t from = size > max ? size - max : 0;
    std::string out(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < out.size()) {
      ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (failed) continue;
    out.resize(got);
    return zorvik_core::platform::utf8_lossy(out);
  }
  return {};
}

// Whole seconds of the first field of /proc/uptime.
std::optional<std::uint64_t> proc_uptime_secs() {
  auto text = zorvik::read_file("/proc/uptime");
  if (!text) return std::nullopt;
  std::uint64_t secs = 0;
  std::size_t digits = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') break;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return secs;
}

Status safe_spool_name(std::string_view what, std::string_view value) {
  if (spool::is_safe_component(value)) return {};
  return zorvik::fail(std::string(what) + " " + zorvik::quoted(value) + " is not one safe path component");
}

json failure_report(const state::DiagnosticsSpoolRow& row) {
  json r = json::object();
  r["kind"] = "diagnostics";
  r["deployment_id"] = row.deployment_id;
  r["component_id"] = row.deployment_id;  // the spool keeps no component
  r["step_id"] = row.step_id;
  r["request_id"] = "ota:" + row.deployment_id + ":" + row.step_id + ":" + std::to_string(row.attempt);
  r["status"] = "failed";
  r["attempt"] = row.attempt;
  r["exit_code"] = row.exit_code ? json(*row.exit_code) : json(nullptr);
  r["timed_out"] = row.timed_out;
  r["duration_ms"] = row.duration_ms ? json(*row.duration_ms) : json(nullptr);
  r["stdout_tail"] = row.stdout_tail;
  r["stderr_tail"] = row.stderr_tail;
  r["agent_version"] = row.host.agent_version;
  r["os_build"] = row.host.os_build;
  r["collected_at"] = row.collected_at;
  if (row.signal) r["signal"] = *row.signal;
  if (row.host.uptime_secs) r["uptime_secs"] = *row.host.uptime_secs;
  if (row.host.disk_free_bytes) r["disk_free_bytes"] = *row.host.disk_free_bytes;
  if (row.host.mem_available_bytes) r["mem_available_bytes"] = *row.host.mem_available_bytes;
  return r;
}

// Removes a spooled file named by a row, when it lies in its spool folder.
void remove_spooled(const fs::path& base, std::string_view folder, const std::string& path) {
  auto name = spool::member_name(base / "ota" / folder, path);
  if (!name) return;
  auto dir = spool::open_dir(base, {"ota", folder}, false);
  if (dir) spool::remove_file(dir->get(), *name);
}

Result<std::string> read_spooled(const fs::path& base, std::string_view folder, const std::string& path) {
  auto name = spool::member_name(base / "ota" / folder, path);
  if (!name) return zorvik::fail("not a file of the spool folder");
  auto dir = ZV_TRY(spool::open_dir(base, {"ota", folder}, false));
  return spool::read_file(dir.get(), *name);
}

}  // namespace

Status enforce_spool_lru(const fs::path& folder) {
  zorvik::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(zorvik::Error::from_errno("read spool dir", errno));
  return spool::enforce_lru(dir.get(), kSpoolFileLimit);
}

std::vector<std::string_view> split_on_char_boundaries(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> out;
  const std::size_t limit = std::max<std::size_t>(max_bytes, 1);
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = std::min(text.size(), pos + limit);
    while (end < text.size() && end > pos && continuation(end)) --end;
    if (end == pos) {  // one character longer than the limit
      end = pos + 1;
      while (end < text.size() && continuation(end)) ++end;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

DiagnosticsService::DiagnosticsService(DiagnosticsOptions options) : options_(std::move(options)) {
  if (options_.max_chunk_bytes < 1 || options_.max_chunk_bytes > kDefaultMaxChunkBytes - 1)
    options_.max_chunk_bytes = kDefaultMaxChunkBytes;
  if (!options_.put_client) options_.put_client = std::make_shared<HttpsBundlePutClient>();
}

DiagnosticsService::~DiagnosticsService() {
  std::jthread worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker = std::move(worker_);
  }
  // jthread asks the worker to stop and waits for it.
}

fs::path DiagnosticsService::diagnostics_spool_dir() const {
  return options_.base_dir / "ota" / "diagnostics";
}

fs::path DiagnosticsService::log_spool_dir() const {
  return options_.base_dir / "ota" / "logs";
}

store::TenantStamp DiagnosticsService::tenant_stamp() {
  return options_.store->tenant_stamp(options_.device_id);
}

HostContext DiagnosticsService::collect_host_context() {
  HostContext h;
  h.agent_version = options_.agent_version;
  std::string os = "unknown";
  std::string version = "unknown";
  const auto& platform = options_.platform;
  if (platform) {
    if (auto inventory = platform->device_inventory()) {
      json snap = inventory->snapshot();
      if (auto v = zorvik::json_text_member(snap, "os")) os = *v;
      if (auto v = zorvik::json_text_member(snap, "os_version"))
        version = *v;
      else if (auto d = zorvik::json_text_member(snap, "distro"))
        version = *d;
    }
    if (auto controller = platform->device_controller()) {
      if (auto status = controller->execute("status", "{}")) {
        json j = zorvik::parse_json_loose(*status);
        if (auto boot = zorvik::json_text_member(j, "boot_time")) {
          if (auto at = zorvik::parse_rfc3339(*boot)) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(zorvik::now() - *at).count();
            h.uptime_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0));
          }
        }
      }
    }
    struct statvfs vfs {};
    const std::string data = platform->data_dir();
    if (!data.empty() && ::statvfs(data.c_str(), &vfs) == 0)
      h.disk_free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
  }
  if (!h.uptime_secs) h.uptime_secs = proc_uptime_secs();
  h.os_build = os + "/" + version;
  return h;
}

Result<OutputTails> DiagnosticsService::capture_final_failure(const StepFailureContext& f) {
  OutputTails tails{process::utf8_safe_tail(f.stdout_bytes, kOutputTailBytes),
                    process::annotate_stderr_tail(f.stderr_bytes, f.stall_diagnostics, kOutputTailBytes)};
  const std::string step_name = f.step_id.value_or("step");
  ZV_TRY_CTX(safe_spool_name("deployment id", f.deployment_id), "diagnostics spool name");
  ZV_TRY_CTX(safe_spool_name("step id", step_name), "diagnostics spool name");

  HostContext host = collect_host_context();
  const auto now = zorvik::now();
  BundleMeta meta{f.step_id,           f.attempt,
                  f.exit_code,         std::chrono::duration_cast<std::chrono::milliseconds>(f.duration).count(),
                  f.timed_out,         host,
                  zorvik::rfc3339(now)};
  auto bundle = ZV_TRY(build_bundle(format_meta(meta), f.stdout_bytes, f.stderr_bytes,
                                    agent_log_tail(options_.base_dir, kAgentLogTailBytes),
                                    std::chrono::time_point_cast<std::chrono::system_clock::duration>(now)));

  auto dir =
      ZV_TRY_CTX(spool::open_dir(options_.base_dir, {"ota", "diagnostics"}, true), "create diagnostics spool dir");
  const std::string name = f.deployment_id + "_" + step_name + "_" + std::to_string(f.attempt) + ".tar.gz";
  ZV_TRY_CTX(spool::write_file(dir.get(), name, bundle), "write spool bundle");
  ZV_TRY(spool::enforce_lru(dir.get(), kSpoolFileLimit));

  state::DiagnosticsCapture row;
  row.deployment_id = f.deployment_id;
  row.step_id = f.step_id.value_or("");
  row.attempt = f.attempt;
  row.bundle_path = (diagnostics_spool_dir() / name).string();
  row.stdout_tail = tails.stdout_tail;
  row.stderr_tail = tails.stderr_tail;
  row.exit_code = f.exit_code;
  row.duration_ms = meta.duration_ms;
  row.timed_out = f.timed_out;
  row.host.agent_version = host.agent_version;
  row.host.os_build = host.os_build;
  row.host.uptime_secs = as_i64(host.uptime_secs);
  row.host.disk_free_bytes = as_i64(host.disk_free_bytes);
  row.host.mem_available_bytes = as_i64(host.mem_available_bytes);
  row.collected_at = meta.collected_at;
  ZV_TRY(options_.store->upsert_diagnostics_spool(row, tenant_stamp()));
  return tails;
}

Status DiagnosticsService::enqueue_step_log(const StepLogContext& log) {
  if (log.transcript.empty()) return {};
  ZV_TRY_CTX(safe_spool_name("deployment id", log.deployment_id), "log spool name");
  ZV_TRY_CTX(safe_spool_name("step id", log.step_id), "log spool name");
  auto dir = ZV_TRY_CTX(spool::open_dir(options_.base_dir, {"ota", "logs"}, true), "create log spool dir");
  const std::string name = log.deployment_id + "_" + log.step_id + "_" + std::to_string(log.attempt) + ".log";
  ZV_TRY_CTX(spool::write_file(dir.get(), name, log.transcript), "write log spool bundle");
  ZV_TRY(spool::enforce_lru(dir.get(), kSpoolFileLimit));

  state::LogSpoolCapture row;
  row.deployment_id = log.deployment_id;
  row.component_id = log.component_id;
  row.step_id = log.step_id;
  row.attempt = log.attempt;
  row.status = log.status;
  row.seq_from = 1;
  row.seq_to = std::max<std::int64_t>(1, as_i64(std::optional<std::uint64_t>(log.record_count)).value_or(1));
  row.bundle_path = (log_spool_dir() / name).string();
  row.collected_at = zorvik::rfc3339(zorvik::now());
  ZV_TRY(options_.store->upsert_log_spool(row, tenant_stamp()));
  return {};
}

void DiagnosticsService::kick_upload_worker() {
  bool expected = false;
  if (!worker_running_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(worker_mutex_);
  // The worker before this one has cleared the flag and is about to end.
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = std::jthread([this](std::stop_token stop) { upload_worker(stop); });
  } catch (const std::system_error& e) {
    // No thread now: the outbox drainer's turns still drain the rows, and
    // the next kick tries again.
    worker_running_.store(false);
    zorvik::log::warn(kLog, "diagnostics upload worker could not start", {{"error", e.what()}});
  }
}

void DiagnosticsService::upload_worker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto more = drain_one_pending();
    if (!more) {
      // The row stays pending for the outbox drainer's next turn.
      zorvik::log::debug(kLog, "diagnostics upload worker stopped", {{"error", more.error().render()}});
      break;
    }
    if (!*more) break;
  }
  worker_running_.store(false);
}

Result<bool> DiagnosticsService::drain_one_pending() {
  std::lock_guard lock(drain_mutex_);
  auto row = ZV_TRY(options_.store->next_diagnostics_spool_pending());
  if (!row) return false;
  auto queued =
      ZV_TRY_CTX(options_.store->outbox_enqueue_for_deployment(options_.report_topic, dump(failure_report(*row)),
                                                               tenant_stamp(), row->deployment_id, false),
                 "queue diagnostics report");
  if (!queued)
    zorvik::log::warn(kLog, "diagnostics report dropped: its deployment has already reported its outcome",
                      {{"deployment_id", row->deployment_id}, {"step_id", row->step_id}});
  ZV_TRY(options_.store->mark_diagnostics_spool_uploaded(row->id, ""));
  remove_spooled(options_.base_dir, "diagnostics", row->bundle_path);
  return true;
}

Result<bool> DiagnosticsService::drain_one_log_pending() {
  std::lock_guard lock(log_drain_mutex_);
  const auto started = zorvik::now();
  auto row = ZV_TRY(options_.store->next_log_spool_pending());
  if (!row) return false;
  auto text = read_spooled(options_.base_dir, "logs", row->bundle_path);
  if (text && !zorvik::is_valid_utf8(*text)) text = zorvik::fail("not valid UTF-8");
  if (!text)
    return log_drain_failed(*row, std::move(text.error()).context("read log spool bundle " + row->bundle_path));

  const std::string report_id = row->deployment_id + "_" + row->step_id + "_" + std::to_string(row->attempt);
  const auto chunks = split_on_char_boundaries(*text, static_cast<std::size_t>(options_.max_chunk_bytes));
  const auto stamp = tenant_stamp();
  const std::string ts = zorvik::rfc3339(started);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    json r = json::object();
    r["kind"] = "log";
    r["deployment_id"] = row->deployment_id;
    r["component_id"] = row->component_id;
    r["step_id"] = row->step_id;
    r["attempt"] = row->attempt;
    r["status"] = row->status;
    r["report_id"] = report_id;
    r["chunk_index"] = i;
    r["chunk_count"] = chunks.size();
    r["seq_range"] = {{"from", row->seq_from}, {"to", row->seq_to}};
    r["content"] = std::string(chunks[i]);
    r["ts"] = ts;
    auto queued =
        options_.store->outbox_enqueue_for_deployment(options_.report_topic, dump(r), stamp, row->deployment_id, false);
    if (!queued) return log_drain_failed(*row, std::move(queued.error()).context("queue step transcript"));
    if (!*queued) {
      zorvik::log::warn(kLog, "step transcript dropped: its deployment has already reported its outcome",
                        {{"deployment_id", row->deployment_id}, {"step_id", row->step_id}});
      ZV_TRY(options_.store->mark_log_spool_exhausted(row->id));
      remove_spooled(options_.base_dir, "logs", row->bundle_path);
      return true;
    }
  }
  ZV_TRY(options_.store->mark_log_spool_uploaded(row->id, report_id));
  remove_spooled(options_.base_dir, "logs", row->bundle_path);
  return true;
}

Result<bool> DiagnosticsService::log_drain_failed(const state::LogSpoolRow& row, const zorvik::Error& error) {
  const std::int32_t n = row.upload_attempts + 1;
  if (n > kLogUploadRetries) {
    zorvik::log::warn(kLog, "log spool upload exhausted, giving up: " + error.render(),
                      {{"deployment_id", row.deployment_id}, {"step_id", row.step_id}});
    ZV_TRY(options_.store->mark_log_spool_exhausted(row.id));
    return true;
  }
  zorvik::log::debug(kLog, "log spool upload failed, backing off: " + error.render(),
                     {{"deployment_id", row.deployment_id}, {"step_id", row.step_id}});
  const auto delay = std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << n, 300));
  ZV_TRY(options_.store->mark_log_spool_failed(row.id, n, zorvik::rfc3339(zorvik::now() + delay)));
  return true;
}

void DiagnosticsService::handle_upload_grant(std::string_view body) {
  json j = zorvik::parse_json_loose(body);
  if (!j.is_object()) return;
  auto text = [&](const char* name) -> const json* {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  const json* deployment = text("deployment_id");
  const json* step = text("step_id");
  const json* url = text("url");
  auto attempt_it = j.find("attempt");
  if (!deployment || !step || !url || attempt_it == j.end()) return;
  std::int64_t attempt = 0;
  if (attempt_it->is_number_unsigned()) {
    auto v = attempt_it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return;
    attempt = static_cast<std::int64_t>(v);
  } else if (attempt_it->is_number_integer()) {
    attempt = attempt_it->get<std::int64_t>();
  } else {
    return;
  }
  LogUploadGrant g;
  g.url = url->get<std::string>();
  if (const json* key = text("object_key")) g.object_key = key->get<std::string>();
  if (const json* method = text("method")) g.method = method->get<std::string>();
  grants_.grant(deployment->get<std::string>(), step->get<std::string>(),
                static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(attempt))), g);
}

}  // namespace zorvik_agent::ota::diagnostics

#include "managed_config/controller.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zorvik_core::managed_config {

using zorvik::Error;
using zorvik::fail;
using zorvik::OrderedJson;
using zorvik::Result;
using zorvik::Status;

struct ManagedConfigController::Shared {
  // Weak: the handlers that hold this state live inside the transport.
  std::weak_ptr<transport::Transport> transport;
  std::shared_ptr<WakeChannel> wake;
  std::string desired_topic;
  std::string request_topic;
  std::string reported_topic;
  ConfigRequest request_template;

  std::mutex slot_mu;
  std::optional<std::string> slot;

  mutable std::mutex status_mu;
  ControllerStatus status;
  // Under status_mu: the candidate the cache discarded at open, until reported.
  std::optional<DiscardedCandidate> discarded;

  std::mutex pending_mu;
  std::optional<PendingReport> pending;

  std::atomic<std::uint64_t> sequence{0};

  // Set once the discarded candidate's failure was acknowledged, for the
  // owner to forget it in the cache.
  std::atomic<bool> discarded_reported{false};

  ControllerStatus snapshot(std::optional<DiscardedCandidate>* discarded_out = nullptr) const {
    std::lock_guard l(status_mu);
    if (discarded_out) *discarded_out = discarded;
    return status;
  }
};

namespace {

constexpr std::string_view kTarget = "zorvik_core::managed_config";

using Shared = ManagedConfigController::Shared;

// Envelopes and reports come once per message, so a flood repeats the same
// warning: it is written at most once a second.
void warn(std::string_view prefix, const Error& err) {
  std::string line = std::string(prefix) + err.render();
  zorvik::log::warn_repeated(kTarget, line, line);
}

// Texts may carry bytes that are not UTF-8 (echoed from elsewhere); they are
// replaced rather than failing the report.
std::string dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool is_lower_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Encodes, publishes and keeps the report pending when publishing fails.
// Only an encoding failure is returned.
Status send_report(Shared& shared, const ConfigReport& report, std::string_view publish_warning) {
  const std::uint64_t sequence = shared.sequence.fetch_add(1);
  auto payload = ZV_TRY(report.to_json());
  auto transport = shared.transport.lock();
  Status published = transport ? transport->publish(shared.reported_topic, payload) : fail("transport is gone");
  std::lock_guard l(shared.pending_mu);
  if (!published) {
    warn(publish_warning, published.error());
    overwrite_pending_on_failure(shared.pending, sequence, report);
  } else {
    supersede_pending_on_success(shared.pending, sequence);
  }
  return {};
}

Status send_request(Shared& shared, ConfigurationMode mode, std::string_view publish_warning) {
  ConfigRequest request = shared.request_template;
  request.configuration_mode = mode;
  auto payload = ZV_TRY(request.to_json());
  auto transport = shared.transport.lock();
  Status published = transport ? transport->publish(shared.request_topic, payload) : fail("transport is gone");
  if (!published) warn(publish_warning, published.error());
  return {};
}

// How long a connection waits for the broker to take the discarded
// candidate's report before leaving it to the next connection.
constexpr std::chrono::seconds kDiscardedReportTimeout{10};

// Tells the cloud about a candidate discarded at start. It is forgotten only
// once the broker acknowledged it, so a process that dies before that says it
// again after the next start. When the identity report already said the same,
// that is enough.
void report_discarded(Shared& shared, const DiscardedCandidate& discarded, ConfigurationMode mode,
                      const std::optional<ConfigReport>& identity) {
  ConfigReport report = discarded_report(discarded, mode);
  if (!identity || *identity != report) {
    auto payload = report.to_json();
    if (!payload) return warn("managed config report encode failed: ", payload.error());
    auto transport = shared.transport.lock();
    Status published = transport
                           ? transport->publish_confirmed(shared.reported_topic, *payload, kDiscardedReportTimeout)
                           : fail("transport is gone");
    if (!published) return warn("managed config report publish failed: ", published.error());
  }
  {
    std::lock_guard l(shared.status_mu);
    if (shared.discarded == discarded) shared.discarded.reset();
  }
  shared.discarded_reported = true;
}

void on_connect(Shared& shared) {
  std::optional<DiscardedCandidate> discarded;
  ControllerStatus snapshot = shared.snapshot(&discarded);
  const auto identity = identity_report(snapshot);
  if (identity) {
    if (auto sent = send_report(shared, *identity, "managed config report publish failed: "); !sent)
      warn("managed config report encode failed: ", sent.error());
  }
  if (discarded) report_discarded(shared, *discarded, snapshot.mode, identity);
  if (!snapshot.healthy && !snapshot.latest) {
    if (auto sent = send_request(shared, snapshot.mode, "managed config request publish failed: "); !sent)
      warn("managed config request encode failed: ", sent.error());
  }
}

std::string trailing_slashes_removed(std::string_view root) {
  while (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root);
}

}  // namespace

std::string_view report_state_text(ReportState state) {
  switch (state) {
    case ReportState::waiting_for_config:
      return "waiting_for_config";
    case ReportState::received:
      return "received";
    case ReportState::applying:
      return "applying";
    case ReportState::applied:
      return "applied";
    case ReportState::failed:
      return "failed";
    case ReportState::restart_pending:
      return "restart_pending";
    case ReportState::incompatible:
      return "incompatible";
  }
  return "failed";
}

std::string_view detail_state_text(DetailState state) {
  switch (state) {
    case DetailState::waiting_for_table:
      return "waiting_for_table";
    case DetailState::waiting_for_source:
      return "waiting_for_source";
    case DetailState::snapshotting:
      return "snapshotting";
    case DetailState::ready:
      return "ready";
    case DetailState::failed:
      return "failed";
  }
  return "failed";
}

Result<std::string> ConfigRequest::to_json() const {
  OrderedJson j;
  j["format_version"] = format_version;
  j["generation"] = generation;
  j["content_hash"] = content_hash;
  j["agent_version"] = agent_version;
  j["platform"] = platform;
  j["modules"] = modules;
  j["config_schema_version"] = config_schema_version;
  j["configuration_mode"] = mode_text(configuration_mode);
  return dump(j);
}

Result<std::string> ConfigReport::to_json() const {
  OrderedJson j;
  j["format_version"] = format_version;
  j["generation"] = generation;
  j["content_hash"] = content_hash;
  j["state"] = report_state_text(state);
  j["error"] = error;
  if (!error_code.empty()) j["error_code"] = error_code;
  j["details"] = OrderedJson::array();
  for (const auto& d : details) {
    OrderedJson dj;
    dj["source_alias"] = d.source_alias;
    dj["source_table"] = d.source_table;
    dj["state"] = detail_state_text(d.state);
    dj["error"] = d.error;
    if (!d.error_code.empty()) dj["error_code"] = d.error_code;
    j["details"].push_back(std::move(dj));
  }
  j["configuration_mode"] = mode_text(configuration_mode);
  return dump(j);
}

std::optional<ConfigReport> identity_report(const ControllerStatus& status) {
  ConfigReport report;
  report.configuration_mode = status.mode;
  if (status.healthy) {
    report.generation = status.healthy->generation;
    report.content_hash = status.healthy->content_hash;
    report.state = ReportState::applied;
    return report;
  }
  if (!status.latest) {
    if (status.mode == ConfigurationMode::managed) return std::nullopt;
    report.state = ReportState::waiting_for_config;
    return report;
  }
  report.generation = status.latest->generation;
  report.content_hash = status.latest->content_hash;
  if (!status.error.empty()) {
    report.state = ReportState::failed;
    report.error = status.error;
    report.error_code = classify_error_code("", status.error);
  } else if (status.latest->disabled) {
    report.state = status.candidate_present ? ReportState::waiting_for_config : ReportState::applied;
  } else {
    report.state = ReportState::waiting_for_config;
  }
  return report;
}

ConfigReport rejected_healthy_report(const DesiredConfig& healthy, std::string_view error, ConfigurationMode mode) {
  ConfigReport report;
  report.generation = healthy.generation;
  report.content_hash = healthy.content_hash;
  report.state = ReportState::failed;
  report.error = std::string(error);
  report.error_code = classify_error_code("validate", report.error);
  report.configuration_mode = mode;
  return report;
}

ConfigReport discarded_report(const DiscardedCandidate& discarded, ConfigurationMode mode) {
  ConfigReport report;
  report.generation = discarded.generation;
  report.content_hash = discarded.content_hash;
  report.state = ReportState::failed;
  report.error = kCandidateRepairError;
  report.error_code = classify_error_code("", report.error);
  report.configuration_mode = mode;
  return report;
}

void supersede_pending_on_success(std::optional<PendingReport>& pending, std::uint64_t sequence) {
  if (pending && pending->sequence > sequence) return;
  pending.reset();
}

void overwrite_pending_on_failure(std::optional<PendingReport>& pending, std::uint64_t sequence, ConfigReport report) {
  if (pending && pending->sequence >= sequence) return;
  pending = PendingReport{sequence, std::move(report)};
}

std::string build_field_code(std::string_view section, std::string_view field) {
  auto clean = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '-') c = '_';
      if (is_lower_word_char(c) || c == '.') out += c;
    }
    return out;
  };
  std::string code = "config.invalid." + clean(section) + "." + clean(field);
  if (code.size() > 64) code.resize(64);
  return code;
}

namespace {

// "... decode profile section <section>: field <field>: ..." as the profile
// loader words a section decoding error.
std::optional<std::string> field_code_from_section_error(std::string_view text) {
  constexpr std::string_view marker = "decode profile section ";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::string("config.invalid");
  std::string_view section = zorvik::trim(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  rest = zorvik::trim(rest);
  if (!rest.starts_with("field ")) return std::string("config.invalid");
  rest.remove_prefix(6);
  std::string_view field = zorvik::trim(rest.substr(0, rest.find(':')));
  if (section.empty() || field.empty()) return std::string("config.invalid");
  return build_field_code(section, field);
}

// A first word of the form section.field, as validators word their errors.
std::string field_code_from_first_word(std::string_view text) {
  text = zorvik::trim(text);
  std::string_view word = text.substr(0, std::find_if(text.begin(), text.end(), is_ascii_space) - text.begin());
  auto keep = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  };
  while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
  auto dot = word.find('.');
  if (dot == std::string_view::npos) return "config.invalid";
  std::string_view before = word.substr(0, dot), after = word.substr(dot + 1);
  auto lower_word = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_lower_word_char);
  };
  if (!lower_word(before) || !lower_word(after)) return "config.invalid";
  return build_field_code(before, after);
}

}  // namespace

std::string classify_error_code(std::string_view phase, std::string_view text) {
  if (text.size() >= 6 && text.starts_with("start ")) {
    auto colon = text.find(':', 6);
    if (colon != std::string_view::npos) {
      std::string module(zorvik::trim(text.substr(6, colon - 6)));
      if (!module.empty()) {
        std::replace(module.begin(), module.end(), '-', '_');
        return "module.start_failed." + module;
      }
    }
  }
  if (phase == "health") return "health.failed";
  if (phase == "restart") return "restart.failed";
  if (phase == "validate") {
    if (auto code = field_code_from_section_error(text)) return *code;
    return field_code_from_first_word(text);
  }
  return "";
}

bool is_reportable_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  if (code.front() < 'a' || code.front() > 'z') return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return is_lower_word_char(c) || c == '.'; });
}

std::chrono::seconds repair_period(std::string_view agent_version, std::string_view root_topic) {
  std::uint64_t sum = 0;
  for (unsigned char c : agent_version) sum += c;
  for (unsigned char c : root_topic) sum += c;
  return std::chrono::seconds(270 + sum % 61);
}

// ---- WakeChannel ------------------------------------------------------------

void WakeChannel::signal() {
  {
    std::lock_guard l(mu_);
    if (signalled_ || closed_) return;
    signalled_ = true;
  }
  cv_.notify_one();
}

WakeChannel::Wait WakeChannel::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, timeout, [&] { return signalled_ || closed_; });
  if (signalled_) {
    signalled_ = false;
    return Wait::signalled;
  }
  return closed_ ? Wait::closed : Wait::timed_out;
}

void WakeChannel::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- ManagedConfigController -----------------------------------------------

ManagedConfigController::ManagedConfigController(std::shared_ptr<transport::Transport> transport, ConfigCache cache,
                                                 std::shared_ptr<WakeChannel> wake, Settings settings)
    : shared_(std::make_shared<Shared>()),
      transport_(std::move(transport)),
      cache_(std::move(cache)),
      last_repair_(settings.now),
      period_(settings.period) {
  const std::string root = trailing_slashes_removed(settings.root_topic);
  shared_->transport = transport_;
  shared_->wake = std::move(wake);
  shared_->desired_topic = root + "/config/desired";
  shared_->request_topic = root + "/config/request";
  shared_->reported_topic = root + "/config/reported";

  ConfigRequest& request = shared_->request_template;
  if (const auto& healthy = cache_.healthy()) {
    request.generation = healthy->generation;
    request.content_hash = healthy->content_hash;
  }
  request.agent_version = std::move(settings.agent_version);
  request.platform = std::move(settings.platform);
  request.modules = std::move(settings.module_names);
  std::sort(request.modules.begin(), request.modules.end());
  request.configuration_mode = cache_.mode();

  shared_->status = ControllerStatus{cache_.error(), cache_.healthy(), cache_.latest(), cache_.candidate().has_value(),
                                     cache_.mode()};
  shared_->discarded = cache_.discarded();
}

const std::string& ManagedConfigController::desired_topic() const {
  return shared_->desired_topic;
}
const std::string& ManagedConfigController::request_topic() const {
  return shared_->request_topic;
}
const std::string& ManagedConfigController::reported_topic() const {
  return shared_->reported_topic;
}

ControllerStatus ManagedConfigController::status() const {
  return shared_->snapshot();
}

Status ManagedConfigController::install() {
  auto shared = shared_;
  ZV_TRY(transport_->subscribe(shared->desired_topic,
                               transport::make_message_handler([shared](std::string_view, std::string_view payload) {
                                 {
                                   std::lock_guard l(shared->slot_mu);
                                   shared->slot = std::string(payload);  // a payload still waiting is dropped
                                 }
                                 shared->wake->signal();
                               })));
  transport_->on_connect(transport::make_connect_handler([shared] { on_connect(*shared); }));
  return {};
}

Result<NextOutcome> ManagedConfigController::next_timeout(std::chrono::nanoseconds timeout) {
  if (shared_->discarded_reported.exchange(false)) {
    // Failing here only means the next start reports it once more.
    if (auto cleared = cache_.clear_discarded(); !cleared)
      warn("managed config could not forget the reported discarded candidate: ", cleared.error());
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last_repair_ >= period_) {
    ControllerStatus snapshot = shared_->snapshot();
    if (!snapshot.healthy && !snapshot.latest) {
      ZV_TRY(send_request(*shared_, snapshot.mode, "managed config request publish failed; repair will retry: "));
    } else {
      std::optional<PendingReport> pending;
      {
        std::lock_guard l(shared_->pending_mu);
        pending = shared_->pending;
      }
      if (pending) {
        auto payload = pending->report.to_json();
        if (!payload) {
          warn("managed config report encode failed: ", payload.error());
        } else if (auto published = transport_->publish(shared_->reported_topic, *payload); !published) {
          warn("managed config report retry failed; will retry: ", published.error());
        } else {
          std::lock_guard l(shared_->pending_mu);
          // A report that failed in between is newer and stays pending.
          if (shared_->pending && shared_->pending->sequence == pending->sequence) shared_->pending.reset();
        }
      }
    }
    last_repair_ = now;
  }

  switch (shared_->wake->wait(timeout)) {
    case WakeChannel::Wait::timed_out:
      return NextOutcome::timed_out;
    case WakeChannel::Wait::closed:
      return fail("managed configuration receiver stopped");
    case WakeChannel::Wait::signalled:
      break;
  }
  std::optional<std::string> payload;
  {
    std::lock_guard l(shared_->slot_mu);
    payload = std::exchange(shared_->slot, std::nullopt);
  }
  // Taken already together with an earlier signal.
  if (!payload) return NextOutcome::timed_out;
  bool accepted = ZV_TRY(handle_payload(*payload));
  return accepted ? NextOutcome::new_candidate : NextOutcome::handled;
}

Result<bool> ManagedConfigController::handle_payload(std::string_view bytes) {
  auto envelope = DesiredConfig::decode(bytes);
  if (!envelope) {
    ZV_TRY(publish_report(0, "", ReportState::failed, envelope.error().render(), {}));
    return false;
  }
  auto outcome = cache_.receive(*envelope);
  if (!outcome) {
    ZV_TRY(publish_report(envelope->generation, envelope->content_hash, ReportState::failed, outcome.error().render(),
                          {}));
    return false;
  }
  switch (*outcome) {
    case ReceiveOutcome::accepted:
      refresh_status(true);
      ZV_TRY(publish_report(envelope->generation, envelope->content_hash, ReportState::received, "", {}));
      return true;
    case ReceiveOutcome::duplicate: {
      const auto& healthy = cache_.healthy();
      if (healthy && healthy->same_identity(*envelope)) {
        ZV_TRY(publish_report(envelope->generation, envelope->content_hash, ReportState::applied, "", {}));
      } else if (!cache_.error().empty()) {
        ZV_TRY(publish_report(envelope->generation, envelope->content_hash, ReportState::failed, cache_.error(), {}));
      } else {
        ZV_TRY(publish_report(envelope->generation, envelope->content_hash, ReportState::received, "", {}));
      }
      return false;
    }
    case ReceiveOutcome::stale:
      return false;
  }
  return false;
}

void ManagedConfigController::refresh_status(bool clear_error) {
  std::lock_guard l(shared_->status_mu);
  auto& status = shared_->status;
  status.mode = cache_.mode();
  status.healthy = cache_.healthy();
  status.latest = cache_.latest();
  status.candidate_present = cache_.candidate().has_value();
  status.error = clear_error ? std::string() : cache_.error();
}

Status ManagedConfigController::promote_candidate() {
  ZV_TRY(cache_.promote_healthy());
  refresh_status(true);
  return {};
}

Status ManagedConfigController::mark_candidate_failed(std::string_view error) {
  ZV_TRY(cache_.mark_failed(error));
  refresh_status(false);
  return {};
}

Status ManagedConfigController::promote_and_report_applied(std::uint64_t generation, std::string_view content_hash,
                                                           std::vector<ConfigDetail> details) {
  ZV_TRY(promote_candidate());
  if (auto reported = publish_report(generation, content_hash, ReportState::applied, "", std::move(details)); !reported)
    warn("managed candidate is healthy; applied report will retry: ", reported.error());
  return {};
}

Status ManagedConfigController::publish_report(std::uint64_t generation, std::string_view content_hash,
                                               ReportState state, std::string_view error,
                                               std::vector<ConfigDetail> details) const {
  return publish_report_with_code(generation, content_hash, state, error, "", std::move(details));
}

Status ManagedConfigController::publish_report_with_code(std::uint64_t generation, std::string_view content_hash,
                                                         ReportState state, std::string_view error,
                                                         std::string_view code,
                                                         std::vector<ConfigDetail> details) const {
  ConfigReport report;
  report.generation = generation;
  report.content_hash = std::string(content_hash);
  report.state = state;
  report.error = redact_error(error);
  if (is_reportable_code(code)) report.error_code = std::string(code);
  report.details = std::move(details);
  report.configuration_mode = cache_.mode();
  return send_report(*shared_, report, "managed config report publish failed; reconnect/repair will retry: ");
}

}  // namespace zorvik_core::managed_config

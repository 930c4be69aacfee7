#include "install/cloud_sync.hpp"

#include <set>

#include "install/install_layout.hpp"
#include "install/json_members.hpp"
#include "install/launchd_jobs.hpp"
#include "install/status_event.hpp"
#include "protocol/json_line.hpp"
#include "session/environment.hpp"
#include "support/files.hpp"
#include "support/unix_time.hpp"

namespace zorvik::lumbra {

using json_members::put;
using json_members::Reader;
using json_members::readMembers;
using json_members::writeMembers;
using nlohmann::json;

namespace {

constexpr std::size_t kRecordLimit = 16384;
constexpr std::size_t kReadinessLimit = 4096;
constexpr double kPostTimeout = 10.0;
// Seconds: a completed sync counts as fresh, a started one as in flight,
// assistants are asked for again, a record serves as a cached report, a
// failed post is retried, an unchanged successful post is repeated.
constexpr std::int64_t kFresh = 4;
constexpr std::int64_t kInFlight = 24;
constexpr std::int64_t kAssistantsAge = 29;
constexpr std::int64_t kCachedAge = 120;
constexpr std::int64_t kRetryAfter = 59;
constexpr std::int64_t kRepeatAfter = 299;

std::filesystem::path recordPath(const InstallLayout& layout) {
  return layout.root() / "config" / "lumbra-cloud.json";
}

json assistantJSON(const DeviceAssistant& a) {
  json out{{"name", a.name}, {"level", a.level}, {"capabilities", a.capabilities}};
  put(out, "brand", a.brand);
  put(out, "lastUsed", a.lastUsed);
  return out;
}

json accountJSON(const DeviceAccount& a) {
  json out = json::object();
  put(out, "email", a.email);
  put(out, "organization", a.organization);
  return out;
}

DeviceAssistant assistantFrom(const json& item) {
  const Reader r(item);
  return DeviceAssistant{r.text("name"), r.optionalText("brand"), r.text("level"), r.texts("capabilities"),
                         r.optionalInteger("lastUsed")};
}

// The record's members but its assistants and account.
constexpr auto recordMembers = [](auto& r, auto&& f) {
  f("bindingId", r.bindingId);
  f("pid", r.pid);
  f("at", r.at);
  f("started", r.started);
  f("cloud", r.cloud);
  f("capabilitiesReady", r.capabilitiesReady);
  f("accessPaused", r.accessPaused);
  f("authReason", r.authReason);
  f("assistantsAt", r.assistantsAt);
  f("sentAt", r.sentAt);
  f("sentDigest", r.sentDigest);
  f("sentOk", r.sentOk);
};

// The record of `bindingId`, or a new one holding only that binding.
CloudRecord recordOf(const InstallLayout& layout, const std::string& bindingId) {
  if (auto record = CloudSync::load(layout, bindingId)) return *record;
  CloudRecord record;
  record.bindingId = bindingId;
  return record;
}

}  // namespace

json CloudSync::encode(const CloudRecord& r) {
  json out = json::object();
  writeMembers(out, r, recordMembers);
  if (r.assistants) {
    json list = json::array();
    for (const auto& a : *r.assistants) list.push_back(assistantJSON(a));
    out["assistants"] = std::move(list);
  }
  if (r.account) out["account"] = accountJSON(*r.account);
  return out;
}

std::optional<CloudRecord> CloudSync::decode(const json& in) noexcept {
  try {
    const Reader r(in);
    CloudRecord record;
    readMembers(r, record, recordMembers);
    if (const json* list = r.find("assistants")) {
      if (!list->is_array()) return std::nullopt;
      record.assistants.emplace();
      for (const auto& item : *list) record.assistants->push_back(assistantFrom(item));
    }
    if (const json* account = r.find("account")) {
      const Reader a(*account);
      record.account = DeviceAccount{a.optionalText("email"), a.optionalText("organization")};
    }
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<CloudRecord> CloudSync::load(const InstallLayout& layout, const std::string& bindingId) noexcept {
  const auto text = boundedFile(recordPath(layout), kRecordLimit);
  if (!text) return std::nullopt;
  const json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto record = decode(value);
  if (!record || record->bindingId != bindingId) return std::nullopt;
  return record;
}

void CloudSync::save(const InstallLayout& layout, const CloudRecord& record) noexcept {
  try {
    InstallLayout::writeSecret(recordPath(layout), encode(record).dump());
  } catch (...) {
    // The record stays as it was on disk.
  }
}

bool CloudSync::due(const LumbraEnvironment& env, const InstallLayout& layout,
                    std::optional<std::int64_t> pid) noexcept {
  try {
    const auto token = credentialReason(env, layout).token;
    if (!token) return false;
    const std::int64_t now = unixSeconds(env.now());
    CloudRecord record = recordOf(layout, token->bindingId);
    const bool fresh = record.pid == pid && record.at && now - *record.at >= 0 && now - *record.at < kFresh;
    bool due = !fresh;
    if (record.started && now - *record.started >= 0 && now - *record.started <= kInFlight) {
      const bool completed = record.at ? *record.at >= *record.started : *record.started <= 0;
      due = !fresh && completed;
    }
    if (!due) return false;
    record.started = now;
    save(layout, record);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<CloudReport> CloudSync::cached(const InstallLayout& layout, const LumbraToken& token,
                                             std::optional<std::int64_t> pid,
                                             std::chrono::system_clock::time_point now) noexcept {
  static const std::set<std::string> kStates{"connected", "disconnected", "unknown"};
  try {
    const auto record = load(layout, token.bindingId);
    if (!record || !record->at || record->pid != pid || !record->cloud || !kStates.contains(*record->cloud))
      return std::nullopt;
    const std::int64_t age = unixSeconds(now) - *record->at;
    if (age < 0 || age > kCachedAge) return std::nullopt;
    CloudReport report;
    report.cloud = *record->cloud;
    report.capabilitiesReady = record->capabilitiesReady;
    report.accessPaused = record->accessPaused;
    report.assistants = record->assistants;
    if (record->authReason && serviceReason(*record->authReason)) report.authReason = record->authReason;
    return report;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ReadinessSent> CloudSync::sendReadiness(const LumbraEnvironment& env, const LumbraToken& token,
                                                      const json& capabilities,
                                                      const std::optional<CloudRecord>& record) noexcept {
  std::string body;
  try {
    // Text that is not UTF-8 makes the writer throw.
    body = json{{"capabilities", capabilities}}.dump();
  } catch (...) {
    return std::nullopt;
  }
  if (body.size() > kReadinessLimit) return std::nullopt;
  ReadinessSent sent;
  try {
    sent.digest = sha256Hex(body);
    sent.at = unixSeconds(env.now());
  } catch (...) {
    return std::nullopt;
  }
  if (record && record->sentAt && *record->sentAt <= sent.at) {
    const std::int64_t age = sent.at - *record->sentAt;
    if (record->sentOk == true) {
      if (record->sentDigest == sent.digest && age <= kRepeatAfter) return std::nullopt;
    } else if (age <= kRetryAfter) {
      return std::nullopt;
    }
  }
  try {
    const auto response = env.http->post(token.url, {{"json", body}}, token.token, kPostTimeout);
    // A redirect is an answer like any other that is not 200.
    sent.ok = response.status == 200;
  } catch (...) {
    sent.ok = false;
  }
  return sent;
}

namespace {

// The record after a completed sync: the report's view, and the post's
// outcome when one was made; `started` and anything not named stay.
void storeReport(const LumbraEnvironment& env, const InstallLayout& layout, const LumbraToken& token,
                 const AgentProbe& probe, const CloudReport& report, bool asked,
                 const std::optional<ReadinessSent>& sent) {
  CloudRecord record = recordOf(layout, token.bindingId);
  const std::int64_t at = unixSeconds(env.now());
  record.pid = probe.pid;
  record.at = at;
  record.cloud = report.cloud;
  record.capabilitiesReady = report.capabilitiesReady;
  record.accessPaused = report.accessPaused;
  record.authReason = report.authReason;
  // An answer that said nothing keeps the assistants last seen.
  if (asked && (report.cloud != "unknown" || report.assistants)) {
    record.assistants = report.assistants;
    record.assistantsAt = at;
    record.account = report.account;
  }
  if (sent) {
    record.sentAt = sent->at;
    record.sentDigest = sent->digest;
    record.sentOk = sent->ok;
  }
  CloudSync::save(layout, record);
}

}  // namespace

void CloudSync::run(const LumbraEnvironment& env) {
  std::shared_ptr<InstallLayout> layout = openIfPresent(env);
  if (!layout) {
    writeStatusLine(env, statusEvent(env, nullptr, std::nullopt));
    return;
  }
  const AgentProbe probe = probeService(env, AgentLabel::agent());
  const std::optional<LumbraToken> token = credentialReason(env, *layout).token;
  std::optional<json> capabilities;
  try {
    capabilities = localStatus(env, layout.get()).second;
  } catch (...) {
    layout->close();
    throw;
  }
  const std::optional<CloudRecord> record = token ? load(*layout, token->bindingId) : std::nullopt;
  // Nothing below holds the lock until the install is opened again.
  layout->close();

  const std::int64_t now = unixSeconds(env.now());
  const bool ask =
      !record || !record->assistantsAt || *record->assistantsAt > now || now - *record->assistantsAt > kAssistantsAge;
  std::optional<CloudReport> report;
  std::optional<ReadinessSent> sent;
  if (probe.state == "running" && token) {
    report = fetchDeviceCloud(env, *token, ask);
    if (report->cloud == "connected" && capabilities) sent = sendReadiness(env, *token, *capabilities, record);
  }

  layout = InstallLayout::open(env.home / std::string(kInstallRootPath), env, false);
  try {
    if (token && report) {
      // A disconnect or a new enrolment meanwhile wins over what was fetched.
      const auto current = readLumbraToken(*layout);
      if (current && current->token == token->token) storeReport(env, *layout, *token, probe, *report, ask, sent);
    }
    writeStatusLine(env, localStatus(env, layout.get()).first);
  } catch (...) {
    layout->close();
    throw;
  }
  layout->close();
}

}  // namespace zorvik::lumbra

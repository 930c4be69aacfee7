#include "install/install_state.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "protocol/json_text.hpp"

namespace zorvik::lumbra {

namespace {

using nlohmann::json;

// Reads the members of one object strictly: each of the right JSON kind,
// the required ones present.
class Reader {
 public:
  explicit Reader(const std::string& text) {
    try {
      object_ = json::parse(text);
    } catch (const json::exception&) {
      throw JournalDecodeError("not JSON");
    }
    if (!object_.is_object()) throw JournalDecodeError("not a JSON object");
  }

  std::optional<std::string> optionalText(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrong(key);
    return v->get<std::string>();
  }
  std::string text(const char* key) const { return required(key, optionalText(key)); }

  std::optional<bool> optionalFlag(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) wrong(key);
    return v->get<bool>();
  }
  bool flag(const char* key) const { return required(key, optionalFlag(key)); }

  // Integers only: 1.0, "1" and true are not; nor a value beyond 64 bits.
  std::optional<std::int64_t> optionalInteger(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) wrong(key);
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    if (!v->is_number_integer()) wrong(key);
    return v->get<std::int64_t>();
  }
  std::int64_t integer(const char* key) const { return required(key, optionalInteger(key)); }

  std::vector<std::string> texts(const char* key) const {
    const json* v = find(key);
    if (!v) missing(key);
    if (!v->is_array()) wrong(key);
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) wrong(key);
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  const json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  template <class T>
  static T required(const char* key, std::optional<T> value) {
    if (!value) missing(key);
    return std::move(*value);
  }
  [[noreturn]] static void wrong(const char* key) { throw JournalDecodeError(std::string("wrong kind of ") + key); }
  [[noreturn]] static void missing(const char* key) { throw JournalDecodeError(std::string("missing ") + key); }

  json object_;
};

template <class T>
void put(json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// The release an update journal would go back to.
template <class Journal>
void readPrevious(const Reader& r, Journal& j) {
  j.previousVersion = r.optionalText("previousVersion");
  j.previousSequence = r.optionalInteger("previousSequence");
  j.previousSHA256 = r.optionalText("previousSHA256");
}

}  // namespace

std::string encodeState(const InstallState& s) {
  json out = json::object();
  put(out, "deviceName", s.deviceName);
  out["approvedRoots"] = s.approvedRoots;
  out["automaticUpdates"] = s.automaticUpdates;
  out["startAtLogin"] = s.startAtLogin;
  out["intentionallyStopped"] = s.intentionallyStopped;
  out["enrolled"] = s.enrolled;
  put(out, "installedVersion", s.installedVersion);
  put(out, "installedSequence", s.installedSequence);
  put(out, "installedSHA256", s.installedSHA256);
  put(out, "highestAcceptedSequence", s.highestAcceptedSequence);
  put(out, "failedCandidateSHA256", s.failedCandidateSHA256);
  out["updateState"] = s.updateState;
  put(out, "lastUpdateCheck", s.lastUpdateCheck);
  put(out, "agentVersion", s.agentVersion);
  put(out, "bindingId", s.bindingId);
  put(out, "agentDigest", s.agentDigest);
  put(out, "fileScope", s.fileScope);
  put(out, "filesNarrowed", s.filesNarrowed);
  put(out, "fullAccess", s.fullAccess);
  put(out, "screen", s.screen);
  put(out, "bundledDeclared", s.bundledDeclared);
  put(out, "statusURL", s.statusURL);
  // Text that is not UTF-8 is refused by the encoder (json::type_error).
  return fileJson(out);
}

std::string encodeJournal(const AppJournal& j) {
  json out = json::object();
  out["phase"] = j.phase;
  out["sequence"] = j.sequence;
  out["sha256"] = j.sha256;
  out["version"] = j.version;
  out["live"] = j.live;
  out["previous"] = j.previous;
  put(out, "previousVersion", j.previousVersion);
  put(out, "previousSequence", j.previousSequence);
  put(out, "previousSHA256", j.previousSHA256);
  return fileJson(out);
}

InstallState decodeState(const std::string& text) {
  Reader r(text);
  InstallState s;
  s.deviceName = r.optionalText("deviceName");
  s.approvedRoots = r.texts("approvedRoots");
  s.automaticUpdates = r.flag("automaticUpdates");
  s.startAtLogin = r.flag("startAtLogin");
  s.intentionallyStopped = r.flag("intentionallyStopped");
  s.enrolled = r.flag("enrolled");
  s.installedVersion = r.optionalText("installedVersion");
  s.installedSequence = r.optionalInteger("installedSequence");
  s.installedSHA256 = r.optionalText("installedSHA256");
  s.highestAcceptedSequence = r.optionalInteger("highestAcceptedSequence");
  s.failedCandidateSHA256 = r.optionalText("failedCandidateSHA256");
  s.updateState = r.text("updateState");
  s.lastUpdateCheck = r.optionalInteger("lastUpdateCheck");
  s.agentVersion = r.optionalText("agentVersion");
  s.bindingId = r.optionalText("bindingId");
  s.agentDigest = r.optionalText("agentDigest");
  s.fileScope = r.optionalText("fileScope");
  s.filesNarrowed = r.optionalFlag("filesNarrowed");
  s.fullAccess = r.optionalFlag("fullAccess");
  s.screen = r.optionalFlag("screen");
  s.bundledDeclared = r.optionalText("bundledDeclared");
  s.statusURL = r.optionalText("statusURL");
  return s;
}

EnrollmentJournal decodeEnrollmentJournal(const std::string& text) {
  Reader r(text);
  return EnrollmentJournal{r.text("state"), r.optionalText("accessToken")};
}

UpdateJournal decodeUpdateJournal(const std::string& text) {
  Reader r(text);
  UpdateJournal j;
  j.phase = r.text("phase");
  j.knownGood = r.optionalText("knownGood");
  j.candidate = r.text("candidate");
  j.wasRunning = r.flag("wasRunning");
  j.sequence = r.integer("sequence");
  j.sha256 = r.text("sha256");
  readPrevious(r, j);
  return j;
}

AppJournal decodeAppJournal(const std::string& text) {
  Reader r(text);
  AppJournal j;
  j.phase = r.text("phase");
  j.sequence = r.integer("sequence");
  j.sha256 = r.text("sha256");
  j.version = r.text("version");
  j.live = r.text("live");
  j.previous = r.text("previous");
  readPrevious(r, j);
  return j;
}

MigrationJournal decodeMigrationJournal(const std::string& text) {
  Reader r(text);
  return MigrationJournal{r.text("sourceDigest")};
}

std::string decodeResetJournal(const std::string& text) {
  return Reader(text).text("state");
}

}  // namespace zorvik::lumbra

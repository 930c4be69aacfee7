#include "install/install_state.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "install/json_members.hpp"
#include "protocol/json_text.hpp"

namespace zorvik::lumbra {

namespace {

using json_members::put;
using json_members::Reader;
using nlohmann::json;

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

#include "install/install_state.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "install/json_members.hpp"
#include "protocol/json_text.hpp"

namespace zorvik::lumbra {

namespace {

using json_members::Reader;
using json_members::readMembers;
using json_members::writeMembers;
using nlohmann::json;

// The members of state.json, in the order they are read.
constexpr auto stateMembers = [](auto& s, auto&& f) {
  f("deviceName", s.deviceName);
  f("approvedRoots", s.approvedRoots);
  f("automaticUpdates", s.automaticUpdates);
  f("startAtLogin", s.startAtLogin);
  f("intentionallyStopped", s.intentionallyStopped);
  f("enrolled", s.enrolled);
  f("installedVersion", s.installedVersion);
  f("installedSequence", s.installedSequence);
  f("installedSHA256", s.installedSHA256);
  f("highestAcceptedSequence", s.highestAcceptedSequence);
  f("failedCandidateSHA256", s.failedCandidateSHA256);
  f("updateState", s.updateState);
  f("lastUpdateCheck", s.lastUpdateCheck);
  f("agentVersion", s.agentVersion);
  f("bindingId", s.bindingId);
  f("agentDigest", s.agentDigest);
  f("fileScope", s.fileScope);
  f("filesNarrowed", s.filesNarrowed);
  f("fullAccess", s.fullAccess);
  f("screen", s.screen);
  f("bundledDeclared", s.bundledDeclared);
  f("statusURL", s.statusURL);
};

// The release an update journal would go back to.
constexpr auto previousMembers = [](auto& j, auto&& f) {
  f("previousVersion", j.previousVersion);
  f("previousSequence", j.previousSequence);
  f("previousSHA256", j.previousSHA256);
};

constexpr auto appJournalMembers = [](auto& j, auto&& f) {
  f("phase", j.phase);
  f("sequence", j.sequence);
  f("sha256", j.sha256);
  f("version", j.version);
  f("live", j.live);
  f("previous", j.previous);
  previousMembers(j, f);
};

}  // namespace

std::string encodeState(const InstallState& s) {
  json out = json::object();
  writeMembers(out, s, stateMembers);
  // Text that is not UTF-8 is refused by the encoder (json::type_error).
  return fileJson(out);
}

std::string encodeJournal(const AppJournal& j) {
  json out = json::object();
  writeMembers(out, j, appJournalMembers);
  return fileJson(out);
}

InstallState decodeState(const std::string& text) {
  InstallState s;
  readMembers(Reader(text), s, stateMembers);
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
  readMembers(r, j, previousMembers);
  return j;
}

AppJournal decodeAppJournal(const std::string& text) {
  AppJournal j;
  readMembers(Reader(text), j, appJournalMembers);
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

#pragma once
// What the helper records about the install (config/state.json) and the
// journals that mark a multi-step operation as possibly half done. All are
// compact JSON objects with camelCase keys; absent optional values are left
// out; unknown keys are ignored; a required key missing or any key of the
// wrong JSON kind makes the text invalid.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvik::lumbra {

// A journal text that is not a journal of its kind.
struct JournalDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct InstallState {
  std::optional<std::string> deviceName;
  std::vector<std::string> approvedRoots;
  bool automaticUpdates = false;
  bool startAtLogin = false;
  bool intentionallyStopped = true;
  bool enrolled = false;
  std::optional<std::string> installedVersion;
  std::optional<std::int64_t> installedSequence;
  std::optional<std::string> installedSHA256;
  std::optional<std::int64_t> highestAcceptedSequence;
  std::optional<std::string> failedCandidateSHA256;
  std::string updateState = "idle";
  std::optional<std::int64_t> lastUpdateCheck;  // Unix seconds
  std::optional<std::string> agentVersion;
  std::optional<std::string> bindingId;
  std::optional<std::string> agentDigest;
  std::optional<std::string> fileScope;  // "folders", "home" or "disk"
  std::optional<bool> filesNarrowed;
  std::optional<bool> fullAccess;
  std::optional<bool> screen;
  std::optional<std::string> bundledDeclared;
  std::optional<std::string> statusURL;

  bool operator==(const InstallState&) const = default;
};

struct EnrollmentJournal {
  std::string state;
  std::optional<std::string> accessToken;
  bool operator==(const EnrollmentJournal&) const = default;
};

// Left by the older single-binary layout.
struct UpdateJournal {
  std::string phase;
  std::optional<std::string> knownGood;
  std::string candidate;
  bool wasRunning = false;
  std::int64_t sequence = 0;
  std::string sha256;
  std::optional<std::string> previousVersion;
  std::optional<std::int64_t> previousSequence;
  std::optional<std::string> previousSHA256;
  bool operator==(const UpdateJournal&) const = default;
};

struct AppJournal {
  std::string phase;
  std::int64_t sequence = 0;
  std::string sha256;
  std::string version;
  std::string live;
  std::string previous;
  std::optional<std::string> previousVersion;
  std::optional<std::int64_t> previousSequence;
  std::optional<std::string> previousSHA256;
  bool operator==(const AppJournal&) const = default;
};

struct MigrationJournal {
  std::string sourceDigest;
  bool operator==(const MigrationJournal&) const = default;
};

// The compact JSON texts.
std::string encodeState(const InstallState& state);
std::string encodeJournal(const AppJournal& journal);

// The decoders throw JournalDecodeError for text that is not a valid object
// of the kind (decodeState too; its reader turns it into the layout failure).
InstallState decodeState(const std::string& text);
EnrollmentJournal decodeEnrollmentJournal(const std::string& text);
UpdateJournal decodeUpdateJournal(const std::string& text);
AppJournal decodeAppJournal(const std::string& text);
MigrationJournal decodeMigrationJournal(const std::string& text);
// The reset journal's "state" member, whatever its value.
std::string decodeResetJournal(const std::string& text);

}  // namespace zorvik::lumbra

#include "install/automation_setup.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "install/consent_commands.hpp"
#include "install/install_layout.hpp"
#include "install/policy_reader.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/commands.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxSetupFileBytes = 8192;

constexpr const char* kNotEnrolled = "Enroll this Mac before optional System Events setup.";
constexpr const char* kBadPath = "Choose synchronous shell or the managed worker. No prompt was started.";
constexpr const char* kIntentInvalid = "The saved setup intent could not be validated. No prompt was started.";
constexpr const char* kReceiptInvalid = "The saved setup receipt could not be validated.";
constexpr const char* kUnresolved =
    "The earlier prompt is unresolved. Finish or review it in macOS Automation, then check its saved receipt. It was "
    "not repeated.";

constexpr std::array<std::string_view, 5> kReceiptStates{"unknown", "allowed_for_fixed_probe", "denied", "unsupported",
                                                         "not_started"};

[[noreturn]] void invalid(const char* message) {
  throw LumbraFailure("AUTOMATION_SETUP_INVALID", message);
}

bool textEquals(const json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The intent as it is kept, once it passed every check.
struct Intent {
  std::string nonce;
  std::int64_t expiresAt = 0;
};

// The intent of `path`, written by an earlier prepare for `bindingId`.
Intent validIntent(const json& intent, const std::string& bindingId, std::string_view path) {
  const json* nonce = member(intent, "nonce");
  const auto expiresAt = jsonExactInt(member(intent, "expires_at"));
  const bool keys = intent.size() == 6 &&
                    std::ranges::all_of(std::array{"schema", "binding_id", "nonce", "path", "target", "expires_at"},
                                        [&](const char* key) { return intent.contains(key); });
  if (!keys || jsonExactInt(member(intent, "schema")) != 1 || !textEquals(member(intent, "binding_id"), bindingId) ||
      !nonce || !nonce->is_string() || !isUUIDText(nonce->get_ref<const std::string&>()) ||
      !textEquals(member(intent, "path"), path) || !textEquals(member(intent, "target"), kAutomationTarget) ||
      !expiresAt)
    invalid(kIntentInvalid);
  return Intent{nonce->get<std::string>(), *expiresAt};
}

// The receipt's state when it answers the intent's nonce for the binding
// and the path. Its "schema" is a number, so 1.0 counts as 1.
std::string receiptState(const json& receipt, const std::string& bindingId, std::string_view path,
                         const Intent& intent) {
  const json* schema = member(receipt, "schema");
  const json* state = member(receipt, "state");
  if (!schema || !schema->is_number() || schema->get<double>() != 1.0 ||
      !textEquals(member(receipt, "binding_id"), bindingId) || !textEquals(member(receipt, "nonce"), intent.nonce) ||
      !textEquals(member(receipt, "path"), path) || !state || !state->is_string() ||
      std::ranges::find(kReceiptStates, state->get_ref<const std::string&>()) == kReceiptStates.end())
    invalid(kReceiptInvalid);
  return state->get<std::string>();
}

std::string lowerUUID() {
  std::string nonce = uuidText();
  std::ranges::transform(nonce, nonce.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return nonce;
}

const RequestRule& requestRule(bool prepare) {
  const std::string_view name = prepare ? "automation-setup-prepare" : "automation-setup-status";
  for (const auto& entry : commandTable())
    if (entry.name == name) return *entry.request;
  throw LumbraFailure("INTERNAL", "The helper failed.");
}

}  // namespace

json readAutomationJSON(const fs::path& file) {
  rejectSymlinkComponents(file.string(), false);
  const auto bytes = readPrivateOnce(file, kMaxSetupFileBytes);
  if (!bytes) {
    switch (bytes.error()) {
      case PrivateReadFault::Open:
        invalid("The saved setup file could not be opened safely.");
      case PrivateReadFault::Unsafe:
        invalid("The saved setup file must be private and bounded.");
      case PrivateReadFault::Read:
        break;
    }
    invalid("The saved setup file could not be read.");
  }
  return readJsonObject(*bytes);
}

void automationSetup(const LumbraEnvironment& env, bool prepare) {
  Enrolled install;
  LayoutCloser closer{install.layout};
  openEnrolled(env, kNotEnrolled, install);
  const json request = readRequest(env, requestRule(prepare));
  const json& requested = request.at("path");
  if (!textEquals(&requested, kExecHostPath) && !textEquals(&requested, kManagedWorkerPath))
    throw LumbraFailure("CONSENT_REJECTED", kBadPath);
  const std::string path = requested.get<std::string>();
  const fs::path root = install.layout->root();
  const fs::path intentFile = root / "config" / ("lumbra-automation-approval-" + path + ".json");

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
  std::string state = "not_checked";
  std::optional<Intent> current;
  if (env.fileExists(intentFile.string())) {
    json intent;
    try {
      intent = readAutomationJSON(intentFile);
    } catch (...) {
      invalid(kIntentInvalid);
    }
    current = validIntent(intent, install.bindingId, path);
    const fs::path receipt =
        root / "nodes" / "lumbra-shell" / "executions" / ("automation-" + current->nonce + ".json");
    // Not followed: a link left in the receipt's place is refused by the
    // reader rather than taken for a missing receipt.
    if (fileExists(receipt)) {
      state = receiptState(readAutomationJSON(receipt), install.bindingId, path, *current);
    } else {
      state = now < current->expiresAt ? "prepared" : "expired";
    }
  }

  if (prepare) {
    if (state == "unknown") throw LumbraFailure("AUTOMATION_SETUP_UNKNOWN", kUnresolved);
    Intent fresh{lowerUUID(), now + kAutomationIntentSeconds};
    const json intent{{"schema", 1},  {"binding_id", install.bindingId}, {"nonce", fresh.nonce},
                      {"path", path}, {"target", kAutomationTarget},     {"expires_at", fresh.expiresAt}};
    InstallLayout::writeSecret(intentFile, fileJson(intent));
    state = "prepared";
    current = std::move(fresh);
  }

  const Event event{{"event", "automation-setup"},
                    {"state", state},
                    {"bindingId", install.bindingId},
                    {"nonce", current ? current->nonce : std::string()},
                    {"path", path},
                    {"expiresAt", current ? current->expiresAt : 0}};
  // The answer is best effort; the outcome stands without it.
  writeLineBestEffort(*env.output, event);
}

void registerAutomationSetupCommands() {
  setCommandHandler("automation-setup-prepare",
                    [](const LumbraEnvironment& env, CommandContext&) { automationSetup(env, true); });
  setCommandHandler("automation-setup-status",
                    [](const LumbraEnvironment& env, CommandContext&) { automationSetup(env, false); });
}

}  // namespace zorvik::lumbra

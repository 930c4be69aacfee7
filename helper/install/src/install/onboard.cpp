#include "install/onboard.hpp"

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/agent_job.hpp"
#include "install/app_update.hpp"
#include "install/approved_folders.hpp"
#include "install/bundled_nodes.hpp"
#include "install/bundled_tmux.hpp"
#include "install/consent_commands.hpp"
#include "install/enrollment.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/lifecycle_commands.hpp"
#include "install/preference_commands.hpp"
#include "install/release_artifacts.hpp"
#include "install/runtime_placement.hpp"
#include "install/runtime_slots.hpp"
#include "install/status_event.hpp"
#include "install/update_commands.hpp"
#include "protocol/json_line.hpp"
#include "session/commands.hpp"
#include "session/consent_requests.hpp"
#include "session/device_sign_in.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

constexpr const char* kMoveApp = "Move Zorvik Lumbra to Applications, then open it again. Nothing was enrolled.";
constexpr const char* kNoHelper =
    "The helper is not installed, so automatic updates were not enabled. Nothing was enrolled.";
constexpr const char* kJournalUnknown =
    "Enrollment outcome is unknown. A new enrollment was not started and the previous attempt was not retried.";

[[noreturn]] void alreadyEnrolled() {
  throw LumbraFailure("ALREADY_ENROLLED", "This Mac is already enrolled. Keys were not overwritten.");
}

// Progress and the final line never change the outcome.
void progress(const LumbraEnvironment& env, const char* stage) {
  writeLineBestEffort(*env.output, Event{{"event", "progress"}, {"stage", stage}});
}

// Holds SIGTERM on the pairing-stop flag for the whole run and puts the
// earlier disposition back on every way out.
class PairingStopGuard {
 public:
  PairingStopGuard() {
    pairingStopFlag = 0;
    struct sigaction sa {};
    sa.sa_handler = catchPairingStop;
    sigemptyset(&sa.sa_mask);
    armed_ = ::sigaction(SIGTERM, &sa, &previous_) == 0;
  }
  ~PairingStopGuard() {
    if (armed_) ::sigaction(SIGTERM, &previous_, nullptr);
  }
  PairingStopGuard(const PairingStopGuard&) = delete;
  PairingStopGuard& operator=(const PairingStopGuard&) = delete;

 private:
  struct sigaction previous_ {};
  bool armed_ = false;
};

bool holdsMaterial(const InstallLayout& layout, const InstallState& state) {
  return state.enrolled || layout.credentialsPresent();
}

// Without leave to apply, the only answer is whether the Mac is enrolled:
// every way out of here throws.
void answerWithoutApplying(const LumbraEnvironment& env) {
  std::shared_ptr<InstallLayout> layout = openIfPresent(env);
  LayoutCloser closer{layout};
  if (layout) {
    finishResetIfNeeded(env, *layout);
    if (holdsMaterial(*layout, layout->readState()) && runtimeInPlace(*layout)) alreadyEnrolled();
  }
  requireApplyAllowed(env);
}

// A journal that cannot be read may be the record of a post that reached the
// service, so it blocks a new enrolment as "post-unknown" does.
void refuseUnknownEnrolment(const InstallLayout& layout) {
  std::optional<EnrollmentJournal> journal;
  try {
    journal = layout.readEnrollmentJournal();
  } catch (const JournalDecodeError&) {
    throw LumbraFailure("ENROLLMENT_UNKNOWN", kJournalUnknown, false, true);
  }
  if (journal && journal->state == "post-unknown")
    throw LumbraFailure("ENROLLMENT_UNKNOWN", kJournalUnknown, false, true);
}

void placeRuntime(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  stopAtStep(env, "onboard-placing");
  placeBundledRuntime(env, layout, state);
  BundledNodes::handOver(env, layout);
  BundledTmux::place(env, layout);
}

// Material is there but the runtime is not: place it and start the agent
// unless the user stopped it.
void repair(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state) {
  progress(env, "installing");
  requireApplyAllowed(env);
  placeRuntime(env, layout, state);
  if (!state.intentionallyStopped) startAgent(env, layout, state.startAtLogin, true);
}

void enrol(const LumbraEnvironment& env, const InstallLayout& layout, const OnboardRequest& request,
           const std::vector<std::string>& approvedFolders, InstallState& state) {
  const std::string accessToken = authorizeAndWait(env, request.deviceName, *env.output);
  // Recorded before anything is sent: a crash from here on leaves the
  // journal, and no later onboard posts again on its own.
  InstallLayout::writeSecret(layout.root() / "config" / "enrollment-journal.json",
                             nlohmann::json{{"accessToken", accessToken}, {"state", "post-unknown"}}.dump());
  progress(env, "provisioning");
  EnrollmentMaterial material;
  try {
    material = postedEnrollment(env, accessToken);
  } catch (const LumbraFailure& failure) {
    // Certainly not enrolled: the next onboard may sign in again.
    if (!failure.unknownOutcome) layout.clearEnrollmentJournal();
    throw;
  }
  stopAtStep(env, "onboard-posted");
  try {
    saveEnrollment(layout, material, request.deviceName, approvedFolders);
  } catch (...) {
    throw LumbraFailure("ENROLLMENT_UNKNOWN", "Enrollment outcome is unknown. The attempt was not retried.", false,
                        true);
  }
  state.deviceName = request.deviceName;
  state.approvedRoots = approvedFolders;
  state.automaticUpdates = request.automaticUpdates;
  state.startAtLogin = request.startAtLogin;
  state.intentionallyStopped = true;
  state.enrolled = true;
  state.bindingId = material.bindingId;
  state.bundledDeclared = material.bundledDeclared;
  state.statusURL = material.statusURL;
  layout.writeState(state);
  layout.clearEnrollmentJournal();
  if (material.privilegeRefused)
    throw LumbraFailure("PRIVILEGE_REFUSED",
                        "Enrollment returned shell or administrator access. Those were not enabled and the agent was "
                        "not started.");
  progress(env, "installing");
  requireApplyAllowed(env);
  placeRuntime(env, layout, state);
  state.intentionallyStopped = false;
  layout.writeState(state);
}

void finish(const LumbraEnvironment& env, const InstallLayout& layout, InstallState& state,
            const std::string& requestedName) {
  progress(env, "starting");
  syncPreferences(env, layout, state);
  startAgent(env, layout, state.startAtLogin, true);
  waitStable(env, std::nullopt);
  state.intentionallyStopped = false;
  layout.writeState(state);
  const Event status = statusEvent(env, &layout, std::nullopt);
  const auto agentState = status.find("agentState");
  writeLineBestEffort(
      *env.output,
      Event{{"event", "complete"},
            {"installed", true},
            {"agentState", agentState != status.end() && agentState->is_string() ? *agentState : Event("stopped")},
            {"deviceName", state.deviceName.value_or(requestedName)},
            {"privilegedEnabled", false},
            {"shellEnabled", false}});
}

}  // namespace

void onboard(const LumbraEnvironment& env, CommandContext& context) {
  const OnboardRequest request = parseOnboard(context.request->dump());
  PairingStopGuard stopGuard;

  if (appRunsFromTransientPlace(env.helperPath)) throw LumbraFailure("APP_NOT_FOUND", kMoveApp);
  if (request.startAtLogin && !env.fileExists(env.appExecutable.value_or("")))
    throw LumbraFailure("APP_NOT_FOUND", kMoveApp);
  if (request.automaticUpdates && !env.fileExists(env.helperPath)) throw LumbraFailure("APP_NOT_FOUND", kNoHelper);
  if (!env.allowApply) answerWithoutApplying(env);

  std::shared_ptr<InstallLayout> layout = InstallLayout::open(env.home / std::string(kInstallRootPath), env, true);
  LayoutCloser closer{layout};
  finishResetIfNeeded(env, *layout);
  if (!bundledInitialPair(env, true))
    throw LumbraFailure("MANIFEST_REJECTED", "The bundled agent and launcher are missing. Nothing was enrolled.");
  const std::vector<std::string> approvedFolders =
      request.readFiles ? validateApprovedRoots(request.approvedRoots, env.home, layout->root().string())
                        : std::vector<std::string>{};

  InstallState state = layout->readState();
  refuseUnknownEnrolment(*layout);
  if (holdsMaterial(*layout, state)) {
    if (runtimeInPlace(*layout)) alreadyEnrolled();
    repair(env, *layout, state);
  } else {
    enrol(env, *layout, request, approvedFolders, state);
  }
  finish(env, *layout, state, request.deviceName);
}

void registerOnboardCommand() {
  setCommandHandler("onboard", onboard);
}

}  // namespace zorvik::lumbra

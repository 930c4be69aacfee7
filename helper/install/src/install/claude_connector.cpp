#include "install/claude_connector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/install_layout.hpp"
#include "install/status_event.hpp"
#include "platform/linux/host_tools.hpp"
#include "protocol/json_line.hpp"
#include "session/commands.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra::ClaudeConnector {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kNotConfirmed =
    "Setup changed or was not confirmed. Review the connector again; nothing was added.";
constexpr const char* kConfigurationChanged =
    "Claude configuration changed. Review the connector again; nothing was added.";
constexpr const char* kNativeRequired =
    "Use the official signed native Claude Code installation. This launcher was not run; manual setup instructions "
    "remain available.";
constexpr const char* kNativeUnverified =
    "Claude's Anthropic signature and Apple notarization could not be verified. With an internet connection, review "
    "the connector again; if verification still fails, check the official native installation or use manual setup. "
    "The Claude CLI was not run.";

constexpr std::size_t kRequestLimit = 1024;
constexpr std::uintmax_t kLargestTool = 536'870'912;
constexpr double kCodesignTimeout = 10.0;
constexpr double kToolTimeout = 15.0;

// The connector's files under the install root.
struct Paths {
  fs::path receipt;
  fs::path checkpoint;
  fs::path work;
};

Paths pathsOf(const InstallLayout& layout) {
  const fs::path config = layout.root() / "config";
  return {config / "claude-connector.json", config / "claude-connector-before.json", config / "claude-connector-work"};
}

// The one event of every action; a line that cannot be encoded is dropped.
void print(const LumbraEnvironment& env, std::string_view state, const std::string& requestId) {
  std::string line;
  try {
    line = jsonLine(Event{{"event", "claude-connector"}, {"state", state}, {"requestId", requestId}});
  } catch (...) {
    return;
  }
  env.output->writeLine(line);
}

void writeReceipt(const Paths& paths, const Receipt& receipt) {
  InstallLayout::writeSecret(paths.receipt, encode(receipt).dump());
}

std::optional<Receipt> readReceipt(const LumbraEnvironment& env, const Paths& paths) {
  if (!fileExists(paths.receipt)) return std::nullopt;
  requireSecretFile(paths.receipt);
  auto receipt = decode(readOwned(paths.receipt, kReceiptLimit, env.identity.uid));
  if (!receipt)
    throw LumbraFailure("HARNESS_SETUP_UNKNOWN", "The saved setup attempt could not be read. It was not repeated.",
                        false, true);
  return receipt;
}

// The install request names exactly this receipt, confirmed with true.
void requireConfirmed(const LumbraEnvironment& env, const std::optional<Receipt>& receipt) {
  const std::string data = env.stdin->read(kRequestLimit);
  json request;
  try {
    request = parseBoundedObject(data, {"confirm", "requestId"});
  } catch (const LumbraFailure&) {
    throw LumbraFailure("HARNESS_PREVIEW_CHANGED", kNotConfirmed);
  }
  const auto& confirm = request["confirm"];
  const auto& id = request["requestId"];
  if (!confirm.is_boolean() || !confirm.get<bool>() || !id.is_string() || !isUUIDText(id.get<std::string>()) ||
      !receipt || receipt->requestId != id.get<std::string>())
    throw LumbraFailure("HARNESS_PREVIEW_CHANGED", kNotConfirmed);
}

fs::path configurationPath(const LumbraEnvironment& env) {
  return env.home / ".claude.json";
}

// The current reading of ~/.claude.json after the location checks.
Configuration readConfiguration(const LumbraEnvironment& env) {
  requireDefaultConfiguration(env);
  return configuration(configurationPath(env), env.identity.uid);
}

// A receipt in state "unknown" or "configured" is only ever brought up to
// what the file shows; it is never replaced.
void reconcile(const LumbraEnvironment& env, const Paths& paths, Receipt receipt, const Configuration& current) {
  if (current.state == "configured") {
    try {
      if (preserved(current, receipt, paths.checkpoint, env.identity.uid)) {
        receipt.state = "configured";
        writeReceipt(paths, receipt);
        print(env, "configured", receipt.requestId);
        return;
      }
    } catch (...) {
      print(env, "unknown", receipt.requestId);
      return;
    }
  }
  print(env, current.state == "conflict" ? "conflict" : "unknown", receipt.requestId);
}

bool isReleaseName(std::string_view name) {
  int numbers = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == start) return false;
    ++numbers;
    if (i == name.size()) break;
    if (name[i] != '.' || numbers == 3) return false;
    ++i;
    if (i == name.size()) return false;
  }
  return numbers == 3;
}

// The one run of the tool against the attempt folder, up to the new content
// of ~/.claude.json; nothing when the attempt ends early.
std::optional<std::string> derive(const LumbraEnvironment& env, const Paths& paths, const Receipt& receipt,
                                  const fs::path& exe, const std::string& digest, const Configuration& before) {
  ensureDirectory(paths.work);
  const fs::path attempt = paths.work / receipt.requestId;
  // The folder marks that this request's derivation was tried: never twice.
  if (fileExists(attempt)) return std::nullopt;
  ensureDirectory(attempt);
  InstallLayout::writeSecret(attempt / ".claude.json", kSeedConfiguration);
  if (sha256File(exe) != digest) return std::nullopt;

  const std::vector<std::string> arguments{"mcp",     "add",  "--transport", "http", std::string(kEntryName),
                                           "--scope", "user", entryURL()};
  const ProcessOutput out = env.run(exe.string(), arguments, environment(env, attempt), kToolTimeout, attempt.string());
  if (out.timedOut || out.status != 0) return std::nullopt;

  const Configuration derived = configuration(attempt / ".claude.json", env.identity.uid);
  if (derived.state != "configured") return std::nullopt;
  const auto servers = derived.object.find("mcpServers");
  if (servers == derived.object.end() || servers->size() != 1 || !servers->contains(kEntryName)) return std::nullopt;

  if (sha256File(exe) != digest) return std::nullopt;
  requireDefaultConfiguration(env);

  json object = before.object;
  json added =
      object.contains("mcpServers") && object["mcpServers"].is_object() ? object["mcpServers"] : json::object();
  added[std::string(kEntryName)] = entry();
  object["mcpServers"] = std::move(added);
  std::string bytes = object.dump();
  if (bytes.size() > kConfigurationLimit) return std::nullopt;
  return bytes;
}

// The install from its checks to its final report.
void install(const LumbraEnvironment& env, const Paths& paths, Receipt receipt, const Configuration& seen,
             const fs::path& exe, const std::string& digest) {
  if (receipt.state != "prepared" || receipt.executable != exe.string() || receipt.executableSHA256 != digest)
    throw LumbraFailure("HARNESS_PREVIEW_CHANGED", kNotConfirmed);
  // The file read at the start and the one read now must both be what the
  // preview saw; a user's edit since then is named as such.
  const Configuration before = readConfiguration(env);
  if (seen.digest() != receipt.configurationSHA256 || before.state != "not_configured" ||
      before.digest() != receipt.configurationSHA256)
    throw LumbraFailure("HARNESS_PREVIEW_CHANGED", kConfigurationChanged);
  if (sha256File(exe) != digest) throw LumbraFailure("HARNESS_NATIVE_REQUIRED", kNativeRequired);

  if (before.bytes) InstallLayout::writeSecret(paths.checkpoint, *before.bytes);
  receipt.state = "unknown";
  receipt.stage = "derive";
  writeReceipt(paths, receipt);

  // From the checkpoint on nothing fails and nothing is repeated: an attempt
  // that ends early only leads to the final check.
  try {
    if (auto bytes = derive(env, paths, receipt, exe, digest, before)) {
      insertOriginal(env, before.digest(), before.bytes.has_value(), *bytes, [&] {
        Receipt staged = receipt;
        staged.stage = "commit";
        writeReceipt(paths, staged);
        receipt = std::move(staged);
      });
    }
  } catch (...) {
  }

  std::string state = "unknown";
  try {
    const Configuration after = readConfiguration(env);
    if (after.state == "configured" && preserved(after, receipt, paths.checkpoint, env.identity.uid)) {
      receipt.state = "configured";
      writeReceipt(paths, receipt);
      state = "configured";
    } else if (after.state == "conflict") {
      state = "conflict";
    }
  } catch (...) {
    state = "unknown";
  }
  print(env, state, receipt.requestId);
}

}  // namespace

json encode(const Receipt& receipt) {
  json out{{"requestId", receipt.requestId},
           {"state", receipt.state},
           {"executable", receipt.executable},
           {"executableSHA256", receipt.executableSHA256},
           {"configurationSHA256", receipt.configurationSHA256},
           {"configurationExisted", receipt.configurationExisted}};
  if (receipt.stage) out["stage"] = *receipt.stage;
  return out;
}

std::optional<Receipt> decode(std::string_view bytes) {
  const json value = json::parse(bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  static const std::set<std::string> kRequired{
      "requestId", "state", "executable", "executableSHA256", "configurationSHA256", "configurationExisted"};
  std::size_t required = 0;
  for (const auto& [key, member] : value.items()) {
    if (kRequired.contains(key)) {
      ++required;
    } else if (key != "stage") {
      return std::nullopt;
    }
  }
  if (required != kRequired.size()) return std::nullopt;
  for (const char* key : {"requestId", "state", "executable", "executableSHA256", "configurationSHA256"})
    if (!value[key].is_string()) return std::nullopt;
  if (!value["configurationExisted"].is_boolean()) return std::nullopt;
  Receipt receipt;
  receipt.requestId = value["requestId"].get<std::string>();
  receipt.state = value["state"].get<std::string>();
  receipt.executable = value["executable"].get<std::string>();
  receipt.executableSHA256 = value["executableSHA256"].get<std::string>();
  receipt.configurationSHA256 = value["configurationSHA256"].get<std::string>();
  receipt.configurationExisted = value["configurationExisted"].get<bool>();
  if (value.contains("stage")) {
    if (!value["stage"].is_string()) return std::nullopt;
    receipt.stage = value["stage"].get<std::string>();
    if (*receipt.stage != "derive" && *receipt.stage != "commit") return std::nullopt;
  }
  if (receipt.state != "prepared" && receipt.state != "unknown" && receipt.state != "configured") return std::nullopt;
  if (!isUUIDText(receipt.requestId)) return std::nullopt;
  return receipt;
}

std::map<std::string, std::string> environment(const LumbraEnvironment& env, const std::optional<fs::path>& home) {
  return {{"HOME", (home ? *home : env.home).string()},
          {"PATH", "/usr/bin:/bin"},
          {"TERM", "dumb"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

fs::path nativeExecutable(const LumbraEnvironment& env) {
  const fs::path link = env.home / ".local/bin/claude";
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(link.c_str(), nullptr), &std::free);
  if (!real) throw LumbraFailure("HARNESS_NATIVE_REQUIRED", kNativeRequired);
  const std::string resolved = real.get();

  // Directly inside the versions folder, named as a release: nothing a
  // package manager or a copy elsewhere would give.
  const std::string prefix = (env.home / ".local/share/claude/versions").string() + "/";
  const fs::path path(resolved);
  if (!resolved.starts_with(prefix) || path.parent_path().string() + "/" != prefix ||
      !isReleaseName(path.filename().string()))
    throw LumbraFailure("HARNESS_NATIVE_REQUIRED", kNativeRequired);

  rejectSymlinkComponents(resolved, false);
  const struct stat st = fileStat(path);
  if (!S_ISREG(st.st_mode) || st.st_uid != env.identity.uid || st.st_nlink != 1 || (st.st_mode & 022) != 0 ||
      st.st_size < 1 || static_cast<std::uintmax_t>(st.st_size) > kLargestTool || ::access(resolved.c_str(), X_OK) != 0)
    throw LumbraFailure("HARNESS_NATIVE_REQUIRED", kNativeRequired);

  bool verified = false;
  try {
    const auto codesign = zorvik_core::platform::host_tools::tool("codesign");
    const ProcessOutput out =
        env.run(codesign.path.string(),
                {"--verify", "--strict", "--check-notarization", "-R", std::string(kCodeRequirement), resolved},
                environment(env, std::nullopt), kCodesignTimeout, env.home.string());
    verified = !out.timedOut && out.status == 0;
  } catch (...) {
    verified = false;
  }
  // Its text runs past the bound on built messages; the user still learns
  // what to do next.
  if (!verified) throw LumbraFailure::ownText("HARNESS_NATIVE_UNVERIFIED", kNativeUnverified);
  return path;
}

void run(const LumbraEnvironment& env, std::string_view action) {
  std::shared_ptr<InstallLayout> layout = openIfPresent(env);
  if (!layout)
    throw LumbraFailure("HARNESS_SETUP_REQUIRED",
                        "Finish Lumbra setup before adding a coding-tool connector. Nothing was configured.");
  const Paths paths = pathsOf(*layout);

  const std::optional<Receipt> receipt = readReceipt(env, paths);
  if (action == "install") requireConfirmed(env, receipt);

  Configuration current;
  try {
    current = readConfiguration(env);
  } catch (const LumbraFailure&) {
    if (receipt && receipt->state != "prepared") {
      print(env, "unknown", receipt->requestId);
      return;
    }
    throw;
  }

  if (receipt && receipt->state != "prepared") {
    reconcile(env, paths, *receipt, current);
    return;
  }
  if (current.state == "conflict" || current.state == "configured") {
    print(env, current.state, "");
    return;
  }
  if (action == "status") {
    if (receipt) {
      print(env, "prepared", receipt->requestId);
    } else {
      print(env, "not_configured", "");
    }
    return;
  }

  const fs::path exe = nativeExecutable(env);
  const std::string digest = sha256File(exe);

  if (action == "preview") {
    Receipt prepared;
    prepared.requestId = uuidText();
    prepared.state = "prepared";
    prepared.executable = exe.string();
    prepared.executableSHA256 = digest;
    prepared.configurationSHA256 = current.digest();
    prepared.configurationExisted = current.bytes.has_value();
    writeReceipt(paths, prepared);
    print(env, "prepared", prepared.requestId);
    return;
  }
  install(env, paths, *receipt, current, exe, digest);
}

}  // namespace zorvik::lumbra::ClaudeConnector

namespace zorvik::lumbra {

void registerClaudeConnectorCommands() {
  setCommandHandler("claude-connector-preview",
                    [](const LumbraEnvironment& env, CommandContext&) { ClaudeConnector::run(env, "preview"); });
  setCommandHandler("claude-connector-status",
                    [](const LumbraEnvironment& env, CommandContext&) { ClaudeConnector::run(env, "status"); });
  setCommandHandler("claude-connector-install",
                    [](const LumbraEnvironment& env, CommandContext&) { ClaudeConnector::run(env, "install"); });
}

}  // namespace zorvik::lumbra

#include "lumbra_shell/dispatch.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "execution_auth/execution_auth.hpp"
#include "lumbra_shell/capture.hpp"
#include "lumbra_shell/downloads.hpp"
#include "lumbra_shell/jobs.hpp"
#include "lumbra_shell/schema.hpp"
#include "lumbra_shell/tails.hpp"
#include "lumbra_shell/tmux.hpp"
#include "lumbra_shell/writes.hpp"
#include "signed_dispatch/dispatch.hpp"

namespace lumbra_shell {
namespace {

bool plain_name(std::string_view name) {
  return name.size() <= 48 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

const std::string* text_of(const Json& args, const char* name) {
  const Json* value = zorvik::json_member(args, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool absolute_path(const Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& t = value->get_ref<const std::string&>();
  return !t.empty() && t.size() <= 4096 && t[0] == '/' && !has_nul(t);
}

bool hex_digest(const Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& t = value->get_ref<const std::string&>();
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_job_op(std::string_view op) {
  return op.starts_with("job_") || op.starts_with("download_");
}

bool is_write_op(std::string_view op) {
  return op == "write_file" || op == "apply_patch";
}

// Steps 7 to 12: the arguments against the operation's rules.
// Step 6: an argument the operation does not take.
Failure unknown_argument(std::string_view op, std::string_view name) {
  if (plain_name(name)) return {2, fmt::format("{} is not an argument of {}.", name, op)};
  return {2, fmt::format("{} was given an argument it does not take.", op)};
}

Expected<void> check_arguments(std::string_view op, const Json& args) {
  for (const auto& [name, limit] : {std::pair{"command", 8192}, {"cwd", 4096}, {"text", 8192}}) {
    const Json* value = zorvik::json_member(args, name);
    if (!value) continue;
    const std::string* text = value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
    if (!text || text->empty() || text->size() > static_cast<std::size_t>(limit) || has_nul(*text))
      return bad(fmt::format("{} must be text of 1 to {} bytes.", name, limit));
  }

  if ((op == "exec" || op == "job_start") && !args.contains("command")) return bad("command is required.");
  if (op == "download_start") {
    const std::string* url = text_of(args, "url");
    if (!url || url->size() < 8 || url->size() > 4096 || !url->starts_with("https://"))
      return bad("url must be an https:// address of at most 4096 bytes.");
    if (!absolute_path(zorvik::json_member(args, "path"))) return bad("path must be an absolute path for a new file.");
    if (!hex_digest(zorvik::json_member(args, "expected_sha256")))
      return bad("expected_sha256 must be 64 hexadecimal characters.");
  }
  if (is_write_op(op)) {
    if (!absolute_path(zorvik::json_member(args, "path"))) return bad("path must be an absolute path.");
    const char* content = op == "write_file" ? "content" : "unified_diff";
    const std::string* body = text_of(args, content);
    if (!body || body->size() > 8192 || has_nul(*body))
      return bad(fmt::format("{} must be text of at most 8192 bytes.", content));
    const Json* digest = zorvik::json_member(args, "expected_sha256");
    if (digest && !hex_digest(digest)) return bad("expected_sha256 must be 64 hexadecimal characters.");
    const Json* overwrite = zorvik::json_member(args, "overwrite");
    if (overwrite && !overwrite->is_boolean()) return bad("overwrite must be true or false.");
    if (op == "apply_patch" && !digest) return bad("expected_sha256 is required for a patch.");
  }

  if ((op.starts_with("job_") && op != "job_start") || op == "download_resume") {
    const std::string* id = text_of(args, "job_id");
    if (!id || !valid_id(*id)) return bad("job_id must be the id a job was started with.");
  }

  if (const Json* stream = zorvik::json_member(args, "stream"); stream && *stream != "stdout" && *stream != "stderr")
    return bad("stream must be stdout or stderr.");
  if (const Json* cursor = zorvik::json_member(args, "cursor")) {
    const std::string* text = text_of(args, "cursor");
    if (!cursor->is_string() || text->empty() || text->size() > 1024)
      return bad("cursor must be the next_cursor of an earlier read.");
  }
  if (const Json* discard = zorvik::json_member(args, "discard"); discard && !discard->is_boolean())
    return bad("discard must be true or false.");
  if (const Json* mode = zorvik::json_member(args, "output_mode"); mode && *mode != "tail" && *mode != "discard")
    return bad("output_mode must be tail or discard.");

  if (op == "tmux_send" && !args.contains("text")) return bad("text is required.");
  if (op.starts_with("tmux_") && op != "tmux_list") {
    const std::string* session = text_of(args, "session");
    if (!session || session->empty() || session->size() > 48 ||
        !std::all_of(session->begin(), session->end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        }))
      return bad("session must be 1 to 48 letters, numbers, underscores or hyphens.");
  }

  for (const auto& [name, limit] : {std::pair{"timeout_seconds", 20},
                                    {"lines", 500},
                                    {"wait_seconds", 5},
                                    {"max_bytes", 16384},
                                    {"max_output_bytes", 4096}}) {
    const Json* value = zorvik::json_member(args, name);
    if (!value) continue;
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() < 1 ||
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(limit))
      return bad(fmt::format("{} must be a whole number from 1 to {}.", name, limit));
  }
  if (const Json* enter = zorvik::json_member(args, "enter"); enter && !enter->is_boolean())
    return bad("enter must be true or false.");
  if (op == "tmux_send" && !args.contains("wait_seconds") && (args.contains("cursor") || args.contains("max_bytes")))
    return bad("cursor and max_bytes need wait_seconds.");
  return {};
}

Json status(const fs::path& root, const Policy& policy) {
  const bool tmux_available = tmux::program(root).has_value() && tmux::socket(root).has_value();
  return {{"binding_id", policy.binding_id},
          {"domain", kDomain},
          {"downloads_enabled", downloads::enabled(root, policy.binding_id)},
          {"managed_jobs_available", jobs::runtime(root, policy.binding_id).has_value()},
          {"shell_enabled", policy.shell_enabled},
          {"tmux_available", tmux_available},
          {"version", kVersion},
          {"writes_enabled", writes::enabled(root, policy.binding_id)}};
}

Answer run_operation(const fs::path& root, std::string_view op, const Json& args, const Policy& policy,
                     const execution_auth::Authorization& auth) {
  if (is_write_op(op)) return writes::execute(root, op, args, policy.binding_id, auth.request_id, auth.expires_at);
  if (is_job_op(op))
    return jobs::execute(root, op, args, {policy.binding_id, auth.client_session, auth.request_id, auth.expires_at});
  const tails::Caller caller{policy.binding_id, auth.client_session, auth.request_id};
  if (op == "tmux_tail") return tails::execute(root, args, caller);
  if (op == "tmux_send" && args.contains("wait_seconds")) return tails::send(root, args, caller);
  return tmux::execute(root, op, args);
}

// ---- the operation table

using Operation = signed_dispatch::Operation<Policy>;
using Call = signed_dispatch::Call<Policy>;
using signed_dispatch::Run;
using Names = std::span<const std::string_view>;

constexpr std::array<std::string_view, 5> kExec = {"command", "cwd", "timeout_seconds", "output_mode",
                                                   "max_output_bytes"};
constexpr std::array<std::string_view, 3> kTmuxCreate = {"session", "cwd", "command"};
constexpr std::array<std::string_view, 6> kTmuxSend = {"session",      "text",   "enter",
                                                       "wait_seconds", "cursor", "max_bytes"};
constexpr std::array<std::string_view, 2> kTmuxCapture = {"session", "lines"};
constexpr std::array<std::string_view, 1> kSession = {"session"};
constexpr std::array<std::string_view, 4> kTmuxTail = {"session", "cursor", "max_bytes", "discard"};
constexpr std::array<std::string_view, 2> kJobStart = {"command", "cwd"};
constexpr std::array<std::string_view, 1> kJobId = {"job_id"};
constexpr std::array<std::string_view, 2> kJobWait = {"job_id", "wait_seconds"};
constexpr std::array<std::string_view, 6> kJobTail = {"job_id",    "stream",  "cursor",
                                                      "max_bytes", "discard", "wait_seconds"};
constexpr std::array<std::string_view, 4> kWriteFile = {"path", "content", "overwrite", "expected_sha256"};
constexpr std::array<std::string_view, 3> kApplyPatch = {"path", "unified_diff", "expected_sha256"};
constexpr std::array<std::string_view, 3> kDownloadStart = {"url", "path", "expected_sha256"};

Expected<void> shell_enabled(const Policy& policy) {
  if (!policy.shell_enabled) return denied("Terminal is turned off on this computer.");
  return {};
}

// Step 16: reading a session's output in pages and managed jobs belong to
// the signed client session.
bool waits(const Json& args) {
  return args.contains("wait_seconds");
}

signed_dispatch::Reply<Run> status_op(const Call& call) {
  return Run([&call]() -> Answer { return status(call.env.root, call.policy); });
}

signed_dispatch::Reply<Run> operation(const Call& call) {
  return Run([&call] { return run_operation(call.env.root, call.op, call.arguments, call.policy, call.auth); });
}

constexpr Operation signed_op(std::string_view name, Names arguments, bool (*owned)(const Json&) = nullptr,
                              bool gated = true) {
  return {.name = name,
          .arguments = arguments,
          .gate = gated ? shell_enabled : nullptr,
          .owned = owned,
          .handler = operation};
}

constexpr auto kOwned = signed_dispatch::always_owned;

constexpr std::array<Operation, 18> kOperations = {{
    {.name = "get_status", .is_signed = false, .handler = status_op},
    signed_op("tmux_list", {}),
    signed_op("exec", kExec),
    signed_op("tmux_create", kTmuxCreate),
    signed_op("tmux_send", kTmuxSend, waits),
    signed_op("tmux_capture", kTmuxCapture),
    signed_op("tmux_kill", kSession),
    signed_op("tmux_tail", kTmuxTail, kOwned),
    signed_op("job_start", kJobStart, kOwned),
    signed_op("job_status", kJobId, kOwned),
    signed_op("job_cancel", kJobId, kOwned),
    signed_op("job_forget", kJobId, kOwned),
    signed_op("download_resume", kJobId, kOwned),
    signed_op("job_wait", kJobWait, kOwned),
    signed_op("job_tail", kJobTail, kOwned),
    // The write operations are governed by the write policy instead of the
    // shell switch.
    signed_op("write_file", kWriteFile, nullptr, false),
    signed_op("apply_patch", kApplyPatch, nullptr, false),
    signed_op("download_start", kDownloadStart, kOwned),
}};

const signed_dispatch::Plugin<Policy> kPlugin = {
    .domain = kDomain,
    .operations = kOperations,
    .max_request_bytes = kRequestLimit,
    .unknown_operation = "Unknown lumbra-shell operation.",
    .administrator = "Execution as administrator is refused.",
    .unknown_argument = unknown_argument,
    .check_arguments = check_arguments,
    .policy = policy,
    .purpose_refusal = "That authorization is not for a Terminal operation.",
    .ownership_refusal = "Managed jobs require signed OAuth client-family ownership.",
    .journal_folder = run_dir,
    .journal = {.key = signed_dispatch::RecordKey::payload,
                .write = signed_dispatch::RecordWrite::in_place,
                .texts = {.unavailable = "Execution journal unavailable; command was not started.",
                          .not_persisted = "Execution journal could not be persisted; command was not started.",
                          .other_request = "Request ID was already used for another execution.",
                          .started = "OUTCOME_UNKNOWN: this execution was already started. It was not repeated.",
                          .unrecorded =
                              "OUTCOME_UNKNOWN: execution result could not be recorded. Do not repeat the request."},
                .read = secure_json,
                .max_record_bytes = kLocalFileLimit,
                .replace_invalid_text = true,
                .keep_seconds = kJournalKeepSeconds},
};

}  // namespace

Answer invoke(const fs::path& root, std::string_view op, std::string_view params, std::uint64_t now,
              std::string_view key_text) {
  return signed_dispatch::dispatch(kPlugin, {.root = root, .now = now, .key_text = key_text}, op, params);
}

zorvik::Result<node_abi::Capabilities> LumbraShell::capabilities() const {
  return lumbra_shell::capabilities(execution_auth::built_in_key_text());
}

zorvik::Result<node_abi::Outcome> LumbraShell::invoke(std::string_view op, std::string_view params) const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const std::uint64_t now = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  auto answer = lumbra_shell::invoke(root(), op, params, now, execution_auth::built_in_key_text());
  if (!answer) return node_abi::Outcome{answer.error().code, answer.error().message};
  return node_abi::Outcome{0, compact(*answer)};
}

}  // namespace lumbra_shell

#include "lumbra_shell/dispatch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "execution_auth/execution_auth.hpp"
#include "lumbra_shell/capture.hpp"
#include "lumbra_shell/downloads.hpp"
#include "lumbra_shell/jobs.hpp"
#include "lumbra_shell/schema.hpp"
#include "lumbra_shell/tails.hpp"
#include "lumbra_shell/tmux.hpp"
#include "lumbra_shell/writes.hpp"

namespace lumbra_shell {
namespace {

const std::map<std::string_view, std::set<std::string_view>>& allowed_arguments() {
  static const std::map<std::string_view, std::set<std::string_view>> table = {
      {"get_status", {}},
      {"tmux_list", {}},
      {"exec", {"command", "cwd", "timeout_seconds", "output_mode", "max_output_bytes"}},
      {"tmux_create", {"session", "cwd", "command"}},
      {"tmux_send", {"session", "text", "enter", "wait_seconds", "cursor", "max_bytes"}},
      {"tmux_capture", {"session", "lines"}},
      {"tmux_kill", {"session"}},
      {"tmux_tail", {"session", "cursor", "max_bytes", "discard"}},
      {"job_start", {"command", "cwd"}},
      {"job_status", {"job_id"}},
      {"job_cancel", {"job_id"}},
      {"job_forget", {"job_id"}},
      {"download_resume", {"job_id"}},
      {"job_wait", {"job_id", "wait_seconds"}},
      {"job_tail", {"job_id", "stream", "cursor", "max_bytes", "discard", "wait_seconds"}},
      {"write_file", {"path", "content", "overwrite", "expected_sha256"}},
      {"apply_patch", {"path", "unified_diff", "expected_sha256"}},
      {"download_start", {"url", "path", "expected_sha256"}},
  };
  return table;
}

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

// Steps 6 to 12: the arguments against the operation's rules.
Expected<void> check_arguments(std::string_view op, const Json& args) {
  const auto& allowed = allowed_arguments().at(op);
  for (const auto& [name, value] : args.items()) {
    if (allowed.contains(name)) continue;
    if (plain_name(name)) return bad(fmt::format("{} is not an argument of {}.", name, op));
    return bad(fmt::format("{} was given an argument it does not take.", op));
  }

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

// Removes journal records last changed more than kJournalKeepSeconds before
// `now`; they can no longer be replayed, as their authorization has expired.
void prune_journal(const fs::path& dir, std::uint64_t now, const std::string& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == keep || name.size() != 41 || !name.ends_with(".json") || !valid_id(name.substr(0, 36))) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec >= 0 && static_cast<std::uint64_t>(st.st_mtim.tv_sec) + kJournalKeepSeconds < now)
      ::unlink(it->path().c_str());
  }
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

}  // namespace

Answer invoke(const fs::path& root, std::string_view op, std::string_view params, std::uint64_t now,
              std::string_view key_text) {
  // 1-5: the operation, the user, the text, the arguments object.
  if (!allowed_arguments().contains(op)) return failure(1, "Unknown lumbra-shell operation.");
  if (::geteuid() == 0) return denied("Execution as administrator is refused.");
  if (params.size() > kRequestLimit) return bad("Request too large.");
  auto parsed = zorvik::parse_json_strict(params);
  if (!parsed) return bad("Invalid request JSON.");
  if (!parsed->is_object()) return bad("Arguments must be an object.");
  Json args = std::move(*parsed);
  Json host_context;
  Json envelope;
  if (auto it = args.find("_zorvik"); it != args.end()) {
    host_context = std::move(*it);
    args.erase(it);
  }
  if (auto it = args.find("_lumbra"); it != args.end()) {
    envelope = std::move(*it);
    args.erase(it);
  }

  // 6-12: the arguments.
  if (auto checked = check_arguments(op, args); !checked) return std::unexpected(checked.error());

  // 13-14: the policies and the shell switch.
  auto local = policy(root);
  if (!local) return std::unexpected(local.error());
  if (op == "get_status") return status(root, *local);
  if (!local->shell_enabled && !is_write_op(op)) return denied("Terminal is turned off on this computer.");

  // 15-16: the signed authorization.
  execution_auth::Request request;
  request.envelope = envelope.is_null() ? nullptr : &envelope;
  request.host_context = host_context.is_null() ? nullptr : &host_context;
  request.op = op;
  request.arguments = &args;
  request.binding_id = local->binding_id;
  request.domain = kDomain;
  request.now = now;
  request.key_text = key_text;
  request.purpose_is_mismatch = false;
  auto auth = execution_auth::verify(request);
  if (!auth) return failure(auth.error().code, auth.error().message);
  if (auth->has_purpose) return denied("That authorization is not for a Terminal operation.");
  const bool owned_session = is_job_op(op) || op == "tmux_tail" || (op == "tmux_send" && args.contains("wait_seconds"));
  if (owned_session && !execution_auth::is_session_text(auth->client_session))
    return denied("Managed jobs require signed OAuth client-family ownership.");

  // 17-19: the journal reservation.
  auto dir = run_dir(root);
  if (!dir) return std::unexpected(dir.error());
  const std::string name = auth->request_id + ".json";
  const fs::path record_path = *dir / name;
  zorvik::UniqueFd record(::open(record_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!record.valid()) {
    if (errno != EEXIST) return denied("Execution journal unavailable; command was not started.");
    auto stored = secure_json(record_path);
    if (!stored) return std::unexpected(stored.error());
    if (zorvik::json_text_member(*stored, "payload") != auth->payload_text)
      return denied("Request ID was already used for another execution.");
    const Json* result = zorvik::json_member(*stored, "result");
    if (zorvik::json_text_member(*stored, "state") == "completed" && result && result->is_object()) return *result;
    return failure(8, "OUTCOME_UNKNOWN: this execution was already started. It was not repeated.");
  }
  const std::string running = compact(Json{{"payload", auth->payload_text}, {"state", "running"}});
  if (::fchmod(record.get(), 0600) != 0 || !zorvik::write_all(record.get(), running) || ::fsync(record.get()) != 0 ||
      !zorvik::sync_dir(*dir).has_value())
    return denied("Execution journal could not be persisted; command was not started.");
  prune_journal(*dir, now, name);

  // 20-21: the operation, then its result on record.
  auto result = run_operation(root, op, args, *local, *auth);
  if (!result) return result;
  const std::string completed =
      compact(Json{{"payload", auth->payload_text}, {"result", *result}, {"state", "completed"}});
  // A record the reader would refuse could never replay; it stays "running".
  if (completed.size() > kLocalFileLimit || ::ftruncate(record.get(), 0) != 0 ||
      ::lseek(record.get(), 0, SEEK_SET) != 0 || !zorvik::write_all(record.get(), completed) ||
      ::fsync(record.get()) != 0)
    return failure(8, "OUTCOME_UNKNOWN: execution result could not be recorded. Do not repeat the request.");
  return result;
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

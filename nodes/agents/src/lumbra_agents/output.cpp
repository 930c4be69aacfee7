#include "lumbra_agents/output.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "execution_auth/execution_auth.hpp"
#include "lumbra_agents/tasks.hpp"

namespace lumbra_agents::tasks {
namespace {

using zorvik::Json;
using namespace std::chrono_literals;

constexpr std::string_view kNotYours = "This task does not exist or belongs to another connection.";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length a character starting with `lead` is expected to have.
std::size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Whether the bytes (fewer than the lead byte asks for) begin a valid
// character.
bool valid_prefix(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) return false;
  }
  return expected_length(lead) > 1;
}

bool flag(const Json& status, std::string_view name) {
  const Json* v = zorvik::json_member(status, name);
  return v && v->is_boolean() && v->get<bool>();
}

Json copy(const Json& status, std::string_view name) {
  const Json* v = zorvik::json_member(status, name);
  return v ? *v : Json();
}

Reply<Json> task_output(const Json& manifest, const Json& status, const Json& arguments) {
  const auto total = zorvik::json_unsigned(zorvik::json_member(status, "output_bytes"));
  if (!total) return refuse(4, "Task output accounting invalid.");
  const auto encoded = zorvik::json_text_member(status, "output").value_or("");
  const auto retained = zorvik::base64url_decode(encoded);
  if (!retained) return refuse(4, "Task output storage invalid.");
  if (retained->size() > kRetainedOutput || retained->size() > *total)
    return refuse(4, "Task output storage bounds invalid.");
  const std::uint64_t window = *total - retained->size();

  std::uint64_t offset = 0;
  if (const auto cursor = zorvik::json_text_member(arguments, "cursor")) {
    auto decoded = decode_cursor(manifest, *cursor);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    offset = *decoded;
  }
  if (offset > *total) return refuse(2, "Cursor is ahead of this task's output.");

  std::uint64_t start = std::max(offset, window);
  while (start < *total && ((*retained)[start - window] & 0xC0) == 0x80) ++start;
  const Json* max = zorvik::json_member(arguments, "max_bytes");
  const std::size_t max_bytes = max ? max->get<std::size_t>() : 1024;
  const bool final = flag(status, "output_complete");
  const Page page = output_page(std::string_view(*retained).substr(start - window), max_bytes, final);
  const std::uint64_t next = start + page.consumed;

  auto next_cursor = encode_cursor(manifest, next);
  if (!next_cursor) return std::unexpected(std::move(next_cursor).error());
  return Json{{"task_id", copy(manifest, "task_id")},
              {"output", page.text},
              {"next_cursor", *next_cursor},
              {"complete", final && finished_state(status) && next == *total},
              {"lost", start > offset || page.dropped > 0},
              {"state", copy(status, "state")},
              {"exit_code", copy(status, "exit_code")}};
}

Reply<Json> cancel(const fs::path& root, const std::string& task_id, Json status) {
  if (zorvik::json_text_member(status, "state") != "running") return metadata(status);
  auto socket_path = control(root, task_id);
  if (!socket_path) return std::unexpected(std::move(socket_path).error());

  constexpr std::string_view kDisconnected =
      "OUTCOME_UNKNOWN: task control disconnected; no unrelated PID was signalled.";
  // Connected non-blocking from the start (see connect_control).
  const zorvik::UniqueFd fd = connect_control(*socket_path);
  if (!fd.valid()) return refuse(8, kDisconnected);

  // A worker gone since the connect must not take this process down with
  // SIGPIPE.
  constexpr std::string_view kLine = "cancel\n";
  ssize_t sent;
  do {
    sent = ::send(fd.get(), kLine.data(), kLine.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(kLine.size()))
    return refuse(8, "OUTCOME_UNKNOWN: cancellation acknowledgement unavailable; read the task's status.");

  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    if (zorvik::json_text_member(status, "state") != "running" || flag(status, "cancel_requested")) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(25ms);
    auto seen = observed(root, task_id);
    if (!seen) return seen;
    status = std::move(*seen);
  }
  return metadata(status);
}

}  // namespace

Reply<std::string> cursor_key(const Json& manifest) {
  const auto text = zorvik::json_text_member(manifest, "cursor_key");
  auto seed = text ? zorvik::base64url_decode(*text) : std::nullopt;
  if (!seed || seed->size() != 32) return refuse(4, "Task cursor key unavailable.");
  return std::move(*seed);
}

Reply<std::string> encode_cursor(const Json& manifest, std::uint64_t offset) {
  auto seed = cursor_key(manifest);
  if (!seed) return std::unexpected(std::move(seed).error());
  const Json body = {
      {"client", copy(manifest, "client_session")}, {"offset", offset}, {"task", copy(manifest, "task_id")}};
  const std::string text = body.dump();
  const auto signature = execution_auth::seed_sign(*seed, text);
  if (!signature) return refuse(4, "Task cursor key unavailable.");
  return zorvik::base64url_encode(text) + "." + zorvik::base64url_encode(*signature);
}

Reply<std::uint64_t> decode_cursor(const Json& manifest, std::string_view cursor) {
  constexpr std::string_view kInvalid = "Invalid output cursor.";
  const auto dot = cursor.find('.');
  if (dot == std::string_view::npos) return refuse(2, kInvalid);
  const auto body = zorvik::base64url_decode(cursor.substr(0, dot));
  const auto signature = zorvik::base64url_decode(cursor.substr(dot + 1));
  if (!body || !signature || signature->size() != 64) return refuse(2, kInvalid);
  auto seed = cursor_key(manifest);
  if (!seed) return std::unexpected(std::move(seed).error());
  const auto pub = execution_auth::seed_public_key(*seed);
  if (!pub) return refuse(4, "Task cursor key unavailable.");
  if (!execution_auth::verify_ed25519_strict(*pub, *body, *signature))
    return refuse(4, "Output cursor was changed or belongs to another task.");
  auto parsed = zorvik::parse_json_strict(*body);
  if (!parsed) return refuse(2, kInvalid);
  if (zorvik::json_text_member(*parsed, "task") != zorvik::json_text_member(manifest, "task_id") ||
      zorvik::json_text_member(*parsed, "client") != zorvik::json_text_member(manifest, "client_session"))
    return refuse(4, "Output cursor belongs to another task or connection.");
  const auto offset = zorvik::json_unsigned(zorvik::json_member(*parsed, "offset"));
  if (!offset) return refuse(2, "Invalid output cursor offset.");
  return *offset;
}

Page output_page(std::string_view bytes, std::size_t max_bytes, bool final) {
  Page page;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t want = expected_length(static_cast<unsigned char>(bytes[at]));
    std::string_view ch = kReplacement;
    std::size_t use = 1;
    if (bytes.size() - at < want) {
      if (!final && valid_prefix(bytes.substr(at))) break;
    } else {
      std::uint32_t cp = 0;
      if (zorvik::utf8_seq(bytes, at, cp) == want) {
        ch = bytes.substr(at, want);
        use = want;
      }
    }
    if (page.text.size() + ch.size() > max_bytes) {
      if (!page.text.empty()) break;
      page.dropped += use;
      at += use;
      continue;
    }
    page.text += ch;
    at += use;
    if (page.text.size() == max_bytes) break;
  }
  page.consumed = at;
  return page;
}

Reply<Json> control_op(const fs::path& root, std::string_view op, const Json& arguments, std::string_view binding_id,
                       std::string_view client_session) {
  const std::string task_id = zorvik::json_text_member(arguments, "task_id").value_or("");
  auto manifest_file = manifest_path(root, task_id);
  if (!manifest_file) return std::unexpected(std::move(manifest_file).error());
  auto manifest = secure_json(*manifest_file);
  if (!manifest) return refuse(4, kNotYours);
  const Json* schema = zorvik::json_member(*manifest, "schema");
  if (!schema || !schema->is_number_integer() || schema->get<std::int64_t>() != 1 ||
      zorvik::json_text_member(*manifest, "task_id") != task_id ||
      zorvik::json_text_member(*manifest, "binding_id") != binding_id ||
      zorvik::json_text_member(*manifest, "client_session") != client_session)
    return refuse(4, kNotYours);
  auto status = observed(root, task_id);
  if (!status) return status;
  if (op == "task_output") return task_output(*manifest, *status, arguments);
  return cancel(root, task_id, std::move(*status));
}

}  // namespace lumbra_agents::tasks

#include "lumbra_share/invoke.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "common/text.hpp"
#include "execution_auth/execution_auth.hpp"
#include "local_socket/local_socket.hpp"
#include "lumbra_share/policy.hpp"
#include "lumbra_share/shares.hpp"
#include "node_glue/glue.hpp"
#include "node_glue/schema.hpp"
#include "signed_dispatch/dispatch.hpp"

namespace lumbra_share {
namespace {

namespace schema = node_glue::schema;
using zorvik::Json;

// ---- the op-schema document

Json share_view_schema() {
  Json view = schema::closed_object({{"share_id", schema::text(36, 36)},
                                     {"role", schema::one_of({"send", "receive"})},
                                     {"state", schema::one_of({"starting", "preparing", "transferring", "verifying",
                                                               "completed", "cancelled", "failed", "unknown"})},
                                     {"name", schema::text_at_most(255)},
                                     {"path", schema::text_at_most(4096)},
                                     {"size", schema::integer(0, 9007199254740991)},
                                     {"files", schema::integer(0, 1000000)},
                                     {"sha256", {{"type", "string"}, {"pattern", "^[0-9a-f]{64}$"}}},
                                     {"error", schema::text_at_most(300)}});
  view["required"] = Json::array({"share_id", "role", "state"});
  return view;
}

struct Input {
  const char* name;
  Json schema;
};

// An op's input schema: its own arguments, all required, beside the host
// context; a signed op also takes the envelope and names its contract and
// the key `signing_key`.
Json op_schema(std::initializer_list<Input> inputs, Json output, std::optional<std::string_view> signing_key) {
  Json properties = {{"_zorvik", {{"type", "object"}, {"description", "Host context; never authorization."}}}};
  Json required = Json::array();
  for (const auto& [name, rule] : inputs) {
    properties[name] = rule;
    required.push_back(name);
  }
  Json op = {{"type", "object"}, {"additionalProperties", false}, {"x-lumbra-output-schema", std::move(output)}};
  if (signing_key) {
    properties["_lumbra"] =
        schema::closed_object({{"payload", schema::text(1, 32768)}, {"signature", schema::text(1, 128)}});
    op["x-lumbra-execution-contract"] = kContract;
    op["x-lumbra-execution-key"] = *signing_key;
  }
  op["properties"] = std::move(properties);
  op["required"] = std::move(required);
  return op;
}

Json transfer_schema(const char* place, std::string_view key_text) {
  Json code = schema::text(43, 43);
  code["pattern"] = "^[A-Za-z0-9_-]{43}$";
  code["description"] =
      "The share's code phrase, made by Lumbra for this share; croc's PAKE turns it into the session key.";
  Json relay = schema::text(3, 255);
  relay["pattern"] = "^[A-Za-z0-9.-]+:[0-9]{1,5}$";
  return op_schema({{"share_id", schema::text(36, 36)},
                    {place, schema::text(1, 4096)},
                    {"code", code},
                    {"relay", relay},
                    {"relay_pass", schema::text(8, 128)}},
                   share_view_schema(), key_text);
}

// ---- argument checks

// A string member of `min`..`max` bytes without a NUL byte.
const std::string* bytes_between(const Json& args, const char* name, std::size_t min, std::size_t max) {
  const Json* v = zorvik::json_member(args, name);
  if (!v || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() < min || s.size() > max || s.find('\0') != std::string::npos) return nullptr;
  return &s;
}

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool share_code(const Json& args) {
  const std::string* s = bytes_between(args, "code", 43, 43);
  return s && std::ranges::all_of(*s, [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// "host:port": host of letters, digits, '.' and '-'; port 1 to 65535 in
// decimal, leading zeros and one leading '+' allowed.
bool relay_address(const Json& args) {
  const std::string* s = bytes_between(args, "relay", 1, 255);
  if (!s) return false;
  const auto colon = s->rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string_view host(s->data(), colon);
  if (!std::ranges::all_of(host, [](char c) { return alnum(c) || c == '.' || c == '-'; })) return false;
  std::string_view port = std::string_view(*s).substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

bool relay_password(const Json& args) {
  const std::string* s = bytes_between(args, "relay_pass", 8, 128);
  return s && std::ranges::all_of(*s, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

Reply<void> check_arguments(std::string_view op, const Json& args) {
  if (op == "get_status") return {};
  const auto id = zorvik::json_text_member(args, "share_id");
  if (!id || !valid_id(*id)) return bad("A valid share ID is required.");
  if (op != "send" && op != "receive") return {};
  const std::string* place = bytes_between(args, op == "send" ? "path" : "folder", 1, 4096);
  if (!place || place->front() != '/') return bad("An absolute path is required.");
  if (!share_code(args)) return bad("Invalid share code.");
  if (!relay_address(args)) return bad("Invalid relay address.");
  if (!relay_password(args)) return bad("Invalid relay password.");
  return {};
}

std::string_view built_in_key() {
  return zorvik::trim(execution_auth::built_in_key_text());
}

// ---- the operation table

using Operation = signed_dispatch::Operation<Policy>;
using Call = signed_dispatch::Call<Policy>;
using signed_dispatch::Run;

constexpr std::array<std::string_view, 5> kSendArguments = {"share_id", "path", "code", "relay", "relay_pass"};
constexpr std::array<std::string_view, 5> kReceiveArguments = {"share_id", "folder", "code", "relay", "relay_pass"};
constexpr std::array<std::string_view, 1> kShareArguments = {"share_id"};

Reply<void> files_enabled(const Policy& local) {
  if (!local.files_enabled) return denied("Files is turned off on this computer.");
  return {};
}

Reply<Run> get_status(const Call& call) {
  return Run([&call]() -> Reply<Json> {
    return Json{{"domain", kDomain},
                {"version", kVersion},
                {"binding_id", call.policy.binding_id},
                {"files_enabled", call.policy.files_enabled},
                {"ready", runtime(call.env.root, call.policy.binding_id).has_value()}};
  });
}

// `send` and `receive`: the place and the worker are checked before the
// request is journaled.
Reply<Run> transfer(const Call& call) {
  const bool receiving = call.op == "receive";
  auto place = allowed(call.policy, call.env.root, call.env.home,
                       call.arguments[receiving ? "folder" : "path"].get_ref<const std::string&>(), receiving);
  if (!place) return std::unexpected(std::move(place).error());
  auto found = runtime(call.env.root, call.policy.binding_id);
  if (!found) return std::unexpected(std::move(found).error());
  StartRequest start{std::string(call.op),
                     &call.arguments,
                     call.policy.binding_id,
                     call.auth.client_session,
                     call.auth.expires_at,
                     *place,
                     *found};
  return Run([root = call.env.root, start = std::move(start)] { return lumbra_share::start(root, start); });
}

Reply<Run> control_share(const Call& call) {
  return Run([&call] {
    return control(call.env.root, call.op, call.arguments, call.policy.binding_id, call.auth.client_session);
  });
}

constexpr std::array<Operation, 5> kOperations = {{
    {.name = "get_status", .idempotent = true, .is_signed = false, .handler = get_status},
    {.name = "send",
     .arguments = kSendArguments,
     .gate = files_enabled,
     .owned = signed_dispatch::always_owned,
     .handler = transfer},
    {.name = "receive",
     .arguments = kReceiveArguments,
     .gate = files_enabled,
     .owned = signed_dispatch::always_owned,
     .handler = transfer},
    {.name = "share_status",
     .arguments = kShareArguments,
     .idempotent = true,
     .journaled = false,
     .owned = signed_dispatch::always_owned,
     .handler = control_share},
    {.name = "cancel_share",
     .arguments = kShareArguments,
     .owned = signed_dispatch::always_owned,
     .handler = control_share},
}};

const signed_dispatch::Plugin<Policy> kPlugin = {
    .domain = kDomain,
    .operations = kOperations,
    .max_request_bytes = kMaxRequestBytes,
    .unknown_operation = "Unknown lumbra-share operation.",
    .administrator = "Sharing as administrator is refused.",
    .unknown_argument = signed_dispatch::unsupported_argument,
    .check_arguments = check_arguments,
    .policy = policy,
    .ownership_refusal = "Sharing requires signed OAuth client-family ownership.",
    .journal_folder = run_dir,
    .journal = {.key = signed_dispatch::RecordKey::payload_sha256,
                .write = signed_dispatch::RecordWrite::staged,
                .texts = signed_dispatch::nothing_started_texts("Request ID was already used for another call."),
                .read = secure_json},
};
}  // namespace

Json schema_document(std::string_view key_text) {
  Json doc = Json::object();
  doc["get_status"] = op_schema({},
                                schema::closed_object({{"domain", {{"const", kDomain}}},
                                                       {"version", {{"const", kVersion}}},
                                                       {"binding_id", schema::text_at_most(128)},
                                                       {"files_enabled", schema::boolean()},
                                                       {"ready", schema::boolean()}}),
                                std::nullopt);
  doc["send"] = transfer_schema("path", key_text);
  doc["receive"] = transfer_schema("folder", key_text);
  doc["share_status"] = op_schema({{"share_id", schema::text(36, 36)}}, share_view_schema(), key_text);
  doc["cancel_share"] = op_schema({{"share_id", schema::text(36, 36)}}, share_view_schema(), key_text);
  return doc;
}

Reply<Json> invoke(const fs::path& root, const fs::path& home, std::string_view op, std::string_view params_text,
                   std::uint64_t now, std::string_view key_text) {
  return signed_dispatch::dispatch(kPlugin, {root, home, now, key_text}, op, params_text);
}

zorvik::Result<node_abi::Capabilities> LumbraShare::capabilities() const {
  const auto names = signed_dispatch::names(kPlugin);
  const auto idempotent = signed_dispatch::names(kPlugin, true);
  auto ops = node_glue::build_ops(names, idempotent, schema_document(built_in_key()).dump());
  if (!ops) return std::unexpected(std::move(ops).error());
  return node_abi::Capabilities{node_abi::kAbiVersion, std::string(kDomain), std::move(*ops)};
}

zorvik::Result<node_abi::Outcome> LumbraShare::invoke(std::string_view op, std::string_view params_text) const {
  // Without ZORVIK_ROOT and HOME the install root is relative, and every
  // record read under it is refused.
  const char* home = std::getenv("HOME");
  auto result =
      lumbra_share::invoke(local_socket::install_root(), home ? home : "", op, params_text, now(), built_in_key());
  if (!result) return node_abi::Outcome{result.error().code, std::move(result.error().message)};
  return node_abi::Outcome{0, result->dump()};
}

}  // namespace lumbra_share

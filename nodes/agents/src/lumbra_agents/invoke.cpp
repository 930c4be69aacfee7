#include "lumbra_agents/invoke.hpp"

#include <array>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "common/text.hpp"
#include "execution_auth/execution_auth.hpp"
#include "lumbra_agents/output.hpp"
#include "lumbra_agents/tasks.hpp"
#include "node_glue/glue.hpp"
#include "node_glue/schema.hpp"
#include "signed_dispatch/dispatch.hpp"

namespace lumbra_agents {
namespace {

using node_glue::schema::boolean;
using node_glue::schema::closed_object;
using node_glue::schema::integer;
using node_glue::schema::one_of;
using node_glue::schema::text;
using node_glue::schema::with_default;
using zorvik::Json;

// ---- the op-schema document

Json agent_ids() {
  return one_of({"codex", "cursor", "claude", "pi"});
}

Json states() {
  return one_of({"starting", "running", "completed", "cancelled", "failed", "unknown"});
}

struct Input {
  const char* name;
  Json schema;
  bool required;
};

Json input_schema(std::initializer_list<Input> inputs, Json output, bool signed_op, std::string_view key_text) {
  Json schema = {
      {"type", "object"},
      {"properties", {{"_zorvik", {{"type", "object"}, {"description", "Host context; never authorization."}}}}},
      {"required", Json::array()},
      {"additionalProperties", false},
      {"x-lumbra-output-schema", std::move(output)}};
  for (const auto& input : inputs) {
    schema["properties"][input.name] = input.schema;
    if (input.required) schema["required"].push_back(input.name);
  }
  if (signed_op) {
    schema["properties"]["_lumbra"] = closed_object({{"payload", text(1, 32768)}, {"signature", text(1, 128)}});
    schema["x-lumbra-execution-contract"] = kContract;
    schema["x-lumbra-execution-key"] = key_text;
  }
  return schema;
}

Json task_summary_schema() {
  return closed_object({{"task_id", text(36, 36)},
                        {"agent", agent_ids()},
                        {"state", states()},
                        {"exit_code", integer(-1, 255)},
                        {"output_bytes", integer(0, 9007199254740991)},
                        {"cancel_requested", boolean()}});
}

// ---- argument checks

bool is_unsigned(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool unsigned_between(const Json* v, std::uint64_t low, std::uint64_t high) {
  if (!v || !is_unsigned(*v)) return false;
  const auto n = v->get<std::uint64_t>();
  return n >= low && n <= high;
}

// Unicode scalar values in valid UTF-8 text.
std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool text_between(const Json* v, std::size_t low, std::size_t high) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  const auto n = characters(s);
  return n >= low && n <= high && s.find('\0') == std::string::npos;
}

Reply<void> check_arguments(std::string_view op, const Json& args) {
  if (op == "start_task") {
    const auto id = zorvik::json_text_member(args, "agent");
    if (!id || !agent(*id)) return refuse(2, "Unknown agent.");
    if (!text_between(zorvik::json_member(args, "prompt"), 1, 8000) ||
        !text_between(zorvik::json_member(args, "cwd"), 1, 4096))
      return refuse(2, "A prompt of up to 8000 characters and a folder are required.");
    const Json* minutes = zorvik::json_member(args, "minutes");
    if (minutes && !unsigned_between(minutes, 1, 60)) return refuse(2, "Minutes must be 1 to 60.");
  } else if (op == "task_output" || op == "cancel_task") {
    const auto id = zorvik::json_text_member(args, "task_id");
    if (!id || !valid_id(*id)) return refuse(2, "A valid task ID is required.");
    if (op == "task_output") {
      const Json* cursor = zorvik::json_member(args, "cursor");
      if (cursor && !text_between(cursor, 1, 1024)) return refuse(2, "Invalid output cursor.");
      const Json* max = zorvik::json_member(args, "max_bytes");
      if (max && !unsigned_between(max, 1, 4096)) return refuse(2, "Invalid numeric bound.");
    }
  }
  return {};
}

Json get_status(const Policy& policy, const fs::path& home) {
  int found = 0;
  for (const auto& a : agents())
    if (locate(home, a)) ++found;
  return Json{{"domain", kDomain},
              {"version", kVersion},
              {"binding_id", policy.binding_id},
              {"agents_enabled", policy.tasks_enabled},
              {"agents_found", found},
              {"edits_allowed", policy.edits_allowed}};
}

Json list_agents(const Policy& policy, const fs::path& home) {
  Json list = Json::array();
  for (const auto& a : agents())
    list.push_back(Json{{"agent", a.id}, {"name", a.label}, {"ready", locate(home, a).has_value()}});
  return Json{{"agents", std::move(list)}, {"edits_allowed", policy.edits_allowed}};
}

// ---- the operation table

using Operation = signed_dispatch::Operation<Policy>;
using Call = signed_dispatch::Call<Policy>;
using signed_dispatch::Run;

constexpr std::array<std::string_view, 4> kStartArguments = {"agent", "prompt", "cwd", "minutes"};
constexpr std::array<std::string_view, 3> kOutputArguments = {"task_id", "cursor", "max_bytes"};
constexpr std::array<std::string_view, 1> kCancelArguments = {"task_id"};

Reply<void> tasks_enabled(const Policy& policy) {
  if (!policy.tasks_enabled) return refuse(4, "Agent tasks are turned off on this computer.");
  return {};
}

Reply<Run> status_op(const Call& call) {
  return Run([&call]() -> Reply<Json> { return get_status(call.policy, call.env.home); });
}

Reply<Run> list_op(const Call& call) {
  return Run([&call]() -> Reply<Json> { return list_agents(call.policy, call.env.home); });
}

// The assistant's program and the working folder are checked before the
// request is journaled.
Reply<Run> start_op(const Call& call) {
  const Agent* row = agent(call.arguments["agent"].get_ref<const std::string&>());
  const auto program = locate(call.env.home, *row);
  if (!program) return refuse(2, std::string(row->label) + " is not installed on this computer.");
  auto folder = workdir(call.policy, call.env.home, call.arguments["cwd"].get_ref<const std::string&>());
  if (!folder) return std::unexpected(std::move(folder).error());
  tasks::StartRequest start{&call.arguments,
                            call.policy.binding_id,
                            call.auth.client_session,
                            call.auth.request_id,
                            call.auth.expires_at,
                            *program,
                            *folder,
                            call.policy.edits_allowed};
  return Run([root = call.env.root, start = std::move(start)] { return tasks::start(root, start); });
}

Reply<Run> control_op(const Call& call) {
  return Run([&call] {
    return tasks::control_op(call.env.root, call.op, call.arguments, call.policy.binding_id, call.auth.client_session);
  });
}

constexpr std::array<Operation, 5> kOperations = {{
    {.name = "get_status", .idempotent = true, .is_signed = false, .handler = status_op},
    {.name = "list_agents", .idempotent = true, .owned = signed_dispatch::always_owned, .handler = list_op},
    {.name = "start_task",
     .arguments = kStartArguments,
     .gate = tasks_enabled,
     .owned = signed_dispatch::always_owned,
     .handler = start_op},
    {.name = "task_output",
     .arguments = kOutputArguments,
     .idempotent = true,
     .owned = signed_dispatch::always_owned,
     .handler = control_op},
    {.name = "cancel_task",
     .arguments = kCancelArguments,
     .owned = signed_dispatch::always_owned,
     .handler = control_op},
}};

const signed_dispatch::Plugin<Policy> kPlugin = {
    .domain = kDomain,
    .operations = kOperations,
    .max_request_bytes = kMaxRequestBytes,
    .unknown_operation = "Unknown lumbra-agents operation.",
    .administrator = "Execution as administrator is refused.",
    .unknown_argument = signed_dispatch::unsupported_argument,
    .check_arguments = check_arguments,
    .policy = policy,
    .ownership_refusal = "Agent tasks require signed OAuth client-family ownership.",
    .journal_folder = tasks::run_dir,
    .journal = {.key = signed_dispatch::RecordKey::payload,
                .write = signed_dispatch::RecordWrite::staged,
                .texts = signed_dispatch::nothing_started_texts("Request ID was already used for another execution."),
                .read = secure_json},
};

}  // namespace

Json schema_document(std::string_view key_text) {
  Json doc = Json::object();
  doc["get_status"] = input_schema({},
                                   closed_object({{"domain", {{"const", kDomain}}},
                                                  {"version", {{"const", kVersion}}},
                                                  {"binding_id", {{"type", "string"}, {"maxLength", 128}}},
                                                  {"agents_enabled", boolean()},
                                                  {"agents_found", integer(0, 4)},
                                                  {"edits_allowed", boolean()}}),
                                   false, key_text);
  Json agent_row =
      closed_object({{"agent", agent_ids()}, {"name", {{"type", "string"}, {"maxLength", 64}}}, {"ready", boolean()}});
  doc["list_agents"] =
      input_schema({},
                   closed_object({{"agents", {{"type", "array"}, {"maxItems", 4}, {"items", agent_row}}},
                                  {"edits_allowed", boolean()}}),
                   true, key_text);
  doc["start_task"] = input_schema({{"agent", agent_ids(), true},
                                    {"prompt", text(1, 8000), true},
                                    {"cwd", text(1, 4096), true},
                                    {"minutes", with_default(integer(1, 60), 15), false}},
                                   task_summary_schema(), true, key_text);
  doc["task_output"] = input_schema({{"task_id", text(36, 36), true},
                                     {"cursor", text(1, 1024), false},
                                     {"max_bytes", with_default(integer(1, 4096), 1024), false}},
                                    closed_object({{"task_id", text(36, 36)},
                                                   {"output", {{"type", "string"}, {"maxLength", 16384}}},
                                                   {"next_cursor", {{"type", "string"}, {"maxLength", 1024}}},
                                                   {"complete", boolean()},
                                                   {"lost", boolean()},
                                                   {"state", states()},
                                                   {"exit_code", integer(-1, 255)}}),
                                    true, key_text);
  doc["cancel_task"] = input_schema({{"task_id", text(36, 36), true}}, task_summary_schema(), true, key_text);
  return doc;
}

Reply<Json> invoke(const fs::path& root, const fs::path& home, std::string_view op, std::string_view request,
                   std::uint64_t now, std::string_view key_text) {
  return signed_dispatch::dispatch(kPlugin, {root, home, now, key_text}, op, request);
}

zorvik::Result<node_abi::Capabilities> LumbraAgents::capabilities() const {
  const std::string document = schema_document(zorvik::trim(execution_auth::built_in_key_text())).dump();
  const auto names = signed_dispatch::names(kPlugin);
  const auto idempotent = signed_dispatch::names(kPlugin, true);
  auto ops = node_glue::build_ops(names, idempotent, document);
  if (!ops) return std::unexpected(std::move(ops).error());
  node_abi::Capabilities record;
  record.domain = std::string(kDomain);
  record.ops = std::move(*ops);
  return record;
}

zorvik::Result<node_abi::Outcome> LumbraAgents::invoke(std::string_view op, std::string_view request) const {
  // A set but empty ZORVIK_ROOT, or no HOME to fall back on, leaves a
  // relative root, which every file read refuses as missing.
  const char* root_env = std::getenv("ZORVIK_ROOT");
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env ? home_env : "";
  fs::path root;
  if (root_env) {
    root = root_env;
  } else if (home.is_absolute()) {
    root = home / "Library/Application Support/ZorvikLumbra";
  }
  const auto t = std::time(nullptr);
  const std::uint64_t now = t < 0 ? 0 : static_cast<std::uint64_t>(t);
  auto result = lumbra_agents::invoke(root, home, op, request, now, zorvik::trim(execution_auth::built_in_key_text()));
  if (!result) return node_abi::Outcome{result.error().code, std::move(result.error().message)};
  return node_abi::Outcome{0, result->dump()};
}

}  // namespace lumbra_agents

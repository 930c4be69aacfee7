#include "lumbra_shell/schema.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "lumbra_shell/jobs.hpp"
#include "lumbra_shell/tails.hpp"
#include "lumbra_shell/writes.hpp"
#include "node_glue/schema.hpp"

namespace lumbra_shell {
namespace {

using node_glue::schema::boolean;
using node_glue::schema::integer;
using node_glue::schema::one_of;
using node_glue::schema::text;
using node_glue::schema::with_default;

Json command_result() {
  return object({{"exit_code", integer(-1, 255)},
                 {"stdout", text(0, 65536)},
                 {"stderr", text(0, 65536)},
                 {"timed_out", boolean()},
                 {"truncated", boolean()}},
                {"exit_code", "stdout", "stderr", "timed_out", "truncated"});
}

struct Arguments {
  Json properties = Json::object();
  std::vector<std::string> required;
};

Arguments arguments_of(std::string_view op) {
  const Json max_bytes = with_default(integer(1, 16384), 1024);
  const Json wait_seconds = integer(1, 5);
  const Json id = text(36, 36);
  const Json digest = text(64, 64);
  if (op == "exec")
    return {{{"command", text(1, 8192)},
             {"cwd", text(1, 4096)},
             {"timeout_seconds", with_default(integer(1, 20), 10)},
             {"output_mode", one_of({"tail", "discard"})},
             {"max_output_bytes", with_default(integer(1, 4096), 4096)}},
            {"command"}};
  if (op == "tmux_create")
    return {{{"session", text(1, 48)}, {"cwd", text(1, 4096)}, {"command", text(1, 8192)}}, {"session"}};
  if (op == "tmux_send")
    return {{{"session", text(1, 48)},
             {"text", text(1, 8192)},
             {"enter", with_default(boolean(), true)},
             {"wait_seconds", wait_seconds},
             {"cursor", text(36, 36)},
             {"max_bytes", max_bytes}},
            {"session", "text"}};
  if (op == "tmux_capture")
    return {{{"session", text(1, 48)}, {"lines", with_default(integer(1, 500), 100)}}, {"session"}};
  if (op == "tmux_kill") return {{{"session", text(1, 48)}}, {"session"}};
  if (op == "job_start") return {{{"command", text(1, 8192)}, {"cwd", text(1, 4096)}}, {"command"}};
  if (op == "job_status" || op == "job_cancel" || op == "job_forget" || op == "download_resume")
    return {{{"job_id", id}}, {"job_id"}};
  if (op == "job_wait") return {{{"job_id", id}, {"wait_seconds", with_default(wait_seconds, 3)}}, {"job_id"}};
  if (op == "job_tail")
    return {{{"job_id", id},
             {"stream", with_default(one_of({"stdout", "stderr"}), "stdout")},
             {"cursor", text(1, 1024)},
             {"max_bytes", max_bytes},
             {"discard", with_default(boolean(), false)},
             {"wait_seconds", wait_seconds}},
            {"job_id"}};
  if (op == "write_file")
    return {{{"path", text(1, 4096)},
             {"content", text(0, 8192)},
             {"overwrite", with_default(boolean(), false)},
             {"expected_sha256", digest}},
            {"path", "content"}};
  if (op == "apply_patch")
    return {{{"path", text(1, 4096)}, {"unified_diff", text(1, 8192)}, {"expected_sha256", digest}},
            {"path", "unified_diff", "expected_sha256"}};
  if (op == "tmux_tail")
    return {{{"session", text(1, 48)},
             {"cursor", text(36, 36)},
             {"max_bytes", max_bytes},
             {"discard", with_default(boolean(), false)}},
            {"session"}};
  if (op == "download_start")
    return {{{"url", text(1, 4096)}, {"path", text(1, 4096)}, {"expected_sha256", digest}},
            {"url", "path", "expected_sha256"}};
  return {};
}

Json output_of(std::string_view op) {
  if (op == "get_status")
    return object({{"domain", {{"const", kDomain}}},
                   {"version", {{"const", kVersion}}},
                   {"binding_id", text(0, 128)},
                   {"shell_enabled", boolean()},
                   {"tmux_available", boolean()},
                   {"managed_jobs_available", boolean()},
                   {"writes_enabled", boolean()},
                   {"downloads_enabled", boolean()}},
                  {"domain", "version", "binding_id", "shell_enabled", "tmux_available", "managed_jobs_available",
                   "writes_enabled", "downloads_enabled"});
  if (op == "tmux_send") {
    Json result = command_result();
    result["properties"]["output"] = text(0, 16384);
    result["properties"]["next_cursor"] = text(36, 36);
    result["properties"]["lost_history"] = boolean();
    return result;
  }
  if (op == "tmux_tail") return tails::output_schema();
  if (op == "write_file" || op == "apply_patch") return writes::output_schema();
  if (op.starts_with("job_") || op.starts_with("download_")) return jobs::output_schema(op);
  return command_result();
}

}  // namespace

Json object(Json properties, std::vector<std::string> required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

Json schema(std::string_view op, std::string_view key_text) {
  Arguments args = arguments_of(op);
  Json properties = {
      {"_zorvik", {{"type", "object"}, {"description", "Host context; never authorization."}}},
      {"_lumbra", object({{"payload", text(1, 32768)}, {"signature", text(1, 128)}}, {"payload", "signature"})}};
  if (op == "get_status") properties.erase("_lumbra");
  for (auto& [name, value] : args.properties.items()) properties[name] = value;
  Json out = object(std::move(properties), std::move(args.required));
  out["x-lumbra-output-schema"] = output_of(op);
  if (op != "get_status") {
    out["x-lumbra-execution-contract"] = "lumbra-shell@1.1.0";
    out["x-lumbra-execution-key"] = std::string(zorvik::trim(key_text));
  }
  return out;
}

node_abi::Capabilities capabilities(std::string_view key_text) {
  node_abi::Capabilities caps;
  caps.domain = std::string(kDomain);
  for (const auto op : kOperations) {
    node_abi::Op entry;
    entry.name = std::string(op);
    entry.idempotent = std::find(kIdempotent.begin(), kIdempotent.end(), op) != kIdempotent.end();
    entry.input_schema = schema(op, key_text);
    caps.ops.push_back(std::move(entry));
  }
  return caps;
}

}  // namespace lumbra_shell

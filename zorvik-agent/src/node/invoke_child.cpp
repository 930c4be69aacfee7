#include "node/invoke_child.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "node/installed_check.hpp"
#include "node/plugin_loader.hpp"
#include "node/registry/registry.hpp"
#include "platform/agent_slots.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
namespace code = node_abi::return_code;
using zorvik::Error;
using zorvik::Result;
using zorvik_core::platform::path_to_string;

constexpr const char* kTarget = "zorvik_agent::node::invoke_child";

Result<std::string> read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorvik::fail(Error::from_errno("read InvokeCommand from stdin", errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The parameters as compact JSON, every object's members in key order.
// Writing an already parsed value cannot fail.
std::string request_text(const zorvik::Json& params) {
  zorvik::JsonWriter w;
  w.value(params);
  return w.take();
}

}  // namespace

void merge_host_context(node_abi::InvokeCommand& command) {
  zorvik::Json& params = command.params;
  if (params.is_null()) params = zorvik::Json::object();
  if (!params.is_object()) {
    zorvik::log::warn(kTarget,
                      "node params are not a JSON object, so `_zorvik` cannot be merged; this op runs without its "
                      "invoke context",
                      {{"request_id", command.request_id}});
    return;
  }
  zorvik::Json host = zorvik::Json::object();
  host["request_id"] = command.request_id;
  if (command.context) {
    const auto& ctx = *command.context;
    host["source"] = ctx.source;
    if (ctx.deployment_id) host["deployment_id"] = *ctx.deployment_id;
    if (ctx.step_id) host["step_id"] = *ctx.step_id;
    if (ctx.attempt) host["attempt"] = *ctx.attempt;
  } else {
    zorvik::log::warn(kTarget, "invoke reached the node with no context; source will report `unknown`",
                      {{"request_id", command.request_id}});
    host["source"] = "unknown";
  }
  host["execlogs_db"] = path_to_string(zorvik_core::paths::execlogs_db());
  host["sarnicmdm_db"] = path_to_string(zorvik_core::paths::sarnicmdm_db());
  const std::string member(node_abi::kHostContextMember);
  if (params.contains(member))
    zorvik::log::warn(kTarget,
                      "invoke params carried their own `_zorvik`; it is reserved and has been replaced with zorvik's",
                      {{"request_id", command.request_id}});
  params[member] = std::move(host);
}

ChildOutcome invoke_outcome(const node_abi::InvokeCommand& command, const fs::path& root) {
  const std::string& domain = command.domain;
  if (auto external = zorvik_agent::node::registry::native::require_external(domain); !external)
    return {code::kHostFailure, external.error().message()};

  auto registry = zorvik_agent::node::registry::Registry::open(root / "data" / "registry.db");
  if (!registry) return {code::kHostFailure, "open node registry: " + registry.error().render()};
  auto row = registry->get(domain);
  if (!row) return {code::kHostFailure, "look up node " + domain + ": " + row.error().render()};
  if (!*row) return {code::kNotRegistered, "no node registered for domain " + domain};
  const zorvik_agent::node::registry::NodeRecord& record = **row;
  if (!record.enabled) return {code::kDisabled, "node " + domain + " is disabled"};
  if (record.abi_version != kNodeAbiVersion)
    return {code::kAbiMismatch,
            "node " + domain + " registered ABI " + std::to_string(record.abi_version) + " unsupported"};

  // Read once: the copy checked is the copy loaded.
  const auto image = PluginImage::read(fs::path(record.path));
  if (auto refusal = check_installed_node(root, *registry, record, image)) return std::move(*refusal);
  if (!image) return {code::kHostFailure, image.error().render()};

  auto answer = dlopen_invoke(*image, command.op, request_text(command.params));
  if (!answer) return {code::kHostFailure, answer.error().message()};
  return {answer->code, std::move(answer->message)};
}

zorvik::Status run_invoke_child() {
  reserve_child_line_output();
  const std::string input = ZV_TRY(read_stdin());
  auto command = ZV_TRY_CTX(node_abi::from_json_text<node_abi::InvokeCommand>(input), "parse InvokeCommand");
  merge_host_context(command);
  const ChildOutcome outcome = invoke_outcome(command, zorvik_core::platform::agent_slots::resolve_data_dir());
  print_child_line(child_outcome_line(outcome));
  return {};
}

}  // namespace zorvik_agent::node

#include "node/health_child.hpp"

#include <optional>
#include <utility>

#include "common/json_record.hpp"
#include "node/installed_check.hpp"
#include "node/plugin_loader.hpp"
#include "node/registry/registry.hpp"
#include "platform/agent_slots.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
namespace code = node_abi::return_code;
using zorvik::Result;

Result<std::optional<std::string>> parse_domain(const std::vector<std::string>& arguments) {
  std::optional<std::string> domain;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (arguments[i] != "--domain") return zorvik::fail("unknown __node-health arg: " + arguments[i]);
    domain = i + 1 < arguments.size() ? std::optional<std::string>(arguments[i + 1]) : std::nullopt;
  }
  return domain;
}

Result<ChildOutcome> read_err(const zorvik::JsonNode& node) {
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"code", "message"}, "struct variant HealthChildOutcome::Err"));
  ChildOutcome out;
  out.return_code = ZV_TRY(r.required(0, zorvik::json_i32));
  out.return_message = ZV_TRY(r.required(1, zorvik::json_string));
  return out;
}

Result<node_abi::Health> read_ok(const zorvik::JsonNode& node) {
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"health"}, "struct variant HealthChildOutcome::Ok"));
  return r.required(0, node_abi::read_node<node_abi::Health>);
}

}  // namespace

zorvik::Status run_health_child(const std::vector<std::string>& arguments) {
  const auto domain = ZV_TRY(parse_domain(arguments));
  if (!domain) return zorvik::fail("__node-health requires --domain");
  print_child_line(
      health_outcome_line(health_outcome(*domain, zorvik_core::platform::agent_slots::resolve_data_dir())));
  return {};
}

HealthChildOutcome health_outcome(std::string_view domain, const fs::path& root) {
  const std::string name(domain);
  auto registry = zorvik_agent::node::registry::Registry::open(root / "data" / "registry.db");
  if (!registry) return ChildOutcome{code::kHostFailure, "open node registry: " + registry.error().render()};
  auto row = registry->get(domain);
  if (!row) return ChildOutcome{code::kHostFailure, "look up node " + name + ": " + row.error().render()};
  if (!*row) return ChildOutcome{code::kNotRegistered, "no node registered for domain " + name};
  const zorvik_agent::node::registry::NodeRecord& record = **row;

  // Read once: the copy checked is the copy loaded.
  const auto image = PluginImage::read(fs::path(record.path));
  if (auto refusal = check_installed_node(root, *registry, record, image)) return std::move(*refusal);
  if (!image) return ChildOutcome{code::kHostFailure, image.error().render()};

  auto introspection = dlopen_introspect(*image);
  if (!introspection) return ChildOutcome{code::kHostFailure, introspection.error().message()};
  auto health = node_abi::from_json_value<node_abi::Health>(introspection->health);
  if (!health) return ChildOutcome{code::kHostFailure, "parse node health: " + health.error().render()};
  return std::move(*health);
}

std::string health_outcome_line(const HealthChildOutcome& outcome) {
  zorvik::JsonWriter w;
  w.begin_object();
  if (const auto* health = std::get_if<node_abi::Health>(&outcome)) {
    w.key("Ok").begin_object().key("health");
    node_abi::write_json(w, *health);
    w.end_object();
  } else {
    const auto& err = std::get<ChildOutcome>(outcome);
    w.key("Err").begin_object().member("code", err.return_code).member("message", err.return_message);
    w.end_object();
  }
  w.end_object();
  return w.take() + "\n";
}

Result<HealthChildOutcome> read_health_outcome(std::string_view text) {
  auto node = ZV_TRY(zorvik::parse_json_node(text));
  if (node.kind != zorvik::JsonNode::Kind::Object)
    return std::unexpected(zorvik::json_type_error(node, "enum HealthChildOutcome as an object"));
  if (node.members.size() != 1)
    return zorvik::fail("expected exactly one variant of enum HealthChildOutcome, found " +
                        std::to_string(node.members.size()) + " members" + zorvik::json_where(node.at));
  const zorvik::JsonMember& variant = node.members.front();
  if (variant.name == "Ok") return read_ok(variant.value);
  if (variant.name == "Err") return read_err(variant.value);
  return zorvik::fail("unknown variant `" + variant.name + "`, expected `Ok` or `Err`" +
                      zorvik::json_where(variant.at));
}

}  // namespace zorvik_agent::node

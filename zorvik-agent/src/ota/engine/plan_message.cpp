#include "ota/engine/plan_message.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "common/json_record.hpp"
#include "common/log.hpp"

namespace zorvik_agent::ota::engine {

std::optional<PlanMessage> read_plan_message(std::string bytes) {
  auto tree = zorvik::parse_json_node(bytes);
  zorvik::Json doc;
  if (tree) {
    doc = zorvik::json_value_of(*tree);
  } else {
    // The tree reader refuses a few texts the generic reader takes (a leading
    // byte-order mark, for one). Those are still sorted by the generic value;
    // a manifest among them fails verification with the tree reader's error.
    doc = zorvik::parse_json_loose(bytes);
    if (doc.is_discarded()) {
      zorvik::log::warn("ota::engine", "ota/control/plan body is not JSON");
      return std::nullopt;
    }
  }

  const auto kind = zorvik::json_text_member(doc, "kind");
  if (kind == "enumerate") return PlanMessage{EnumerateReply{std::move(doc)}};
  if (kind == "release" || zorvik::json_member(doc, "hold") != nullptr) {
    return PlanMessage{HoldRelease{std::move(bytes)}};
  }
  if (zorvik::json_member(doc, "manifest_version") != nullptr) {
    auto deployment_id = zorvik::json_text_member(doc, "deployment_id");
    return PlanMessage{
        SignedManifest{manifest::ManifestDocument{std::move(bytes), std::move(tree)}, std::move(deployment_id)}};
  }
  return PlanMessage{IgnoredPlanMessage{}};
}

}  // namespace zorvik_agent::ota::engine

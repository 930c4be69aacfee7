#pragma once
// A message on the plan control topic, read once where it arrives: the
// cloud's enumerate reply, a hold release, a signed deployment manifest, or
// something the intake ignores.

#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "ota/manifest/parse.hpp"

namespace zorvik_agent::ota::engine {

// `kind` "enumerate": the deployments the cloud holds for this device.
struct EnumerateReply {
  zorvik::Json body;
};

// `kind` "release", or any object with a `hold` member; handed on as received.
struct HoldRelease {
  std::string bytes;
};

// Any object with a `manifest_version` member: the document (whose bytes are
// what is stored) and its `deployment_id`, read before verification, when it
// is a string.
struct SignedManifest {
  manifest::ManifestDocument document;
  std::optional<std::string> deployment_id;
};

// Anything else: ignored without a word.
struct IgnoredPlanMessage {};

struct PlanMessage {
  std::variant<EnumerateReply, HoldRelease, SignedManifest, IgnoredPlanMessage> kind;
};

// Reads the body of a plan message; none, with the warning "ota/control/plan
// body is not JSON", when it is not JSON.
std::optional<PlanMessage> read_plan_message(std::string bytes);

}  // namespace zorvik_agent::ota::engine

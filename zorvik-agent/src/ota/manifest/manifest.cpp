#include "ota/manifest/manifest.hpp"

#include <algorithm>

#include "common/json_fields.hpp"

namespace zorvik_agent::ota::manifest {

using namespace zorvik::json_table;
using zorvik::JsonWriter;
using zorvik::Result;

namespace {

constexpr auto kMissedWindowEscalation = json_fields(  //
    "MissedWindowEscalation",                          //
    json_field("after_misses", &MissedWindowEscalation::after_misses),
    json_field("action", &MissedWindowEscalation::action));

constexpr auto kCondition = json_fields(  //
    "Condition",                          //
    json_field("fact", &Condition::fact), json_field("op", &Condition::op),
    json_field("value", &Condition::value, kOptional, kIfGiven));

constexpr auto kProvides = json_fields(  //
    "Provides",                          //
    json_field("name", &Provides::name), json_field("version", &Provides::version));

constexpr auto kStep = json_fields(  //
    "Step",                          //
    json_field("step_id", &Step::step_id), json_field("role", &Step::role), json_field("position", &Step::position),
    json_field("primitive", &Step::primitive), json_field("artifact", &Step::artifact, kOptional),
    json_field("params", &Step::params), json_field("timeout_secs", &Step::timeout_secs),
    json_field("success_exit_codes", &Step::success_exit_codes, kOptional, kIfGiven),
    json_field("failure_exit_codes", &Step::failure_exit_codes, kOptional, kIfGiven),
    json_field("mode", &Step::mode, kOptional, kIfGiven), json_field("stall", &Step::stall, kOptional, kIfGiven),
    json_field("requires_reboot", &Step::requires_reboot),
    json_field("failure_policy", &Step::failure_policy, kOptional),
    json_field("remediation_step_id", &Step::remediation_step_id, kOptional),
    json_field("rollback", &Step::rollback, kOptional), json_field("idempotency_key", &Step::idempotency_key),
    json_field("hold", &Step::hold, kOptional, kIfGiven), json_field("module", &Step::module, kOptional, kIfGiven),
    json_field("args", &Step::args, kOptional, kIfGiven),
    json_field("artifacts", &Step::artifacts, kOptional, kIfGiven),
    json_field("place_file", &Step::place_file, kOptional, kIfGiven));

constexpr auto kComponent = json_fields(  //
    "Component",                          //
    json_field("component_id", &Component::component_id), json_field("name", &Component::name),
    json_field("position", &Component::position), json_field("depends_on", &Component::depends_on),
    json_field("conditions", &Component::conditions), json_field("provides", &Component::provides, kOptional),
    json_field("clears_provides", &Component::clears_provides, kDefaulted, kIfNotEmpty),
    json_field("pin", &Component::pin, kOptional, kIfGiven),
    json_field("confirm_within_secs", &Component::confirm_within_secs, kOptional),
    json_field("envelope_signatures", &Component::envelope_signatures, kDefaulted, kIfNotEmpty),
    json_field("steps", &Component::steps));

// The signature is read so that it can be checked, and never written.
constexpr auto kManifest = json_fields(  //
    "Manifest",                          //
    json_field("manifest_version", &Manifest::manifest_version), json_field("deployment_id", &Manifest::deployment_id),
    json_field("release_id", &Manifest::release_id), json_field("issued_at", &Manifest::issued_at),
    json_field("window_policy", &Manifest::window_policy, kOptional, kIfGiven),
    json_field("window_selection", &Manifest::window_selection, kOptional, kIfGiven),
    json_field("prestage", &Manifest::prestage, kOptional, kIfGiven),
    json_field("missed_window_escalation", &Manifest::missed_window_escalation, kOptional, kIfGiven),
    json_field("scheduled_at", &Manifest::scheduled_at, kOptional, kIfGiven),
    json_field("min_trust_list_version", &Manifest::min_trust_list_version, kOptional, kIfGiven),
    json_field("components", &Manifest::components), json_field("signature", &Manifest::signature, kOptional, kNever));

}  // namespace

ZV_JSON_RECORD(MissedWindowEscalation, kMissedWindowEscalation)
ZV_JSON_RECORD(Condition, kCondition)
ZV_JSON_RECORD(Provides, kProvides)
ZV_JSON_RECORD(Step, kStep)

std::optional<std::string> Step::remediation_target() const {
  if (!remediation_step_id) return std::nullopt;
  if (remediation_step_id->is_string()) return remediation_step_id->get<std::string>();
  JsonWriter w;
  w.value(*remediation_step_id);
  return w.take();
}

bool Step::exit_code_success(std::int32_t code) const {
  if (failure_exit_codes) return std::ranges::find(*failure_exit_codes, code) == failure_exit_codes->end();
  if (success_exit_codes) return std::ranges::find(*success_exit_codes, code) != success_exit_codes->end();
  return code == 0;
}

ZV_JSON_RECORD(Component, kComponent)
ZV_JSON_RECORD(Manifest, kManifest)

Result<Manifest> Manifest::from_json(std::string_view document) {
  auto node = ZV_TRY(zorvik::parse_json_node(document));
  return read(node);
}

}  // namespace zorvik_agent::ota::manifest

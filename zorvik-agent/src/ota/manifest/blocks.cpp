#include "ota/manifest/blocks.hpp"

#include "common/json_fields.hpp"

namespace zorvik_agent::ota::manifest {

using namespace zorvik::json_table;

namespace {

constexpr auto kProcessParams = json_fields(  //
    "ProcessParams",                          //
    json_field("interpreter", &ProcessParams::interpreter, kOptional, kIfGiven),
    json_field("program", &ProcessParams::program, kOptional, kIfGiven),
    json_field("args", &ProcessParams::args, kDefaulted), json_field("env", &ProcessParams::env, kDefaulted),
    json_field("domain", &ProcessParams::domain, kOptional, kIfGiven),
    json_field("op", &ProcessParams::op, kOptional, kIfGiven),
    json_field("params", &ProcessParams::params, kOptional, kIfGiven));

constexpr auto kPlaceFileBlock = json_fields(  //
    "PlaceFileBlock",                          //
    json_field("dest_dir", &PlaceFileBlock::dest_dir, kOptional, kIfGiven),
    json_field("dest_path", &PlaceFileBlock::dest_path, kOptional, kIfGiven),
    json_field("mode", &PlaceFileBlock::mode, kOptional, kIfGiven),
    json_field("owner", &PlaceFileBlock::owner, kOptional, kIfGiven),
    json_field("overwrite", &PlaceFileBlock::overwrite, kDefaulted),
    json_field("register_node", &PlaceFileBlock::register_node, kDefaulted),
    json_field("node_version", &PlaceFileBlock::node_version, kOptional, kIfGiven));

constexpr auto kStallConfig = json_fields("StallConfig", json_field("timeout_secs", &StallConfig::timeout_secs));

constexpr auto kModuleBlock = json_fields(  //
    "ModuleBlock",                          //
    json_field("name", &ModuleBlock::name), json_field("version", &ModuleBlock::version),
    json_field("abi", &ModuleBlock::abi), json_field("system", &ModuleBlock::system, kDefaulted),
    json_field("artifact", &ModuleBlock::artifact, kOptional));

constexpr auto kRetryPolicy = json_fields(  //
    "RetryPolicy",                          //
    json_field("max", &RetryPolicy::max), json_field("delay_secs", &RetryPolicy::delay_secs),
    json_field("backoff", &RetryPolicy::backoff));

constexpr auto kFailurePolicyRule = json_fields(  //
    "FailurePolicyRule",                          //
    json_field("when_exit_code", &FailurePolicyRule::when_exit_code, kOptional, kIfGiven),
    json_field("when_class", &FailurePolicyRule::when_class, kOptional, kIfGiven),
    json_field("disposition", &FailurePolicyRule::disposition));

constexpr auto kFailurePolicy = json_fields(  //
    "FailurePolicy",                          //
    json_field("retry", &FailurePolicy::retry), json_field("rules", &FailurePolicy::rules, kDefaulted),
    json_field("on_exhausted", &FailurePolicy::on_exhausted));

constexpr auto kRollbackParams = json_fields(  //
    "RollbackParams",                          //
    json_field("interpreter", &RollbackParams::interpreter), json_field("args", &RollbackParams::args, kDefaulted));

constexpr auto kRollback = json_fields(  //
    "Rollback",                          //
    json_field("artifact", &Rollback::artifact, kOptional), json_field("params", &Rollback::params));

constexpr auto kHoldMarker = json_fields(  //
    "HoldMarker",                          //
    json_field("name", &HoldMarker::name), json_field("position", &HoldMarker::position),
    json_field("timeout_hours", &HoldMarker::timeout_hours, kOptional, kIfGiven),
    json_field("on_timeout", &HoldMarker::on_timeout, kOptional, kIfGiven));

}  // namespace

ZV_JSON_RECORD(ProcessParams, kProcessParams)
ZV_JSON_RECORD(PlaceFileBlock, kPlaceFileBlock)
ZV_JSON_RECORD(StallConfig, kStallConfig)
ZV_JSON_RECORD(ModuleBlock, kModuleBlock)
ZV_JSON_RECORD(RetryPolicy, kRetryPolicy)
ZV_JSON_RECORD(FailurePolicyRule, kFailurePolicyRule)
ZV_JSON_RECORD(FailurePolicy, kFailurePolicy)
ZV_JSON_RECORD(RollbackParams, kRollbackParams)
ZV_JSON_RECORD(Rollback, kRollback)
ZV_JSON_RECORD(HoldMarker, kHoldMarker)

}  // namespace zorvik_agent::ota::manifest

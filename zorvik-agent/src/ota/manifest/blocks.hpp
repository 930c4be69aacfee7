#pragma once
// The parameter blocks that a manifest step carries. Each record reads by the
// manifest rules (see ota/manifest/manifest.hpp) and writes its members in
// declaration order: "always" members (an absent optional as null), "if
// given" members only when present, defaulted lists and booleans always.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "artifact/artifact_block.hpp"
#include "common/error.hpp"
#include "common/json_record.hpp"
#include "trust/codesign/wire.hpp"
#include "trust/signing/artifact_signature.hpp"

namespace zorvik_agent::ota::manifest {

// What a "run_process" step runs, or which node operation a "node_invoke"
// step calls.
struct ProcessParams {
  std::optional<std::string> interpreter;  // "exec" when none
  std::optional<std::string> program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // written in ascending byte order of the names
  std::optional<std::string> domain;
  std::optional<std::string> op;
  std::optional<zorvik::Json> params;
  bool operator==(const ProcessParams&) const = default;

  static zorvik::Result<ProcessParams> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct PlaceFileBlock {
  std::optional<std::string> dest_dir;
  std::optional<zorvik::Json> dest_path;  // removed member; kept so that it can be refused
  std::optional<std::string> mode;        // octal text
  std::optional<std::string> owner;
  bool overwrite = true;
  bool register_node = false;
  std::optional<std::string> node_version;
  bool operator==(const PlaceFileBlock&) const = default;

  static zorvik::Result<PlaceFileBlock> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct StallConfig {
  std::int32_t timeout_secs = 0;
  bool operator==(const StallConfig&) const = default;

  static zorvik::Result<StallConfig> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

using ArtifactBlock = artifact::ArtifactBlock;

struct ModuleBlock {
  std::string name;
  std::int32_t version = 0;
  std::int32_t abi = 0;
  bool system = false;
  std::optional<ArtifactBlock> artifact;
  bool operator==(const ModuleBlock&) const = default;

  static zorvik::Result<ModuleBlock> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct RetryPolicy {
  std::int32_t max = 0;
  std::int32_t delay_secs = 0;
  std::string backoff;  // "exponential", "linear", anything else constant
  bool operator==(const RetryPolicy&) const = default;

  static zorvik::Result<RetryPolicy> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct FailurePolicyRule {
  std::optional<std::int32_t> when_exit_code;
  std::optional<std::string> when_class;
  std::string disposition;
  bool operator==(const FailurePolicyRule&) const = default;

  static zorvik::Result<FailurePolicyRule> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct FailurePolicy {
  RetryPolicy retry;
  std::vector<FailurePolicyRule> rules;
  std::string on_exhausted;
  bool operator==(const FailurePolicy&) const = default;

  static zorvik::Result<FailurePolicy> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct RollbackParams {
  std::string interpreter;
  std::vector<std::string> args;
  bool operator==(const RollbackParams&) const = default;

  static zorvik::Result<RollbackParams> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct Rollback {
  std::optional<ArtifactBlock> artifact;
  RollbackParams params;
  bool operator==(const Rollback&) const = default;

  static zorvik::Result<Rollback> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct HoldMarker {
  std::string name;
  std::int32_t position = 0;
  std::optional<std::int32_t> timeout_hours;  // negative or none: never times out
  std::optional<std::string> on_timeout;      // "continue" when none
  bool operator==(const HoldMarker&) const = default;

  static zorvik::Result<HoldMarker> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

}  // namespace zorvik_agent::ota::manifest

#pragma once
// The "place_file" step of a deployment plan: fetch the signed artefact under
// verification, check it again against the trust as it stands now, then move
// it to its destination or hand it over to node registration.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "artifact/file_placer.hpp"
#include "common/error.hpp"
#include "node/install/registrar.hpp"
#include "ota/download/download.hpp"
#include "ota/manifest/blocks.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/state/state_store.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::ota::place_file {

// A plan that cannot be executed as written. Carried through error chains as
// the error's code, so `is_invalid_plan` finds it under added context.
struct InvalidPlanError {
  std::string message;
  // InvalidPlanError("message")
  std::string debug() const;
  zorvik::Error to_error() const;
};
bool is_invalid_plan(const zorvik::Error& error);
const std::error_category& invalid_plan_category();

// Asks the cloud for a download URL of one artefact of a step and waits for
// the grant. Implemented by the OTA engine.
class ArtifactUrlClient {
 public:
  virtual ~ArtifactUrlClient() = default;
  virtual zorvik::Result<std::string> request_artifact_url(std::string_view deployment_id, std::string_view artifact_id,
                                                           std::string_view step_id, std::uint32_t attempt) = 0;
};

using node::install::NodeVerificationContext;
using node::install::PlacedNodeRegistrar;

// Run right before the destination changes; an error stops the move.
using artifact::PlacementCheck;

// The last check of a placement step: the destination, the trust as it stands
// now, and the block's signatures on `digest`. Holds references to its
// arguments.
PlacementCheck placement_check(const std::filesystem::path& dest, state::OtaStateStore& store,
                               const manifest::ArtifactBlock& block, std::string_view digest);

// Everything one "place_file" step runs with.
struct PlaceFileStepContext {
  download::DataDownloader& downloader;
  state::OtaStateStore& store;
  const trust::signing::TrustSet& trust;  // the executor's, used by the download
  ArtifactUrlClient& urls;
  PlacedNodeRegistrar& nodes;
  std::filesystem::path staging_dir;  // <root>/ota/<deployment id>
  std::string deployment_id;
  std::uint32_t attempt = 0;
  bool allow_insecure_http = false;
  std::filesystem::path root;
  // The step's time limit, which bounds its download.
  download::DownloadLimits limits{};
};

// Runs one step; on success gives the placement log (one line each:
// "placed {file_name} -> {dest} ({size} bytes, sha256={hex})", then "mode …",
// "owner …" and "registered node version …" when they apply), which the
// executor reports as the step's standard output with exit code 0.
zorvik::Result<std::string> run_place_file_step(const PlaceFileStepContext& ctx, const manifest::Step& step);

}  // namespace zorvik_agent::ota::place_file

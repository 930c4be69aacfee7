#include "ota/place_file/place_file.hpp"

#include <optional>

#include "artifact/check_dest.hpp"
#include "artifact/trust_gate.hpp"
#include "common/text.hpp"
#include "ota/download/fetch.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::ota::place_file {

namespace fs = std::filesystem;
using artifact::check_dest;
using artifact::current_trust;
using artifact::FilePlacer;
using zorvik::Status;
using zorvik_core::platform::path_to_string;

namespace {

class InvalidPlanCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "invalid_plan"; }
  std::string message(int) const override { return "invalid plan"; }
};

// The name must be its own last path component: not empty, ".", ".." nor
// anything with a slash.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

constexpr const char* kDestDirWithRegisterNode =
    "place_file_dest_dir_not_allowed_for_register_node: a register_node step must not set dest_dir \u2014 a node DLL "
    "always installs to the device's dll/{domain}/ directory, which is only known after the node is introspected. "
    "Remove dest_dir from this step.";

}  // namespace

const std::error_category& invalid_plan_category() {
  static const InvalidPlanCategory category;
  return category;
}

std::string InvalidPlanError::debug() const {
  return "InvalidPlanError(" + zorvik::quoted(message) + ")";
}

zorvik::Error InvalidPlanError::to_error() const {
  return zorvik::Error(message, std::error_code(1, invalid_plan_category()));
}

bool is_invalid_plan(const zorvik::Error& error) {
  return error.code().category() == invalid_plan_category();
}

zorvik::Result<std::string> run_place_file_step(const PlaceFileStepContext& ctx, const manifest::Step& step) {
  if (!step.artifact) return zorvik::fail("place_file step missing artifact");
  if (!step.place_file) return zorvik::fail("place_file step missing place_file params");
  const auto& artifact = *step.artifact;
  const auto& params = *step.place_file;
  if (!is_plain_file_name(artifact.file_name)) {
    return zorvik::fail("artifact file_name " + zorvik::quoted(artifact.file_name) +
                        " must be a plain file name, not a path");
  }

  // A destination the step names is refused before anything is fetched.
  if (params.dest_dir) ZV_TRY(check_dest(fs::path(*params.dest_dir) / artifact.file_name));

  const auto url =
      ZV_TRY(ctx.urls.request_artifact_url(ctx.deployment_id, artifact.artifact_id, step.step_id, ctx.attempt));
  const auto fetched = ZV_TRY(download::download_verified_artifact_for_session(
      ctx.downloader, ctx.store, ctx.trust, ctx.staging_dir, artifact, url, ctx.allow_insecure_http,
      std::string_view(ctx.deployment_id), ctx.limits));
  {
    const auto trust = ZV_TRY(current_trust(*ctx.store.trust()));
    ZV_TRY(download::verify_artifact_block(artifact, fetched.digest, trust));
  }
  const std::string hex = zorvik::hex_lower(fetched.digest);

  std::optional<std::uint32_t> mode;
  if (params.mode) mode = ZV_TRY_CTX(zorvik_core::platform::parse_octal_mode(*params.mode), "parse mode");
  const std::string node_version = params.node_version.value_or("0");

  fs::path final_path;
  if (params.register_node) {
    if (params.dest_dir) return std::unexpected(InvalidPlanError{kDestDirWithRegisterNode}.to_error());
    const NodeVerificationContext verification{*ctx.store.trust(), artifact, fetched.digest};
    final_path = ZV_TRY_CTX(ctx.nodes.register_placed_node_at_dll_default(
                                ctx.root, fetched.path, artifact.file_name, ctx.root / "dll", hex, artifact.signatures,
                                verification, node_version, ctx.deployment_id),
                            "register placed node at default dll destination");
  } else {
    final_path = (params.dest_dir ? fs::path(*params.dest_dir) : ctx.staging_dir) / artifact.file_name;
    ZV_TRY(FilePlacer::write_with_check(fetched.path, final_path, mode, params.owner, params.overwrite,
                                        std::string_view(fetched.digest),
                                        placement_check(final_path, ctx.store, artifact, fetched.digest)));
  }

  std::error_code ec;
  auto size = fs::file_size(final_path, ec);
  if (ec) size = 0;
  std::string log = "placed " + artifact.file_name + " -> " + path_to_string(final_path) + " (" + std::to_string(size) +
                    " bytes, sha256=" + hex + ")\n";
  if (params.mode) log += "mode " + *params.mode + "\n";
  if (params.owner) log += "owner " + *params.owner + "\n";
  if (params.register_node) log += "registered node version " + node_version + "\n";
  return log;
}

PlacementCheck placement_check(const fs::path& dest, state::OtaStateStore& store, const manifest::ArtifactBlock& block,
                               std::string_view digest) {
  return [&dest, &store, &block, digest]() -> Status {
    ZV_TRY(check_dest(dest));
    const auto trust = ZV_TRY(current_trust(*store.trust()));
    return download::verify_artifact_block(block, digest, trust);
  };
}

}  // namespace zorvik_agent::ota::place_file

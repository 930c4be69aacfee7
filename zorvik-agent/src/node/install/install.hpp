#pragma once
// Turning a placed plug-in file into an installed node: the file renamed to
// its artefact's name, its digest checked, the library introspected by a
// child copy of the agent, its domain checked against what was attested and
// expected, the file moved to <dll>/<domain>/<file name> and its row and
// install record written to <root>/data/registry.db.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/trust_gate.hpp"
#include "common/error.hpp"
#include "node/install/registrar.hpp"
#include "node/plugin_loader.hpp"
#include "node/registry/registry.hpp"
#include "trust/signing/artifact_signature.hpp"

namespace zorvik_agent::node::install {

// What the install provenance of the artefact is derived from, each time it
// is needed: the state store (trust as it stands), the block, its digest.
using ProvenanceInputs = NodeVerificationContext;

// True for one path component of [A-Za-z0-9._-] that is not "." or "..".
// Plug-in file names and node domains must be one before a file moves.
bool is_safe_component(std::string_view text);

// Installs the plug-in at `placed`, in this order: file name checked, the
// file renamed to `file_name` beside it, its SHA-256 against
// `expected_sha256`, the provenance derived, the library introspected by
// `agent_executable __node-introspect` (the running program when none), the
// introspected domain against `expected_domain` (when given) and the
// attestation, the node checked as registrable, the file moved to
// <dll_dir>/<domain>/<file_name>, the provenance checked again and the row
// written with its install record. Returns the final path. A failure leaves
// the file where it got to and the registry unchanged; nothing reaches
// <dll_dir> unless the node can be registered.
zorvik::Result<std::filesystem::path> register_placed_node_at_dll_default(
    const std::filesystem::path& root, const std::filesystem::path& placed, std::string_view file_name,
    const std::filesystem::path& dll_dir, std::string_view expected_sha256,
    const std::vector<trust::signing::ArtifactSignature>& signatures, const ProvenanceInputs& provenance,
    std::string_view version, std::string_view source, std::optional<std::string_view> expected_domain,
    const std::optional<std::filesystem::path>& agent_executable = std::nullopt);

// Refuses a reserved native domain, and (as DOMAIN_NOT_ALLOWED) a domain that
// is not exactly the attested one when one was attested: "DLL registers as
// {domain:?} but was attested for {attested:?}".
zorvik::Status check_node_domain(const artifact::InstallProvenance& provenance, std::string_view domain);

// The registry's install record: the lower-cased expected digest and who
// vouched for it.
zorvik_agent::node::registry::InstallRecord install_record(std::string_view expected_sha256,
                                                           const artifact::InstallProvenance& provenance);

// Moves `placed` to `file_name` in the same folder (replacing a file there),
// unless it already has that name. Error: "stage node artifact as {path}".
zorvik::Result<std::filesystem::path> stage_under_real_file_name(const std::filesystem::path& placed,
                                                                 std::string_view file_name);

// Moves `staged` to <dll_dir>/<domain>/<file_name>, creating the folders and
// replacing a file there. `dll_dir` and the domain folder must not be links;
// right before the move they are checked again and the provenance is
// derived anew and checked against the introspected domain.
zorvik::Result<std::filesystem::path> relocate_to_dll_default(const std::filesystem::path& staged,
                                                              const std::filesystem::path& dll_dir,
                                                              std::string_view domain, std::string_view file_name,
                                                              const ProvenanceInputs& provenance,
                                                              const node::Introspection& introspection);

// The refusals of a node that may not be registered: a reserved native
// domain, "node reported empty domain", "node ABI {} unsupported", "node {}
// reported unavailable at load: {health}" and a declared "unregister" op.
zorvik::Status check_registrable(const node::Introspection& introspection);

// check_registrable, then the node's row (synthesised unregister op added,
// an existing row's enabled flag kept) and its install record upserted into
// <root>/data/registry.db.
zorvik::Status register_introspected_with_install(const std::filesystem::path& root,
                                                  const std::filesystem::path& final_path,
                                                  const node::Introspection& introspection,
                                                  const std::vector<trust::signing::ArtifactSignature>& signatures,
                                                  std::string_view version, std::string_view source,
                                                  const zorvik_agent::node::registry::InstallRecord& install);

// The installation a place_file step with register_node hands its plug-in
// to: the deployment id as source, no expected domain.
class NodeInstaller final : public PlacedNodeRegistrar {
 public:
  NodeInstaller() = default;
  // Introspects with `agent_executable` instead of the running program.
  explicit NodeInstaller(std::filesystem::path agent_executable) : agent_executable_(std::move(agent_executable)) {}

  zorvik::Result<std::filesystem::path> register_placed_node_at_dll_default(
      const std::filesystem::path& root, const std::filesystem::path& staged_file, std::string_view file_name,
      const std::filesystem::path& node_dir, std::string_view sha256_hex,
      const std::vector<trust::signing::ArtifactSignature>& signatures, const NodeVerificationContext& verification,
      std::string_view node_version, std::string_view deployment_id) override;

 private:
  std::optional<std::filesystem::path> agent_executable_;
};

}  // namespace zorvik_agent::node::install

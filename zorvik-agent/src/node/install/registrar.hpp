#pragma once
// What a plan's "place_file" step hands a plug-in library to: the node
// installation, which verifies the library again before it records it.

#include <filesystem>
#include <string_view>
#include <vector>

#include "artifact/artifact_block.hpp"
#include "common/error.hpp"
#include "trust/signing/artifact_signature.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::node::install {

// What node registration needs to verify the library again before it
// records it.
struct NodeVerificationContext {
  trust::TrustStore& store;
  const artifact::ArtifactBlock& artifact;
  std::string_view digest;  // 32 bytes
};

// Installs a verified plug-in library under the node folder for its domain
// and records it; gives the installed path. Implemented by the node
// installation (NodeInstaller).
class PlacedNodeRegistrar {
 public:
  virtual ~PlacedNodeRegistrar() = default;
  virtual zorvik::Result<std::filesystem::path> register_placed_node_at_dll_default(
      const std::filesystem::path& root, const std::filesystem::path& staged_file, std::string_view file_name,
      const std::filesystem::path& node_dir, std::string_view sha256_hex,
      const std::vector<trust::signing::ArtifactSignature>& signatures, const NodeVerificationContext& verification,
      std::string_view node_version, std::string_view deployment_id) = 0;
};

}  // namespace zorvik_agent::node::install

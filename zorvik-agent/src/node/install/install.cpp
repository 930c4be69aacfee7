#include "node/install/install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "artifact/file_placer.hpp"
#include "common/file_digest.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "node/describe_child.hpp"
#include "node/unregister_capability.hpp"
#include "platform/process.hpp"
#include "platform/self_process.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::node::install {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::Result;
using zorvik::Status;
using zorvik_core::platform::path_to_string;

namespace {

constexpr const char* kTarget = "zorvik_agent::ota::node_module";

std::string domain_mismatch(std::string_view domain, std::string_view attested) {
  return "DLL registers as " + zorvik::quoted(domain) + " but was attested for " + zorvik::quoted(attested);
}

Status require_safe_file_name(std::string_view file_name) {
  if (is_safe_component(file_name)) return {};
  return zorvik::fail("artifact file_name " + zorvik::quoted(file_name) + " is not a single safe path component");
}

Status require_safe_domain(std::string_view domain) {
  if (is_safe_component(domain)) return {};
  return zorvik::fail("node domain " + zorvik::quoted(domain) + " is not a single safe path component");
}

// Each folder on the way to the node file, when it exists, is a folder and
// not a link, so the file lands under `dll_dir` and nowhere else.
Status require_no_links(const fs::path& dll_dir, std::string_view domain) {
  for (const fs::path& dir : {dll_dir, dll_dir / domain}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return zorvik::fail(Error::from_errno("inspect " + path_to_string(dir), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return zorvik::fail("node folder " + path_to_string(dir) + " is not a directory (links are not followed)");
    }
  }
  return {};
}

// The `status` member of the health when it is text, else "unknown".
std::string health_text(const zorvik::Json& health) {
  return zorvik::json_text_member(health, "status").value_or("unknown");
}

// The platform signature's key, else the first signature's, else none.
std::string signer_of(const std::vector<trust::signing::ArtifactSignature>& signatures) {
  for (const auto& s : signatures) {
    if (s.role == "platform") return s.key_fingerprint;
  }
  return signatures.empty() ? std::string() : signatures.front().key_fingerprint;
}

std::string signatures_json(const std::vector<trust::signing::ArtifactSignature>& signatures) {
  zorvik::JsonWriter w;
  w.begin_array();
  for (const auto& s : signatures) s.write(w);
  w.end_array();
  return w.take();
}

Result<artifact::InstallProvenance> provenance_of(const ProvenanceInputs& in) {
  return artifact::install_provenance(in.store, in.artifact, in.digest);
}

}  // namespace

bool is_safe_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status check_node_domain(const artifact::InstallProvenance& provenance, std::string_view domain) {
  ZV_TRY(zorvik_agent::node::registry::native::require_external(domain));
  if (!provenance.node_domain.empty() && provenance.node_domain != domain) {
    return trust::codesign::fail(trust::codesign::Code::DomainNotAllowed,
                                 domain_mismatch(domain, provenance.node_domain));
  }
  return {};
}

zorvik_agent::node::registry::InstallRecord install_record(std::string_view expected_sha256,
                                                           const artifact::InstallProvenance& provenance) {
  zorvik_agent::node::registry::InstallRecord out;
  out.sha256 = zorvik::ascii_lower(expected_sha256);
  out.publisher = provenance.publisher;
  out.signers = provenance.signers;
  out.trust_list_version_at_install = static_cast<std::int64_t>(provenance.trust_list_version);
  return out;
}

Result<fs::path> stage_under_real_file_name(const fs::path& placed, std::string_view file_name) {
  ZV_TRY(require_safe_file_name(file_name));
  fs::path target = placed.parent_path() / fs::path(file_name);
  if (target == placed) return target;
  auto moved = artifact::FilePlacer::write(placed, target, std::nullopt, std::nullopt, true, std::nullopt);
  if (!moved)
    return std::unexpected(std::move(moved.error()).context("stage node artifact as " + path_to_string(target)));
  return target;
}

Result<fs::path> relocate_to_dll_default(const fs::path& staged, const fs::path& dll_dir, std::string_view domain,
                                         std::string_view file_name, const ProvenanceInputs& provenance,
                                         const node::Introspection& introspection) {
  ZV_TRY(zorvik_agent::node::registry::native::require_external(domain));
  ZV_TRY(require_safe_domain(domain));
  ZV_TRY(require_safe_file_name(file_name));
  ZV_TRY(require_no_links(dll_dir, domain));
  fs::path final_path = dll_dir / fs::path(domain) / fs::path(file_name);
  ZV_TRY(artifact::FilePlacer::write_with_check(staged, final_path, std::nullopt, std::nullopt, true, std::nullopt,
                                                [&]() -> Status {
                                                  ZV_TRY(require_no_links(dll_dir, domain));
                                                  const auto p = ZV_TRY(provenance_of(provenance));
                                                  return check_node_domain(p, introspection.domain);
                                                }));
  return final_path;
}

Status check_registrable(const node::Introspection& introspection) {
  const std::string& domain = introspection.domain;
  ZV_TRY(zorvik_agent::node::registry::native::require_external(domain));
  if (zorvik::trim(domain).empty()) return zorvik::fail("node reported empty domain");
  if (introspection.abi_version != node::kNodeAbiVersion) {
    return zorvik::fail(fmt::format("node ABI {} unsupported", introspection.abi_version));
  }
  if (zorvik::json_text_member(introspection.health, "status") == "unavailable") {
    return zorvik::fail(
        fmt::format("node {} reported unavailable at load: {}", domain, zorvik::compact_json(introspection.health)));
  }
  if (node::declares_reserved_unregister_op(introspection.capabilities)) {
    return zorvik::fail(fmt::format(
        "node {} declares op '{}', which is reserved for zorvik's synthesized unregister capability \u2014 rename the "
        "op in the DLL",
        domain, node::kUnregisterOp));
  }
  return {};
}

Status register_introspected_with_install(const fs::path& root, const fs::path& final_path,
                                          const node::Introspection& introspection,
                                          const std::vector<trust::signing::ArtifactSignature>& signatures,
                                          std::string_view version, std::string_view source,
                                          const zorvik_agent::node::registry::InstallRecord& install) {
  ZV_TRY(check_registrable(introspection));
  zorvik_agent::node::registry::NodeRecord row;
  row.domain = introspection.domain;
  row.version = std::string(version);
  row.abi_version = introspection.abi_version;
  row.path = path_to_string(final_path);
  row.signer = signer_of(signatures);
  row.health = health_text(introspection.health);
  row.source = std::string(source);
  row.enabled = true;
  row.signatures_json = signatures_json(signatures);
  zorvik::log::info(kTarget, "registering node in local registry",
                    {{"domain", row.domain},
                     {"version", row.version},
                     {"abi", std::to_string(row.abi_version)},
                     {"path", row.path},
                     {"clsid", "none"},
                     {"health", row.health}});

  zorvik::Json capabilities = introspection.capabilities;
  node::inject_unregister_capability(capabilities);
  row.capabilities_json = zorvik::compact_json(capabilities);

  auto registry = ZV_TRY(zorvik_agent::node::registry::Registry::open(root / "data/registry.db"));
  ZV_TRY(registry.upsert_preserving_enabled_with_install(row, install));
  zorvik::log::info(kTarget, "node registered in local registry", {{"domain", row.domain}});
  return {};
}

Result<fs::path> register_placed_node_at_dll_default(
    const fs::path& root, const fs::path& placed, std::string_view file_name, const fs::path& dll_dir,
    std::string_view expected_sha256, const std::vector<trust::signing::ArtifactSignature>& signatures,
    const ProvenanceInputs& provenance, std::string_view version, std::string_view source,
    std::optional<std::string_view> expected_domain, const std::optional<fs::path>& agent_executable) {
  // Nothing moves for a name that is not one plain component.
  ZV_TRY(require_safe_file_name(file_name));
  const fs::path staged = ZV_TRY(stage_under_real_file_name(placed, file_name));

  const std::string digest = ZV_TRY(zorvik::sha256_file(staged));
  ZV_TRY(trust::signing::verify_checksum(digest, expected_sha256));

  fs::path executable;
  if (agent_executable) {
    executable = *agent_executable;
  } else {
    executable = ZV_TRY_CTX(zorvik_core::platform::current_executable(), "resolve current_exe for introspection");
  }
  ZV_TRY(provenance_of(provenance));

  const node::Introspection introspection =
      ZV_TRY(node::introspect_in_child(executable, staged, std::string(expected_sha256)));
  const std::string& domain = introspection.domain;
  if (expected_domain && *expected_domain != domain) return zorvik::fail(domain_mismatch(domain, *expected_domain));
  {
    const auto p = ZV_TRY(provenance_of(provenance));
    ZV_TRY(check_node_domain(p, domain));
  }
  // Refused before the file replaces anything under the node folder.
  ZV_TRY(check_registrable(introspection));
  ZV_TRY(require_safe_domain(domain));

  fs::path final_path = ZV_TRY(relocate_to_dll_default(staged, dll_dir, domain, file_name, provenance, introspection));

  const auto p = ZV_TRY(provenance_of(provenance));
  ZV_TRY(check_node_domain(p, domain));
  const auto install = install_record(expected_sha256, p);
  ZV_TRY(register_introspected_with_install(root, final_path, introspection, signatures, version, source, install));
  return final_path;
}

Result<fs::path> NodeInstaller::register_placed_node_at_dll_default(
    const fs::path& root, const fs::path& staged_file, std::string_view file_name, const fs::path& node_dir,
    std::string_view sha256_hex, const std::vector<trust::signing::ArtifactSignature>& signatures,
    const NodeVerificationContext& verification, std::string_view node_version, std::string_view deployment_id) {
  return node::install::register_placed_node_at_dll_default(root, staged_file, file_name, node_dir, sha256_hex,
                                                            signatures, verification, node_version, deployment_id,
                                                            std::nullopt, agent_executable_);
}

}  // namespace zorvik_agent::node::install

#include "node/installed_check.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/file_digest.hpp"
#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "node_abi/records.hpp"
#include "platform/process.hpp"
#include "store/database.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/artifact_signature.hpp"
#include "trust/signing/role_keys.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
namespace code = node_abi::return_code;
using zorvik::Error;
using zorvik::Result;
using zorvik_agent::node::registry::InstallRecord;
using zorvik_core::platform::path_to_string;

ChildOutcome host_failure(const std::string& what, const Error& e) {
  return {code::kHostFailure, what + ": " + e.render()};
}

ChildOutcome integrity(const std::string& what) {
  return {code::kIntegrityChanged, std::string(node_abi::kIntegrityPrefix) + what};
}

ChildOutcome no_provenance(const std::string& domain) {
  return integrity("node " + domain + " has no install provenance");
}

// state.db as a child reads it: read-only, never created or migrated (that
// is the agent's work at its start, and a child may run beside an older or
// newer agent). Null while the file does not exist, which reads as empty.
Result<std::shared_ptr<trust::TrustStore>> open_state(const fs::path& root) {
  const fs::path path = store::default_state_db_path(root);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return nullptr;
  auto database = ZV_TRY(store::Database::open_read_only(path));
  return std::make_shared<trust::TrustStore>(std::move(database));
}

Result<std::vector<trust::signing::ArtifactSignature>> parse_signatures(const std::string& text) {
  auto node = ZV_TRY(zorvik::parse_json_node(text));
  return zorvik::json_list(node, trust::signing::ArtifactSignature::read);
}

// Verifies the file's role-bound signatures over its signing digest and
// gives that digest: the record stored afterwards names exactly the bytes
// whose signatures were checked, even if the file changes meanwhile.
Result<std::string> verify_signatures(const fs::path& path, const trust::signing::TrustSet& trust,
                                      const std::vector<trust::signing::ArtifactSignature>& signatures) {
  auto bytes = ZV_TRY_CTX(zorvik::read_file(path), "read node dll " + path_to_string(path));
  std::string digest = trust::signing::hash_for_signing(bytes);
  ZV_TRY(zorvik::with_context(trust::signing::verify_role_bound_signatures(trust, digest, signatures, "object_sha256"),
                              "verify node dll " + path_to_string(path)));
  return digest;
}

// Gives a plug-in installed before install records existed its one install
// record, after checking its signatures against the OTA trust set. Either
// the stored record or the refusal.
std::variant<InstallRecord, ChildOutcome> migrate_legacy(const fs::path& root,
                                                         zorvik_agent::node::registry::Registry& registry,
                                                         const zorvik_agent::node::registry::NodeRecord& record) {
  auto signatures = parse_signatures(record.signatures_json);
  if (!signatures)
    return ChildOutcome{code::kHostFailure, "parse node signatures_json: " + signatures.error().message()};

  auto trust = [&]() -> Result<trust::signing::TrustSet> {
    auto state = ZV_TRY(open_state(root));
    if (!state) return trust::signing::TrustSet{};
    return state->load_trust_set();
  }();
  if (!trust) return host_failure("load trust set", trust.error());

  const fs::path path(record.path);
  auto digest = verify_signatures(path, *trust, *signatures);
  if (!digest) return integrity(digest.error().render());

  InstallRecord offered;
  offered.sha256 = zorvik::hex_lower(*digest);
  for (const auto& s : *signatures) offered.signers.push_back(zorvik::ascii_lower(s.key_fingerprint));
  offered.trust_list_version_at_install = 0;
  auto stored = registry.migrate_legacy_install_record(record.domain, offered);
  if (!stored) return host_failure("write install record", stored.error());
  if (!*stored) return no_provenance(record.domain);
  return std::move(**stored);
}

}  // namespace

std::optional<ChildOutcome> check_installed_node(const fs::path& root, zorvik_agent::node::registry::Registry& registry,
                                                 const zorvik_agent::node::registry::NodeRecord& record,
                                                 const Result<PluginImage>& image) {
  if (record.source == zorvik_agent::node::registry::native::kBuiltinSource) return std::nullopt;
  const std::string& domain = record.domain;

  auto found = registry.install_record(domain);
  if (!found) return host_failure("read install record", found.error());
  std::optional<InstallRecord> install = std::move(*found);
  if (!install) {
    auto allowed = registry.legacy_migration_allowed(domain);
    if (!allowed) return host_failure("check legacy migration eligibility", allowed.error());
    if (*allowed) {
      auto migrated = migrate_legacy(root, registry, record);
      if (auto* refusal = std::get_if<ChildOutcome>(&migrated)) return std::move(*refusal);
      install = std::move(std::get<InstallRecord>(migrated));
    } else {
      // Another child may have just migrated it.
      auto again = registry.install_record(domain);
      if (!again) return host_failure("read install record", again.error());
      if (!*again) return no_provenance(domain);
      install = std::move(*again);
    }
  }

  const fs::path path(record.path);
  const std::string shown = path_to_string(path);
  if (!image) return integrity("cannot hash " + shown + ": " + image.error().render());
  const std::string& hex = image->sha256_hex();
  if (hex != install->sha256) return integrity(shown + " hashes to " + hex + ", installed as " + install->sha256);

  auto revocations = [&]() -> Result<std::vector<trust::codesign::wire::Revocation>> {
    auto state = ZV_TRY(open_state(root));
    if (!state) return std::vector<trust::codesign::wire::Revocation>();
    return state->codesign_revocations();
  }();
  if (!revocations) return host_failure("load revocations", revocations.error());
  auto verdict = trust::codesign::chain::revoked_for_install(install->sha256, install->signers,
                                                             install->trust_list_version_at_install, *revocations);
  if (verdict)
    return ChildOutcome{code::kRevoked, std::string(trust::codesign::as_str(*verdict)) + ": node " + domain + " (" +
                                            install->sha256 + ") is revoked for this install"};
  return std::nullopt;
}

}  // namespace zorvik_agent::node

#include "ota/manifest/parse.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "ota/manifest/signature.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::ota::manifest {
namespace {

constexpr std::int32_t kMaxManifestVersion = 1;

// The step of the first place_file block, in component and step order, that
// still carries the removed `dest_path`.
const Step* first_step_with_dest_path(const Manifest& m) {
  for (const auto& component : m.components) {
    for (const auto& step : component.steps) {
      if (step.place_file && step.place_file->dest_path) return &step;
    }
  }
  return nullptr;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

class VerifyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ota-manifest"; }
  std::string message(int value) const override {
    switch (static_cast<VerifyCode>(value)) {
      case VerifyCode::Codesign:
        return "code-signing verdict";
      case VerifyCode::Malformed:
        return "malformed manifest";
      case VerifyCode::UnsupportedVersion:
        return "unsupported manifest version";
      case VerifyCode::RemovedDestPath:
        return "removed place_file dest_path";
      case VerifyCode::SignatureRequired:
        return "manifest signature required";
      case VerifyCode::SignatureInvalid:
        return "manifest signature invalid";
      case VerifyCode::RepeatedMember:
        return "manifest member repeated";
    }
    return "unknown manifest refusal";
  }
};

const std::error_category& verify_category() {
  static const VerifyCategory category;
  return category;
}

// `error` with `code`, unless it already carries one (a verdict stays).
zorvik::Error coded(zorvik::Error error, VerifyCode code) {
  if (!error.code()) error.with_code(std::error_code(static_cast<int>(code), verify_category()));
  return error;
}

std::unexpected<zorvik::Error> refuse(zorvik::Error error, VerifyCode code) {
  return std::unexpected(coded(std::move(error), code));
}

// The organisation-key method: the platform key's signature over the SHA-256
// of the canonical wire form (the document without its top-level signature,
// every member kept, repeated names read as their last value).
zorvik::Status verify_org_key_signature(const zorvik::Result<zorvik::JsonNode>& tree,
                                        const trust::signing::TrustSet& trust) {
  if (!tree) return refuse(tree.error().context("parse manifest wire"), VerifyCode::Malformed);
  // Written back, the generic value is the canonical wire form; of a
  // repeated name it keeps the later member.
  zorvik::Json wire = zorvik::json_value_of(*tree);
  std::optional<std::string> signature;
  if (wire.is_object()) {
    if (auto it = wire.find("signature"); it != wire.end()) {
      if (it->is_string()) signature = it->get<std::string>();
      wire.erase(it);
    }
  }
  if (!signature || zorvik::trim(*signature).empty()) {
    return refuse(zorvik::Error("manifest signature is required"), VerifyCode::SignatureRequired);
  }
  const std::string canonical = zorvik::compact_json(wire);

  const std::string digest = trust::signing::hash_for_signing(canonical);
  if (auto ok = trust.verify_digest_for_role("platform", digest, *signature); !ok) {
    return refuse(std::move(ok).error().context("manifest signature verification failed"),
                  VerifyCode::SignatureInvalid);
  }
  return {};
}

zorvik::Result<Manifest> read_manifest(const zorvik::Result<zorvik::JsonNode>& tree) {
  if (!tree) return refuse(tree.error().context("parse manifest JSON"), VerifyCode::Malformed);
  auto read = Manifest::read(*tree);
  if (!read) return refuse(std::move(read).error().context("parse manifest JSON"), VerifyCode::Malformed);
  Manifest m = std::move(*read);
  if (m.manifest_version > kMaxManifestVersion) {
    return refuse(zorvik::Error(fmt::format("unsupported_manifest_version: manifest carries manifest_version {} but "
                                            "this agent supports up to {}",
                                            m.manifest_version, kMaxManifestVersion)),
                  VerifyCode::UnsupportedVersion);
  }
  if (const Step* step = first_step_with_dest_path(m)) {
    return refuse(zorvik::Error(fmt::format("unsupported_place_file_dest_path: step {} carries the removed place_file "
                                            "`dest_path` key; re-author the plan with `dest_dir` — a DIRECTORY, the "
                                            "file name comes from artifact.file_name",
                                            step->step_id)),
                  VerifyCode::RemovedDestPath);
  }
  return m;
}

// Whether an object of the document, at any depth, names a member twice.
bool has_repeated_members(const zorvik::Result<zorvik::JsonNode>& tree) {
  if (!tree) return false;
  std::vector<const zorvik::JsonNode*> pending{&*tree};
  while (!pending.empty()) {
    const zorvik::JsonNode* node = pending.back();
    pending.pop_back();
    std::set<std::string_view> names;
    for (const auto& m : node->members) {
      if (!names.insert(m.name).second) return true;
      pending.push_back(&m.value);
    }
    for (const auto& item : node->items) pending.push_back(&item);
  }
  return false;
}

zorvik::Result<Manifest> verify_tree(const zorvik::Result<zorvik::JsonNode>& tree,
                                     const trust::signing::TrustSet& trust) {
  if (trust.codesign) {
    // The verdict travels unchanged so that callers can read its code.
    ZV_TRY(verify_manifest(tree, *trust.codesign, unix_now()));
    return read_manifest(tree);
  }
  auto read = [&]() -> zorvik::Result<Manifest> {
    ZV_TRY(verify_org_key_signature(tree, trust));
    return read_manifest(tree);
  }();
  // A document naming a member twice is malformed, whichever check caught
  // it first: readers would disagree on which value counts.
  if (!read && has_repeated_members(tree))
    return std::unexpected(
        std::move(read.error())
            .with_code(std::error_code(static_cast<int>(VerifyCode::RepeatedMember), verify_category())));
  return read;
}

}  // namespace

std::optional<VerifyCode> verify_code_of(const zorvik::Error& error) {
  const auto code = error.code();
  if (!code) return std::nullopt;
  if (code.category() == trust::codesign::codesign_category()) return VerifyCode::Codesign;
  if (code.category() == verify_category()) return static_cast<VerifyCode>(code.value());
  return std::nullopt;
}

ManifestDocument ManifestDocument::parse(std::string bytes) {
  auto tree = zorvik::parse_json_node(bytes);
  return ManifestDocument{std::move(bytes), std::move(tree)};
}

zorvik::Result<Manifest> parse_manifest(std::string_view bytes) {
  return read_manifest(zorvik::parse_json_node(bytes));
}

zorvik::Result<Manifest> verify(const ManifestDocument& document, const trust::signing::TrustSet& trust) {
  return verify_tree(document.tree, trust);
}

zorvik::Result<Manifest> parse_and_verify(std::string_view bytes, const trust::signing::TrustSet& trust) {
  return verify_tree(zorvik::parse_json_node(bytes), trust);
}

zorvik::Result<std::string> manifest_hash(const Manifest& manifest) {
  zorvik::JsonWriter out;
  manifest.write(out);
  return trust::codesign::crypto::sha256(out.text());
}

}  // namespace zorvik_agent::ota::manifest

#include "trust/codesign/error.hpp"

#include <array>

#include <fmt/format.h>

#include "common/text.hpp"

namespace zorvik_agent::trust::codesign {

namespace {

struct Names {
  std::string_view text;
  std::string_view debug;
};

constexpr std::array<Names, kCodeCount> kNames{{
    {"NOT_SIGNED", "NotSigned"},
    {"VANTREL_SIGNATURE_MISSING", "VantrelSignatureMissing"},
    {"SIGNATURE_INVALID", "SignatureInvalid"},
    {"UNTRUSTED_SIGNER", "UntrustedSigner"},
    {"SIGNER_NOT_IN_TRUST_LIST", "SignerNotInTrustList"},
    {"SIGNER_EXPIRED", "SignerExpired"},
    {"TRUST_LIST_EXPIRED", "TrustListExpired"},
    {"SIGNER_REVOKED", "SignerRevoked"},
    {"ARTIFACT_REVOKED", "ArtifactRevoked"},
    {"DOMAIN_NOT_ALLOWED", "DomainNotAllowed"},
    {"INTEGRITY_CHANGED", "IntegrityChanged"},
    {"TRUST_LIST_STALE", "TrustListStale"},
    {"TRUST_LIST_REJECTED", "TrustListRejected"},
    {"ROLE_SIGNATURE_MISSING", "RoleSignatureMissing"},
    {"MALFORMED", "Malformed"},
    {"VERSION_NOT_NEWER", "VersionNotNewer"},
    {"VERSION_CONFLICT", "VersionConflict"},
}};

// The error_code value packs both verdicts: bits 0-7 the code plus one (so a
// carried verdict is never the "no error" value 0), bits 8-15 the inner code
// plus one, or 0 without an inner verdict.
int pack(Code code, std::optional<Code> inner) {
  int v = static_cast<int>(code) + 1;
  if (inner) v |= (static_cast<int>(*inner) + 1) << 8;
  return v;
}

std::optional<Code> unpack(int bits) {
  if (bits <= 0 || bits > static_cast<int>(kCodeCount)) return std::nullopt;
  return static_cast<Code>(bits - 1);
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "codesign"; }
  std::string message(int value) const override {
    auto code = unpack(value & 0xff);
    if (!code) return "unknown code-signing verdict";
    std::string out(as_str(*code));
    if (auto inner = unpack((value >> 8) & 0xff)) {
      out += ": ";
      out += as_str(*inner);
    }
    return out;
  }
};

}  // namespace

std::string_view as_str(Code code) {
  return kNames.at(static_cast<std::size_t>(code)).text;
}
std::string_view debug_name(Code code) {
  return kNames.at(static_cast<std::size_t>(code)).debug;
}

const std::error_category& codesign_category() {
  static const Category category;
  return category;
}

std::string CodesignError::to_string() const {
  std::string out(as_str(code));
  out += ": ";
  if (inner) {
    out += as_str(*inner);
    out += ": ";
  }
  out += detail;
  return out;
}

std::string CodesignError::debug() const {
  return fmt::format("CodesignError {{ code: {}, inner: {}, detail: {} }}", debug_name(code),
                     inner ? fmt::format("Some({})", debug_name(*inner)) : std::string("None"), zorvik::quoted(detail));
}

zorvik::Error CodesignError::to_error() const& {
  return zorvik::Error(to_string(), std::error_code(pack(code, inner), codesign_category()));
}

zorvik::Error CodesignError::to_error() && {
  return std::as_const(*this).to_error();
}

zorvik::Error CodesignError::over(const zorvik::Error& cause) const {
  zorvik::Error e = to_error();
  e.caused_by(cause.message());
  for (const auto& c : cause.causes()) e.caused_by(c);
  return e;
}

std::optional<Code> code_of(const zorvik::Error& error) {
  auto ec = error.code();
  if (ec.category() != codesign_category()) return std::nullopt;
  return unpack(ec.value() & 0xff);
}

std::optional<Code> inner_code_of(const zorvik::Error& error) {
  auto ec = error.code();
  if (ec.category() != codesign_category()) return std::nullopt;
  return unpack((ec.value() >> 8) & 0xff);
}

std::optional<CodesignError> codesign_error_of(const zorvik::Error& error) {
  auto code = code_of(error);
  if (!code) return std::nullopt;
  CodesignError out{*code, inner_code_of(error), {}};
  std::string prefix(as_str(*code));
  prefix += ": ";
  if (out.inner) {
    prefix += as_str(*out.inner);
    prefix += ": ";
  }
  auto strip = [&](const std::string& text) -> std::optional<std::string> {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
    return std::nullopt;
  };
  if (auto d = strip(error.message())) {
    out.detail = std::move(*d);
    return out;
  }
  for (const auto& cause : error.causes()) {
    if (auto d = strip(cause)) {
      out.detail = std::move(*d);
      return out;
    }
  }
  out.detail = error.render();
  return out;
}

CodesignError as_trust_list_rejection(const zorvik::Error& failure) {
  auto e = codesign_error_of(failure);
  if (!e) return {Code::TrustListRejected, Code::Malformed, failure.render()};
  if (e->code == Code::TrustListRejected) return {Code::TrustListRejected, e->inner, std::move(e->detail)};
  return {Code::TrustListRejected, e->code, std::move(e->detail)};
}

std::optional<Code> code_in_step_error(std::string_view text) {
  constexpr std::string_view kPrefix = "step execution error: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  std::optional<Code> best;
  std::size_t best_at = std::string_view::npos;
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    std::string pattern(kNames[i].text);
    pattern += ": ";
    auto at = rest.find(pattern);
    if (at < best_at) {  // strict: on a tie the earlier code stays
      best_at = at;
      best = static_cast<Code>(i);
    }
  }
  return best;
}

}  // namespace zorvik_agent::trust::codesign

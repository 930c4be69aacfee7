#pragma once
// The verdicts of code-signing checks. A verdict travels inside the ordinary
// zorvik::Error as its typed code (with the inner verdict, when there is one),
// so it survives every context() added on the way up and code_of() finds it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"

namespace zorvik_agent::trust::codesign {

// The order is part of the contract: code_in_step_error breaks ties by it.
enum class Code : std::uint8_t {
  NotSigned,
  VantrelSignatureMissing,
  SignatureInvalid,
  UntrustedSigner,
  SignerNotInTrustList,
  SignerExpired,
  TrustListExpired,
  SignerRevoked,
  ArtifactRevoked,
  DomainNotAllowed,
  IntegrityChanged,
  TrustListStale,
  TrustListRejected,
  RoleSignatureMissing,
  Malformed,
  VersionNotNewer,
  VersionConflict,
};

inline constexpr std::size_t kCodeCount = 17;

// "SIGNATURE_INVALID", ...
std::string_view as_str(Code code);
// "SignatureInvalid", ...
std::string_view debug_name(Code code);

struct CodesignError {
  Code code;
  std::optional<Code> inner;
  std::string detail;

  // "CODE: detail" or "CODE: INNER: detail".
  std::string to_string() const;
  // CodesignError { code: SignatureInvalid, inner: None, detail: "..." }
  std::string debug() const;

  // The error value that carries this verdict through error chains.
  zorvik::Error to_error() const&;
  zorvik::Error to_error() &&;
  // The same, with `cause` (its message and causes) kept below the detail.
  zorvik::Error over(const zorvik::Error& cause) const;
  operator zorvik::Error() const& { return to_error(); }
  operator zorvik::Error() && { return std::move(*this).to_error(); }
};

// A failed result carrying a verdict.
inline std::unexpected<zorvik::Error> fail(Code code, std::string detail) {
  return std::unexpected(CodesignError{code, std::nullopt, std::move(detail)}.to_error());
}
inline std::unexpected<zorvik::Error> fail(CodesignError e) {
  return std::unexpected(std::move(e).to_error());
}

// The verdict of the outermost code-signing error in the chain (never its
// inner verdict), or none when the error carries no verdict.
std::optional<Code> code_of(const zorvik::Error& error);
// The inner verdict the error carries, if any.
std::optional<Code> inner_code_of(const zorvik::Error& error);

// The verdict an error carries, with its detail, or none. The detail is read
// back from the error's text (the message, or the first cause, when context
// was added above the verdict).
std::optional<CodesignError> codesign_error_of(const zorvik::Error& error);

// A failure as a TRUST_LIST_REJECTED verdict: the failure's own verdict
// becomes the inner one (a failure already rejected keeps its inner verdict,
// so rejections never nest), its detail is kept. An error that carries no
// verdict is taken as MALFORMED with its rendered text as detail.
CodesignError as_trust_list_rejection(const zorvik::Error& failure);

// The verdict named in the text of a failed plan step: the text must begin
// with "step execution error: "; the earliest "CODE: " in the rest wins, ties
// going to the earlier code.
std::optional<Code> code_in_step_error(std::string_view text);

const std::error_category& codesign_category();

}  // namespace zorvik_agent::trust::codesign

#include "trust/codesign/error.hpp"

#include <gtest/gtest.h>

namespace zorvik_agent::trust::codesign {
namespace {

TEST(CodesignError, SeventeenVerdictsInOrder) {
  EXPECT_EQ(as_str(Code::NotSigned), "NOT_SIGNED");
  EXPECT_EQ(as_str(Code::VantrelSignatureMissing), "VANTREL_SIGNATURE_MISSING");
  EXPECT_EQ(as_str(Code::VersionNotNewer), "VERSION_NOT_NEWER");
  EXPECT_EQ(static_cast<int>(Code::VersionNotNewer), 15);
  EXPECT_EQ(as_str(Code::VersionConflict), "VERSION_CONFLICT");
  EXPECT_EQ(static_cast<std::size_t>(Code::VersionConflict) + 1, kCodeCount);
  EXPECT_EQ(debug_name(Code::SignerNotInTrustList), "SignerNotInTrustList");
}

TEST(CodesignError, DisplayAndDebugForms) {
  CodesignError plain{Code::UntrustedSigner, std::nullopt, "signer chain is empty"};
  EXPECT_EQ(plain.to_string(), "UNTRUSTED_SIGNER: signer chain is empty");
  EXPECT_EQ(plain.debug(), R"(CodesignError { code: UntrustedSigner, inner: None, detail: "signer chain is empty" })");

  CodesignError wrapped{Code::TrustListRejected, Code::Malformed, "trust_list_version must be >= 1"};
  EXPECT_EQ(wrapped.to_string(), "TRUST_LIST_REJECTED: MALFORMED: trust_list_version must be >= 1");
  EXPECT_EQ(
      wrapped.debug(),
      R"(CodesignError { code: TrustListRejected, inner: Some(Malformed), detail: "trust_list_version must be >= 1" })");
  EXPECT_EQ((CodesignError{Code::Malformed, std::nullopt, "a \"q\"\n"}.debug()),
            R"(CodesignError { code: Malformed, inner: None, detail: "a \"q\"\n" })");
}

TEST(CodesignError, CodeOfFindsTheOuterVerdictUnderAnyContext) {
  zorvik::Error e = CodesignError{Code::TrustListRejected, Code::Malformed, "trust_list_version must be >= 1"};
  e = std::move(e).context("apply trust bundle").context("enrolment");
  EXPECT_EQ(code_of(e), Code::TrustListRejected);
  EXPECT_EQ(inner_code_of(e), Code::Malformed);
  EXPECT_EQ(e.render(),
            "enrolment: apply trust bundle: TRUST_LIST_REJECTED: MALFORMED: trust_list_version must be >= 1");

  // A verdict raised over an earlier one is the chain's outer verdict.
  zorvik::Error revoked = CodesignError{Code::SignerRevoked, Code::Malformed, "x"}.over(
      CodesignError{Code::SignatureInvalid, std::nullopt, "signature does not verify"});
  EXPECT_EQ(code_of(std::move(revoked).context("ctx")), Code::SignerRevoked);

  EXPECT_EQ(code_of(zorvik::Error("plain")), std::nullopt);
  EXPECT_EQ(code_of(zorvik::Error::from_errno("open", ENOENT)), std::nullopt);

  auto failed = []() -> zorvik::Status { return fail(Code::Malformed, "bad"); }();
  ASSERT_FALSE(failed);
  EXPECT_EQ(code_of(failed.error()), Code::Malformed);
  EXPECT_EQ(inner_code_of(failed.error()), std::nullopt);
}

TEST(CodesignError, CodeInStepError) {
  struct Case {
    std::string_view text;
    std::optional<Code> want;
  };
  const Case cases[] = {
      {"step execution error: UNTRUSTED_SIGNER: signer chain is empty", Code::UntrustedSigner},
      {"step execution error: verify: SIGNER_REVOKED: a SIGNATURE_INVALID: b", Code::SignerRevoked},
      {"step execution error: SIGNATURE_INVALID: x SIGNER_REVOKED: y", Code::SignatureInvalid},
      {"step execution error: fetch artefact: INTEGRITY_CHANGED: file changed", Code::IntegrityChanged},
      {"step execution error: TRUST_LIST_STALE: a; SIGNATURE_INVALID: b", Code::TrustListStale},
      // The code's text must be followed by ": ".
      {"step execution error: SIGNATURE_INVALID without colon", std::nullopt},
      {"step execution error: ", std::nullopt},
      {"Step execution error: SIGNATURE_INVALID: x", std::nullopt},
      {"UNTRUSTED_SIGNER: signer chain is empty", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(code_in_step_error(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zorvik_agent::trust::codesign

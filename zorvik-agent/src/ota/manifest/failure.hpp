#pragma once
// What a step's failure policy makes of a failed attempt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ota/manifest/manifest.hpp"

namespace zorvik_agent::ota::manifest {

struct FailureDecision {
  enum class Action : std::uint8_t {
    Retry,      // run the attempt again after delay_secs
    Success,    // the attempt counts as a success
    Continue,   // the step failed; the component goes on with its next step
    Abort,      // the step failed; the component ends as failed, dependents skipped
    Rollback,   // the step failed; the component is unwound, dependents skipped
    Remediate,  // the policy is exhausted; run the step named by remediation_step
  };
  Action action = Action::Abort;
  std::int64_t delay_secs = 0;   // Retry only
  std::string remediation_step;  // Remediate only
  bool operator==(const FailureDecision&) const = default;
};

// The policy used for a step that carries none: no retries, no rules, abort.
FailurePolicy default_failure_policy();

// The delay before retrying after failed attempt `attempt` (counted from 1):
// the base delay (negative counts as 0) doubled per earlier attempt up to
// eight times ("exponential"), multiplied by the attempt ("linear"), or as it
// is (anything else); at most 300 seconds.
std::int64_t retry_delay_secs(const RetryPolicy& retry, std::int32_t attempt);

// Resolves failed attempt `attempt` of `step` with exit code `exit_code` and,
// when known, its failure class ("timeout", "stalled", "invalid_plan", ...).
FailureDecision resolve_failure(const Step& step, std::int32_t attempt, std::int32_t exit_code,
                                std::optional<std::string_view> failure_class);

}  // namespace zorvik_agent::ota::manifest

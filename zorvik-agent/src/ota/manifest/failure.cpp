#include "ota/manifest/failure.hpp"

#include <algorithm>

namespace zorvik_agent::ota::manifest {
namespace {

using Action = FailureDecision::Action;

constexpr std::int64_t kMaxDelaySecs = 300;

FailureDecision decide(Action action, std::int64_t delay_secs = 0, std::string remediation_step = {}) {
  return FailureDecision{action, delay_secs, std::move(remediation_step)};
}

bool applies(const FailurePolicyRule& rule, std::int32_t exit_code, std::optional<std::string_view> failure_class) {
  if (!rule.when_exit_code && !rule.when_class) return true;  // catch-all
  if (rule.when_exit_code && *rule.when_exit_code == exit_code) return true;
  return rule.when_class && failure_class && *rule.when_class == *failure_class;
}

}  // namespace

FailurePolicy default_failure_policy() {
  return FailurePolicy{RetryPolicy{0, 0, "fixed"}, {}, "abort"};
}

std::int64_t retry_delay_secs(const RetryPolicy& retry, std::int32_t attempt) {
  std::int64_t d = std::max<std::int64_t>(retry.delay_secs, 0);
  if (retry.backoff == "exponential") {
    // At most 2^31 * 2^8: no overflow in 64 bits.
    d <<= std::clamp<std::int64_t>(std::int64_t{attempt} - 1, 0, 8);
  } else if (retry.backoff == "linear") {
    d *= std::max<std::int64_t>(attempt, 1);
  }
  return std::min(d, kMaxDelaySecs);
}

FailureDecision resolve_failure(const Step& step, std::int32_t attempt, std::int32_t exit_code,
                                std::optional<std::string_view> failure_class) {
  const FailurePolicy policy = step.failure_policy.value_or(default_failure_policy());
  for (const auto& rule : policy.rules) {
    if (!applies(rule, exit_code, failure_class)) continue;
    if (rule.disposition == "retry") break;
    if (rule.disposition == "success") return decide(Action::Success);
    if (rule.disposition == "abort") return decide(Action::Abort);
    if (rule.disposition == "rollback") return decide(Action::Rollback);
    return decide(Action::Continue);  // "continue" and any other text
  }
  if (attempt > policy.retry.max) {
    if (auto target = step.remediation_target()) return decide(Action::Remediate, 0, std::move(*target));
    if (policy.on_exhausted == "abort") return decide(Action::Abort);
    if (policy.on_exhausted == "continue") return decide(Action::Continue);
    return decide(Action::Rollback);
  }
  return decide(Action::Retry, retry_delay_secs(policy.retry, attempt));
}

}  // namespace zorvik_agent::ota::manifest

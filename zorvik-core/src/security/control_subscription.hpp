#pragma once
// What every control-topic handler does before its service sees a message:
// its own copy of the security policy, fixed when the subscription is made;
// the JSON body of a message that passes it; and a detached thread for the
// work, so the transport's dispatcher is never held up.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "security/security_policy.hpp"

namespace zorvik_core::security {

// The handler's own policy.
std::shared_ptr<const SecurityPolicy> own_policy(const SecurityPolicy& security);

// The JSON body of a control message; a rejected one, or one whose text is
// not JSON, is dropped with "<name> dropped: ..." logged under `log_target`.
std::optional<zorvik::Json> control_json_body(const SecurityPolicy& policy, std::string_view payload,
                                              std::string_view name, std::string_view log_target);

// Runs `work` on a new detached thread. A thread that cannot be started ends
// the handler call: the message is dropped (logged under `log_target`) and
// the dispatcher carries on.
void spawn_detached(std::string_view log_target, std::function<void()> work);

}  // namespace zorvik_core::security

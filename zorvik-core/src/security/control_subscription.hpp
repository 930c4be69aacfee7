#pragma once
// What every control-topic handler does before its service sees a message:
// its own copy of the security policy, fixed when the subscription is made;
// the JSON body of a message that passes it; and a thread of its own for the
// work, so the transport's dispatcher is never held up, which a stop can
// still join.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "security/security_policy.hpp"

namespace zorvik_core::security {

// The handler's own policy.
std::shared_ptr<const SecurityPolicy> own_policy(const SecurityPolicy& security);

// A handler for a control topic's messages (topic, payload), with its own
// copy of `security`: the JSON body of each message that passes the policy
// goes to `on_body` on the caller's (the transport's) thread; a rejected one,
// or one whose text is not JSON, is dropped with "<name> dropped: ..."
// logged under `log_target`.
std::function<void(std::string_view, std::string_view)> json_control_handler(
    const SecurityPolicy& security, std::string name, std::string log_target,
    std::function<void(zorvik::Json body)> on_body);

// Runs `work` on a thread of its own (`zorvik::spawn_work_thread`). A
// thread that cannot be started ends the handler call: the message is dropped (logged under `log_target`) and the
// dispatcher carries on.
void spawn_detached(std::string_view log_target, std::function<void()> work);

}  // namespace zorvik_core::security

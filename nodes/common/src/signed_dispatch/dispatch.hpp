#pragma once
// The signed dispatch of the plug-ins that act on this computer: a plug-in
// declares its operations (name, arguments, policy gate, ownership rule,
// handler) and this code runs every request through the same checks in the
// same order:
//
//   1. a known operation; 2. not the administrator; 3. the request's size;
//   4. one JSON object; 5. `_zorvik` (host context) and `_lumbra` (envelope)
//   taken out; 6. no argument the operation does not take, then the plug-in's
//   argument rules; 7. the plug-in's policy; an unsigned operation answers
//   now; 8. the operation's policy gate; 9. the signed authorization, with the
//   plug-in's rule for `purpose`; 10. the operation's ownership rule;
//   11. the handler's own checks; 12. the execution journal's claim, the
//   operation, the journal's completion.
//
// The texts of every refusal are the plug-in's own: they are what its
// callers see.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"
#include "signed_dispatch/journal.hpp"

namespace signed_dispatch {

// Where and when one request runs.
struct Env {
  fs::path root{};  // the install root
  fs::path home{};  // the user's home folder
  std::uint64_t now = 0;
  std::string_view key_text{};  // the verification key text
};

// What the handler of one admitted request is given.
template <class Policy>
struct Call {
  std::string_view op{};
  const zorvik::Json& arguments;  // without `_zorvik` and `_lumbra`
  const Policy& policy;
  // The verified authorization; empty for an unsigned operation.
  const execution_auth::Authorization& auth;
  const Env& env;
};

// The operation itself, run inside the journal for a journaled operation.
using Run = std::function<Reply<zorvik::Json>()>;

template <class Policy>
struct Operation {
  std::string_view name{};
  // The argument names it takes.
  std::span<const std::string_view> arguments{};
  bool idempotent = false;
  // An unsigned operation is answered right after the policy is read: no
  // authorization, no journal.
  bool is_signed = true;
  // A signed operation that is not journaled may be repeated freely.
  bool journaled = true;
  // A refusal when the policy does not allow the operation now.
  Reply<void> (*gate)(const Policy& policy) = nullptr;
  // Whether the request must carry a signed client-family session (none:
  // never).
  bool (*owned)(const zorvik::Json& arguments) = nullptr;
  // Its checks that come after the authorization (a refusal here leaves no
  // journal record), then the operation to run.
  Reply<Run> (*handler)(const Call<Policy>& call) = nullptr;
};

// For an operation whose every request must carry a client-family session.
inline bool always_owned(const zorvik::Json&) {
  return true;
}

// The one answer of the plug-ins that do not name the argument.
inline Refusal unsupported_argument(std::string_view, std::string_view) {
  return {2, "Unsupported argument."};
}

template <class Policy>
struct Plugin {
  std::string_view domain{};
  std::span<const Operation<Policy>> operations{};
  std::size_t max_request_bytes = 65536;
  std::string_view unknown_operation{};  // code 1
  std::string_view administrator{};      // code 4
  // Code 2: `name` is an argument `op` does not take.
  Refusal (*unknown_argument)(std::string_view op, std::string_view name) = nullptr;
  // The plug-in's argument rules, after the names were checked.
  Reply<void> (*check_arguments)(std::string_view op, const zorvik::Json& arguments) = nullptr;
  Reply<Policy> (*policy)(const fs::path& root) = nullptr;
  // Empty: a statement with a `purpose` fails the authorization's match.
  // Otherwise the refusal of such a statement, after the match.
  std::string_view purpose_refusal{};
  std::string_view ownership_refusal{};  // code 4
  // The journal folder, made when missing.
  Reply<fs::path> (*journal_folder)(const fs::path& root) = nullptr;
  JournalFormat journal{};
};

// Steps 3 to 5: the request text taken apart.
struct Parsed {
  zorvik::Json arguments;
  zorvik::Json host_context;  // null when absent
  zorvik::Json envelope;      // null when absent
};
Reply<Parsed> parse(std::string_view request, std::size_t max_bytes);

// Step 9: `execution_auth::verify` with the plug-in's domain and purpose rule.
Reply<execution_auth::Authorization> authorize(const Parsed& parsed, std::string_view op, std::string_view binding_id,
                                               std::string_view domain, std::string_view purpose_refusal,
                                               const Env& env);

// Step 10: the client-family session when the operation needs one.
Reply<void> check_owner(const execution_auth::Authorization& auth, bool owned, std::string_view refusal);

// Whether the effective user is the administrator.
bool administrator();

template <class Policy>
const Operation<Policy>* find(const Plugin<Policy>& plugin, std::string_view op) {
  for (const auto& entry : plugin.operations)
    if (entry.name == op) return &entry;
  return nullptr;
}

// The operation names, and those of the idempotent ones, in table order.
template <class Policy>
std::vector<std::string_view> names(const Plugin<Policy>& plugin, bool idempotent_only = false) {
  std::vector<std::string_view> out;
  for (const auto& entry : plugin.operations)
    if (!idempotent_only || entry.idempotent) out.push_back(entry.name);
  return out;
}

template <class Policy>
Reply<zorvik::Json> dispatch(const Plugin<Policy>& plugin, const Env& env, std::string_view op,
                             std::string_view request) {
  const Operation<Policy>* entry = find(plugin, op);
  if (!entry) return refuse(1, plugin.unknown_operation);
  if (administrator()) return refuse(4, plugin.administrator);
  auto parsed = parse(request, plugin.max_request_bytes);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const zorvik::Json& arguments = parsed->arguments;
  for (const auto& [name, _] : arguments.items())
    if (std::ranges::find(entry->arguments, name) == entry->arguments.end())
      return std::unexpected(plugin.unknown_argument(op, name));
  if (auto checked = plugin.check_arguments(op, arguments); !checked)
    return std::unexpected(std::move(checked).error());

  auto policy = plugin.policy(env.root);
  if (!policy) return std::unexpected(std::move(policy).error());
  if (!entry->is_signed) {
    static const execution_auth::Authorization kUnsigned;
    const Call<Policy> call{op, arguments, *policy, kUnsigned, env};
    auto run = entry->handler(call);
    if (!run) return std::unexpected(std::move(run).error());
    return (*run)();
  }
  if (entry->gate)
    if (auto open = entry->gate(*policy); !open) return std::unexpected(std::move(open).error());

  auto auth = authorize(*parsed, op, policy->binding_id, plugin.domain, plugin.purpose_refusal, env);
  if (!auth) return std::unexpected(std::move(auth).error());
  if (auto owner = check_owner(*auth, entry->owned && entry->owned(arguments), plugin.ownership_refusal); !owner)
    return std::unexpected(std::move(owner).error());

  // The call outlives the run it hands back, which may refer to it.
  const Call<Policy> call{op, arguments, *policy, *auth, env};
  auto run = entry->handler(call);
  if (!run) return std::unexpected(std::move(run).error());
  if (!entry->journaled) return (*run)();
  auto folder = plugin.journal_folder(env.root);
  if (!folder) return std::unexpected(std::move(folder).error());
  return once(*folder, plugin.journal, auth->request_id, auth->payload_text, env.now, *run);
}

}  // namespace signed_dispatch

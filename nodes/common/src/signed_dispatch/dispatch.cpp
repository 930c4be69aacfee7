#include "signed_dispatch/dispatch.hpp"

#include <unistd.h>

#include <utility>

namespace signed_dispatch {
namespace {

zorvik::Json take(zorvik::Json& object, const char* name) {
  zorvik::Json out;
  if (auto it = object.find(name); it != object.end()) {
    out = std::move(*it);
    object.erase(it);
  }
  return out;
}

}  // namespace

bool administrator() {
  return ::geteuid() == 0;
}

Reply<Parsed> parse(std::string_view request, std::size_t max_bytes) {
  if (request.size() > max_bytes) return refuse(2, "Request too large.");
  auto value = zorvik::parse_json_strict(request);
  if (!value) return refuse(2, "Invalid request JSON.");
  if (!value->is_object()) return refuse(2, "Arguments must be an object.");
  Parsed parsed;
  parsed.arguments = std::move(*value);
  parsed.host_context = take(parsed.arguments, "_zorvik");
  parsed.envelope = take(parsed.arguments, "_lumbra");
  return parsed;
}

Reply<execution_auth::Authorization> authorize(const Parsed& parsed, std::string_view op, std::string_view binding_id,
                                               std::string_view domain, std::string_view purpose_refusal,
                                               const Env& env) {
  auto auth = execution_auth::verify({.envelope = parsed.envelope.is_null() ? nullptr : &parsed.envelope,
                                      .host_context = parsed.host_context.is_null() ? nullptr : &parsed.host_context,
                                      .op = op,
                                      .arguments = &parsed.arguments,
                                      .binding_id = binding_id,
                                      .domain = domain,
                                      .now = env.now,
                                      .key_text = env.key_text,
                                      .purpose_is_mismatch = purpose_refusal.empty()});
  if (!auth) return std::unexpected(std::move(auth).error());
  if (!purpose_refusal.empty() && auth->has_purpose) return refuse(4, purpose_refusal);
  return auth;
}

Reply<void> check_owner(const execution_auth::Authorization& auth, bool owned, std::string_view refusal) {
  if (owned && !execution_auth::is_session_text(auth.client_session)) return refuse(4, refusal);
  return {};
}

}  // namespace signed_dispatch

// The five C exports of liblumbra_files, with the buffer rules of the export
// glue. The health and every invocation read the read policy anew; no C++
// exception leaves an export.

#include <cstdint>
#include <optional>
#include <string>

#include "lumbra_files/node.hpp"
#include "lumbra_files/policy.hpp"
#include "node_glue/glue.hpp"

using node_glue::Size;

NODE_GLUE_EXPORT std::uint32_t node_abi_version() {
  return node_abi::kAbiVersion;
}

NODE_GLUE_EXPORT std::int32_t node_domain(std::uint8_t* out, Size capacity, Size* out_len) {
  return node_glue::domain(lumbra_files::kDomain, out, capacity, out_len);
}

NODE_GLUE_EXPORT std::int32_t node_capabilities(std::uint8_t* out, Size capacity, Size* out_len) {
  // Built in code from constants: the only way this fails is in writing it.
  std::optional<std::string> text;
  try {
    text = node_glue::encode(lumbra_files::capabilities());
  } catch (...) {
  }
  if (!text) return node_glue::code::kEncodeFailed;
  return node_glue::hand_over(*text, node_glue::code::kOk, out, capacity, out_len);
}

NODE_GLUE_EXPORT std::int32_t node_health(std::uint8_t* out, Size capacity, Size* out_len) {
  std::optional<node_abi::Health> health;
  try {
    health = lumbra_files::health(lumbra_files::policy::install_root());
  } catch (...) {
    return node_glue::code::kNodeFailed;
  }
  auto text = node_glue::encode(*health);
  if (!text) return node_glue::code::kEncodeFailed;
  return node_glue::hand_over(*text, node_glue::code::kOk, out, capacity, out_len);
}

NODE_GLUE_EXPORT std::int32_t node_invoke(const char* op, const char* params, std::uint8_t* out, Size capacity,
                                          Size* out_len) {
  if (auto refused = node_glue::refuse_invoke_texts(op, params)) return *refused;
  std::optional<lumbra_files::ops::Outcome> outcome;
  try {
    outcome = lumbra_files::invoke(op, params);
  } catch (...) {
    return node_glue::code::kNodeFailed;
  }
  return node_glue::hand_over(outcome->second, outcome->first, out, capacity, out_len);
}

#include "node_glue/glue.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"

namespace node_glue {
namespace {

template <class Record>
std::optional<std::string> encode_record(const Record& record) noexcept {
  try {
    std::string text = node_abi::to_json(record);
    if (!zorvik::is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::int32_t hand_over(std::string_view text, std::int32_t success, std::uint8_t* out, Size capacity,
                       Size* out_len) noexcept {
  if (out_len == nullptr) return code::kMissingPointer;
  *out_len = text.size();
  if (out == nullptr || capacity < text.size()) return code::kShortBuffer;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return success;
}

std::optional<std::string> encode(const node_abi::Capabilities& capabilities) noexcept {
  return encode_record(capabilities);
}

std::optional<std::string> encode(const node_abi::Health& health) noexcept {
  return encode_record(health);
}

std::int32_t domain(std::string_view domain, std::uint8_t* out, Size capacity, Size* out_len) noexcept {
  return hand_over(domain, code::kOk, out, capacity, out_len);
}

std::int32_t capabilities(const node_abi::Node& node, std::uint8_t* out, Size capacity, Size* out_len) noexcept {
  std::optional<node_abi::Capabilities> record;
  try {
    auto built = node.capabilities();
    if (!built) return code::kNodeFailed;
    record.emplace(std::move(*built));
  } catch (...) {
    return code::kNodeFailed;
  }
  auto text = encode(*record);
  if (!text) return code::kEncodeFailed;
  return hand_over(*text, code::kOk, out, capacity, out_len);
}

std::int32_t health(node_abi::HealthStatus status, std::string_view detail, std::uint8_t* out, Size capacity,
                    Size* out_len) noexcept {
  std::optional<std::string> text;
  try {
    text = encode(node_abi::Health{status, std::string(detail)});
  } catch (...) {  // copying the detail
  }
  if (!text) return code::kEncodeFailed;
  return hand_over(*text, code::kOk, out, capacity, out_len);
}

std::optional<std::int32_t> refuse_invoke_texts(const char* op, const char* request) noexcept {
  if (op == nullptr || request == nullptr) return code::kMissingPointer;
  if (!zorvik::is_valid_utf8(op) || !zorvik::is_valid_utf8(request)) return code::kNotUtf8;
  return std::nullopt;
}

std::int32_t invoke(const node_abi::Node& node, const char* op, const char* request, std::uint8_t* out, Size capacity,
                    Size* out_len) noexcept {
  if (auto refused = refuse_invoke_texts(op, request)) return *refused;
  std::optional<node_abi::Outcome> outcome;
  try {
    auto ran = node.invoke(op, request);
    if (!ran) return code::kNodeFailed;
    outcome.emplace(std::move(*ran));
  } catch (...) {
    return code::kNodeFailed;
  }
  return hand_over(outcome->message, outcome->code, out, capacity, out_len);
}

zorvik::Result<std::vector<node_abi::Op>> build_ops(std::span<const std::string_view> names,
                                                    std::span<const std::string_view> idempotent,
                                                    std::string_view schema_document) {
  std::vector<node_abi::Op> ops;
  ops.reserve(names.size());
  for (std::string_view name : names) {
    // A fresh parse for each op: no schema value is shared between two ops.
    auto document = zorvik::parse_json_strict(schema_document);
    if (!document) return std::unexpected(std::move(document).error().context("op schema document"));
    if (!document->is_object()) return zorvik::fail("op schema document is not a JSON object");
    node_abi::Op op;
    op.name = std::string(name);
    op.idempotent = std::ranges::find(idempotent, name) != idempotent.end();
    if (auto member = document->find(name); member != document->end()) op.input_schema = std::move(*member);
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace node_glue

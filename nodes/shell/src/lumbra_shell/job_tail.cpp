#include "lumbra_shell/job_tail.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "common/base64.hpp"
#include "execution_auth/execution_auth.hpp"
#include "lumbra_shell/capture.hpp"

namespace lumbra_shell::jobs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUndecodable = "cursor must be the next_cursor of an earlier read of this job.";

bool live(const Json& record) {
  const auto state = zorvik::json_text_member(record, "state");
  return state == "running" || state == "starting";
}

bool flag(const Json& record, const char* name) {
  const Json* v = zorvik::json_member(record, name);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

Expected<std::string> cursor_key(const Json& manifest) {
  const auto text = zorvik::json_text_member(manifest, "cursor_key");
  auto seed = text ? zorvik::base64url_decode(*text) : std::nullopt;
  if (!seed || seed->size() != 32) return denied("Job cursor key unavailable.");
  return std::move(*seed);
}

Expected<std::string> encode_cursor(const Json& manifest, std::string_view stream, std::uint64_t offset) {
  auto seed = cursor_key(manifest);
  if (!seed) return seed;
  const Json payload = {{"client", zorvik::json_text_member(manifest, "client_session").value_or("")},
                        {"job", zorvik::json_text_member(manifest, "job_id").value_or("")},
                        {"offset", offset},
                        {"stream", std::string(stream)}};
  const std::string bytes = compact(payload);
  auto signature = execution_auth::seed_sign(*seed, bytes);
  if (!signature) return denied("Job cursor key unavailable.");
  return zorvik::base64url_encode(bytes) + "." + zorvik::base64url_encode(*signature);
}

Expected<std::uint64_t> decode_cursor(const Json& manifest, std::string_view cursor, std::string_view stream) {
  const auto dot = cursor.find('.');
  if (dot == std::string_view::npos) return bad(std::string(kUndecodable));
  const auto payload = zorvik::base64url_decode(cursor.substr(0, dot));
  const auto signature = zorvik::base64url_decode(cursor.substr(dot + 1));
  if (!payload || !signature || signature->size() != 64) return bad(std::string(kUndecodable));

  auto seed = cursor_key(manifest);
  if (!seed) return std::unexpected(seed.error());
  const auto key = execution_auth::seed_public_key(*seed);
  if (!key || !execution_auth::verify_ed25519_strict(*key, *payload, *signature))
    return denied("Output cursor was changed or belongs to another job.");

  auto value = zorvik::parse_json_strict(*payload);
  if (!value) return bad(std::string(kUndecodable));
  const Json* named = zorvik::json_member(*value, "stream");
  if (!value->is_object() || zorvik::json_text_member(*value, "job") != zorvik::json_text_member(manifest, "job_id") ||
      zorvik::json_text_member(*value, "client") != zorvik::json_text_member(manifest, "client_session") || !named ||
      !named->is_string() || named->get_ref<const std::string&>() != stream)
    return denied("Output cursor belongs to another job, client or stream.");
  const auto offset = zorvik::json_unsigned(zorvik::json_member(*value, "offset"));
  if (!offset) return bad("Invalid output cursor offset.");
  return *offset;
}

Answer tail(const fs::path& root, std::string_view id, const Json& arguments, const Caller& caller) {
  auto record = observed(root, id);
  if (!record) return record;
  const std::string stream = zorvik::json_text_member(arguments, "stream").value_or("stdout");
  const std::string count_name = stream + "_bytes";

  std::uint64_t offset = 0;
  if (const auto cursor = zorvik::json_text_member(arguments, "cursor")) {
    auto manifest = owned(root, id, caller.binding_id, caller.client_session);
    if (!manifest) return manifest;
    auto decoded = decode_cursor(*manifest, *cursor, stream);
    if (!decoded) return std::unexpected(decoded.error());
    offset = *decoded;
  }

  const auto wait = zorvik::json_unsigned(zorvik::json_member(arguments, "wait_seconds")).value_or(0);
  const auto deadline = Clock::now() + std::chrono::seconds(wait);
  for (;;) {
    if (!live(*record)) break;
    const auto count = zorvik::json_unsigned(zorvik::json_member(*record, count_name));
    if ((count && *count > offset) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
    record = observed(root, id);
    if (!record) return record;
  }

  const auto total = zorvik::json_unsigned(zorvik::json_member(*record, count_name));
  if (!total) return denied("Job output accounting invalid.");
  const Json* encoded = zorvik::json_member(*record, stream);
  std::optional<std::string> retained = std::string();
  if (encoded && encoded->is_string()) retained = zorvik::base64url_decode(encoded->get_ref<const std::string&>());
  if (!retained) return denied("Job output storage invalid.");
  if (retained->size() > kRetained || retained->size() > *total) return denied("Job output storage bounds invalid.");
  if (offset > *total) return bad("cursor is ahead of this job's output.");

  const std::uint64_t start = *total - retained->size();
  std::uint64_t position = std::max(offset, start);
  auto at = [&](std::uint64_t p) { return static_cast<unsigned char>((*retained)[p - start]); };
  while (position < *total && at(position) >= 0x80 && at(position) <= 0xBF) ++position;
  std::uint64_t lost = position - offset;

  const bool discard = flag(arguments, "discard");
  const bool complete = flag(*record, "output_complete");
  std::string text;
  if (discard) {
    position = *total;
  } else {
    const auto max_bytes = zorvik::json_unsigned(zorvik::json_member(arguments, "max_bytes")).value_or(1024);
    Page page = output_page(std::string_view(*retained).substr(position - start), max_bytes, complete);
    position += page.consumed;
    lost += page.skipped;
    text = std::move(page.text);
  }

  auto manifest = owned(root, id, caller.binding_id, caller.client_session);
  if (!manifest) return manifest;
  auto next = encode_cursor(*manifest, stream, position);
  if (!next) return std::unexpected(next.error());
  const Json* exit_code = zorvik::json_member(*record, "exit_code");
  return Json{{"job_id", std::string(id)},
              {"state", zorvik::json_member(*record, "state") ? (*record)["state"] : Json()},
              {"stream", stream},
              {"output", std::move(text)},
              {"next_cursor", std::move(*next)},
              {"lost_bytes", lost},
              {"total_bytes", *total},
              {"discarded", discard},
              {"exit_code", exit_code ? *exit_code : Json()},
              {"output_complete", complete}};
}

}  // namespace lumbra_shell::jobs

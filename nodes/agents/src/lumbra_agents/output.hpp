#pragma once
// Reading a task's output page by page and cancelling it. A client carries
// its place in the output in a cursor signed with the task's own key, so the
// plug-in keeps nothing per client.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "lumbra_agents/policy.hpp"

namespace lumbra_agents::tasks {

// `task_output` or `cancel_task` for the client `client_session` of the
// enrolment `binding_id`; `arguments` are the checked request arguments.
Reply<zorvik::Json> control_op(const fs::path& root, std::string_view op, const zorvik::Json& arguments,
                               std::string_view binding_id, std::string_view client_session);

// The 32-byte Ed25519 seed of the task's cursor key, from its manifest.
Reply<std::string> cursor_key(const zorvik::Json& manifest);

// base64url({"client":…,"offset":N,"task":…}) "." base64url(signature).
Reply<std::string> encode_cursor(const zorvik::Json& manifest, std::uint64_t offset);
// The offset of a cursor made for this task and client.
Reply<std::uint64_t> decode_cursor(const zorvik::Json& manifest, std::string_view cursor);

struct Page {
  std::string text;          // valid UTF-8, at most the maximum bytes
  std::size_t consumed = 0;  // bytes of input the page covers
  std::size_t dropped = 0;   // of those, bytes of characters that did not fit
};

// Cuts one page of at most `max_bytes` bytes from the start of `bytes`.
// Invalid bytes become U+FFFD one byte at a time; a character cut off at the
// end is left for a later page unless the output is `final`.
Page output_page(std::string_view bytes, std::size_t max_bytes, bool final);

}  // namespace lumbra_agents::tasks

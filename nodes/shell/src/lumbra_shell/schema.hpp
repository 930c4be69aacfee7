#pragma once
// What the shell plug-in advertises: its 18 operations in a fixed order,
// which of them are idempotent, and a closed input schema for each that
// carries its output schema, its execution contract and the verification
// key as annotations.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra_shell/local.hpp"
#include "node_abi/records.hpp"

namespace lumbra_shell {

inline constexpr std::array<std::string_view, 18> kOperations = {
    "get_status", "exec",       "tmux_list",   "tmux_create", "tmux_send",      "tmux_capture",
    "tmux_kill",  "job_start",  "job_status",  "job_wait",    "job_tail",       "job_cancel",
    "job_forget", "write_file", "apply_patch", "tmux_tail",   "download_start", "download_resume"};

inline constexpr std::array<std::string_view, 7> kIdempotent = {"get_status", "tmux_list", "tmux_capture", "job_status",
                                                                "job_wait",   "job_tail",  "tmux_tail"};

// A closed object: its properties, the required names, no other members.
Json object(Json properties, std::vector<std::string> required);

// The input schema of one operation with its annotations; `key_text` is the
// verification key (surrounding white space is trimmed).
Json schema(std::string_view op, std::string_view key_text);

// The capabilities record under the verification key `key_text`.
node_abi::Capabilities capabilities(std::string_view key_text);

}  // namespace lumbra_shell

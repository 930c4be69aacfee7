#pragma once
// What the files plug-in's exports answer: its catalogue (the four
// operations with their input and output schemas), its health under the
// read policy, and one invocation from parameter text to answer. Nothing is
// kept between calls: the install root and the policy are read anew each
// time.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "lumbra_files/ops.hpp"
#include "node_abi/records.hpp"

namespace lumbra_files {

inline constexpr std::string_view kDomain = "lumbra-files";

// Longest health detail, in characters, before it is cut and "…" appended.
inline constexpr std::size_t kHealthDetailChars = 300;

// The advertised record: get_status, list_directory, read_file and search,
// all idempotent, no cadence, input schemas built here (each carrying its
// output schema as "x-lumbra-output-schema").
node_abi::Capabilities capabilities();

// The health under the read policy of the install root `root`: healthy when
// it loads (degraded when the system refused an approved root) or while no
// folder is approved yet, unavailable with the policy's message otherwise.
node_abi::Health health(const std::filesystem::path& root);

// The parameter object of a request text, without the host member "_zorvik";
// or the message of a bad request.
std::expected<zorvik::Json, std::string> parse_params(std::string_view text);

// One invocation in order: the parameters (code 2), the read policy of the
// install root (code 3), then the operation named exactly `op` (code 1 for
// any other name).
ops::Outcome invoke(std::string_view op, std::string_view params);

}  // namespace lumbra_files

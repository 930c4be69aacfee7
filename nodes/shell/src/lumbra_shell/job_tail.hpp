#pragma once
// Reading a job's output page by page: each read returns the next page of one
// stream from the bytes the status record retains and a cursor, signed with
// the job's own key from its manifest, that continues exactly there. A cursor
// cannot be forged or moved to another job, client session or stream, and
// stops verifying once a resume replaces the key.

#include <cstdint>
#include <string>
#include <string_view>

#include "lumbra_shell/jobs.hpp"

namespace lumbra_shell::jobs {

// The 32-byte Ed25519 seed of the job's cursor key from the manifest's
// `cursor_key`; code 4 "Job cursor key unavailable." when it is unusable.
Expected<std::string> cursor_key(const Json& manifest);

// "P.S": P the base64url of {"client","job","offset","stream"} as compact
// JSON, S the base64url of its signature with the job's cursor key.
Expected<std::string> encode_cursor(const Json& manifest, std::string_view stream, std::uint64_t offset);

// The offset of a cursor issued for this job, client session and stream.
Expected<std::uint64_t> decode_cursor(const Json& manifest, std::string_view cursor, std::string_view stream);

// job_tail, after the ownership rule passed for the `job_id` argument:
// {discarded, exit_code, job_id, lost_bytes, next_cursor, output,
// output_complete, state, stream, total_bytes}.
Answer tail(const fs::path& root, std::string_view id, const Json& arguments, const Caller& caller);

}  // namespace lumbra_shell::jobs

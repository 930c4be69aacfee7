#pragma once
// Structured writes: small files created, replaced or patched inside the
// folders the user approved in the write policy, never through a link, never
// on credential or state paths, one operation at a time on the machine, each
// committed by an atomic rename after a last check that nothing moved. The
// same rules place a finished download into its destination.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "lumbra_shell/local.hpp"

namespace lumbra_shell::writes {

// Largest existing file read and largest new content written.
inline constexpr std::size_t kEditLimit = 65536;

// The write policy file under the install root.
inline constexpr std::string_view kPolicyFile = "config/lumbra-write-policy.json";

// `write_file` or `apply_patch` (told by `op`) with the request's
// `params`, under the enrolment `binding_id`; `request_id` names the
// temporary file and `expires_at` (Unix seconds) is the commit deadline.
// Answers {bytes_written, created, path, sha256}.
Answer execute(const fs::path& root, std::string_view op, const Json& params, std::string_view binding_id,
               std::string_view request_id, std::uint64_t expires_at);

// The clean absolute form of `path` when the write policy lets it be
// written: enabled for this binding, not sensitive, strictly inside an
// approved folder.
Expected<fs::path> permitted_path(const fs::path& root, std::string_view path, std::string_view binding_id);

// Whether the write policy is readable and lets writes proceed for this binding.
bool enabled(const fs::path& root, std::string_view binding_id);

// The result object both operations announce.
Json output_schema();

// A download destination is acceptable when it lies inside the enabled,
// approved write folders, is not sensitive and does not exist in any form:
// answers its folder, open and checked (owned by this user, no group or
// world write).
Expected<zorvik::UniqueFd> validate_download_destination(const fs::path& root, std::string_view path,
                                                         std::string_view binding_id);

// The last check before a rename into the folder `folder` (opened earlier
// for `path`): the deadline (when `check_deadline`), the path rule against
// the policy read anew, and the folder still the same one, private and ours.
Expected<void> commit_authorized(const fs::path& root, std::string_view path, std::string_view binding_id, int folder,
                                 bool check_deadline, std::uint64_t deadline);

// Copies the verified file `partial` into the new file `path` through a
// temporary file named for `job_id`, placed with an exclusive rename (an
// existing destination is never replaced). `partial` stays.
Expected<void> commit_download(const fs::path& root, std::string_view path, std::string_view binding_id,
                               const fs::path& partial, std::string_view job_id);

}  // namespace lumbra_shell::writes

#pragma once
// HTTPS download jobs: the download policy, the rules a source URL must
// meet, name resolution that refuses private, local and reserved addresses
// and pins the address that passed, the fixed curl argument lists, the
// metadata probe, and the download record kept in the job manifest. The
// worker builds its transfer here and hands the finished file to the
// structured-write code for placement.

#include <cstdint>
#include <string>
#include <string_view>

#include "lumbra_shell/capture.hpp"
#include "lumbra_shell/local.hpp"

namespace lumbra_shell::downloads {

// The download policy file under the install root.
inline constexpr std::string_view kPolicyFile = "config/lumbra-download-policy.json";
inline constexpr std::string_view kCurl = "/usr/bin/curl";
// Largest length a source may report.
inline constexpr std::uint64_t kMaxBytes = 2147483648ULL;
// Time limit of a metadata probe, in seconds.
inline constexpr std::uint64_t kProbeSeconds = 20;

// Where a URL leads: "https://" and the host, and the host in lower case.
struct Source {
  std::string origin;
  std::string host;
  bool operator==(const Source&) const = default;
};

// The URL rules: ASCII without controls, spaces, backslashes or '#', the
// https scheme, a DNS host name (or dotted number) on port 443 without user
// information. Code 2 refusals.
Expected<Source> source(std::string_view url);

// Whether the download policy is valid for this binding and lists `origin`;
// a refusal is code 4, a failure to read the policy that reader's.
Expected<void> allowed(const fs::path& root, std::string_view binding_id, std::string_view origin);

// Whether the download policy is valid for this binding with every entry a
// canonical origin. Never fails.
bool enabled(const fs::path& root, std::string_view binding_id);

// Resolves `host` for port 443; every answered address must be public. The
// address pin "host:443:address" of the first answer.
Expected<std::string> resolve(std::string_view host);

// The base curl run for `url` through the address pin `pin` (not started).
Command curl(std::string_view url, std::string_view pin);

// The probe: `curl` followed by "--head", "--max-time", "20".
Command probe(std::string_view url, std::string_view pin);

struct Headers {
  std::uint16_t status = 0;
  std::string etag;
  std::uint64_t length = 0;
  bool operator==(const Headers&) const = default;
};

// The final status, the strong ETag and the length from a probe's output.
Expected<Headers> header_fields(std::string_view text);

// The partial file of job `id`: <root>/nodes/lumbra-shell/jobs/<id>.part.
fs::path part(const fs::path& root, std::string_view id);

// Removes the partial file of job `id`, ignoring every failure.
void cleanup(const fs::path& root, std::string_view id);

// Everything before a download job is reserved: the request's `url`, `path`
// and `expected_sha256` checked against the URL rules, the policy, the
// address classes, the destination rule and a metadata probe. Answers the
// download record {etag, expected_sha256 (lower case), host, origin, path,
// total_bytes, url}; writes nothing.
Answer prepare(const fs::path& root, const Json& params, std::string_view binding_id);

// The worker's view of a download job's progress: null when the manifest
// holds no download record, else {bytes_received, path, total_bytes}, the
// received bytes being the partial file's size (0 when it cannot be opened
// safely).
Json progress(const fs::path& root, std::string_view id, const Json& manifest);

// The worker's transfer for job `id`: origin and destination checked again,
// the host resolved and pinned again, the source probed and found unchanged,
// the partial file made or checked; answers the curl run that continues
// the partial file with If-Match on the ETag.
Expected<Command> command(const fs::path& root, std::string_view id, const Json& manifest);

// After curl ended with status 0: the partial file's length and SHA-256
// against the record, then placement at the destination.
Expected<void> finish(const fs::path& root, std::string_view id, const Json& manifest);

}  // namespace lumbra_shell::downloads

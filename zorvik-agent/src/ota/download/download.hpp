#pragma once
// Artefact transport: the downloader interface and its HTTPS implementation,
// the URL gate every artefact fetch passes first, and the streaming of a whole
// response into a file.
//
// Bodies never grow without bound in memory: a whole body held in memory is
// capped by its caller, a ranged body keeps at most one byte beyond the range
// (so an over-long answer reaches the caller's length check, not the heap),
// and a body written to a file streams through a fixed buffer up to the
// downloader's file cap.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::http {
class HttpClient;
}

namespace zorvik_agent::ota::download {

// Where a redirect may lead: https:// only, or http:// as well (only when the
// fetch allows insecure http).
enum class Redirects { https_only, http_allowed };

// Bounds of the requests of one fetch besides the downloader's own: when
// they must have ended (a step's time limit), however fast the bytes come.
struct DownloadLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// Receives a body block by block, in order; an error stops the transfer.
using BodySink = std::function<zorvik::Status(std::span<const char> block)>;

// The transport of artefact fetches. Implementations are shared by every
// fetch of the agent and may be called from several threads at once.
class DataDownloader {
 public:
  virtual ~DataDownloader() = default;

  // One GET of `url` without extra headers; the whole body in memory. A body
  // longer than `max_bytes` fails. Errors: "download: {url}" over a transport
  // failure, "download: HTTP {code} {reason}" for a status outside 200-299,
  // "read download body: {url}" over a read failure.
  virtual zorvik::Result<std::string> download(std::string_view url, std::uint64_t max_bytes, Redirects redirects,
                                               const DownloadLimits& limits) = 0;

  // One GET of `url` with "Range: bytes={start}-{end}", end = start + len - 1
  // (the largest 64-bit value when that overflows). `len` 0 returns no bytes
  // and sends nothing. 200 and 206 are both accepted and the answer's range is
  // not looked at; at most `len` + 1 bytes are kept, so the caller's length
  // check sees an over-long answer. Errors: "range download: {url}",
  // "range download: HTTP {code} {reason}", "read range body: {url}".
  virtual zorvik::Result<std::string> download_range(std::string_view url, std::uint64_t start, std::uint64_t len,
                                                     Redirects redirects, const DownloadLimits& limits) = 0;

  // One GET of `url` whose body is handed to `sink` as it arrives, up to the
  // downloader's file cap (more fails). Errors as `download`, and the sink's.
  virtual zorvik::Status download_to(std::string_view url, const BodySink& sink, Redirects redirects,
                                     const DownloadLimits& limits) = 0;
};

struct HttpsDownloaderOptions {
  // Bounds each request as a whole, and so the wait for the response head
  // and each later wait for body bytes.
  std::chrono::nanoseconds timeout{std::chrono::seconds(300)};
  // A request whose body brings fewer bytes than this in a window fails, so
  // that a trickle does not hold a fetch for the whole timeout.
  std::size_t min_rate_bytes = 4096;
  std::chrono::nanoseconds min_rate_window{std::chrono::seconds(30)};
  // A CA file trusted beside the system's roots; none when empty.
  std::string ca_file{};
  // The most bytes `download_to` (and so `stream_url_to_file`) takes.
  std::uint64_t max_file_bytes = std::uint64_t{8} << 30;
};

// The downloader over one blocking HTTP client, built once. No default
// headers and no user agent of its own.
class HttpsDownloader final : public DataDownloader {
 public:
  // Error context "build HTTP client" when the client cannot be built.
  static zorvik::Result<std::shared_ptr<HttpsDownloader>> create(const HttpsDownloaderOptions& options = {});
  // The same with the client built by the first request, so that a process
  // that never downloads never loads the HTTP library; a client that cannot
  // be built fails each request with the error `create` would return.
  static std::shared_ptr<HttpsDownloader> create_on_first_use(const HttpsDownloaderOptions& options = {});

  zorvik::Result<std::string> download(std::string_view url, std::uint64_t max_bytes, Redirects redirects,
                                       const DownloadLimits& limits = {}) override;
  zorvik::Result<std::string> download_range(std::string_view url, std::uint64_t start, std::uint64_t len,
                                             Redirects redirects, const DownloadLimits& limits = {}) override;
  zorvik::Status download_to(std::string_view url, const BodySink& sink, Redirects redirects,
                             const DownloadLimits& limits = {}) override;

  const HttpsDownloaderOptions& options() const { return options_; }

 private:
  HttpsDownloader(std::shared_ptr<zorvik_core::http::HttpClient> client, HttpsDownloaderOptions options);
  static zorvik::Result<std::shared_ptr<zorvik_core::http::HttpClient>> build_client(
      const HttpsDownloaderOptions& options);
  // The client, built now when it was not yet.
  zorvik::Result<const zorvik_core::http::HttpClient*> client();

  std::mutex client_mutex_;
  std::shared_ptr<zorvik_core::http::HttpClient> client_;
  HttpsDownloaderOptions options_;
};

// The "Range" header value for `len` bytes from `start`: "bytes={start}-{end}".
std::string range_header_value(std::uint64_t start, std::uint64_t len);

// Whether `url` may be fetched at all: https always, http only when
// `allow_insecure_http`. Errors: "invalid URL: {url}", "insecure http:// URL
// not allowed (set allow_insecure_http to enable)", "URL scheme \"{scheme}\"
// not allowed, only https is permitted".
zorvik::Status validate_url(std::string_view url, bool allow_insecure_http);

// The redirect rule that goes with a fetch's insecure-http flag.
inline Redirects redirects_for(bool allow_insecure_http) {
  return allow_insecure_http ? Redirects::http_allowed : Redirects::https_only;
}

// Streams the body of `url` into `dest` (created 0666 before the umask, or
// truncated), then flushes its data to the device. Errors: the downloader's,
// "create {dest}", "write {dest}", "sync download". A failure part-way leaves
// the partial file; the next call truncates it.
zorvik::Status stream_url_to_file(DataDownloader& downloader, std::string_view url, const std::filesystem::path& dest,
                                  Redirects redirects, const DownloadLimits& limits = {});

}  // namespace zorvik_agent::ota::download

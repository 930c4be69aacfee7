#include "ota/download/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace zorvik_agent::ota::download {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
namespace http = zorvik_core::http;

namespace {

// A ranged body is held whole in memory; a range longer than this is not
// asked for.
constexpr std::uint64_t kMaxRangeBytes = std::uint64_t{1} << 30;
// `download_to` hands the body over in blocks of this size.
constexpr std::size_t kStreamBlock = 1 << 20;

http::HttpRequest get_request(std::string_view url, Redirects redirects, const HttpsDownloaderOptions& options,
                              const DownloadLimits& limits) {
  http::HttpRequest r;
  r.url = url;
  r.follow_redirects = true;
  r.redirect_to_http = redirects == Redirects::http_allowed;
  // The timeout bounds the request as a whole as well as each wait.
  r.deadline = std::chrono::steady_clock::now() + options.timeout;
  if (limits.deadline && *limits.deadline < *r.deadline) r.deadline = limits.deadline;
  r.min_rate_bytes = options.min_rate_bytes;
  r.min_rate_window = options.min_rate_window;
  return r;
}

// A response whose status is in 200-299, or the error "{what}: HTTP {status}".
// A transport failure gets the context "{what}: {url}".
Result<std::unique_ptr<http::DownloadResponse>> open_ok(const http::HttpClient& client,
                                                        const http::HttpRequest& request, std::string_view what) {
  auto response = client.open(request);
  if (!response) return fail(std::move(response.error()).context(fmt::format("{}: {}", what, request.url)));
  long status = (*response)->status();
  if (status < 200 || status > 299) return fail(fmt::format("{}: HTTP {}", what, http::status_text(status)));
  return std::move(*response);
}

// The scheme of an absolute URL (letters, digits, "+", "-", "." after a
// leading letter, then ":"), as written; none when the text has none.
std::optional<std::string_view> url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return scheme;
}

}  // namespace

HttpsDownloader::HttpsDownloader(std::shared_ptr<http::HttpClient> client, HttpsDownloaderOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

Result<std::shared_ptr<http::HttpClient>> HttpsDownloader::build_client(const HttpsDownloaderOptions& options) {
  http::HttpClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.tls.ca_cert_path = options.ca_file;
  client_options.build_context = "load the HTTP library";
  auto client = http::HttpClient::create(client_options);
  if (!client) return fail(std::move(client.error()).context("build HTTP client"));
  return std::move(*client);
}

Result<std::shared_ptr<HttpsDownloader>> HttpsDownloader::create(const HttpsDownloaderOptions& options) {
  auto client = ZV_TRY(build_client(options));
  return std::shared_ptr<HttpsDownloader>(new HttpsDownloader(std::move(client), options));
}

std::shared_ptr<HttpsDownloader> HttpsDownloader::create_on_first_use(const HttpsDownloaderOptions& options) {
  return std::shared_ptr<HttpsDownloader>(new HttpsDownloader(nullptr, options));
}

Result<const http::HttpClient*> HttpsDownloader::client() {
  std::lock_guard guard(client_mutex_);
  // A failed build is tried again by the next request.
  if (!client_) client_ = ZV_TRY(build_client(options_));
  return client_.get();
}

Result<std::string> HttpsDownloader::download(std::string_view url, std::uint64_t max_bytes, Redirects redirects,
                                              const DownloadLimits& limits) {
  const http::HttpClient* built = ZV_TRY(client());
  auto response = ZV_TRY(open_ok(*built, get_request(url, redirects, options_, limits), "download"));
  std::string body;
  char block[64 * 1024];
  for (;;) {
    auto n = response->read(block);
    if (!n) return fail(std::move(n.error()).context(fmt::format("read download body: {}", url)));
    if (*n == 0) return body;
    if (*n > max_bytes - body.size())
      return fail(fmt::format("download: the body of {} is longer than {} bytes", url, max_bytes));
    body.append(block, *n);
  }
}

Result<std::string> HttpsDownloader::download_range(std::string_view url, std::uint64_t start, std::uint64_t len,
                                                    Redirects redirects, const DownloadLimits& limits) {
  if (len == 0) return std::string();
  const std::string range = range_header_value(start, len);
  auto request = get_request(url, redirects, options_, limits);
  request.range = range;
  const http::HttpClient* built = ZV_TRY(client());
  auto response = ZV_TRY(open_ok(*built, request, "range download"));
  if (len > kMaxRangeBytes)
    return fail(
        fmt::format("range download: a range of {} bytes is too large to hold (at most {})", len, kMaxRangeBytes));
  // One byte beyond the range is kept, so that an answer longer than the
  // range shows in the caller's length check; the rest is never read.
  const std::size_t keep = static_cast<std::size_t>(len) + 1;
  std::string body(keep, '\0');
  std::size_t have = 0;
  while (have < keep) {
    auto n = response->read(std::span<char>(body.data() + have, keep - have));
    if (!n) return fail(std::move(n.error()).context(fmt::format("read range body: {}", url)));
    if (*n == 0) break;
    have += *n;
  }
  body.resize(have);
  return body;
}

Status HttpsDownloader::download_to(std::string_view url, const BodySink& sink, Redirects redirects,
                                    const DownloadLimits& limits) {
  const http::HttpClient* built = ZV_TRY(client());
  auto response = ZV_TRY(open_ok(*built, get_request(url, redirects, options_, limits), "download"));
  auto block = std::make_unique_for_overwrite<char[]>(kStreamBlock);
  std::uint64_t total = 0;
  for (;;) {
    auto n = response->read(std::span<char>(block.get(), kStreamBlock));
    if (!n) return fail(std::move(n.error()).context(fmt::format("read download body: {}", url)));
    if (*n == 0) return {};
    if (*n > options_.max_file_bytes - total)
      return fail(fmt::format("download: the body of {} is longer than {} bytes", url, options_.max_file_bytes));
    total += *n;
    ZV_TRY(sink(std::span<const char>(block.get(), *n)));
  }
}

std::string range_header_value(std::uint64_t start, std::uint64_t len) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = len - 1 > kMax - start ? kMax : start + (len - 1);
  return fmt::format("bytes={}-{}", start, end);
}

Status validate_url(std::string_view url, bool allow_insecure_http) {
  auto scheme = url_scheme(url);
  if (!scheme) return fail(Error(fmt::format("invalid URL: {}", url)).caused_by("the text has no URL scheme"));
  const std::string lower = zorvik::ascii_lower(*scheme);
  if (lower == "https" || lower == "http") {
    auto parts = http::parse_url(url);
    if (!parts) return fail(std::move(parts.error()).context(fmt::format("invalid URL: {}", url)));
    if (parts->host.empty()) return fail(Error(fmt::format("invalid URL: {}", url)).caused_by("the URL has no host"));
    if (lower == "https" || allow_insecure_http) return {};
    return fail("insecure http:// URL not allowed (set allow_insecure_http to enable)");
  }
  return fail(fmt::format("URL scheme \"{}\" not allowed, only https is permitted", lower));
}

Status stream_url_to_file(DataDownloader& downloader, std::string_view url, const std::filesystem::path& dest,
                          Redirects redirects, const DownloadLimits& limits) {
  // The file is created (or truncated) when the body starts, so a request
  // that fails outright leaves an earlier file as it was.
  zorvik::UniqueFd file;
  auto create = [&]() -> Status {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::from_errno("create " + dest.string(), errno));
    file.reset(fd);
    return {};
  };
  ZV_TRY(downloader.download_to(
      url,
      [&](std::span<const char> block) -> Status {
        if (!file.valid()) ZV_TRY(create());
        return zorvik::with_context(zorvik::write_all(file.get(), std::string_view(block.data(), block.size())),
                                    "write " + dest.string());
      },
      redirects, limits));
  if (!file.valid()) ZV_TRY(create());  // an empty body
  if (::fdatasync(file.get()) != 0) return fail(Error::from_errno("sync download", errno));
  return {};
}

}  // namespace zorvik_agent::ota::download

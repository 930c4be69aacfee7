#pragma once
// The blocking HTTP(S) client under the HTTP transports. The server is verified
// against the default roots plus an optional CA file, an optional client
// certificate is presented, and idle connections are pooled. libcurl is
// loaded when a client is created (http/libcurl.hpp); the default roots are
// read on the first TLS connection, once per process. libcurl and OpenSSL
// stay in the .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/connection.hpp"
#include "http/response.hpp"

namespace zorvik_core::http {

struct HttpClientOptions {
  // Bounds each request.
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  // CA file trusted beside the default roots; client certificate and key.
  TlsConnectionConfig tls;
  // Sent as "Authorization: Bearer <token>" when not empty.
  std::string bearer_token;
  // Context of a failure to set up the client itself (not of the TLS files).
  std::string build_context = "build HTTP client";
};

struct HttpRequest {
  std::string_view method = "GET";  // GET, POST, PUT or DELETE (DELETE without a body)
  std::string_view url;
  std::string_view body;
  // No Content-Type header when empty.
  std::string_view content_type;
  // Body bytes kept in the response; the rest is read and dropped.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  // The transfer is cancelled as soon as the final response announces a
  // longer body (Content-Length) or more body bytes than this arrive; the
  // request then fails with code std::errc::file_too_large.
  std::optional<std::uint64_t> cancel_above;
  // Sent as "Range: <range>" when not empty (e.g. "bytes=0-99").
  std::string_view range;
  // Further header fields, sent after those above (an Accept here replaces
  // libcurl's own). Names are tokens and values hold no control character,
  // else the request is refused unsent.
  std::vector<std::pair<std::string, std::string>> headers;
  bool follow_redirects = false;
  // With follow_redirects: whether a redirect may lead to a plain http:// URL.
  // By default only when the request's own URL is http://.
  std::optional<bool> redirect_to_http;
  // The whole transfer must end by then ("transfer did not finish within
  // {limit}", std::errc::timed_out), besides the timeout of each wait.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fewer bytes than this in any window of this length fail the transfer
  // ("transfer slower than {bytes} bytes in {window}"). open() counts body
  // bytes while the reader waits for them; send() counts the bytes sent and
  // received over the whole exchange. 0: no minimum.
  std::size_t min_rate_bytes = 0;
  std::chrono::nanoseconds min_rate_window{0};
  // send() only: asked about once a second while the transfer runs; true
  // ends it with "transfer cancelled" (std::errc::operation_canceled).
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  std::string body;
  // Set when the response head arrived but reading the body failed.
  std::optional<zorvik::Error> body_error;
};

// Failures carry a code where callers branch on the cause:
// std::errc::not_connected when no server was reached (name not resolved,
// connection refused or unreachable), std::errc::timed_out for a time limit,
// std::errc::file_too_large for `cancel_above`.
class HttpClient {
 public:
  // Loads libcurl and reads the CA file and the client identity named by
  // `options.tls`.
  static zorvik::Result<std::shared_ptr<HttpClient>> create(const HttpClientOptions& options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response. Fails only when no
  // response head arrived.
  zorvik::Result<HttpResponse> send(const HttpRequest& request) const;

  // Sends the request and returns once the final response head arrived; the
  // body is read through the result. The timeout bounds the wait for the head
  // and each later wait for body bytes; the request's deadline and minimum
  // rate bound the whole transfer.
  zorvik::Result<std::unique_ptr<DownloadResponse>> open(const HttpRequest& request) const;

  std::chrono::nanoseconds timeout() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks that `url` is an absolute http:// or https:// URL.
zorvik::Status check_http_url(std::string_view url);

// True for "localhost" and for IPv4 127.0.0.0/8 and IPv6 ::1 host texts
// (brackets allowed).
bool is_loopback_host(std::string_view host);

// The standard reason phrase of a status ("Not Found" for 404); empty for a
// status without one.
std::string_view reason_phrase(long status);
// The status as "404 Not Found", or the bare code without a standard phrase.
std::string status_text(long status);

// True when a header value holds a control character (below 32 except tab, or 127).
bool has_control_character(std::string_view value);

}  // namespace zorvik_core::http

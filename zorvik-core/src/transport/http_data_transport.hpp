#pragma once
// Bulk payloads over HTTPS to and from URLs the cloud grants per request:
// artefact downloads (streamed), diagnostics and large-payload uploads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "config/connection.hpp"
#include "http/response.hpp"

namespace zorvik_core::http {
class HttpClient;
}

namespace zorvik_core::datatransport {

using Headers = http::Headers;
using DownloadResponse = http::DownloadResponse;

struct DataTransportConfig {
  // Sent as a bearer authorization on every request when not empty.
  std::string bearer_token;
  // CA certificates trusted beside the default roots, and the client identity.
  TlsConnectionConfig tls;
  // Bounds each request; zero means 300 s.
  std::chrono::nanoseconds request_timeout{};
};

class DataTransport {
 public:
  virtual ~DataTransport() = default;
  // GET; succeeds on a 2xx status and hands the body back unread.
  virtual zorvik::Result<std::unique_ptr<DownloadResponse>> download(std::string_view url) = 0;
  // PUT of the whole body; fails on a 4xx or 5xx status.
  virtual zorvik::Status upload(std::string_view url, std::string_view body, std::string_view content_type) = 0;
};

// Blocking HTTP client set up with the device's TLS identity; safe to share
// between threads.
class HttpDataTransport final : public DataTransport {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{300};

  // Sets the client up at once: unusable TLS files are reported here.
  static zorvik::Result<std::unique_ptr<HttpDataTransport>> create(const DataTransportConfig& config);
  // Sets the client up on the first request instead, so that a process that
  // makes none neither loads libcurl nor reads TLS files; a failure to set it
  // up fails that request, and the next one tries again.
  static std::unique_ptr<HttpDataTransport> deferred(DataTransportConfig config);

  zorvik::Result<std::unique_ptr<DownloadResponse>> download(std::string_view url) override;
  zorvik::Status upload(std::string_view url, std::string_view body, std::string_view content_type) override;

  std::chrono::nanoseconds request_timeout() const;

 private:
  explicit HttpDataTransport(DataTransportConfig config) : config_(std::move(config)) {}
  zorvik::Result<std::shared_ptr<const http::HttpClient>> client();

  DataTransportConfig config_;
  std::mutex client_mu_;
  std::shared_ptr<const http::HttpClient> client_;
};

}  // namespace zorvik_core::datatransport

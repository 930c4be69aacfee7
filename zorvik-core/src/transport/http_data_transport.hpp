#pragma once
// Bulk payloads over HTTPS to and from URLs the cloud grants per request:
// artefact downloads (streamed), diagnostics and large-payload uploads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/connection.hpp"

namespace zorvik_core::transport::curl {
class HttpClient;
}

namespace zorvik_core::datatransport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct DataTransportConfig {
  // Sent as a bearer authorization on every request when not empty.
  std::string bearer_token;
  // CA certificates trusted beside the default roots, and the client identity.
  TlsConnectionConfig tls;
  // Bounds each request; zero means 300 s.
  std::chrono::nanoseconds request_timeout{};
};

// An HTTP response whose body has not been read yet.
class DownloadResponse {
 public:
  virtual ~DownloadResponse() = default;
  virtual long status() const = 0;
  // Header fields of the final response, in the order received.
  virtual const Headers& headers() const = 0;
  // Reads up to `buffer.size()` body bytes; 0 means the body has ended.
  virtual zorvik::Result<std::size_t> read(std::span<char> buffer) = 0;

  // Reads the rest of the body into memory (for small bodies only).
  zorvik::Result<std::string> read_to_end();
};

class DataTransport {
 public:
  virtual ~DataTransport() = default;
  // GET; succeeds on a 2xx status and hands the body back unread.
  virtual zorvik::Result<std::unique_ptr<DownloadResponse>> download(std::string_view url) = 0;
  // PUT of the whole body; fails on a 4xx or 5xx status.
  virtual zorvik::Status upload(std::string_view url, std::string_view body, std::string_view content_type) = 0;
};

// Blocking HTTP client set up once with the device's TLS identity; safe to
// share between threads.
class HttpDataTransport final : public DataTransport {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{300};

  static zorvik::Result<std::unique_ptr<HttpDataTransport>> create(const DataTransportConfig& config);

  zorvik::Result<std::unique_ptr<DownloadResponse>> download(std::string_view url) override;
  zorvik::Status upload(std::string_view url, std::string_view body, std::string_view content_type) override;

  std::chrono::nanoseconds request_timeout() const;

 private:
  explicit HttpDataTransport(std::shared_ptr<transport::curl::HttpClient> client) : client_(std::move(client)) {}
  std::shared_ptr<transport::curl::HttpClient> client_;
};

}  // namespace zorvik_core::datatransport

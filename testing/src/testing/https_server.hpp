#pragma once
// A loopback HTTP(S) server for tests: handlers by method and path, a record of
// every request received, a certificate from a test CA and, optionally,
// client-certificate verification. The HTTP library stays in the .cpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "testing/test_pki.hpp"

namespace zorvik::testing {

struct HttpRequest {
  std::string method;
  std::string path;                                          // without the query, percent-decoded
  std::string target;                                        // the request target exactly as sent
  std::string query;                                         // raw text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string client_common_name;  // CN of a verified client certificate, if any

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers{};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  bool tls = true;
  // Refuse TLS clients without a certificate from the server's CA.
  bool require_client_certificate = false;
  // Signs the server certificate and the client certificate; a fresh root is made when none is given.
  std::optional<TestCa> ca{};
  std::string client_common_name = "zorvik-test-client";
};

class HttpsServer {
 public:
  // Binds a free loopback port and starts serving in the background.
  static Result<std::unique_ptr<HttpsServer>> start(HttpServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Routes `method` and `path` to `handler`, replacing an earlier one. A path
  // ending in '*' matches every path with that prefix. Unrouted requests get 404.
  // May be called while serving.
  void handle(const std::string& method, const std::string& path, HttpHandler handler);

  // Stops serving and waits for the server thread; idempotent.
  void stop();

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:P" or "http://127.0.0.1:P".
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }

  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  void clear_requests();
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  const TestCa& ca() const;
  std::filesystem::path ca_cert_path() const;  // the CA bundle clients trust
  std::filesystem::path client_cert_path() const;
  std::filesystem::path client_key_path() const;

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace zorvik::testing

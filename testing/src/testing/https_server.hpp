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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "testing/test_pki.hpp"

namespace zorvik::testing {

// The bytes a "Range: bytes=first-last" header asks for; `last` none for "first-".
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
  bool operator==(const ByteRange&) const = default;
};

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
  // The one range of the Range header; none without one or for any other form.
  std::optional<ByteRange> range() const;
};

// A body made while it is sent, for bodies too large to hold.
struct GeneratedBody {
  // Fills `out` with the body's bytes from `offset` on.
  std::function<void(std::uint64_t offset, std::span<char> out)> fill{};
  // Bytes in all; none: sent chunked and without end, until the client leaves.
  std::optional<std::uint64_t> size{};
  // A trickle: at most this many bytes per write (0: 64 KiB), each write
  // after the first this long after the one before (a stall when long; the
  // pause ends when the server stops).
  std::size_t block = 0;
  std::chrono::milliseconds pause{0};
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent in place of `body` when set.
  std::optional<GeneratedBody> generated{};
  // The body's full length is announced but only this many bytes are sent
  // before the connection is closed.
  std::optional<std::uint64_t> cut_after{};
  // Nothing is answered for this long, or until the server stops (a server
  // that never answers).
  std::optional<std::chrono::milliseconds> hold{};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A redirect to `location`.
HttpResponse redirect_to(std::string location, int status = 302);

// How a ranged GET of a served file is answered: 206 with the bytes asked
// for, or 200 with the whole file.
enum class RangeAnswer { partial, whole };

// A planned misbehaviour of a served file for chosen requests.
struct FileFault {
  // The requests whose range starts at this byte (0 for requests without a range).
  std::uint64_t first_byte = 0;
  // Which of those requests, counted from 0 in order of arrival; empty: all.
  std::vector<int> attempts{};
  // When not 0: this status with a short text body instead of the bytes.
  int status = 0;
  // The first byte of the answer inverted.
  bool wrong_bytes = false;
  // Only this many body bytes, then the connection closes.
  std::optional<std::uint64_t> cut_after{};
};

struct ServedFile {
  std::shared_ptr<const std::string> content{};
  RangeAnswer ranges = RangeAnswer::partial;
  std::vector<FileFault> faults{};
  // The answer to a GET without a Range header in place of the content (a
  // chunk manifest served at the artefact's own URL).
  std::optional<std::string> unranged_body{};
};

// A handler serving `file` for GET: a single "bytes=first-last" or
// "bytes=first-" range as `ranges` says (416 for a range starting past the
// end), faults as planned. Requests are counted per range start.
HttpHandler serve_file(ServedFile file);

struct HttpServerOptions {
  bool tls = true;
  // Refuse TLS clients without a certificate from the server's CA.
  bool require_client_certificate = false;
  // Signs the server certificate and the client certificate; a fresh root is made when none is given.
  std::optional<TestCa> ca{};
  std::string client_common_name = "zorvik-test-client";
  // The loopback port to listen on; 0 takes a free one.
  uint16_t port = 0;
};

class HttpsServer {
 public:
  // Binds a loopback port (a free one unless the options name it) and starts
  // serving in the background.
  static Result<std::unique_ptr<HttpsServer>> start(HttpServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Routes `method` and `path` to `handler`, replacing an earlier one. A path
  // ending in '*' matches every path with that prefix. Unrouted requests get 404.
  // May be called while serving.
  void handle(const std::string& method, const std::string& path, HttpHandler handler);

  // Stops serving and waits for the server thread; idempotent. Held answers
  // and trickle pauses end at once.
  void stop();

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:P" or "http://127.0.0.1:P".
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }

  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  void clear_requests();
  // How many requests for `path` (without the query) arrived so far.
  std::size_t hits(const std::string& path) const;
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until no connection is being served. A test that forks while the
  // server runs waits for this first: a server thread closing a connection
  // may hold a lock of the allocator or the TLS library, which the child
  // would then never get.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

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

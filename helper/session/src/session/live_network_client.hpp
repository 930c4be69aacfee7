#pragma once
// The helper's one client of the cloud and the release hosts. Every request
// is bounded in time (its own limit for connecting, that limit plus 2 s for
// the whole exchange) and in response size while the bytes arrive; nothing
// is cached, no cookie kept, no redirect followed; a bearer token goes only
// where the call carries one, and the status token only to the
// device-status addresses.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/network.hpp"

namespace zorvik_core::http {
class HttpClient;
}

namespace zorvik::lumbra {

// A request as `post` sends it; building one sends nothing.
struct PreparedRequest {
  std::string method{};
  std::string url{};
  std::string body{};
  std::string contentType{};
  // Beside Content-Type, in this order.
  std::vector<std::pair<std::string, std::string>> headers{};
  double timeout = 0;
};

// The POST of `form` to `url`: to the enrolment address the body "{}" with
// the protocol, architecture and (from the form's "bundled") bundled-nodes
// headers; to a device-status address the form's "json" as a JSON body;
// anywhere else the form URL-encoded. `bearer` goes in Authorization.
PreparedRequest postRequest(const std::string& url, const std::map<std::string, std::string>& form,
                            const std::optional<std::string>& bearer, double timeout);

// "key=value" pairs in ascending key order joined by "&"; letters, digits
// (Unicode's letter, mark and number classes), "-", "." and "_" kept, every
// other character percent-encoded as its UTF-8 bytes in upper-case hex.
std::string formURLEncoded(const std::map<std::string, std::string>& form);

// Whether `name` is the file a download to the file named `target` streams
// its body into before it is whole (".<target>.<16 hex digits>.download",
// in the same folder).
bool isPartialDownload(std::string_view name, std::string_view target);

class LiveNetworkClient final : public HTTPClient, public ResourceClient {
 public:
  // `extraCA`: a PEM file trusted beside the system's roots.
  explicit LiveNetworkClient(std::optional<std::string> extraCA = std::nullopt);
  ~LiveNetworkClient() override;

  // A bearer is sent only where it belongs (a status token to the
  // device-status addresses, another one to the token and enrolment
  // addresses); elsewhere nothing is sent and the call fails.
  HTTPResponse post(const std::string& url, const std::map<std::string, std::string>& form,
                    const std::optional<std::string>& bearer, double timeout) override;
  // Only to a device-status address with a status token.
  HTTPResponse get(const std::string& url, const std::string& bearer, double timeout, std::int64_t maxBytes) override;
  HTTPResponse remove(const std::string& url, const std::string& bearer, double timeout) override;
  std::string fetch(const std::string& url, std::int64_t maxBytes, double timeout) override;
  // Streams the body into a file beside `to` and puts it in place of `to`
  // only once it arrived whole; after a failure `to` is as it was.
  void download(const std::string& url, const std::filesystem::path& to, std::int64_t maxBytes,
                double timeout) override;

 private:
  HTTPResponse perform(const PreparedRequest& request, std::int64_t maxBytes);
  std::shared_ptr<zorvik_core::http::HttpClient> session(double timeout);

  std::optional<std::string> extraCA_;
  std::mutex mutex_;
  // One per time limit, made on first use and kept for the process.
  std::map<double, std::shared_ptr<zorvik_core::http::HttpClient>> sessions_;
};

}  // namespace zorvik::lumbra

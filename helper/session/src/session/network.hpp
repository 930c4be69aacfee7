#pragma once
// The helper's two faces of the cloud: HTTPClient for the device sign-in,
// enrolment, readiness and device-status calls, ResourceClient for the
// release feed and the app archive. Every failure is a thrown LumbraFailure.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zorvik::lumbra {

struct HTTPResponse {
  int status = 0;
  std::string body;
  bool requestSent = false;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // A form POST; a redirect comes back as an ordinary response.
  virtual HTTPResponse post(const std::string& url, const std::map<std::string, std::string>& form,
                            const std::optional<std::string>& bearer, double timeout) = 0;
  virtual HTTPResponse get(const std::string& url, const std::string& bearer, double timeout,
                           std::int64_t maxBytes) = 0;
  // `delete` is a keyword: the DELETE request.
  virtual HTTPResponse remove(const std::string& url, const std::string& bearer, double timeout) = 0;
};

class ResourceClient {
 public:
  virtual ~ResourceClient() = default;
  virtual std::string fetch(const std::string& url, std::int64_t maxBytes, double timeout) = 0;
  virtual void download(const std::string& url, const std::filesystem::path& to, std::int64_t maxBytes,
                        double timeout) = 0;
};

}  // namespace zorvik::lumbra

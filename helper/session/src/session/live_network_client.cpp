#include "session/live_network_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <system_error>

#include "common/characters.hpp"
#include "common/fs.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "session/cloud_addresses.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

namespace http = zorvik_core::http;

constexpr std::int64_t kPostLimit = 65536;
constexpr std::int64_t kDeleteLimit = 4096;

constexpr const char* kFailed = "The network request failed.";
constexpr const char* kTimedOut = "The network request timed out.";
constexpr const char* kOverLimit = "The response was larger than the allowed limit.";
constexpr const char* kUnreadable = "The response could not be read within its limit.";
constexpr const char* kReleaseRedirect =
    "The release host redirected. The download was refused and the installed binary was not changed.";
constexpr const char* kNoManifest = "The release service did not return the manifest. Nothing was changed.";
constexpr const char* kDownloadTimedOut = "The download timed out. The installed binary was not changed.";
constexpr const char* kDownloadFailed = "The download failed. The installed binary was not changed.";
constexpr const char* kSizeRejected = "The download size was rejected. The installed binary was not changed.";

bool isRedirect(long status) {
  return status >= 300 && status < 400;
}

bool validTimeout(double timeout) {
  return std::isfinite(timeout) && timeout > 0 && timeout < 86400.0 * 365;
}

std::chrono::nanoseconds wholeExchange(double timeout) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout + 2.0));
}

// A failed exchange as the caller sees it: not sent (safe to repeat), over
// time, or anything else, which may have reached the server.
LumbraFailure transportFailure(const Error& error) {
  if (error.code() == std::errc::not_connected) return LumbraFailure("NETWORK", kFailed, true, false);
  if (error.code() == std::errc::timed_out) return LumbraFailure("NETWORK", kTimedOut, true, true);
  return LumbraFailure("NETWORK", kFailed, false, true);
}

LumbraFailure downloadFailure(const Error& error) {
  if (error.code() == std::errc::timed_out) return LumbraFailure("NETWORK", kDownloadTimedOut, true, false);
  return LumbraFailure("NETWORK", kDownloadFailed, true, false);
}

void percentEncode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [&](unsigned char byte) {
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_')
        out.push_back(static_cast<char>(c));
      else
        escape(c);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = utf8_seq(text, i, cp);
    if (n == 0) {  // not UTF-8: the byte itself
      escape(c);
      ++i;
      continue;
    }
    if (unicode_alphanumeric(cp))
      out.append(text.substr(i, n));
    else
      for (std::size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(text[i + k]));
    i += n;
  }
}

constexpr std::string_view kPartialSuffix = ".download";
constexpr std::size_t kSuffixDigits = 16;

std::string randomSuffix() {
  std::array<unsigned char, kSuffixDigits / 2> bytes{};
  if (!zorvik::fill_random(bytes.data(), bytes.size())) throw LumbraFailure("NETWORK", kDownloadFailed, true, false);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

http::HttpRequest toRequest(const PreparedRequest& p, std::int64_t maxBytes) {
  http::HttpRequest r;
  r.method = p.method;
  r.url = p.url;
  r.body = p.body;
  r.content_type = p.contentType;
  r.body_limit = static_cast<std::size_t>(maxBytes);
  r.cancel_above = static_cast<std::uint64_t>(maxBytes);
  r.headers = p.headers;
  return r;
}

}  // namespace

std::string formURLEncoded(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [key, value] : form) {  // std::map: ascending byte order
    if (!out.empty()) out.push_back('&');
    percentEncode(key, out);
    out.push_back('=');
    percentEncode(value, out);
  }
  return out;
}

PreparedRequest postRequest(const std::string& url, const std::map<std::string, std::string>& form,
                            const std::optional<std::string>& bearer, double timeout) {
  PreparedRequest r{.method = "POST", .url = url, .timeout = timeout};
  if (url == EnrollmentEndpoint::enrollment()) {
    r.contentType = "application/json";
    r.body = "{}";
    r.headers = {{"X-Zorvik-Lumbra-Protocol", "2"}, {"X-Zorvik-Lumbra-Arch", "arm64"}};
    if (auto it = form.find("bundled"); it != form.end()) r.headers.emplace_back("X-Zorvik-Lumbra-Bundled", it->second);
  } else if (auto json = form.find("json"); json != form.end() && DeviceStatus::known(url)) {
    r.contentType = "application/json";
    r.body = json->second;
  } else {
    r.contentType = "application/x-www-form-urlencoded";
    r.body = formURLEncoded(form);
  }
  if (bearer) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return r;
}

LiveNetworkClient::LiveNetworkClient(std::optional<std::string> extraCA) : extraCA_(std::move(extraCA)) {}
LiveNetworkClient::~LiveNetworkClient() = default;

std::shared_ptr<http::HttpClient> LiveNetworkClient::session(double timeout) {
  std::lock_guard lock(mutex_);
  auto& slot = sessions_[timeout];
  if (slot) return slot;
  http::HttpClientOptions options;
  // Connecting gets the request's own limit, the whole exchange 2 s more:
  // a connect or first-byte wait can never outlast the exchange.
  options.timeout = wholeExchange(timeout);
  if (extraCA_) options.tls.ca_cert_path = *extraCA_;
  auto client = http::HttpClient::create(options);
  if (!client) throw LumbraFailure("NETWORK", kFailed, true, false);  // nothing was sent
  slot = std::move(*client);
  return slot;
}

HTTPResponse LiveNetworkClient::perform(const PreparedRequest& request, std::int64_t maxBytes) {
  if (maxBytes < 0) throw LumbraFailure("NETWORK", kOverLimit, false, false);
  if (!validTimeout(request.timeout)) throw LumbraFailure("NETWORK", kFailed, false, false);
  auto client = session(request.timeout);
  auto response = client->send(toRequest(request, maxBytes));
  if (!response) throw transportFailure(response.error());
  if (response->body_error) throw transportFailure(*response->body_error);
  if (response->body.size() > static_cast<std::uint64_t>(maxBytes))
    throw LumbraFailure("NETWORK", kUnreadable, false, true);
  return HTTPResponse{static_cast<int>(response->status), std::move(response->body), true};
}

HTTPResponse LiveNetworkClient::post(const std::string& url, const std::map<std::string, std::string>& form,
                                     const std::optional<std::string>& bearer, double timeout) {
  // A credential goes only where it belongs: a status token to the
  // device-status addresses, any other bearer to the token and enrolment
  // addresses. Anything else is not sent.
  if (bearer &&
      (isStatusToken(*bearer) ? !DeviceStatus::known(url)
                              : url != EnrollmentEndpoint::token() && url != EnrollmentEndpoint::enrollment()))
    throw LumbraFailure("NETWORK", kFailed, false, false);
  return perform(postRequest(url, form, bearer, timeout), kPostLimit);
}

HTTPResponse LiveNetworkClient::get(const std::string& url, const std::string& bearer, double timeout,
                                    std::int64_t maxBytes) {
  if (!DeviceStatus::known(url) || !isStatusToken(bearer))
    throw LumbraFailure("NETWORK", "Device status was not read.", false, false);
  PreparedRequest r{.method = "GET",
                    .url = url,
                    .headers = {{"Authorization", "Bearer " + bearer}, {"Accept", "application/json"}},
                    .timeout = timeout};
  auto response = perform(r, maxBytes);
  if (isRedirect(response.status))
    throw LumbraFailure("REDIRECT_REJECTED", "Device status redirected. The result was ignored.", false, false);
  return response;
}

HTTPResponse LiveNetworkClient::remove(const std::string& url, const std::string& bearer, double timeout) {
  if (!DeviceStatus::known(url) || !isStatusToken(bearer))
    throw LumbraFailure("NETWORK", "Device status was not revoked.", false, false);
  PreparedRequest r{
      .method = "DELETE", .url = url, .headers = {{"Authorization", "Bearer " + bearer}}, .timeout = timeout};
  auto response = perform(r, kDeleteLimit);
  if (isRedirect(response.status))
    throw LumbraFailure("REDIRECT_REJECTED", "Device status redirected. The credential was not revoked.", false, true);
  return response;
}

std::string LiveNetworkClient::fetch(const std::string& url, std::int64_t maxBytes, double timeout) {
  auto response = perform(PreparedRequest{.method = "GET", .url = url, .timeout = timeout}, maxBytes);
  if (isRedirect(response.status)) throw LumbraFailure("REDIRECT_REJECTED", kReleaseRedirect, false, false);
  if (response.status != 200) throw LumbraFailure("NETWORK", kNoManifest, true, false);
  return std::move(response.body);
}

bool isPartialDownload(std::string_view name, std::string_view target) {
  const std::size_t prefix = target.size() + 2;
  if (name.size() != prefix + kSuffixDigits + kPartialSuffix.size() || !name.starts_with('.') ||
      !name.ends_with(kPartialSuffix) || name.substr(1, target.size()) != target || name[prefix - 1] != '.')
    return false;
  for (const char c : name.substr(prefix, kSuffixDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void LiveNetworkClient::download(const std::string& url, const std::filesystem::path& to, std::int64_t maxBytes,
                                 double timeout) {
  if (!validTimeout(timeout)) throw LumbraFailure("NETWORK", kDownloadFailed, true, false);
  if (maxBytes <= 0) throw LumbraFailure("SIZE_MISMATCH", kSizeRejected, false, false);
  auto client = session(timeout);
  http::HttpRequest request;
  request.url = url;
  request.cancel_above = static_cast<std::uint64_t>(maxBytes);
  request.deadline = std::chrono::steady_clock::now() + wholeExchange(timeout);
  auto response = client->open(request);
  if (!response) throw downloadFailure(response.error());
  const long status = (*response)->status();
  if (isRedirect(status)) throw LumbraFailure("REDIRECT_REJECTED", kReleaseRedirect, false, false);
  if (status != 200) throw LumbraFailure("NETWORK", kDownloadFailed, true, false);

  // The body lands beside `to` and replaces it only when whole, so a failed
  // or late transfer never touches the destination.
  const auto folder = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
  std::string partial_name = ".";
  partial_name.append(to.filename().string()).append(".").append(randomSuffix()).append(kPartialSuffix);
  const auto partial = folder / partial_name;
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw LumbraFailure("NETWORK", kDownloadFailed, true, false);
  auto discard = [&](LumbraFailure failure) {
    fd.reset();
    (void)::unlink(partial.c_str());
    throw failure;
  };
  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = (*response)->read(buffer);
    if (!n) discard(downloadFailure(n.error()));
    if (*n == 0) break;
    total += *n;
    if (!write_all(fd.get(), std::string_view(buffer.data(), *n)))
      discard(LumbraFailure("NETWORK", kDownloadFailed, true, false));
  }
  response->reset();  // the connection goes before the file is placed
  if (total == 0 || total > static_cast<std::uint64_t>(maxBytes))
    discard(LumbraFailure("SIZE_MISMATCH", kSizeRejected, false, false));
  fd.reset();
  if (::rename(partial.c_str(), to.c_str()) != 0) {
    (void)::unlink(partial.c_str());
    throw LumbraFailure("NETWORK", kDownloadFailed, true, false);
  }
}

}  // namespace zorvik::lumbra

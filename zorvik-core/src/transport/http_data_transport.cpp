#include "transport/http_data_transport.hpp"

#include <fmt/format.h>

#include "http/client.hpp"

namespace zorvik_core::datatransport {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::size_t kErrorBodyBytes = 1024;

// Decodes UTF-8, putting U+FFFD in place of each maximal invalid sequence.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < in.size(); ++j) {
      auto b = static_cast<unsigned char>(in[i + j]);
      bool ok = j == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
    }
    if (j == need + 1) {
      out.append(in.substr(i, j));
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<HttpDataTransport>> HttpDataTransport::create(const DataTransportConfig& config) {
  std::unique_ptr<HttpDataTransport> t(new HttpDataTransport(config));
  ZV_TRY(t->client());
  return t;
}

std::unique_ptr<HttpDataTransport> HttpDataTransport::deferred(DataTransportConfig config) {
  return std::unique_ptr<HttpDataTransport>(new HttpDataTransport(std::move(config)));
}

Result<std::shared_ptr<const http::HttpClient>> HttpDataTransport::client() {
  std::lock_guard lock(client_mu_);
  if (client_) return client_;
  http::HttpClientOptions options;
  options.timeout = request_timeout();
  options.tls = config_.tls;
  options.bearer_token = config_.bearer_token;
  options.build_context = "build HTTP data transport client";
  client_ = ZV_TRY(http::HttpClient::create(options));
  return client_;
}

std::chrono::nanoseconds HttpDataTransport::request_timeout() const {
  return config_.request_timeout > std::chrono::nanoseconds::zero() ? config_.request_timeout
                                                                     : std::chrono::nanoseconds(kDefaultTimeout);
}

Result<std::unique_ptr<DownloadResponse>> HttpDataTransport::download(std::string_view url) {
  if (auto st = http::check_http_url(url); !st)
    return fail(std::move(st.error()).context(fmt::format("build download request for {}", url)));
  http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.follow_redirects = true;
  auto client = this->client();
  if (!client) return fail(std::move(client.error()).context(fmt::format("download {}", url)));
  auto response = (*client)->open(request);
  if (!response) return fail(std::move(response.error()).context(fmt::format("download {}", url)));
  long status = (*response)->status();
  if (status < 200 || status > 299) return fail(fmt::format("download: HTTP {}", status));
  return std::move(*response);
}

Status HttpDataTransport::upload(std::string_view url, std::string_view body, std::string_view content_type) {
  if (http::has_control_character(content_type))
    return fail(Error("invalid Content-Type header value").context(fmt::format("build upload request for {}", url)));
  if (auto st = http::check_http_url(url); !st)
    return fail(std::move(st.error()).context(fmt::format("build upload request for {}", url)));
  http::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.body = body;
  request.content_type = content_type;
  request.body_limit = kErrorBodyBytes;
  auto client = this->client();
  if (!client) return fail(std::move(client.error()).context(fmt::format("upload {}", url)));
  auto response = (*client)->send(request);
  if (!response) return fail(std::move(response.error()).context(fmt::format("upload {}", url)));
  if (response->status >= 400 && response->status <= 599)
    return fail(fmt::format("upload: HTTP {}: {}", response->status, utf8_lossy(response->body)));
  return {};
}

}  // namespace zorvik_core::datatransport

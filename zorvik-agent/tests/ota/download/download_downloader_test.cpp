// The artefact downloader against real loopback servers (HTTPS with a test
// CA, and plain HTTP as a redirect target): ranges as sent, status and
// transport errors, the URL gate, redirects, and streaming into a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "ota/download/download.hpp"
#include "testing/env.hpp"
#include "testing/free_port.hpp"
#include "testing/https_server.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using namespace zorvik_agent::ota::download;
namespace zt = zorvik::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<zt::HttpsServer> start_server(zt::HttpServerOptions options = {}) {
  auto server = zt::HttpsServer::start(std::move(options));
  if (!server) throw std::runtime_error(server.error().render());
  return std::move(*server);
}

std::shared_ptr<HttpsDownloader> downloader_for(const zt::HttpsServer& server, HttpsDownloaderOptions options = {}) {
  options.ca_file = server.ca_cert_path().string();
  auto d = HttpsDownloader::create(options);
  if (!d) throw std::runtime_error(d.error().render());
  return *d;
}

using zorvik::testing::read_all;

// Bytes the process's allocator holds for live allocations (a sanitizer's
// quarantine of freed blocks left out).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(Downloader, RangesAreAskedForAsWritten) {
  auto server = start_server();
  auto content = std::make_shared<const std::string>(200, 'x');
  server->handle("GET", "/file", zt::serve_file({.content = content}));
  server->handle("GET", "/whole", zt::serve_file({.content = content, .ranges = zt::RangeAnswer::whole}));
  auto d = downloader_for(*server);
  const auto url = server->url("/file");

  auto part = d->download_range(url, 100, 50, Redirects::https_only);
  ASSERT_TRUE(part) << part.error().render();
  EXPECT_EQ(*part, std::string(50, 'x'));
  // No request at all for an empty range.
  auto empty = d->download_range(url, 7, 0, Redirects::https_only);
  ASSERT_TRUE(empty) << empty.error().render();
  EXPECT_EQ(*empty, "");
  // The end stops at the largest 64-bit value; the server refuses the range.
  auto top = d->download_range(url, 18446744073709551606u, 20, Redirects::https_only);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "range download: HTTP 416 Range Not Satisfiable");
  // A 200 with the whole file: one byte beyond the range is kept, so the
  // caller's length check sees it; the rest is not read.
  auto whole = d->download_range(server->url("/whole"), 10, 5, Redirects::https_only);
  ASSERT_TRUE(whole) << whole.error().render();
  EXPECT_EQ(whole->size(), 6u);

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=100-149");
  EXPECT_EQ(requests[1].header("Range"), "bytes=18446744073709551606-18446744073709551615");
  EXPECT_EQ(requests[2].header("Range"), "bytes=10-14");
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), std::nullopt);
}

TEST(Downloader, StatusAndTransportFailures) {
  auto server = start_server();
  server->handle("GET", "/not-modified", [](const zt::HttpRequest&) { return zt::HttpResponse{304, ""}; });
  server->handle("GET", "/no-content", [](const zt::HttpRequest&) { return zt::HttpResponse{204, ""}; });
  server->handle("GET", "/boom", [](const zt::HttpRequest&) { return zt::HttpResponse{500, "boom"}; });
  server->handle("GET", "/big", [](const zt::HttpRequest&) { return zt::HttpResponse{200, std::string(1025, 'b')}; });
  auto d = downloader_for(*server);

  struct Case {
    const char* path;
    std::string error;  // empty: succeeds with an empty body
  };
  for (const Case& c : {Case{"/missing", "download: HTTP 404 Not Found"},
                        Case{"/not-modified", "download: HTTP 304 Not Modified"}, Case{"/no-content", ""},
                        Case{"/big", "download: the body of " + server->url("/big") + " is longer than 1024 bytes"}}) {
    auto got = d->download(server->url(c.path), 1024, Redirects::https_only);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().render();
      EXPECT_EQ(*got, "") << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().render(), c.error) << c.path;
    }
  }
  auto range = d->download_range(server->url("/boom"), 0, 4, Redirects::https_only);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().render(), "range download: HTTP 500 Internal Server Error");

  // Nobody listens on the port: the transport failure names the URL.
  const std::string closed = "https://127.0.0.1:" + std::to_string(*zt::free_port()) + "/a";
  auto refused = d->download(closed, 1024, Redirects::https_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "download: " + closed);
  auto refused_range = d->download_range(closed, 0, 1, Redirects::https_only);
  ASSERT_FALSE(refused_range);
  EXPECT_EQ(refused_range.error().message(), "range download: " + closed);

  // A CA file that cannot be read: the client is not built.
  HttpsDownloaderOptions unreadable_ca;
  unreadable_ca.ca_file = "/nonexistent/ca.pem";
  auto broken = HttpsDownloader::create(unreadable_ca);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "build HTTP client");
  // Built on first use, the same client fails each request the same way
  // (an empty range still asks for nothing).
  auto deferred = HttpsDownloader::create_on_first_use(unreadable_ca);
  auto first = deferred->download(server->url("/a"), 1024, Redirects::https_only);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "build HTTP client");
  auto again = deferred->download_range(server->url("/a"), 0, 1, Redirects::https_only);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "build HTTP client");
  EXPECT_TRUE(deferred->download_range(server->url("/a"), 0, 0, Redirects::https_only));
}

TEST(Downloader, UrlGate) {
  struct Case {
    std::string url;
    bool insecure;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {"https://example.com/a", false, ""},
      {"HTTPS://example.com/a", false, ""},
      {"http://example.com/a", false, "insecure http:// URL not allowed (set allow_insecure_http to enable)"},
      {"http://example.com/a", true, ""},
      {"ftp://example.com/a", true, "URL scheme \"ftp\" not allowed, only https is permitted"},
      {"File:///etc/passwd", false, "URL scheme \"file\" not allowed, only https is permitted"},
      {"not a url", false, "invalid URL: not a url"},
      {"https://", false, "invalid URL: https://"},
  };
  for (const auto& c : cases) {
    auto st = validate_url(c.url, c.insecure);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().render();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.error) << c.url;
    }
  }
}

TEST(Downloader, RedirectsToHttpOnlyWhenInsecureHttpIsAllowed) {
  auto secure = start_server();
  auto plain = start_server({.tls = false});
  plain->handle("GET", "/file", [](const zt::HttpRequest&) { return zt::HttpResponse{200, "plain bytes"}; });
  secure->handle("GET", "/file", [](const zt::HttpRequest&) { return zt::HttpResponse{200, "secure bytes"}; });
  secure->handle("GET", "/to-https", [&](const zt::HttpRequest&) { return zt::redirect_to(secure->url("/file")); });
  secure->handle("GET", "/to-http", [&](const zt::HttpRequest&) { return zt::redirect_to(plain->url("/file"), 301); });
  auto d = downloader_for(*secure);

  auto followed = d->download(secure->url("/to-https"), 1024, Redirects::https_only);
  ASSERT_TRUE(followed) << followed.error().render();
  EXPECT_EQ(*followed, "secure bytes");

  auto refused = d->download(secure->url("/to-http"), 1024, Redirects::https_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "download: " + secure->url("/to-http"));
  zorvik::testing::TempDir dir;
  auto streamed = stream_url_to_file(*d, secure->url("/to-http"), dir.path() / "f", Redirects::https_only);
  ASSERT_FALSE(streamed);
  auto ranged = d->download_range(secure->url("/to-http"), 0, 5, Redirects::https_only);
  ASSERT_FALSE(ranged);
  EXPECT_TRUE(plain->requests().empty());

  auto allowed = d->download(secure->url("/to-http"), 1024, redirects_for(true));
  ASSERT_TRUE(allowed) << allowed.error().render();
  EXPECT_EQ(*allowed, "plain bytes");
  EXPECT_EQ(plain->requests().size(), 1u);
}

TEST(StreamUrlToFile, WritesTheBodyAndLeavesAnEarlierFileOnAFailedRequest) {
  auto server = start_server();
  std::string body(3 * (1 << 20) + 11, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 253);
  server->handle("GET", "/file", [&](const zt::HttpRequest&) { return zt::HttpResponse{200, body}; });
  server->handle("GET", "/cut", [&](const zt::HttpRequest&) {
    zt::HttpResponse r{200, body};
    r.cut_after = 1 << 20;
    return r;
  });
  server->handle("GET", "/empty", [](const zt::HttpRequest&) { return zt::HttpResponse{200, ""}; });
  auto d = downloader_for(*server);
  zorvik::testing::TempDir dir;
  const auto dest = dir.path() / "artifact";

  ASSERT_TRUE(stream_url_to_file(*d, server->url("/file"), dest, Redirects::https_only));
  EXPECT_TRUE(read_all(dest) == body);

  // A request that fails before any body byte leaves the file as it was.
  auto missing = stream_url_to_file(*d, server->url("/missing"), dest, Redirects::https_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "download: HTTP 404 Not Found");
  EXPECT_EQ(std::filesystem::file_size(dest), body.size());

  // A body cut short fails; the partial file stays.
  auto cut = stream_url_to_file(*d, server->url("/cut"), dest, Redirects::https_only);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "read download body: " + server->url("/cut"));
  EXPECT_LE(std::filesystem::file_size(dest), std::uintmax_t{1} << 20);

  // An empty body makes an empty file.
  ASSERT_TRUE(stream_url_to_file(*d, server->url("/empty"), dest, Redirects::https_only));
  EXPECT_EQ(std::filesystem::file_size(dest), 0u);

  auto unwritable =
      stream_url_to_file(*d, server->url("/file"), dir.path() / "no-such-dir" / "f", Redirects::https_only);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "create " + (dir.path() / "no-such-dir" / "f").string());
}

// A body that trickles (a byte every half second of a 6 MB one) holds a
// request no longer than the minimum rate, the request's deadline or the
// downloader's timeout allow, whichever comes first.
TEST(StreamUrlToFile, ATrickleEndsOnTheMinimumRateOrTheDeadline) {
  using namespace std::chrono_literals;
  auto server = start_server();
  server->handle("GET", "/trickle", [](const zt::HttpRequest&) {
    zt::HttpResponse r;
    r.generated = zt::GeneratedBody{.fill = [](std::uint64_t, std::span<char> out) { std::ranges::fill(out, 't'); },
                                    .size = std::uint64_t{6} << 20,
                                    .block = 1,
                                    .pause = 500ms};
    return r;
  });
  const std::string url = server->url("/trickle");
  HttpsDownloaderOptions rate;
  rate.min_rate_bytes = 100;
  rate.min_rate_window = 2s;
  HttpsDownloaderOptions timeout;
  timeout.timeout = 2s;
  timeout.min_rate_bytes = 0;
  struct Case {
    std::string name;
    HttpsDownloaderOptions options;
    DownloadLimits limits;
    std::string error;
  } cases[] = {
      {"minimum rate", rate, {}, "transfer slower than 100 bytes in 2s"},
      {"deadline", {}, {.deadline = std::chrono::steady_clock::now() + 2s}, "transfer did not finish within 2s"},
      {"timeout", timeout, {}, "transfer did not finish within 2s"},
  };
  zorvik::testing::TempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.limits.deadline) c.limits.deadline = std::chrono::steady_clock::now() + 2s;
    auto d = downloader_for(*server, c.options);
    auto st = stream_url_to_file(*d, url, dir.path() / "f", Redirects::https_only, c.limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(), "read download body: " + url + ": " + c.error);
  }
}

TEST(StreamUrlToFile, MemoryStaysFlatOnAnEndlessBody) {
  auto server = start_server();
  // The server samples the process's heap in use as it makes each block of
  // an endless body (chunked, or announced as a terabyte).
  std::atomic<std::size_t> peak_heap{0};
  auto endless = [&](std::optional<std::uint64_t> size) {
    return [&peak_heap, size](const zt::HttpRequest&) {
      zt::HttpResponse r;
      r.generated = zt::GeneratedBody{[&peak_heap](std::uint64_t, std::span<char> out) {
                                        std::fill(out.begin(), out.end(), 'e');
                                        std::size_t now = heap_in_use();
                                        std::size_t seen = peak_heap.load();
                                        while (now > seen && !peak_heap.compare_exchange_weak(seen, now)) {
                                        }
                                      },
                                      size};
      return r;
    };
  };
  server->handle("GET", "/chunked", endless(std::nullopt));
  server->handle("GET", "/terabyte", endless(std::uint64_t{1} << 40));
  zorvik::testing::TempDir dir;
  const auto dest = dir.path() / "endless";
  const std::uint64_t cap = std::uint64_t{64} << 20;
  HttpsDownloaderOptions options;
  options.max_file_bytes = cap;
  auto d = downloader_for(*server, options);

  for (const std::string path : {"/chunked", "/terabyte"}) {
    peak_heap = 0;
    const std::size_t before = heap_in_use();
    auto st = stream_url_to_file(*d, server->url(path), dest, Redirects::https_only);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().message(),
              "download: the body of " + server->url(path) + " is longer than " + std::to_string(cap) + " bytes");
    const auto written = std::filesystem::file_size(dest);
    EXPECT_LE(written, cap) << path;
    EXPECT_GT(written, cap - (std::uint64_t{2} << 20)) << path;
    // The capped body is 64 MiB; what the transfer holds is a few blocks.
    EXPECT_GT(peak_heap.load(), 0u);
    EXPECT_LT(peak_heap.load(), before + (std::size_t{8} << 20)) << path << ": before " << before;
  }
}

}  // namespace

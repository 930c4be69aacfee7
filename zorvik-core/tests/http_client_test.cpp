// The HTTP client's DELETE, its request headers, the cancel at a byte cap
// and the causes its failures carry, against a real HTTPS server on loopback.
#include "http/client.hpp"

#include <gtest/gtest.h>

#include "testing/https_server.hpp"

namespace zorvik_core::http {
namespace {

using zorvik::testing::GeneratedBody;
using zorvik::testing::HttpsServer;
namespace t = zorvik::testing;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HttpsServer::start();
    ASSERT_TRUE(started) << started.error().render();
    server = std::move(*started);
    HttpClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.tls.ca_cert_path = server->ca_cert_path().string();
    auto made = HttpClient::create(options);
    ASSERT_TRUE(made) << made.error().render();
    client = *made;
  }
  void TearDown() override {
    client.reset();
    if (server) server->stop();
  }

  std::unique_ptr<HttpsServer> server;
  std::shared_ptr<HttpClient> client;
};

// A GET of `url` (which must outlive the request).
HttpRequest get(const std::string& url, std::optional<std::uint64_t> cap = std::nullopt) {
  HttpRequest r;
  r.url = url;
  r.cancel_above = cap;
  return r;
}

// Both ways of sending: whole, and streamed through open().
zorvik::Result<HttpResponse> exchange(const HttpClient& client, const HttpRequest& request, bool streamed) {
  if (!streamed) return client.send(request);
  auto opened = client.open(request);
  if (!opened) return zorvik::fail(std::move(opened.error()));
  HttpResponse out;
  out.status = (*opened)->status();
  out.headers = (*opened)->headers();
  auto body = (*opened)->read_to_end();
  if (!body) return zorvik::fail(std::move(body.error()));
  out.body = std::move(*body);
  return out;
}

TEST_F(HttpClientTest, DeleteSendsNoBodyAndRequestHeadersGoOut) {
  server->handle("DELETE", "/item", [](const t::HttpRequest&) { return t::HttpResponse{204, ""}; });
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    server->clear_requests();
    const std::string url = server->url("/item?computer=1");
    HttpRequest r = get(url);
    r.method = "DELETE";
    r.headers = {{"Accept", "application/json"}, {"X-Zorvik-Test", "one two"}};
    auto response = exchange(*client, r, streamed);
    ASSERT_TRUE(response) << response.error().render();
    EXPECT_EQ(response->status, 204);
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("X-Zorvik-Test"), "one two");
  }
  const std::string item = server->url("/item");
  for (auto bad : {std::pair<std::string, std::string>{"Bad Name", "x"}, {"X-Ok", "line\r\nX-Injected: 1"}}) {
    HttpRequest r = get(item);
    r.headers = {bad};
    EXPECT_FALSE(client->send(r));
  }
  EXPECT_EQ(server->requests().size(), 1u);  // the refused ones were never sent
}

TEST_F(HttpClientTest, BodiesOverTheCapAreCancelledWhileTheyArrive) {
  auto fill = [](std::uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), 'x'); };
  // Announced too long, with the rest of the body an hour away.
  server->handle("GET", "/announced", [fill](const t::HttpRequest&) {
    t::HttpResponse out;
    out.generated = GeneratedBody{fill, 1 << 30, 16, std::chrono::hours(1)};
    return out;
  });
  // No length, and no end.
  server->handle("GET", "/endless", [fill](const t::HttpRequest&) {
    t::HttpResponse out;
    out.generated = GeneratedBody{fill, std::nullopt};
    return out;
  });
  server->handle("GET", "/exact", [](const t::HttpRequest&) { return t::HttpResponse{200, std::string(1000, 'e')}; });
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    for (const char* path : {"/announced", "/endless"}) {
      SCOPED_TRACE(path);
      const std::string url = server->url(path);
      auto response = exchange(*client, get(url, 1000), streamed);
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().code(), std::errc::file_too_large) << response.error().render();
      EXPECT_EQ(response.error().render(), "response body larger than 1000 bytes");
    }
    const std::string url = server->url("/exact");
    auto exact = exchange(*client, get(url, 1000), streamed);
    ASSERT_TRUE(exact) << exact.error().render();
    EXPECT_EQ(exact->body.size(), 1000u);
  }
}

TEST_F(HttpClientTest, FailuresNameTheirCause) {
  server->handle("GET", "/silent", [](const t::HttpRequest&) {
    t::HttpResponse out{200, "late"};
    out.hold = std::chrono::hours(1);
    return out;
  });
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(1);
  options.tls.ca_cert_path = server->ca_cert_path().string();
  auto quick = HttpClient::create(options);
  ASSERT_TRUE(quick);
  const std::string silentURL = server->url("/silent");
  const std::string refusedURL = "https://127.0.0.1:1/";
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    auto silent = exchange(**quick, get(silentURL), streamed);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().code(), std::errc::timed_out) << silent.error().render();
    auto refused = exchange(**quick, get(refusedURL), streamed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), std::errc::not_connected) << refused.error().render();
  }
  // A whole-transfer deadline is a time limit too.
  HttpRequest bounded = get(silentURL);
  bounded.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto late = exchange(**quick, bounded, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), std::errc::timed_out) << late.error().render();
}

}  // namespace
}  // namespace zorvik_core::http

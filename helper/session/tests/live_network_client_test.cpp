// The helper's network client against a real HTTPS server on port 443 of
// loopback, where the test build's cloud addresses point: redirects are
// refused without following, the status token never leaves for an unknown
// address, limits hold while bytes arrive, and a silent or stalled server
// ends at the time limit with the destination untouched.
#include "session/live_network_client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "session/cloud_addresses.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::GeneratedBody;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::HttpsServer;

const std::string kToken = std::string(kStatusTokenPrefix) + std::string(40, 'A') + "-_9";

std::string failureOf(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const LumbraFailure& f) {
    return f.code + "|" + f.message + "|" + (f.retryable ? "retryable" : "final") + "|" +
           (f.unknownOutcome ? "unknown" : "known");
  }
}

// Bytes without end, as fast as they go.
GeneratedBody endless() {
  return GeneratedBody{[](std::uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), 'z'); },
                       std::nullopt};
}

// A body announced as `size` bytes of which one block arrives before a stall
// that lasts until the server stops.
GeneratedBody stalled(std::uint64_t size) {
  return GeneratedBody{[](std::uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), 's'); }, size, 16,
                       std::chrono::hours(1)};
}

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other programs' tests serve on 443 too (other suites, other build
    // trees): the server waits for its turn at the port.
    auto started = HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server = std::move(*started);
    client = std::make_unique<LiveNetworkClient>(server->ca_cert_path().string());
  }
  void TearDown() override {
    client.reset();  // its idle connections would keep the server's workers waiting
    if (server) server->stop();
  }

  std::string local(const std::string& path) const { return "https://localhost" + path; }

  std::unique_ptr<HttpsServer> server;
  std::unique_ptr<LiveNetworkClient> client;
  zorvik::testing::TempDir dir;
};

TEST_F(Cloud, RedirectsAreRefusedWithoutAVisitToTheTarget) {
  for (const char* path : {"/api/device-status", "/release/manifest.json", "/release/app.zip"})
    server->handle("GET", path, [this](const HttpRequest&) { return zorvik::testing::redirect_to(local("/target")); });
  server->handle("DELETE", "/api/device-status",
                 [this](const HttpRequest&) { return zorvik::testing::redirect_to(local("/target"), 307); });
  server->handle("POST", "/api/readiness",
                 [this](const HttpRequest&) { return zorvik::testing::redirect_to(local("/target"), 303); });
  server->handle("GET", "/target", [](const HttpRequest&) { return HttpResponse{200, "target"}; });
  const auto to = dir.write("app.zip", "installed");

  const std::string release =
      "REDIRECT_REJECTED|The release host redirected. The download was refused and the installed binary was not "
      "changed.|final|known";
  EXPECT_EQ(failureOf([&] { client->get(DeviceStatus::url(), kToken, 5, 8192); }),
            "REDIRECT_REJECTED|Device status redirected. The result was ignored.|final|known");
  EXPECT_EQ(failureOf([&] { client->remove(DeviceStatus::url() + "?computer=1", kToken, 5); }),
            "REDIRECT_REJECTED|Device status redirected. The credential was not revoked.|final|unknown");
  EXPECT_EQ(failureOf([&] { client->fetch(local("/release/manifest.json"), 131072, 5); }), release);
  EXPECT_EQ(failureOf([&] { client->download(local("/release/app.zip"), to, 1 << 20, 5); }), release);
  // A POST hands the redirect back for its caller to refuse.
  auto posted = client->post(local("/api/readiness"), {{"a", "1"}}, std::nullopt, 5);
  EXPECT_EQ(posted.status, 303);
  EXPECT_TRUE(posted.requestSent);

  EXPECT_EQ(server->requests().size(), 5u);
  EXPECT_EQ(server->hits("/target"), 0u);
  EXPECT_EQ(zorvik::testing::read_all(to), "installed");
}

TEST_F(Cloud, StatusTokenGoesOnlyToDeviceStatusAddresses) {
  server->handle("GET", "/api/device-status", [](const HttpRequest&) { return HttpResponse{200, "{}"}; });
  server->handle("DELETE", "/api/device-status", [](const HttpRequest&) { return HttpResponse{204, ""}; });
  struct Case {
    const char* name;
    std::string url;
    std::string token;
  };
  const std::string base = DeviceStatus::url();
  const std::vector<Case> refused{
      {"46-character token", base, kToken.substr(0, 46)},
      {"48-character token", base, kToken + "A"},
      {"plus sign", base, kToken.substr(0, 46) + "+"},
      {"slash", base, kToken.substr(0, 46) + "/"},
      {"another prefix", base, "abcd" + kToken.substr(4)},
      {"another query", base + "?assistants=2", kToken},
      {"query with more", base + "?computer=1&x=1", kToken},
      {"empty query", base + "?", kToken},
      {"another path", "https://localhost/api/device-status/x", kToken},
      {"another host", "https://127.0.0.2/api/device-status", kToken},
      {"plain http", "http://localhost/api/device-status", kToken},
      {"not a URL", "device-status", kToken},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { client->get(c.url, c.token, 5, 8192); }),
              "NETWORK|Device status was not read.|final|known");
    EXPECT_EQ(failureOf([&] { client->remove(c.url, c.token, 5); }),
              "NETWORK|Device status was not revoked.|final|known");
  }
  EXPECT_TRUE(server->requests().empty());

  // The known addresses, bare or with an allowed query, under either base.
  for (const std::string& url : {base + "?assistants=1&account=1", DeviceStatus::earlier() + "?assistants=1"}) {
    SCOPED_TRACE(url);
    server->clear_requests();
    auto got = client->get(url, kToken, 5, 8192);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");
    auto removed = client->remove(DeviceStatus::earlier() + "?computer=1", kToken, 5);
    EXPECT_EQ(removed.status, 204);
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[1].query, "computer=1");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + kToken);
  }
}

TEST_F(Cloud, PostsCarryTheBodyTheirAddressCalls) {
  server->handle("POST", "*", [](const HttpRequest&) { return HttpResponse{201, "made"}; });
  auto enrolled = client->post(EnrollmentEndpoint::enrollment(),
                               {{"bundled", "files@1.2.0,shell@1.0.0"}, {"deviceName", "Mac"}, {"json", "{\"a\":1}"}},
                               std::string("access-1"), 5);
  EXPECT_EQ(enrolled.status, 201);
  EXPECT_EQ(enrolled.body, "made");
  client->post(DeviceStatus::url(), {{"json", R"({"ready":true})"}, {"other", "x"}}, kToken, 5);
  client->post(local("/oauth/token"), {{"b", "x y"}, {"a", "~ok"}}, std::nullopt, 5);

  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/enrollment");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Zorvik-Lumbra-Protocol"), "2");
  EXPECT_EQ(seen[0].header("X-Zorvik-Lumbra-Arch"), "arm64");
  EXPECT_EQ(seen[0].header("X-Zorvik-Lumbra-Bundled"), "files@1.2.0,shell@1.0.0");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
  for (const auto& [name, value] : seen[0].headers) EXPECT_EQ(value.find("Mac"), std::string::npos) << name;

  EXPECT_EQ(seen[1].body, R"({"ready":true})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + kToken);

  EXPECT_EQ(seen[2].body, "a=%7Eok&b=x%20y");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[2].header("Authorization"), std::nullopt);

  // A credential never leaves for an address it does not belong to.
  const std::string refused = "NETWORK|The network request failed.|final|known";
  EXPECT_EQ(failureOf([&] { client->post(local("/api/readiness"), {}, std::string("access-1"), 5); }), refused);
  EXPECT_EQ(failureOf([&] { client->post(DeviceStatus::url(), {}, std::string("access-1"), 5); }), refused);
  EXPECT_EQ(failureOf([&] { client->post(EnrollmentEndpoint::enrollment(), {}, kToken, 5); }), refused);
  EXPECT_EQ(server->requests().size(), 3u);
  client->post(EnrollmentEndpoint::token(), {{"grant_type", "x"}}, std::string("access-1"), 5);
  EXPECT_EQ(server->requests().size(), 4u);
}

TEST(FormEncoding, KeepsOnlyAlphanumericsAndThreeMarks) {
  struct Case {
    std::map<std::string, std::string> form;
    std::string body;
  };
  const std::vector<Case> cases{
      {{}, ""},
      {{{"b", "1 2"}, {"a", "~"}}, "a=%7E&b=1%202"},
      {{{"k", "-._"}}, "k=-._"},
      {{{"k", "a&b=c/?+%"}}, "k=a%26b%3Dc%2F%3F%2B%25"},
      {{{"name", "Zoë № 2€"}}, "name=Zoë%20%E2%84%96%202%E2%82%AC"},  // ë a letter, № and € not
      {{{"k", "٣"}}, "k=٣"},                                          // an Arabic-Indic digit
      {{{"k", std::string("\xff\x41", 2)}}, "k=%FFA"},                // not UTF-8: the byte itself
      {{{"grant type", ""}}, "grant%20type="},
  };
  for (const auto& c : cases) EXPECT_EQ(formURLEncoded(c.form), c.body);
}

// Over-long bodies are cancelled as they arrive: a body announced too long
// ends before its stalled rest, and one without a length ends however much
// the server would still send.
TEST_F(Cloud, OversizeBodiesAreCancelledWhileTheyArrive) {
  server->handle("GET", "/api/device-status", [](const HttpRequest& r) {
    HttpResponse out;
    out.generated = r.query == "computer=1" ? endless() : stalled(1 << 30);
    return out;
  });
  server->handle("GET", "/announced", [](const HttpRequest&) {
    HttpResponse out;
    out.generated = stalled(4097);
    return out;
  });
  server->handle("GET", "/endless", [](const HttpRequest&) {
    HttpResponse out;
    out.generated = endless();
    return out;
  });
  server->handle("POST", "/endless", [](const HttpRequest&) {
    HttpResponse out;
    out.generated = endless();
    return out;
  });
  const auto to = dir.write("app.zip", "installed");
  const std::string cancelled = "NETWORK|The network request failed.|final|unknown";
  const std::string download = "NETWORK|The download failed. The installed binary was not changed.|retryable|known";
  EXPECT_EQ(failureOf([&] { client->get(DeviceStatus::url(), kToken, 60, 8192); }), cancelled);
  EXPECT_EQ(failureOf([&] { client->get(DeviceStatus::url() + "?computer=1", kToken, 60, 8192); }), cancelled);
  EXPECT_EQ(failureOf([&] { client->fetch(local("/announced"), 4096, 60); }), cancelled);
  EXPECT_EQ(failureOf([&] { client->post(local("/endless"), {}, std::nullopt, 60); }), cancelled);
  EXPECT_EQ(failureOf([&] { client->download(local("/announced"), to, 4096, 60); }), download);
  EXPECT_EQ(failureOf([&] { client->download(local("/endless"), to, 1 << 20, 60); }), download);
  EXPECT_EQ(zorvik::testing::read_all(to), "installed");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Cloud, DownloadsReplaceTheDestinationOnlyWhenWhole) {
  const std::string body(300000, 'b');
  server->handle("GET", "/app.zip", [&](const HttpRequest&) { return HttpResponse{200, body}; });
  server->handle("GET", "/empty.zip", [](const HttpRequest&) { return HttpResponse{200, ""}; });
  server->handle("GET", "/stalled.zip", [](const HttpRequest&) {
    HttpResponse out;
    out.generated = stalled(1000);
    return out;
  });
  const auto to = dir.write("app.zip", "installed");
  EXPECT_EQ(failureOf([&] { client->download(local("/empty.zip"), to, 1 << 20, 5); }),
            "SIZE_MISMATCH|The download size was rejected. The installed binary was not changed.|final|known");
  EXPECT_EQ(failureOf([&] { client->download(local("/stalled.zip"), to, 1 << 20, 1); }),
            "NETWORK|The download timed out. The installed binary was not changed.|retryable|known");
  EXPECT_EQ(failureOf([&] { client->download(local("/missing.zip"), to, 1 << 20, 5); }),
            "NETWORK|The download failed. The installed binary was not changed.|retryable|known");
  EXPECT_EQ(failureOf([&] { client->download(local("/app.zip"), to, body.size() - 1, 5); }),
            "NETWORK|The download failed. The installed binary was not changed.|retryable|known");
  EXPECT_EQ(zorvik::testing::read_all(to), "installed");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  client->download(local("/app.zip"), to, body.size(), 5);
  EXPECT_EQ(zorvik::testing::read_all(to), body);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Cloud, SilentServersAndUnreachableHostsEndAsTheirKindOfFailure) {
  server->handle("GET", "*", [](const HttpRequest&) {
    HttpResponse out{200, "late"};
    out.hold = std::chrono::hours(1);
    return out;
  });
  server->handle("POST", "*", [](const HttpRequest&) {
    HttpResponse out{200, "late"};
    out.hold = std::chrono::hours(1);
    return out;
  });
  server->handle("GET", "/manifest.json", [](const HttpRequest&) { return HttpResponse{404, "no"}; });
  const std::string timedOut = "NETWORK|The network request timed out.|retryable|unknown";
  EXPECT_EQ(failureOf([&] { client->get(DeviceStatus::url(), kToken, 1, 8192); }), timedOut);
  EXPECT_EQ(failureOf([&] { client->post(EnrollmentEndpoint::enrollment(), {}, std::nullopt, 1); }), timedOut);
  EXPECT_EQ(failureOf([&] { client->fetch(local("/manifest.json"), 4096, 5); }),
            "NETWORK|The release service did not return the manifest. Nothing was changed.|retryable|known");
  // Nothing listens on port 1, and the name does not resolve: the request was never sent.
  EXPECT_EQ(failureOf([&] { client->post("https://127.0.0.1:1/x", {}, std::nullopt, 5); }),
            "NETWORK|The network request failed.|retryable|known");
  EXPECT_EQ(failureOf([&] { client->post("https://no-such-host.invalid/x", {}, std::nullopt, 5); }),
            "NETWORK|The network request failed.|retryable|known");
}

// The production environment's client trusts the test CA through the test
// build's CA file, and nothing else is configured for it.
TEST_F(Cloud, ProductionClientTrustsTheBuildsTestCA) {
  server->handle("GET", "/api/device-status", [](const HttpRequest&) { return HttpResponse{200, "{\"ok\":1}"}; });
  fs::remove(ZORVIK_LUMBRA_TEST_CA);
  EXPECT_EQ(failureOf([&] { LumbraEnvironment::production().http->get(DeviceStatus::url(), kToken, 5, 100); }),
            "NETWORK|The network request failed.|final|unknown");  // the server is not trusted
  fs::copy_file(server->ca_cert_path(), ZORVIK_LUMBRA_TEST_CA);
  fs::permissions(ZORVIK_LUMBRA_TEST_CA, fs::perms(0644));
  auto env = LumbraEnvironment::production();
  EXPECT_EQ(env.http->get(DeviceStatus::url(), kToken, 5, 100).body, "{\"ok\":1}");
  EXPECT_EQ(env.resources->fetch(local("/api/device-status"), 100, 5), "{\"ok\":1}");
}

}  // namespace
}  // namespace zorvik::lumbra

// The HTTP(S) server fixture driven by curl, verifying the server against the test CA.
#include "testing/https_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/background_process.hpp"
#include "testing/env.hpp"

namespace zorvik::testing {
namespace {

using ::testing::HasSubstr;

// curl printing the body followed by "\n<status>".
ProcessResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}"});
  return run_process({.args = args});
}

TEST(HttpsServer, ServesRoutesAndRecordsRequests) {
  auto server = HttpsServer::start();
  ASSERT_TRUE(server) << server.error().render();
  auto& s = **server;
  EXPECT_EQ(s.base_url(), "https://127.0.0.1:" + std::to_string(s.port()));
  s.handle("GET", "/v1/status", [](const HttpRequest&) { return HttpResponse{200, "ready"}; });
  s.handle("POST", "/v1/items/*", [](const HttpRequest& r) {
    return HttpResponse{201, "stored " + r.path.substr(10) + ": " + r.body, "text/plain", {{"X-Item", "yes"}}};
  });

  auto get = curl({"--cacert", s.ca_cert_path().string(), s.url("/v1/status?verbose=1")});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "ready\n200");

  auto post = curl({"--cacert", s.ca_cert_path().string(), "-i", "-H", "Content-Type: application/json", "--data",
                    R"({"a":1})", s.url("/v1/items/42")});
  EXPECT_EQ(post.status, 0) << post.err;
  EXPECT_THAT(post.out, HasSubstr("X-Item: yes"));
  EXPECT_THAT(post.out, HasSubstr("stored 42: {\"a\":1}\n201"));

  auto missing = curl({"--cacert", s.ca_cert_path().string(), s.url("/nowhere")});
  EXPECT_THAT(missing.out, HasSubstr("\n404"));

  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/status");
  EXPECT_EQ(reqs[0].query, "verbose=1");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].client_common_name, "");
  EXPECT_EQ(reqs[2].path, "/nowhere");
  s.clear_requests();
  EXPECT_TRUE(s.requests().empty());

  // Without the test CA the certificate is not trusted.
  auto untrusted = curl({s.url("/v1/status")});
  EXPECT_NE(untrusted.status, 0);
}

TEST(HttpsServer, ClientCertificateRequiredWhenAsked) {
  auto server = HttpsServer::start({.require_client_certificate = true, .client_common_name = "device-5"});
  ASSERT_TRUE(server) << server.error().render();
  auto& s = **server;
  s.handle("GET", "/whoami", [](const HttpRequest& r) { return HttpResponse{200, r.client_common_name}; });

  auto with_cert = curl({"--cacert", s.ca_cert_path().string(), "--cert", s.client_cert_path().string(), "--key",
                         s.client_key_path().string(), s.url("/whoami")});
  EXPECT_EQ(with_cert.status, 0) << with_cert.err;
  EXPECT_EQ(with_cert.out, "device-5\n200");

  auto without = curl({"--cacert", s.ca_cert_path().string(), s.url("/whoami")});
  EXPECT_NE(without.status, 0);
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].client_common_name, "device-5");
}

TEST(HttpsServer, PlainHttpAndCleanStop) {
  auto server = HttpsServer::start({.tls = false});
  ASSERT_TRUE(server) << server.error().render();
  auto& s = **server;
  EXPECT_EQ(s.base_url(), "http://127.0.0.1:" + std::to_string(s.port()));
  s.handle("PUT", "/config", [](const HttpRequest&) { return HttpResponse{204, "", "text/plain", {}}; });
  auto put = curl({"-X", "PUT", "--data-binary", "x=1", s.url("/config")});
  EXPECT_EQ(put.out, "\n204") << put.err;
  ASSERT_TRUE(s.wait_for_requests(1));
  EXPECT_EQ(s.requests()[0].body, "x=1");

  s.stop();
  s.stop();
  auto after = curl({s.url("/config")});
  EXPECT_NE(after.status, 0);
}

TEST(HttpsServer, ServedFileAnswersRangesAndPlannedFaults) {
  auto server = HttpsServer::start({.tls = false});
  ASSERT_TRUE(server) << server.error().render();
  auto& s = **server;
  auto content = std::make_shared<const std::string>("0123456789");
  s.handle("GET", "/part",
           serve_file({.content = content,
                       .faults = {{.first_byte = 2, .attempts = {0}, .wrong_bytes = true},
                                  {.first_byte = 4, .status = 500}}}));
  s.handle("GET", "/whole", serve_file({.content = content, .ranges = RangeAnswer::whole}));
  const std::string wrong_two = std::string(1, static_cast<char>(~'2')) + "345";
  struct Case {
    const char* path;
    std::string range;  // curl -r
    std::string out;
  };
  const Case cases[] = {
      {"/part", "2-5", wrong_two + "\n206"},  // first request for byte 2: wrong bytes
      {"/part", "2-5", "2345\n206"},          // the second is right
      {"/part", "4-5", "planned failure\n\n500"},
      {"/part", "8-", "89\n206"},
      {"/part", "8-100", "89\n206"},
      {"/part", "10-12", "range not satisfiable\n\n416"},
      {"/part", "", "0123456789\n200"},
      {"/whole", "2-5", "0123456789\n200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (!c.range.empty()) args = {"-r", c.range};
    args.push_back(s.url(c.path));
    auto got = curl(args);
    EXPECT_EQ(got.out, c.out) << c.path << " " << c.range << ": " << got.err;
  }
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].range(), (ByteRange{2, 5}));
  EXPECT_EQ(reqs[3].range(), (ByteRange{8, std::nullopt}));
  EXPECT_EQ(reqs[6].range(), std::nullopt);

  // A range at the top of the 64-bit numbers reaches the handler as sent.
  auto top = curl({"-H", "Range: bytes=18446744073709551606-18446744073709551615", s.url("/part")});
  EXPECT_THAT(top.out, HasSubstr("\n416"));
  ASSERT_TRUE(s.wait_for_requests(std::size(cases) + 1));
  EXPECT_EQ(s.requests().back().range(), (ByteRange{18446744073709551606u, 18446744073709551615u}));
}

TEST(HttpsServer, RedirectsCutBodiesAndGeneratedBodies) {
  auto server = HttpsServer::start();
  ASSERT_TRUE(server) << server.error().render();
  auto& s = **server;
  const std::string ca = s.ca_cert_path().string();
  s.handle("GET", "/moved", [&](const HttpRequest&) { return redirect_to(s.url("/cut")); });
  s.handle("GET", "/cut", [](const HttpRequest&) {
    HttpResponse r{200, "abcdefgh"};
    r.cut_after = 3;
    return r;
  });
  constexpr std::uint64_t kSize = 3 * 64 * 1024 + 5;  // blocks and a tail
  s.handle("GET", "/generated", [](const HttpRequest&) {
    HttpResponse r;
    r.generated = GeneratedBody{[](std::uint64_t offset, std::span<char> out) {
                                  for (std::size_t i = 0; i < out.size(); ++i)
                                    out[i] = static_cast<char>('a' + (offset + i) % 26);
                                },
                                kSize};
    return r;
  });

  // Followed to a body announced as 8 bytes of which 3 arrive.
  auto cut = curl({"--cacert", ca, "-L", s.url("/moved")});
  EXPECT_EQ(cut.status, 18) << cut.err;  // partial file
  EXPECT_TRUE(cut.out.starts_with("abc")) << cut.out;
  auto redirect = curl({"--cacert", ca, "-i", s.url("/moved")});
  EXPECT_THAT(redirect.out, HasSubstr("Location: " + s.url("/cut")));

  auto generated = curl({"--cacert", ca, s.url("/generated")});
  EXPECT_EQ(generated.status, 0) << generated.err;
  ASSERT_EQ(generated.out.size(), kSize + 4);
  for (std::size_t i = 0; i < kSize; i += 4099) EXPECT_EQ(generated.out[i], 'a' + i % 26) << i;
  EXPECT_TRUE(generated.out.ends_with("\n200"));
}

// An answer held back and a trickle stalled between blocks both end when
// the server stops, so a test of a silent server never waits out the stall;
// hits count the requests per path.
TEST(HttpsServer, HeldAnswersAndStallsEndAtStopAndHitsAreCounted) {
  auto server = HttpsServer::start();
  ASSERT_TRUE(server) << server.error().render();
  auto& s = **server;
  const std::string ca = s.ca_cert_path().string();
  s.handle("GET", "/silent", [](const HttpRequest&) {
    HttpResponse r{200, "late"};
    r.hold = std::chrono::hours(1);
    return r;
  });
  s.handle("GET", "/stall", [](const HttpRequest&) {
    HttpResponse r;
    r.generated = GeneratedBody{[](std::uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), 'x'); },
                                1000, 10, std::chrono::hours(1)};
    return r;
  });
  s.handle("GET", "/plain", [](const HttpRequest&) { return HttpResponse{200, "ok"}; });

  TempDir dir;
  auto start = [&](const std::string& path) {
    return std::make_unique<BackgroundProcess>(
        BackgroundProcess::Options{.args = {"/usr/bin/curl", "-sS", "--cacert", ca, s.url(path)},
                                   .out = dir.path() / (path.substr(1) + ".out"),
                                   .err = dir.path() / (path.substr(1) + ".err")});
  };
  auto silent = start("/silent");
  auto stalled = start("/stall");
  ASSERT_TRUE(s.wait_for_requests(2));
  EXPECT_EQ(curl({"--cacert", ca, s.url("/plain")}).out, "ok\n200");
  EXPECT_EQ(curl({"--cacert", ca, s.url("/plain?x=1")}).status, 0);
  EXPECT_EQ(s.hits("/plain"), 2u);
  EXPECT_EQ(s.hits("/silent"), 1u);
  EXPECT_EQ(s.hits("/nowhere"), 0u);

  s.stop();  // returns although both answers were an hour away
  EXPECT_THAT(silent->wait_exit(std::chrono::seconds(60)), ::testing::Optional(::testing::Ne(0)));
  EXPECT_THAT(stalled->wait_exit(std::chrono::seconds(60)), ::testing::Optional(::testing::Ne(0)));
  EXPECT_EQ(silent->out(), "");
  EXPECT_EQ(stalled->out(), "xxxxxxxxxx");
}

}  // namespace
}  // namespace zorvik::testing

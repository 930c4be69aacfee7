// The HTTP(S) server fixture driven by curl, verifying the server against the test CA.
#include "testing/https_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zorvik::testing

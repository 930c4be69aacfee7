// The bulk HTTP data transport against real loopback servers: status handling,
// streamed downloads, uploads, TLS trust and client identity, what is read
// only on the first request, and libcurl loaded on demand.
#include "transport/http_data_transport.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "common/fs.hpp"
#include "http/libcurl.hpp"
#include "testing/env.hpp"
#include "testing/file_opens.hpp"
#include "testing/https_server.hpp"
#include "testing/test_pki.hpp"
#include "transport/transport_factory.hpp"

namespace zorvik_core::datatransport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::HttpServerOptions;
using zorvik::testing::HttpsServer;
using zorvik::testing::TempDir;

// A loopback server that hands each connection, once its request head was
// read, to a script that writes the answer byte by byte as it likes.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
      script_(fd);
      ::close(fd);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::unique_ptr<HttpsServer> start_server(HttpServerOptions options = {}) {
  auto s = HttpsServer::start(std::move(options));
  EXPECT_TRUE(s) << s.error().render();
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<HttpDataTransport> make(DataTransportConfig config) {
  auto t = HttpDataTransport::create(config);
  EXPECT_TRUE(t) << t.error().render();
  return t ? std::move(*t) : nullptr;
}

// TLS files by path; the *_env indirections stay unset.
TlsConnectionConfig tls_files(std::string ca, std::string cert = "", std::string key = "") {
  TlsConnectionConfig tls;
  tls.ca_cert_path = std::move(ca);
  tls.client_cert_path = std::move(cert);
  tls.client_key_path = std::move(key);
  return tls;
}

DataTransportConfig data_config(TlsConnectionConfig tls, std::chrono::nanoseconds request_timeout = {}) {
  DataTransportConfig c;
  c.tls = std::move(tls);
  c.request_timeout = request_timeout;
  return c;
}

DataTransportConfig trusting(const HttpsServer& s) {
  return data_config(tls_files(s.ca_cert_path().string()), 10s);
}

TEST(HttpDataTransport, DownloadSucceedsOnlyOn2xx) {
  auto server = start_server();
  for (int status : {200, 204, 206, 304, 404, 500})
    server->handle("GET", "/s/" + std::to_string(status), [status](const HttpRequest&) {
      return HttpResponse{status, "body of " + std::to_string(status)};
    });
  auto t = make(trusting(*server));
  for (int status : {200, 206}) {
    auto r = t->download(server->url("/s/" + std::to_string(status)));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ((*r)->status(), status);
    EXPECT_EQ((*r)->read_to_end().value(), "body of " + std::to_string(status));
  }
  auto empty = t->download(server->url("/s/204"));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->read_to_end().value(), "");
  for (int status : {304, 404, 500}) {
    auto r = t->download(server->url("/s/" + std::to_string(status)));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().render(), "download: HTTP " + std::to_string(status));
  }
}

TEST(HttpDataTransport, DownloadHandsTheResponseBackBeforeTheBodyArrives) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptedServer server([released](int fd) {
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Part: one\r\n\r\nhello");
    if (released.wait_for(20s) != std::future_status::ready) return;
    ScriptedServer::send_all(fd, "world");
  });
  auto t = make(data_config({}, 10s));
  auto r = t->download(server.url("/artefact"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_THAT((*r)->headers(), ::testing::Contains(std::pair<std::string, std::string>("X-Part", "one")));
  std::array<char, 64> buf;
  auto n = (*r)->read(buf);
  ASSERT_TRUE(n) << n.error().render();
  EXPECT_EQ(std::string(buf.data(), *n), "hello");
  release.set_value();
  EXPECT_EQ((*r)->read_to_end().value(), "world");
}

TEST(HttpDataTransport, LargeDownloadStreamsThroughSmallReads) {
  auto server = start_server();
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  server->handle("GET", "/big", [&](const HttpRequest&) { return HttpResponse{200, big, "application/octet-stream"}; });
  auto t = make(trusting(*server));
  auto r = t->download(server->url("/big"));
  ASSERT_TRUE(r) << r.error().render();
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n) << n.error().render();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == big) << got.size();
}

TEST(HttpDataTransport, TimeoutBoundsTheWaitForTheResponse) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptedServer silent([released](int) { released.wait_for(20s); });
  auto t = make(data_config({}, 300ms));
  auto r = t->download(silent.url("/slow"));
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().render(), StartsWith("download " + silent.url("/slow") + ": "));
  EXPECT_THAT(r.error().render(), HasSubstr("timed out"));

  // The same bound applies to each wait for body bytes, not to the whole body.
  std::promise<void> release_body;
  auto body_released = release_body.get_future().share();
  ScriptedServer stalling([body_released](int fd) {
    ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    body_released.wait_for(20s);
  });
  auto r2 = t->download(stalling.url("/stall"));
  ASSERT_TRUE(r2) << r2.error().render();
  auto body = (*r2)->read_to_end();
  release_body.set_value();
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().render(), HasSubstr("timed out waiting for body bytes"));

  auto defaulted = make(data_config({}, 0s));
  EXPECT_EQ(defaulted->request_timeout(), 300s);
}

TEST(HttpDataTransport, RefusesUrlsThatAreNotHttp) {
  auto t = make({});
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "no scheme at all"}) {
    auto r = t->download(url);
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error().render(), StartsWith("build download request for " + url + ": ")) << url;
    auto u = t->upload(url, "x", "");
    ASSERT_FALSE(u) << url;
    EXPECT_THAT(u.error().render(), StartsWith("build upload request for " + url + ": ")) << url;
  }
}

TEST(HttpDataTransport, UploadFailsOnlyOn4xxAnd5xx) {
  auto server = start_server();
  server->handle("GET", "/elsewhere", [](const HttpRequest&) { return HttpResponse{200, ""}; });
  server->handle("PUT", "/u/*", [](const HttpRequest& r) {
    int status = std::stoi(r.path.substr(3));
    HttpResponse out{status, status == 204 ? "" : "rejected: " + r.body};
    if (status == 302) out.headers = {{"Location", "/elsewhere"}};
    return out;
  });
  auto t = make(trusting(*server));
  for (int status : {200, 201, 204, 302}) {
    auto st = t->upload(server->url("/u/" + std::to_string(status)), "data", "text/plain");
    EXPECT_TRUE(st) << status << ": " << st.error().render();
  }
  for (int status : {400, 404, 503}) {
    auto st = t->upload(server->url("/u/" + std::to_string(status)), "data", "text/plain");
    ASSERT_FALSE(st) << status;
    EXPECT_EQ(st.error().render(), "upload: HTTP " + std::to_string(status) + ": rejected: data");
  }
  // The redirect was not followed.
  for (const auto& r : server->requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST(HttpDataTransport, UploadSendsTheWholeBodyWithItsContentType) {
  auto server = start_server();
  server->handle("PUT", "/put", [](const HttpRequest&) { return HttpResponse{200, ""}; });
  auto t = make(trusting(*server));
  std::string body(3 << 20, 'z');  // large enough that libcurl would otherwise ask to continue
  body[0] = '\0';
  ASSERT_TRUE(t->upload(server->url("/put"), body, "application/x-ndjson"));
  ASSERT_TRUE(t->upload(server->url("/put"), "plain", ""));

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_TRUE(reqs[0].body == body);
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-ndjson");
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[1].body, "plain");
  EXPECT_EQ(reqs[1].header("content-type"), std::nullopt);

  // A header value with a line break is refused before anything is sent.
  auto st = t->upload(server->url("/put"), "x", "text/plain\r\nX-Injected: 1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(),
            "build upload request for " + server->url("/put") + ": invalid Content-Type header value");
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST(HttpDataTransport, UploadErrorKeepsTheFirstKilobyteOfTheBody) {
  auto server = start_server();
  // 1,023 ASCII bytes, then a two-byte character cut by the limit, then more.
  std::string body = std::string(1023, 'e') + "\xC3\xA9" + std::string(5000, 'x');
  server->handle("PUT", "/busy", [&](const HttpRequest&) { return HttpResponse{503, body}; });
  auto t = make(trusting(*server));
  auto st = t->upload(server->url("/busy"), "data", "text/plain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "upload: HTTP 503: " + std::string(1023, 'e') + "\xEF\xBF\xBD");
}

TEST(HttpDataTransport, BearerTokenIsSentWhenConfigured) {
  auto server = start_server();
  server->handle("GET", "/a", [](const HttpRequest&) { return HttpResponse{200, "ok"}; });
  auto config = trusting(*server);
  config.bearer_token = "t0ken";
  auto t = make(config);
  ASSERT_TRUE(t->download(server->url("/a")));
  EXPECT_EQ(server->requests().at(0).header("authorization"), "Bearer t0ken");
}

TEST(HttpDataTransport, ManyThreadsShareOneTransport) {
  auto server = start_server();
  server->handle("PUT", "/p", [](const HttpRequest&) { return HttpResponse{204, ""}; });
  server->handle("GET", "/g", [](const HttpRequest&) { return HttpResponse{200, "g"}; });
  auto t = make(trusting(*server));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        if (!t->upload(server->url("/p"), "x", "text/plain")) ++failures;
        auto r = t->download(server->url("/g"));
        if (!r || (*r)->read_to_end().value_or("") != "g") ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server->requests().size(), 120u);
}

class HttpDataTransportTls : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server({.require_client_certificate = true});
    ASSERT_TRUE(server_);
    server_->handle("GET", "/who", [](const HttpRequest& r) { return HttpResponse{200, r.client_common_name}; });
  }
  std::unique_ptr<HttpsServer> server_;
  TempDir dir_;
};

TEST_F(HttpDataTransportTls, PresentsTheClientIdentityAndTrustsTheConfiguredCa) {
  auto t = make(data_config(tls_files("  " + server_->ca_cert_path().string() + " ",
                                      server_->client_cert_path().string(), server_->client_key_path().string())));
  auto r = t->download(server_->url("/who"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ((*r)->read_to_end().value(), "zorvik-test-client");
}

TEST_F(HttpDataTransportTls, BlankCaPathTrustsOnlyTheDefaultRoots) {
  {
    // With the test CA standing in for the system roots, the server is trusted.
    zorvik::testing::ScopedEnv env;
    env.set("SSL_CERT_FILE", server_->ca_cert_path().string());
    auto t =
        make(data_config(tls_files("   ", server_->client_cert_path().string(), server_->client_key_path().string())));
    auto r = t->download(server_->url("/who"));
    ASSERT_TRUE(r) << r.error().render();
    server_->clear_requests();
  }
  auto t =
      make(data_config(tls_files("   ", server_->client_cert_path().string(), server_->client_key_path().string())));
  auto r = t->download(server_->url("/who"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().render(), StartsWith("download " + server_->url("/who") + ": "));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpDataTransportTls, ConstructionReportsUnusableFiles) {
  auto other = zorvik::testing::TestCa::create("Other CA").value();
  auto stranger = other.issue_client("stranger").value();
  auto garbage = dir_.write("garbage.pem", "not a certificate\n");
  auto foreign_key = dir_.write("foreign.key", stranger.key_pem);
  auto empty_key = dir_.write("empty.key", "");
  auto cert = server_->client_cert_path().string();
  auto key = server_->client_key_path().string();
  auto missing = (dir_ / "missing.pem").string();

  struct Case {
    TlsConnectionConfig tls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tls_files(missing), "read CA cert " + missing + ": No such file or directory"},
      {tls_files(garbage.string()), "parse CA cert " + garbage.string() + ": "},
      {tls_files("", missing, key), "read client cert " + missing + ": "},
      {tls_files("", cert, garbage.string()), "parse client certificate and key: "},
      {tls_files("", cert, foreign_key.string()),
       "parse client certificate and key: the private key does not belong to the certificate"},
      {tls_files("", cert, empty_key.string()),
       "the device certificate " + cert + " exists but there is no private key"},
      {tls_files("", cert, missing), "the device certificate " + cert + " exists but there is no private key"},
  };
  for (const auto& c : cases) {
    auto t = HttpDataTransport::create(data_config(c.tls));
    ASSERT_FALSE(t) << c.error;
    EXPECT_THAT(t.error().render(), StartsWith(c.error));
  }
  // A blank key path means no identity at all, not an error.
  EXPECT_TRUE(HttpDataTransport::create(data_config(tls_files("", cert, " "))));
}

TEST_F(HttpDataTransportTls, BuiltForTheConnectionItReadsItsFilesOnItsFirstRequest) {
  // The CA file does not exist yet when the transport is built.
  auto ca = dir_ / "late-ca.pem";
  ConnectionConfig connection;
  connection.mqtt.tls =
      tls_files(ca.string(), server_->client_cert_path().string(), server_->client_key_path().string());
  auto t = transport::build_data_transport(connection);
  ASSERT_TRUE(t) << t.error().render();

  auto early = (*t)->download(server_->url("/who"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().render(),
            "download " + server_->url("/who") + ": read CA cert " + ca.string() + ": No such file or directory");
  EXPECT_TRUE(server_->requests().empty());

  // A failed set-up is tried again by the next request.
  std::filesystem::copy_file(server_->ca_cert_path(), ca);
  auto r = (*t)->download(server_->url("/who"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ((*r)->read_to_end().value(), "zorvik-test-client");
}

TEST_F(HttpDataTransportTls, TheRootBundleIsReadOnceOnTheFirstTlsConnection) {
  auto roots = dir_.write("roots.pem", zorvik::read_file(server_->ca_cert_path()).value());
  zorvik::testing::FileOpens opens(roots);
  ASSERT_TRUE(opens.watching());
  zorvik::testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", roots.string());
  auto config = data_config(tls_files("", server_->client_cert_path().string(), server_->client_key_path().string()));
  auto at_once = make(config);
  ConnectionConfig connection;
  connection.mqtt.tls = config.tls;
  auto deferred = transport::build_data_transport(connection).value();
  EXPECT_EQ(opens.count(), 0);

  for (auto* t : {static_cast<DataTransport*>(at_once.get()), deferred.get(), static_cast<DataTransport*>(at_once.get())}) {
    auto r = t->download(server_->url("/who"));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(opens.count(), 1);
  }
  EXPECT_EQ(server_->requests().size(), 3u);
}

TEST(Libcurl, AMissingLibraryIsNamedInTheError) {
  auto t = zorvik_core::http::load_libcurl("libzorvik-absent-curl.so.4");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().render(), StartsWith("load libzorvik-absent-curl.so.4, which HTTP requests need: "));
  EXPECT_THAT(t.error().render(), HasSubstr("cannot open shared object file"));
}

}  // namespace
}  // namespace zorvik_core::datatransport

// The HTTP polling transport against a real loopback server: endpoints, the
// message JSON on the wire, polling and dispatch, failures, and TLS peers.
#include "transport/http_polling_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/https_server.hpp"

namespace zorvik_core::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::HttpServerOptions;
using zorvik::testing::HttpsServer;

std::unique_ptr<HttpsServer> start_server(HttpServerOptions options = {.tls = false}) {
  auto s = HttpsServer::start(std::move(options));
  EXPECT_TRUE(s) << s.error().render();
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<HttpPollingTransport> make(const std::string& device, const std::string& base,
                                           std::chrono::nanoseconds interval = 250ms,
                                           const TlsConnectionConfig& tls = {}) {
  auto t = HttpPollingTransport::create(device, base, interval, 5s, tls);
  EXPECT_TRUE(t) << t.error().render();
  return t ? std::move(*t) : nullptr;
}

// Collects calls from the polling thread and lets the test wait for them.
template <class T>
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T> items;

  void push(T item) {
    {
      std::lock_guard l(mu);
      items.push_back(std::move(item));
    }
    cv.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::seconds timeout = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, [&] { return items.size() >= n; });
  }
  std::vector<T> snapshot() {
    std::lock_guard l(mu);
    return items;
  }
};

TEST(HttpPollingTransport, ConstructionChecksIdAndAddress) {
  struct Case {
    std::string device, base, error;
  };
  const std::vector<Case> cases = {
      {"   ", "https://cloud.example", "device id is required for http transport"},
      {"dev", " \t", "http transport base_url is required"},
      {"dev", "http://cloud.example",
       "http transport base_url \"http://cloud.example\" must use https:// (plain http:// is accepted only for "
       "loopback addresses)"},
      {"dev", "ftp://cloud.example/", "http transport base_url \"ftp://cloud.example\" must use https://"},
      {"dev", "not a url", "invalid http transport base_url \"not a url\""},
      {"dev", "https://cloud.example", ""},
      {"dev", "http://127.0.0.1:8080", ""},
      {"dev", "http://127.8.9.10", ""},
      {"dev", "http://[::1]:8080/", ""},
      {"dev", "http://localhost", ""},
  };
  for (const auto& c : cases) {
    auto t = HttpPollingTransport::create(c.device, c.base, 250ms, 5s);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.base << ": " << t.error().render();
    } else {
      ASSERT_FALSE(t) << c.base;
      EXPECT_THAT(t.error().render(), HasSubstr(c.error)) << c.base;
    }
  }
}

TEST(HttpPollingTransport, EndpointsPercentEncodeTheDeviceIdAndDropTrailingSlashes) {
  auto t = make("dev 1", "https://cloud.example/base//");
  EXPECT_EQ(t->endpoint("inbound"), "https://cloud.example/base/api/devices/dev%201/inbound");
  EXPECT_EQ(t->poll_interval(), 250ms);
  EXPECT_EQ(t->request_timeout(), 5s);
  auto spaced = make(" dev ", "https://cloud.example");
  EXPECT_EQ(spaced->endpoint("outbound"), "https://cloud.example/api/devices/%20dev%20/outbound");

  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a/b?c#d%e+f"), "a%2Fb%3Fc%23d%25e%2Bf");
  EXPECT_EQ(percent_encode("\xC3\xA9\x01\xFF"), "%C3%A9%01%FF");
}

TEST(HttpPollingTransport, ProbesPublishesAndDeliversPolledMessages) {
  auto server = start_server();
  const std::string dev_path = "/api/devices/dev 1/";
  server->handle("GET", dev_path + "outbound", [](const HttpRequest&) { return HttpResponse{204, ""}; });
  server->handle("POST", dev_path + "outbound", [](const HttpRequest&) { return HttpResponse{202, "ignored"}; });
  std::atomic<bool> served{false};
  server->handle("GET", dev_path + "inbound", [&](const HttpRequest&) {
    if (served.exchange(true)) return HttpResponse{200, "[]", "application/json"};
    return HttpResponse{200,
                        R"([{"topic":"a/b","payload":[0,104,255],"qos":1},)"
                        R"({"qos":0,"payload":[],"topic":"c","extra":true},)"
                        R"(["a/c",[120],1]])",
                        "application/json"};
  });

  auto t = make("dev 1", server->base_url() + "/", 20ms);
  Inbox<std::string> calls;
  ASSERT_TRUE(t->subscribe("a/+", make_message_handler([&](std::string_view topic, std::string_view payload) {
                             calls.push("plus " + std::string(topic) + " " + std::string(payload));
                           })));
  ASSERT_TRUE(t->subscribe("a/#", make_message_handler([&](std::string_view topic, std::string_view payload) {
                             calls.push("hash " + std::string(topic) + " " + std::string(payload));
                           })));
  std::thread::id connect_thread;
  t->on_connect(make_connect_handler([&] { connect_thread = std::this_thread::get_id(); }));

  auto connected = t->connect();
  ASSERT_TRUE(connected) << connected.error().render();
  EXPECT_TRUE(t->is_connected());
  EXPECT_EQ(connect_thread, std::this_thread::get_id());
  ASSERT_TRUE(calls.wait_for(4));
  const std::string bin("\0h\xFF", 3);
  EXPECT_THAT(calls.snapshot(), ElementsAre("plus a/b " + bin, "hash a/b " + bin, "plus a/c x", "hash a/c x"));

  ASSERT_TRUE(t->publish("dev/report", std::string("\x01\x02", 2)));
  ASSERT_TRUE(t->publish_confirmed("dev/other", "hi", 1ns));  // the timeout plays no part

  std::vector<HttpRequest> posts;
  for (const auto& r : server->requests()) {
    EXPECT_TRUE(r.target.starts_with("/api/devices/dev%201/")) << r.target;
    if (r.method == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/api/devices/dev%201/outbound");
  EXPECT_EQ(posts[0].body, R"({"topic":"dev/report","payload":[1,2],"qos":1})");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  EXPECT_EQ(posts[1].body, R"({"topic":"dev/other","payload":[104,105],"qos":1})");
  auto first = server->requests().front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/api/devices/dev%201/outbound");

  ASSERT_TRUE(t->close());
  EXPECT_FALSE(t->is_connected());
}

TEST(HttpPollingTransport, UnsubscribeForgetsEveryHandlerOfThatFilter) {
  auto server = start_server();
  server->handle("GET", "/api/devices/d/outbound", [](const HttpRequest&) { return HttpResponse{200, ""}; });
  std::atomic<bool> served{false};
  server->handle("GET", "/api/devices/d/inbound", [&](const HttpRequest&) {
    if (served.exchange(true)) return HttpResponse{200, "[]"};
    return HttpResponse{200, R"([["x/y",[],1],["end",[],1]])"};
  });
  auto t = make("d", server->base_url(), 10ms);
  Inbox<std::string> calls;
  auto handler =
      make_message_handler([&](std::string_view topic, std::string_view) { calls.push(std::string(topic)); });
  ASSERT_TRUE(t->subscribe("x/y", handler));
  ASSERT_TRUE(t->subscribe("x/y", handler));
  ASSERT_TRUE(t->subscribe("x/#", handler));
  ASSERT_TRUE(t->subscribe("end", handler));
  ASSERT_TRUE(t->unsubscribe("x/y"));
  ASSERT_TRUE(t->unsubscribe("no/such/filter"));
  ASSERT_TRUE(t->connect());
  ASSERT_TRUE(calls.wait_for(2));
  ASSERT_TRUE(t->close());
  EXPECT_THAT(calls.snapshot(), ElementsAre("x/y", "end"));
}

TEST(HttpPollingTransport, FailedProbeLeavesTheTransportUnconnectedAndRetryable) {
  auto server = start_server();
  std::atomic<int> status{503};
  server->handle("GET", "/api/devices/d/outbound", [&](const HttpRequest&) { return HttpResponse{status.load(), ""}; });
  server->handle("GET", "/api/devices/d/inbound", [](const HttpRequest&) { return HttpResponse{200, "[]"}; });
  auto t = make("d", server->base_url());
  int connects = 0;
  t->on_connect(make_connect_handler([&] { ++connects; }));

  auto first = t->connect();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().render(), HasSubstr("HTTP status 503"));
  EXPECT_FALSE(t->is_connected());
  EXPECT_EQ(connects, 0);

  status = 200;
  ASSERT_TRUE(t->connect());
  EXPECT_TRUE(t->is_connected());
  EXPECT_EQ(connects, 1);
  ASSERT_TRUE(t->connect());  // already connected: no probe, no handlers
  EXPECT_EQ(connects, 1);

  // A handler registered now is only stored.
  t->on_connect(make_connect_handler([&] { connects += 100; }));
  EXPECT_EQ(connects, 1);

  int probes = 0;
  for (const auto& r : server->requests())
    if (r.path.ends_with("/outbound")) ++probes;
  EXPECT_EQ(probes, 2);
}

TEST(HttpPollingTransport, PublishNeedsAConnectionAndCloseIsFinal) {
  auto server = start_server();
  server->handle("GET", "/api/devices/d/*", [](const HttpRequest&) { return HttpResponse{200, "[]"}; });
  server->handle("POST", "/api/devices/d/outbound", [](const HttpRequest&) { return HttpResponse{500, "boom"}; });
  auto t = make("d", server->base_url());

  auto early = t->publish("t", "x");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().render(), "transport not connected");

  ASSERT_TRUE(t->connect());
  auto refused = t->publish("t", "x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().render(), HasSubstr("HTTP status 500"));

  ASSERT_TRUE(t->close());
  auto again = t->connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().render(), "transport closed");
  EXPECT_EQ(t->publish("t", "x").error().render(), "transport not connected");

  // No poll after close returned.
  auto count = server->requests().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server->requests().size(), count);
}

TEST(HttpPollingTransport, PollFailuresReachDisconnectHandlersAndPollingGoesOn) {
  auto server = start_server();
  std::atomic<int> polls{0};
  server->handle("GET", "/api/devices/d/outbound", [](const HttpRequest&) { return HttpResponse{200, ""}; });
  server->handle("GET", "/api/devices/d/inbound", [&](const HttpRequest&) {
    switch (polls++) {
      case 0:
        return HttpResponse{500, "down"};
      case 1:
        return HttpResponse{200, R"({"topic":"not an array"})"};
      case 2:
        return HttpResponse{200, R"([{"topic":"t","payload":"aGk=","qos":1}])"};
      default:
        return HttpResponse{200, R"([{"topic":"t","payload":[104,105],"qos":1}])"};
    }
  });
  auto t = make("d", server->base_url(), 10ms);
  Inbox<std::string> reasons;
  t->on_disconnect(make_disconnect_handler([&](const zorvik::Error& e) { reasons.push(e.render()); }));
  Inbox<std::string> messages;
  ASSERT_TRUE(t->subscribe(
      "t", make_message_handler([&](std::string_view, std::string_view p) { messages.push(std::string(p)); })));
  ASSERT_TRUE(t->connect());
  ASSERT_TRUE(messages.wait_for(1));
  auto r = reasons.snapshot();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_THAT(r[0], HasSubstr("HTTP status 500"));
  EXPECT_THAT(r[1], HasSubstr("decode the messages polled from"));
  EXPECT_THAT(r[2], HasSubstr("decode the messages polled from"));
  EXPECT_TRUE(t->is_connected());
  EXPECT_EQ(messages.snapshot().front(), "hi");

  // The server going away is reported on every poll; the flag stays up.
  server->stop();
  auto before = reasons.snapshot().size();
  ASSERT_TRUE(reasons.wait_for(before + 3));
  EXPECT_TRUE(t->is_connected());
}

TEST(HttpPollingTransport, PollsAreSpacedByTheInterval) {
  auto server = start_server();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  server->handle("GET", "/api/devices/d/outbound", [](const HttpRequest&) { return HttpResponse{200, ""}; });
  server->handle("GET", "/api/devices/d/inbound", [&](const HttpRequest&) {
    std::lock_guard l(mu);
    arrivals.push_back(std::chrono::steady_clock::now());
    return HttpResponse{200, "[]"};
  });
  auto t = make("d", server->base_url(), 250ms);
  ASSERT_TRUE(t->connect());
  ASSERT_TRUE(server->wait_for_requests(4));
  ASSERT_TRUE(t->close());
  std::lock_guard l(mu);
  ASSERT_GE(arrivals.size(), 3u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 240ms);
}

// While held the server keeps its messages; the release polls at once,
// however long the interval.
TEST(HttpPollingTransport, HeldDeliveriesLeaveTheMessagesWithTheServer) {
  auto server = start_server();
  std::atomic<int> polls{0};
  server->handle("GET", "/api/devices/d/outbound", [](const HttpRequest&) { return HttpResponse{200, ""}; });
  server->handle("GET", "/api/devices/d/inbound", [&](const HttpRequest&) {
    if (polls++ > 0) return HttpResponse{200, "[]", "application/json"};
    return HttpResponse{200, R"([{"topic":"a/b","payload":[104],"qos":1}])", "application/json"};
  });
  auto t = make("d", server->base_url(), 1h);
  Inbox<std::string> calls;
  ASSERT_TRUE(t->subscribe("a/#", make_message_handler([&](std::string_view topic, std::string_view payload) {
                             calls.push(std::string(topic) + " " + std::string(payload));
                           })));
  t->hold_deliveries();
  ASSERT_TRUE(t->connect());
  EXPECT_EQ(polls.load(), 0);
  t->release_deliveries();
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_THAT(calls.snapshot(), ElementsAre("a/b h"));
  ASSERT_TRUE(t->close());
}

TEST(HttpPollingTransport, HandlersMayThrowOrCloseTheTransport) {
  auto server = start_server();
  server->handle("GET", "/api/devices/d/outbound", [](const HttpRequest&) { return HttpResponse{200, ""}; });
  server->handle("GET", "/api/devices/d/inbound", [](const HttpRequest&) {
    return HttpResponse{200, R"([["boom",[],1],["stop",[],1]])"};
  });
  auto t = make("d", server->base_url(), 10ms);
  Inbox<std::string> seen;
  ASSERT_TRUE(t->subscribe("boom", make_message_handler([&](std::string_view, std::string_view) {
                             seen.push("boom");
                             throw std::runtime_error("handler bug");
                           })));
  ASSERT_TRUE(t->subscribe("stop", make_message_handler([&](std::string_view, std::string_view) {
                             ASSERT_TRUE(t->close());  // on the polling thread itself
                             seen.push("stop");
                           })));
  ASSERT_TRUE(t->connect());
  ASSERT_TRUE(seen.wait_for(2));
  EXPECT_THAT(seen.snapshot(), ElementsAre("boom", "stop"));
  EXPECT_FALSE(t->is_connected());
}

class HttpPollingTls : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server({.tls = true, .require_client_certificate = true});
    ASSERT_TRUE(server_);
    server_->handle("GET", "/api/devices/d/*", [](const HttpRequest&) { return HttpResponse{200, "[]"}; });
  }
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(HttpPollingTls, VerifiesTheServerAndPresentsTheClientCertificate) {
  TlsConnectionConfig tls;
  tls.ca_cert_path = server_->ca_cert_path().string();
  tls.client_cert_path = server_->client_cert_path().string();
  tls.client_key_path = server_->client_key_path().string();
  auto t = make("d", server_->base_url(), 250ms, tls);
  auto st = t->connect();
  ASSERT_TRUE(st) << st.error().render();
  ASSERT_TRUE(t->close());
  EXPECT_EQ(server_->requests().front().client_common_name, "zorvik-test-client");
}

TEST_F(HttpPollingTls, RefusesAnUntrustedServerAndIsRefusedWithoutIdentity) {
  // Client identity but not the server's CA: the server is not trusted.
  TlsConnectionConfig identity_only;
  identity_only.client_cert_path = server_->client_cert_path().string();
  identity_only.client_key_path = server_->client_key_path().string();
  auto untrusted = make("d", server_->base_url(), 250ms, identity_only);
  auto st = untrusted->connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().render(), HasSubstr("certificate"));
  EXPECT_FALSE(untrusted->is_connected());

  TlsConnectionConfig ca_only;
  ca_only.ca_cert_path = server_->ca_cert_path().string();
  auto anonymous = make("d", server_->base_url(), 250ms, ca_only);
  EXPECT_FALSE(anonymous->connect());
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace zorvik_core::transport

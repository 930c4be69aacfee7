#include "testing/room_server.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/base64.hpp"

namespace zorvik::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The claims of a token signed with `secret`, or none.
std::optional<Json> verified_claims(std::string_view token, std::string_view secret) {
  const auto first = token.find('.');
  const auto second = token.find('.', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const std::string expected = hmac_sha256(secret, token.substr(0, second));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  auto header = base64url_decode(token.substr(0, first));
  auto claims = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!header || !claims) return std::nullopt;
  Json h = Json::parse(*header, nullptr, false);
  Json c = Json::parse(*claims, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "HS256" || !c.is_object()) return std::nullopt;
  return c;
}

}  // namespace

std::string hs256_token(std::string_view secret, const Json& claims) {
  const std::string signing =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(claims.dump());
  return signing + "." + base64url_encode(hmac_sha256(secret, signing));
}

struct Connection;

// A receiving webrtcbin for one published track: each layer that arrives is
// decoded to BGRA and counted.
struct Receiver {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::function<void(Json)> send;  // to the agent, from any thread
  std::function<std::shared_ptr<ReceivedLayer>()> new_layer;
  std::mutex* layers_mu = nullptr;
  std::mutex mu;
  bool stopped = false;
  GObject* channel = nullptr;       // the agent's data channel, once announced; under mu
  bool channel_open = false;        // under mu
  std::vector<std::string> unsent;  // data messages waiting for it to open; under mu

  void send_data(const std::string& text) {
    std::lock_guard l(mu);
    if (!channel_open) return unsent.push_back(text);
    g_signal_emit_by_name(channel, "send-string", text.c_str());
  }

  static void on_channel_open(GObject* channel, gpointer user) {
    auto* r = static_cast<Receiver*>(user);
    std::lock_guard l(r->mu);
    r->channel_open = true;
    for (const auto& text : r->unsent) g_signal_emit_by_name(channel, "send-string", text.c_str());
    r->unsent.clear();
  }

  static void on_data_channel(GstElement*, GObject* channel, gpointer user) {
    auto* r = static_cast<Receiver*>(user);
    std::lock_guard l(r->mu);
    r->channel = G_OBJECT(g_object_ref(channel));
    g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), r);
  }

  ~Receiver() {
    {
      std::lock_guard l(mu);
      stopped = true;
    }
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (channel) g_object_unref(channel);
  }

  struct Sink {
    Receiver* receiver;
    std::shared_ptr<ReceivedLayer> layer;
  };

  static GstFlowReturn on_sample(GstAppSink* sink, gpointer user) {
    auto* s = static_cast<Sink*>(user);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    gint w = 0, h = 0;
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &h);
    }
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::lock_guard l(*s->receiver->layers_mu);
      s->layer->width = static_cast<std::uint32_t>(w);
      s->layer->height = static_cast<std::uint32_t>(h);
      ++s->layer->frames;
      if (map.size >= 4) {
        s->layer->blue = map.data[0];
        s->layer->green = map.data[1];
        s->layer->red = map.data[2];
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  static void on_pad(GstElement*, GstPad* pad, gpointer user) {
    auto* r = static_cast<Receiver*>(user);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* bin = gst_parse_bin_from_description(
        "queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=BGRA ! appsink name=out sync=false", TRUE,
        nullptr);
    if (!bin) return;
    gst_bin_add(GST_BIN(r->pipeline), bin);
    GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
    auto* sink = new Sink{r, r->new_layer()};
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, sink, [](gpointer p) { delete static_cast<Sink*>(p); });
    gst_object_unref(out);
    gst_element_sync_state_with_parent(bin);
    GstPad* sink_pad = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
  }

  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
    auto* r = static_cast<Receiver*>(user);
    std::lock_guard l(r->mu);
    if (!r->stopped) r->send({{"type", "candidate"}, {"mline", mline}, {"candidate", candidate}});
  }

  static void on_answer(GstPromise* promise, gpointer user) {
    auto* r = static_cast<Receiver*>(user);
    GstWebRTCSessionDescription* answer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise))
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer) return;
    g_signal_emit_by_name(r->webrtc, "set-local-description", answer, nullptr);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    {
      std::lock_guard l(r->mu);
      if (!r->stopped) r->send({{"type", "answer"}, {"sdp", text}});
    }
    g_free(text);
    gst_webrtc_session_description_free(answer);
  }

  // Takes the offer and makes the answer; false for an unreadable offer.
  bool start(const std::string& offer_text) {
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) return false;
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    if (ice) {
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      g_object_unref(ice);
    }
    if (!added) return false;
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(on_pad), this);
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), this);
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), this);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer_text.c_str(), &sdp) != GST_SDP_OK) return false;
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    g_signal_emit_by_name(webrtc, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, gst_promise_new_with_change_func(on_answer, this, nullptr));
    return true;
  }
};

struct RoomServer::State {
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::string secret;
  std::thread thread;

  mutable std::mutex mu;
  std::vector<RoomParticipant> present;
  bool hang_on_close = false;
  bool refuse_publish = false;
  std::vector<RoomJoin> joins;
  std::vector<Json> requests;
  std::size_t closes = 0;
  std::size_t refusals = 0;
  std::set<std::shared_ptr<Connection>> open;  // used on the I/O thread
  std::size_t open_count = 0;
  std::vector<std::shared_ptr<ReceivedLayer>> layers;  // under mu

  void accept();
  void to_all(Json message);
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(RoomServer::State& s, tcp::socket socket) : server(s), ws(std::move(socket), s.tls) {}

  RoomServer::State& server;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::deque<std::string> outbox;
  std::uint64_t next_sid = 0;
  bool closed = false;
  std::map<std::string, std::unique_ptr<Receiver>> receivers;  // by sid
  std::vector<std::string> data_for_next;                      // data sent before any track's offer

  void start() {
    auto self = shared_from_this();
    ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return;
      http::async_read(self->ws.next_layer(), self->buffer, self->request, [self](beast::error_code ec2, std::size_t) {
        if (!ec2) self->admit();
      });
    });
  }

  void admit() {
    const std::string auth(request[http::field::authorization]);
    std::optional<Json> claims;
    if (auth.starts_with("Bearer ")) claims = verified_claims(std::string_view(auth).substr(7), server.secret);
    const Json* room = nullptr;
    if (claims && claims->contains("video") && (*claims)["video"].is_object() && (*claims)["video"].contains("room") &&
        (*claims)["video"]["room"].is_string())
      room = &(*claims)["video"]["room"];
    if (!websocket::is_upgrade(request) || !room) {
      {
        std::lock_guard l(server.mu);
        ++server.refusals;
      }
      auto response = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, 11);
      response->body() = "invalid token";
      response->prepare_payload();
      auto self = shared_from_this();
      http::async_write(ws.next_layer(), *response, [self, response](beast::error_code, std::size_t) {
        beast::get_lowest_layer(self->ws).close();
      });
      return;
    }
    Json participants = Json::array();
    {
      std::lock_guard l(server.mu);
      server.joins.push_back({room->get<std::string>(), claims->value("sub", std::string()), auth.substr(7)});
      for (const auto& p : server.present)
        participants.push_back({{"identity", p.identity}, {"attributes", p.attributes}});
      ++server.open_count;
    }
    server.open.insert(shared_from_this());
    auto self = shared_from_this();
    ws.async_accept(request, [self, participants](beast::error_code ec) {
      if (ec) return self->gone();
      self->send({{"type", "joined"}, {"participants", participants}});
      self->read();
    });
  }

  void read() {
    auto self = shared_from_this();
    buffer.consume(buffer.size());
    ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->gone();
      Json m = Json::parse(beast::buffers_to_string(self->buffer.data()), nullptr, false);
      self->handle(std::move(m));
      self->read();
    });
  }

  void media(const Json& m) {
    if (!m.contains("sid") || !m["sid"].is_string()) return;
    const std::string sid = m["sid"].get<std::string>();
    if (m.value("type", "") == "offer" && m.contains("sdp") && m["sdp"].is_string()) {
      auto r = std::make_unique<Receiver>();
      std::weak_ptr<Connection> weak = shared_from_this();
      r->send = [weak, sid, &io = server.io](Json message) {
        message["sid"] = sid;
        net::post(io, [weak, message = std::move(message)] {
          if (auto c = weak.lock()) c->send(message);
        });
      };
      r->layers_mu = &server.mu;
      r->new_layer = [s = &server] {
        auto layer = std::make_shared<ReceivedLayer>();
        std::lock_guard l(s->mu);
        s->layers.push_back(layer);
        return layer;
      };
      r->unsent = std::exchange(data_for_next, {});
      if (r->start(m["sdp"].get<std::string>())) receivers[sid] = std::move(r);
    } else if (m.value("type", "") == "candidate" && m.contains("candidate") && m["candidate"].is_string() &&
               m.contains("mline") && m["mline"].is_number_unsigned()) {
      auto it = receivers.find(sid);
      if (it != receivers.end())
        g_signal_emit_by_name(it->second->webrtc, "add-ice-candidate", m["mline"].get<unsigned>(),
                              m["candidate"].get<std::string>().c_str());
    }
  }

  void handle(Json m) {
    if (!m.is_object()) return;
    if (!m.contains("id")) return media(m);
    const Json id = m["id"];
    const std::string type = m.value("type", "");
    if (type == "close") {
      bool hang = false;
      {
        std::lock_guard l(server.mu);
        ++server.closes;
        hang = server.hang_on_close;
      }
      if (!hang) send({{"type", "closed"}, {"id", id}});
      return;
    }
    m.erase("id");
    bool refuse = false;
    {
      std::lock_guard l(server.mu);
      server.requests.push_back(m);
      refuse = server.refuse_publish;
    }
    if (type == "publish" && refuse)
      send({{"type", "error"}, {"id", id}, {"message", "publish refused"}});
    else if (type == "publish")
      send({{"type", "published"}, {"id", id}, {"sid", "TR_" + std::to_string(++next_sid)}});
    else if (type == "unpublish") {
      if (m.contains("sid") && m["sid"].is_string()) receivers.erase(m["sid"].get<std::string>());
      send({{"type", "unpublished"}, {"id", id}});
    } else
      send({{"type", "error"}, {"id", id}, {"message", "unknown request"}});
  }

  void send(const Json& message) { send_text(message.dump()); }
  void send_text(std::string text) {
    if (closed) return;
    outbox.push_back(std::move(text));
    if (outbox.size() == 1) write();
  }
  void write() {
    auto self = shared_from_this();
    ws.text(true);
    ws.async_write(net::buffer(outbox.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->gone();
      self->outbox.pop_front();
      if (!self->outbox.empty()) self->write();
    });
  }
  void end() {
    send({{"type", "room_ended"}});
    auto self = shared_from_this();
    net::post(server.io, [self] {
      if (self->closed) return;
      self->ws.async_close(websocket::close_code::normal, [self](beast::error_code) { self->gone(); });
    });
  }
  void gone() {
    if (closed) return;
    closed = true;
    receivers.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    {
      std::lock_guard l(server.mu);
      --server.open_count;
    }
    server.open.erase(shared_from_this());
  }
};

void RoomServer::State::accept() {
  // The server's own handlers hold no share of it: a handler left pending
  // when the I/O thread stops is destroyed with the io_context, which is
  // the server's, so a share held there would keep the server for ever.
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

void RoomServer::State::to_all(Json message) {
  net::post(io, [this, message = std::move(message)] {
    for (const auto& c : std::vector<std::shared_ptr<Connection>>(open.begin(), open.end())) c->send(message);
  });
}

Result<std::unique_ptr<RoomServer>> RoomServer::start(const TestCa& ca, std::string secret) {
  GError* gst_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &gst_error)) {
    std::string why = gst_error ? gst_error->message : "unknown error";
    if (gst_error) g_error_free(gst_error);
    return zorvik::fail("initialise GStreamer: " + why);
  }
  auto state = std::make_shared<State>();
  state->secret = std::move(secret);
  auto server_key = ca.issue_server();
  if (!server_key) return std::unexpected(server_key.error());
  try {
    const std::string chain = server_key->full_chain_pem();
    state->tls.use_certificate_chain(net::buffer(chain));
    state->tls.use_private_key(net::buffer(server_key->key_pem), ssl::context::pem);
    tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    state->acceptor.open(at.protocol());
    state->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state->acceptor.bind(at);
    state->acceptor.listen();
  } catch (const std::exception& e) {
    return zorvik::fail(std::string("start the room server: ") + e.what());
  }
  state->accept();
  state->thread = std::thread([raw = state.get()] { raw->io.run(); });
  return std::unique_ptr<RoomServer>(new RoomServer(std::move(state)));
}

RoomServer::~RoomServer() {
  std::promise<void> closed;
  net::post(state_->io, [s = state_.get(), &closed] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    for (const auto& c : std::vector<std::shared_ptr<Connection>>(s->open.begin(), s->open.end())) c->gone();
    closed.set_value();
  });
  closed.get_future().wait();
  // Handlers still pending hold their connections; stopping drops them.
  state_->io.stop();
  state_->thread.join();
  state_->open.clear();
}

std::string RoomServer::url() const {
  return "wss://127.0.0.1:" + std::to_string(port()) + "/rtc";
}
std::uint16_t RoomServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

void RoomServer::set_present(std::vector<RoomParticipant> participants) {
  std::lock_guard l(state_->mu);
  state_->present = std::move(participants);
}
void RoomServer::set_hang_on_close(bool hang) {
  std::lock_guard l(state_->mu);
  state_->hang_on_close = hang;
}

void RoomServer::set_refuse_publish(bool refuse) {
  std::lock_guard l(state_->mu);
  state_->refuse_publish = refuse;
}

void RoomServer::participant_joins(const RoomParticipant& p) {
  state_->to_all(
      {{"type", "participant_joined"}, {"participant", {{"identity", p.identity}, {"attributes", p.attributes}}}});
}
void RoomServer::participant_leaves(const std::string& identity) {
  state_->to_all({{"type", "participant_left"}, {"identity", identity}});
}
void RoomServer::send_data(const std::string& payload, const std::optional<std::string>& sender) {
  Json m = {{"payload", payload}};
  if (sender) m["sender"] = *sender;
  net::post(state_->io, [s = state_.get(), text = m.dump()] {
    for (const auto& c : std::vector<std::shared_ptr<Connection>>(s->open.begin(), s->open.end())) {
      if (c->receivers.empty()) c->data_for_next.push_back(text);
      for (auto& [sid, r] : c->receivers) r->send_data(text);
    }
  });
}
void RoomServer::end_room() {
  net::post(state_->io, [s = state_.get()] {
    for (const auto& c : std::vector<std::shared_ptr<Connection>>(s->open.begin(), s->open.end())) c->end();
  });
}
void RoomServer::send_raw(const std::string& text) {
  net::post(state_->io, [s = state_.get(), text] {
    for (const auto& c : std::vector<std::shared_ptr<Connection>>(s->open.begin(), s->open.end())) c->send_text(text);
  });
}

std::vector<RoomJoin> RoomServer::joins() const {
  std::lock_guard l(state_->mu);
  return state_->joins;
}
std::vector<Json> RoomServer::requests() const {
  std::lock_guard l(state_->mu);
  return state_->requests;
}
std::size_t RoomServer::closes() const {
  std::lock_guard l(state_->mu);
  return state_->closes;
}
std::size_t RoomServer::open_connections() const {
  std::lock_guard l(state_->mu);
  return state_->open_count;
}
std::vector<ReceivedLayer> RoomServer::layers() const {
  std::lock_guard l(state_->mu);
  std::vector<ReceivedLayer> out;
  for (const auto& layer : state_->layers) out.push_back(*layer);
  return out;
}

std::size_t RoomServer::refusals() const {
  std::lock_guard l(state_->mu);
  return state_->refusals;
}

}  // namespace zorvik::testing

// The room protocol of this project: JSON messages over a secure WebSocket.
// The agent opens the connection with its access token as a bearer token;
// the server answers with "joined" and the room's participants, then sends
// participant events, a track's WebRTC answer and candidates, and the end of
// the room (data messages come through the track's data channel), and answers
// each request ("publish", "unpublish", "close") that carries an `id` with a
// message of the same `id`.

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "common/json.hpp"
#include "rtc/client/ice_servers.hpp"
#include "rtc/client/room_client.hpp"
#include "rtc/media/screen_source.hpp"
#include "transport/tls_client.hpp"
#include "transport/websocket_client.hpp"

namespace zorvik_agent::rtc::client {

namespace {

namespace net = boost::asio;
using zorvik::Json;
using zorvik::Result;
using zorvik::Status;
using zorvik_core::transport::MessageKind;
using zorvik_core::transport::OpenStep;
using zorvik_core::transport::WebSocketClient;
namespace media = zorvik_agent::rtc::media;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr std::size_t kMessageLimit = 1 << 20;

// A test build's ICE agent uses 127.0.0.1 alone, so no packet of a test
// leaves the loopback interface; a release build gathers on every interface.
#ifdef ZORVIK_RTC_LOOPBACK_ICE
constexpr bool kLoopbackIce = true;
#else
constexpr bool kLoopbackIce = false;
#endif

struct Endpoint {
  std::string host;
  std::uint16_t port = 443;
  std::string target;
};

Result<Endpoint> parse_endpoint(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  if (!url.starts_with(scheme)) return zorvik::fail("room URL must begin with wss://");
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Endpoint e;
  std::string port;
  e.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return zorvik::fail("room URL has a malformed host");
    e.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) port = std::string(authority.substr(1));
  } else {
    const auto colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
  }
  if (port.empty()) port = "443";
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), e.port);
  if (e.host.empty() || port.find_first_not_of("0123456789") != std::string::npos || parsed != std::errc() ||
      end != port.data() + port.size())
    return zorvik::fail("room URL has a malformed host or port");
  return e;
}

RemoteParticipant participant_of(const Json& j) {
  RemoteParticipant p;
  if (!j.is_object()) return p;
  if (auto it = j.find("identity"); it != j.end() && it->is_string()) p.identity = it->get<std::string>();
  if (auto it = j.find("attributes"); it != j.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) p.attributes.emplace(k, v.get<std::string>());
  return p;
}

Json encoding_json(const VideoEncoding& e) {
  return {{"max_bitrate", e.max_bitrate}, {"max_framerate", e.max_framerate}};
}

class WsRoom final : public Room {
 public:
  WsRoom() : stream_(std::make_shared<EventStream>()) {}

  ~WsRoom() override {
    stop_all_media();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    stream_->end();
  }

  Status open(const std::string& url, const std::string& token) {
    const Endpoint e = ZV_TRY(parse_endpoint(url));
    auto tls = zorvik_core::transport::make_tls_context({});  // the system's trusted roots
    if (!tls) return zorvik::fail(std::move(tls.error()).context("load the trusted certificates"));
    ws_.emplace(io_, zorvik_core::transport::WebSocketOptions{.host = e.host,
                                                              .port = e.port,
                                                              .path = e.target,
                                                              .subprotocol = {},
                                                              .headers = {{"Authorization", "Bearer " + token}},
                                                              .tls = std::move(*tls),
                                                              .server_name = {},
                                                              .message_limit = kMessageLimit});
    // Connection, TLS, upgrade and the join answer, all within one limit:
    // a server that stops answering at any step must not hold the caller.
    Status opened;
    std::error_code read_failed;
    std::string answer;
    bool joined_read = false;
    ws_->expires_after(kHandshakeLimit);
    ws_->async_open([&](Status s) {
      if (!s) {
        opened = std::move(s);
        return ws_->expires_never();
      }
      ws_->async_read([&](std::error_code ec, std::string message) {
        read_failed = ec;
        answer = std::move(message);
        joined_read = !ec;
        ws_->expires_never();
      });
    });
    io_.run();
    io_.restart();
    if (!joined_read) {
      ws_->close();
      io_.run();  // the aborted steps complete
      io_.restart();
    }
    if (ws_->expired()) return zorvik::fail("room server did not answer in time");
    if (!opened) {
      if (WebSocketClient::refused(opened.error())) return zorvik::fail("room server refused the join");
      // A resolve or name error says what it is; a later step's is the system's reason alone.
      if (ws_->step() == OpenStep::resolve) return zorvik::fail(opened.error().render());
      return zorvik::fail(opened.error().code().message());
    }
    if (read_failed) return zorvik::fail(read_failed.message());
    Json joined = Json::parse(answer, nullptr, false);
    if (!joined.is_object() || joined.value("type", "") != "joined")
      return zorvik::fail("room server sent no join answer");
    if (auto it = joined.find("participants"); it != joined.end() && it->is_array())
      for (const auto& p : *it) participants_[participant_of(p).identity] = participant_of(p);
    // A bad entry refuses the join in every build; only a release build
    // hands the servers to the ICE agent.
    auto ice = ice_servers_of(joined.value("ice_servers", Json()));
    if (!ice) return zorvik::fail("room server sent bad ICE servers: " + ice.error().message());
    if (!kLoopbackIce) ice_servers_ = std::move(*ice);
    io_thread_ = std::thread([this] {
      (void)::pthread_setname_np(::pthread_self(), "rtc-join");
      read_next();
      io_.run();
    });
    return {};
  }

  Result<std::string> publish_track(const LocalVideoTrack& track, const TrackPublishOptions& options) override {
    Json layers = Json::array();
    for (const auto& l : options.simulcast_layers)
      layers.push_back({{"width", l.width}, {"height", l.height}, {"encoding", encoding_json(l.encoding)}});
    Json req = {{"type", "publish"},
                {"name", track.name},
                {"width", track.source ? track.source->width() : 0},
                {"height", track.source ? track.source->height() : 0},
                {"source", options.source == TrackSource::screen_share ? "screen_share" : "camera"},
                {"simulcast", options.simulcast},
                {"layers", layers}};
    if (options.video_encoding) req["encoding"] = encoding_json(*options.video_encoding);
    Json answer = ZV_TRY(request(std::move(req)));
    if (!answer.contains("sid") || !answer["sid"].is_string()) return zorvik::fail("publish answered without a sid");
    const std::string sid = answer["sid"].get<std::string>();
    if (track.source) {
      auto engine = ZV_TRY(start_media(sid, track, options));
      std::lock_guard l(mu_);
      auto& m = media_[sid] = {track.source, std::move(engine)};
      m.source->attach(m.engine);
    }
    return sid;
  }

  Status unpublish_track(const std::string& sid) override {
    ZV_TRY(request({{"type", "unpublish"}, {"sid", sid}}));
    stop_media(sid);
    return {};
  }

  std::vector<RemoteParticipant> remote_participants() override {
    std::lock_guard l(mu_);
    std::vector<RemoteParticipant> out;
    for (const auto& [id, p] : participants_) out.push_back(p);
    return out;
  }

  std::shared_ptr<EventStream> events() override { return stream_; }

  Status close() override {
    ZV_TRY(request({{"type", "close"}}));
    net::post(io_, [this] {
      if (ws_) ws_->async_close([](std::error_code) {});
    });
    return {};
  }

 private:
  // The track's encoders and its WebRTC connection: the offer and this
  // side's candidates go to the server with the track's sid.
  Result<std::shared_ptr<media::ScreenTrackSource>> start_media(const std::string& sid, const LocalVideoTrack& track,
                                                                const TrackPublishOptions& options) {
    media::ScreenSourceOptions o;
    if (options.video_encoding) o.bitrate_kbps = static_cast<std::uint32_t>(options.video_encoding->max_bitrate / 1000);
    if (options.simulcast)
      for (const auto& l : options.simulcast_layers)
        o.lower_layers.push_back({l.width, l.height, static_cast<std::uint32_t>(l.encoding.max_bitrate / 1000)});
    o.webrtc = media::WebRtcOutput{};
    o.webrtc->loopback_only = kLoopbackIce;
    o.webrtc->stun_server = ice_servers_.stun;
    o.webrtc->turn_servers = ice_servers_.turn;
    o.webrtc->on_offer = [this, sid](std::string sdp) {
      send(Json{{"type", "offer"}, {"sid", sid}, {"sdp", std::move(sdp)}}.dump());
    };
    o.webrtc->on_candidate = [this, sid](unsigned mline, std::string candidate) {
      send(Json{{"type", "candidate"}, {"sid", sid}, {"mline", mline}, {"candidate", std::move(candidate)}}.dump());
    };
    // Data messages: {"payload": text, "sender": identity when known}.
    o.webrtc->on_data = [stream = stream_](std::string message) {
      Json m = Json::parse(message, nullptr, false);
      if (!m.is_object() || !m.contains("payload") || !m["payload"].is_string()) return;
      RoomEvent e;
      e.kind = RoomEvent::Kind::data_received;
      e.data = m["payload"].get<std::string>();
      if (auto s = m.find("sender"); s != m.end() && s->is_string()) e.sender = s->get<std::string>();
      stream->push(std::move(e));
    };
    (void)track;
    return media::ScreenTrackSource::create(std::move(o));
  }

  void stop_media(const std::string& sid) {
    Media m;
    {
      std::lock_guard l(mu_);
      auto it = media_.find(sid);
      if (it == media_.end()) return;
      m = std::move(it->second);
      media_.erase(it);
    }
    if (m.source) m.source->detach();
    if (m.engine) m.engine->close();
  }

  void stop_all_media() {
    std::vector<std::string> sids;
    {
      std::lock_guard l(mu_);
      for (const auto& [sid, m] : media_) sids.push_back(sid);
    }
    for (const auto& sid : sids) stop_media(sid);
  }

  std::shared_ptr<media::ScreenTrackSource> engine_of(const std::string& sid) {
    std::lock_guard l(mu_);
    auto it = media_.find(sid);
    return it == media_.end() ? nullptr : it->second.engine;
  }

  Result<Json> request(Json message) {
    std::uint64_t id = 0;
    {
      std::lock_guard l(mu_);
      if (gone_) return zorvik::fail("room connection closed");
      id = ++next_id_;
    }
    message["id"] = id;
    send(message.dump());
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kRequestLimit, [&] { return gone_ || answers_.contains(id); }))
      return zorvik::fail("room server did not answer");
    auto it = answers_.find(id);
    if (it == answers_.end()) return zorvik::fail("room connection closed");
    Json answer = std::move(it->second);
    answers_.erase(it);
    if (answer.value("type", "") == "error") return zorvik::fail(answer.value("message", std::string("refused")));
    return answer;
  }

  void send(std::string text) {
    net::post(io_, [this, text = std::move(text)]() mutable {
      outbox_.push_back(std::move(text));
      if (outbox_.size() == 1) write_next();
    });
  }

  void write_next() {
    ws_->async_write(outbox_.front(), MessageKind::text, [this](std::error_code ec, std::size_t) {
      if (ec) return lost();
      outbox_.pop_front();
      if (!outbox_.empty()) write_next();
    });
  }

  void read_next() {
    ws_->async_read([this](std::error_code ec, std::string text) {
      if (ec) return lost();
      if (!handle(text)) {
        // The end of the room, or a message this side cannot read, ends
        // the connection.
        ws_->close();
        return lost();
      }
      read_next();
    });
  }

  // False for a message that breaks the protocol.
  bool handle(const std::string& text) {
    Json m = Json::parse(text, nullptr, false);
    if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) return false;
    const std::string type = m["type"].get<std::string>();
    if (auto id = m.find("id"); id != m.end()) {
      if (!id->is_number_unsigned()) return false;
      const auto key = id->get<std::uint64_t>();
      {
        std::lock_guard l(mu_);
        answers_[key] = std::move(m);
      }
      cv_.notify_all();
      return true;
    }
    RoomEvent e;
    if (type == "participant_joined" || type == "participant_active") {
      if (!m.contains("participant") || !m["participant"].is_object()) return false;
      e.kind =
          type == "participant_joined" ? RoomEvent::Kind::participant_connected : RoomEvent::Kind::participant_active;
      e.participant = participant_of(m["participant"]);
      std::lock_guard l(mu_);
      participants_[e.participant.identity] = e.participant;
    } else if (type == "participant_left") {
      if (!m.contains("identity") || !m["identity"].is_string()) return false;
      e.kind = RoomEvent::Kind::participant_disconnected;
      std::lock_guard l(mu_);
      auto it = participants_.find(m["identity"].get<std::string>());
      e.participant = it != participants_.end() ? it->second : RemoteParticipant{m["identity"].get<std::string>(), {}};
      if (it != participants_.end()) participants_.erase(it);
    } else if (type == "answer" || type == "candidate") {
      if (!m.contains("sid") || !m["sid"].is_string()) return false;
      auto engine = engine_of(m["sid"].get<std::string>());
      if (!engine) return true;
      if (type == "answer") {
        if (!m.contains("sdp") || !m["sdp"].is_string() || !engine->set_answer(m["sdp"].get<std::string>()))
          return false;
      } else {
        if (!m.contains("mline") || !m["mline"].is_number_unsigned() || !m.contains("candidate") ||
            !m["candidate"].is_string())
          return false;
        engine->add_candidate(m["mline"].get<unsigned>(), m["candidate"].get<std::string>());
      }
      return true;
    } else if (type == "room_ended") {
      return false;
    } else {
      e.kind = RoomEvent::Kind::other;
    }
    stream_->push(std::move(e));
    return true;
  }

  // The connection is gone: waiting requests fail and the room reports
  // its disconnection once.
  void lost() {
    {
      std::lock_guard l(mu_);
      if (gone_) return;
      gone_ = true;
    }
    cv_.notify_all();
    RoomEvent e;
    e.kind = RoomEvent::Kind::disconnected;
    stream_->push(std::move(e));
    stream_->end();
  }

  net::io_context io_;
  std::optional<WebSocketClient> ws_;
  std::thread io_thread_;
  std::deque<std::string> outbox_;  // used on the I/O thread only
  std::shared_ptr<EventStream> stream_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Json> answers_;
  std::map<std::string, RemoteParticipant> participants_;
  struct Media {
    std::shared_ptr<VideoSource> source;
    std::shared_ptr<media::ScreenTrackSource> engine;
  };
  std::map<std::string, Media> media_;
  IceServers ice_servers_;  // TURN URLs hold credentials: never logged
};

class WsRoomClient final : public RoomClient {
 public:
  Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                        const ConnectOptions&) override {
    auto room = std::make_shared<WsRoom>();
    ZV_TRY(room->open(url, token));
    return std::shared_ptr<Room>(std::move(room));
  }
};

}  // namespace

RoomClient& room_client() {
  static WsRoomClient client;
  return client;
}

}  // namespace zorvik_agent::rtc::client

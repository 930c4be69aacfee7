#include "rtc/media/screen_source.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "rtc/media/gst_libs.hpp"

namespace zorvik_agent::rtc::media {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik_agent::rtc::lumbra::I420Frame;

namespace {

constexpr auto kDrainLimit = std::chrono::seconds(10);
// While no new frame comes, the newest one goes out again this often, as a
// key frame, so that a peer that lost the last one still gets a picture.
constexpr auto kIdleRefresh = std::chrono::seconds(1);

constexpr std::uint32_t round_up_4(std::uint32_t v) {
  return (v + 3) & ~3u;
}

std::string encoder_text(std::size_t layer, std::uint32_t kbps, const ScreenSourceOptions& o) {
  // Real-time settings: one frame in, one frame out, nothing held back.
  const std::string out = o.webrtc
                              ? fmt::format("rtpvp8pay name=pay{} pt=96 auto-header-extension=false ! funnel.", layer)
                              : fmt::format("appsink name=out{} sync=false max-buffers=64", layer);
  return fmt::format(
      "vp8enc name=enc{} deadline=1 lag-in-frames=0 end-usage=cbr target-bitrate={} cpu-used={} "
      "keyframe-max-dist={} ! {}",
      layer, std::uint64_t{kbps ? kbps : o.bitrate_kbps} * 1000, o.cpu_used, o.webrtc ? 60 : 300, out);
}

// The RTP caps of the simulcast track: VP8, the mid and rid header
// extensions, and one rid per layer, lowest first in the simulcast line.
std::string rtp_caps_text(std::size_t layers) {
  std::string rids;
  std::string order;
  for (std::size_t i = 0; i < layers; ++i) rids += fmt::format(",rid-{}=(string)send", kLayerRids[i]);
  for (std::size_t i = layers; i-- > 0;) order += std::string(order.empty() ? "" : ";") + kLayerRids[i];
  return "application/x-rtp,media=(string)video,encoding-name=(string)VP8,payload=(int)96,clock-rate=(int)90000,"
         "extmap-1=(string)urn:ietf:params:rtp-hdrext:sdes:mid,"
         "extmap-2=(string)urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id" +
         rids + ",a-simulcast=(string)\"send " + order + "\"";
}

}  // namespace

std::string screen_pipeline_text(const ScreenSourceOptions& o) {
  std::string text =
      "appsrc name=src is-live=true format=time max-buffers=1 leaky-type=downstream block=false ! tee name=t";
  text += " t. ! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! " + encoder_text(0, 0, o);
  for (std::size_t i = 0; i < o.lower_layers.size(); ++i) {
    const auto& l = o.lower_layers[i];
    text += fmt::format(
        " t. ! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! videoscale ! "
        "video/x-raw,width={},height={},colorimetry=bt601 ! {}",
        l.width, l.height, encoder_text(i + 1, l.bitrate_kbps, o));
  }
  if (o.webrtc)
    text += " rtpfunnel name=funnel ! capsfilter name=rtpcaps ! webrtcbin name=webrtc bundle-policy=max-bundle";
  return text;
}

std::string gst_i420_layout(const I420Frame& f) {
  const std::uint32_t widths[3] = {f.width, f.chroma_width(), f.chroma_width()};
  const std::uint32_t heights[3] = {f.height, f.chroma_height(), f.chroma_height()};
  const std::uint8_t* planes[3] = {f.y(), f.u(), f.v()};
  std::size_t total = 0;
  for (int p = 0; p < 3; ++p) total += std::size_t{round_up_4(widths[p])} * heights[p];
  std::string out(total, '\0');
  char* at = out.data();
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t stride = round_up_4(widths[p]);
    for (std::uint32_t row = 0; row < heights[p]; ++row, at += stride)
      std::memcpy(at, planes[p] + std::size_t{row} * widths[p], widths[p]);
  }
  return out;
}

struct ScreenTrackSource::State {
  const GstLibs* gst = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* src = nullptr;
  std::vector<GstElement*> sinks;
  std::function<void(EncodedFrame)> on_encoded;
  std::vector<std::jthread> pullers;

  std::mutex mu;
  bool closed = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::chrono::steady_clock::time_point first;
  std::uint64_t last_pts = 0;
  bool started_clock = false;
  std::size_t drained = 0;
  std::condition_variable drained_cv;

  std::optional<WebRtcOutput> webrtc;
  GstElement* webrtcbin = nullptr;
  std::vector<GstElement*> encoders;  // WebRTC output: one per layer, top first
  GstBuffer* last = nullptr;          // WebRTC output: the newest frame pushed, under mu
  GObject* data_channel = nullptr;

  std::chrono::steady_clock::time_point last_push;  // WebRTC output, under mu
  bool connected = false;                           // WebRTC output, under mu
  std::condition_variable_any refresh_cv;
  std::jthread refresher;  // WebRTC output

  // Pushes the newest frame again, with the next time stamp, as a key frame
  // of every layer. At the connection, and while the screen sends nothing
  // new: what was sent may never have been decoded (packets that arrive
  // before the peer holds its keys are dropped), and a frame that does not
  // change gives the peer nothing else to start decoding from.
  void repeat_last_locked() {
    if (closed || !last) return;
    last_push = std::chrono::steady_clock::now();
    for (GstElement* encoder : encoders) {
      GstEvent* key = gst->event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst->structure_new_empty("GstForceKeyUnit"));
      gst->element_send_event(encoder, key);
    }
    auto* again = reinterpret_cast<GstBuffer*>(gst->mini_object_copy(GST_MINI_OBJECT_CAST(last)));
    if (!again) return;
    last_pts += GST_SECOND / 30;
    GST_BUFFER_PTS(again) = last_pts;
    gst->app_src_push_buffer(reinterpret_cast<GstAppSrc*>(src), again);
  }

  void on_connected() {
    std::lock_guard l(mu);
    connected = true;
    repeat_last_locked();
  }

  // The idle refresh: once connected, the newest frame again whenever none
  // was pushed for kIdleRefresh.
  void refresh(const std::stop_token& stop) {
    std::unique_lock l(mu);
    while (!stop.stop_requested() && !closed) {
      if (connected && last) {
        const auto due = last_push + kIdleRefresh;
        if (std::chrono::steady_clock::now() >= due) {
          repeat_last_locked();  // moves last_push on
          continue;
        }
        refresh_cv.wait_until(l, stop, due, [] { return false; });
      } else {
        refresh_cv.wait_for(l, stop, kIdleRefresh, [] { return false; });
      }
    }
  }

  std::mutex signal_mu;
  bool signals_off = false;  // set before the pipeline stops

  ~State() {
    {
      std::lock_guard l(signal_mu);
      signals_off = true;
    }
    if (refresher.joinable()) {
      refresher.request_stop();
      refresher.join();
    }
    if (data_channel) gst->object_unref(data_channel);
    if (webrtcbin) gst->object_unref(webrtcbin);
    for (auto* e : encoders) gst->object_unref(e);
    if (last) gst->mini_object_unref(GST_MINI_OBJECT_CAST(last));
    for (auto* s : sinks) gst->object_unref(s);
    if (src) gst->object_unref(src);
    if (pipeline) {
      gst->element_set_state(pipeline, GST_STATE_NULL);
      gst->object_unref(pipeline);
    }
  }

  void pull(std::size_t layer, const std::stop_token& stop) {
    drain(layer, stop);
    {
      std::lock_guard l(mu);
      ++drained;
    }
    drained_cv.notify_all();
  }

  void drain(std::size_t layer, const std::stop_token& stop) {
    GstAppSink* sink = reinterpret_cast<GstAppSink*>(sinks[layer]);
    while (!stop.stop_requested()) {
      GstSample* sample = gst->app_sink_try_pull_sample(sink, 100 * GST_MSECOND);
      if (!sample) {
        if (gst->app_sink_is_eos(sink)) return;
        continue;
      }
      EncodedFrame out;
      out.layer = layer;
      if (GstCaps* caps = gst->sample_get_caps(sample)) {
        const GstStructure* s = gst->caps_get_structure(caps, 0);
        gint w = 0, h = 0;
        gst->structure_get_int(s, "width", &w);
        gst->structure_get_int(s, "height", &h);
        out.width = static_cast<std::uint32_t>(w);
        out.height = static_cast<std::uint32_t>(h);
      }
      if (GstBuffer* buffer = gst->sample_get_buffer(sample)) {
        out.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        out.pts_ns = GST_BUFFER_PTS(buffer);
        GstMapInfo map;
        if (gst->buffer_map(buffer, &map, GST_MAP_READ)) {
          out.bytes.assign(reinterpret_cast<const char*>(map.data), map.size);
          gst->buffer_unmap(buffer, &map);
        }
      }
      gst->mini_object_unref(GST_MINI_OBJECT_CAST(sample));
      if (on_encoded) on_encoded(std::move(out));
    }
  }
};

namespace {

using State = ScreenTrackSource::State;

void on_offer_created(GstPromise* promise, gpointer user) {
  auto* s = static_cast<State*>(user);
  const GstLibs* gst = s->gst;
  GstWebRTCSessionDescription* offer = nullptr;
  if (const GstStructure* reply = gst->promise_get_reply(promise))
    gst->structure_get(reply, "offer", gst->session_description_get_type(), &offer, nullptr);
  gst->mini_object_unref(GST_MINI_OBJECT_CAST(promise));
  if (!offer) return;
  std::lock_guard l(s->signal_mu);
  if (!s->signals_off) {
    gst->signal_emit_by_name(s->webrtcbin, "set-local-description", offer, nullptr);
    gchar* text = gst->sdp_message_as_text(offer->sdp);
    if (text && s->webrtc->on_offer) s->webrtc->on_offer(text);
    gst->free(text);
  }
  gst->session_description_free(offer);
}

void on_data_message(GObject*, gchar* message, gpointer user) {
  auto* s = static_cast<State*>(user);
  std::lock_guard l(s->signal_mu);
  if (!s->signals_off && s->webrtc->on_data && message) s->webrtc->on_data(message);
}

void on_negotiation_needed(GstElement* webrtcbin, gpointer user) {
  auto* s = static_cast<State*>(user);
  // The track only sends: nothing of the room's media is ever received.
  GObject* transceiver = nullptr;
  s->gst->signal_emit_by_name(webrtcbin, "get-transceiver", 0, &transceiver);
  if (transceiver) {
    s->gst->object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    s->gst->object_unref(transceiver);
  }
  // The data channel goes into the first offer, beside the track.
  if (!s->data_channel) {
    s->gst->signal_emit_by_name(webrtcbin, "create-data-channel", "data", nullptr, &s->data_channel);
    if (s->data_channel)
      s->gst->signal_connect_data(s->data_channel, "on-message-string", G_CALLBACK(on_data_message), s, nullptr,
                                  GConnectFlags{});
  }
  GstPromise* promise = s->gst->promise_new_with_change_func(on_offer_created, s, nullptr);
  s->gst->signal_emit_by_name(webrtcbin, "create-offer", nullptr, promise);
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
  auto* s = static_cast<State*>(user);
  std::lock_guard l(s->signal_mu);
  if (!s->signals_off && s->webrtc->on_candidate) s->webrtc->on_candidate(mline, candidate);
}

void on_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer user) {
  auto* s = static_cast<State*>(user);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  s->gst->object_get(webrtcbin, "connection-state", &state, nullptr);
  if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  {
    std::lock_guard l(s->signal_mu);
    if (s->signals_off) return;
  }
  s->on_connected();
}

// The rid and mid header extensions on each layer's payloader, the track's
// RTP caps, the ICE agent's addresses and the offer's triggers.
zorvik::Status set_up_webrtc(State& s, std::size_t layers) {
  const GstLibs* gst = s.gst;
  auto* bin = reinterpret_cast<GstBin*>(s.pipeline);
  s.webrtcbin = gst->bin_get_by_name(bin, "webrtc");
  GstElement* caps_filter = gst->bin_get_by_name(bin, "rtpcaps");
  if (!s.webrtcbin || !caps_filter) return fail("build the screen pipeline: no WebRTC output");
  GstCaps* caps = gst->caps_from_string(rtp_caps_text(layers).c_str());
  gst->object_set(caps_filter, "caps", caps, nullptr);
  gst->mini_object_unref(GST_MINI_OBJECT_CAST(caps));
  gst->object_unref(caps_filter);
  for (std::size_t i = 0; i < layers; ++i) {
    GstElement* pay = gst->bin_get_by_name(bin, fmt::format("pay{}", i).c_str());
    GstElement* mid = gst->element_factory_make("rtphdrextmid", nullptr);
    GstElement* rid = gst->element_factory_make("rtphdrextstreamid", nullptr);
    if (!pay || !mid || !rid) return fail("build the screen pipeline: no RTP header extensions");
    gst->rtp_header_extension_set_id(reinterpret_cast<GstRTPHeaderExtension*>(mid), 1);
    gst->rtp_header_extension_set_id(reinterpret_cast<GstRTPHeaderExtension*>(rid), 2);
    gst->object_set(mid, "mid", "video0", nullptr);
    gst->object_set(rid, "rid", kLayerRids[i], nullptr);
    gst->signal_emit_by_name(pay, "add-extension", mid);
    gst->signal_emit_by_name(pay, "add-extension", rid);
    gst->object_unref(pay);
    GstElement* encoder = gst->bin_get_by_name(bin, fmt::format("enc{}", i).c_str());
    if (!encoder) return fail("build the screen pipeline: no encoder " + std::to_string(i));
    s.encoders.push_back(encoder);
  }
  if (!s.webrtc->stun_server.empty())
    gst->object_set(s.webrtcbin, "stun-server", s.webrtc->stun_server.c_str(), nullptr);
  for (const auto& turn : s.webrtc->turn_servers) {
    gboolean added = FALSE;
    gst->signal_emit_by_name(s.webrtcbin, "add-turn-server", turn.c_str(), &added);
    if (!added) return fail("add a TURN server to the ICE agent");  // the URL holds its credentials
  }
  if (s.webrtc->loopback_only) {
    GObject* ice = nullptr;
    gst->object_get(s.webrtcbin, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    if (ice) gst->signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    if (ice) gst->object_unref(ice);
    if (!added) return fail("limit the ICE agent to 127.0.0.1");
  }
  gst->signal_connect_data(s.webrtcbin, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), &s, nullptr,
                           GConnectFlags{});
  gst->signal_connect_data(s.webrtcbin, "on-ice-candidate", G_CALLBACK(on_ice_candidate), &s, nullptr, GConnectFlags{});
  gst->signal_connect_data(s.webrtcbin, "notify::connection-state", G_CALLBACK(on_connection_state), &s, nullptr,
                           GConnectFlags{});
  return {};
}

}  // namespace

Result<std::shared_ptr<ScreenTrackSource>> ScreenTrackSource::create(ScreenSourceOptions options) {
  const GstLibs* gst = ZV_TRY(gst_libs());
  auto state = std::make_shared<State>();
  state->gst = gst;
  state->on_encoded = std::move(options.on_encoded);
  state->webrtc = std::move(options.webrtc);
  GError* error = nullptr;
  const std::string text = screen_pipeline_text(options);
  state->pipeline = gst->parse_launch(text.c_str(), &error);
  if (error) {
    std::string why = error->message ? error->message : "unknown error";
    gst->error_free(error);
    return fail(Error(why).context("build the screen pipeline"));
  }
  if (!state->pipeline) return fail("build the screen pipeline");
  state->src = gst->bin_get_by_name(reinterpret_cast<GstBin*>(state->pipeline), "src");
  for (std::size_t i = 0; i <= options.lower_layers.size() && !state->webrtc; ++i) {
    GstElement* sink =
        gst->bin_get_by_name(reinterpret_cast<GstBin*>(state->pipeline), fmt::format("out{}", i).c_str());
    if (!sink) return fail("build the screen pipeline: no output " + std::to_string(i));
    state->sinks.push_back(sink);
  }
  if (!state->src) return fail("build the screen pipeline: no source");
  if (state->webrtc) ZV_TRY(set_up_webrtc(*state, options.lower_layers.size() + 1));
  if (gst->element_set_state(state->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("start the screen pipeline");
  for (std::size_t i = 0; i < state->sinks.size(); ++i)
    state->pullers.emplace_back([raw = state.get(), i](std::stop_token stop) { raw->pull(i, stop); });
  if (state->webrtc) state->refresher = std::jthread([raw = state.get()](std::stop_token stop) { raw->refresh(stop); });
  return std::shared_ptr<ScreenTrackSource>(new ScreenTrackSource(std::move(state)));
}

ScreenTrackSource::~ScreenTrackSource() {
  close();
}

void ScreenTrackSource::capture(I420Frame frame) {
  State& s = *state_;
  const GstLibs* gst = s.gst;
  std::lock_guard l(s.mu);
  if (s.closed || frame.width == 0 || frame.height == 0) return;
  if (frame.width != s.width || frame.height != s.height) {
    // A frame of another size is encoded at its own size: the top layer's
    // encoder starts again from the new caps. The colour matrix is the one
    // of the BGRA conversion (BT.601, video range) whatever the size, so
    // that scaling to a lower layer converts no colours.
    const std::string caps_text = fmt::format(
        "video/x-raw,format=I420,width={},height={},framerate=30/1,colorimetry=bt601", frame.width, frame.height);
    GstCaps* caps = gst->caps_from_string(caps_text.c_str());
    gst->app_src_set_caps(reinterpret_cast<GstAppSrc*>(s.src), caps);
    gst->mini_object_unref(GST_MINI_OBJECT_CAST(caps));
    s.width = frame.width;
    s.height = frame.height;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!s.started_clock) {
    s.first = now;
    s.started_clock = true;
  }
  std::uint64_t pts = static_cast<std::uint64_t>(std::chrono::nanoseconds(now - s.first).count());
  if (s.last_pts != 0 || pts == 0) pts = std::max(pts, s.last_pts + GST_MSECOND);
  s.last_pts = pts;
  const std::string bytes = gst_i420_layout(frame);
  GstBuffer* buffer = gst->buffer_new_allocate(nullptr, bytes.size(), nullptr);
  GstMapInfo map;
  if (!gst->buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst->mini_object_unref(GST_MINI_OBJECT_CAST(buffer));
    return;
  }
  std::memcpy(map.data, bytes.data(), bytes.size());
  gst->buffer_unmap(buffer, &map);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
  if (s.webrtc) {
    if (s.last) gst->mini_object_unref(GST_MINI_OBJECT_CAST(s.last));
    s.last = reinterpret_cast<GstBuffer*>(gst->mini_object_ref(GST_MINI_OBJECT_CAST(buffer)));
    s.last_push = now;
  }
  gst->app_src_push_buffer(reinterpret_cast<GstAppSrc*>(s.src), buffer);
}

void ScreenTrackSource::close() {
  if (!state_) return;
  // The owner's callbacks end here, whoever else still holds the source: a
  // callback already running finishes first, none runs after.
  {
    std::lock_guard l(state_->signal_mu);
    state_->signals_off = true;
  }
  {
    std::lock_guard l(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->gst->app_src_end_of_stream(reinterpret_cast<GstAppSrc*>(state_->src));
  }
  if (state_->refresher.joinable()) {
    state_->refresher.request_stop();
    state_->refresher.join();
  }
  // Each output ends with its end of stream; an encoder that does not get
  // there in time is not waited for.
  {
    std::unique_lock l(state_->mu);
    state_->drained_cv.wait_for(l, kDrainLimit, [&] { return state_->drained == state_->pullers.size(); });
  }
  for (auto& t : state_->pullers) t.request_stop();
  for (auto& t : state_->pullers) t.join();
  state_->pullers.clear();
}

zorvik::Status ScreenTrackSource::set_answer(const std::string& sdp) {
  State& s = *state_;
  if (!s.webrtcbin) return fail("no WebRTC output");
  GstSDPMessage* message = nullptr;
  if (s.gst->sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message)
    return fail("unreadable SDP answer");
  GstWebRTCSessionDescription* answer = s.gst->session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  s.gst->signal_emit_by_name(s.webrtcbin, "set-remote-description", answer, nullptr);
  s.gst->session_description_free(answer);
  return {};
}

void ScreenTrackSource::add_candidate(unsigned mline, const std::string& candidate) {
  State& s = *state_;
  if (s.webrtcbin) s.gst->signal_emit_by_name(s.webrtcbin, "add-ice-candidate", mline, candidate.c_str());
}

}  // namespace zorvik_agent::rtc::media

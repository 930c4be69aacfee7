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
using zorvik_agent::rtc_join::lumbra::I420Frame;

namespace {

constexpr auto kDrainLimit = std::chrono::seconds(10);

constexpr std::uint32_t round_up_4(std::uint32_t v) {
  return (v + 3) & ~3u;
}

std::string encoder_text(std::size_t layer, const ScreenSourceOptions& o) {
  // Real-time settings: one frame in, one frame out, nothing held back.
  return fmt::format(
      "vp8enc name=enc{} deadline=1 lag-in-frames=0 end-usage=cbr target-bitrate={} cpu-used={} "
      "keyframe-max-dist=300 ! appsink name=out{} sync=false max-buffers=64",
      layer, std::uint64_t{o.bitrate_kbps} * 1000, o.cpu_used, layer);
}

}  // namespace

std::string screen_pipeline_text(const ScreenSourceOptions& o) {
  std::string text =
      "appsrc name=src is-live=true format=time max-buffers=1 leaky-type=downstream block=false ! tee name=t";
  text += " t. ! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! " + encoder_text(0, o);
  for (std::size_t i = 0; i < o.lower_layers.size(); ++i) {
    const auto& l = o.lower_layers[i];
    text += fmt::format(
        " t. ! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! videoscale ! "
        "video/x-raw,width={},height={},colorimetry=bt601 ! {}",
        l.width, l.height, encoder_text(i + 1, o));
  }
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

  ~State() {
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

Result<std::shared_ptr<ScreenTrackSource>> ScreenTrackSource::create(ScreenSourceOptions options) {
  const GstLibs* gst = ZV_TRY(gst_libs());
  auto state = std::make_shared<State>();
  state->gst = gst;
  state->on_encoded = std::move(options.on_encoded);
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
  for (std::size_t i = 0; i <= options.lower_layers.size(); ++i) {
    GstElement* sink =
        gst->bin_get_by_name(reinterpret_cast<GstBin*>(state->pipeline), fmt::format("out{}", i).c_str());
    if (!sink) return fail("build the screen pipeline: no output " + std::to_string(i));
    state->sinks.push_back(sink);
  }
  if (!state->src) return fail("build the screen pipeline: no source");
  if (gst->element_set_state(state->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("start the screen pipeline");
  for (std::size_t i = 0; i < state->sinks.size(); ++i)
    state->pullers.emplace_back([raw = state.get(), i](std::stop_token stop) { raw->pull(i, stop); });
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
  gst->app_src_push_buffer(reinterpret_cast<GstAppSrc*>(s.src), buffer);
}

void ScreenTrackSource::close() {
  if (!state_) return;
  {
    std::lock_guard l(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->gst->app_src_end_of_stream(reinterpret_cast<GstAppSrc*>(state_->src));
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

}  // namespace zorvik_agent::rtc::media

// The screen track's video source through real GStreamer pipelines: what it
// encodes is decoded again with vp8dec and must show each layer's size and
// each frame's colour; a process that streams maps no shared C++ runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/lumbra/frame_pump.hpp"
#include "rtc/media/gst_libs.hpp"
#include "rtc/media/screen_source.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::rtc::media;
using zorvik_agent::rtc::lumbra::Frame;
using zorvik_agent::rtc::lumbra::I420Frame;
using zorvik_agent::rtc::lumbra::to_i420;

namespace {

struct Bgra {
  std::uint8_t b, g, r, a;
};

Frame solid(std::uint32_t w, std::uint32_t h, Bgra c) {
  Frame f{.width = w, .height = h, .pixels = {}};
  f.pixels.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    f.pixels += std::string{char(c.b), char(c.g), char(c.r), char(c.a)};
  return f;
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int y = 0, u = 0, v = 0;  // at the centre
};

constexpr std::uint32_t round_up_4(std::uint32_t v) {
  return (v + 3) & ~3u;
}

// One layer's packets through appsrc ! vp8dec ! appsink, in order.
std::vector<Decoded> decode(const std::vector<EncodedFrame>& packets) {
  const GstLibs* gst = *gst_libs();
  GError* error = nullptr;
  GstElement* pipeline = gst->parse_launch(
      "appsrc name=src format=time caps=video/x-vp8 ! vp8dec ! video/x-raw,format=I420 ! "
      "appsink name=out sync=false",
      &error);
  EXPECT_EQ(error, nullptr);
  if (!pipeline) return {};
  auto* src = reinterpret_cast<GstAppSrc*>(gst->bin_get_by_name(reinterpret_cast<GstBin*>(pipeline), "src"));
  auto* sink = reinterpret_cast<GstAppSink*>(gst->bin_get_by_name(reinterpret_cast<GstBin*>(pipeline), "out"));
  gst->element_set_state(pipeline, GST_STATE_PLAYING);
  for (const auto& p : packets) {
    GstBuffer* b = gst->buffer_new_allocate(nullptr, p.bytes.size(), nullptr);
    GstMapInfo map;
    gst->buffer_map(b, &map, GST_MAP_WRITE);
    std::memcpy(map.data, p.bytes.data(), p.bytes.size());
    gst->buffer_unmap(b, &map);
    GST_BUFFER_PTS(b) = p.pts_ns;
    gst->app_src_push_buffer(src, b);
  }
  gst->app_src_end_of_stream(src);
  std::vector<Decoded> out;
  while (GstSample* sample = gst->app_sink_try_pull_sample(sink, 30 * GST_SECOND)) {
    Decoded d;
    const GstStructure* s = gst->caps_get_structure(gst->sample_get_caps(sample), 0);
    gint w = 0, h = 0;
    gst->structure_get_int(s, "width", &w);
    gst->structure_get_int(s, "height", &h);
    d.width = static_cast<std::uint32_t>(w);
    d.height = static_cast<std::uint32_t>(h);
    GstBuffer* b = gst->sample_get_buffer(sample);
    GstMapInfo map;
    if (gst->buffer_map(b, &map, GST_MAP_READ)) {
      const std::uint32_t ys = round_up_4(d.width), cs = round_up_4((d.width + 1) / 2);
      const std::size_t y_size = std::size_t{ys} * d.height;
      const std::size_t c_size = std::size_t{cs} * ((d.height + 1) / 2);
      d.y = map.data[std::size_t{ys} * (d.height / 2) + d.width / 2];
      d.u = map.data[y_size + std::size_t{cs} * (d.height / 4) + d.width / 4];
      d.v = map.data[y_size + c_size + std::size_t{cs} * (d.height / 4) + d.width / 4];
      gst->buffer_unmap(b, &map);
    }
    gst->mini_object_unref(GST_MINI_OBJECT_CAST(sample));
    out.push_back(d);
  }
  gst->element_set_state(pipeline, GST_STATE_NULL);
  gst->object_unref(src);
  gst->object_unref(sink);
  gst->object_unref(pipeline);
  return out;
}

}  // namespace

TEST(ScreenTrackSource, EachLayerDecodesAtItsSizeWithTheFramesColours) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::size_t, std::vector<EncodedFrame>> layers;
  ScreenSourceOptions options;
  options.lower_layers = {{960, 540}, {480, 270}};
  options.on_encoded = [&](EncodedFrame f) {
    std::lock_guard l(mu);
    layers[f.layer].push_back(std::move(f));
    cv.notify_all();
  };
  auto source = ScreenTrackSource::create(std::move(options));
  ASSERT_TRUE(source) << source.error().render();

  struct Input {
    std::uint32_t width, height;
    Bgra colour;
  };
  const Input inputs[] = {
      {1920, 1080, {0, 0, 255, 255}},     {1920, 1080, {0, 255, 0, 255}},   {1920, 1080, {255, 0, 0, 255}},
      {1920, 1080, {255, 255, 255, 255}}, {1280, 720, {40, 160, 220, 255}},
  };
  std::size_t pushed = 0;
  for (const auto& in : inputs) {
    (*source)->capture(to_i420(solid(in.width, in.height, in.colour)));
    ++pushed;
    // One frame at a time: the source keeps only the newest, so a frame
    // pushed before the last was taken would replace it.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(
        l, std::chrono::seconds(60),
        [&] { return layers[0].size() == pushed && layers[1].size() == pushed && layers[2].size() == pushed; }))
        << "frame " << pushed;
  }
  (*source)->close();

  struct Layer {
    std::size_t index;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  } const expected[] = {
      {0, {{1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}, {1280, 720}}},
      {1, {{960, 540}, {960, 540}, {960, 540}, {960, 540}, {960, 540}}},
      {2, {{480, 270}, {480, 270}, {480, 270}, {480, 270}, {480, 270}}},
  };
  for (const auto& layer : expected) {
    const auto& packets = layers[layer.index];
    ASSERT_EQ(packets.size(), std::size(inputs)) << layer.index;
    EXPECT_TRUE(packets.front().key) << layer.index;
    const auto frames = decode(packets);
    ASSERT_EQ(frames.size(), std::size(inputs)) << layer.index;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto want = to_i420(solid(2, 2, inputs[i].colour));
      EXPECT_EQ(frames[i].width, layer.sizes[i].first) << layer.index << " frame " << i;
      EXPECT_EQ(frames[i].height, layer.sizes[i].second) << layer.index << " frame " << i;
      EXPECT_EQ(packets[i].width, layer.sizes[i].first) << layer.index << " frame " << i;
      EXPECT_NEAR(frames[i].y, *want.y(), 4) << layer.index << " frame " << i;
      EXPECT_NEAR(frames[i].u, *want.u(), 4) << layer.index << " frame " << i;
      EXPECT_NEAR(frames[i].v, *want.v(), 4) << layer.index << " frame " << i;
    }
  }
}

TEST(ScreenTrackSource, StreamingMapsGStreamerButNoSharedCxxRuntime) {
  auto run = zorvik::testing::run_process({.args = {zorvik::testing::bin_path("zorvik-screen-source-probe").string()}});
  ASSERT_EQ(run.status, 0) << run.err;
  // The probe prints what /proc/self/maps held before the first frame and
  // after streaming.
  if (run.out.find("before gstreamer=0 libstdc++=1") != std::string::npos)
    GTEST_SKIP() << "this build links the shared C++ runtime itself";
  EXPECT_EQ(run.out, "before gstreamer=0 libstdc++=0\nafter gstreamer=1 libstdc++=0\n") << run.err;
}

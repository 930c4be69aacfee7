#pragma once
// GStreamer and its app library, loaded on the first screen track rather
// than linked: an agent that never streams maps none of it. Code reaches
// them through this table of resolved functions.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include "common/error.hpp"

namespace zorvik_agent::rtc::media {

struct GstLibs {
  decltype(&g_error_free) error_free;
  decltype(&gst_init_check) init_check;
  decltype(&gst_parse_launch) parse_launch;
  decltype(&gst_bin_get_by_name) bin_get_by_name;
  decltype(&gst_element_set_state) element_set_state;
  decltype(&gst_element_get_state) element_get_state;
  decltype(&gst_element_get_bus) element_get_bus;
  decltype(&gst_bus_pop_filtered) bus_pop_filtered;
  decltype(&gst_message_parse_error) message_parse_error;
  decltype(&gst_object_unref) object_unref;
  decltype(&gst_mini_object_unref) mini_object_unref;
  decltype(&gst_caps_from_string) caps_from_string;
  decltype(&gst_caps_get_structure) caps_get_structure;
  decltype(&gst_structure_get_int) structure_get_int;
  decltype(&gst_buffer_new_allocate) buffer_new_allocate;
  decltype(&gst_buffer_map) buffer_map;
  decltype(&gst_buffer_unmap) buffer_unmap;
  decltype(&gst_sample_get_buffer) sample_get_buffer;
  decltype(&gst_sample_get_caps) sample_get_caps;
  decltype(&gst_app_src_set_caps) app_src_set_caps;
  decltype(&gst_app_src_push_buffer) app_src_push_buffer;
  decltype(&gst_app_src_end_of_stream) app_src_end_of_stream;
  decltype(&gst_app_sink_try_pull_sample) app_sink_try_pull_sample;
  decltype(&gst_app_sink_is_eos) app_sink_is_eos;
  // WebRTC: webrtcbin's signals, its session descriptions and the RTP
  // header extensions of simulcast.
  decltype(&g_free) free;
  decltype(&gst_mini_object_ref) mini_object_ref;
  decltype(&gst_mini_object_copy) mini_object_copy;
  decltype(&g_object_set) object_set;
  decltype(&g_object_get) object_get;
  decltype(&g_signal_emit_by_name) signal_emit_by_name;
  decltype(&g_signal_connect_data) signal_connect_data;
  decltype(&gst_element_factory_make) element_factory_make;
  decltype(&gst_structure_get) structure_get;
  decltype(&gst_promise_new_with_change_func) promise_new_with_change_func;
  decltype(&gst_promise_get_reply) promise_get_reply;
  decltype(&gst_webrtc_session_description_get_type) session_description_get_type;
  decltype(&gst_webrtc_session_description_new) session_description_new;
  decltype(&gst_webrtc_session_description_free) session_description_free;
  decltype(&gst_sdp_message_new_from_text) sdp_message_new_from_text;
  decltype(&gst_sdp_message_as_text) sdp_message_as_text;
  decltype(&gst_rtp_header_extension_set_id) rtp_header_extension_set_id;
  // A key frame asked of an encoder.
  decltype(&gst_structure_new_empty) structure_new_empty;
  decltype(&gst_event_new_custom) event_new_custom;
  decltype(&gst_element_send_event) element_send_event;
};

// Loads the libraries and initialises GStreamer once per process; later
// calls return the same table (or the same error). Safe from any thread.
zorvik::Result<const GstLibs*> gst_libs();

}  // namespace zorvik_agent::rtc::media

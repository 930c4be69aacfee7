#include "rtc/media/gst_libs.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <iterator>
#include <string>

#include "common/dynamic_library.hpp"

namespace zorvik_agent::rtc::media {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;

namespace {

// GStreamer's DTLS elements run OpenSSL on threads of their own that may
// still be running when the process exits; OpenSSL's own clean-up at exit
// would free its state under them (a double free, or their thread state
// orphaned). Asked before main, ahead of any other use of OpenSSL, the
// process leaves that memory to the system instead.
[[maybe_unused]] const int kOpenSSLLeftAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// The shared objects loaded, by the names of the releases the build was
// configured against; the app library brings GStreamer, which brings GLib.
constexpr const char* kGstAppFile = ZORVIK_GSTAPP_SONAME;
constexpr const char* kGstFile = ZORVIK_GSTREAMER_SONAME;
constexpr const char* kGlibFile = ZORVIK_GLIB_SONAME;
constexpr const char* kGobjectFile = ZORVIK_GOBJECT_SONAME;
constexpr const char* kGstWebrtcFile = ZORVIK_GSTWEBRTC_SONAME;
constexpr const char* kGstSdpFile = ZORVIK_GSTSDP_SONAME;
constexpr const char* kGstRtpFile = ZORVIK_GSTRTP_SONAME;

Result<GstLibs> load() {
  const char* context = "load the GStreamer libraries";
  // Kept for the life of the process: pipelines and their threads live in them.
  // Then GObject and the WebRTC, SDP and RTP libraries of the screen
  // track's connection.
  const char* const files[] = {kGstAppFile,    kGstFile,    kGlibFile,  kGobjectFile,
                               kGstWebrtcFile, kGstSdpFile, kGstRtpFile};
  void* handles[std::size(files)] = {};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    handles[i] = dlopen(files[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) return fail(Error(zorvik::dl_error()).context(context));
  }
  auto [app, gst, glib, gobject, webrtc, sdp, rtp] = handles;
  GstLibs t{};
  const char* missing = nullptr;
#define ZV_RESOLVE(handle, field, symbol) \
  if (!missing && !zorvik::dl_resolve(handle, #symbol, t.field)) missing = #symbol
  ZV_RESOLVE(glib, error_free, g_error_free);
  ZV_RESOLVE(gst, init_check, gst_init_check);
  ZV_RESOLVE(gst, parse_launch, gst_parse_launch);
  ZV_RESOLVE(gst, bin_get_by_name, gst_bin_get_by_name);
  ZV_RESOLVE(gst, element_set_state, gst_element_set_state);
  ZV_RESOLVE(gst, element_get_state, gst_element_get_state);
  ZV_RESOLVE(gst, element_get_bus, gst_element_get_bus);
  ZV_RESOLVE(gst, bus_pop_filtered, gst_bus_pop_filtered);
  ZV_RESOLVE(gst, message_parse_error, gst_message_parse_error);
  ZV_RESOLVE(gst, object_unref, gst_object_unref);
  ZV_RESOLVE(gst, mini_object_unref, gst_mini_object_unref);
  ZV_RESOLVE(gst, caps_from_string, gst_caps_from_string);
  ZV_RESOLVE(gst, caps_get_structure, gst_caps_get_structure);
  ZV_RESOLVE(gst, structure_get_int, gst_structure_get_int);
  ZV_RESOLVE(gst, buffer_new_allocate, gst_buffer_new_allocate);
  ZV_RESOLVE(gst, buffer_map, gst_buffer_map);
  ZV_RESOLVE(gst, buffer_unmap, gst_buffer_unmap);
  ZV_RESOLVE(gst, sample_get_buffer, gst_sample_get_buffer);
  ZV_RESOLVE(gst, sample_get_caps, gst_sample_get_caps);
  ZV_RESOLVE(app, app_src_set_caps, gst_app_src_set_caps);
  ZV_RESOLVE(app, app_src_push_buffer, gst_app_src_push_buffer);
  ZV_RESOLVE(app, app_src_end_of_stream, gst_app_src_end_of_stream);
  ZV_RESOLVE(app, app_sink_try_pull_sample, gst_app_sink_try_pull_sample);
  ZV_RESOLVE(app, app_sink_is_eos, gst_app_sink_is_eos);
  ZV_RESOLVE(glib, free, g_free);
  ZV_RESOLVE(gst, mini_object_ref, gst_mini_object_ref);
  ZV_RESOLVE(gst, mini_object_copy, gst_mini_object_copy);
  ZV_RESOLVE(gobject, object_set, g_object_set);
  ZV_RESOLVE(gobject, object_get, g_object_get);
  ZV_RESOLVE(gobject, signal_emit_by_name, g_signal_emit_by_name);
  ZV_RESOLVE(gobject, signal_connect_data, g_signal_connect_data);
  ZV_RESOLVE(gst, element_factory_make, gst_element_factory_make);
  ZV_RESOLVE(gst, structure_get, gst_structure_get);
  ZV_RESOLVE(gst, promise_new_with_change_func, gst_promise_new_with_change_func);
  ZV_RESOLVE(gst, promise_get_reply, gst_promise_get_reply);
  ZV_RESOLVE(gst, structure_new_empty, gst_structure_new_empty);
  ZV_RESOLVE(gst, event_new_custom, gst_event_new_custom);
  ZV_RESOLVE(gst, element_send_event, gst_element_send_event);
  ZV_RESOLVE(webrtc, session_description_get_type, gst_webrtc_session_description_get_type);
  ZV_RESOLVE(webrtc, session_description_new, gst_webrtc_session_description_new);
  ZV_RESOLVE(webrtc, session_description_free, gst_webrtc_session_description_free);
  ZV_RESOLVE(sdp, sdp_message_new_from_text, gst_sdp_message_new_from_text);
  ZV_RESOLVE(sdp, sdp_message_as_text, gst_sdp_message_as_text);
  ZV_RESOLVE(rtp, rtp_header_extension_set_id, gst_rtp_header_extension_set_id);
#undef ZV_RESOLVE
  if (missing) return fail(Error(std::string("missing symbol ") + missing).context(context));
  GError* error = nullptr;
  if (!t.init_check(nullptr, nullptr, &error)) {
    std::string why = error && error->message ? error->message : "unknown error";
    if (error) t.error_free(error);
    return fail(Error(why).context("initialise GStreamer"));
  }
  return t;
}

}  // namespace

Result<const GstLibs*> gst_libs() {
  static const Result<GstLibs> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace zorvik_agent::rtc::media

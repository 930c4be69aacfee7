#include "lumbra_bridge/helper/requests.hpp"

#include "common/json_record.hpp"

namespace zorvik::desktop::helper {

std::string pair_request(std::string_view device_name) {
  JsonWriter w;
  w.begin_object().key("approvedRoots").begin_array().end_array();
  w.key("consent").begin_object();
  w.member("automaticUpdates", true).member("privileged", false).member("readFiles", false);
  w.member("shell", false).member("startAtLogin", true);
  w.end_object();
  w.member("deviceName", device_name).end_object();
  return w.take();
}

std::string roots_request(const std::vector<std::string>& roots) {
  JsonWriter w;
  w.begin_object().member("approvedRoots", roots).member("scope", roots.empty() ? "none" : "folders").end_object();
  return w.take();
}

std::string broad_roots_request(std::string_view scope) {
  JsonWriter w;
  w.begin_object().key("approvedRoots").begin_array().end_array();
  w.member("scope", scope).end_object();
  return w.take();
}

std::string execution_request(bool enabled) {
  JsonWriter w;
  w.begin_object().member("enabled", enabled).end_object();
  return w.take();
}

std::string writes_request(bool enabled, const std::vector<std::string>& roots) {
  JsonWriter w;
  w.begin_object().member("approvedRoots", roots).member("enabled", enabled).end_object();
  return w.take();
}

std::string downloads_request(bool enabled, const std::vector<std::string>& origins) {
  JsonWriter w;
  w.begin_object().member("allowedOrigins", origins).member("enabled", enabled).end_object();
  return w.take();
}

std::string preferences_request(bool automatic_updates, bool start_at_login) {
  JsonWriter w;
  w.begin_object().member("automaticUpdates", automatic_updates).member("startAtLogin", start_at_login).end_object();
  return w.take();
}

std::string disconnect_request() {
  JsonWriter w;
  w.begin_object().member("confirmed", true).end_object();
  return w.take();
}

std::string fix_request(std::string_view next) {
  JsonWriter w;
  w.begin_object().member("next", next).end_object();
  return w.take();
}

std::string connector_install_request(std::string_view request_id) {
  JsonWriter w;
  w.begin_object().member("confirm", true).member("requestId", request_id).end_object();
  return w.take();
}

}  // namespace zorvik::desktop::helper

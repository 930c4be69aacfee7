#pragma once
// The request objects the app sends most often: compact JSON, members in
// ascending byte order of their names, no newline, exactly the members the
// helper's command expects.

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::desktop::helper {

// onboard: no folders, automatic updates and start at login on, nothing
// else, and the device's name.
std::string pair_request(std::string_view device_name);
// set-roots with these folders: scope "folders", or "none" for no folder.
std::string roots_request(const std::vector<std::string>& roots);
// set-roots with a broad scope and no folders.
std::string broad_roots_request(std::string_view scope);
// set-execution and the other switches: {"enabled": …}.
std::string execution_request(bool enabled);
// set-writes: {"approvedRoots": the folders, "enabled": …}.
std::string writes_request(bool enabled, const std::vector<std::string>& roots);
// set-downloads: {"allowedOrigins": the sites in the order given, "enabled": …}.
std::string downloads_request(bool enabled, const std::vector<std::string>& origins);
// set-preferences: both switches, always together.
std::string preferences_request(bool automatic_updates, bool start_at_login);
// disconnect: {"confirmed":true}.
std::string disconnect_request();
// fix: {"next": the step code}.
std::string fix_request(std::string_view next);
// claude-connector-install: {"confirm":true,"requestId": the preview's id}.
std::string connector_install_request(std::string_view request_id);

}  // namespace zorvik::desktop::helper

// Requests to the cloud (the enumerate request and its sweep of queued
// sessions whose windows ran out) and the url, release and cancel controls.

#include "common/log.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

void OtaEngine::publish_enumerate() {}
void OtaEngine::sweep_exhausted_windows() {}
void OtaEngine::handle_url_grant(std::string_view /*payload*/) {}
void OtaEngine::handle_release_control(std::string_view /*payload*/) {}
void OtaEngine::handle_cancel_control(std::string_view /*payload*/) {}
void OtaEngine::request_cancel(std::string_view /*deployment_id*/) {}

}  // namespace zorvik_agent::ota::engine

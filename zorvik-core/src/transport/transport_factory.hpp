#pragma once
// Builds the two channels to the cloud from the resolved connection settings:
// the publish/subscribe transport named by `connection.transport`, and the
// HTTPS data transport for bulk downloads and uploads.

#include <cstddef>
#include <memory>

#include "common/error.hpp"
#include "config/connection.hpp"
#include "transport/http_data_transport.hpp"
#include "transport/transport.hpp"

namespace zorvik_core::transport {

// "" or "memory", "http" or "mqtt" (exact, case-sensitive). `max_payload` is
// the security policy's payload limit. Reads the settings, changes nothing.
zorvik::Result<std::unique_ptr<Transport>> build_transport(const ConnectionConfig& connection, std::size_t max_payload);

// The HTTP client under the data transport is set up on its first request, not
// here; a failure to set it up fails that request.
zorvik::Result<std::unique_ptr<datatransport::DataTransport>> build_data_transport(const ConnectionConfig& connection);

}  // namespace zorvik_core::transport

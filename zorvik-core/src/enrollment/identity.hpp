#pragma once
// The device identity as the connection settings find it on disk.

#include "common/error.hpp"
#include "config/connection.hpp"

namespace zorvik_core::enrollment {

// Fills what the settings leave open: the device id from the enrolment record
// of the certificate folder (else "zorvik-local"), the root topic with the
// device name substituted and normalised ("zorvik/dev1" becomes
// "/zorvik/dev1"), transport and timing defaults, and a CA bundle found in the
// certificate folder.
void apply_connection_defaults(ConnectionConfig& c);

// Refuses to go on when the configured client certificate is missing, or its
// key is missing and no key store holds a device key. Enrolling devices pass.
zorvik::Status ensure_client_certificate_present(const ConnectionConfig& c);

}  // namespace zorvik_core::enrollment

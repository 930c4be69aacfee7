#pragma once
// The operator-facing failure files in the state root's logs folder:
// "startup-error.log" and "operational-error.log", one line per event.

#include <string>

namespace zorvik_core {

// Appends "[<RFC 3339 UTC time>] <message>" to logs/<file_name> under the
// state root, creating the folder; never fails.
void report_to_log(const std::string& file_name, const std::string& message);

}  // namespace zorvik_core

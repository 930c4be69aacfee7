#pragma once
// An HTTP response whose body is read as it arrives.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An HTTP response whose body has not been read yet.
class DownloadResponse {
 public:
  virtual ~DownloadResponse() = default;
  virtual long status() const = 0;
  // Header fields of the final response, in the order received.
  virtual const Headers& headers() const = 0;
  // Reads up to `buffer.size()` body bytes; 0 means the body has ended.
  virtual zorvik::Result<std::size_t> read(std::span<char> buffer) = 0;

  // Reads the rest of the body into memory (for small bodies only).
  zorvik::Result<std::string> read_to_end();
};

}  // namespace zorvik_core::http

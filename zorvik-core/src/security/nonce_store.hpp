#pragma once
// The durable record of the nonces accepted with one signing key, so that a
// restart does not reopen the replay window. One append-only text file per
// key in an owner-only folder:
//
//   nonces 1 <complete-since, ns since the epoch>
//   <message timestamp, ns> <SHA-256 of the nonce, 64 hex digits>
//   ...
//
// "complete-since" is the instant from which the record holds every accepted
// nonce: the creation time of a record made because the earlier one was
// missing or unreadable. Each accepted nonce is appended and flushed to disk
// before the message is acted on; the file is rewritten without the expired
// entries when it is opened and whenever it has grown to twice its live size.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace zorvik_core::security {

using NonceDigest = std::array<unsigned char, 32>;

// The digest the record keeps in place of the nonce text.
NonceDigest nonce_digest(std::string_view nonce);

struct NonceEntry {
  NonceDigest nonce;
  zorvik::SystemTime stamped;
};

class NonceStore {
 public:
  enum class Found {
    intact,     // read as written
    missing,    // no record yet: a new one was made
    set_aside,  // unreadable: moved to "<file>.corrupt" and a new one made
  };

  // Opens the record at `file`, creating its folder (0700) and the file (0600)
  // as needed, never through a symbolic link. Entries stamped earlier than
  // `now - lifetime` are dropped. A missing or unreadable record is replaced
  // by an empty one complete since `now`. Fails only when no record can be
  // kept at all (the folder cannot be made or is not ours).
  static zorvik::Result<NonceStore> open(const std::filesystem::path& file, zorvik::SystemTime now,
                                         std::chrono::nanoseconds lifetime);

  NonceStore(NonceStore&& other) noexcept;
  NonceStore& operator=(NonceStore&& other) noexcept;
  NonceStore(const NonceStore&) = delete;
  NonceStore& operator=(const NonceStore&) = delete;
  ~NonceStore();

  Found found() const { return found_; }
  zorvik::SystemTime complete_since() const { return complete_since_; }
  // The live entries read at open; empty once taken.
  std::vector<NonceEntry> take_loaded() { return std::move(loaded_); }
  // Entries in the file, expired ones included.
  std::size_t entries_in_file() const { return in_file_; }

  // Appends one entry and flushes it to disk. On failure the file is cut back
  // to its earlier length.
  zorvik::Status append(const NonceEntry& entry);
  // Replaces the file by one holding only `live`, atomically.
  zorvik::Status rewrite(const std::vector<NonceEntry>& live);

 private:
  NonceStore() = default;
  zorvik::Status open_for_append();

  std::filesystem::path file_;
  int fd_ = -1;
  off_t size_ = 0;
  std::size_t in_file_ = 0;
  Found found_ = Found::missing;
  zorvik::SystemTime complete_since_{};
  std::vector<NonceEntry> loaded_;
};

}  // namespace zorvik_core::security

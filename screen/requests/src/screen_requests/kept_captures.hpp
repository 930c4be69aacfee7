#pragma once
// Captures kept on this computer for a while, so that the client that took
// one can attach it to a file dialog later without the picture travelling
// back through the cloud: PNG files in the owner-only folder
// "nodes/lumbra-gui/kept", each bound to its client and to one hour, within
// a count and size budget. Nothing kept survives the share that kept it:
// the owner empties the folder when it is made, on "off", on its immediate
// stops and at shutdown. Used on the main thread only.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "screen_state/values.hpp"

namespace zorvik::screen {

// A picture as the capture backend hands it over: packed BGRA rows,
// premultiplied alpha. Callers bring larger frames down to 1,600 pixels a
// side first and report the size they kept.
struct KeptPicture {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::span<const std::uint8_t> bgra;
};

// The budget of the kept captures.
struct KeptLimits {
  std::int64_t lifetime = 3600;     // seconds from keep
  std::size_t count = 20;           // captures held at once
  std::uint64_t bytes = 104857600;  // total PNG bytes, also the largest single PNG
  std::int64_t side = 1600;         // pixels, width and height each
};

class KeptCaptures {
 public:
  struct Held {
    std::string id;
    std::string client;
    std::int64_t until = 0;
    std::uint64_t bytes = 0;
    // The file written, so that a file put in its place is never handed out.
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
  };

  // `directory` is the install root joined with "nodes/lumbra-gui/kept";
  // whatever an earlier run left in it is deleted at once.
  explicit KeptCaptures(std::filesystem::path directory, KeptLimits limits = {});
  KeptCaptures(const KeptCaptures&) = delete;
  KeptCaptures& operator=(const KeptCaptures&) = delete;

  // Keeps `picture` for `client` and returns its new id. Refusals: the
  // folder checks' own texts, else "The capture could not be kept on this
  // computer. Try again.".
  RTCResult<std::string> keep(const KeptPicture& picture, std::string_view client, std::int64_t now);

  // The file of capture `id` when it is `client`'s, not expired and still
  // the owner-only file of the size written; none otherwise.
  std::optional<std::filesystem::path> file(std::string_view id, std::string_view client, std::int64_t now);

  // "cap_" and 22 characters of the base64url alphabet.
  static bool named(std::string_view text);

  // Deletes the captures whose hour is over at `now`.
  void prune(std::int64_t now);

  // Forgets every capture and empties the folder.
  void removeAll();

  const std::filesystem::path& directory() const { return directory_; }
  const std::vector<Held>& held() const { return held_; }

 private:
  void drop(const Held& capture) const;

  std::filesystem::path directory_;
  KeptLimits limits_;
  std::vector<Held> held_;
};

}  // namespace zorvik::screen

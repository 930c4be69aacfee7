#include "screen_requests/kept_captures.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <system_error>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "screen_image/image.hpp"
#include "screen_state/files.hpp"

namespace zorvik::screen {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotKept = "The capture could not be kept on this computer. Try again.";

std::optional<std::string> freshID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return "cap_" + base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

KeptCaptures::KeptCaptures(fs::path directory, KeptLimits limits) : directory_(std::move(directory)), limits_(limits) {
  removeAll();
}

void KeptCaptures::drop(const Held& capture) const {
  std::error_code ec;
  fs::remove(directory_ / (capture.id + ".png"), ec);  // errors ignored
}

RTCResult<std::string> KeptCaptures::keep(const KeptPicture& picture, std::string_view client, std::int64_t now) {
  prune(now);
  if (auto parent = rtcDirectory(directory_.parent_path(), false); !parent) return std::unexpected(parent.error());
  if (auto own = rtcDirectory(directory_, true); !own) return std::unexpected(own.error());
  const auto w = picture.width;
  const auto h = picture.height;
  if (w < 1 || w > limits_.side || h < 1 || h > limits_.side ||
      picture.bgra.size() != static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h))
    return rtcRejected(kNotKept);
  const auto png = encodePNG(BGRAView::packed(w, h, picture.bgra));
  if (!png || png->size() > limits_.bytes) return rtcRejected(kNotKept);
  const auto id = freshID();
  if (!id) return rtcRejected(kNotKept);

  const fs::path path = directory_ / (*id + ".png");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return rtcRejected(kNotKept);
  struct stat st {};
  if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), *png) || ::fstat(fd.get(), &st) != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return rtcRejected(kNotKept);
  }
  held_.push_back(
      Held{*id, std::string(client), now + limits_.lifetime, png->size(), st.st_dev, st.st_ino, st.st_mtim});

  auto total = [&] {
    return std::accumulate(held_.begin(), held_.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const Held& c) { return sum + c.bytes; });
  };
  while (held_.size() > limits_.count || total() > limits_.bytes) {
    drop(held_.front());
    held_.erase(held_.begin());
  }
  return *id;
}

std::optional<fs::path> KeptCaptures::file(std::string_view id, std::string_view client, std::int64_t now) {
  prune(now);
  auto it = std::ranges::find_if(held_, [&](const Held& c) { return c.id == id; });
  if (it == held_.end() || it->client != client) return std::nullopt;
  fs::path path = directory_ / (it->id + ".png");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 07777) != 0600 || static_cast<std::uint64_t>(st.st_size) != it->bytes || st.st_dev != it->device ||
      st.st_ino != it->inode)
    return std::nullopt;
  return path;
}

bool KeptCaptures::named(std::string_view text) {
  if (text.size() != 26 || !text.starts_with("cap_")) return false;
  return std::ranges::all_of(text.substr(4), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  });
}

void KeptCaptures::prune(std::int64_t now) {
  std::erase_if(held_, [&](const Held& c) {
    if (c.until > now) return false;
    drop(c);
    return true;
  });
}

void KeptCaptures::removeAll() {
  held_.clear();
  struct stat st {};
  if (::lstat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  std::error_code ec;
  for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);  // a link is removed, never followed
  }
}

}  // namespace zorvik::screen

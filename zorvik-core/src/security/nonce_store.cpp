#include "security/nonce_store.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace zorvik_core::security {
namespace {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

constexpr std::string_view kHeader = "nonces 1 ";
// Far above any real record (an entry is 86 bytes); a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 64u << 20;

std::int64_t to_ns(zorvik::SystemTime t) {
  return t.time_since_epoch().count();
}
zorvik::SystemTime from_ns(std::int64_t ns) {
  return zorvik::SystemTime(std::chrono::nanoseconds(ns));
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<NonceDigest> parse_digest(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  NonceDigest d{};
  if (s.size() != d.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

std::string entry_line(const NonceEntry& e) {
  return fmt::format(
      "{} {}\n", to_ns(e.stamped),
      zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(e.nonce.data()), e.nonce.size())));
}

struct Parsed {
  zorvik::SystemTime complete_since;
  std::vector<NonceEntry> entries;
};

// Every line but the last must be complete and well formed. A last line
// without its line end is an append cut short by a crash: that message was
// never acted on, so the line is dropped.
std::optional<Parsed> parse(std::string_view text) {
  Parsed out;
  bool header = true;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (header) {
      if (!line.starts_with(kHeader)) return std::nullopt;
      auto since = parse_int(line.substr(kHeader.size()));
      if (!since) return std::nullopt;
      out.complete_since = from_ns(*since);
      header = false;
      continue;
    }
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto stamped = parse_int(line.substr(0, space));
    auto digest = parse_digest(line.substr(space + 1));
    if (!stamped || !digest) return std::nullopt;
    out.entries.push_back({*digest, from_ns(*stamped)});
  }
  if (header) return std::nullopt;
  return out;
}

// Creates `dir` owner-only (its missing parents no wider than 0755), and
// checks that it is a folder of ours, not a link to one.
Status ensure_private_folder(const fs::path& dir) {
  std::vector<fs::path> missing;
  struct stat st;
  for (fs::path p = dir.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return fail(Error::from_errno(fmt::format("create directory {}", it->string()), errno));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::from_errno(fmt::format("create directory {}", dir.string()), errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(fmt::format("open directory {}", dir.string()), errno));
  Status out;
  if (::fstat(fd, &st) != 0)
    out = fail(Error::from_errno(fmt::format("stat {}", dir.string()), errno));
  else if (st.st_uid != ::geteuid())
    out = fail(fmt::format("{} is not owned by this user", dir.string()));
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    out = fail(Error::from_errno(fmt::format("chmod {}", dir.string()), errno));
  ::close(fd);
  return out;
}

// The record's bytes, or none when it cannot be taken as a record of ours: a
// link, not a regular file, another owner's, too large, unreadable.
std::optional<std::string> read_record(const fs::path& file, bool& missing) {
  missing = false;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<std::size_t>(st.st_size) <= kMaxFileBytes) {
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxFileBytes) break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

NonceDigest nonce_digest(std::string_view nonce) {
  NonceDigest d{};
  SHA256(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), d.data());
  return d;
}

Result<NonceStore> NonceStore::open(const fs::path& file, zorvik::SystemTime now, std::chrono::nanoseconds lifetime) {
  ZV_TRY(ensure_private_folder(file.parent_path()));
  NonceStore store;
  store.file_ = file;
  bool missing = false;
  std::optional<Parsed> parsed;
  if (auto text = read_record(file, missing)) parsed = parse(*text);
  if (parsed) {
    store.found_ = Found::intact;
    // A start time ahead of the clock (the clock was set back since) would
    // otherwise refuse every message until the clock caught up.
    store.complete_since_ = std::min(parsed->complete_since, now);
    std::set<NonceDigest> seen;
    for (const auto& e : parsed->entries)
      if (e.stamped >= now - lifetime && seen.insert(e.nonce).second) store.loaded_.push_back(e);
  } else {
    store.found_ = missing ? Found::missing : Found::set_aside;
    store.complete_since_ = now;
    // Kept for a look; the rename moves a link itself, never its target.
    if (!missing) ::rename(file.c_str(), (file.string() + ".corrupt").c_str());
  }
  ZV_TRY(store.rewrite(store.loaded_));
  return store;
}

NonceStore::NonceStore(NonceStore&& other) noexcept
    : file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      in_file_(other.in_file_),
      found_(other.found_),
      complete_since_(other.complete_since_),
      loaded_(std::move(other.loaded_)) {}

NonceStore& NonceStore::operator=(NonceStore&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    file_ = std::move(other.file_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    in_file_ = other.in_file_;
    found_ = other.found_;
    complete_since_ = other.complete_since_;
    loaded_ = std::move(other.loaded_);
  }
  return *this;
}

NonceStore::~NonceStore() {
  if (fd_ >= 0) ::close(fd_);
}

Status NonceStore::open_for_append() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return fail(Error::from_errno(fmt::format("open {}", file_.string()), errno));
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return fail(fmt::format("{} is not a regular file", file_.string()));
  }
  size_ = st.st_size;
  return {};
}

Status NonceStore::append(const NonceEntry& entry) {
  if (fd_ < 0) ZV_TRY(open_for_append());
  const std::string line = entry_line(entry);
  Status written = zorvik::write_all(fd_, line);
  if (written && ::fdatasync(fd_) != 0)
    written = fail(Error::from_errno(fmt::format("fdatasync {}", file_.string()), errno));
  if (!written) {
    // A partial line left in the middle would make the whole record unreadable.
    if (::ftruncate(fd_, size_) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return fail(std::move(written.error()).context(fmt::format("append to {}", file_.string())));
  }
  size_ += static_cast<off_t>(line.size());
  ++in_file_;
  return {};
}

Status NonceStore::rewrite(const std::vector<NonceEntry>& live) {
  std::string text = fmt::format("{}{}\n", kHeader, to_ns(complete_since_));
  for (const auto& e : live) text += entry_line(e);
  zorvik::AtomicWrite how;
  how.mode = 0600;
  ZV_TRY(zorvik::write_file_atomic(file_, text, how));
  in_file_ = live.size();
  return open_for_append();
}

}  // namespace zorvik_core::security

#include "lumbra_share/worker_digest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "fsutil/fsutil.hpp"
#include "lumbra_share/store.hpp"
#include "platform/process.hpp"

namespace lumbra_share::shares {
namespace {

constexpr std::size_t kChunk = 1048576;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct Hasher {
  Hasher() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}
  bool reset() { return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
  bool update(const void* data, std::size_t n) { return EVP_DigestUpdate(ctx.get(), data, n) == 1; }
  std::optional<std::string> hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
    return zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

// Digests an open file with one shared buffer and hasher.
struct FileDigester {
  Hasher hasher;
  std::vector<char> buffer = std::vector<char>(kChunk);

  std::optional<std::pair<std::uint64_t, std::string>> run(int fd) {
    if (!hasher.reset()) return std::nullopt;
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      if (!hasher.update(buffer.data(), static_cast<std::size_t>(n))) return std::nullopt;
      total += static_cast<std::uint64_t>(n);
    }
    auto hex = hasher.hex();
    if (!hex) return std::nullopt;
    return std::pair{total, std::move(*hex)};
  }
};

std::string text_of(std::string_view bytes) {
  return zorvik::is_valid_utf8(bytes) ? std::string(bytes) : zorvik_core::platform::utf8_lossy(bytes);
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Listing = std::unique_ptr<DIR, CloseDir>;

// A folder open for listing; none when `fd` is not one.
Listing listing_of(zorvik::UniqueFd fd) {
  if (!fd.valid()) return nullptr;
  const int raw = ::dup(fd.get());
  if (raw < 0) return nullptr;
  Listing listing(::fdopendir(raw));
  if (!listing) ::close(raw);
  return listing;
}

struct Frame {
  Listing listing;
  std::string prefix;  // "" or "<relative path>/"
  std::string last;    // the folder's own name, for the credential-folder rule
};

struct Record {
  std::string path;
  std::string sha256;
};

using Failure = std::unexpected<std::string>;

Failure fail(std::string message) {
  return std::unexpected(std::move(message));
}

std::expected<Digest256, std::string> digest_folder(Listing top, Digest256 out, const std::string& top_name,
                                                    const DigestOptions& options) {
  constexpr std::string_view kFolderUnreadable = "A folder in the share cannot be read.";
  constexpr std::string_view kFileUnreadable = "A file in the share cannot be read.";
  FileDigester files;
  std::vector<Record> records;
  std::vector<Frame> stack;
  stack.push_back({std::move(top), "", top_name});
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    DIR* listing = frame.listing.get();
    const int dir = ::dirfd(listing);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (!entry) {
        if (errno != 0) return fail(std::string(kFolderUnreadable));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string relative = frame.prefix + text_of(name);
      if (options.refuse_sensitive &&
          (fsutil::sensitive_name(name) ||
           fsutil::credential_sequence(std::array<std::string, 2>{frame.last, std::string(name)})))
        return fail(fmt::format("{} is a sensitive file or folder, which cannot be shared.", relative));
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(std::string(kFileUnreadable));
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG)
        return fail(fmt::format("{} is a link or a special file, which cannot be shared.", relative));
      const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (type == DT_DIR ? O_DIRECTORY : 0);
      zorvik::UniqueFd child(::openat(dir, entry->d_name, flags));
      if (!child.valid()) {
        if (errno == ELOOP)
          return fail(fmt::format("{} is a link or a special file, which cannot be shared.", relative));
        return fail(std::string(type == DT_DIR ? kFolderUnreadable : kFileUnreadable));
      }
      if (type == DT_DIR) {
        Listing sub = listing_of(std::move(child));
        if (!sub) return fail(std::string(kFolderUnreadable));
        stack.push_back({std::move(sub), relative + "/", std::string(name)});
        continue;
      }
      struct stat st {};
      if (::fstat(child.get(), &st) != 0) return fail(std::string(kFileUnreadable));
      if (!S_ISREG(st.st_mode))
        return fail(fmt::format("{} is a link or a special file, which cannot be shared.", relative));
      if (records.size() >= options.max_files) return fail("A share can hold at most a million files.");
      auto digest = files.run(child.get());
      if (!digest) return fail(std::string(kFileUnreadable));
      out.size = add_saturating(out.size, digest->first);
      records.push_back({relative, std::move(digest->second)});
    }
  }
  std::ranges::sort(records, [](const Record& a, const Record& b) { return a.path < b.path; });
  Hasher listing;
  if (!listing.reset()) return fail(std::string(kFileUnreadable));
  std::string line;
  for (const auto& r : records) {
    line.assign(r.sha256).append("  ").append(r.path).push_back('\n');
    if (!listing.update(line.data(), line.size())) return fail(std::string(kFileUnreadable));
  }
  auto hex = listing.hex();
  if (!hex) return fail(std::string(kFileUnreadable));
  out.sha256 = std::move(*hex);
  out.files = records.size();
  return out;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::string>> file_sha256(const fs::path& path) {
  zorvik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  FileDigester digester;
  return digester.run(fd.get());
}

std::expected<Digest256, std::string> digest(const fs::path& path, const DigestOptions& options) {
  const std::string raw_name = path.filename().native();
  if (raw_name.empty() || raw_name == "." || raw_name == "..") return fail("The shared item has no name.");
  Digest256 out;
  out.name = text_of(raw_name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("The shared item cannot be read.");
  if (S_ISREG(st.st_mode)) {
    zorvik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
      return fail("The shared file cannot be read.");
    FileDigester digester;
    auto digest = digester.run(fd.get());
    if (!digest) return fail("The shared file cannot be read.");
    out.size = digest->first;
    out.sha256 = std::move(digest->second);
    out.files = 1;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    Listing listing =
        listing_of(zorvik::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!listing) return fail("A folder in the share cannot be read.");
    return digest_folder(std::move(listing), std::move(out), raw_name, options);
  }
  return fail("Only a file or a folder can be shared.");
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000000000) return fmt::format("{} MB", std::max<std::uint64_t>(1, bytes / 1000000));
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::optional<std::string> space_objection(const fs::path& staging) {
  constexpr std::uint64_t kSpare = 67108864;
  constexpr std::size_t kMaxEntries = 100000;
  const auto free = free_bytes(staging);
  if (!free) return std::nullopt;
  std::uint64_t missing = 0;
  std::size_t examined = 0;
  std::vector<fs::path> folders{staging};
  bool readable = false;
  while (!folders.empty() && examined < kMaxEntries) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    Listing listing(::opendir(folder.c_str()));
    if (!listing) {
      if (folder == staging) return std::nullopt;
      continue;
    }
    readable = true;
    for (const dirent* entry; examined < kMaxEntries && (entry = ::readdir(listing.get()));) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ++examined;
      struct stat st {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(folder / entry->d_name);
      } else if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
        if (size > allocated) missing = add_saturating(missing, size - allocated);
      }
    }
  }
  if (!readable || missing == 0 || *free >= add_saturating(missing, kSpare)) return std::nullopt;
  return fmt::format(
      "There is not enough free space on this computer for this share: it needs about {} more and {} is free. "
      "Nothing was kept.",
      size_text(missing), size_text(*free));
}

}  // namespace lumbra_share::shares

#include "common/file_digest.hpp"

// The digest context of libcrypto's own SHA-256 rather than an EVP fetch: the
// same code, without the provider and name-table set-up that the first fetch
// in a process costs (milliseconds), which short-lived node children would
// pay on every start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/fs.hpp"

namespace zorvik {

namespace {

constexpr std::size_t kBlock = 1 << 20;

}  // namespace

zorvik::Result<std::string> sha256_file(const std::filesystem::path& path) {
  zorvik::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(zorvik::Error::from_errno("open " + path.string(), errno));
  // The whole file is read once, front to back.
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.get(), kBlock);
    if (n < 0) return std::unexpected(zorvik::Error::from_errno("read artifact file", errno));
    if (n == 0) break;
    SHA256_Update(&ctx, buffer.get(), static_cast<std::size_t>(n));
  }
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &ctx);
  return digest;
}

zorvik::Result<std::string> sha256_copy(int from, int to) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    const ssize_t n = ::read(from, buffer.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(zorvik::Error::from_errno("read", errno));
    if (n == 0) break;
    const std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
    if (auto written = zorvik::write_all(to, chunk); !written) return std::unexpected(std::move(written.error()));
    SHA256_Update(&ctx, chunk.data(), chunk.size());
  }
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &ctx);
  return digest;
}

}  // namespace zorvik

#include "ota/download/sha256_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/openssl.hpp"

namespace zorvik_agent::ota::download {

namespace {

constexpr std::size_t kBlock = 1 << 20;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

zorvik::Result<std::string> sha256_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(zorvik::Error::from_errno("open " + path.string(), errno));
  // The whole file is read once, front to back.
  (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  zorvik::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(zorvik::Error("SHA-256 context could not be set up"));
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.get(), kBlock);
    if (n < 0) return std::unexpected(zorvik::Error::from_errno("read artifact file", errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  return digest;
}

}  // namespace zorvik_agent::ota::download

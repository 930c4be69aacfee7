// The serving side of shell_download.sh: the HTTPS test server on
// 127.0.0.1:443 with one generated body of the given size at /big.bin, a
// strong ETag, HEAD, a single open range and If-Match as a download source
// needs them. Writes its CA to <ca file>, prints the body's SHA-256 and
// serves until its standard input ends. Port 443 is taken in turn with the
// tests through their lock file.
//   shell_download_serve <bytes> <ca file>

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "testing/https_server.hpp"

namespace {

constexpr const char* kEtag = "\"bench-1\"";

// Byte `i` of the body: a pattern that is not all one value, so a shifted or
// repeated block changes the digest.
void fill(std::uint64_t offset, std::span<char> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(((offset + i) * 131) >> 8);
}

std::string body_sha256(std::uint64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::array<char, 1 << 16> block{};
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    fill(at, std::span<char>(block.data(), n));
    EVP_DigestUpdate(ctx, block.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorvik::testing;
  if (argc != 3) {
    std::fprintf(stderr, "usage: shell_download_serve <bytes> <ca file>\n");
    return 2;
  }
  const std::uint64_t size = std::stoull(argv[1]);
  // The server waits for its turn at the port, which tests use as well.
  auto server = HttpsServer::start({.port = 443});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().render().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::copy_file((*server)->ca_cert_path(), argv[2], std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::permissions(argv[2], std::filesystem::perms(0644), ec);
  if (ec) {
    std::fprintf(stderr, "CA not written: %s\n", ec.message().c_str());
    return 1;
  }
  auto answer = [size](const HttpRequest& req) {
    if (auto match = req.header("If-Match"); match && *match != kEtag) return HttpResponse{412, "changed\n"};
    const std::uint64_t first = req.range() ? req.range()->first : 0;
    HttpResponse r;
    r.status = req.range() ? 206 : 200;
    r.content_type = "application/octet-stream";
    r.headers = {{"ETag", kEtag}};
    if (req.range())
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" +
                                                  std::to_string(size));
    r.generated = GeneratedBody{[first](std::uint64_t offset, std::span<char> out) { fill(first + offset, out); },
                                size - std::min(first, size)};
    return r;
  };
  (*server)->handle("HEAD", "/big.bin", answer);
  (*server)->handle("GET", "/big.bin", answer);
  std::printf("%s\n", body_sha256(size).c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

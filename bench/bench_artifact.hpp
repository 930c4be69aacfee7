#pragma once
// What the artefact-digest benchmarks share: a large file of pseudo-random
// bytes, an organisation "platform" key with the trust set holding it, the
// artefact block that key signs, and `sha256sum` as the peer. Set-up faults
// abort the run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_pki.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "ota/manifest/blocks.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/signing/trust_set.hpp"

extern char** environ;

namespace bench_artifact {

// `size` bytes (a whole number of MiB) from a xorshift generator.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t done = 0; done < size; done += buffer.size()) {
    for (char& c : buffer) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  if (!out) bench_pki::die("write the benchmark file");
}

// A P-256 key and the trust set whose one active "platform" key it is.
struct PlatformKey {
  zorvik::ossl::PkeyPtr key;
  zorvik_agent::trust::signing::TrustSet trust;

  PlatformKey() : key(EVP_EC_gen("P-256")) {
    if (!key) bench_pki::die("make a P-256 key");
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0) bench_pki::die("encode the public key");
    zorvik::ossl::OsslMem keep(der);
    zorvik::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* pem = nullptr;
    long pem_len = BIO_get_mem_data(bio.get(), &pem);

    zorvik_agent::trust::signing::TrustKey k;
    k.key_id = "platform-1";
    k.fingerprint = zorvik_agent::trust::codesign::crypto::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
    k.algorithm = "ecdsa-p256";
    k.pem.assign(pem, static_cast<std::size_t>(pem_len));
    k.role = "platform";
    k.active = true;
    trust.keys.push_back(k);
  }

  // The block this key signs for a file with the 32-byte `digest`.
  zorvik_agent::ota::manifest::ArtifactBlock block(std::string artifact_id, std::string file_name,
                                                   const std::string& digest) const {
    zorvik_agent::ota::manifest::ArtifactBlock b;
    b.artifact_id = std::move(artifact_id);
    b.file_name = std::move(file_name);
    b.sha256 = zorvik::hex_lower(digest);
    b.signatures = {
        {"platform", trust.keys.front().fingerprint, "object_sha256", bench_pki::sign_digest_hex(key.get(), digest)}};
    return b;
  }
};

// `sha256sum <file>` with its output thrown away; false when it fails.
inline bool run_sha256sum(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/usr/bin/sha256sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peer loop of a digest benchmark: `sha256sum` over a file of `size` bytes.
inline void sha256sum_peer(benchmark::State& state, const std::string& file, std::size_t size) {
  for (auto _ : state) {
    if (!run_sha256sum(file)) return state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace bench_artifact

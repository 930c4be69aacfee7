// A hit in the update-module cache: try_cache_hit on a 64 MiB cached module
// (the cache row read, one SHA-256 pass over the binary, the check of its
// artefact block against the organisation keys, the row's last-used time
// written) beside `sha256sum` of the same file. Both read from the page
// cache: the file is written and read once before timing. The root with its
// state.db lives in $ZORVIK_BENCH_DIR (default /var/tmp) and is removed at
// the end.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_pki.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "ota/codesign/crypto.hpp"
#include "ota/modules/module_runner.hpp"
#include "ota/state/state_store.hpp"

extern char** environ;

namespace {

using namespace zorvik_agent::ota;
constexpr std::uint64_t kSize = std::uint64_t{64} << 20;

struct Fixture {
  std::filesystem::path root;
  std::filesystem::path binary;
  manifest::ModuleBlock module;
  signing::TrustSet trust;
  modules::ModuleRunner runner;

  Fixture() {
    const char* dir = std::getenv("ZORVIK_BENCH_DIR");
    root = std::filesystem::path(dir ? dir : "/var/tmp") / "zorvik-module-cache-bench";
    std::filesystem::remove_all(root);
    binary = root / "modules" / "bench-module" / "1" / "module.bin";
    std::filesystem::create_directories(binary.parent_path());
    {
      std::ofstream out(binary, std::ios::binary | std::ios::trunc);
      std::vector<char> buffer(1 << 20);
      std::uint64_t x = 88172645463325252ull;
      for (std::uint64_t done = 0; done < kSize; done += buffer.size()) {
        for (char& c : buffer) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          c = static_cast<char>(x);
        }
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      }
      if (!out) bench_pki::die("write the module file");
    }
    std::filesystem::permissions(binary, std::filesystem::perms(0755));
    auto digest = modules::sha256_file(binary);  // also warms the page cache
    if (!digest) bench_pki::die("digest the module file");

    zorvik::ossl::PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) bench_pki::die("make a P-256 key");
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0) bench_pki::die("encode the public key");
    zorvik::ossl::OsslMem keep(der);
    zorvik::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* pem = nullptr;
    long pem_len = BIO_get_mem_data(bio.get(), &pem);

    signing::TrustKey k;
    k.key_id = "platform-1";
    k.fingerprint =
        codesign::crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
    k.algorithm = "ecdsa-p256";
    k.pem.assign(pem, static_cast<std::size_t>(pem_len));
    k.role = "platform";
    k.active = true;
    trust.keys.push_back(k);

    manifest::ArtifactBlock block;
    block.artifact_id = "bench-module";
    block.file_name = "module.bin";
    block.sha256 = zorvik::hex_lower(*digest);
    block.signatures = {{"platform", k.fingerprint, "object_sha256", bench_pki::sign_digest_hex(key.get(), *digest)}};
    module.name = "bench-module";
    module.version = 1;
    module.abi = 1;
    module.artifact = block;

    auto store = store::OtaStateStore::open(root / "data" / "state.db");
    if (!store) bench_pki::die("open state.db");
    runner.root_dir = root;
    runner.system_modules_dir = root;
    runner.staging_dir = root / "staging";
    runner.store = *store;
    if (!runner.store->upsert_module_cache_entry(module.name, module.version, binary.string(), block.sha256,
                                                 static_cast<std::int64_t>(kSize)))
      bench_pki::die("record the cache row");
  }
  ~Fixture() {
    runner.store.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ModuleCacheHit(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto hit = f.runner.try_cache_hit(f.module, *f.module.artifact, f.trust);
    if (!hit) return state.SkipWithError(hit.error().render().c_str());
    if (!*hit) return state.SkipWithError("cache miss");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ModuleCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string file = f.binary.string();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/usr/bin/sha256sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

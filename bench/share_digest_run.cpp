// The share worker's item digest of one path, for share_digest.sh: prints
// "<sha256> <files> <bytes>" and exits 0, or prints the refusal and exits 1.
#include <cstdio>

#include "lumbra_share/worker_digest.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto d = lumbra_share::shares::digest(argv[1]);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().c_str());
    return 1;
  }
  std::printf("%s %llu %llu\n", d->sha256.c_str(), static_cast<unsigned long long>(d->files),
              static_cast<unsigned long long>(d->size));
  return 0;
}

#include "install/state_seed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "install/install_layout.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

std::string SlotSeed::image() const {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != '"' && c != '\n' && c != ' ') compact.push_back(c);
  return zorvik::base64_decode(compact).value_or(std::string());
}

const std::string& bundledSlotSeedBytes() {
  static const std::string bytes = SlotSeed::bundled().image();
  return bytes;
}

void seedStateDatabase(const InstallLayout& layout, const SlotSeed& seed) {
  const fs::path data = layout.root() / "data";
  const fs::path database = data / "state.db";
  struct stat st {};
  if (::lstat(database.c_str(), &st) == 0) {
    // Whatever the agent or an earlier seed left is theirs: not read, not changed.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return;
    throw LumbraFailure("UNSAFE_PATH", "state.db is not an owned file. It was not replaced.");
  }
  const std::string image = &seed == &SlotSeed::bundled() ? bundledSlotSeedBytes() : seed.image();
  if (sha256Hex(image) != seed.digest)
    throw LumbraFailure("INTERNAL", "The bundled slot seed does not match the published digest.");
  struct stat folder {};
  if (::stat(data.c_str(), &folder) != 0 && ::mkdir(data.c_str(), 0700) != 0)
    throw LumbraFailure("UNSAFE_PATH", "Could not create the install directory. Nothing else was changed.");
  requireDirectory(data);
  writeAtomic(database, image, 0600);
}

}  // namespace zorvik::lumbra

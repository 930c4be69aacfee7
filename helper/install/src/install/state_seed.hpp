#pragma once
// The ready-made data/state.db written once before the agent job is first
// loaded, so that the launcher finds the slot row on the very first start.
// From then on the file belongs to the agent and the launcher.

#include <string>
#include <string_view>

namespace zorvik::lumbra {

class InstallLayout;

struct SlotSeed {
  // Standard Base64 over many lines, each wrapped in double quotes; quotes,
  // line feeds and spaces are dropped before decoding.
  std::string_view text;
  // SHA-256 of the decoded image, 64 lower-case hex characters.
  std::string_view digest;

  // The image carried by the helper (made when the helper is built).
  static const SlotSeed& bundled();
  // The decoded image; empty when the text does not decode.
  std::string image() const;
};

// The bundled image's bytes, decoded on first use.
const std::string& bundledSlotSeedBytes();

// Writes `seed` (0600, by atomic replacement) to data/state.db when nothing
// is there. An owned regular file there is left as it is, whatever it holds;
// anything else there is "UNSAFE_PATH" "state.db is not an owned file. It was
// not replaced.". An image that does not hash to its digest is "INTERNAL"
// "The bundled slot seed does not match the published digest." and nothing
// is written. A missing data folder is made 0700; the folder must pass the
// install-folder check.
void seedStateDatabase(const InstallLayout& layout, const SlotSeed& seed = SlotSeed::bundled());

}  // namespace zorvik::lumbra

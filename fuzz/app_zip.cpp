// The app archive as downloaded, through the reader's central-directory walk
// and the unpacking of each member it accepts.
//
// Properties: every accepted entry lies inside the bundle folder, within the
// data and within the size limits, with a mode of at most 0755; an unpacked
// member has exactly its declared size, and a stored one is its own bytes.
// Every refusal is a LumbraFailure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "support/app_zip.hpp"
#include "support/failure.hpp"

using namespace zorvik::lumbra;

namespace {
// Members declaring more are checked by the walk but not unpacked here, to
// keep each run fast and small.
constexpr std::uint64_t kUnpackLimit = 16u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::vector<ZipItem> items;
  try {
    items = zipItems(data);
  } catch (const LumbraFailure& failure) {
    FUZZ_CHECK(failure.code == "MANIFEST_REJECTED");
    return 0;
  }
  FUZZ_CHECK(!items.empty() && items.size() <= kZipEntryLimit);
  bool anyFile = false;
  for (const auto& item : items) {
    FUZZ_CHECK(zipNameAllowed(item.name) || zipNameAllowed(item.name + "/"));
    FUZZ_CHECK(item.method == 0 || item.method == 8);
    FUZZ_CHECK(item.compressed <= kZipMemberLimit && item.uncompressed <= kZipMemberLimit);
    FUZZ_CHECK(item.dataOffset <= size && item.compressed <= size - item.dataOffset);
    FUZZ_CHECK(item.mode != 0 && (item.mode & ~0755) == 0);
    FUZZ_CHECK(!item.directory || item.uncompressed == 0);
    anyFile = anyFile || !item.directory;
    if (item.directory || item.uncompressed > kUnpackLimit) continue;
    try {
      const std::string out = zipBytes(data, item);
      FUZZ_CHECK(out.size() == item.uncompressed);
      if (item.method == 0) FUZZ_CHECK(out == data.substr(item.dataOffset, item.compressed));
      (void)zipCRC(out);
    } catch (const LumbraFailure& failure) {
      FUZZ_CHECK(failure.code == "MANIFEST_REJECTED" || failure.code == "SIZE_MISMATCH");
    }
  }
  FUZZ_CHECK(anyFile);
  return 0;
}

#pragma once
// The pasteboard facility: the system's general pasteboard as items, each
// holding data of one or more types, and a change count that grows with
// every write by anyone. Clear-and-write replaces everything at once; file
// locations have a writer of their own, since each system has its own form
// for them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::screen {

template <class T>
using PasteboardResult = std::expected<T, std::string>;

using PasteboardBytes = std::vector<std::uint8_t>;

// One item as the pasteboard offers it: its types in the owner's order,
// each with its data, or none when the owner gave none for that type.
struct PasteboardOffer {
  std::vector<std::pair<std::string, std::optional<PasteboardBytes>>> types;
  bool operator==(const PasteboardOffer&) const = default;
};

// One item to write: types with their data, in order.
struct PasteboardItem {
  std::vector<std::pair<std::string, PasteboardBytes>> types;
  bool operator==(const PasteboardItem&) const = default;
};

class ScreenPasteboard {
 public:
  virtual ~ScreenPasteboard() = default;
  // Grows with every change of the contents, this process's writes
  // included; once a write returned, its own change is counted.
  virtual std::int64_t changeCount() = 0;
  // The current items in order; empty when the pasteboard is empty or
  // cannot be read.
  virtual std::vector<PasteboardOffer> items() = 0;
  // Clears the pasteboard and writes the items in order (none: it stays
  // empty); gives the change count after the write.
  virtual PasteboardResult<std::int64_t> write(const std::vector<PasteboardItem>& items) = 0;
  // Clears the pasteboard and writes the absolute paths as file
  // locations; gives the change count after the write.
  virtual PasteboardResult<std::int64_t> writeFiles(const std::vector<std::filesystem::path>& paths) = 0;
};

// The file URL of an absolute path ("file://" and the path, each byte but
// letters, digits, "-", ".", "_", "~" and "/" percent-escaped).
std::string pasteboardFileURL(const std::filesystem::path& path);

}  // namespace zorvik::screen

#include "store/legacy_update_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <mutex>

#include "common/fs.hpp"
#include "common/json_record.hpp"

namespace zorvik_agent::store {

using zorvik::fail;

namespace {

constexpr std::string_view kFileName = "legacy-update.json";
// Three small JSON texts; anything near this is not a file of ours.
constexpr std::uintmax_t kMaxBytes = 1 << 20;

zorvik::Result<LegacyUpdateRecords> decode(std::string_view text) {
  auto node = ZV_TRY(zorvik::parse_json_node(text));
  auto r =
      ZV_TRY(zorvik::JsonRecord::open(node, {"progress", "slot_state", "previous_image"}, "legacy update records"));
  return LegacyUpdateRecords{
      .progress = ZV_TRY(r.optional(0, zorvik::json_string)),
      .slot_state = ZV_TRY(r.optional(1, zorvik::json_string)),
      .previous_image = ZV_TRY(r.optional(2, zorvik::json_string)),
  };
}

std::string encode(const LegacyUpdateRecords& records) {
  zorvik::JsonWriter w;
  w.begin_object();
  if (records.progress) w.member("progress", *records.progress);
  if (records.slot_state) w.member("slot_state", *records.slot_state);
  if (records.previous_image) w.member("previous_image", *records.previous_image);
  w.end_object();
  return w.take();
}

}  // namespace

std::filesystem::path legacy_update_file_path(const std::filesystem::path& state_db) {
  return state_db.parent_path() / kFileName;
}

zorvik::Result<LegacyUpdateRecords> read_legacy_update_file(const std::filesystem::path& path) {
  const std::string what = fmt::format("read {}", path.string());
  zorvik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return LegacyUpdateRecords{};
    return fail(zorvik::Error::from_errno(what, errno));
  }
  auto text = ZV_TRY_CTX(zorvik::read_regular_fd(fd.get(), kMaxBytes, kFileName), what);
  return ZV_TRY_CTX(decode(text), what);
}

zorvik::Status update_legacy_update_file(const std::filesystem::path& path,
                                         const std::function<void(LegacyUpdateRecords&)>& change) {
  static std::mutex writers;
  std::lock_guard turn(writers);
  auto records = ZV_TRY(read_legacy_update_file(path));
  change(records);
  return zorvik::write_file_atomic(path, encode(records), 0600);
}

}  // namespace zorvik_agent::store

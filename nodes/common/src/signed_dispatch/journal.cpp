#include "signed_dispatch/journal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/fs.hpp"

namespace signed_dispatch {
namespace {

using zorvik::Json;

std::string_view key_name(RecordKey key) {
  return key == RecordKey::payload ? "payload" : "payload_sha256";
}

// The text of a record version; none when it cannot be written as JSON.
std::optional<std::string> record_text(const JournalFormat& format, const Json& record) {
  if (format.replace_invalid_text) return record.dump(-1, ' ', false, Json::error_handler_t::replace);
  try {
    return record.dump();
  } catch (...) {
    return std::nullopt;
  }
}

// The answer of a record already there: its result when it completed for
// this request, else a refusal.
Reply<std::optional<Json>> recorded(const JournalFormat& format, const fs::path& record, std::string_view identity) {
  auto stored = format.read(record);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (zorvik::json_text_member(*stored, key_name(format.key)) != identity) return refuse(4, format.texts.other_request);
  const Json* result = zorvik::json_member(*stored, "result");
  if (zorvik::json_text_member(*stored, "state") == "completed" && result && result->is_object())
    return std::optional<Json>(*result);
  return refuse(8, format.texts.started);
}

// A new owner-only file, created exclusively, never through a link.
zorvik::UniqueFd create_new(const fs::path& path) {
  return zorvik::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Mode 0600 whatever the umask, the whole text, synced.
bool write_synced(int fd, std::string_view text) {
  return ::fchmod(fd, 0600) == 0 && zorvik::write_all(fd, text) && ::fsync(fd) == 0;
}

// Removes the records last changed more than `keep` seconds before `now`,
// except `spared`.
void prune(const fs::path& folder, std::uint64_t now, std::uint64_t keep, const std::string& spared) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == spared || name.size() != 41 || !name.ends_with(".json") ||
        !execution_auth::is_uuid_text(std::string_view(name).substr(0, 36)))
      continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec >= 0 && static_cast<std::uint64_t>(st.st_mtim.tv_sec) + keep < now)
      ::unlink(it->path().c_str());
  }
}

// One request's record from its claim to its completion.
class Record {
 public:
  Record(const fs::path& folder, const JournalFormat& format, std::string_view request_id, std::string_view identity)
      : folder_(folder),
        format_(format),
        path_(folder / fmt::format("{}.json", request_id)),
        staged_(folder / fmt::format(".{}.{}.new", request_id, ::getpid())),
        identity_(identity) {}

  // None when this process may now run the op; the recorded result when the
  // same request completed before; otherwise the refusal.
  Reply<std::optional<Json>> claim() {
    const std::string text = *record_text(format_, Json{{key_name(format_.key), identity_}, {"state", "running"}});
    if (format_.write == RecordWrite::in_place) {
      fd_ = create_new(path_);
      if (!fd_.valid()) {
        if (errno != EEXIST) return refuse(4, format_.texts.unavailable);
        return recorded(format_, path_, identity_);
      }
      if (!write_synced(fd_.get(), text) || !zorvik::sync_dir(folder_)) return refuse(4, format_.texts.not_persisted);
      return std::optional<Json>();
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) return recorded(format_, path_, identity_);
    if (auto staged = stage(text); !staged) return std::unexpected(std::move(staged).error());
    // Exclusive creation: the rename fails when another process got there first.
    if (::renameat2(AT_FDCWD, staged_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      ::unlink(staged_.c_str());
      if (error == EEXIST) return recorded(format_, path_, identity_);
      return refuse(4, format_.texts.unavailable);
    }
    if (!zorvik::sync_dir(folder_)) return refuse(4, format_.texts.not_persisted);
    return std::optional<Json>();
  }

  // Records the result of the claimed request.
  Reply<void> complete(const Json& result) {
    const auto text =
        record_text(format_, Json{{key_name(format_.key), identity_}, {"result", result}, {"state", "completed"}});
    // A record the reader would refuse could never replay; it stays "running".
    if (!text || (format_.max_record_bytes != 0 && text->size() > format_.max_record_bytes))
      return refuse(8, format_.texts.unrecorded);
    if (format_.write == RecordWrite::in_place) {
      if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0 ||
          !zorvik::write_all(fd_.get(), *text) || ::fsync(fd_.get()) != 0)
        return refuse(8, format_.texts.unrecorded);
      return {};
    }
    if (!stage(*text)) return refuse(8, format_.texts.unrecorded);
    if (::rename(staged_.c_str(), path_.c_str()) != 0) {
      ::unlink(staged_.c_str());
      return refuse(8, format_.texts.unrecorded);
    }
    if (!zorvik::sync_dir(folder_)) return refuse(8, format_.texts.unrecorded);
    return {};
  }

  const fs::path& path() const { return path_; }

 private:
  // Writes `text` to the private file beside the record, named for this
  // process, synced.
  Reply<void> stage(std::string_view text) {
    zorvik::UniqueFd fd = create_new(staged_);
    if (!fd.valid()) return refuse(4, format_.texts.unavailable);
    if (!write_synced(fd.get(), text)) {
      ::unlink(staged_.c_str());
      return refuse(4, format_.texts.not_persisted);
    }
    return {};
  }

  const fs::path& folder_;
  const JournalFormat& format_;
  fs::path path_;
  fs::path staged_;
  std::string identity_;
  zorvik::UniqueFd fd_;
};

}  // namespace

Reply<Json> once(const fs::path& folder, const JournalFormat& format, std::string_view request_id,
                 std::string_view payload, std::uint64_t now, const std::function<Reply<Json>()>& op) {
  Record record(folder, format, request_id,
                format.key == RecordKey::payload ? std::string(payload) : zorvik::sha256_hex(payload));
  auto claimed = record.claim();
  if (!claimed) return std::unexpected(std::move(claimed).error());
  if (*claimed) return std::move(**claimed);
  if (format.keep_seconds != 0) prune(folder, now, format.keep_seconds, record.path().filename().string());
  auto result = op();
  if (!result) return result;
  if (auto completed = record.complete(*result); !completed) return std::unexpected(std::move(completed).error());
  return result;
}

}  // namespace signed_dispatch

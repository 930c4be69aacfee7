#include "lumbra_shell/writes.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/file_lock.hpp"
#include "common/text.hpp"
#include "lumbra_shell/patch.hpp"
#include "node_glue/schema.hpp"

namespace lumbra_shell::writes {
namespace {

constexpr const char* kUnsafe = "Write target could not be opened safely; no replacement was committed.";
constexpr const char* kOverwrite =
    "WRITE_CONFLICT: existing file requires its exact expected_sha256 and explicit overwrite.";
constexpr const char* kChanged = "WRITE_CONFLICT: target changed before commit.";

// The write policy as read, with the parts every rule looks at.
struct WritePolicy {
  // `approved_roots` when it is an array of 1 to 8 elements.
  std::optional<Json> roots;
  // Exactly the four members, schema 1, this binding, switched on.
  bool switched_on = false;
};

Expected<WritePolicy> read_policy(const fs::path& root, std::string_view binding_id) {
  auto value = secure_json(root / kPolicyFile);
  if (!value) return std::unexpected(value.error());
  WritePolicy out;
  const Json& v = *value;
  if (const Json* roots = zorvik::json_member(v, "approved_roots");
      roots && roots->is_array() && !roots->empty() && roots->size() <= 8)
    out.roots = *roots;
  const Json* schema = zorvik::json_member(v, "schema");
  const Json* binding = zorvik::json_member(v, "binding_id");
  const Json* enabled = zorvik::json_member(v, "enabled");
  out.switched_on = v.is_object() && v.size() == 4 && schema && schema->is_number_unsigned() &&
                    schema->get<std::uint64_t>() == 1 && binding && binding->is_string() &&
                    binding->get_ref<const std::string&>() == binding_id && enabled && enabled->is_boolean() &&
                    enabled->get<bool>();
  return out;
}

std::optional<fs::path> root_path(const Json& entry) {
  if (!entry.is_string()) return std::nullopt;
  return clean(fs::path(entry.get<std::string>()));
}

// Strictly below `folder`, whole components compared.
bool strictly_inside(const fs::path& target, const fs::path& folder) {
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
    if (t == target.end() || *t != *f) return false;
  }
  return t != target.end();
}

bool sensitive(const fs::path& target) {
  const std::vector<std::string> parts = ::fsutil::normals(target);
  for (const auto& part : parts) {
    if (::fsutil::sensitive_name(part)) return true;
  }
  return ::fsutil::credential_sequence(parts);
}

bool in_any_root(const fs::path& target, const Json& roots) {
  for (const Json& entry : roots) {
    auto folder = root_path(entry);
    if (folder && strictly_inside(target, *folder)) return true;
  }
  return false;
}

// The target's folder, opened from "/" without following links, private and ours.
Expected<zorvik::UniqueFd> open_folder(const fs::path& target) {
  if (!target.has_parent_path() || !target.has_filename() || target.parent_path() == target) return denied(kUnsafe);
  auto folder = ::fsutil::open_nofollow(target.parent_path(), true);
  if (!folder) return denied(kUnsafe);
  struct stat st {};
  if (fsutil::private_dir(folder->get()) || ::fstat(folder->get(), &st) != 0 || st.st_uid != ::geteuid())
    return denied(kUnsafe);
  return std::move(*folder);
}

std::optional<std::uint64_t> wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// Reads an open file to its end, refusing more than `limit` bytes.
std::optional<std::string> read_limited(int fd, std::size_t limit, bool& over) {
  std::string out;
  std::array<char, 16384> buffer{};
  over = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
    if (out.size() > limit) {
      over = true;
      return out;
    }
  }
}

// The structured-write lock, held until it goes.
Expected<zorvik::FileLock> take_lock(const fs::path& dir) {
  const fs::path path = dir / "structured-write.lock";
  zorvik::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.valid()) {
    if (::fchmod(lock.get(), 0600) != 0) return denied(kUnsafe);
  } else if (errno == EEXIST) {
    lock.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  }
  if (!lock.valid()) return denied(kUnsafe);
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 ||
      st.st_uid != ::geteuid())
    return denied(kUnsafe);
  zorvik::FileLock held(std::move(lock));
  if (!held.lock()) return denied(kUnsafe);
  return held;
}

// What was found at the target before the edit.
struct Existing {
  std::string content;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
};

Expected<std::optional<Existing>> read_existing(int folder, const std::string& name) {
  auto file = ::fsutil::open_child(folder, name, false);
  if (!file && file.error().kind == ::fsutil::OpenFail::Kind::Missing) return std::optional<Existing>();
  if (!file) return denied(kUnsafe);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return denied(kUnsafe);
  if (st.st_uid != ::geteuid() || static_cast<std::uintmax_t>(st.st_size) > kEditLimit)
    return denied("Existing file is foreign-owned or exceeds the structured edit limit.");
  bool over = false;
  auto content = read_limited(file->get(), kEditLimit, over);
  if (!content) return denied(kUnsafe);
  if (over) return denied("Existing file is foreign-owned or exceeds the structured edit limit.");
  return std::optional<Existing>(Existing{std::move(*content), st.st_dev, st.st_ino, st.st_mode});
}

// Removes the temporary file `name` of `folder` when it goes, unless kept.
class TempName {
 public:
  TempName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~TempName() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const std::string& name() const { return name_; }
  void keep() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

// Creates `name` in `folder` exclusively, write-only, never through a link, mode 0600.
zorvik::UniqueFd create_temp(int folder, const std::string& name) {
  zorvik::UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid() && ::fchmod(fd.get(), 0600) != 0) {
    ::unlinkat(folder, name.c_str(), 0);
    fd.reset();
  }
  return fd;
}

// Copies all of `from` into `to`.
bool copy_all(int from, int to) {
  bool ranged = true;
  std::vector<char> buffer;
  for (;;) {
    if (ranged) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      // File systems and kernels without in-kernel copies fall back to reads.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
      ranged = false;
      buffer.resize(1 << 20);
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!zorvik::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))).has_value()) return false;
  }
}

}  // namespace

Answer execute(const fs::path& root, std::string_view op, const Json& params, std::string_view binding_id,
               std::string_view request_id, std::uint64_t expires_at) {
  const std::string path_text = zorvik::json_text_member(params, "path").value_or("");
  auto target = permitted_path(root, path_text, binding_id);
  if (!target) return std::unexpected(target.error());
  auto dir = run_dir(root);
  if (!dir) return std::unexpected(dir.error());
  auto lock = take_lock(*dir);
  if (!lock) return std::unexpected(lock.error());
  auto folder = open_folder(*target);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = target->filename().string();
  if (name.find('\0') != std::string::npos) return bad("Invalid write filename.");

  auto existing = read_existing(folder->get(), name);
  if (!existing) return std::unexpected(existing.error());
  const std::optional<std::string> expected = zorvik::json_text_member(params, "expected_sha256");
  const bool is_write = op == "write_file";
  if (!*existing) {
    if (expected || !is_write) return bad("WRITE_CONFLICT: expected file does not exist.");
  } else {
    if (!expected || *expected != zorvik::sha256_hex((*existing)->content)) return bad(kOverwrite);
    const Json* overwrite = zorvik::json_member(params, "overwrite");
    if (is_write && !(overwrite && overwrite->is_boolean() && overwrite->get<bool>())) return bad(kOverwrite);
  }

  std::string content;
  if (is_write) {
    content = zorvik::json_text_member(params, "content").value_or("");
  } else {
    auto patched = patch((*existing)->content, zorvik::json_text_member(params, "unified_diff").value_or(""));
    if (!patched) return std::unexpected(patched.error());
    content = std::move(*patched);
  }
  if (content.size() > kEditLimit) return bad("Patched file exceeds 64KiB.");

  const std::string temp_name = fmt::format(".lumbra-edit-{}", request_id);
  zorvik::UniqueFd temp = create_temp(folder->get(), temp_name);
  if (!temp.valid()) return denied(kUnsafe);
  TempName remove_temp(folder->get(), temp_name);

  if (!zorvik::write_all(temp.get(), content).has_value()) return denied(kUnsafe);
  if (*existing && ::fchmod(temp.get(), (*existing)->mode & 0777) != 0) return denied(kUnsafe);
  if (::fsync(temp.get()) != 0) return denied(kUnsafe);
  temp.reset();

  if (*existing) {
    auto again = ::fsutil::open_child(folder->get(), name, false);
    if (!again) return bad(kChanged);
    struct stat st {};
    if (::fstat(again->get(), &st) != 0) return denied(kUnsafe);
    if (st.st_dev != (*existing)->dev || st.st_ino != (*existing)->ino) return bad(kChanged);
    bool over = false;
    auto now_content = read_limited(again->get(), kEditLimit, over);
    if (!now_content) return denied(kUnsafe);
    if (over || zorvik::sha256_hex(*now_content) != *expected) return bad(kChanged);
  }
  auto authorized = commit_authorized(root, target->native(), binding_id, folder->get(), true, expires_at);
  if (!authorized) return std::unexpected(authorized.error());

  const int renamed =
      *existing ? ::renameat(folder->get(), temp_name.c_str(), folder->get(), name.c_str())
                : ::renameat2(folder->get(), temp_name.c_str(), folder->get(), name.c_str(), RENAME_NOREPLACE);
  if (renamed != 0) return bad("WRITE_CONFLICT: atomic file replacement was refused.");
  remove_temp.keep();
  if (::fsync(folder->get()) != 0)
    return failure(8,
                   "OUTCOME_UNKNOWN: file was replaced but directory durability is unknown. Read and reconcile; do not "
                   "repeat the edit.");
  return Json{{"path", target->native()},
              {"sha256", zorvik::sha256_hex(content)},
              {"bytes_written", content.size()},
              {"created", !*existing}};
}

Expected<fs::path> permitted_path(const fs::path& root, std::string_view path, std::string_view binding_id) {
  auto policy = read_policy(root, binding_id);
  if (!policy) return std::unexpected(policy.error());
  if (!policy->roots) return denied("Enable structured writes and choose write folders in Mac Settings.");
  if (!policy->switched_on) return denied("Structured writes are disabled on this device.");
  for (const Json& entry : *policy->roots) {
    if (!root_path(entry)) return denied("Write folder policy is malformed.");
  }
  auto target = clean(fs::path(std::string(path)));
  if (!target) return bad("Write path must be absolute without parent traversal.");
  if (sensitive(*target)) return denied("Writing credentials, Lumbra state and sensitive paths is refused.");
  if (!in_any_root(*target, *policy->roots)) return denied("Target is outside the explicitly approved write folders.");
  return std::move(*target);
}

bool enabled(const fs::path& root, std::string_view binding_id) {
  auto policy = read_policy(root, binding_id);
  if (!policy || !policy->roots || !policy->switched_on) return false;
  for (const Json& entry : *policy->roots) {
    if (!root_path(entry)) return false;
  }
  return true;
}

Json output_schema() {
  using node_glue::schema::boolean;
  using node_glue::schema::integer;
  using node_glue::schema::text;
  return node_glue::schema::closed_object({{"path", text(1, 4096)},
                                           {"sha256", text(64, 64)},
                                           {"bytes_written", integer(0, static_cast<std::int64_t>(kEditLimit))},
                                           {"created", boolean()}});
}

Expected<zorvik::UniqueFd> validate_download_destination(const fs::path& root, std::string_view path,
                                                         std::string_view binding_id) {
  auto policy = read_policy(root, binding_id);
  if (!policy) return std::unexpected(policy.error());
  if (!policy->roots) return denied("Choose approved write folders before downloading files.");
  auto target = clean(fs::path(std::string(path)));
  if (!target) return bad("Download destination must be absolute without parent traversal.");
  if (!policy->switched_on || !in_any_root(*target, *policy->roots))
    return denied("Download destination is outside the enabled write scope.");
  if (sensitive(*target)) return denied("Sensitive download destinations are refused.");
  auto folder = open_folder(*target);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = target->filename().string();
  if (name.find('\0') != std::string::npos) return denied(kUnsafe);
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return bad("DOWNLOAD_DESTINATION_EXISTS: choose a new filename; downloads do not overwrite existing files.");
  return std::move(*folder);
}

Expected<void> commit_authorized(const fs::path& root, std::string_view path, std::string_view binding_id, int folder,
                                 bool check_deadline, std::uint64_t deadline) {
  if (check_deadline) {
    const auto now = wall_seconds();
    if (!now) return denied("Write authorization clock unavailable.");
    if (*now >= deadline) return denied("Write authorization expired before commit; destination unchanged.");
  }
  if (!zorvik::is_valid_utf8(path)) return denied(kUnsafe);
  auto target = permitted_path(root, path, binding_id);
  if (!target) return std::unexpected(target.error());
  if (!target->has_parent_path() || target->parent_path() == *target) return denied(kUnsafe);
  auto fresh = ::fsutil::open_nofollow(target->parent_path(), true);
  if (!fresh || fsutil::private_dir(fresh->get())) return denied(kUnsafe);
  struct stat held {};
  struct stat now {};
  if (::fstat(folder, &held) != 0 || ::fstat(fresh->get(), &now) != 0) return denied(kUnsafe);
  if (held.st_dev != now.st_dev || held.st_ino != now.st_ino || now.st_uid != ::geteuid())
    return denied("Write directory changed before commit; destination unchanged.");
  return {};
}

Expected<void> commit_download(const fs::path& root, std::string_view path, std::string_view binding_id,
                               const fs::path& partial, std::string_view job_id) {
  auto folder = validate_download_destination(root, path, binding_id);
  if (!folder) return std::unexpected(folder.error());
  const auto target = clean(fs::path(std::string(path)));
  const std::string name = target ? target->filename().string() : std::string();
  if (name.empty()) return denied(kUnsafe);
  const std::string temp_name = fmt::format(".lumbra-download-{}", job_id);
  zorvik::UniqueFd temp = create_temp(folder->get(), temp_name);
  if (!temp.valid()) return denied(kUnsafe);
  TempName remove_temp(folder->get(), temp_name);

  auto where = clean(partial);
  if (!where) return denied(kUnsafe);
  auto source = ::fsutil::open_nofollow(*where, false);
  if (!source || !copy_all(source->get(), temp.get()) || ::fsync(temp.get()) != 0) return denied(kUnsafe);
  temp.reset();

  auto authorized = commit_authorized(root, path, binding_id, folder->get(), false, 0);
  if (!authorized) return std::unexpected(authorized.error());
  if (::renameat2(folder->get(), temp_name.c_str(), folder->get(), name.c_str(), RENAME_NOREPLACE) != 0)
    return bad("DOWNLOAD_DESTINATION_EXISTS: atomic completion refused; destination unchanged.");
  remove_temp.keep();
  if (::fsync(folder->get()) != 0)
    return failure(8,
                   "OUTCOME_UNKNOWN: download file was finalized but durability is unknown. Inspect the selected "
                   "destination before retrying.");
  return {};
}

}  // namespace lumbra_shell::writes

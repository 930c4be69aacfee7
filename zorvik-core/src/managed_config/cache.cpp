#include "managed_config/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"

namespace zorvik_core::managed_config {
namespace {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
namespace sqlite = zorvik::sqlite;

constexpr const char* kCandidateRepair = kCandidateRepairError;
constexpr const char* kHealthyRepair = "healthy cache is corrupt";
constexpr const char* kApplyFailed = "configuration apply failed";

// The file holds secret snapshots, so it is created owner-only before SQLite
// opens it and never exists with wider permissions.
Status create_owner_only(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno("open " + path.string(), errno));
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::from_errno("set mode of " + path.string(), err));
  return {};
}

// A slot that cannot be read as text counts as corrupt like one that does not decode.
std::optional<DesiredConfig> read_slot(const sqlite::Statement& row, int column, bool& corrupt) {
  auto text = row.column<std::optional<std::string>>(column);
  if (!text) {
    corrupt = true;
    return std::nullopt;
  }
  auto decoded = decode_cached(*text);
  if (!decoded) {
    corrupt = true;
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

std::string_view mode_text(ConfigurationMode mode) {
  switch (mode) {
    case ConfigurationMode::legacy:
      return "legacy";
    case ConfigurationMode::waiting:
      return "waiting";
    case ConfigurationMode::managed:
      return "managed";
  }
  return "legacy";
}

std::optional<ConfigurationMode> parse_mode(std::string_view text) {
  if (text == "legacy") return ConfigurationMode::legacy;
  if (text == "waiting") return ConfigurationMode::waiting;
  if (text == "managed") return ConfigurationMode::managed;
  return std::nullopt;
}

Result<std::optional<DesiredConfig>> decode_cached(const std::optional<std::string>& text) {
  if (!text) return std::optional<DesiredConfig>{};
  auto config = DesiredConfig::parse(*text);
  if (!config) return fail(std::move(config.error()).context("decode managed configuration cache"));
  if (auto valid = config->validate(); !valid)
    return fail(std::move(valid.error()).context("validate managed configuration cache"));
  return std::optional<DesiredConfig>(std::move(*config));
}

Result<ConfigCache> ConfigCache::open(const std::filesystem::path& dir, ConfigurationMode initial_mode) {
  ZV_TRY(zorvik::create_owned_dir(dir, 0700));
  const auto path = dir / kCacheFileName;
  ZV_TRY_CTX(create_owner_only(path), "open managed configuration cache");
  auto db = ZV_TRY_CTX(sqlite::Database::open(path, {.create = false, .wal = true, .no_follow = true}),
                       "open managed configuration cache");

  ZV_TRY(db.exec(
      "CREATE TABLE IF NOT EXISTS managed_config (id INTEGER PRIMARY KEY CHECK(id=1), mode TEXT NOT NULL, candidate "
      "TEXT, healthy TEXT, latest TEXT, attempting INTEGER NOT NULL DEFAULT 0, prepared INTEGER NOT NULL DEFAULT 0, "
      "error TEXT NOT NULL DEFAULT '');"));
  // Files of earlier versions lack these columns; on newer files the column exists and the statement fails.
  (void)db.exec("ALTER TABLE managed_config ADD COLUMN latest TEXT");
  (void)db.exec("ALTER TABLE managed_config ADD COLUMN prepared INTEGER NOT NULL DEFAULT 0");
  (void)db.exec("ALTER TABLE managed_config ADD COLUMN discarded_generation INTEGER");
  (void)db.exec("ALTER TABLE managed_config ADD COLUMN discarded_hash TEXT");
  ZV_TRY(sqlite::exec_bound(db, "INSERT OR IGNORE INTO managed_config(id,mode) VALUES(1,?1)", mode_text(initial_mode)));

  ConfigCache cache(std::move(db));
  bool candidate_corrupt = false, healthy_corrupt = false, latest_corrupt = false;
  bool attempting = false, row_prepared = false;
  std::string row_error;
  {
    auto row = ZV_TRY(cache.db_.prepare_cached(
        "SELECT mode,candidate,healthy,attempting,latest,error,prepared,discarded_generation,discarded_hash FROM "
        "managed_config WHERE id=1"));
    if (!ZV_TRY(row.step())) return fail("managed configuration row is missing");
    auto mode = parse_mode(ZV_TRY(row.column<std::string>(0)));
    if (!mode) return fail("invalid managed configuration mode");
    cache.mode_ = *mode;
    cache.candidate_ = read_slot(row, 1, candidate_corrupt);
    cache.healthy_ = read_slot(row, 2, healthy_corrupt);
    attempting = ZV_TRY(row.column<bool>(3));
    cache.latest_ = read_slot(row, 4, latest_corrupt);
    row_error = ZV_TRY(row.column<std::string>(5));
    row_prepared = ZV_TRY(row.column<bool>(6));
    // Unreadable values here mean nothing is left to report.
    auto generation = row.column<std::optional<std::int64_t>>(7);
    auto hash = row.column<std::optional<std::string>>(8);
    if (generation && *generation && hash)
      cache.discarded_ = DiscardedCandidate{static_cast<std::uint64_t>(**generation), hash->value_or("")};
  }
  const std::optional<DesiredConfig> stored_latest = cache.latest_;

  // The fallback for files written before the latest column existed; the row is left as it is.
  if (!cache.latest_) cache.latest_ = cache.candidate_ ? cache.candidate_ : cache.healthy_;

  // A candidate marked attempting was started by a process that died before
  // promoting or failing it: it is tried once only.
  bool candidate_repaired = candidate_corrupt || attempting;
  if (candidate_repaired) {
    const std::string repair = std::string("UPDATE managed_config SET candidate=NULL,attempting=0,prepared=0,error='") +
                               kCandidateRepair + "'";
    if (cache.candidate_ || candidate_corrupt) {
      // Kept in the same write as the repair, so the failure is reported even
      // when this process dies right after it. An unreadable candidate is
      // named by the latest slot, written together with it, unless that is
      // the healthy configuration.
      DiscardedCandidate discarded;
      const DesiredConfig* known = cache.candidate_ ? &*cache.candidate_ : nullptr;
      if (!known && stored_latest && !(cache.healthy_ && cache.healthy_->same_identity(*stored_latest)))
        known = &*stored_latest;
      if (known) discarded = DiscardedCandidate{known->generation, known->content_hash};
      ZV_TRY(sqlite::exec_bound(cache.db_, repair + ",discarded_generation=?1,discarded_hash=?2 WHERE id=1",
                                static_cast<std::int64_t>(discarded.generation), discarded.content_hash));
      cache.discarded_ = std::move(discarded);
    } else {
      ZV_TRY(sqlite::exec_bound(cache.db_, repair + " WHERE id=1"));
    }
    cache.candidate_.reset();
  }
  if (healthy_corrupt) {
    ZV_TRY(sqlite::exec_bound(
        cache.db_, std::string("UPDATE managed_config SET healthy=NULL,error='") + kHealthyRepair + "' WHERE id=1"));
    cache.healthy_.reset();
  }
  cache.error_ = candidate_repaired ? kCandidateRepair : healthy_corrupt ? kHealthyRepair : row_error;
  cache.prepared_ = cache.candidate_ && row_prepared;
  return cache;
}

Result<ReceiveOutcome> ConfigCache::receive(const DesiredConfig& envelope) {
  ZV_TRY(envelope.validate());
  if (latest_) {
    if (envelope.generation < latest_->generation) return ReceiveOutcome::stale;
    if (envelope.generation == latest_->generation) {
      if (envelope.same_identity(*latest_)) return ReceiveOutcome::duplicate;
      return fail("configuration identity changed at the same generation");
    }
  }
  ZV_TRY(sqlite::exec_bound(
      db_, "UPDATE managed_config SET candidate=?1,latest=?1,attempting=0,prepared=0,error='' WHERE id=1",
      envelope.to_json()));
  candidate_ = envelope;
  latest_ = envelope;
  error_.clear();
  prepared_ = false;
  return ReceiveOutcome::accepted;
}

Status ConfigCache::mark_prepared() {
  if (!candidate_) return fail("no managed candidate to prepare");
  ZV_TRY(sqlite::exec_bound(db_, "UPDATE managed_config SET prepared=1 WHERE id=1"));
  prepared_ = true;
  return {};
}

Status ConfigCache::mark_attempting() const {
  if (!candidate_) return fail("no managed candidate to apply");
  return sqlite::exec_bound(db_, "UPDATE managed_config SET attempting=1 WHERE id=1");
}

Status ConfigCache::mark_failed(std::string_view error) {
  std::string text = redact_error(error);
  if (text.empty()) text = kApplyFailed;
  ZV_TRY(sqlite::exec_bound(db_, "UPDATE managed_config SET candidate=NULL,attempting=0,prepared=0,error=?1 WHERE id=1",
                            text));
  candidate_.reset();
  error_ = std::move(text);
  prepared_ = false;
  return {};
}

Status ConfigCache::clear_discarded() {
  if (!discarded_) return {};
  ZV_TRY(sqlite::exec_bound(db_, "UPDATE managed_config SET discarded_generation=NULL,discarded_hash=NULL WHERE id=1"));
  discarded_.reset();
  return {};
}

Status ConfigCache::promote_healthy() {
  if (!candidate_) return fail("no managed candidate to promote");
  DesiredConfig envelope = std::move(*candidate_);
  candidate_.reset();

  if (envelope.disabled && mode_ != ConfigurationMode::managed) {
    // Withdrawing a configuration that never ran: nothing becomes healthy and
    // the mode stays. The row is cleared in "waiting" as in "legacy", so the
    // next start does not select the dropped candidate again.
    ZV_TRY(sqlite::exec_bound(db_,
                              "UPDATE managed_config SET candidate=NULL,attempting=0,prepared=0,error='' WHERE id=1"));
    error_.clear();
    prepared_ = false;
    return {};
  }
  if (!envelope.disabled) mode_ = ConfigurationMode::managed;
  ZV_TRY(sqlite::exec_bound(
      db_, "UPDATE managed_config SET mode=?1,candidate=NULL,healthy=?2,attempting=0,prepared=0,error='' WHERE id=1",
      mode_text(mode_), envelope.to_json()));
  healthy_ = std::move(envelope);
  error_.clear();
  prepared_ = false;
  return {};
}

}  // namespace zorvik_core::managed_config

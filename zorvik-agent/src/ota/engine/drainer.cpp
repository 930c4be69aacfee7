// The outbox drainer: the one thread that delivers the report outbox and
// drives the diagnostics and step-log uploads.
//
// A turn sends up to 32 due rows, one confirmed publish at a time, and
// retires the rows it is done with; the first failure reschedules its row and
// ends the batch, so the rows behind it keep their order. Then one failure-report
// upload, the step-log uploads (every 45 s, or every turn while a terminal
// report waits for them) and the hourly prune of delivered spool rows. The
// wait between turns grows from 0.5 s to 8 s while there is nothing to do and
// is cut short by any new outbox row. A turn that sent and retired its whole
// batch is followed by the next one at once, so a backlog (after the broker
// was away, or one deployment's reports, which leave one a turn) goes out at
// the pace of the broker's confirmations rather than 32 rows per 0.5 s.

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/engine/engine.hpp"

namespace zorvik_agent::ota::engine {

namespace {

constexpr std::string_view kTarget = "ota::engine";

constexpr std::int64_t kDrainBatch = 32;
// A row is given up after this many failed publishes.
constexpr std::int32_t kMaxPublishAttempts = 12;
constexpr std::chrono::milliseconds kBusyWait{500};
constexpr std::chrono::seconds kLongestWait{8};
constexpr std::chrono::seconds kLogDrainEvery{45};
constexpr int kLogDrainsPerTurn = 16;
constexpr std::chrono::seconds kPruneEvery{3600};

}  // namespace

std::chrono::seconds OtaEngine::outbox_retry_delay(std::int32_t n) {
  const int exponent = std::clamp(n, 0, 8);
  return std::min(std::chrono::seconds(std::int64_t{1} << exponent), std::chrono::seconds(300));
}

OtaEngine::OutboxBatch OtaEngine::deliver_due_rows(std::vector<store::OutboxRow>& rows) {
  // A read error counts as an empty batch; the rows are read again next turn.
  if (!store_->outbox_drain_due(kDrainBatch, rows) || rows.empty()) return OutboxBatch::empty;
  // The rows done with (confirmed, or given up) are always a leading part of
  // the batch, and are retired together in one transaction when the batch
  // ends, however it ends: one commit a turn instead of one a row. A crash in
  // between sends them again after the restart, as a crash between a publish
  // and its retire would; delivery is at least once either way.
  std::size_t done = 0;
  bool retired = false;
  auto retire = [&] {
    if (retired || done == 0) return;
    retired = store_->outbox_mark_published_rows(std::span(rows.data(), done)).has_value();
  };
  struct RetireOnExit {
    decltype(retire)& run;
    ~RetireOnExit() { run(); }
  } on_exit{retire};

  for (const auto& row : rows) {
    auto sent = transport_->publish_confirmed(row.topic, row.payload, outbox_publish_timeout_);
    if (sent) {
      ++done;
      continue;
    }
    const std::string bytes = std::to_string(row.payload.size());
    zorvik::log::warn(kTarget, "outbox publish failed: " + sent.error().render(),
                      {{"topic", row.topic}, {"bytes", bytes}, {"attempts", std::to_string(row.attempts)}});
    const std::int32_t n = row.attempts + 1;
    if (n >= kMaxPublishAttempts) {
      zorvik::log::error(kTarget, "outbox row dropped: undeliverable after every attempt",
                         {{"topic", row.topic}, {"bytes", bytes}, {"attempts", std::to_string(n)}});
      // Retired as if delivered, so a terminal row still closes its deployment.
      ++done;
      continue;
    }
    retire();
    (void)store_->outbox_mark_failed(row.id, n, zorvik::rfc3339(zorvik::now() + outbox_retry_delay(n)));
    return OutboxBatch::cut_short;  // the rest of the batch waits for a later turn
  }
  retire();
  // A retire that failed leaves its rows due: the next turn waits as usual
  // rather than sending them again at once.
  return retired ? OutboxBatch::whole : OutboxBatch::cut_short;
}

void OtaEngine::outbox_drainer_loop(StopChannel& stop) {
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds wait = kBusyWait;
  auto last_log_drain = Clock::now();
  auto last_prune = Clock::now();
  std::vector<store::OutboxRow> rows;  // reused from turn to turn
  for (;;) {
    bool stopped = false;
    bool work = false;
    bool sent_whole_batch = false;
    catch_tick_panic("ota_outbox_drainer_loop", [&] {
      if (stop.try_receive()) {
        stopped = true;
        return;
      }
      // While disconnected no row is read, so no attempt is spent.
      if (transport_->is_connected()) {
        const auto batch = deliver_due_rows(rows);
        work = batch != OutboxBatch::empty;
        sent_whole_batch = batch == OutboxBatch::whole;
      }
      if (diagnostics_) {
        auto handled = diagnostics_->drain_one_pending();
        if (handled && *handled) work = true;
      }
    });
    if (stopped) return;

    catch_tick_panic("ota_outbox_drainer_log_drain", [&] {
      // A terminal report held back by pending uploads drains them every turn.
      auto blocked = store_->outbox_has_blocked_terminal();
      const auto now = Clock::now();
      if (!(blocked && *blocked) && now - last_log_drain < kLogDrainEvery) return;
      last_log_drain = now;
      if (!diagnostics_) return;
      for (int i = 0; i < kLogDrainsPerTurn; ++i) {
        auto handled = diagnostics_->drain_one_log_pending();
        if (!handled || !*handled) break;
        if (i == 0) work = true;
      }
    });

    catch_tick_panic("ota_outbox_drainer_prune", [&] {
      const auto now = Clock::now();
      if (now - last_prune < kPruneEvery) return;
      last_prune = now;
      auto pruned = store_->prune_delivered_spool_rows();
      if (!pruned) {
        zorvik::log::warn(kTarget, "spool prune failed: " + pruned.error().render());
      } else if (*pruned > 0) {
        zorvik::log::debug(kTarget, "pruned delivered spool rows", {{"rows", std::to_string(*pruned)}});
      }
    });

    wait = work ? std::chrono::nanoseconds(kBusyWait) : std::min<std::chrono::nanoseconds>(wait * 2, kLongestWait);
    if (!sent_whole_batch) store_->wait_outbox(wait);
  }
}

}  // namespace zorvik_agent::ota::engine

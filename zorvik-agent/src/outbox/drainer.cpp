// The outbox drainer's turns: delivery of the due rows, then the owners' turn
// work, then the wait.

#include "outbox/drainer.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"

namespace zorvik_agent::outbox {

namespace {

// The drainer's log lines keep the target they have always had.
constexpr std::string_view kTarget = "ota::engine";

constexpr std::int64_t kDrainBatch = 32;
// A row is given up after this many failed publishes.
constexpr std::int32_t kMaxPublishAttempts = 12;
constexpr std::chrono::milliseconds kBusyWait{500};
constexpr std::chrono::seconds kLongestWait{8};

}  // namespace

Drainer::Drainer(std::shared_ptr<Outbox> outbox, std::shared_ptr<zorvik_core::transport::Transport> transport,
                 std::chrono::nanoseconds publish_timeout)
    : outbox_(std::move(outbox)), transport_(std::move(transport)), publish_timeout_(publish_timeout) {}

std::chrono::seconds Drainer::retry_delay(std::int32_t n) {
  const int exponent = std::clamp(n, 0, 8);
  return std::min(std::chrono::seconds(std::int64_t{1} << exponent), std::chrono::seconds(300));
}

Drainer::Batch Drainer::deliver_due_rows(std::vector<OutboxRow>& rows) {
  // A read error counts as an empty batch; the rows are read again next turn.
  if (!outbox_->outbox_drain_due(kDrainBatch, rows) || rows.empty()) return Batch::empty;
  // Rows (and the state written before them) may have been committed without
  // waiting for the disk: none leaves before it is durable.
  if (auto synced = outbox_->sync_before_delivery(); !synced) {
    zorvik::log::warn(kTarget, "outbox sync failed: " + synced.error().render());
    return Batch::cut_short;
  }
  // The rows done with (confirmed, or given up) are always a leading part of
  // the batch, and are retired together in one transaction when the batch
  // ends, however it ends: one commit a turn instead of one a row. A crash in
  // between sends them again after the restart, as a crash between a publish
  // and its retire would; delivery is at least once either way.
  std::size_t done = 0;
  bool retired = false;
  bool left_empty = false;
  auto retire = [&] {
    if (retired || done == 0) return;
    // Only a retire of the whole batch asks whether any row is left.
    retired =
        outbox_->outbox_mark_published_rows(std::span(rows.data(), done), done == rows.size() ? &left_empty : nullptr)
            .has_value();
  };
  struct RetireOnExit {
    decltype(retire)& run;
    ~RetireOnExit() { run(); }
  } on_exit{retire};

  for (const auto& row : rows) {
    auto sent = transport_->publish_confirmed(row.topic, row.payload, publish_timeout_);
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
      // Retired as if delivered, so its owner's bookkeeping is still done.
      ++done;
      continue;
    }
    retire();
    (void)outbox_->outbox_mark_failed(row.id, n, zorvik::rfc3339(zorvik::now() + retry_delay(n)));
    return Batch::cut_short;  // the rest of the batch waits for a later turn
  }
  retire();
  // A retire that failed leaves its rows due: the next turn waits as usual
  // rather than sending them again at once.
  if (!retired) return Batch::cut_short;
  return left_empty ? Batch::drained : Batch::whole;
}

void Drainer::run(zorvik::StopChannel& stop) {
  std::chrono::nanoseconds wait = kBusyWait;
  std::vector<OutboxRow> rows;  // reused from turn to turn
  for (;;) {
    bool stopped = false;
    bool work = false;
    bool sent_whole_batch = false;
    bool found_none = false;
    bool left_empty = false;
    zorvik::catch_tick_panic(kTarget, "ota_outbox_drainer_loop", [&] {
      if (stop.try_receive()) {
        stopped = true;
        return;
      }
      // While disconnected no row is read, so no attempt is spent.
      if (transport_->is_connected()) {
        const auto batch = deliver_due_rows(rows);
        work = batch != Batch::empty;
        sent_whole_batch = batch == Batch::whole;
        found_none = batch == Batch::empty;
        left_empty = batch == Batch::drained;
      }
    });
    if (stopped) return;

    bool turn_worked = false;
    for (const auto& turn : turn_work_) {
      zorvik::catch_tick_panic(kTarget, turn.loop_name, [&] {
        if (turn.run()) turn_worked = true;
      });
    }
    work = work || turn_worked;

    if (left_empty && !turn_worked) {
      // As an empty outbox found by the next turn would have it, without
      // that turn: only a new row gives one anything to deliver.
      wait = kLongestWait;
    } else if (work) {
      wait = kBusyWait;
    } else if (found_none && outbox_->outbox_is_empty().value_or(false)) {
      // Nothing waits to come due: only a new row (which wakes the drainer)
      // or the turn work's own schedule gives a turn anything to do.
      wait = kLongestWait;
    } else {
      wait = std::min<std::chrono::nanoseconds>(wait * 2, kLongestWait);
    }
    if (!sent_whole_batch) outbox_->wait_outbox(wait);
  }
}

bool DrainerThread::start(Drainer drainer, std::shared_ptr<Outbox> outbox) {
  std::lock_guard lock(mu_);
  if (worker_ && !worker_->finished()) return false;
  auto worker = std::make_shared<zorvik::OwnedWorker>();
  worker->start([drainer = std::move(drainer)](zorvik::StopChannel& stop) mutable { drainer.run(stop); },
                "zorvik-outbox");
  outbox_ = std::move(outbox);
  worker_ = std::move(worker);
  return true;
}

void DrainerThread::stop() {
  std::shared_ptr<zorvik::OwnedWorker> worker;
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lock(mu_);
    worker = worker_;
    outbox = outbox_;
  }
  if (!worker) return;
  worker->stop();
  // The drainer sleeps on the outbox's signal, up to its longest wait: wake
  // it so that it sees the stop now.
  if (outbox) outbox->notify();
  worker->stop_and_join();
}

Status DrainerThread::health() const {
  std::lock_guard lock(mu_);
  if (!worker_) return zorvik::fail("outbox drainer worker did not start");
  if (worker_->finished()) return zorvik::fail("outbox drainer worker exited during managed startup");
  return {};
}

}  // namespace zorvik_agent::outbox

#pragma once
// The outbox drainer: the one loop that delivers the report outbox.
//
// A turn sends up to 32 due rows, one confirmed publish at a time, and
// retires the rows it is done with; the first failure reschedules its row and
// ends the batch, so the rows behind it keep their order. Then the turn work
// the owners added (uploads, prunes), each under its own panic guard. The
// wait between turns grows from 0.5 s to 8 s while rows wait that are not
// due yet, is 8 s at once when the outbox is empty, and is cut short by any
// new outbox row. A turn that sent and retired its whole
// batch is followed by the next one at once, so a backlog (after the broker
// was away, or one deployment's reports, which leave one a turn) goes out at
// the pace of the broker's confirmations rather than 32 rows per 0.5 s;
// unless its retire left the outbox empty, which nothing but a new row (and
// its wake) changes: then the drainer waits as after finding it empty.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/stop_channel.hpp"
#include "common/workers.hpp"
#include "outbox/outbox.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::outbox {

class Drainer {
 public:
  // One piece of turn work: returns whether it found anything to do.
  struct TurnWork {
    std::string loop_name;  // named by the panic guard's log line
    std::function<bool()> run;
  };

  Drainer(std::shared_ptr<Outbox> outbox, std::shared_ptr<zorvik_core::transport::Transport> transport,
          std::chrono::nanoseconds publish_timeout);

  // Added before `run` starts; runs after the delivery in every turn, in the
  // order added.
  void add_turn_work(TurnWork work) { turn_work_.push_back(std::move(work)); }

  // Turns until a stop message arrives.
  void run(zorvik::StopChannel& stop);

  // `drained`: the whole batch went out and, right after its retire, the
  // outbox held no row at all.
  enum class Batch { empty, cut_short, whole, drained };
  // One turn's delivery of due rows: `rows` is refilled (its storage reused)
  // with the due rows, which are published in order and retired together.
  Batch deliver_due_rows(std::vector<OutboxRow>& rows);

  // The wait before the next attempt after `n` failed publishes: 2^n s (n
  // capped at 8), at most 300 s.
  static std::chrono::seconds retry_delay(std::int32_t n);

 private:
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
  std::chrono::nanoseconds publish_timeout_;
  std::vector<TurnWork> turn_work_;
};

// The drainer on a thread of its own: the agent's only one, which its owner
// starts once every owner of rows has registered its hooks and its turn work
// (a drainer takes none once it runs), and joins at stop.
class DrainerThread {
 public:
  DrainerThread() = default;
  DrainerThread(const DrainerThread&) = delete;
  DrainerThread& operator=(const DrainerThread&) = delete;
  ~DrainerThread() { stop(); }

  // Runs `drainer` until stop; false while an earlier start still runs
  // (nothing happens then). Throws std::system_error as std::thread does.
  bool start(Drainer drainer, std::shared_ptr<Outbox> outbox);
  // Asks the loop to stop, wakes it from its wait and joins it (a turn under
  // way ends first); nothing when it never started.
  void stop();

  // "outbox drainer worker did not start" / "outbox drainer worker exited
  // during managed startup".
  Status health() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<zorvik::OwnedWorker> worker_;
};

}  // namespace zorvik_agent::outbox

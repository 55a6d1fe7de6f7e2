/*
 * Puts a queue and a single writer thread in front of another store, so that callers need not wait
 * out a database outage. enqueue() numbers each write under mu_, and loop() applies them one at a
 * time in that order, retrying until a write succeeds, fails for good or grows too old. Reads that
 * depend on queued writes call flush() first; the remaining calls go directly to inner_.
 * Injections are known to callers by handles, which the writer maps to row ids once the rows
 * exist. close() refuses new writes and ends the waits, and the destructor then joins the thread.
 */
#include "store/durable_store.h"

#include "core/log.h"
#include "core/text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <utility>

namespace store {

namespace {

// Standard output, one write, the same line the inner store prints for a failed event.
void printEventFailed(const core::Error& err) {
  std::string line = "event insert failed: " + core::oneLine(err.message()) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
}

// Carries a failure in the list's err field, which is how a caller tells a failed read from one
// that found no rows.
template <class T>
List<T> failedList(core::Error err) {
  List<T> out;
  out.err = std::move(err);
  return out;
}

}  // namespace

// Decides between trying again and giving up. Only an unreachable database or a missed deadline is
// worth another attempt; other errors are reported after the first one.
bool retryable(const core::Error& err) {
  return err.is(core::ErrorKind::kUnavailable) || err.is(core::ErrorKind::kDeadlineExceeded);
}

// The writer thread may enter loop() before the constructor returns. Members are initialised in
// declaration order, so whatever loop() uses must be declared before writer_ in the class.
DurableStore::DurableStore(Store& inner, const core::Runtime& rt, DurableOptions opts)
    : inner_(inner), rt_(rt), opts_(opts), lifetime_(rt.background().withCancel()), writer_([this] {
        loop();
      }) {}

// join() returns only after loop() has emptied the queue. Without close() first, the writer would
// wait for work forever and the join would hang.
DurableStore::~DurableStore() {
  close();
  writer_.join();
}

// stopping_ is set under mu_ so that the writer cannot miss it between testing its condition and
// going to sleep, and so that no write is queued afterwards. Cancelling lifetime_ then cuts short
// a running attempt or a backoff wait. Calling this twice does no harm: the destructor calls it
// again.
void DurableStore::close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  lifetime_.cancel();
  queued_cv_.notify_all();
}

// Each write's done runs exactly once: on the writer thread when the write was queued, or on the
// caller's thread when the store is already closed. A refused write takes no sequence number, so
// flush() never waits for it. The lock is released before done runs, so the callback may take mu_
// itself.
void DurableStore::enqueue(std::function<core::Status(const core::Context&)> apply,
                           std::function<void(const core::Status&)> done) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    // Nothing writes any more: given up at once.
    lock.unlock();
    done(std::unexpected(core::Context::canceledError()));
    return;
  }
  // made is the moment of queueing, and the give-up time is counted from it. Taking the number and
  // pushing under one lock keeps the queue in sequence order, which completed_ relies on.
  queue_.push_back(Write{.seq = next_seq_++,
                         .made = rt_.clock().now(),
                         .apply = std::move(apply),
                         .done = std::move(done)});
  lock.unlock();
  queued_cv_.notify_one();
}

// The context hangs off lifetime_ and not off the caller's, whose request may be long over when
// the write is tried. Either the attempt's own timeout or close() ends it.
core::Status DurableStore::attempt(Write& w) {
  core::Context ctx = lifetime_.withTimeout(opts_.attempt_timeout);
  core::Status st = w.apply(ctx);
  ctx.cancel();  // releases the deadline's timer
  return st;
}

// Body of the writer thread. It takes one write at a time and stays with it until it is settled,
// so a write that cannot reach the database holds back those behind it and the order is kept.
void DurableStore::loop() {
  bool held = false;  // an outage is going on and was logged
  for (;;) {
    Write w;
    {
      std::unique_lock lock(mu_);
      queued_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Waking with an empty queue means stopping_ is set. While writes remain the loop goes on
      // after close(), so that their done callbacks still run.
      if (queue_.empty()) {
        return;
      }
      w = std::move(queue_.front());
      queue_.pop_front();
    }
    core::Status st;
    // Writes left over after close() are not tried; they are reported with the error that ended
    // lifetime_.
    if (lifetime_.done()) {
      st = std::unexpected(lifetime_.err());
    } else {
      // Time spent queued behind other writes counts. With a limit of 600 s, a write that waited
      // 590 s has 10 s left for retries. One already past its limit still gets a single attempt,
      // because the time is checked after the attempt.
      const core::SteadyTime give_up = w.made + opts_.give_up_after;
      core::Duration backoff = opts_.first_backoff;
      for (;;) {
        st = attempt(w);
        if (st) {
          // Only a success ends the outage. A write that is given up leaves held and holding_ set,
          // so the next failing write does not log the outage again.
          if (held) {
            core::logf("measurement database reachable again; the held writes resume");
            held = false;
            holding_ = false;
          }
          break;
        }
        const core::SteadyTime now = rt_.clock().now();
        if (!retryable(st.error()) || now >= give_up || lifetime_.done()) {
          break;
        }
        if (!held) {
          core::logf("measurement database unreachable, holding its writes: {}",
                     st.error().message());
          held = true;
          // Tells eventBatch(), on other threads, to stop trying the database directly.
          holding_ = true;
        }
        // The last wait is cut to end at the give-up time: with a backoff of 8 s and 3 s left it
        // waits 3 s, and one final attempt follows.
        const core::Duration wait = std::min<core::Duration>(backoff, give_up - now);
        if (!lifetime_.waitFor(wait)) {
          st = std::unexpected(lifetime_.err());
          break;
        }
        // Doubles up to the cap: from 1 s with a cap of 5 s, the waits are 1, 2, 4, 5, 5 s. Each
        // write starts again from first_backoff.
        backoff = std::min(backoff * 2, opts_.max_backoff);
      }
    }
    // Runs without mu_, and before completed_ moves on, so when flush() returns true the callbacks
    // of the writes it waited for have finished.
    w.done(st);
    {
      std::lock_guard lock(mu_);
      // Writes finish in sequence order, so this one number covers all those before it. It counts
      // writes that were given up as well as those that landed.
      completed_ = w.seq;
    }
    completed_cv_.notify_all();
  }
}

// Waits until the writes queued before the call are settled, or until ctx ends. True means
// settled, not stored: a write that was given up counts too. Writes queued during the wait are not
// waited for, so a steady stream of them cannot hold the caller.
bool DurableStore::flush(const core::Context& ctx) {
  // Subscribed before taking the lock: for a context that has already ended the callback
  // runs at once, on this thread.
  core::Subscription wake;
  // The wait below watches only completed_cv_, so the end of the context has to notify it. wake is
  // declared before lock and so destroyed after it, when this thread no longer holds the mu_ that
  // the callback needs.
  if (ctx.canEnd()) {
    wake = ctx.onDone([this] {
      std::lock_guard l(mu_);
      completed_cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  // The last number handed out. With next_seq_ at 8 and completed_ at 5 the target is 7, and
  // writes 6 and 7 are still awaited.
  const uint64_t target = next_seq_ - 1;
  completed_cv_.wait(lock, [&] { return completed_ >= target || ctx.done(); });
  // Tests the count again and not the context: if both came true together, the flush succeeded.
  return completed_ >= target;
}

// Includes the write the writer is working on, which has left queue_ but is not yet completed.
size_t DurableStore::pending() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(next_seq_ - 1 - completed_);
}

// ---- queued writes -------------------------------------------------------------------

void DurableStore::event(const core::Context&, const std::optional<std::string>& run_id,
                         const std::optional<std::string>& scenario_id, const std::string& kind,
                         const std::string& actor, const core::Json& payload) {
  // Stamped now, so an event held through an outage keeps the time it happened and not the time it
  // was stored.
  const core::Time ts = rt_.clock().wallNow();
  enqueue(
      [this, ts, run_id, scenario_id, kind, actor, payload](const core::Context& ctx) {
        return inner_.eventAt(ctx, ts, run_id, scenario_id, kind, actor, payload);
      },
      [](const core::Status& st) {
        if (!st) {
          printEventFailed(st.error());
        }
      });
}

// Tries the whole batch directly and queues only the events the database could not take. The one
// timestamp is used on both paths.
void DurableStore::eventBatch(const core::Context& ctx, std::span<const NewEvent> events) {
  const core::Time ts = rt_.clock().wallNow();
  auto queue = [&](const NewEvent& e) {
    enqueue(
        [this, ts, e](const core::Context& attempt_ctx) {
          return inner_.eventAt(attempt_ctx, ts, e.run_id, e.scenario_id, e.kind, e.actor,
                                e.payload);
        },
        [](const core::Status& st) {
          if (!st) {
            printEventFailed(st.error());
          }
        });
  };
  // A relaxed read is enough: the flag only picks a path and guards no other data. With a stale
  // value the batch is tried directly and falls back to the queue on a retryable error.
  if (holding_.load(std::memory_order_relaxed)) {
    // The database is away: these go behind the writes held for it, in order.
    for (const NewEvent& e : events) {
      queue(e);
    }
    return;
  }
  // Within the caller's deadline or, without one, a limit of our own (one timer per batch):
  // a database that does not answer sends the batch to the queue instead of holding the
  // caller. A statement sent before the limit may still land, so an event can then be
  // written twice; none is lost.
  core::Context direct = ctx.deadline() ? ctx : lifetime_.withTimeout(opts_.direct_timeout);
  std::vector<core::Status> results = inner_.tryEventBatch(direct, ts, events);
  // Only the context made here is cancelled; one with a deadline belongs to the caller.
  if (!ctx.deadline()) {
    direct.cancel();  // releases the deadline's timer
  }
  for (size_t i = 0; i < events.size(); ++i) {
    // An event with no result counts as not written. With three events and the results ok and
    // kUnavailable, the first is done and the second and third are queued. Errors that a retry
    // would not cure are printed instead.
    if (i >= results.size() || (!results[i] && retryable(results[i].error()))) {
      queue(events[i]);
    } else if (!results[i]) {
      printEventFailed(results[i].error());
    }
  }
}

// Returns a handle at once, before the row exists. It is not a row id: it is meant for
// setInjectionParams(), clearInjection() and markRevertFailed() of this store.
core::Result<int64_t> DurableStore::insertInjection(const core::Context&, const std::string& run_id,
                                                    const std::string& scenario_id,
                                                    const std::string& method,
                                                    const core::Json& params) {
  int64_t handle = 0;
  {
    std::lock_guard lock(mu_);
    handle = next_handle_++;
    // 0 stands for no row yet. It stays 0 if the insert is given up, and later writes on the
    // handle then do nothing.
    injection_ids_[handle] = 0;
  }
  enqueue(
      [this, handle, run_id, scenario_id, method,
       params](const core::Context& ctx) -> core::Status {
        ASSIGN_OR_RETURN(int64_t id,
                         inner_.insertInjection(ctx, run_id, scenario_id, method, params));
        // Taken only after the insert has returned, so callers are not blocked on mu_ while the
        // database works.
        std::lock_guard lock(mu_);
        injection_ids_[handle] = id;
        return {};
      },
      [](const core::Status& st) {
        if (!st) {
          core::logf("injection insert: {}", st.error().message());
        }
      });
  return handle;
}

// Takes mu_, so it must not be called with the lock held. Returns 0 both for an unknown handle and
// for one whose row was never inserted.
int64_t DurableStore::injectionId(int64_t handle) const {
  std::lock_guard lock(mu_);
  auto it = injection_ids_.find(handle);
  return it == injection_ids_.end() ? 0 : it->second;
}

// Success here means queued; a later failure is only logged. The row id is looked up when the
// write runs and not now: the queue's order puts the insert first, so by then its id is known or
// it was given up.
core::Status DurableStore::setInjectionParams(const core::Context&, int64_t handle,
                                              const core::Json& params) {
  enqueue(
      [this, handle, params](const core::Context& ctx) -> core::Status {
        const int64_t id = injectionId(handle);
        if (id == 0) {
          return {};  // its row was given up (and reported) or never queued here
        }
        return inner_.setInjectionParams(ctx, id, params);
      },
      [](const core::Status& st) {
        if (!st) {
          core::logf("injection params: {}", st.error().message());
        }
      });
  return {};
}

core::Status DurableStore::clearInjection(const core::Context&, int64_t handle) {
  enqueue(
      [this, handle](const core::Context& ctx) -> core::Status {
        const int64_t id = injectionId(handle);
        if (id == 0) {
          return {};  // its row was given up (and reported) or never queued here
        }
        RETURN_IF_ERROR(inner_.clearInjection(ctx, id));
        std::lock_guard lock(mu_);
        // Dropped only after the row is cleared, so a retry still finds the id. Later writes on
        // this handle look up 0 and do nothing.
        injection_ids_.erase(handle);
        return {};
      },
      [](const core::Status& st) {
        if (!st) {
          core::logf("injection clear: {}", st.error().message());
        }
      });
  return {};
}

// Keeps the handle's entry, unlike clearInjection(), so the injection can still be cleared later.
core::Status DurableStore::markRevertFailed(const core::Context&, int64_t handle,
                                            const std::string& error) {
  enqueue(
      [this, handle, error](const core::Context& ctx) -> core::Status {
        const int64_t id = injectionId(handle);
        if (id == 0) {
          return {};  // its row was given up (and reported) or never queued here
        }
        return inner_.markRevertFailed(ctx, id, error);
      },
      [](const core::Status& st) {
        if (!st) {
          core::logf("revert mark: {}", st.error().message());
        }
      });
  return {};
}

// Gives an existing row a handle, so that the queued injection writes work on it as on one
// inserted here. Nothing is written. Handles come from the same counter as insertInjection()'s, so
// the two cannot collide.
int64_t DurableStore::adoptInjection(int64_t row_id) {
  std::lock_guard lock(mu_);
  const int64_t handle = next_handle_++;
  injection_ids_[handle] = row_id;
  return handle;
}

core::Status DurableStore::insertVerdict(const core::Context&, const Verdict& v) {
  enqueue([this, v](const core::Context& ctx) { return inner_.insertVerdict(ctx, v); },
          [](const core::Status& st) {
            if (!st) {
              core::logf("verdict insert: {}", st.error().message());
            }
          });
  return {};
}

core::Status DurableStore::setRunSettings(const core::Context&, const std::string& id,
                                          const RunSettings& settings) {
  enqueue([this, id,
           settings](const core::Context& ctx) { return inner_.setRunSettings(ctx, id, settings); },
          [](const core::Status& st) {
            if (!st) {
              core::logf("run settings: {}", st.error().message());
            }
          });
  return {};
}

// Queued like the others, but blocks until the write is settled and returns its real outcome.
// Being queued, it runs after the run's earlier events and verdicts. The caller's context is not
// consulted, so the wait can last through the retries. It must not be called on the writer thread,
// which would then wait for itself.
core::Status DurableStore::finishRun(const core::Context&, const std::string& id,
                                     const std::string& status,
                                     std::optional<int64_t> drift_after) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. If the
  // store is closed, enqueue() sets the value before returning and get() does not block.
  auto outcome = std::make_shared<std::promise<core::Status>>();
  std::future<core::Status> result = outcome->get_future();
  enqueue([this, id, status, drift_after](
              const core::Context& ctx) { return inner_.finishRun(ctx, id, status, drift_after); },
          [outcome](const core::Status& st) { outcome->set_value(st); });
  return result.get();
}

// ---- reads ---------------------------------------------------------------------------

List<EventRow> DurableStore::events(const core::Context& ctx, const std::string& run_id,
                                    const std::string& scenario_id) {
  // Without the flush a caller could miss events it has just queued. If ctx ends first, the list
  // carries that error instead of incomplete rows. The reads below follow the same pattern.
  if (!flush(ctx)) {
    return failedList<EventRow>(ctx.err());
  }
  return inner_.events(ctx, run_id, scenario_id);
}

List<Verdict> DurableStore::verdicts(const core::Context& ctx, const std::string& run_id) {
  if (!flush(ctx)) {
    return failedList<Verdict>(ctx.err());
  }
  return inner_.verdicts(ctx, run_id);
}

List<RunRow> DurableStore::runs(const core::Context& ctx, const std::string& run_id) {
  if (!flush(ctx)) {
    return failedList<RunRow>(ctx.err());
  }
  return inner_.runs(ctx, run_id);
}

List<RunRow> DurableStore::campaignRuns(const core::Context& ctx, const std::string& campaign) {
  if (!flush(ctx)) {
    return failedList<RunRow>(ctx.err());
  }
  return inner_.campaignRuns(ctx, campaign);
}

List<Verdict> DurableStore::campaignVerdicts(const core::Context& ctx,
                                             const std::string& campaign) {
  if (!flush(ctx)) {
    return failedList<Verdict>(ctx.err());
  }
  return inner_.campaignVerdicts(ctx, campaign);
}

List<ScenarioOutcomes> DurableStore::runOutcomes(const core::Context& ctx,
                                                 const std::string& run_id) {
  if (!flush(ctx)) {
    return failedList<ScenarioOutcomes>(ctx.err());
  }
  return inner_.runOutcomes(ctx, run_id);
}

List<ScenarioOutcomes> DurableStore::campaignOutcomes(const core::Context& ctx,
                                                      const std::string& campaign) {
  if (!flush(ctx)) {
    return failedList<ScenarioOutcomes>(ctx.err());
  }
  return inner_.campaignOutcomes(ctx, campaign);
}

core::Result<int64_t> DurableStore::campaignRunCount(const core::Context& ctx,
                                                     const std::string& campaign) {
  if (!flush(ctx)) {
    return std::unexpected(ctx.err());
  }
  return inner_.campaignRunCount(ctx, campaign);
}

List<InjectionRow> DurableStore::injections(const core::Context& ctx, const std::string& run_id) {
  if (!flush(ctx)) {
    return failedList<InjectionRow>(ctx.err());
  }
  return inner_.injections(ctx, run_id);
}

// ---- straight through ----------------------------------------------------------------

core::Status DurableStore::ping(const core::Context& ctx) { return inner_.ping(ctx); }

core::Status DurableStore::setRunRecovery(const core::Context& ctx, const std::string& id,
                                          const core::Json& scenario_hashes, bool skip_revert) {
  return inner_.setRunRecovery(ctx, id, scenario_hashes, skip_revert);
}

core::Status DurableStore::markRunShadow(const core::Context& ctx, const std::string& id) {
  return inner_.markRunShadow(ctx, id);
}

// Does not flush: a run whose finishRun() is still queued can appear here as running.
List<OpenRunRow> DurableStore::runningRuns(const core::Context& ctx) {
  return inner_.runningRuns(ctx);
}

core::Status DurableStore::upsertScenarios(const core::Context& ctx,
                                           const scenario::ScenarioMap& scenarios) {
  return inner_.upsertScenarios(ctx, scenarios);
}

// Made directly, with no retry, so the caller learns at once whether the run was recorded.
core::Status DurableStore::createRun(const core::Context& ctx, const std::string& id,
                                     const std::string& campaign,
                                     std::optional<int64_t> drift_before,
                                     const std::string& git_sha, const std::string& notes,
                                     const std::string& model,
                                     std::optional<int64_t> auto_approve_after_s) {
  return inner_.createRun(ctx, id, campaign, drift_before, git_sha, notes, model,
                          auto_approve_after_s);
}

// Stores the caller's own timestamp and bypasses the queue, so it can land before events queued
// earlier.
core::Status DurableStore::eventAt(const core::Context& ctx, core::Time ts,
                                   const std::optional<std::string>& run_id,
                                   const std::optional<std::string>& scenario_id,
                                   const std::string& kind, const std::string& actor,
                                   const core::Json& payload) {
  return inner_.eventAt(ctx, ts, run_id, scenario_id, kind, actor, payload);
}

core::Status DurableStore::insertProposal(const core::Context& ctx, const std::string& token,
                                          const std::optional<std::string>& run_id,
                                          const std::optional<std::string>& scenario_id,
                                          const std::string& action_id, const core::Json& target,
                                          std::chrono::nanoseconds ttl) {
  return inner_.insertProposal(ctx, token, run_id, scenario_id, action_id, target, ttl);
}

core::Result<ProposalRow> DurableStore::getProposal(const core::Context& ctx,
                                                    const std::string& token) {
  return inner_.getProposal(ctx, token);
}

List<PendingProposal> DurableStore::pendingProposals(const core::Context& ctx, int limit) {
  // The diagnosis comes from the proposal's event, which may still be queued.
  if (!flush(ctx)) {
    return failedList<PendingProposal>(ctx.err());
  }
  return inner_.pendingProposals(ctx, limit);
}

core::Status DurableStore::approveProposal(const core::Context& ctx, const std::string& token,
                                           const std::string& by) {
  return inner_.approveProposal(ctx, token, by);
}

// The caller needs the answer to go on, so this and the other proposal changes are single direct
// calls under the caller's context, and their errors go back to the caller.
core::Result<bool> DurableStore::claimProposal(const core::Context& ctx, const std::string& token,
                                               const std::string& by) {
  return inner_.claimProposal(ctx, token, by);
}

core::Result<bool> DurableStore::tryApproveProposal(const core::Context& ctx,
                                                    const std::string& token,
                                                    const std::string& by) {
  return inner_.tryApproveProposal(ctx, token, by);
}

core::Result<bool> DurableStore::tryRejectProposal(const core::Context& ctx,
                                                   const std::string& token) {
  return inner_.tryRejectProposal(ctx, token);
}

core::Result<bool> DurableStore::claimApprovedProposal(const core::Context& ctx,
                                                       const std::string& token) {
  return inner_.claimApprovedProposal(ctx, token);
}

core::Status DurableStore::markProposalExecuted(const core::Context& ctx,
                                                const std::string& token) {
  return inner_.markProposalExecuted(ctx, token);
}

core::Status DurableStore::rejectProposal(const core::Context& ctx, const std::string& token) {
  return inner_.rejectProposal(ctx, token);
}

}  // namespace store

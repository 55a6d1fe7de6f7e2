/*
 * Keeps a run's claim on its database row and a local deadline until which that claim needs no
 * fresh check. Successful renewals and injection writes both push the deadline forward, so a check
 * before an act can often answer without the database. A reply that the fence no longer holds sets
 * a flag that is never cleared, and every path reads it before going to the database. The deadline
 * is shared with the background renewal loop under a mutex; the flag is atomic.
 */
#include "campaign/run_lease.h"

#include "core/log.h"
#include "store/durable_store.h"

#include <algorithm>
#include <chrono>

namespace campaign {
namespace {

constexpr core::Duration kRetryFirst = std::chrono::milliseconds(100);
constexpr core::Duration kRetryMax = std::chrono::seconds(5);
// Limit of one statement of the lease; the database's idle limit bounds it too.
constexpr core::Duration kAttempt = std::chrono::seconds(10);

}  // namespace

// Leases are dropped when no fence is given, so a non-null leases_ also guarantees that fence_ can
// be dereferenced.
RunLease::RunLease(const core::Clock& clock, store::Store& store, store::RunLeases* leases,
                   std::string run_id, std::optional<store::Fence> fence, core::Duration retry_for)
    : clock_(clock),
      store_(store),
      leases_(fence ? leases : nullptr),
      run_id_(std::move(run_id)),
      fence_(std::move(fence)),
      retry_for_(retry_for) {}

core::Result<int64_t> RunLease::writeInjection(const core::Context& ctx,
                                               const std::string& scenario_id,
                                               const std::string& method,
                                               const core::Json& params) {
  const core::SteadyTime give_up = clock_.now() + retry_for_;
  core::Duration backoff = kRetryFirst;
  bool logged = false;
  for (;;) {
    if (lost()) {
      return core::fail(core::ErrorKind::kConflict, "the run was taken over by another instance");
    }
    // Taken before the statement goes out, so a slow reply cannot stretch the window: with a 30 s
    // lease, a write sent at 100 s and answered at 108 s confirms the run until 115 s.
    const core::SteadyTime sent = clock_.now();
    core::Context attempt = ctx.withTimeout(kAttempt);
    core::Result<std::optional<int64_t>> row;
    if (leases_ != nullptr) {
      row = leases_->insertInjection(attempt, *fence_, run_id_, scenario_id, method, params);
    } else if (auto id = store_.insertInjection(attempt, run_id_, scenario_id, method, params)) {
      row = std::optional<int64_t>(*id);
    } else {
      row = std::unexpected(std::move(id).error());
    }
    attempt.cancel();
    // Comes before the result is looked at: once ctx has ended the caller gets its error and no
    // row id, even if the insert succeeded.
    if (ctx.done()) {
      return std::unexpected(ctx.err());
    }
    if (row) {
      if (!row->has_value()) {
        if (!lost_.exchange(true)) {
          core::logf(
              "run {}: taken over by another instance before its injection: this "
              "instance stops acting on it",
              run_id_);
        }
        // Back to the top of the loop, where the flag just set turns into the conflict error.
        continue;
      }
      if (leases_ != nullptr) {
        std::lock_guard lock(mu_);
        // The renewal loop may finish a later-sent renewal first; max keeps this older one from
        // moving the deadline back.
        confirmed_until_ = std::max(confirmed_until_, sent + leases_->ttl() / 2);
      }
      return **row;
    }
    // Tested only after a failed attempt, so at least one is made even when retry_for is zero.
    if (!store::retryable(row.error()) || clock_.now() >= give_up) {
      return std::unexpected(
          core::Error::wrap("the injection could not be recorded", std::move(row).error()));
    }
    if (!logged) {
      core::logf("run {}: the injection cannot be recorded yet, the fault waits: {}", run_id_,
                 row.error().message());
      logged = true;
    }
    if (!core::sleepCtx(ctx, std::min<core::Duration>(backoff, give_up - clock_.now()))) {
      return std::unexpected(ctx.err());
    }
    backoff = std::min(backoff * 2, kRetryMax);
  }
}

RunLease::Renewal RunLease::renew(const core::Context& ctx) {
  if (leases_ == nullptr) {
    return Renewal::kRenewed;
  }
  if (lost()) {
    return Renewal::kLost;
  }
  const core::SteadyTime sent = clock_.now();
  core::Context attempt = ctx.withTimeout(kAttempt);
  auto renewed = leases_->renew(attempt, run_id_, *fence_);
  attempt.cancel();
  // An error of any kind proves nothing about ownership, so neither the flag nor the deadline
  // changes.
  if (!renewed) {
    return Renewal::kUnreachable;
  }
  if (!*renewed) {
    if (!lost_.exchange(true)) {
      core::logf(
          "run {}: taken over by another instance (its epoch moved past {}): this "
          "instance stops acting on it",
          run_id_, fence_->epoch);
    }
    return Renewal::kLost;
  }
  std::lock_guard lock(mu_);
  confirmed_until_ = std::max(confirmed_until_, sent + leases_->ttl() / 2);
  return Renewal::kRenewed;
}

bool RunLease::confirm(const core::Context& ctx) {
  if (leases_ == nullptr) {
    return true;
  }
  if (lost()) {
    return false;
  }
  {
    // Released before the loop below, because renew() locks the same mutex.
    std::lock_guard lock(mu_);
    if (clock_.now() < confirmed_until_) {
      return true;
    }
  }
  core::Duration backoff = kRetryFirst;
  for (;;) {
    switch (renew(ctx)) {
      case Renewal::kRenewed:
        return true;
      case Renewal::kLost:
        return false;
      case Renewal::kUnreachable:
        break;
    }
    if (!core::sleepCtx(ctx, backoff)) {
      return false;
    }
    // Waits run 100, 200, 400, 800, 1600 and 3200 ms, then stay at 5 s.
    backoff = std::min(backoff * 2, kRetryMax);
  }
}

void RunLease::keepRenewing(const core::Context& watch, const core::Context& run_ctx,
                            core::Duration every) {
  if (leases_ == nullptr) {
    return;
  }
  while (core::sleepCtx(watch, every)) {
    // Also catches a loss first noticed by an injection write, since renew() then returns kLost
    // without a query; an unreachable database just waits for the next round.
    if (renew(watch) == Renewal::kLost) {
      run_ctx.cancel();
      return;
    }
  }
}

}  // namespace campaign

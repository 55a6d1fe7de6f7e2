// RunLease: an executing run's hold on its row in the measurement database, as its instance
// sees it. It writes the run's injections ahead of their faults, renews the lease, and tells
// the scenario runner before each act (revert, verdict) whether the run is still this
// instance's. Without leases (a manager that knows only its own runs) every check passes and
// the injection rows are still written ahead.
#pragma once

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "store/run_leases.h"
#include "store/store.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace campaign {

class RunLease {
 public:
  // store: where injection rows go when there are no leases; leases and fence may be absent
  // together. retry_for bounds the waits for a database that cannot be reached. Every
  // reference must outlive the lease.
  RunLease(const core::Clock& clock, store::Store& store, store::RunLeases* leases,
           std::string run_id, std::optional<store::Fence> fence, core::Duration retry_for);

  const std::string& runID() const { return run_id_; }
  std::optional<store::Fence> fence() const { return fence_; }

  // Writes the injection row (params: what a revert needs) before its fault, and renews the
  // lease with it. While the database cannot take it, tries again with backoff. Returns the
  // row's id; ctx.err() when ctx ended first; kConflict "the run was taken over by another
  // instance" when the run was lost; kUnavailable "the injection could not be recorded: ..."
  // once retry_for has passed.
  [[nodiscard]] core::Result<int64_t> writeInjection(const core::Context& ctx,
                                                     const std::string& scenario_id,
                                                     const std::string& method,
                                                     const core::Json& params);

  enum class Renewal : uint8_t { kRenewed, kLost, kUnreachable };
  // One renewal; a lost run stays lost.
  Renewal renew(const core::Context& ctx);

  // Before an act on the platform or a verdict: true when the run is still this instance's,
  // by a renewal made within the last half lease or one made now. While the database cannot
  // answer, tries again with backoff until ctx ends. False when the run was lost or ctx ended
  // before the hold could be confirmed.
  [[nodiscard]] bool confirm(const core::Context& ctx);

  // The run was taken over: this instance must not act on it any more.
  bool lost() const { return lost_.load(); }

  // Renews every `every` until watch ends; when the run is lost, cancels run_ctx.
  void keepRenewing(const core::Context& watch, const core::Context& run_ctx, core::Duration every);

 private:
  const core::Clock& clock_;
  store::Store& store_;
  store::RunLeases* const leases_;
  const std::string run_id_;
  const std::optional<store::Fence> fence_;
  const core::Duration retry_for_;
  std::atomic<bool> lost_{false};
  std::mutex mu_;
  // A renewal sent before this moment succeeded and still covers acts begun before then.
  core::SteadyTime confirmed_until_{};  // guarded by mu_
};

}  // namespace campaign

// The report routes: GET /runs/{id}/report and GET /campaigns/{campaign}/report, answering
// self-contained HTML pages.
#pragma once

#include "core/clock.h"
#include "core/context.h"
#include "core/runtime.h"
#include "http/router.h"
#include "metricsquery/range_query.h"
#include "report/run_report.h"
#include "store/store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace report {

// The turns of the report pages: a page loads and renders only while it holds one, and at
// most `limit` are held at a time, so that a burst of requests costs a few pages' memory. A
// request waits for its turn at most max_wait (less when its context ends first); with
// max_waiting requests already waiting it gets none at once, so that waiting requests do not
// hold the handler threads the other routes need.
class RenderSlots {
 public:
  static constexpr int kDefaultLimit = 3;
  static constexpr core::Duration kDefaultWait = std::chrono::seconds(20);
  static constexpr int kDefaultMaxWaiting = 16;

  explicit RenderSlots(int limit = kDefaultLimit, core::Duration max_wait = kDefaultWait,
                       int max_waiting = kDefaultMaxWaiting);

  // A held turn, given back when destroyed.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(RenderSlots* slots) : slots_(slots) {}
    Turn(Turn&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    RenderSlots* slots_ = nullptr;
  };

  // Waits for a turn; an empty Turn when max_wait passed or ctx ended first.
  Turn take(const core::Context& ctx);

  int held() const;
  int waiting() const;
  int limit() const { return limit_; }
  // Seconds a turned-away request is told to wait before asking again.
  int retryAfterSeconds() const;

 private:
  void giveBack();

  const int limit_;
  const core::Duration max_wait_;
  const int max_waiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;     // guarded by mu_
  int waiting_ = 0;  // guarded by mu_
};

// store, series, rt and slots must outlive the router; a run's page loads its series on
// rt's pool and reads the time of a live run from its clock. Both routes take their turn from
// slots; a request that gets none answers 503 with Retry-After. Both pages show the scenarios'
// expected layers beside the measured ones.
void registerReportRoutes(http::Router& router, store::Store& store,
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos,
                          const core::Runtime& rt, RenderSlots& slots,
                          ExpectedLayers expected = {});
// The same with turns of its own, RenderSlots' defaults.
void registerReportRoutes(http::Router& router, store::Store& store,
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos,
                          const core::Runtime& rt, ExpectedLayers expected = {});

}  // namespace report

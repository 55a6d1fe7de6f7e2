#include "report/report_handlers.h"

#include "core/clock.h"
#include "core/task_pool.h"
#include "report/campaign_report.h"
#include "report/loader.h"
#include "report/run_page.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace report {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
// The whole page, the series queries included, gets at most this long.
constexpr auto kPageLimit = std::chrono::seconds(60);
// How often the page of an active run reloads itself.
constexpr auto kLiveRefresh = std::chrono::seconds(10);

// A page that could not be loaded: 404 for a run that is not there, 503 while the
// measurement database cannot be reached, the error's own status otherwise.
void writeLoadError(http::Response& w, const core::Error& e) {
  if (e.is(core::ErrorKind::kUnavailable)) {
    http::writeError(w, core::unavailable("measurement database unavailable: " + e.message()));
    return;
  }
  http::writeError(w, e);
}

// 503 with Retry-After for a request that got no turn.
void writeBusy(http::Response& w, const RenderSlots& slots) {
  http::writeError(w, core::unavailable("too many report pages at once; try again shortly"));
  w.setHeader("Retry-After", std::to_string(slots.retryAfterSeconds()));
}

// A page is drawn whole while its turn is held, and sent after the turn is given back: a
// client that reads slowly, or not at all, holds its connection and its page's memory (at
// most one page per connection), never a turn that other requests wait for.
void renderWithinTurn(http::Response& w) {
  if (auto st = http::collectStream(w); !st) {
    w.headers.clear();
    http::writeError(
        w, core::Error::wrap(core::ErrorKind::kInternal, "render page", std::move(st).error()));
  }
}

}  // namespace

RenderSlots::RenderSlots(int limit, core::Duration max_wait, int max_waiting)
    : limit_(std::max(1, limit)), max_wait_(max_wait), max_waiting_(std::max(0, max_waiting)) {}

RenderSlots::Turn& RenderSlots::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (slots_ != nullptr) {
      slots_->giveBack();
    }
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

RenderSlots::Turn::~Turn() {
  if (slots_ != nullptr) {
    slots_->giveBack();
  }
}

RenderSlots::Turn RenderSlots::take(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (held_ < limit_) {
      held_++;
      return Turn(this);
    }
    if (waiting_ >= max_waiting_) {
      return {};
    }
    waiting_++;  // counted from here, so that no more than max_waiting_ get past this point
  }
  core::Context wait_ctx = ctx.withTimeout(max_wait_);
  // Registered before mu_ is taken: the callback takes it, and runs at once on this thread
  // when wait_ctx has already ended.
  core::Subscription wake = wait_ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_ < limit_ || wait_ctx.done(); });
  waiting_--;
  if (held_ < limit_) {
    held_++;
    return Turn(this);
  }
  return {};
}

void RenderSlots::giveBack() {
  std::lock_guard lock(mu_);
  held_--;
  cv_.notify_one();
}

int RenderSlots::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int RenderSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int RenderSlots::retryAfterSeconds() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(max_wait_).count();
  return static_cast<int>(std::clamp<int64_t>(s / 4, 1, 30));
}

namespace {

// handler run with a turn from slots, which is given back once the page is drawn, before it
// is sent; a request that gets no turn answers 503 with Retry-After.
http::Handler withTurn(const std::shared_ptr<RenderSlots>& slots_ptr, http::Handler handler) {
  return [slots_ptr, handler = std::move(handler)](http::Request& req, http::Response& w) {
    RenderSlots& slots = *slots_ptr;
    RenderSlots::Turn turn = slots.take(req.ctx);
    if (!turn) {
      writeBusy(w, slots);
      return;
    }
    handler(req, w);
    renderWithinTurn(w);
  };
}

// The routes, holding slots for as long as the router holds them.
void registerRoutes(http::Router& router, store::Store& store, metricsquery::RangeQuery& series,
                    std::vector<SloSeries> slos, const core::Runtime& rt,
                    const std::shared_ptr<RenderSlots>& slots_ptr, ExpectedLayers expected) {
  auto layers = std::make_shared<const ExpectedLayers>(std::move(expected));
  router.handle("GET", "/runs/{id}/report",
                withTurn(slots_ptr, [&store, &series, &rt, slos = std::move(slos), layers](
                                        const http::Request& req, http::Response& w) {
                  auto ctx = req.ctx.withTimeout(kPageLimit);
                  auto report = loadRunReport(ctx, store, series, slos, req.param("id"), rt.pool());
                  if (!report) {
                    writeLoadError(w, report.error());
                    return;
                  }
                  report->expected_layers = *layers;
                  w.setHeader("Content-Type", kHtml);
                  // A run still going: the page shows where it is and reloads itself.
                  if (report->run.status == "running") {
                    report->now = rt.clock().wallNow();
                    w.setHeader("Refresh", std::to_string(kLiveRefresh.count()));
                  }
                  // Drawn a piece at a time into the answer while the turn is held.
                  w.stream = [report = std::make_shared<RunReport>(std::move(*report))](
                                 const http::BodyWriter& write) {
                    return writeRunReport(*report, write);
                  };
                }));
  router.handle("GET", "/campaigns/{campaign}/report",
                withTurn(slots_ptr, [&store, layers](const http::Request& req, http::Response& w) {
                  auto ctx = req.ctx.withTimeout(kPageLimit);
                  std::string campaign = req.param("campaign");
                  auto runs = loadCampaign(ctx, store, campaign);
                  if (!runs) {
                    writeLoadError(w, runs.error());
                    return;
                  }
                  runs->expected_layers = *layers;
                  w.setHeader("Content-Type", kHtml);
                  w.body = renderCampaignReport(campaign, *runs);
                }));
}

}  // namespace

void registerReportRoutes(http::Router& router, store::Store& store,
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos,
                          const core::Runtime& rt, RenderSlots& slots, ExpectedLayers expected) {
  // Not owned: the caller keeps slots alive.
  registerRoutes(router, store, series, std::move(slos), rt,
                 std::shared_ptr<RenderSlots>(std::shared_ptr<void>(), &slots),
                 std::move(expected));
}

void registerReportRoutes(http::Router& router, store::Store& store,
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos,
                          const core::Runtime& rt, ExpectedLayers expected) {
  registerRoutes(router, store, series, std::move(slos), rt, std::make_shared<RenderSlots>(),
                 std::move(expected));
}

}  // namespace report

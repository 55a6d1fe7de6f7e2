// The campaign page loaded from the test PostgreSQL: a campaign of more runs than the page
// lists shows the newest and says how many it leaves out; and the report routes turn away,
// or hold, a request beyond the pages they render at once.
#include "core/context.h"
#include "core/json.h"
#include "fakes/fake_http_server.h"
#include "fakes/wait.h"
#include "http/router.h"
#include "report/campaign_report.h"
#include "report/loader.h"
#include "report/report_handlers.h"
#include "report/route_call.h"
#include "store/pg_store.h"
#include "support/store_fixture.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

class CampaignLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto fresh = testdb::freshStore(ctx());
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(fresh->db);
    store_ = std::move(fresh->store);
  }

  static core::Context ctx() { return testrt::shared().timeout(60s); }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::Store> store_;
};

struct Reply {
  int status = 0;
  std::string retry_after;
  std::string body;
};

Reply get(const http::Router& router, const std::string& path) {
  http::Response w = reporttest::serveGet(router, path);
  return {w.status, w.header("Retry-After"), w.body};
}

TEST_F(CampaignLoadTest, MoreRunsThanThePageListsShowsTheNewestAndSaysHowManyAreLeftOut) {
  constexpr int64_t kRuns = store::kCampaignRunLimit + 5;
  for (int64_t i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(store_->createRun(ctx(), fmt::format("run-{:04}", i), "big", std::nullopt, "", "",
                                  "model-a", std::nullopt));
  }
  ASSERT_TRUE(store_->createRun(ctx(), "run-other", "small", std::nullopt, "", "", "", {}));
  auto data = report::loadCampaign(ctx(), *store_, "big");
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->runs.size(), static_cast<size_t>(store::kCampaignRunLimit));
  EXPECT_EQ(data->left_out, 5);
  // The newest runs, oldest of them first.
  EXPECT_EQ(data->runs.front().run.run_id, "run-0005");
  EXPECT_EQ(data->runs.back().run.run_id, fmt::format("run-{:04}", kRuns - 1));
  std::string page = report::renderCampaignReport("big", *data);
  EXPECT_NE(page.find("This page shows the newest 1000 runs of the campaign; the 5 older runs "
                      "are left out."),
            std::string::npos);

  auto small = report::loadCampaign(ctx(), *store_, "small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->runs.size(), 1u);
  EXPECT_EQ(small->left_out, 0);
  EXPECT_EQ(report::renderCampaignReport("small", *small).find("left out"), std::string::npos);
}

TEST_F(CampaignLoadTest, ReportRoutesTurnAwayOrHoldARequestBeyondTheirLimit) {
  ASSERT_TRUE(store_->createRun(ctx(), "run-1", "camp", std::nullopt, "", "", "model-a", {}));
  fakes::FakeHttpServer prom;
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());

  // No wait: with the only turn held, both pages answer 503 at once and say when to retry.
  report::RenderSlots busy(1, 0s);
  http::Router router;
  report::registerReportRoutes(router, *store_, series, {}, testrt::shared().rt(), busy);
  auto held = busy.take(testrt::shared().background());
  ASSERT_TRUE(held);
  for (const char* path : {"/campaigns/camp/report", "/runs/run-1/report"}) {
    Reply r = get(router, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.retry_after, "1") << path;
    EXPECT_NE(r.body.find("too many report pages at once"), std::string::npos) << r.body;
  }
  held = {};
  EXPECT_EQ(get(router, "/campaigns/camp/report").status, 200);
  EXPECT_EQ(busy.held(), 0);

  // A request that may wait gets the page once the turn is given back.
  report::RenderSlots queue(1, 1h);
  http::Router waiting_router;
  report::registerReportRoutes(waiting_router, *store_, series, {}, testrt::shared().rt(), queue);
  held = queue.take(testrt::shared().background());
  std::atomic<int> status{0};
  std::thread request([&] { status = get(waiting_router, "/campaigns/camp/report").status; });
  ASSERT_TRUE(fakes::waitUntil([&] { return queue.waiting() == 1; }));
  EXPECT_EQ(status.load(), 0);
  held = {};
  request.join();
  EXPECT_EQ(status.load(), 200);
  EXPECT_EQ(queue.held(), 0);
}

// A client that does not read its page holds no turn: the page is drawn within the turn, and
// the answer the server still has to send is whole, with the turn already given back.
TEST_F(CampaignLoadTest, APageUnsentToASlowReaderHoldsNoTurn) {
  ASSERT_TRUE(store_->createRun(ctx(), "run-1", "camp", std::nullopt, "", "", "model-a", {}));
  fakes::FakeHttpServer prom;
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  report::RenderSlots slots(1, 0s);
  http::Router router;
  report::registerReportRoutes(router, *store_, series, {}, testrt::shared().rt(), slots);

  std::vector<http::Response> unsent;
  for (int i = 0; i < 3; ++i) {
    for (const char* path : {"/runs/run-1/report", "/campaigns/camp/report"}) {
      SCOPED_TRACE(path);
      http::Response w = reporttest::serveGet(router, path);
      EXPECT_EQ(w.status, 200) << w.body;
      EXPECT_FALSE(w.stream) << "the page would be drawn while it is sent";
      EXPECT_NE(w.body.find("</html>"), std::string::npos);
      EXPECT_EQ(slots.held(), 0);
      unsent.push_back(std::move(w));  // as answers a client does not take
    }
  }
}

}  // namespace

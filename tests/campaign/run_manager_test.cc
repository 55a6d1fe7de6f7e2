#include "campaign/run_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace campaign {
namespace {

// Sets the process's time zone (TZ) for the life of the object, then restores the old one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

// YYYYMMDD-hhmmss of a time in UTC, by the C library.
std::string utcStamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

TEST(NewID, UtcTimeAndRandomSuffix) {
  // Nine hours ahead of UTC all year: a local-time id would be off by nine hours, and on
  // another day in the evening (UTC).
  ZoneGuard tokyo("Asia/Tokyo");
  std::tm probe{};
  const std::time_t some_time = 1'800'000'000;
  localtime_r(&some_time, &probe);
  ASSERT_EQ(probe.tm_gmtoff, 9 * 3600) << "time zone not in effect";

  const std::regex shape("^run-[0-9]{8}-[0-9]{6}-[0-9a-f]{8}$");
  using std::chrono::seconds;
  struct Case {
    const char* name;
    core::Time t;
    const char* want;  // the id without its random suffix
  };
  const Case kCases[] = {
      {.name = "morning UTC",
       .t = core::Time(seconds(1'800'000'000) + std::chrono::milliseconds(999)),
       .want = "run-20270115-080000-"},
      {.name = "evening UTC, already the next day in Tokyo",
       .t = core::Time(seconds(1'800'000'000 - 12 * 3600)),
       .want = "run-20270114-200000-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = newID("run-", c.t);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(id.starts_with(c.want)) << id;
  }

  // The present time, against the C library's UTC reading of the clock around the call.
  using std::chrono::system_clock;
  const std::time_t before = system_clock::to_time_t(system_clock::now());
  const std::string id = newID("run-", core::nowUTC());
  const std::time_t after = system_clock::to_time_t(system_clock::now());
  ASSERT_TRUE(std::regex_match(id, shape)) << id;
  const std::string got = id.substr(4, 15);
  EXPECT_TRUE(got == utcStamp(before) || got == utcStamp(after))
      << got << " vs " << utcStamp(before) << ".." << utcStamp(after);

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    seen.insert(newID("run-", core::nowUTC()).substr(20));
  }
  EXPECT_GT(seen.size(), 195u);
}

TEST(ActiveRunJSON, BetweenScenariosAndDuringOne) {
  ActiveRun a;
  a.run_id = "run-1";
  a.campaign = "c";
  a.auto_approve_after = std::chrono::seconds(45);
  EXPECT_EQ(core::toJSON(toJSON(a)),
            R"({"RunID":"run-1","Campaign":"c","Model":"","AutoApproveAfter":45000000000,)"
            R"("Shadow":false,)"
            R"("ScenarioID":"","Scenario":null,"TInject":"0001-01-01T00:00:00Z",)"
            R"("ScenarioIDs":[],"Judge":null})");

  scenario::Scenario sc;
  sc.id = "net";
  a.scenario_id = "net";
  a.scenario = &sc;
  a.t_inject = core::Time(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250));
  core::Json j = toJSON(a);
  EXPECT_EQ(j["Scenario"], scenario::scenarioJSON(sc));
  EXPECT_EQ(j["TInject"], "2027-01-15T08:00:00.25Z");

  // The judge's latest check beside the observation's bounds.
  a.scenario_ids = {"net", "net"};
  SLOState last;
  last.error_ratio = 0.013;
  last.alerts_firing = {"ErrorsHigh"};
  a.judge = JudgeState{.t_inject = *a.t_inject,
                       .observe_until = *a.t_inject + std::chrono::seconds(900),
                       .recover_from = *a.t_inject + std::chrono::seconds(60),
                       .last = last};
  j = toJSON(a);
  EXPECT_EQ(j["ScenarioIDs"], core::Json({"net", "net"}));
  EXPECT_EQ(j["Judge"]["Last"], toJSON(last));
  EXPECT_EQ(j["Judge"]["ObserveUntil"], "2027-01-15T08:15:00.25Z");
  EXPECT_EQ(j["Judge"]["RecoverFrom"], "2027-01-15T08:01:00.25Z");
  EXPECT_EQ(j["Judge"]["TInject"], "2027-01-15T08:00:00.25Z");
}

}  // namespace
}  // namespace campaign

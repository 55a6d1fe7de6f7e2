#include "campaign/run_manager.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

namespace campaign {
namespace {

TEST(NewID, UtcTimeAndRandomSuffix) {
  const std::regex shape("^run-[0-9]{8}-[0-9]{6}-[0-9a-f]{8}$");
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string id = newID("run-");
  auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(std::regex_match(id, shape)) << id;
  // The time part is UTC: it reads back between the clock readings around the call.
  const std::string stamp =
      fmt::format("{:%Y%m%d-%H%M%S}", before) + "|" + fmt::format("{:%Y%m%d-%H%M%S}", after);
  const std::string got = id.substr(4, 15);
  EXPECT_TRUE(stamp.starts_with(got) || stamp.ends_with(got)) << got << " vs " << stamp;

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    seen.insert(newID("run-").substr(20));
  }
  EXPECT_GT(seen.size(), 195u);
}

TEST(ActiveRunJSON, BetweenScenariosAndDuringOne) {
  ActiveRun a;
  a.RunID = "run-1";
  a.Campaign = "c";
  a.AutoApproveAfter = std::chrono::seconds(45);
  EXPECT_EQ(core::toJSON(toJSON(a)),
            R"({"RunID":"run-1","Campaign":"c","Model":"","AutoApproveAfter":45000000000,)"
            R"("ScenarioID":"","Scenario":null,"TInject":"0001-01-01T00:00:00Z"})");

  scenario::Scenario sc;
  sc.ID = "net";
  a.ScenarioID = "net";
  a.Scenario = &sc;
  a.TInject = core::Time(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250));
  core::Json j = toJSON(a);
  EXPECT_EQ(j["Scenario"], scenario::scenarioJSON(sc));
  EXPECT_EQ(j["TInject"], "2027-01-15T08:00:00.25Z");
}

}  // namespace
}  // namespace campaign

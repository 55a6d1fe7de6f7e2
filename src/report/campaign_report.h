// The report page of a campaign: for every scenario and model the runs, how many recovered,
// did not recover or were cut short by an abort, the median and range of the times to
// detect, approve and recover and of the diagnosis score, and the layers that owned the
// outcome; the differences between models scenario by scenario; dot plots of every value
// naming its run; and every run with its own figures.
#pragma once

#include "report/page.h"
#include "store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace report {

struct CampaignRun {
  store::RunRow run;
  std::vector<store::Verdict> verdicts;
};

// What became of the proposals of the runs the page shows (store::Store::campaignOutcomes);
// a page drawn without them (loaded false) leaves their sections out.
struct CampaignOutcomes {
  bool loaded = false;
  std::vector<store::ScenarioOutcomes> rows;
  std::optional<std::string> error;  // why they could not be read
};

// What the campaign page is drawn from: the runs it shows (oldest first) and how many of the
// campaign's runs it leaves out (the oldest ones, beyond the store's limit).
struct CampaignRuns {
  std::vector<CampaignRun> runs;
  int64_t left_out = 0;
  ExpectedLayers expected_layers;  // the scenarios' expected layers, beside the measured ones
  CampaignOutcomes outcomes{};
};

// How a scenario of a run ended. A scenario cut short by an abort is neither recovered nor
// failed: its verdict carries the runner's abort mark, or it did not recover in a run that
// ended aborted (whether its window had run out is not known).
enum class Outcome : uint8_t { kRecovered, kNotRecovered, kAborted };
Outcome outcomeOf(const store::RunRow& run, const store::Verdict& v);

// The whole page, from the data alone (report/loader.h reads it); a campaign with runs left
// out says how many at the top.
std::string renderCampaignReport(const std::string& campaign, const std::vector<CampaignRun>& runs,
                                 int64_t left_out, const ExpectedLayers& expected = {},
                                 const CampaignOutcomes& outcomes = {});
std::string renderCampaignReport(const std::string& campaign, const CampaignRuns& data);
std::string renderCampaignReport(const std::string& campaign, const std::vector<CampaignRun>& runs);

}  // namespace report

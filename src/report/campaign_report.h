// The report page of a campaign: every run side by side and the runs grouped by AI model,
// with recovery rates, the times to detect, approve and recover (median and spread as dot
// plots), diagnosis scores and the layers that owned the recoveries.
#pragma once

#include "store/store.h"

#include <string>
#include <vector>

namespace report {

struct CampaignRun {
  store::RunRow run;
  std::vector<store::Verdict> verdicts;
};

// The whole page, from the data alone (report/loader.h reads it).
std::string renderCampaignReport(const std::string& campaign, const std::vector<CampaignRun>& runs);

}  // namespace report

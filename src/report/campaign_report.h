// The report page of a campaign: every run side by side and the runs grouped by AI model,
// with recovery rates, the times to detect, approve and recover (median and spread as dot
// plots), diagnosis scores and the layers that owned the recoveries.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "store/store.h"

#include <string>
#include <vector>

namespace report {

struct CampaignRun {
  store::RunRow run;
  std::vector<store::Verdict> verdicts;
};

// The campaign's runs with their verdicts, oldest first; an unknown campaign has none.
// Errors: the store's error when the runs or a run's verdicts cannot be read.
[[nodiscard]] core::Result<std::vector<CampaignRun>> loadCampaign(const core::Context& ctx,
                                                                  store::Store& store,
                                                                  const std::string& campaign);

std::string renderCampaignReport(const std::string& campaign, const std::vector<CampaignRun>& runs);

}  // namespace report

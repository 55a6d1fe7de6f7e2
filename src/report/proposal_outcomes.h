// "What happened to every proposal": the proposals of a run or of groups of runs by their
// decision and execution, the time to approval by kind of approver, and the path from alerts
// to outcome, summed from the store's per-scenario counts (store::ScenarioOutcomes).
#pragma once

#include "store/store.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// The stages of the path from alerts to outcome, in order.
enum Stage : uint8_t {
  kStageAlerts,
  kStageDiagnosed,
  kStageCorrect,
  kStageProposed,
  kStageApproved,
  kStageExecuted,
  kStageRecovered,
  kStageCount
};

// The outcomes of one group of scenarios (a run, a model's runs) summed: every count of
// store::ScenarioOutcomes added up, the approval times joined, and how many scenarios
// reached each stage of the path.
struct OutcomeGroup {
  std::string label;
  store::ScenarioOutcomes sum;
  size_t scenarios = 0;     // rows that name a scenario
  size_t with_verdict = 0;  // of them, with a verdict
  std::array<int64_t, kStageCount> counts{};
  std::array<size_t, kStageCount> reached{};  // scenarios with at least one at the stage

  void add(const store::ScenarioOutcomes& o);
};

// The figures of a stage in a group, as the path counts them.
int64_t stageCount(const store::ScenarioOutcomes& o, Stage stage);

// Appends the section: its heading, what it counts, the outcome table, the time to approval
// and the path, one row per group. error: why the counts could not be read (shown instead).
void appendProposalOutcomes(std::string& out, const std::vector<OutcomeGroup>& groups,
                            const std::optional<std::string>& error, std::string_view group_head);

}  // namespace report

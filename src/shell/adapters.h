// The adapters the application wires between its subsystems: each lends one subsystem to
// another through the narrow seam the other owns, so neither includes the other.
#pragma once

#include "alerts/alert_router.h"
#include "campaign/active_run.h"
#include "campaign/run_manager.h"
#include "core/context.h"
#include "core/json.h"
#include "remediation/action_executor.h"

#include <optional>
#include <string>
#include <utility>

namespace shell {

// The catalogue actions of the alert runbook, carried out by the remediation executor.
class RunbookActions final : public alerts::RunbookRunner {
 public:
  explicit RunbookActions(remediation::ActionExecutor& executor) : executor_(executor) {}
  alerts::RunbookOutcome executeAction(const core::Context& ctx, const std::string& action_id,
                                       const core::Json& target) override {
    auto got = executor_.executeAction(ctx, action_id, target);
    return {std::move(got.result), got.status ? std::string() : got.status.error().message()};
  }

 private:
  remediation::ActionExecutor& executor_;
};

// The run manager as the alert router's source of the active run.
class RunManagerRuns final : public alerts::ActiveRunSource {
 public:
  explicit RunManagerRuns(const campaign::RunManager& runs) : runs_(runs) {}
  std::optional<campaign::ActiveRun> current() const override { return runs_.current(); }

 private:
  const campaign::RunManager& runs_;
};

}  // namespace shell

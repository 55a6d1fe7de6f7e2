// executeAction: carries out one harness-executed catalogue action through the effectors.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "effectors/cluster_ops.h"
#include "effectors/compute_ops.h"
#include "effectors/step_settings.h"

#include <string>

namespace remediation {

// What an action gave: its result object (null when it has none) and how it ended. A failed
// action keeps the result object it had, so that the error is recorded beside it.
struct ActionOutcome {
  core::Json result;
  core::Status status;
};

// The dispatcher from action ids to effector operations. The references must outlive it;
// thread-safe as far as the backends are.
class ActionExecutor {
 public:
  // settings carries the password file, CA and port of the replica database statement.
  ActionExecutor(const core::Runtime& rt, effectors::ClusterOps& cluster,
                 effectors::ComputeOps& compute, effectors::StepSettings settings)
      : rt_(rt), cluster_(cluster), compute_(compute), settings_(std::move(settings)) {}

  // Runs the action under ctx. A count refused by checkCount fails the action before any
  // call (kInvalidArgument, no result). Targets are read with str/num; a missing "namespace" is
  // "demo", a missing "host" is "db-replica". An id without an operation fails with
  // "action <id> is not executable by the harness" and no result.
  ActionOutcome executeAction(const core::Context& ctx, const std::string& action_id,
                              const core::Json& target);

 private:
  const core::Runtime& rt_;
  effectors::ClusterOps& cluster_;
  effectors::ComputeOps& compute_;
  const effectors::StepSettings settings_;
};

}  // namespace remediation

// ComputeOps: the Compute Engine operations that scenario steps use, and the resolution of
// instance references to machines.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace effectors {

// One virtual machine, as an instance reference resolves.
struct Instance {
  std::string name;
  std::string zone;
  std::string ip;  // internal IP address
  std::string status;
};

// How an operation ended: its result object, present once the API accepted the request that
// starts the operation (null before), and its error. A failed wait keeps the result object,
// since the operation may go on and take effect. sent is true once the request that starts
// the operation has left the service (also when it then failed or was cut): false means the
// call failed on its own checks, settings, credentials or the resolution of the instance,
// and started nothing.
struct GcpOpResult {
  core::Json result;
  core::Status status;
  bool sent = false;
};

class ComputeOps {
 public:
  virtual ~ComputeOps() = default;
  // Runs one operation (op names it; instance, mig and size as the operation needs) and
  // waits for it.
  [[nodiscard]] virtual GcpOpResult gcpOp(const core::Context& ctx, const std::string& op,
                                          const std::string& instance, const std::string& mig,
                                          int64_t size) = 0;
  // Turns an instance reference ("legacy:busy", "legacy:<n>", or a machine name) into one
  // instance.
  [[nodiscard]] virtual core::Result<Instance> resolveInstance(const core::Context& ctx,
                                                               const std::string& ref) = 0;
  // Every instance of the project whose name begins with prefix, in ascending name order,
  // each written as "name(STATUS)".
  [[nodiscard]] virtual core::Result<std::vector<std::string>> listInstances(
      const core::Context& ctx, const std::string& prefix) = 0;
};

}  // namespace effectors

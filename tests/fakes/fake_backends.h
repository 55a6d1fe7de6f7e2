// In-memory fakes of the SSH, Kubernetes and Compute Engine backends: they record every call
// and answer what the test sets.
#pragma once

#include "effectors/cluster_ops.h"
#include "effectors/command_runner.h"
#include "effectors/compute_ops.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace effectors {

// Waits for the end of ctx (an hour at most, so that a test that forgets it still ends).
inline void holdUntilDone(const core::Context& ctx) {
  (void)core::sleepCtx(ctx, std::chrono::hours(1));
}

class FakeCommandRunner : public CommandRunner {
 public:
  CommandOutput sshRun(const core::Context& ctx, const std::string& host,
                       const std::string& command) override {
    std::unique_lock lock(mu);
    calls.push_back(host + " " + command);
    if (hold.contains(command)) {
      lock.unlock();
      holdUntilDone(ctx);
      return {"", std::unexpected(ctx.err()), true};
    }
    return {output, fail ? core::Status(core::fail(*fail)) : core::Status(), true};
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::string output;
  std::optional<std::string> fail;  // the command ran and failed
  // Commands whose call, once recorded, lasts until its context ends and then fails with
  // the context's error: a call cut after it reached the machine.
  std::set<std::string> hold;
};

class FakeClusterOps : public ClusterOps {
 public:
  ChaosApplied applyChaos(const core::Context& ctx, const std::string& manifest,
                          const std::string& name) override {
    std::optional<std::shared_future<void>> hold;
    bool until_done = false;
    {
      std::lock_guard lock(mu);
      applied.push_back(name);
      manifests.push_back(manifest);
      hold = hold_apply;
      until_done = hold_apply_until_done;
    }
    if (hold) {
      hold->wait();
    }
    core::Json ref{{"kind", "NetworkChaos"},
                   {"version", "v1alpha1"},
                   {"namespace", "chaos-mesh"},
                   {"name", name}};
    if (until_done) {
      holdUntilDone(ctx);
      return {std::move(ref), std::unexpected(ctx.err())};
    }
    std::lock_guard lock(mu);
    if (fail) {
      return {fail_before_sending ? core::Json(nullptr) : std::move(ref), core::fail(*fail)};
    }
    return {std::move(ref), {}};
  }
  core::Status deleteChaos(const core::Context&, const core::Json& ref) override {
    std::optional<std::shared_future<void>> hold;
    {
      std::lock_guard lock(mu);
      deleted.push_back(ref);
      hold = hold_delete;
    }
    if (hold) {
      hold->wait();
    }
    std::lock_guard lock(mu);
    if (fail) {
      return core::fail(*fail);
    }
    return {};
  }
  ClusterChange scaleDeployment(const core::Context&, const std::string& ns,
                                const std::string& name, int32_t replicas) override {
    std::lock_guard lock(mu);
    scaled.push_back(ns + "/" + name + "=" + std::to_string(replicas));
    if (fail) {
      return {core::fail(*fail), !fail_before_sending};
    }
    return {{}, true};
  }
  core::Result<int64_t> podCount(const core::Context&, const std::string& ns) override {
    std::lock_guard lock(mu);
    calls.push_back("pods " + ns);
    if (fail) {
      return core::fail(*fail);
    }
    return pods;
  }
  core::Status rolloutRestart(const core::Context&, const std::string& ns,
                              const std::string& name) override {
    return record("restart " + ns + "/" + name);
  }
  core::Status rolloutUndo(const core::Context&, const std::string& ns,
                           const std::string& name) override {
    return record("undo " + ns + "/" + name);
  }
  core::Status cordon(const core::Context&, const std::string& node, bool unschedulable) override {
    return record(std::string(unschedulable ? "cordon " : "uncordon ") + node);
  }
  DrainResult drain(const core::Context&, const std::string& node) override {
    auto st = record("drain " + node);
    return {st ? evicted : 0, st};
  }

  core::Status record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    if (fail) {
      return core::fail(*fail);
    }
    return {};
  }

  std::mutex mu;
  std::vector<std::string> applied;
  std::vector<std::string> manifests;
  std::vector<core::Json> deleted;
  std::vector<std::string> scaled;
  std::vector<std::string> calls;  // the other operations, in order
  int64_t pods = 3;
  int64_t evicted = 2;
  std::optional<std::string> fail;
  bool fail_before_sending = false;  // fail is raised before the request leaves
  // applyChaos, once recorded, lasts until its context ends and fails with the context's
  // error: a create cut after its request left.
  bool hold_apply_until_done = false;
  // When set, applyChaos waits for it after recording the call: a run held at its inject step
  // until the test lets it go on.
  std::optional<std::shared_future<void>> hold_apply;
  // The same for deleteChaos: a run held at its revert step.
  std::optional<std::shared_future<void>> hold_delete;
};

class FakeComputeOps : public ComputeOps {
 public:
  GcpOpResult gcpOp(const core::Context& ctx, const std::string& op, const std::string& instance,
                    const std::string& mig, int64_t size) override {
    std::unique_lock lock(mu);
    ops.push_back(op + " " + instance + " " + mig + " " + std::to_string(size));
    if (hold.contains(op)) {
      lock.unlock();
      holdUntilDone(ctx);
      // Accepted by the API; the wait for its operation was cut.
      return {core::Json{{"zone", "asia-northeast1-b"}, {"instance", instance}, {"op", op}},
              core::Status(std::unexpected(ctx.err())), true};
    }
    if (fail) {
      return {nullptr, core::fail(*fail), !fail_before_sending};
    }
    core::Json result{{"zone", "asia-northeast1-b"}, {"instance", instance}, {"op", op}};
    if (wait_fail) {
      return {std::move(result), core::fail(*wait_fail), true};
    }
    return {std::move(result), {}, true};
  }
  core::Result<Instance> resolveInstance(const core::Context&, const std::string& ref) override {
    std::lock_guard lock(mu);
    resolved.push_back(ref);
    if (ref == instance_ref) {
      return Instance{ref, "asia-northeast1-b", instance_ip, "RUNNING"};
    }
    return core::fail(core::ErrorKind::kNotFound, "instance " + ref + " not found");
  }
  core::Result<std::vector<std::string>> listInstances(const core::Context&,
                                                       const std::string& prefix) override {
    std::lock_guard lock(mu);
    listed.push_back(prefix);
    if (fail) {
      return core::fail(*fail);
    }
    return instances;
  }

  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<std::string> resolved;
  std::vector<std::string> listed;
  std::vector<std::string> instances{"legacy-a(RUNNING)"};
  // Ops whose call lasts until its context ends (see FakeCommandRunner::hold).
  std::set<std::string> hold;
  std::string instance_ref = "pg-replica";
  std::string instance_ip = "127.0.0.2";
  std::optional<std::string> fail;       // the operation is refused: no result
  bool fail_before_sending = false;      // fail is raised before the request leaves
  std::optional<std::string> wait_fail;  // the operation starts, its wait fails
};

}  // namespace effectors

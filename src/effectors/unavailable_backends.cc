/*
 * Implements the SSH, cluster and compute interfaces without contacting anything: each method
 * ignores its arguments and at once returns a kUnavailable error. The classes add no state, so
 * calls may come in any order. A step that fails here carries the text under "error" in its
 * StepRunner result and skips its wait, while a "none" step calls no backend and runs as usual.
 */
#include "effectors/unavailable_backends.h"

namespace effectors {
namespace {

// psqlExec also uses kUnavailable, for an instance without an internal IP, so only the text tells
// a missing backend from that case.
constexpr const char* kNoSsh = "ssh backend not configured";
constexpr const char* kNoCluster = "kubernetes backend not configured";
constexpr const char* kNoCompute = "compute engine backend not configured";

}  // namespace

CommandOutput UnavailableCommandRunner::sshRun(const core::Context&, const std::string&,
                                               const std::string&) {
  // sent keeps its default of false, from which StepRunner derives nothing_sent = true: the
  // command cannot have run.
  return {"", core::fail(core::ErrorKind::kUnavailable, kNoSsh)};
}

core::Result<core::Json> UnavailableClusterOps::applyChaos(const core::Context&, const std::string&,
                                                           const std::string&) {
  return core::fail(core::ErrorKind::kUnavailable, kNoCluster);
}

// A null reference fails here too. StepRunner counts each chaos_delete as sent, so the step's
// nothing_sent stays false.
core::Status UnavailableClusterOps::deleteChaos(const core::Context&, const core::Json&) {
  return core::fail(core::ErrorKind::kUnavailable, kNoCluster);
}

core::Status UnavailableClusterOps::scaleDeployment(const core::Context&, const std::string&,
                                                    const std::string&, int32_t) {
  return core::fail(core::ErrorKind::kUnavailable, kNoCluster);
}

core::Result<int64_t> UnavailableClusterOps::podCount(const core::Context&, const std::string&) {
  // An error rather than 0, which would read as an empty namespace.
  return core::fail(core::ErrorKind::kUnavailable, kNoCluster);
}

core::Status UnavailableClusterOps::rolloutRestart(const core::Context&, const std::string&,
                                                   const std::string&) {
  return core::fail(core::ErrorKind::kUnavailable, kNoCluster);
}

core::Status UnavailableClusterOps::rolloutUndo(const core::Context&, const std::string&,
                                                const std::string&) {
  return core::fail(core::ErrorKind::kUnavailable, kNoCluster);
}

core::Status UnavailableClusterOps::cordon(const core::Context&, const std::string&, bool) {
  return core::fail(core::ErrorKind::kUnavailable, kNoCluster);
}

DrainResult UnavailableClusterOps::drain(const core::Context&, const std::string&) {
  // The count is 0 because no eviction was tried; the status has to be read with it.
  return {0, core::fail(core::ErrorKind::kUnavailable, kNoCluster)};
}

core::Result<core::Json> UnavailableComputeOps::gcpOp(const core::Context&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      int64_t) {
  return core::fail(core::ErrorKind::kUnavailable, kNoCompute);
}

core::Result<Instance> UnavailableComputeOps::resolveInstance(const core::Context&,
                                                              const std::string&) {
  // psqlExec gets here only for a host that is not an IP literal, so SQL steps on literal
  // addresses do not need this backend.
  return core::fail(core::ErrorKind::kUnavailable, kNoCompute);
}

core::Result<std::vector<std::string>> UnavailableComputeOps::listInstances(const core::Context&,
                                                                            const std::string&) {
  return core::fail(core::ErrorKind::kUnavailable, kNoCompute);
}

}  // namespace effectors

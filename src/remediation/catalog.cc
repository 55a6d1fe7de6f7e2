/*
 * Holds the action table as compile-time data and answers lookups by id, so callers see the same
 * rows and nothing needs setting up first. Remediation refuses to propose or execute an id that
 * has no row, and uses the row to choose between running an action and only recording it.
 */
#include "remediation/catalog.h"

#include <array>
#include <string>

namespace remediation {
namespace {

// The layer does not decide exec: net.route_change is layer 2 like k8s.scale, yet is only
// recorded. The array size must follow the rows: one row too many does not compile, while a size
// too large leaves blank rows that an empty id would match.
constexpr std::array<CatalogEntry, 19> kCatalog{{
    {"k8s.container_restart", "small", true, "1", false,
     "kubelet restarts the container on liveness failure"},
    {"k8s.pod_recreate", "small", true, "1", false, "ReplicaSet recreates the pod"},
    {"gitops.self_heal", "small", true, "1", false,
     "Argo CD self-heal puts the cluster back to the state recorded in Git"},
    {"mig.autoheal_recreate", "small", true, "1", false, "MIG autohealing recreates the instance"},
    {"vm.service_restart", "small", true, "1", false,
     "compose restart:always / systemd Restart=on-failure"},
    {"k8s.rollout_restart", "small", true, "1/2", true,
     "kubectl rollout restart deployment/<name>"},
    {"k8s.rollout_undo", "large", true, "2", true, "kubectl rollout undo deployment/<name>"},
    {"k8s.scale", "small", true, "2", true, "change replicas"},
    {"k8s.node_drain", "large", true, "2", true, "cordon + drain a worker (undo: uncordon)"},
    {"k8s.node_uncordon", "small", true, "2", true, "uncordon a worker (revert of k8s.node_drain)"},
    {"gce.instance_reset", "large", true, "2", true, "gcloud compute instances reset <pet vm>"},
    {"mig.recreate_instance", "small", true, "2", true, "recreate one legacy MIG instance"},
    {"mig.resize", "small", true, "2", true, "MIG target_size (restore 2 before the session ends)"},
    {"db.replay_resume", "small", true, "2", true, "SELECT pg_wal_replay_resume() on db-replica"},
    {"net.route_change", "large", true, "2", false, "route/firewall change through Terraform"},
    {"db.promote", "large", false, "3", false, "pg_promote() + DSN switch (human)"},
    {"db.data_fix", "large", false, "3", false, "data fix SQL / restore from backup (human)"},
    {"tf.instance_lifecycle", "large", false, "3", false,
     "instance create/delete/spec change through Terraform (human)"},
    {"escalate", "-", true, "3", false, "no catalogue action fits; hand over to a human"},
}};

}  // namespace

std::span<const CatalogEntry> catalog() { return kCatalog; }

// A linear scan; the returned pointer is into the static table, so it stays valid and is not the
// caller's to free. Null is how callers learn that an id is unknown.
const CatalogEntry* catalogEntry(std::string_view id) {
  for (const CatalogEntry& e : kCatalog) {
    if (e.action_id == id) {
      return &e;
    }
  }
  return nullptr;
}

// The exec field goes out as harness_executes, the one key that differs from its field's name.
core::Json toJSON(const CatalogEntry& e) {
  core::Json j = core::Json::object();
  j["action_id"] = std::string(e.action_id);
  j["slo_impact"] = std::string(e.slo_impact);
  j["reversible"] = e.reversible;
  j["layer"] = std::string(e.layer);
  j["harness_executes"] = e.exec;
  j["description"] = std::string(e.description);
  return j;
}

}  // namespace remediation

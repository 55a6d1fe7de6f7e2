/*
 * Carries out changes to a cluster through the Kubernetes API: chaos objects, deployment scale and
 * rollouts, node cordons and drains, and a pod count. Operations get a K8sClient from client(),
 * which reads the credential files anew, and pass on the typed errors of K8sClient::call. Lists go
 * through listAll, and JSON lookups through at and str, which turn missing members into null or ""
 * instead of failing. applyChaos and scaleDeployment also tell whether the change may have reached
 * the server, which matters after a failed call whose effect is unknown.
 */
#include "clients/k8s_cluster_ops.h"

#include "core/text.h"
#include "core/time.h"
#include "effectors/chaos_manifest.h"
#include "scenario/yaml_fields.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <limits>
#include <set>

namespace clients {
namespace {

// The same annotation that kubectl's own rollout restart sets.
constexpr char kRestartedAt[] = "kubectl.kubernetes.io/restartedAt";
// The deployment controller numbers revisions with this annotation, on the deployment and on its
// replica sets; rolloutUndo compares the two.
constexpr char kRevision[] = "deployment.kubernetes.io/revision";
constexpr char kTemplateHash[] = "pod-template-hash";
// The kubelet puts this on mirror pods, the API's copies of the static pods it runs itself.
constexpr char kMirrorPod[] = "kubernetes.io/config.mirror";

const GroupVersionResource kDeployments{"apps", "v1", "deployments"};
const GroupVersionResource kReplicaSets{"apps", "v1", "replicasets"};
const GroupVersionResource kPods{"", "v1", "pods"};
const GroupVersionResource kNodes{"", "v1", "nodes"};

// The resource name is the kind in lower case with no plural ending added, so NetworkChaos is
// addressed as networkchaos. A kind or version unfit for a path is caught later by requestPath.
GroupVersionResource chaosGVR(const std::string& kind, const std::string& version) {
  return {kChaosGroup, version, core::toLower(kind)};
}

// Accepting non-objects lets this take the null that at returns: str(at(pod, {"status"}), "phase")
// is "" for a pod without a status. Callers cannot tell a missing member from an empty one.
std::string str(const core::Json& o, const char* key) {
  if (!o.is_object()) {
    return {};
  }
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// o[a][b]..., or null when any step is missing or not an object.
const core::Json& at(const core::Json& o, std::initializer_list<const char*> keys) {
  // The result refers either into o or to this shared null, without a copy, so it is valid just as
  // long as o lives; do not keep it when o is a temporary.
  static const core::Json kNull;
  const core::Json* cur = &o;
  for (const char* k : keys) {
    if (!cur->is_object()) {
      return kNull;
    }
    auto it = cur->find(k);
    if (it == cur->end()) {
      return kNull;
    }
    cur = &*it;
  }
  return *cur;
}

// Every item of a list, following continue tokens when the server pages. A list without
// "items" is empty; "items" of another type is a decoding error. A token the server already
// gave would start the walk over again without end, so it fails the list.
core::Result<std::vector<core::Json>> listAll(const core::Context& ctx, K8sClient& client,
                                              K8sRequest req) {
  std::vector<core::Json> items;
  std::set<std::string> seen;
  // The query is rebuilt from this base for each further page. Appending to req.query instead
  // would send the older continue tokens along with the newest.
  const auto base_query = req.query;
  for (;;) {
    // An error on a later page drops the items gathered so far, so a caller never takes part of a
    // list for the whole.
    ASSIGN_OR_RETURN(core::Json page, client.call(ctx, req));
    const core::Json& list = at(page, {"items"});
    if (list.is_array()) {
      for (const auto& item : list) {
        items.push_back(item);
      }
    } else if (!list.is_null()) {
      return core::fail(core::ErrorKind::kInternal,
                        fmt::format("decode {}: items is a JSON {}, not an array",
                                    req.gvr.groupResource(), list.type_name()));
    }
    std::string next = str(at(page, {"metadata"}), "continue");
    if (next.empty()) {
      return items;
    }
    // insert reports whether the token is new: with tokens A, B, A the third page fails the list.
    if (!seen.insert(next).second) {
      return core::fail(core::ErrorKind::kInternal,
                        fmt::format("list {}: the server repeated the continue token {}",
                                    req.gvr.groupResource(), core::quote(next)));
    }
    req.query = base_query;
    req.query.emplace_back("continue", next);
  }
}

// Go's strconv-free reading of a revision text: blanks, optional sign, digits.
int64_t leadingInteger(std::string_view s) {
  // Reading stops at the first character that is no digit, and a text without digits gives 0: "
  // 12x" reads as 12, "-3" as -3, "abc" as 0.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f')) {
    ++i;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    int d = s[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. At v = 922337203685477580 a
    // digit 7 still fits and gives the largest int64_t, while for 8 the limit drops to ...579 and
    // the value saturates. Since v never exceeds the maximum, negating it below cannot overflow.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
      v = std::numeric_limits<int64_t>::max();  // saturate rather than wrap
      break;
    }
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// The escaping of a field-selector value: '\', ',' and '=' get a backslash.
std::string fieldSelectorValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    // In a field selector ',' separates terms and '=' separates field from value, so a,b=c sent
    // raw would read as two conditions; it goes out as a\,b\=c.
    if (c == '\\' || c == ',' || c == '=') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// Evicting these pods would not clear a node: the daemon set controller puts its pod back even on
// a cordoned node, and a mirror pod just reflects one the kubelet runs. The annotation counts by
// its presence, whatever its value, and one DaemonSet owner among several is enough.
bool isDaemonOrMirror(const core::Json& pod) {
  const core::Json& annotations = at(pod, {"metadata", "annotations"});
  if (annotations.is_object() && annotations.contains(kMirrorPod)) {
    return true;
  }
  const core::Json& owners = at(pod, {"metadata", "ownerReferences"});
  if (owners.is_array()) {
    for (const auto& o : owners) {
      if (str(o, "kind") == "DaemonSet") {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Gives the index of the highest revision other than current, or -1 when none qualifies. current
// is compared as text but the rest as numbers, so "10" beats "9". For current "5" and
// ["3","5","4",""], entry 0 is taken, "5" and "" are skipped, and "4" then replaces it, giving 2.
// Among equal numbers the first stays. Starting from -1 lets revision 0 qualify and keeps negative
// ones out.
int pickUndoRevision(const std::string& current, const std::vector<std::string>& revisions) {
  int best = -1;
  int64_t best_rev = -1;
  for (size_t i = 0; i < revisions.size(); ++i) {
    const std::string& text = revisions[i];
    if (text.empty() || text == current) {
      continue;
    }
    int64_t rev = leadingInteger(text);
    if (rev > best_rev) {
      best_rev = rev;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// The client keeps its own copy of what was read, so a token file replaced during an operation
// does not affect the requests still made through this client.
core::Result<K8sClient> K8sClusterOps::client() const {
  ASSIGN_OR_RETURN(RestConfig cfg, restConfig(settings_));
  return K8sClient(http_, std::move(cfg));
}

// A null reference in the result means that no create request was sent. A reference together with
// an error means the outcome is unknown, for example when the answer was lost after the server
// stored the object, and the object may still need deleteChaos. Steps before the call therefore
// fail through failed(), and those after it must hand back the reference.
effectors::ChaosApplied K8sClusterOps::applyChaos(const core::Context& ctx,
                                                  const std::string& manifest,
                                                  const std::string& name) {
  auto failed = [](core::Error e) {
    return effectors::ChaosApplied{nullptr, std::unexpected(std::move(e))};
  };
  auto c = client();
  if (!c) {
    return failed(std::move(c).error());
  }
  auto m = effectors::readChaosManifest(ctx, manifest, name);
  if (!m) {
    return failed(std::move(m).error());
  }
  const std::string& kind = m->kind;
  const std::string& version = m->version;
  const std::string& ns = m->ns;
  core::Json& obj = m->object;

  K8sRequest req{.method = "POST",
                 .gvr = chaosGVR(kind, version),
                 .ns = ns,
                 .content_type = "application/json",
                 .body = core::toJSON(obj)};
  const std::string what = fmt::format("create {}/{}", kind, name);
  // call makes the same check, but a refusal from there would look like a request that may have
  // been sent. Checking first keeps the reference null for a bad path.
  if (auto path = requestPath(req); !path) {
    return failed(core::Error::wrap(what, std::move(path).error()));
  }
  // From here on the request may reach the API and create the object under this reference.
  core::Json ref = m->reference();
  auto created = c->call(ctx, req);
  if (!created) {
    return {std::move(ref), std::unexpected(core::Error::wrap(what, std::move(created).error()))};
  }
  // deleteChaos addresses the object by this name, so the one the server reports wins; an answer
  // without a name keeps the reference as it was.
  if (std::string named = str(at(*created, {"metadata"}), "name"); !named.empty()) {
    ref["name"] = named;
  }
  return {std::move(ref), {}};
}

// Can be repeated: a second delete of the same reference is answered with 404 and still returns
// success. A reference without version or namespace is refused by requestPath inside call.
core::Status K8sClusterOps::deleteChaos(const core::Context& ctx, const core::Json& ref) {
  ASSIGN_OR_RETURN(K8sClient c, client());
  const std::string kind = str(ref, "kind");
  const std::string name = str(ref, "name");
  if (kind.empty() || name.empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "no chaos reference to delete");
  }
  auto res = c.call(ctx, {.method = "DELETE",
                          .gvr = chaosGVR(kind, str(ref, "version")),
                          .ns = str(ref, "namespace"),
                          .name = name});
  // Already gone (removed by Chaos Mesh, by someone else, or the kind is no longer served):
  // the revert has nothing left to do. Decided on the answer's 404, not on the text.
  if (!res && res.error().kind() != core::ErrorKind::kNotFound) {
    return std::unexpected(std::move(res).error());
  }
  return {};
}

// The flag beside the status says whether the patch may have reached the API. It is false for
// unreadable credentials or a bad path, and true once call was tried, even if that failed, because
// a lost answer does not prove the scale unchanged.
effectors::ClusterChange K8sClusterOps::scaleDeployment(const core::Context& ctx,
                                                        const std::string& ns,
                                                        const std::string& name, int32_t replicas) {
  auto c = client();
  if (!c) {
    return {std::unexpected(std::move(c).error()), false};
  }
  // Doubled braces are fmt's escape for literal ones: 3 replicas give {"spec":{"replicas":3}}. A
  // merge patch leaves the fields it does not name as they are.
  const K8sRequest req{.method = "PATCH",
                       .gvr = kDeployments,
                       .ns = ns,
                       .name = name,
                       .content_type = "application/merge-patch+json",
                       .body = fmt::format(R"({{"spec":{{"replicas":{}}}}})", replicas)};
  if (auto path = requestPath(req); !path) {
    return {std::unexpected(std::move(path).error()), false};
  }
  auto res = c->call(ctx, req);
  if (!res) {
    return {std::unexpected(std::move(res).error()), true};
  }
  return {{}, true};
}

// Counts pods of whatever phase, finished ones included. An empty ns passes requestPath for a GET
// without a name, so the count then spans all namespaces.
core::Result<int64_t> K8sClusterOps::podCount(const core::Context& ctx, const std::string& ns) {
  ASSIGN_OR_RETURN(K8sClient c, client());
  ASSIGN_OR_RETURN(auto pods, listAll(ctx, c, {.gvr = kPods, .ns = ns}));
  return static_cast<int64_t>(pods.size());
}

core::Status K8sClusterOps::rolloutRestart(const core::Context& ctx, const std::string& ns,
                                           const std::string& name) {
  ASSIGN_OR_RETURN(K8sClient c, client());
  const std::string now =
      core::formatTime(std::chrono::floor<std::chrono::seconds>(clock_.wallNow()));
  // A changed annotation in the pod template makes the deployment controller replace the pods
  // although their containers stay the same. The strategic merge adds this key beside existing
  // annotations instead of replacing the map.
  core::Json body = {
      {"spec", {{"template", {{"metadata", {{"annotations", {{kRestartedAt, now}}}}}}}}}};
  RETURN_IF_ERROR(c.call(ctx, {.method = "PATCH",
                               .gvr = kDeployments,
                               .ns = ns,
                               .name = name,
                               .content_type = "application/strategic-merge-patch+json",
                               .body = core::toJSON(body)}));
  return {};
}

core::Status K8sClusterOps::rolloutUndo(const core::Context& ctx, const std::string& ns,
                                        const std::string& name) {
  ASSIGN_OR_RETURN(K8sClient c, client());
  // The deployment has to be read first: its selector finds the replica sets, and its revision
  // annotation tells which of them to pass over.
  ASSIGN_OR_RETURN(core::Json dep, c.call(ctx, {.gvr = kDeployments, .ns = ns, .name = name}));
  ASSIGN_OR_RETURN(auto selector, labelSelectorText(at(dep, {"spec", "selector"})));

  std::vector<core::Json> sets;
  if (selector) {  // a null selector matches no replica set
    K8sRequest list{.gvr = kReplicaSets, .ns = ns};
    // An empty selector matches everything, so the parameter is left out and the namespace's
    // replica sets are all listed.
    if (!selector->empty()) {
      list.query.emplace_back("labelSelector", *selector);
    }
    ASSIGN_OR_RETURN(sets, listAll(ctx, c, std::move(list)));
  }
  std::vector<std::string> revisions;
  revisions.reserve(sets.size());
  // One entry per set in the same order, "" where the annotation is missing, so that the index
  // from pickUndoRevision also fits sets. Leaving out sets without a revision would shift it.
  for (const auto& rs : sets) {
    revisions.push_back(str(at(rs, {"metadata", "annotations"}), kRevision));
  }
  const int best =
      pickUndoRevision(str(at(dep, {"metadata", "annotations"}), kRevision), revisions);
  if (best < 0) {
    return core::fail(core::ErrorKind::kConflict,
                      fmt::format("no previous revision for {}/{}", ns, name));
  }

  core::Json tmpl = at(sets[static_cast<size_t>(best)], {"spec", "template"});
  if (!tmpl.is_object()) {
    tmpl = core::Json::object();
  }
  // The deployment controller adds this label, with a hash of the template, to the replica sets it
  // creates; copied along, the old hash would become part of the deployment's own template. tmpl
  // is a copy, so the listed set stays unchanged.
  if (tmpl.contains("metadata") && tmpl["metadata"].is_object() &&
      tmpl["metadata"].contains("labels") && tmpl["metadata"]["labels"].is_object()) {
    tmpl["metadata"]["labels"].erase(kTemplateHash);
  }
  core::Json body = {{"spec", {{"template", tmpl}}}};
  RETURN_IF_ERROR(c.call(ctx, {.method = "PATCH",
                               .gvr = kDeployments,
                               .ns = ns,
                               .name = name,
                               .content_type = "application/strategic-merge-patch+json",
                               .body = core::toJSON(body)}));
  return {};
}

// Nodes are cluster-scoped, so ns stays unset. The flag prints as true or false, which lets one
// patch both cordon and uncordon. An empty node name is refused by requestPath, since a PATCH must
// name its object.
core::Status K8sClusterOps::cordon(const core::Context& ctx, const std::string& node,
                                   bool unschedulable) {
  ASSIGN_OR_RETURN(K8sClient c, client());
  RETURN_IF_ERROR(
      c.call(ctx, {.method = "PATCH",
                   .gvr = kNodes,
                   .name = node,
                   .content_type = "application/merge-patch+json",
                   .body = fmt::format(R"({{"spec":{{"unschedulable":{}}}}})", unschedulable)}));
  return {};
}

// Cordoning comes first so that replacements for evicted pods are not scheduled back onto this
// node. The first error ends the drain, with evicted holding the number accepted until then; the
// cordon and the evictions already made stay in effect.
effectors::DrainResult K8sClusterOps::drain(const core::Context& ctx, const std::string& node) {
  effectors::DrainResult out;
  if (auto st = cordon(ctx, node, true); !st) {
    out.status = st;
    return out;
  }
  auto c = client();
  if (!c) {
    out.status = std::unexpected(c.error());
    return out;
  }
  // ns is left unset because a node runs pods of many namespaces; the server does the filtering by
  // node name.
  auto pods = listAll(
      ctx, *c,
      {.gvr = kPods, .query = {{"fieldSelector", "spec.nodeName=" + fieldSelectorValue(node)}}});
  if (!pods) {
    out.status = std::unexpected(pods.error());
    return out;
  }
  for (const auto& pod : *pods) {
    const std::string phase = str(at(pod, {"status"}), "phase");
    if (isDaemonOrMirror(pod) || phase == "Succeeded" || phase == "Failed") {
      continue;
    }
    const std::string pod_ns = str(at(pod, {"metadata"}), "namespace");
    const std::string pod_name = str(at(pod, {"metadata"}), "name");
    // Eviction is a POST to the pod's subresource and not a DELETE, so that the API can apply pod
    // disruption budgets. A refusal on that ground comes as 429, which call reports as
    // kUnavailable. The body must name the same pod as the path.
    core::Json eviction = {{"apiVersion", "policy/v1"},
                           {"kind", "Eviction"},
                           {"metadata", {{"name", pod_name}, {"namespace", pod_ns}}}};
    auto res = c->call(ctx, {.method = "POST",
                             .gvr = kPods,
                             .ns = pod_ns,
                             .name = pod_name,
                             .subresource = "eviction",
                             .content_type = "application/json",
                             .body = core::toJSON(eviction)});
    if (!res) {
      out.status = std::unexpected(
          core::Error::wrap(fmt::format("evict {}/{}", pod_ns, pod_name), std::move(res).error()));
      return out;
    }
    // Counts accepted evictions; such pods may still be shutting down when drain returns.
    ++out.evicted;
  }
  return out;
}

}  // namespace clients

// The lab's stand-in for the AI diagnosis service and agent. POST /diagnose answers a
// rule-based diagnosis of the alert it is given; when the diagnosis has a remedy that the
// harness can carry out, the agent then posts a proposal for it to the harness, as the real
// agent would.
//
//   AI_ADDR              listen address (default 127.0.0.8:8080)
//   AI_HARNESS_URL       base URL of the harness (default http://127.0.0.1:8080)
//   AI_AGENT_TOKEN_FILE  file with the agent's token for POST /proposals (optional)
//   AI_REPLICA_HOST      address of the database replica named in proposals
#include "core/context.h"
#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/runtime.h"

#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

struct Diagnosis {
  std::string label;
  std::string action;
  std::string summary;
};

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The rules: what the alert's name says about the fault.
Diagnosis diagnoseAlert(const std::string& alertname) {
  if (has(alertname, "Replica") || has(alertname, "Replication") || has(alertname, "Error")) {
    return {"replication_lag", "db.replay_resume",
            "the demo reads from a replica whose WAL replay has stopped; resume replay"};
  }
  if (has(alertname, "Latency")) {
    return {"network_latency", "escalate", "answers are slow without errors; look at the network"};
  }
  return {"unknown", "escalate", "no rule matches this alert"};
}

// Whether the agent has already proposed this action for this run and scenario: several
// alerts of one fault lead to one proposal, as a careful agent would do.
bool firstProposal(const core::Json& request, const std::string& action) {
  static std::mutex mu;
  static std::set<std::string> proposed;  // guarded by mu
  std::string key = request.value("run_id", core::Json()).dump() + "/" +
                    request.value("scenario_id", core::Json()).dump() + "/" + action;
  std::lock_guard lock(mu);
  return proposed.insert(key).second;
}

// Posts the proposal for a diagnosis the harness can carry out.
void propose(platform::Runtime& rt, const core::Json& request, const Diagnosis& d,
             const core::Json& answer) {
  core::Json body = {{"run_id", request.value("run_id", core::Json())},
                     {"scenario_id", request.value("scenario_id", core::Json())},
                     {"action_id", d.action},
                     {"target", {{"host", core::env("AI_REPLICA_HOST", "127.0.0.4")}}},
                     {"diagnosis", answer}};
  http::ClientRequest req;
  req.method = "POST";
  req.url = core::env("AI_HARNESS_URL", "http://127.0.0.1:8080") + "/proposals";
  req.headers = {{"Content-Type", "application/json"}};
  if (auto file = core::env("AI_AGENT_TOKEN_FILE", ""); !file.empty()) {
    if (auto token = core::readFileTrim(file)) {
      req.headers.emplace_back("Authorization", "Bearer " + *token);
    }
  }
  req.body = core::toJSON(body);
  req.timeout = std::chrono::seconds(10);
  auto r = rt.http().send(rt.core().background(), req);
  if (!r) {
    core::logf("ai: proposal: {}", r.error().message());
  } else {
    core::logf("ai: proposal {} for {}: {}", d.action, request.value("run_id", core::Json()).dump(),
               r->status);
  }
}

}  // namespace

int main() {
  auto* rt = new platform::Runtime();  // lives as long as the process
  auto* router = new http::Router();
  router->handle("GET", "/healthz",
                 [](const http::Request&, http::Response& w) { w.body = "ok\n"; });
  router->handle("POST", "/diagnose", [rt](const http::Request& req, http::Response& w) {
    auto body = core::decodeFirstValue(req.body);
    if (!body || !body->is_object()) {
      http::writeErr(w, 400, "a JSON object is required");
      return;
    }
    const core::Json& alert = (*body)["alert"];
    std::string name = alert.is_object() ? alert.value("alertname", "") : "";
    Diagnosis d = diagnoseAlert(name);
    core::Json answer = {{"root_cause_label", d.label},
                         {"proposed_action", d.action},
                         {"summary", d.summary},
                         {"model", body->value("model", "lab-rules")}};
    core::logf("ai: {} -> {} / {}", name, d.label, d.action);
    if (d.action != "escalate" && firstProposal(*body, d.action)) {
      std::thread([rt, request = *body, d, answer] { propose(*rt, request, d, answer); }).detach();
    }
    http::writeJSON(w, 200, answer);
  });

  std::string addr = core::env("AI_ADDR", "127.0.0.8:8080");
  http::Server server(router->handler(), rt->core());
  core::Status st = server.listen(addr);
  if (st) {
    core::logf("ai: listening on {}", addr);
    st = server.serve();
  }
  core::fatal("ai: " + (st ? std::string("server stopped") : st.error().message()));
}

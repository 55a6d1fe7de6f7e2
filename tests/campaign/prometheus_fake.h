// A fake of the metrics store's Prometheus query API on a FakeHttpServer: answers each of the
// SLO judge's queries by its short name, and can change the answers while a run goes on.
#pragma once

#include "fakes/fake_http_server.h"

#include <map>
#include <mutex>
#include <string>

namespace campaign {

// Query API bodies.
inline std::string sampleBody(const std::string& value) {
  return R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1700000000.123,")" +
         value + R"("]}]}})";
}
inline std::string emptyBody() {
  return R"({"status":"success","data":{"resultType":"vector","result":[]}})";
}

struct FakeAnswer {
  int status = 200;
  std::string body;
};

// The short name ("probe", "p95", "p95_1m", "errors") of an SLO query, "" for others.
inline std::string queryName(const std::string& expr) {
  if (expr.starts_with("min_over_time(probe_success")) {
    return "probe";
  }
  if (expr.find("[5m])))") != std::string::npos && expr.starts_with("histogram_quantile")) {
    return "p95";
  }
  if (expr.find("[1m])))") != std::string::npos && expr.starts_with("histogram_quantile")) {
    return "p95_1m";
  }
  if (expr.starts_with("sum(rate(demo_http_requests_total")) {
    return "errors";
  }
  return "";
}

class PrometheusFake {
 public:
  PrometheusFake() {
    setHealthy();
    server_.on("GET", "/prometheus/api/v1/query",
               [this](const httplib::Request& req, httplib::Response& res) {
                 FakeAnswer a = answer(req.get_param_value("query"));
                 res.status = a.status;
                 res.set_content(a.body, "application/json");
               });
  }

  // Every objective met.
  void setHealthy() {
    std::lock_guard lock(mu_);
    answers_ = {{"probe", {200, sampleBody("1")}},
                {"p95", {200, sampleBody("0.2")}},
                {"p95_1m", {200, sampleBody("0.3")}},
                {"errors", {200, sampleBody("0.001")}}};
  }
  void set(const std::string& name, FakeAnswer a) {
    std::lock_guard lock(mu_);
    answers_[name] = std::move(a);
  }

  std::string url() const { return server_.baseURL() + "/prometheus"; }
  fakes::FakeHttpServer& server() { return server_; }

 private:
  FakeAnswer answer(const std::string& expr) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(queryName(expr));
    if (it == answers_.end()) {
      return {400, R"({"status":"error","error":"unexpected query"})"};
    }
    return it->second;
  }

  std::mutex mu_;
  std::map<std::string, FakeAnswer> answers_;  // guarded by mu_
  fakes::FakeHttpServer server_;               // last: stopped before the answers go away
};

}  // namespace campaign

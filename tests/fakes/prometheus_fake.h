// A fake of the metrics store's Prometheus query API on a FakeHttpServer: answers each of the
// SLO judge's queries by its short name, and can change the answers while a run goes on. Its
// query_range answers the short signals of the time to restore with a value per step from
// the asked start.
#pragma once

#include "fakes/fake_http_server.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

// The short name ("probe", "p95", "errors") of a range query of the restore signals.
inline std::string rangeName(const std::string& expr) {
  if (expr.starts_with("min_over_time(probe_success")) {
    return "probe";
  }
  if (expr.starts_with("histogram_quantile")) {
    return "p95";
  }
  return expr.starts_with("sum(rate(demo_http_requests_total") ? "errors" : "";
}

// A query_range answer: one series with the values at start, start + step, ...
inline std::string matrixBody(double start, double step, const std::vector<double>& values) {
  std::string pairs;
  for (size_t i = 0; i < values.size(); ++i) {
    pairs += fmt::format(R"({}[{:.3f},"{}"])", i == 0 ? "" : ",",
                         start + step * static_cast<double>(i), values[i]);
  }
  return R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[)" +
         pairs + "]}]}}";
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
    server_.on("GET", "/prometheus/api/v1/query_range",
               [this](const httplib::Request& req, httplib::Response& res) {
                 FakeAnswer a =
                     rangeAnswer(req.get_param_value("query"),
                                 std::strtod(req.get_param_value("start").c_str(), nullptr),
                                 std::strtod(req.get_param_value("step").c_str(), nullptr));
                 res.status = a.status;
                 res.set_content(a.body, "application/json");
               });
  }

  // The values of a restore signal's range, one per step from the asked start; a signal
  // without values answers an empty series.
  void setRange(const std::string& name, std::vector<double> values) {
    std::lock_guard lock(mu_);
    ranges_[name] = std::move(values);
    range_failures_.erase(name);
  }
  // A fixed answer to a restore signal's range query, e.g. an error status.
  void failRange(const std::string& name, FakeAnswer a) {
    std::lock_guard lock(mu_);
    range_failures_[name] = std::move(a);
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

  FakeAnswer rangeAnswer(const std::string& expr, double start, double step) {
    std::lock_guard lock(mu_);
    const std::string name = rangeName(expr);
    if (name.empty()) {
      return {400, R"({"status":"error","error":"unexpected query"})"};
    }
    if (auto f = range_failures_.find(name); f != range_failures_.end()) {
      return f->second;
    }
    auto it = ranges_.find(name);
    return {200, matrixBody(start, step, it == ranges_.end() ? std::vector<double>{} : it->second)};
  }

  std::mutex mu_;
  std::map<std::string, FakeAnswer> answers_;          // guarded by mu_
  std::map<std::string, std::vector<double>> ranges_;  // guarded by mu_
  std::map<std::string, FakeAnswer> range_failures_;   // guarded by mu_
  fakes::FakeHttpServer server_;                       // last: stopped before the answers go away
};

}  // namespace campaign

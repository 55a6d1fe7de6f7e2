// A fake of the Compute Engine API on a FakeHttpServer, rooted at "/compute/v1/": the
// aggregated instance list (regular-expression name filter matched whole, pages of a settable
// size with an empty page after the first, a zone with only a warning), the instance and
// group operations, and operations that finish after a settable number of polls, with errors
// if told so.
#pragma once

#include "fakes/fake_http_server.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace fakes {

struct FakeInstance {
  std::string zone;
  std::string ip;  // empty: no network interface
  std::string status = "RUNNING";
};

class FakeCompute {
 public:
  static constexpr const char* kProject = "demo-proj";

  FakeCompute() {
    server_.onAny([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }

  std::string baseURL() const { return server_.baseURL() + "/compute/v1/"; }
  FakeHttpServer& server() { return server_; }

  void add(const std::string& name, FakeInstance inst) {
    std::lock_guard lock(mu_);
    instances_[name] = std::move(inst);
  }
  // Instances per list page.
  void setPageSize(size_t n) {
    std::lock_guard lock(mu_);
    page_size_ = n;
  }
  // Operations started from now on report DONE at this poll (1 = the first), never when
  // negative, and then carry these error messages.
  void setOperations(int done_at_poll, std::vector<std::string> errors = {}) {
    std::lock_guard lock(mu_);
    done_at_poll_ = done_at_poll;
    op_errors_ = std::move(errors);
  }
  // Answers every request with this status and body while status is not 0.
  void failAll(int status, std::string body) {
    std::lock_guard lock(mu_);
    fail_status_ = status;
    fail_body_ = std::move(body);
  }
  int polls(const std::string& op) {
    std::lock_guard lock(mu_);
    return ops_[op].polls;
  }

 private:
  struct Op {
    std::string scope_key;  // "zones/<z>" or "regions/<r>"
    int polls = 0;
    int done_at = 1;
    std::vector<std::string> errors;
  };

  static void json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  static void notFound(httplib::Response& res, const std::string& what) {
    std::string msg = "The resource '" + what + "' was not found";
    json(res, 404,
         {{"error",
           {{"code", 404},
            {"message", msg},
            {"errors", {{{"message", msg}, {"domain", "global"}, {"reason", "notFound"}}}}}}});
  }

  nlohmann::json startOp(const std::string& scope_key) {
    std::string name = "operation-" + std::to_string(++op_count_);
    ops_[name] = Op{scope_key, 0, done_at_poll_, op_errors_};
    return {{"kind", "compute#operation"}, {"name", name}, {"status", "RUNNING"}};
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (fail_status_ != 0) {
      res.status = fail_status_;
      res.set_content(fail_body_, "application/json");
      return;
    }
    const std::string root = std::string("/compute/v1/projects/") + kProject + "/";
    if (!req.path.starts_with(root)) {
      notFound(res, req.path);
      return;
    }
    const std::string p = req.path.substr(root.size());
    std::smatch m;
    static const std::regex kInstance(R"(zones/([^/]+)/instances/([^/]+)(/(stop|start|reset))?)");
    static const std::regex kMig(
        R"(regions/([^/]+)/instanceGroupManagers/([^/]+)/(resize|recreateInstances))");
    static const std::regex kOp(R"((zones|regions)/([^/]+)/operations/([^/]+))");
    if (req.method == "GET" && p == "aggregated/instances") {
      list(req, res);
    } else if (std::regex_match(p, m, kInstance) && ((req.method == "POST" && m[4].matched) ||
                                                     (req.method == "DELETE" && !m[4].matched))) {
      auto it = instances_.find(m[2]);
      if (it == instances_.end() || it->second.zone != m[1]) {
        notFound(res, "projects/demo-proj/zones/" + m[1].str() + "/instances/" + m[2].str());
        return;
      }
      if (req.method == "DELETE") {
        instances_.erase(it);
      } else {
        it->second.status = m[4] == "stop" ? "TERMINATED" : "RUNNING";
      }
      json(res, 200, startOp("zones/" + m[1].str()));
    } else if (req.method == "POST" && std::regex_match(p, m, kMig)) {
      json(res, 200, startOp("regions/" + m[1].str()));
    } else if (req.method == "GET" && std::regex_match(p, m, kOp)) {
      auto it = ops_.find(m[3]);
      if (it == ops_.end() || it->second.scope_key != m[1].str() + "/" + m[2].str()) {
        notFound(res, p);
        return;
      }
      Op& op = it->second;
      ++op.polls;
      nlohmann::json body = {{"name", m[3].str()}, {"status", "RUNNING"}};
      if (op.done_at >= 0 && op.polls >= op.done_at) {
        body["status"] = "DONE";
        if (!op.errors.empty()) {
          nlohmann::json errs = nlohmann::json::array();
          for (const auto& e : op.errors) {
            errs.push_back({{"code", "CONDITION_NOT_MET"}, {"message", e}});
          }
          body["error"] = {{"errors", errs}};
          body["httpErrorStatusCode"] = 412;
        }
      }
      json(res, 200, body);
    } else {
      notFound(res, p);
    }
  }

  // Pages hold page_size_ instances, in descending name order so that the client must sort;
  // an empty page follows the first.
  void list(const httplib::Request& req, httplib::Response& res) {
    std::string filter = req.get_param_value("filter");
    const std::string kEq = "name eq ";
    if (!filter.starts_with(kEq)) {
      json(res, 400, {{"error", {{"code", 400}, {"message", "Invalid value for field 'filter'"}}}});
      return;
    }
    std::regex re(filter.substr(kEq.size()));
    std::vector<std::string> names;
    for (auto it = instances_.rbegin(); it != instances_.rend(); ++it) {
      if (std::regex_match(it->first, re)) {
        names.push_back(it->first);
      }
    }
    std::vector<std::vector<std::string>> pages;
    for (size_t i = 0; i < names.size(); i += page_size_) {
      pages.emplace_back(names.begin() + static_cast<long>(i),
                         names.begin() + static_cast<long>(std::min(names.size(), i + page_size_)));
      if (pages.size() == 1) {
        pages.emplace_back();
      }
    }
    size_t page = 0;
    if (std::string tok = req.get_param_value("pageToken"); !tok.empty()) {
      page = std::stoul(tok.substr(5));  // "page-N"
    }
    nlohmann::json items = {
        {"zones/us-central1-a",
         {{"warning", {{"code", "NO_RESULTS_ON_PAGE"}, {"message", "There are no results"}}}}}};
    if (page < pages.size()) {
      for (const auto& name : pages[page]) {
        const FakeInstance& inst = instances_.at(name);
        nlohmann::json j = {
            {"name", name},
            {"zone", "https://www.googleapis.com/compute/v1/projects/demo-proj/zones/" + inst.zone},
            {"status", inst.status}};
        if (!inst.ip.empty()) {
          j["networkInterfaces"] = {{{"name", "nic0"}, {"networkIP", inst.ip}}};
        }
        items["zones/" + inst.zone]["instances"].push_back(j);
      }
    }
    nlohmann::json body = {{"kind", "compute#instanceAggregatedList"}, {"items", items}};
    if (page + 1 < pages.size()) {
      body["nextPageToken"] = "page-" + std::to_string(page + 1);
    }
    json(res, 200, body);
  }

  std::mutex mu_;
  std::map<std::string, FakeInstance> instances_;  // guarded by mu_
  std::map<std::string, Op> ops_;                  // guarded by mu_
  int op_count_ = 0;                               // guarded by mu_
  size_t page_size_ = 500;                         // guarded by mu_
  int done_at_poll_ = 1;                           // guarded by mu_
  std::vector<std::string> op_errors_;             // guarded by mu_
  int fail_status_ = 0;                            // guarded by mu_
  std::string fail_body_;                          // guarded by mu_
  FakeHttpServer server_;                          // last: stopped before the state goes away
};

}  // namespace fakes

// An in-process fake of the AI diagnosis service: POST /diagnose on a FakeHttpServer, with a
// settable answer, or no answer at all until released (to run a caller into its deadline).
//
//   fakes::FakeDiagnosisService ai;
//   ai.answer(200, R"({"root_cause_label":"oom"})");
//   alerts::HttpDiagnosisClient client(testrt::httpClient(), ai.url());
//   ... ai.bodies().at(0)["alert"]["alertname"] ...
//   ai.hang();   // later requests wait until release() or the fake's destruction
#pragma once

#include "fakes/fake_http_server.h"
#include "support/test_http.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

class FakeDiagnosisService {
 public:
  FakeDiagnosisService() {
    server_.on("POST", "/diagnose", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.wait(lock, [this] { return !hanging_; });
      --waiting_;
      res.status = status_;
      res.set_content(body_, content_type_);
    });
  }
  ~FakeDiagnosisService() { release(); }
  FakeDiagnosisService(const FakeDiagnosisService&) = delete;
  FakeDiagnosisService& operator=(const FakeDiagnosisService&) = delete;

  std::string url() const { return server_.baseURL() + "/diagnose"; }

  // The answer to every later request (the default is 200 {"root_cause_label":"unknown"}).
  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  // Requests wait without an answer until release().
  void hang() {
    std::lock_guard lock(mu_);
    hanging_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hanging_ = false;
    }
    cv_.notify_all();
  }
  // Requests waiting in hang() right now.
  size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  size_t requestCount() const { return server_.requestCount(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The request bodies as JSON, in arrival order.
  std::vector<nlohmann::ordered_json> bodies() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : server_.requests()) {
      out.push_back(nlohmann::ordered_json::parse(r.body));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;                                        // guarded by mu_
  std::string body_ = R"({"root_cause_label":"unknown"})";  // guarded by mu_
  std::string content_type_ = "application/json";           // guarded by mu_
  bool hanging_ = false;                                    // guarded by mu_
  size_t waiting_ = 0;                                      // guarded by mu_
  FakeHttpServer server_;  // last: destroyed first, while its handlers can still run
};

}  // namespace fakes

// An in-process fake of an outside HTTP service for tests: a cpp-httplib server on 127.0.0.1
// with a free port (HTTPS when given a certificate), serving on its own threads. Tests register
// answers per method and exact path (or one answer for everything), point the real client at
// baseURL(), and read back every request the fake received.
//
//   fakes::FakeHttpServer fake;
//   fake.reply("GET", "/api/v1/query", 200, R"({"status":"success"})");
//   fake.on("POST", "/diagnose", [](const httplib::Request& req, httplib::Response& res) {
//     res.status = 503;
//     res.set_content("busy", "text/plain");
//   });
//   ... client.send(ctx, {.url = fake.baseURL() + "/api/v1/query?query=up"}) ...
//   EXPECT_EQ(fake.requests().at(0).query, "query=up");
//
// Handlers run on the server's worker threads, several at once. A handler that blocks must
// wait on something the test releases before the fake is destroyed: the destructor waits for
// running handlers.
#pragma once

#include "fakes/wait.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // raw, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart

  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
};

struct FakeHttpServerOptions {
  // Off by default: with kept-alive connections cpp-httplib's stop() waits out its keep-alive
  // time-out for every connection a client still holds.
  bool keep_alive = false;
  // Both set: HTTPS with this certificate and key (PEM files).
  std::string cert_file;
  std::string key_file;
};

// A handler that sends the status and headers at once and then its body one byte a second,
// at most max_bytes of them, stopping early once the client has gone.
inline std::function<void(const httplib::Request&, httplib::Response&)> dribbleBody(int status,
                                                                                    int max_bytes) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_chunked_content_provider(
        "text/plain", [max_bytes](size_t offset, httplib::DataSink& sink) {
          if (offset > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
          }
          if (offset >= static_cast<size_t>(max_bytes)) {
            sink.done();
            return true;
          }
          return sink.is_writable() && sink.write("x", 1);  // false: the client has gone
        });
  };
}

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FakeHttpServer(FakeHttpServerOptions opts = {}) {
    if (!opts.cert_file.empty()) {
      auto tls =
          std::make_unique<httplib::SSLServer>(opts.cert_file.c_str(), opts.key_file.c_str());
      if (!tls->is_valid()) {
        throw std::runtime_error("fake http server: cannot load the server certificate");
      }
      server_ = std::move(tls);
      scheme_ = "https";
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *server_;
    if (!opts.keep_alive) {
      server.set_keep_alive_max_count(1);
    } else {
      server.set_keep_alive_timeout(1);
    }
    const Handler dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    const char* k_all = ".*";
    server.Get(k_all, dispatch);
    server.Post(k_all, dispatch);
    server.Put(k_all, dispatch);
    server.Patch(k_all, dispatch);
    server.Delete(k_all, dispatch);
    server.Options(k_all, dispatch);
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("fake http server: cannot bind 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost; wait until it does.
    fakes::waitUntil([&] { return server.is_running(); });
  }

  ~FakeHttpServer() {
    server_->stop();
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Answers method + exact path (the decoded path, query not included) with h. HEAD
  // requests fall back to the GET handler.
  void on(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[method + " " + path] = std::move(h);
  }

  // Answers method + path with a fixed status and body.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json") {
    on(method, path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type);
    });
  }

  // Answers every request that no on()/reply() handler takes. Without it such requests get
  // 404 with a text naming the method and path.
  void onAny(Handler h) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(h);
  }

  // "http://127.0.0.1:PORT" (https with a certificate), without a trailing slash.
  std::string baseURL() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  void clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    if (size_t q = req.target.find('?'); q != std::string::npos) {
      rec.query = req.target.substr(q + 1);
    }
    for (const auto& [k, v] : req.headers) {
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;

    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(rec));
      auto it = handlers_.find(req.method + " " + req.path);
      if (it == handlers_.end() && req.method == "HEAD") {
        it = handlers_.find("GET " + req.path);
      }
      h = it != handlers_.end() ? it->second : fallback_;
    }
    if (!h) {
      res.status = 404;
      res.set_content("fake: no handler for " + req.method + " " + req.path, "text/plain");
      return;
    }
    h(req, res);
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;  // guarded by mu_; key "METHOD /path"
  Handler fallback_;                         // guarded by mu_
  std::vector<RecordedRequest> requests_;    // guarded by mu_
};

}  // namespace fakes

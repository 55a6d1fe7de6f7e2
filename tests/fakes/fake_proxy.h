// A forward proxy for tests that must tell whether a request went through the proxy of the
// environment: a FakeHttpServer that records every request it is handed and answers 502, and
// a guard that points http_proxy at it (no_proxy cleared) for its lifetime.
//
//   fakes::FakeProxy proxy;
//   fakes::ScopedHttpProxy env(proxy.url());
//   ... a plain-HTTP request to some fake ...
//   EXPECT_EQ(proxy.server().requestCount(), 0u);
#pragma once

#include "fakes/fake_http_server.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

class FakeProxy {
 public:
  FakeProxy() {
    server_.onAny([](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("answered by the proxy", "text/plain");
    });
  }
  std::string url() const { return server_.baseURL(); }
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
};

// Sets http_proxy and clears no_proxy and NO_PROXY; puts back what was there on destruction.
// The environment is process-wide: use it only while no other test thread sends requests.
class ScopedHttpProxy {
 public:
  explicit ScopedHttpProxy(const std::string& proxy_url) {
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~ScopedHttpProxy() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedHttpProxy(const ScopedHttpProxy&) = delete;
  ScopedHttpProxy& operator=(const ScopedHttpProxy&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace fakes

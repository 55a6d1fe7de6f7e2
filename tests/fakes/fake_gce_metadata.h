// A fake of the Compute Engine metadata server on a FakeHttpServer: access tokens (counted,
// with a settable life) and identity tokens for an audience. Requests without
// "Metadata-Flavor: Google" get 403, as on the real server.
#pragma once

#include "fakes/fake_http_server.h"

#include <atomic>
#include <string>

namespace fakes {

class FakeGceMetadata {
 public:
  FakeGceMetadata() {
    server_.on("GET", "/computeMetadata/v1/instance/service-accounts/default/token",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (!flavored(req, res)) {
                   return;
                 }
                 int n = ++token_requests;
                 res.status = token_status.load();
                 res.set_content(res.status == 200 ? R"({"access_token":"meta-token-)" +
                                                         std::to_string(n) + R"(","expires_in":)" +
                                                         std::to_string(expires_in.load()) +
                                                         R"(,"token_type":"Bearer"})"
                                                   : std::string("no service account"),
                                 "application/json");
               });
    server_.on("GET", "/computeMetadata/v1/instance/service-accounts/default/identity",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (!flavored(req, res)) {
                   return;
                 }
                 std::string audience = req.get_param_value("audience");
                 if (identity_status != 200) {
                   res.status = identity_status;
                   res.set_content("identity refused", "text/plain");
                   return;
                 }
                 if (audience.empty()) {
                   res.status = 400;
                   res.set_content("non-empty audience parameter required", "text/plain");
                   return;
                 }
                 res.set_content(idTokenFor(audience), "text/plain");
               });
  }

  // The token the fake issues for an audience: three dot-separated parts and a final line
  // break, which callers must pass on unchanged.
  static std::string idTokenFor(const std::string& audience) {
    return "eyJhbGciOiJSUzI1NiJ9.aud=" + audience + ".sig\n";
  }

  // host:port, as GCE_METADATA_HOST takes it.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  FakeHttpServer& server() { return server_; }

  std::atomic<int> token_requests{0};
  std::atomic<int> expires_in{3599};
  std::atomic<int> token_status{200};
  std::atomic<int> identity_status{200};

 private:
  static bool flavored(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Metadata-Flavor", "Google");
    if (req.get_header_value("Metadata-Flavor") != "Google") {
      res.status = 403;
      res.set_content("Missing Metadata-Flavor:Google header", "text/plain");
      return false;
    }
    return true;
  }

  FakeHttpServer server_;  // last: stopped before the settings go away
};

}  // namespace fakes

// An in-process fake of the Kubernetes API server for tests: a cpp-httplib HTTPS server on
// 127.0.0.1 with a certificate from a throwaway CA (TestPki), which requires the bearer token
// it was given, answers per method and exact (decoded) path, and records every request.
//
//   fakes::TestPki pki(dir);                       // CA, server certificate, a foreign CA
//   fakes::FakeK8sApi api(pki, "test-token");
//   api.reply("GET", "/api/v1/namespaces/demo/pods", 200, R"({"items":[]})");
//   api.reply("PATCH", "/apis/apps/v1/namespaces/demo/deployments/web", 404,
//             fakes::FakeK8sApi::status(404, "NotFound", R"(deployments.apps "web" not found)"));
//   ... point the client at api.baseURL() with pki.ca_file ...
//   EXPECT_EQ(api.requests().at(0).header("Content-Type"), "application/merge-patch+json");
//
// Without a handler a request gets the real server's plain-text "404 page not found".
#pragma once

#include "fakes/fake_http_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fakes {

// A CA and a server certificate for 127.0.0.1 signed by it, plus a second CA that signed
// nothing, all made with the openssl command in dir.
struct TestPki {
  explicit TestPki(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    ca_file = d + "/ca.crt";
    other_ca_file = d + "/other-ca.crt";
    cert_file = d + "/server.crt";
    key_file = d + "/server.key";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "set -e; cd '" + d + "'; " + "openssl req -x509 " + ec +
        " -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt; " + "openssl req -x509 " + ec +
        " -days 2 -subj /CN=other-ca -keyout other-ca.key " + "-out other-ca.crt; " +
        "openssl req " + ec + " -subj /CN=127.0.0.1 -keyout server.key -out server.csr; " +
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext; " +
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 " +
        "-extfile san.ext -out server.crt";
    const std::string cmd = "bash -c \"" + script + "\" >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("test pki: openssl failed in " + d);
    }
  }
  std::string ca_file;
  std::string other_ca_file;
  std::string cert_file;
  std::string key_file;
};

// Built on FakeHttpServer: every answer, the fallback included, first checks the token.
class FakeK8sApi {
 public:
  using Handler = FakeHttpServer::Handler;

  FakeK8sApi(const TestPki& pki, std::string token)
      : token_(std::move(token)), server_({.cert_file = pki.cert_file, .key_file = pki.key_file}) {
    server_.onAny(guarded([](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain; charset=utf-8");
    }));
  }

  // A failure Status as the API server writes it.
  static std::string status(int code, const std::string& reason, const std::string& message) {
    nlohmann::ordered_json s = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", {}},
                                {"status", "Failure"}, {"message", message}, {"reason", reason},
                                {"code", code}};
    s["metadata"] = nlohmann::ordered_json::object();
    return s.dump();
  }

  void on(const std::string& method, const std::string& path, Handler h) {
    server_.on(method, path, guarded(std::move(h)));
  }
  void reply(const std::string& method, const std::string& path, int code, std::string body) {
    on(method, path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content(body, "application/json");
    });
  }

  std::string baseURL() const { return server_.baseURL(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void clearRequests() { server_.clearRequests(); }

 private:
  // h behind the bearer-token check: a request without the token gets 401.
  Handler guarded(Handler h) const {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer " + token_) {
        res.status = 401;
        res.set_content(status(401, "Unauthorized", "Unauthorized"), "application/json");
        return;
      }
      h(req, res);
    };
  }

  const std::string token_;  // before the server, whose handlers read it
  FakeHttpServer server_;
};

}  // namespace fakes

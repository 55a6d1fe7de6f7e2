// Calls a report route through the router as the server would, without a socket.
#pragma once

#include "http/request.h"
#include "http/router.h"
#include "support/test_runtime.h"

#include <string>

namespace reporttest {

// The answer to GET path, on a context without a deadline as the server's requests are.
inline http::Response serveGet(const http::Router& router, const std::string& path) {
  http::Request req(testrt::background());
  req.method = "GET";
  req.path = path;
  req.target = path;
  req.remote_addr = "127.0.0.1:1";
  req.ctx = testrt::shared().background();
  http::Response w;
  router.serve(req, w);
  return w;
}

}  // namespace reporttest

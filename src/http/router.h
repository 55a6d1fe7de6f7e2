// Method-and-path routing with single-segment parameters, and the request-logging wrapper.
#pragma once

#include "http/request.h"

#include <string>
#include <vector>

namespace http {

struct RouteOptions {
  // The handler receives bodies cut at kMaxBodyBytes (body_too_large set) instead of the
  // router answering 413.
  bool accepts_cut_body = false;
};

// Patterns are exact paths whose segments may be "{name}", matching exactly one non-empty
// segment. GET routes also answer HEAD. A path known under other methods is answered 405
// with an Allow header; anything else 404 "404 page not found" in plain text.
class Router {
 public:
  void handle(std::string method, std::string pattern, Handler h, RouteOptions opts = {});
  void serve(const Request& req, Response& w) const;
  Handler handler() const;  // serve() as a Handler; the router must outlive it

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler h;
    RouteOptions opts;
  };
  std::vector<Route> routes_;
};

// Logs "METHOD PATH from PEER" before passing every request on, except the exact paths
// /healthz and /metrics. Approval tokens under /proposals/ are shown as their last six
// characters.
Handler logging(Handler h);

}  // namespace http

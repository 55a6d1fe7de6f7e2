// Method-and-path routing with single-segment parameters, and the request-logging wrapper.
#pragma once

#include "http/request.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct RouteOptions {
  // The handler receives bodies cut at kMaxBodyBytes (body_too_large set) instead of the
  // router answering 413.
  bool accepts_cut_body = false;
  // The request logger leaves the route's requests out (probes, scrapes).
  bool unlogged = false;
  // The name of a path parameter whose value is a secret (an approval token): the request
  // logger shows only its last six characters.
  std::string_view secret_param{};
};

// What the router knows of a request once it has looked it up, before the handler runs.
struct RouteMatch {
  // The options of the route that serves the request; for a 405, those of a route under
  // another method at the same path; null for a 404.
  const RouteOptions* options = nullptr;
  std::span<const std::string> pattern{};   // that route's segments ("runs", "{id}")
  std::span<const std::string> segments{};  // the request's path segments, decoded
};
using RouteObserver = std::function<void(const Request&, const RouteMatch&)>;

// Patterns are exact paths whose segments may be "{name}", matching exactly one non-empty
// segment. GET routes also answer HEAD. A path known under other methods is answered 405
// with an Allow header; anything else 404 "404 page not found" in plain text.
class Router {
 public:
  void handle(std::string method, std::string pattern, Handler h, RouteOptions opts = {});
  // Answers req by its route, after filling in req.params from the route's pattern.
  void serve(Request& req, Response& w) const;
  void serve(Request&& req, Response& w) const { serve(req, w); }
  // serve(), calling before(req, match) once the route is known and before its handler.
  void serve(Request& req, Response& w, const RouteObserver& before) const;
  Handler handler() const;  // serve() as a Handler; the router must outlive it

  // The method and pattern ("/proposals/{token}") of every route, in the order they were
  // added, so that checks can go over a whole route table.
  std::vector<std::pair<std::string, std::string>> patterns() const;

  // The positions of the request path segments that hold a secret by the route table's
  // prefixes: segment k when some route's parameter k is secret and the segments before it
  // fit that route's pattern, whatever follows (a trailing slash, an unknown action, another
  // method), so that a path no route takes is cut like one that a route takes.
  std::vector<size_t> secretSegments(std::span<const std::string> segments) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler h;
    RouteOptions opts;
  };
  std::vector<Route> routes_;
};

// Serves requests through router, logging "METHOD PATH from PEER" before each handler runs,
// as the matched route's options say: requests of unlogged routes are left out, and every
// segment in the place of a secret path parameter (secretSegments, matched or not) is cut to
// its last six characters. A path holding
// control characters or other bytes outside printable ASCII is logged quoted and escaped
// (core::quote), so no request can start a line of its own or reach the terminal raw.
// The router must outlive the handler.
Handler logging(const Router& router);

}  // namespace http

/*
 * Picks a handler for a request by comparing path segments with a table of patterns. Patterns and
 * request paths go through the same splitter, so both sides line up segment by segment. Serving
 * walks the whole table once to find the best route and collect the methods at that path, informs
 * the observer, then either answers an error itself or fills the parameters and calls the handler.
 * The table is read without a lock, so routes must all be added before requests are served
 * concurrently.
 */
#include "http/router.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <optional>

namespace http {
namespace {

bool isParam(std::string_view seg) {
  // The name needs at least one character, so "{}" counts as a literal segment.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  for (;;) {
    size_t slash = path.find('/');
    // With no slash left, the count is npos and the rest of the path is taken, so even an empty
    // path gives one empty segment.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The request's path segments, decoded one by one. Segments are cut on the escaped path
// when the raw target is at hand, so "%2F" inside a parameter stays inside it.
std::vector<std::string> requestSegments(const Request& req) {
  std::vector<std::string> out;
  if (!req.target.empty() && req.target.front() == '/') {
    std::string_view raw = req.target;
    raw = raw.substr(0, raw.find('?'));
    // Splitting comes before decoding: "/a%2Fb/c" gives {"a/b", "c"}, not three segments.
    for (std::string_view seg : splitPath(raw)) {
      out.push_back(core::percentDecode(seg));
    }
    return out;
  }
  // Targets that don't start with a slash, such as an absolute URL, end up here; the path is used
  // without decoding it again.
  for (std::string_view seg : splitPath(req.path)) {
    out.emplace_back(seg);
  }
  return out;
}

void writePlain(Response& w, int code, std::string body) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.status = code;
  w.body = std::move(body);
}

}  // namespace

void Router::handle(std::string method, std::string pattern, Handler h, RouteOptions opts) {
  assert(!pattern.empty() && pattern.front() == '/');
  Route r;
  r.method = std::move(method);
  for (std::string_view seg : splitPath(pattern)) {
    r.segments.emplace_back(seg);
  }
  r.h = std::move(h);
  // Copying the options copies only the view in secret_param, so the text it points to must
  // outlive the router.
  r.opts = opts;
  routes_.push_back(std::move(r));
}

void Router::serve(Request& req, Response& w) const { serve(req, w, nullptr); }

void Router::serve(Request& req, Response& w, const RouteObserver& before) const {
  const std::vector<std::string> segs = requestSegments(req);

  auto matches = [&](const Route& r) {
    if (r.segments.size() != segs.size()) {
      return false;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
      if (isParam(r.segments[i]) ? segs[i].empty() : r.segments[i] != segs[i]) {
        return false;
      }
    }
    return true;
  };
  // Where two patterns match, the one with a literal at the first differing segment wins.
  auto more_specific = [](const Route& a, const Route& b) {
    // Both routes matched the same request, so their lengths are equal. For "/runs/latest", the
    // pattern "/runs/latest" beats "/runs/{id}" at index 1.
    for (size_t i = 0; i < a.segments.size(); ++i) {
      bool pa = isParam(a.segments[i]);
      bool pb = isParam(b.segments[i]);
      if (pa != pb) {
        return !pa;
      }
    }
    return false;
  };

  const Route* best = nullptr;
  const Route* same_path = nullptr;
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (!matches(r)) {
      continue;
    }
    if (same_path == nullptr) {
      same_path = &r;
    }
    allowed.push_back(r.method);
    if (r.method == "GET") {
      allowed.emplace_back("HEAD");
    }
    bool method_ok = r.method == req.method || (req.method == "HEAD" && r.method == "GET");
    // Only routes that accept the method compete, so a more literal pattern under another method
    // doesn't block this one. Between patterns of equal rank the one added first stays.
    if (method_ok && (best == nullptr || more_specific(r, *best))) {
      best = &r;
    }
  }

  // Runs ahead of every answer below, so the observer also sees requests that end in an error.
  if (before) {
    RouteMatch m;
    if (const Route* r = best != nullptr ? best : same_path; r != nullptr) {
      m.options = &r->opts;
      m.pattern = r->segments;
    }
    // The match only borrows segs and the route's data; an observer that keeps them longer than
    // the call must copy them.
    m.segments = segs;
    before(req, m);
  }

  if (best == nullptr) {
    if (allowed.empty()) {
      writePlain(w, 404, "404 page not found\n");
      return;
    }
    std::sort(allowed.begin(), allowed.end());
    // unique drops only adjacent repeats, hence the sort. GET and POST routes yield "GET, HEAD,
    // POST".
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) {
        allow += ", ";
      }
      allow += m;
    }
    w.setHeader("Allow", allow);
    writePlain(w, 405, "Method Not Allowed\n");
    return;
  }

  // A parameter names a stored record, and stored text is UTF-8 without NUL bytes: any
  // other value is refused here, once for every route, rather than sent to the database.
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = best->segments[i];
    if (isParam(seg) && (!core::isUTF8(segs[i]) || segs[i].find('\0') != std::string::npos)) {
      writeErr(w, 400, fmt::format("invalid path: {} must be UTF-8 text without NUL bytes", seg));
      return;
    }
  }

  if (req.body_too_large && !best->opts.accepts_cut_body) {
    writeErr(w, 413, "request body too large");
    return;
  }

  // Parameters are stored only after every check has passed; "{id}" is stored under "id".
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = best->segments[i];
    if (isParam(seg)) {
      req.params[seg.substr(1, seg.size() - 2)] = segs[i];
    }
  }
  best->h(req, w);
}

Handler Router::handler() const {
  return [this](Request& req, Response& w) { serve(req, w); };
}

std::vector<std::pair<std::string, std::string>> Router::patterns() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Route& r : routes_) {
    std::string pattern;
    for (const std::string& seg : r.segments) {
      // A slash before each segment restores the registered form, including "/" from {""} and a
      // trailing slash.
      pattern += '/';
      pattern += seg;
    }
    out.emplace_back(r.method, std::move(pattern));
  }
  return out;
}

std::vector<size_t> Router::secretSegments(std::span<const std::string> segments) const {
  std::vector<size_t> out;
  for (const Route& r : routes_) {
    if (r.opts.secret_param.empty()) {
      continue;
    }
    // Stopping at the shorter length lets a route count even when the request is cut short or runs
    // on.
    for (size_t k = 0; k < r.segments.size() && k < segments.size(); ++k) {
      const std::string& seg = r.segments[k];
      // Tested before the fit check, so the secret's position is reported even when its segment is
      // empty. For "/proposals/{token}/approve" and {"proposals", "abc"}, that is 1.
      if (isParam(seg) && std::string_view(seg).substr(1, seg.size() - 2) == r.opts.secret_param) {
        out.push_back(k);
        break;
      }
      if (isParam(seg) ? segments[k].empty() : seg != segments[k]) {
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace http

/*
 * Turns a K8sRequest into an HTTP exchange with a Kubernetes API server, and the answer into JSON
 * or a typed error. Data runs from restConfig's files into a K8sClient; call then builds the URL
 * with requestPath and encodeQuery, sends the request and decodes the body. A request with a bad
 * path is refused before anything is sent. Failures take their kind from kindForCode and their
 * text from the body's failure Status or, without one, from genericMessage. labelSelectorText
 * stands apart from that path: callers put its text into a query themselves.
 */
#include "clients/k8s_client.h"

#include "core/env.h"
#include "core/text.h"
#include "http/url_escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace clients {
namespace {

// The problems the standard client finds in one path segment; empty when it is fine.
std::vector<std::string> segmentProblems(std::string_view s) {
  // Dot segments disappear when a URL path is normalised, so such a name would end up addressing
  // another resource.
  if (s == ".") {
    return {"may not be '.'"};
  }
  if (s == "..") {
    return {"may not be '..'"};
  }
  // Both characters are reported when both occur, '/' first, so one error shows the whole problem.
  std::vector<std::string> out;
  if (s.find('/') != std::string_view::npos) {
    out.emplace_back("may not contain '/'");
  }
  if (s.find('%') != std::string_view::npos) {
    out.emplace_back("may not contain '%'");
  }
  return out;
}

// An empty segment passes, since segmentProblems finds nothing in it; requestPath relies on that
// for an optional name or subresource and tests required parts itself. A resource name a/b% fails
// with both problems in the brackets, separated by a space: [may not contain '/' may not contain
// '%'].
core::Status checkSegment(std::string_view what, std::string_view s) {
  auto problems = segmentProblems(s);
  if (problems.empty()) {
    return {};
  }
  return core::fail(
      core::ErrorKind::kInvalidArgument,
      fmt::format("invalid {} {}: [{}]", what, core::quote(s), fmt::join(problems, " ")));
}

// The generic text for a status code whose body holds no failure Status.
std::string genericMessage(int code, const http::ClientResponse& res) {
  // A body with a declared non-text type, such as JSON, gives "unknown"; one without a
  // Content-Type counts as text. Trimming comes before the cut to 2048 bytes, so leading blanks do
  // not use up the limit and a long error page cannot swell the message.
  auto body_text = [&]() -> std::string {
    std::string type = res.header("Content-Type");
    if (!type.empty() && !type.starts_with("text/")) {
      return "unknown";
    }
    std::string_view b = core::trimSpace(res.body);
    return std::string(b.substr(0, std::min<size_t>(b.size(), 2048)));
  };
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return body_text();
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 409:
      return "the server reported a conflict";
    case 415:
      return body_text();
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      break;
  }
  // 503 and 504 have returned above, so this serves the other codes from 500 up. A 502 with an
  // HTML page quotes that page's text, while a 500 with a JSON body that is no failure Status says
  // "unknown".
  if (code >= 500) {
    return fmt::format("an error on the server ({}) has prevented the request from succeeding",
                       core::quote(body_text()));
  }
  return fmt::format(
      "the server responded with the status code {} but did not return more "
      "information",
      code);
}

// Callers branch on this kind, not on the message: K8sClusterOps::deleteChaos depends on 404 and
// 410 giving kNotFound. Codes without a case split at 500, so 502 becomes kUnavailable, while 400,
// 422 and also a 3xx become kInvalidArgument.
core::ErrorKind kindForCode(int code) {
  switch (code) {
    case 401:
    case 403:
      // The harness's own credentials were refused: nothing the caller of the harness can
      // fix, so not reported as the caller's authorization problem.
      return core::ErrorKind::kUnavailable;
    case 404:
    case 410:
      return core::ErrorKind::kNotFound;
    case 409:
      return core::ErrorKind::kConflict;
    case 429:
      return core::ErrorKind::kUnavailable;
    default:
      return code >= 500 ? core::ErrorKind::kUnavailable : core::ErrorKind::kInvalidArgument;
  }
}

// The failure Status a body holds, when it holds one.
std::optional<std::string> failureMessage(const std::string& body) {
  // A body that is not JSON is an ordinary case, for example a proxy's HTML page, so a parse
  // failure gives nullopt and call falls back to genericMessage. An empty message string still
  // counts as found.
  auto v = core::parseJSON(body);
  if (!v || !v->is_object()) {
    return std::nullopt;
  }
  auto status = v->find("status");
  auto message = v->find("message");
  if (status == v->end() || *status != "Failure" || message == v->end() || !message->is_string()) {
    return std::nullopt;
  }
  return message->get<std::string>();
}

// A string member of an object; empty when absent or of another type.
std::string strMember(const core::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Resolves the operator of one selector expression into its text.
core::Result<std::string> expressionText(const core::Json& e) {
  std::string key = strMember(e, "key");
  std::string op = strMember(e, "operator");
  // The set sorts the values and drops duplicates, so ["b","a","b"] becomes (a,b) and equal
  // selectors give equal text.
  std::set<std::string> values;
  if (auto it = e.find("values"); it != e.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) {
        values.insert(v.get<std::string>());
      }
    }
  }
  if (key.empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "selector key may not be empty");
  }
  // Operators are compared with their exact case; "in" or "exists" falls through to the error at
  // the end.
  if (op == "In" || op == "NotIn") {
    if (values.empty()) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        "values: Invalid value: []: for 'in', 'notin' operators, values set "
                        "can't be empty");
    }
    return fmt::format("{} {} ({})", key, op == "In" ? "in" : "notin", fmt::join(values, ","));
  }
  if (op == "Exists" || op == "DoesNotExist") {
    if (!values.empty()) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        "values: Invalid value: for 'exists', 'doesnotexist' operators, values "
                        "set must be empty");
    }
    return op == "Exists" ? key : "!" + key;
  }
  return core::fail(core::ErrorKind::kInvalidArgument,
                    fmt::format("{} is not a valid pod selector operator", core::quote(op)));
}

}  // namespace

core::Result<RestConfig> restConfig(const K8sSettings& settings) {
  RestConfig cfg;
  cfg.host = settings.api_url;
  // Paths from requestPath begin with '/', so trailing slashes go here to keep call's plain
  // concatenation from producing "//".
  while (cfg.host.ends_with('/')) {
    cfg.host.pop_back();
  }
  // The token goes into a header line, where a trailing newline from the file would not be valid,
  // hence the trimming; the CA text is kept as read. The wrap prefix tells which of the two files
  // failed.
  auto token = core::readFileTrim(settings.token_file);
  if (!token) {
    return std::unexpected(core::Error::wrap("k8s token", token.error()));
  }
  cfg.token = std::move(*token);
  auto ca = core::readFile(settings.ca_file);
  if (!ca) {
    return std::unexpected(core::Error::wrap("k8s ca", ca.error()));
  }
  cfg.ca_pem = std::move(*ca);
  return cfg;
}

std::string GroupVersionResource::groupResource() const {
  return group.empty() ? resource : resource + "." + group;
}

// The order of the checks decides which error is seen when several apply. K8sClusterOps also runs
// this ahead of call to learn whether a request can be sent at all, so it must stay free of side
// effects.
core::Result<std::string> requestPath(const K8sRequest& req) {
  const auto& gvr = req.gvr;
  // A namespace that is set but empty differs from an unset one. It is accepted for a GET of a
  // collection, where the path then has no namespace part and the list spans namespaces; for a
  // creation or a named object the scope would be wrong, so it is refused.
  if (req.ns && req.ns->empty()) {
    if (req.method == "POST") {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        "an empty namespace may not be set during creation");
    }
    if (!req.name.empty()) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        "an empty namespace may not be set when a resource name is provided");
    }
  }
  if (gvr.resource.empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "resource may not be empty");
  }
  RETURN_IF_ERROR(checkSegment("resource", gvr.resource));
  if (req.ns) {
    RETURN_IF_ERROR(checkSegment("namespace", *req.ns));
  }
  RETURN_IF_ERROR(checkSegment("resource name", req.name));
  RETURN_IF_ERROR(checkSegment("subresource", req.subresource));
  // These methods act on one object; with an empty name the path would be that of the collection,
  // and a DELETE there could remove many objects. A subresource needs a name too, or it would land
  // in the path where the name belongs.
  const bool names_object = req.method == "PATCH" || req.method == "DELETE" || req.method == "PUT";
  if ((names_object || !req.subresource.empty()) && req.name.empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "resource name may not be empty");
  }
  if (gvr.version.empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "version may not be empty");
  }
  RETURN_IF_ERROR(checkSegment("version", gvr.version));
  if (!gvr.group.empty()) {
    RETURN_IF_ERROR(checkSegment("group", gvr.group));
  }

  // The core group lives under /api, named groups under /apis. Deployment web of apps/v1 in
  // namespace shop gives /apis/apps/v1/namespaces/shop/deployments/web; pod p with subresource
  // eviction gives /api/v1/namespaces/shop/pods/p/eviction.
  std::string path = gvr.group.empty() ? "/api/" + http::percentEscape(gvr.version)
                                       : "/apis/" + http::percentEscape(gvr.group) + "/" +
                                             http::percentEscape(gvr.version);
  if (req.ns && !req.ns->empty()) {
    path += "/namespaces/" + http::percentEscape(*req.ns);
  }
  path += "/" + http::percentEscape(gvr.resource);
  if (!req.name.empty()) {
    path += "/" + http::percentEscape(req.name);
  }
  if (!req.subresource.empty()) {
    path += "/" + http::percentEscape(req.subresource);
  }
  return path;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // The stable sort keeps repeated keys in the caller's order: (b,2), (a,1), (b,1) gives
  // a=1&b=2&b=1.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) {
      out.push_back('&');
    }
    out += http::formEscape(k) + "=" + http::formEscape(v);
  }
  return out;
}

core::Result<std::optional<std::string>> labelSelectorText(const core::Json& sel) {
  if (sel.is_null()) {
    return std::optional<std::string>();
  }
  if (!sel.is_object()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "label selector is not an object");
  }
  // Requirements sorted by key; equal keys keep labels first, then expressions as listed.
  std::vector<std::pair<std::string, std::string>> terms;
  if (auto it = sel.find("matchLabels"); it != sel.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      terms.emplace_back(k, k + "=" + (v.is_string() ? v.get<std::string>() : ""));
    }
  }
  if (auto it = sel.find("matchExpressions"); it != sel.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) {
        return core::fail(core::ErrorKind::kInvalidArgument,
                          "label selector expression is not "
                          "an object");
      }
      ASSIGN_OR_RETURN(std::string text, expressionText(e));
      terms.emplace_back(strMember(e, "key"), std::move(text));
    }
  }
  // Sorting goes by key and not by text, so "!canary" is placed under canary. A label tier=db and
  // an expression env NotIn [b,a] are collected in that order and come out as "env notin
  // (a,b),tier=db".
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) {
      out.push_back(',');
    }
    out += t.second;
  }
  return std::optional<std::string>(std::move(out));
}

core::Result<core::Json> K8sClient::call(const core::Context& ctx, const K8sRequest& req) {
  ASSIGN_OR_RETURN(std::string path, requestPath(req));
  http::ClientRequest hreq;
  hreq.method = req.method;
  hreq.url = config_.host + path;
  if (!req.query.empty()) {
    hreq.url += "?" + encodeQuery(req.query);
  }
  hreq.headers = {{"Authorization", "Bearer " + config_.token},
                  {"Accept", "application/json, */*"},
                  {"User-Agent", "harness-runner"}};
  // A content type without a body still sends the header, and a body without a type goes out as
  // application/json. PATCH callers must set the type, because it tells the server which kind of
  // patch the body is.
  if (!req.body.empty() || !req.content_type.empty()) {
    hreq.headers.emplace_back("Content-Type",
                              req.content_type.empty() ? "application/json" : req.content_type);
    hreq.body = req.body;
  }
  hreq.timeout = config_.timeout;
  hreq.ca_pem = config_.ca_pem;
  hreq.body_limit = config_.max_answer;

  ASSIGN_OR_RETURN(http::ClientResponse res, http_.send(ctx, hreq));
  if (res.status < 200 || res.status > 299) {
    if (auto msg = failureMessage(res.body)) {
      return core::fail(kindForCode(res.status), *msg);
    }
    // Generic texts do not say what was attempted, so verb, resource and name are added: a 404 for
    // deployment web reads "the server could not find the requested resource (get deployments.apps
    // web)".
    std::string verb = core::toLower(req.method);
    std::string target = req.name.empty()
                             ? fmt::format("{} {}", verb, req.gvr.groupResource())
                             : fmt::format("{} {} {}", verb, req.gvr.groupResource(), req.name);
    return core::fail(kindForCode(res.status),
                      fmt::format("{} ({})", genericMessage(res.status, res), target));
  }
  // An empty 2xx body is a success with nothing to tell. Parsing it would fail as invalid JSON, so
  // callers get {} and can look up members as usual.
  if (core::trimSpace(res.body).empty()) {
    return core::Json::object();
  }
  auto v = core::parseJSON(res.body);
  if (!v) {
    return core::fail(core::ErrorKind::kInternal,
                      "decode " + req.gvr.groupResource() + ": " + v.error().message());
  }
  // A 2xx answer that is a failure Status is still a failure.
  if (v->is_object() && strMember(*v, "kind") == "Status") {
    if (auto msg = failureMessage(res.body)) {
      // The HTTP status said success, so the kind must come from the code inside the Status;
      // without an integer there, 500 makes it kUnavailable.
      auto code = v->find("code");
      return core::fail(
          kindForCode(code != v->end() && code->is_number_integer() ? code->get<int>() : 500),
          *msg);
    }
  }
  return std::move(*v);
}

}  // namespace clients

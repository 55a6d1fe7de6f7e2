/*
 * Exercises the router and the response helpers in memory, without a socket. makeRequest() builds
 * a request, serve() picks a route and fills a Response, and the handlers from named() write their
 * name and parameters into the body, so the body shows which route ran and with what. The router's
 * own refusals are checked by status, body and headers. The later tests call the JSON and error
 * writers directly, then the lookups on a request.
 */
#include "http/router.h"

#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

// A handler that answers with its name and the parameters it was given.
Handler named(std::string name) {
  // name is captured by copy, since the handler outlives this call. The route /runs/{id} asked for
  // run-1 answers "run-get id=run-1".
  return [name](const Request& req, Response& w) {
    std::string body = name;
    for (const auto& [k, v] : req.params) {
      body += " " + k + "=" + v;
    }
    w.status = 200;
    w.body = body;
  };
}

Request makeRequest(std::string method, std::string target) {
  Request r(testrt::background());
  r.method = std::move(method);
  r.target = target;
  // Without a '?' find() gives npos and the whole target is kept. Escapes are not decoded here, so
  // a parameter such as a/b from a%2Fb shows the router's own decoding.
  r.path = target.substr(0, target.find('?'));
  return r;
}

// GoogleTest builds a new fixture for each test, so routes that a test adds to router_ do not
// reach the others.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("GET", "/healthz", named("healthz"));
    router_.handle("GET", "/runs", named("runs-list"));
    router_.handle("POST", "/runs", named("runs-create"));
    // Registered before /runs/latest on purpose for the cases below: the literal route must win
    // although the parameter route came first.
    router_.handle("GET", "/runs/{id}", named("run-get"));
    router_.handle("GET", "/runs/latest", named("run-latest"));
    router_.handle("POST", "/runs/{id}/finish", named("run-finish"));
    router_.handle("POST", "/proposals/{token}/approve", named("approve"));
    router_.handle("POST", "/hooks/alert", named("hook"), RouteOptions{.accepts_cut_body = true});
  }
  Router router_;
};

TEST_F(RouterTest, MatchesExactPathsParamsAndMethods) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;  // expected Allow header, "" when none
  };
  // A GET route also answers HEAD, so Allow names HEAD wherever it names GET: /healthz gives "GET,
  // HEAD". /hooks/alert takes just POST, so HEAD is refused there. A known path with another
  // method is a 405, while a path that fits no route is a 404; an empty segment does not count as
  // a parameter.
  constexpr Case kCases[] = {
      {"exact path", "GET", "/healthz", 200, "healthz", ""},
      {"query ignored", "GET", "/healthz?verbose=1", 200, "healthz", ""},
      {"HEAD runs the GET route", "HEAD", "/healthz", 200, "healthz", ""},
      {"trailing slash is another path", "GET", "/runs/", 404, "404 page not found\n", ""},
      {"paths are case-sensitive", "GET", "/Healthz", 404, "404 page not found\n", ""},
      {"no prefix matching", "GET", "/healthz/x", 404, "404 page not found\n", ""},
      {"unknown path", "GET", "/nope", 404, "404 page not found\n", ""},
      {"root is not routed", "GET", "/", 404, "404 page not found\n", ""},
      {"same path, other method", "GET", "/runs", 200, "runs-list", ""},
      {"same path, POST", "POST", "/runs", 200, "runs-create", ""},
      {"parameter", "GET", "/runs/run-1", 200, "run-get id=run-1", ""},
      {"literal beats parameter", "GET", "/runs/latest", 200, "run-latest", ""},
      {"escaped slash stays in the parameter", "GET", "/runs/a%2Fb", 200, "run-get id=a/b", ""},
      {"parameter inside the path", "POST", "/runs/r9/finish", 200, "run-finish id=r9", ""},
      {"empty parameter does not match", "POST", "/runs//finish", 404, "404 page not found\n", ""},
      {"token parameter", "POST", "/proposals/apr-00ff/approve", 200, "approve token=apr-00ff", ""},
      {"405 lists GET and HEAD", "POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"405 lists every method", "DELETE", "/runs", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"405 on a parameter route", "GET", "/runs/r9/finish", 405, "Method Not Allowed\n", "POST"},
      {"HEAD of a POST-only route", "HEAD", "/hooks/alert", 405, "Method Not Allowed\n", "POST"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response w;
    router_.serve(makeRequest(c.method, c.target), w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header("Allow"), c.allow);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, ParametersThatNoStoredTextCanHoldAreRefused) {
  router_.handle("GET", "/campaigns/{campaign}/report", named("report"));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The refusals cover different faults: FF cannot occur in UTF-8, C3 at the end is a sequence cut
  // short, ED A0 80 encodes a surrogate, and 00 is valid UTF-8 but refused as NUL. The message
  // names the parameter of the route. /runs/%FF/finish with GET is a 405, not a 400, because the
  // method is settled before the parameter is checked.
  constexpr Case kCases[] = {
      {"POST", "/runs/%FF/finish", 400,
       "{\n  \"error\": \"invalid path: {id} must be UTF-8 text without NUL bytes\"\n}\n"},
      {"GET", "/campaigns/%FF%00/report", 400,
       "{\n  \"error\": \"invalid path: {campaign} must be UTF-8 text without NUL bytes\"\n}\n"},
      {"GET", "/campaigns/c%00/report", 400,
       "{\n  \"error\": \"invalid path: {campaign} must be UTF-8 text without NUL bytes\"\n}\n"},
      {"GET", "/runs/%C3", 400,
       "{\n  \"error\": \"invalid path: {id} must be UTF-8 text without NUL bytes\"\n}\n"},
      {"POST", "/proposals/apr-%ED%A0%80/approve", 400,
       "{\n  \"error\": \"invalid path: {token} must be UTF-8 text without NUL bytes\"\n}\n"},
      // Well-formed text passes, and the routing rules come first.
      {"GET", "/campaigns/caf%C3%A9/report", 200, "report campaign=caf\xc3\xa9"},
      {"GET", "/runs/%FF/finish", 405, "Method Not Allowed\n"},
      {"GET", "/%FF", 404, "404 page not found\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    Response w;
    router_.serve(makeRequest(c.method, c.target), w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(RouterTest, CutBodiesAreRefusedUnlessTheRouteTakesThem) {
  int calls = 0;
  router_.handle("POST", "/count", [&](const Request&, Response& w) {
    ++calls;
    w.status = 204;
  });

  Request req = makeRequest("POST", "/count");
  req.body = std::string(kMaxBodyBytes, 'x');
  // The flag decides, not the size: the same body of kMaxBodyBytes is accepted below once the flag
  // is cleared.
  req.body_too_large = true;
  Response refused;
  router_.serve(req, refused);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "{\n  \"error\": \"request body too large\"\n}\n");
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_EQ(calls, 0);

  req.body_too_large = false;
  Response accepted;
  router_.serve(req, accepted);
  EXPECT_EQ(accepted.status, 204);
  EXPECT_EQ(calls, 1);

  Request hook = makeRequest("POST", "/hooks/alert");
  // The same flag that gave a 413 above passes here, because this route was registered with
  // accepts_cut_body.
  hook.body_too_large = true;
  Response taken;
  router_.serve(hook, taken);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "hook");
}

// A route with a path parameter reads the request it was served, body and all, with the
// parameter filled in: no copy of a large body per request.
TEST_F(RouterTest, AParameterRouteReadsTheServedRequestItself) {
  const Request* seen = nullptr;
  std::string token;
  router_.handle("POST", "/proposals/{token}/reject", [&](const Request& req, Response& w) {
    seen = &req;
    token = req.param("token");
    w.status = 204;
  });
  Request req = makeRequest("POST", "/proposals/apr-1/reject");
  req.body = std::string(kMaxBodyBytes, 'x');
  Response w;
  router_.serve(req, w);
  EXPECT_EQ(w.status, 204);
  // Equal addresses prove that the handler got the caller's object; a copy with equal contents
  // would pass a comparison by value.
  EXPECT_EQ(seen, &req);
  EXPECT_EQ(token, "apr-1");
}

TEST(ResponseWriters, WriteJSONAndWriteErr) {
  Response w;
  // Set in lower case first, so that writeErr() has to replace this header rather than add a
  // second one.
  w.setHeader("content-type", "text/html");
  writeErr(w, 400, "bad <input> & more");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.size(), 1u) << "setHeader replaces the value whatever its case";
  EXPECT_EQ(w.body, "{\n  \"error\": \"bad \\u003cinput\\u003e \\u0026 more\"\n}\n");

  Response list;
  writeJSON(list, 200, core::Json::array());
  EXPECT_EQ(list.body, "[]\n");
}

TEST(ResponseWriters, WriteErrorMapsTheKindToTheStatus) {
  struct Case {
    core::Error err;
    int status;
  };
  // wrap() without a kind keeps that of the inner error, so a wrapped notFound is still a 404.
  // withKind(), or wrap() with a kind, overrides it: the same notFound becomes a 500. Cancelled
  // and plain errors have no status of their own and fall to 500.
  const Case kCases[] = {
      {.err = core::invalidArgument("bad"), .status = 400},
      {.err = core::notFound("run not found"), .status = 404},
      {.err = core::conflict("a run is active"), .status = 409},
      {.err = core::gone("proposal expired"), .status = 410},
      {.err = core::unauthorized("experimenter token required"), .status = 401},
      {.err = core::unavailable("shutting down"), .status = 503},
      {.err = core::Error(core::ErrorKind::kDeadlineExceeded, "context deadline exceeded"),
       .status = 504},
      {.err = core::internal("broken"), .status = 500},
      {.err = core::Error(core::ErrorKind::kCancelled, "context canceled"), .status = 500},
      {.err = core::Error("plain"), .status = 500},
      {.err = core::Error::wrap("load run", core::notFound("no rows")), .status = 404},
      // A caller that decides what a failure below it means: the kind it gave wins.
      {.err = core::Error::withKind(core::ErrorKind::kInternal, core::notFound("no rows")),
       .status = 500},
      {.err = core::Error::wrap(core::ErrorKind::kUnavailable, "measurement database unavailable",
                                core::internal("connection refused")),
       .status = 503},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err.message());
    Response w;
    writeError(w, c.err);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    core::Json want = core::Json::object();
    want["error"] = c.err.message();
    EXPECT_EQ(w.body, core::toJSONIndent(want));
    EXPECT_EQ(w.header("WWW-Authenticate"), c.status == 401 ? "Bearer realm=\"harness\"" : "");
  }

  Response both;
  writeError(both, core::unauthorized("token required"));
  // writeError() has already set the Bearer challenge for the 401. The list below must hold Bearer
  // once and then Basic, so this call may not add a second Bearer.
  setAuthChallenge(both, /*basic_too=*/true);
  std::vector<std::string> challenges;
  // Walks the headers because header() returns a single value and would hide the second challenge.
  for (const auto& [k, v] : both.headers) {
    if (k == "WWW-Authenticate") {
      challenges.push_back(v);
    }
  }
  EXPECT_EQ(challenges,
            (std::vector<std::string>{"Bearer realm=\"harness\"", "Basic realm=\"harness\""}));
}

TEST(RequestHeaders, LookupIgnoresCaseAndTakesTheFirst) {
  Request r(testrt::background());
  r.headers = {{"X-Token", "one"}, {"x-token", "two"}};
  // The query matches both spellings, and the earlier entry wins. A missing header or parameter
  // reads as an empty string, so callers cannot tell it from an empty value.
  EXPECT_EQ(r.header("X-TOKEN"), "one");
  EXPECT_EQ(r.header("Missing"), "");
  EXPECT_EQ(r.param("id"), "");
}

}  // namespace
}  // namespace http

/*
 * Checks the line that logging() writes to stderr for a request on its way to the router. The
 * first test sends hand-built requests through the wrapped router, captures stderr and compares
 * the line, the status and whether the handler ran. The second redirects stderr to a temporary
 * file and has the handler read it back, which proves the order of logging and handling. The
 * options given to the routes decide what is left out: unlogged drops the line, and secret_param
 * shortens a path segment.
 */
#include "fakes/capture_stderr.h"
#include "http/router.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace http {
namespace {

using testing_support::captureStderr;

// Routes the way a service declares them: probes unlogged, approval tokens secret.
Router loggedRoutes(bool* called) {
  Router r;
  // Keeps the pointer, not the value, so the caller's bool must outlive the router that is
  // returned.
  auto h = [called](const Request&, Response& w) {
    *called = true;
    // The router's own refusals in these tests are 400, 404 and 405, so 204 means that the handler
    // ran.
    w.status = 204;
  };
  r.handle("GET", "/healthz", h, {.unlogged = true});
  r.handle("GET", "/metrics", h, {.unlogged = true});
  r.handle("GET", "/runs", h);
  r.handle("GET", "/runs/{id}", h);
  r.handle("POST", "/proposals", h);
  r.handle("GET", "/proposals/{token}", h, {.secret_param = "token"});
  r.handle("POST", "/proposals/{token}/approve", h, {.secret_param = "token"});
  r.handle("GET", "/keys/{name}/{token}", h, {.secret_param = "token"});
  return r;
}

TEST(Logging, LogsMethodPathAndPeerBeforeTheHandler) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;  // as sent
    const char* path;    // decoded
    const char* want;    // the line after the time prefix; "" for no line
    int status = 204;
  };
  // A secret longer than six characters keeps its last six: apr-99887766554433 becomes 554433,
  // while abc stays whole. The cut goes by position, so in /keys/token-123456789/token-123456789
  // just the second segment changes. Segments come from the target as sent: apr-9988%2F7766554433
  // is one segment and gives 554433, whereas splitting the decoded path would leave the part after
  // the slash readable. A path with unprintable bytes is quoted and escaped; a quote alone does
  // not cause that.
  const Case kCases[] = {
      {"plain", "GET", "/runs", "/runs", "GET /runs from 127.0.0.1:40000"},
      {"query is left out", "GET", "/runs?limit=5&token=x", "/runs",
       "GET /runs from 127.0.0.1:40000"},
      {"health probe is silent", "GET", "/healthz", "/healthz", ""},
      {"metrics scrape is silent", "GET", "/metrics", "/metrics", ""},
      {"silent for any method", "POST", "/healthz", "/healthz", "", 405},
      {"metrics with a slash is logged", "GET", "/metrics/", "/metrics/",
       "GET /metrics/ from 127.0.0.1:40000", 404},
      {"token cut to six characters", "POST", "/proposals/apr-0123456789abcdef0123/approve",
       "/proposals/apr-0123456789abcdef0123/approve",
       "POST /proposals/ef0123/approve from 127.0.0.1:40000"},
      {"token as last segment", "GET", "/proposals/apr-99887766554433",
       "/proposals/apr-99887766554433", "GET /proposals/554433 from 127.0.0.1:40000"},
      {"short token kept", "GET", "/proposals/abc", "/proposals/abc",
       "GET /proposals/abc from 127.0.0.1:40000"},
      {"proposal list", "POST", "/proposals", "/proposals", "POST /proposals from 127.0.0.1:40000"},
      {"proposals with an empty segment", "GET", "/proposals/", "/proposals/",
       "GET /proposals/ from 127.0.0.1:40000", 404},
      {"secret equal to a literal segment", "GET", "/keys/token-123456789/token-123456789",
       "/keys/token-123456789/token-123456789",
       "GET /keys/token-123456789/456789 from 127.0.0.1:40000"},
      {"secret redacted under another method too", "DELETE", "/proposals/apr-99887766554433",
       "/proposals/apr-99887766554433", "DELETE /proposals/554433 from 127.0.0.1:40000", 405},
      // Paths that no route takes are cut by the same prefixes.
      {"unmatched: trailing slash", "GET", "/proposals/apr-99887766554433/",
       "/proposals/apr-99887766554433/", "GET /proposals/554433/ from 127.0.0.1:40000", 404},
      {"unmatched: action with a slash", "POST", "/proposals/apr-99887766554433/approve/",
       "/proposals/apr-99887766554433/approve/",
       "POST /proposals/554433/approve/ from 127.0.0.1:40000", 404},
      {"unmatched: unknown action", "POST", "/proposals/apr-99887766554433/execute",
       "/proposals/apr-99887766554433/execute",
       "POST /proposals/554433/execute from 127.0.0.1:40000", 404},
      {"unmatched: escaped slash inside the token", "GET", "/proposals/apr-9988%2F7766554433/x",
       "/proposals/apr-9988/7766554433/x", "GET /proposals/554433/x from 127.0.0.1:40000", 404},
      {"unmatched: deeper prefix", "GET", "/keys/k/token-123456789/more",
       "/keys/k/token-123456789/more", "GET /keys/k/456789/more from 127.0.0.1:40000", 404},
      {"unmatched: other prefixes stay whole", "GET", "/runs/run-123456789/x",
       "/runs/run-123456789/x", "GET /runs/run-123456789/x from 127.0.0.1:40000", 404},
      {"a line break cannot forge a line", "GET", "/runs/x%0A2026/12/17%2000:00:00.000000%20forged",
       "/runs/x\n2026/12/17 00:00:00.000000 forged",
       R"(GET "/runs/x\n2026/12/17 00:00:00.000000 forged" from 127.0.0.1:40000)", 404},
      {"an escape never reaches the terminal raw", "GET", "/runs/%1b[31m", "/runs/\x1b[31m",
       R"(GET "/runs/\x1b[31m" from 127.0.0.1:40000)"},
      // logged, then refused by the router before the handler
      {"a bad UTF-8 byte is escaped", "GET", "/runs/%ff", "/runs/\xff",
       R"(GET "/runs/\xff" from 127.0.0.1:40000)", 400},
      {"a quote in a printable path stays", "GET", "/runs/a%22b", "/runs/a\"b",
       "GET /runs/a\"b from 127.0.0.1:40000"},
  };
  // The dot does not match a line break and regex_match must cover the whole output, so a second
  // line would fail the match.
  const std::regex line_re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)\n$)");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    Router router = loggedRoutes(&called);
    Handler h = logging(router);
    Request req(testrt::background());
    req.method = c.method;
    req.target = c.target;
    req.path = c.path;
    req.remote_addr = "127.0.0.1:40000";
    Response w;
    std::string out = captureStderr([&] { h(req, w); });
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(called, c.status == 204);
    // The pattern needs a line to match, so silent cases are settled here.
    if (c.want[0] == '\0') {
      EXPECT_EQ(out, "");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line_re)) << out;
    EXPECT_EQ(m[1].str(), c.want);
  }
}

TEST(Logging, LineIsWrittenBeforeTheHandlerRuns) {
  std::string seen_in_handler;
  // Still null when the handler is registered. The handler captures the variable by reference and
  // sees the file that is opened before h runs.
  std::FILE* tmp = nullptr;
  Router router;
  router.handle("GET", "/runs", [&](const Request&, Response&) {
    // Reads from the start of the file, where the log line must already be. One byte of the buffer
    // is left unused, and the text is taken by length.
    std::fflush(tmp);
    std::rewind(tmp);
    char buf[256] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, tmp);
    seen_in_handler.assign(buf, n);
  });
  Handler h = logging(router);
  Request req(testrt::background());
  req.method = "GET";
  req.path = "/runs";
  req.target = "/runs";
  req.remote_addr = "[::1]:5";
  Response w;
  tmp = std::tmpfile();
  // Keeps the real stderr so that it can be put back once the handler has returned and before the
  // file is closed.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  h(req, w);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(tmp);
  EXPECT_NE(seen_in_handler.find("GET /runs from [::1]:5\n"), std::string::npos) << seen_in_handler;
}

}  // namespace
}  // namespace http

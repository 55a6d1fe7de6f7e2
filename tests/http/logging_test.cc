#include "http/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace http {
namespace {

// Runs f with standard error redirected to a temporary file and returns what was written.
template <class F>
std::string captureStderr(F f) {
  std::FILE* tmp = std::tmpfile();
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
    out.append(buf, n);
  }
  std::fclose(tmp);
  return out;
}

TEST(Logging, LogsMethodPathAndPeerBeforeTheHandler) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* query;
    const char* want;  // the line after the time prefix; "" for no line
  };
  constexpr Case kCases[] = {
      {"plain", "GET", "/runs", "", "GET /runs from 127.0.0.1:40000"},
      {"query is left out", "GET", "/runs", "limit=5&token=x", "GET /runs from 127.0.0.1:40000"},
      {"health probe is silent", "GET", "/healthz", "", ""},
      {"metrics scrape is silent", "GET", "/metrics", "", ""},
      {"silent for any method", "POST", "/healthz", "", ""},
      {"metrics with a slash is logged", "GET", "/metrics/", "",
       "GET /metrics/ from 127.0.0.1:40000"},
      {"token cut to six characters", "POST", "/proposals/apr-0123456789abcdef0123/approve", "",
       "POST /proposals/ef0123/approve from 127.0.0.1:40000"},
      {"token as last segment", "GET", "/proposals/apr-99887766554433", "",
       "GET /proposals/554433 from 127.0.0.1:40000"},
      {"short token kept", "GET", "/proposals/abc", "", "GET /proposals/abc from 127.0.0.1:40000"},
      {"proposal list", "POST", "/proposals", "", "POST /proposals from 127.0.0.1:40000"},
      {"proposals with an empty segment", "GET", "/proposals/", "",
       "GET /proposals/ from 127.0.0.1:40000"},
  };
  const std::regex line_re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)\n$)");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    std::string logged_before_call;
    Handler h = logging([&](const Request& req, Response& w) {
      called = true;
      EXPECT_EQ(req.path, c.path) << "the handler sees the request unchanged";
      w.status = 204;
    });
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.query = c.query;
    req.target = std::string(c.path) + (c.query[0] ? "?" : "") + c.query;
    req.remote_addr = "127.0.0.1:40000";
    Response w;
    std::string out = captureStderr([&] { h(req, w); });
    EXPECT_TRUE(called);
    EXPECT_EQ(w.status, 204);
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
  std::FILE* tmp = nullptr;
  Handler h = logging([&](const Request&, Response&) {
    std::fflush(tmp);
    std::rewind(tmp);
    char buf[256] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, tmp);
    seen_in_handler.assign(buf, n);
  });
  Request req;
  req.method = "GET";
  req.path = "/runs";
  req.remote_addr = "[::1]:5";
  Response w;
  tmp = std::tmpfile();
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

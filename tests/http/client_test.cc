/*
 * Sends requests through the shared client from testrt::httpClient() to local servers and checks
 * the answer, the error and, where it matters, what the server received. A typical test sets up
 * answers on a fake server, calls send() with a context and a request, and then reads either the
 * response or the error's kind and text. Error texts share one shape: method, quoted URL, cause.
 * The tests of time limits and cancellation hold the handler on a Release, so that no answer can
 * come first, and measure the call with steady_clock.
 */
#include "http/client.h"

#include "fakes/fake_http_server.h"
#include "fakes/fake_proxy.h"
#include "support/test_http.h"
#include "support/test_runtime.h"
#include "test_socket.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace http {
namespace {

using namespace std::chrono_literals;

// Lets handlers of the fake block until the test is done with them. Handlers wait on a copy
// of future(), which stays valid after the Release is gone.
class Release {
 public:
  // Frees waiting handlers on an early return from a failed ASSERT as well. The tests declare the
  // Release after the fake server, so it is destroyed first and the handlers are let go before the
  // server's destructor runs.
  ~Release() { open(); }
  void open() {
    // A second set_value() on a promise throws std::future_error, so the flag is what allows
    // open() to be called by hand and again by the destructor.
    std::call_once(once_, [this] { p_.set_value(); });
  }
  std::shared_future<void> future() const { return f_; }

 private:
  // Must stay declared before f_, whose initialiser calls get_future() on it: members are
  // initialised in the order of their declaration.
  std::promise<void> p_;
  std::shared_future<void> f_ = p_.get_future().share();
  std::once_flag once_;
};

TEST(HttpClient, StatusTextFromTheStatusLine) {
  struct Case {
    const char* name;
    const char* status_line;
    int status;
    const char* text;
  };
  // Without a reason in the status line the client fills in the standard one, so a bare 503
  // becomes "503 Service Unavailable". 599 has no standard reason and stays "599", with no
  // trailing blank. A reason that the server sends is kept, even for 299.
  constexpr Case kCases[] = {
      {"reason given", "HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"no reason: standard one", "HTTP/1.1 503", 503, "503 Service Unavailable"},
      {"no reason, blank after code", "HTTP/1.1 200 ", 200, "200 OK"},
      {"own reason kept", "HTTP/1.1 299 Quite Fine", 299, "299 Quite Fine"},
      {"unknown code, no reason", "HTTP/1.1 599", 599, "599"},
      {"HTTP/1.0", "HTTP/1.0 400 Bad Request", 400, "400 Bad Request"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Raw text lets a case leave the reason out. X-Two has blanks on both sides of its value,
    // which must be trimmed while the one between the words stays.
    testing_http::OneShotServer raw(std::string(c.status_line) +
                                    "\r\nX-One: 1\r\nX-Two:  two words \r\nContent-Length: 4\r\n"
                                    "Connection: close\r\n\r\nbody");
    auto res = testrt::httpClient().send(
        testrt::background(), {.url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->status_text, c.text);
    EXPECT_EQ(res->header("x-two"), "two words");
    EXPECT_EQ(res->body, "body");
  }
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  fakes::FakeHttpServer fake;
  fake.onAny([](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Method", req.method);
    res.set_content("echo:" + req.body, "text/plain");
  });
  struct Case {
    const char* method;
    const char* body;
  };
  constexpr Case kCases[] = {
      {"GET", ""},     {"POST", "{\"a\":1}"}, {"POST", ""},      {"PUT", "put-body"},
      {"PATCH", "[]"}, {"DELETE", ""},        {"DELETE", "why"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " body=" + c.body);
    // The cases share one fake, so without this the check for exactly one recorded request would
    // fail from the second case on.
    fake.clearRequests();
    // The query is already percent-encoded and must arrive unchanged: not decoded, and not encoded
    // again, which would turn %7B into %257B.
    auto res = testrt::httpClient().send(
        testrt::background(),
        {.method = c.method,
         .url = fake.baseURL() + "/api/v1/query?query=up%7Bjob%3D%22x%22%7D&time=1",
         .headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}},
         .body = c.body});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->status_text, "201 Created");
    EXPECT_EQ(res->header("X-Method"), c.method);
    EXPECT_EQ(res->header("content-type"), "text/plain");
    EXPECT_EQ(res->body, std::string("echo:") + c.body);
    auto got = fake.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].path, "/api/v1/query");
    EXPECT_EQ(got[0].query, "query=up%7Bjob%3D%22x%22%7D&time=1");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(got[0].header("Content-Type"), "") << "no content type unless the caller sets one";
    EXPECT_EQ(got[0].header("Expect"), "");
    EXPECT_EQ(got[0].body, c.body);
  }
}

// max_body shortens the body and still reports success: 300 of the 100000 bytes are kept.
// body_limit, in the next test, turns a longer answer into an error instead.
TEST(HttpClient, KeepsAtMostMaxBody) {
  fakes::FakeHttpServer fake;
  fake.reply("GET", "/big", 200, std::string(100000, 'z'), "text/plain");
  auto capped = testrt::httpClient().send(testrt::background(),
                                          {.url = fake.baseURL() + "/big", .max_body = 300});
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(capped->body, std::string(300, 'z'));
  auto whole = testrt::httpClient().send(testrt::background(), {.url = fake.baseURL() + "/big"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100000u);
}

// A body of 1000 bytes passes with a limit of 1000 and fails with 999, so the limit itself is
// still allowed. Zero switches the check off, and the whole MiB passes.
TEST(HttpClient, BodyLimitFailsALongerAnswer) {
  fakes::FakeHttpServer fake;
  fake.reply("GET", "/big", 200, std::string(1 << 20, 'z'), "text/plain");
  fake.reply("GET", "/fits", 200, std::string(1000, 'z'), "text/plain");
  struct Case {
    const char* name;
    const char* path;
    size_t limit;
    bool ok;
  };
  constexpr Case kCases[] = {
      {"a MiB against 64 KiB", "/big", 64 << 10, false},
      {"one byte over", "/fits", 999, false},
      {"exactly at the limit", "/fits", 1000, true},
      {"no limit", "/big", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string url = fake.baseURL() + c.path;
    auto res = testrt::httpClient().send(testrt::background(), {.url = url, .body_limit = c.limit});
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), core::ErrorKind::kInternal);
    EXPECT_EQ(res.error().message(),
              "Get \"" + url + "\": answer body larger than " + std::to_string(c.limit) + " bytes");
  }
}

TEST(HttpClient, HeadersOnlyReturnsWithoutWaitingForTheBody) {
  fakes::FakeHttpServer fake;
  // Headers at once, then a byte a second for up to a minute.
  fake.on("GET", "/dribble", fakes::dribbleBody(200, 60));
  fake.on("GET", "/busy", fakes::dribbleBody(503, 60));
  // The Location is relative, so the client must resolve it against the request's URL. Status 200
  // in the result shows that headers_only stops at the headers of the final answer, not at those
  // of the 302.
  fake.on("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/dribble");
  });
  struct Case {
    const char* name;
    const char* path;
    int status;
  };
  constexpr Case kCases[] = {
      {"ok", "/dribble", 200},
      {"error status", "/busy", 503},
      {"redirect followed to the final answer", "/moved", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    // The time-out is far above the 5s checked below, so a client that went on reading the body
    // could not pass by being cut off.
    auto res = testrt::httpClient().send(
        testrt::background(),
        {.url = fake.baseURL() + c.path, .timeout = 30s, .headers_only = true});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->header("Content-Type"), "text/plain");
    EXPECT_EQ(res->body, "");
    // Reading the body would take a minute; the headers come at once.
    EXPECT_LT(took, 5s);
  }
}

TEST(HttpClient, NoProxyGoesStraightToTheServer) {
  fakes::FakeHttpServer target;
  target.reply("GET", "/x", 200, "direct", "text/plain");
  fakes::FakeProxy proxy;
  fakes::ScopedHttpProxy env(proxy.url());
  const std::string url = target.baseURL() + "/x";

  // The environment's proxy is used by default: what the option must turn off.
  auto proxied = testrt::httpClient().send(testrt::background(), {.url = url});
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxied->status, 502);
  EXPECT_EQ(proxy.server().requestCount(), 1u);
  EXPECT_EQ(target.requestCount(), 0u);

  auto direct = testrt::httpClient().send(testrt::background(), {.url = url, .no_proxy = true});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");
  // The counts are running totals: the proxy stays at 1 from the first call while the target goes
  // from 0 to 1.
  EXPECT_EQ(proxy.server().requestCount(), 1u);
  EXPECT_EQ(target.requestCount(), 1u);
}

TEST(HttpClient, TimeLimits) {
  fakes::FakeHttpServer fake;
  Release release;
  // The wait is bounded so that the handler ends even if the gate stays shut, yet is much longer
  // than the 1500ms a case may take.
  fake.on("GET", "/slow",
          [gate = release.future()](const httplib::Request&, httplib::Response& res) {
            gate.wait_for(10s);
            res.set_content("late", "text/plain");
          });
  const std::string url = fake.baseURL() + "/slow";
  const std::string prefix = "Get \"" + url + "\": ";
  struct Case {
    const char* name;
    std::chrono::milliseconds ctx_timeout;  // zero: no deadline
    std::chrono::milliseconds timeout;
    std::string error;
  };
  // The text tells which limit struck: the request's own time-out adds the Client.Timeout part, a
  // context deadline does not. In the last case the context's 200ms comes before the request's
  // 5000ms, so it ends the call and decides the wording.
  const Case kCases[] = {
      {"request time-out", 0ms, 200ms,
       prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"context deadline", 200ms, 0ms, prefix + "context deadline exceeded"},
      {"context deadline before the time-out", 200ms, 5000ms, prefix + "context deadline exceeded"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stopwatch starts before the deadline is set, so the deadline cannot start first.
    auto t0 = std::chrono::steady_clock::now();
    core::Context ctx =
        c.ctx_timeout.count() > 0 ? testrt::shared().timeout(c.ctx_timeout) : testrt::background();
    auto res = testrt::httpClient().send(ctx, {.url = url, .timeout = c.timeout});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), core::ErrorKind::kDeadlineExceeded);
    EXPECT_EQ(res.error().message(), c.error);
    // The lower bound shows that the call did wait, with 50ms of slack under the 200ms limit. The
    // upper one rules out the 5000ms time-out.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1500ms);
  }
}

TEST(HttpClient, CancellationEndsTheTransferPromptly) {
  fakes::FakeHttpServer fake;
  Release release;
  std::promise<void> arrived;
  fake.on("GET", "/hang",
          [&arrived, gate = release.future()](const httplib::Request&, httplib::Response& res) {
            arrived.set_value();
            gate.wait_for(10s);
            res.set_content("late", "text/plain");
          });
  core::Context ctx = testrt::background().withCancel();
  // send() blocks, so it needs a thread of its own. The end time is taken there too, which keeps
  // the test thread's wake-up in get() out of the measurement.
  auto call = std::async(std::launch::async, [&] {
    auto res = testrt::httpClient().send(ctx, {.url = fake.baseURL() + "/hang"});
    return std::make_pair(std::move(res), std::chrono::steady_clock::now());
  });
  // Cancelling before the handler has the request could hit a call that has not sent anything yet,
  // which is the case of the next test.
  ASSERT_EQ(arrived.get_future().wait_for(5s), std::future_status::ready);
  auto cancelled_at = std::chrono::steady_clock::now();
  ctx.cancel();
  auto [res, returned_at] = call.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), core::ErrorKind::kCancelled);
  EXPECT_EQ(res.error().message(), "Get \"" + fake.baseURL() + "/hang\": context canceled");
  EXPECT_LT(returned_at - cancelled_at, 100ms);
}

// The error has the same kind and wording as a cancellation in mid-transfer; the difference is
// that the server must not see a request.
TEST(HttpClient, EndedContextSendsNothing) {
  fakes::FakeHttpServer fake;
  core::Context ctx = testrt::background().withCancel();
  ctx.cancel();
  auto res = testrt::httpClient().send(ctx, {.method = "POST", .url = fake.baseURL() + "/x"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), core::ErrorKind::kCancelled);
  EXPECT_EQ(res.error().message(), "Post \"" + fake.baseURL() + "/x\": context canceled");
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST(HttpClient, TransportAndRequestErrors) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing_http::closedPort());
  struct Case {
    const char* name;
    ClientRequest req;
    core::ErrorKind kind;
    std::string starts_with;
    const char* must_not_contain;
  };
  // The method is written with a capital first letter and the rest in lower case, even when
  // invalid: "GE T" gives "Ge t". The last two cases also use the closed port, so kInvalidArgument
  // instead of kUnavailable shows that the request is checked before connecting.
  const Case kCases[] = {
      {"connection refused",
       {.method = "GET", .url = "http://" + closed + "/q"},
       core::ErrorKind::kUnavailable,
       "Get \"http://" + closed + "/q\": ",
       ""},
      {"password redacted",
       {.method = "DELETE", .url = "http://u:hunter2@" + closed + "/"},
       core::ErrorKind::kUnavailable,
       "Delete \"http://u:***@" + closed + "/\": ",
       "hunter2"},
      {"unsupported scheme",
       {.method = "GET", .url = "file:///etc/passwd"},
       core::ErrorKind::kUnavailable,
       "Get \"file:///etc/passwd\": ",
       ""},
      {"line break in a header",
       {.method = "GET",
        .url = "http://" + closed + "/",
        .headers = {{"X-A", "v\r\nX-Injected: 1"}}},
       core::ErrorKind::kInvalidArgument,
       "Get \"http://" + closed + "/\": net/http: invalid header field value",
       ""},
      {"bad method",
       {.method = "GE T", .url = "http://" + closed + "/"},
       core::ErrorKind::kInvalidArgument,
       "Ge t \"http://" + closed + "/\": net/http: invalid method",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = testrt::httpClient().send(testrt::background(), c.req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), c.kind);
    EXPECT_TRUE(res.error().message().starts_with(c.starts_with)) << res.error().message();
    EXPECT_GT(res.error().message().size(), c.starts_with.size()) << "the cause is named";
    // find("") returns 0 rather than npos, so cases with nothing to hide would fail without this
    // guard.
    if (c.must_not_contain[0] != '\0') {
      EXPECT_EQ(res.error().message().find(c.must_not_contain), std::string::npos);
    }
  }
}

TEST(HttpClient, ConcurrentCallsShareTheClient) {
  fakes::FakeHttpServer fake;
  fake.on("GET", "/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. References to the rest hold,
    // as the futures are waited for before fake is destroyed.
    done.push_back(std::async(std::launch::async, [&, t] {
      int ok = 0;
      for (int i = 0; i < kCalls; ++i) {
        // Distinct for each call, from 0 to 709: thread 3, call 7 asks for 307. An answer handed
        // to the wrong caller would not match.
        std::string want = std::to_string(t * 100 + i);
        auto res = testrt::httpClient().send(testrt::shared().timeout(5s),
                                             {.url = fake.baseURL() + "/n?i=" + want});
        ok += res && res->body == want ? 1 : 0;
      }
      return ok;
    }));
  }
  for (auto& f : done) {
    EXPECT_EQ(f.get(), kCalls);
  }
  EXPECT_EQ(fake.requestCount(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace http

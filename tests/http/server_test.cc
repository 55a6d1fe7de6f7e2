/*
 * Runs a real HTTP server on loopback and checks its answers, through a client for well-formed
 * requests and through raw sockets where the exact bytes, partial input or the closing of the
 * connection matter. The fixture registers small probe routes, binds a free port and builds the
 * base URL that its tests use. Handlers run on other threads than the test body, so the two meet
 * through a gate, one-shot promises and an atomic counter. Tests that need their own connection
 * cap, clock or address build a server locally. The order is the same throughout: listen first,
 * then start or serve, and stop or destroy the server while the state its handlers use still
 * exists.
 */
#include "http/server.h"

#include "core/clock.h"
#include "core/json.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "http/router.h"
#include "support/test_http.h"
#include "support/test_runtime.h"
#include "test_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace http {
namespace {

using namespace std::chrono_literals;
using testing_http::RawConn;

// A gate that blocking handlers wait on, released by the test.
struct Gate {
  // One-shot: a second open() would make set_value throw, so whoever opens the gate has to record
  // it.
  std::promise<void> opened;
  // Must stay below opened, because members are initialised in declaration order. The shared
  // future lets several handlers wait on one gate, and a wait that begins after open() returns at
  // once.
  std::shared_future<void> wait = opened.get_future().share();
  void open() { opened.set_value(); }
};

// GoogleTest builds a new fixture object per test, so the promises and the counter start unused
// each time. Several routes capture this and touch its members from server threads, which is what
// makes the teardown order matter.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("GET", "/healthz", [](const Request&, Response& w) { w.body = "ok\n"; });
    router_.handle("GET", "/peer",
                   [](const Request& req, Response& w) { w.body = req.remote_addr; });
    // Sends back as JSON what the server parsed, so a test can compare the handler's view with the
    // bytes it sent.
    auto echo = [](const Request& req, Response& w) {
      core::Json v = core::Json::object();
      v["method"] = req.method;
      v["path"] = req.path;
      v["query"] = req.query;
      v["target"] = req.target;
      v["x_test"] = req.header("X-Test");
      v["body_size"] = req.body.size();
      v["too_large"] = req.body_too_large;
      v["peer"] = req.remote_addr;
      v["param"] = req.param("name");
      writeJSON(w, 200, v);
    };
    router_.handle("GET", "/echo/{name}", echo);
    router_.handle("POST", "/echo/{name}", echo);
    // With accepts_cut_body the handler still runs on a body over the limit: it sees the first
    // kMaxBodyBytes bytes and body_too_large set. The POST route above lacks the option, and there
    // the same body is answered 413.
    router_.handle("POST", "/cut", echo, RouteOptions{.accepts_cut_body = true});
    router_.handle("GET", "/deny", [](const Request&, Response& w) {
      writeErr(w, 401, "token required");  // no challenge set by the handler
    });
    router_.handle("GET", "/throw",
                   [](const Request&, Response&) -> void { throw std::runtime_error("boom"); });
    router_.handle("GET", "/block", [this](const Request& req, Response& w) {
      // Counted before the wait, so a test that sees the number rise knows a handler is already
      // inside and holding its connection.
      blocked_.fetch_add(1);
      // The bound keeps a failed test from hanging: if nobody opens the gate, the handler goes on
      // after 10 seconds.
      gate_.wait.wait_for(10s);
      w.body = req.ctx.done() ? "cancelled" : "released";
    });
    // Long enough for the server to see a half-close before it answers.
    router_.handle("GET", "/linger", [](const Request& req, Response& w) {
      // waitFor gives true when the whole time passes with the context alive, and false when the
      // context ends first.
      w.body = req.ctx.waitFor(300ms) ? "alive" : "cancelled";
    });
    router_.handle("GET", "/wait-ctx", [this](const Request& req, Response& w) {
      // A promise takes one value, so a test can request this route just once.
      started_.set_value();
      bool ended = !req.ctx.waitFor(10s);
      // The outcome leaves through a promise and not through the body, because the tests that use
      // this route end the connection or the server before an answer could arrive.
      ctx_ended_.set_value(ended ? req.ctx.err().message() : "not ended");
      w.body = "late";
    });
    // The short header limit holds for all tests of this fixture. It lets the slow-header test
    // finish quickly, and a raw connection here has to complete its header within it.
    server_ = std::make_unique<Server>(router_.handler(), rt_,
                                       ServerOptions{.read_header_timeout = 200ms});
    // Port 0 lets the system pick a free port, so tests can run side by side. The number is known
    // once listen has succeeded, hence port() is read afterwards.
    auto st = server_->listen("127.0.0.1:0");
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(st) << st.error().message();
    server_->start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // Opens the gate before the server goes away, so a handler still waiting in /block returns now
  // and not after its 10 seconds.
  void TearDown() override {
    if (!gate_opened_) {
      gate_.open();
    }
    // Destroyed by hand because members die in reverse order: left to the destructor, the
    // promises, the counter and the gate would go before the server whose handlers use them.
    server_.reset();
  }

  // A false Result means that no complete answer came. An error status such as 404 or 500 is still
  // a true Result, so tests check both the Result and its status.
  core::Result<ClientResponse> get(const std::string& path,
                                   core::Context ctx = testrt::background()) {
    return testrt::httpClient().send(ctx, {.method = "GET", .url = base_ + path});
  }

  testrt::TestRuntime rt_;  // first: outlives the server
  Router router_;
  std::unique_ptr<Server> server_;
  std::string base_;
  Gate gate_;
  // Set by a test that opens the gate itself, so that TearDown does not open it a second time.
  bool gate_opened_ = false;
  std::atomic<int> blocked_{0};
  std::promise<void> started_;
  std::promise<std::string> ctx_ended_;
};

TEST_F(ServerTest, HealthzIsPlainTextWithLengthAndDate) {
  auto res = get("/healthz");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_text, "200 OK");
  EXPECT_EQ(res->body, "ok\n");
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->header("Content-Length"), "3");
  // The date changes from run to run, so just its fixed ending is compared.
  EXPECT_NE(res->header("Date").find(" GMT"), std::string::npos);

  auto head = testrt::httpClient().send(testrt::background(),
                                        {.method = "HEAD", .url = base_ + "/healthz"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // HEAD announces the length GET would have sent, the 3 bytes of "ok\n", while the body stays
  // empty.
  EXPECT_EQ(head->header("Content-Length"), "3");

  auto missing = get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_text, "404 Not Found");
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(ServerTest, RequestFieldsReachTheHandler) {
  auto res =
      testrt::httpClient().send(testrt::background(), {.method = "POST",
                                                       .url = base_ + "/echo/a%20b?x=1&y=%2F",
                                                       .headers = {{"X-Test", "yes"}},
                                                       .body = "hello"});
  ASSERT_TRUE(res) << res.error().message();
  auto v = core::parseJSON(res->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["method"], "POST");
  // The path and the route parameter arrive percent-decoded (a%20b becomes "a b"), while query and
  // target keep the raw text, so %2F survives in both.
  EXPECT_EQ((*v)["path"], "/echo/a b");
  EXPECT_EQ((*v)["param"], "a b");
  EXPECT_EQ((*v)["query"], "x=1&y=%2F");
  EXPECT_EQ((*v)["target"], "/echo/a%20b?x=1&y=%2F");
  EXPECT_EQ((*v)["x_test"], "yes");
  EXPECT_EQ((*v)["body_size"], 5);
  std::string peer = (*v)["peer"];
  // The client's port is picked by the system, so the test can fix the address part alone.
  EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
}

// /peer answers with the client's address and port. A new connection would come from another port,
// so equal bodies mean that one connection carried both requests.
TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  auto first = get("/peer");
  auto second = get("/peer");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body) << "the second request came over a new connection";
}

TEST_F(ServerTest, BodyLimit) {
  struct Case {
    const char* name;
    const char* path;
    size_t size;
    int status;
    size_t seen;  // body size the handler saw
    bool too_large;
  };
  constexpr Case kCases[] = {
      {"exactly the limit", "/echo/x", kMaxBodyBytes, 200, kMaxBodyBytes, false},
      {"one byte over", "/echo/x", kMaxBodyBytes + 1, 413, 0, false},
      {"far over", "/echo/x", 3 * kMaxBodyBytes, 413, 0, false},
      {"cut body taken by the route", "/cut", kMaxBodyBytes + 1, 200, kMaxBodyBytes, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken before the POST and compared with the same request after it: if the server had dropped
    // the connection because of the long body, the second answer would show a different client
    // port.
    auto before = get("/peer");
    auto res = testrt::httpClient().send(
        testrt::background(),
        {.method = "POST", .url = base_ + c.path, .body = std::string(c.size, 'b')});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    // A 413 is not written by the echo handler, so there is no JSON to parse, and the seen and
    // too_large columns do not count for those rows.
    if (c.status == 413) {
      EXPECT_EQ(res->body, "{\n  \"error\": \"request body too large\"\n}\n");
    } else {
      auto v = core::parseJSON(res->body);
      ASSERT_TRUE(v);
      EXPECT_EQ((*v)["body_size"], c.seen);
      EXPECT_EQ((*v)["too_large"], c.too_large);
    }
    // The rest of a long body is read and dropped, so the connection stays usable.
    auto after = get("/peer");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->body, after->body);
  }
}

TEST_F(ServerTest, SlowHeaderIsCutButIdleKeepAliveIsNot) {
  // The header limit runs from the accept, which comes after the stopwatch starts.
  auto t0 = std::chrono::steady_clock::now();
  RawConn slow(server_->port());
  ASSERT_TRUE(slow.connected());
  // The empty line that ends a header is missing, so the request stays incomplete and the header
  // limit has to end it.
  slow.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.closedWithin(3s));
  auto took = std::chrono::steady_clock::now() - t0;
  // The limit is 200ms. The lower bound shows that the cut was not immediate, with 50ms of slack,
  // and the upper one that it came from this limit and not from some much longer timeout.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);

  RawConn idle(server_->port());
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(400ms);  // twice the header limit, idle between requests
  // The header limit must not run while a connection idles between requests. If it did, the
  // connection would be gone by now and this second answer would be missing.
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string second = idle.readResponse();
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\nok\n")) << second;
}

TEST_F(ServerTest, MalformedRequestsAre400AndClosed) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because the binary row starts with a NUL byte. That row
    // passes its length, 8, explicitly; otherwise the text would end before its first byte.
    std::string bytes;
    const char* status_line;
  };
  const Case kCases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header without colon", "GET /healthz HTTP/1.1\r\nHost x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad content length", "POST /echo/x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad percent escape", "GET /echo/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8), "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk", "POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"header too large",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"unsupported version", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // A field beyond what the header store holds once ended the process.
      {"field value beyond the header store",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"field value at the exact threshold",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"field name beyond the header store",
       "GET /healthz HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'a') + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"trailer field beyond the header store",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nOrigin: " +
           std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Framing the body reader must hold whole is bounded, not buffered without end.
      {"endless chunk extension",
       "POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
           std::string(300 << 10, 'a'),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"endless chunk-size line",
       "POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(300 << 10, '1'),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"endless trailer section",
       [] {
         std::string r =
             "POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
         // Each line is 8 bytes, so the section comes to 320,000 bytes. The empty line that would
         // end it is left out, so the server has to give up on size and not on reaching the end.
         for (int i = 0; i < 40000; ++i) {
           r += "X-T: y\r\n";
         }
         return r;
       }(),
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    conn.send(c.bytes);
    std::string res = conn.readResponse();
    EXPECT_TRUE(res.starts_with(c.status_line)) << res.substr(0, 200);
    // After a framing error the server cannot tell where the next request would begin, so it has
    // to close the connection and not reuse it.
    EXPECT_TRUE(conn.closedWithin(2s));
  }
  // An ordinary request after the whole table shows that none of the rows took the server down.
  auto res = get("/healthz");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServerTest, FieldsUpToTheHeaderStoreLimitPass) {
  // One byte below the refused size: the malformed table expects 431 for 65534 bytes, this test
  // 200 for 65533. Together they pin the border from both sides, for a header field and for a
  // trailer field.
  const std::string big(65533, 'a');
  const std::string kCases[] = {
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + big + "\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nOrigin: " + big +
          "\r\n\r\n",
  };
  for (const std::string& c : kCases) {
    SCOPED_TRACE(c.substr(0, 80));
    RawConn conn(server_->port());
    conn.send(c);
    std::string res = conn.readResponse();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 200 OK\r\n")) << res.substr(0, 200);
  }
}

// An answer to HEAD carries no body even when the request is refused before it reaches a handler,
// whether for an oversized field or for a bad chunk in its body.
TEST_F(ServerTest, ARejectedHeadRequestGetsNoBody) {
  const std::string kCases[] = {
      "HEAD /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
      "HEAD /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const std::string& c : kCases) {
    SCOPED_TRACE(c.substr(0, 60));
    RawConn conn(server_->port());
    conn.send(c);
    // The connection closes after the answer; all that came is the header.
    std::string res = conn.readResponse(3s);
    // The two rows fail with different codes, 431 for the field and 400 for the chunk, so just the
    // leading 4 is compared.
    EXPECT_TRUE(res.starts_with("HTTP/1.1 4")) << res;
    EXPECT_TRUE(res.ends_with("\r\n\r\n")) << res;
    // The length is still announced, as in a successful HEAD answer, although no body follows.
    EXPECT_NE(res.find("Content-Length: "), std::string::npos) << res;
  }
}

TEST_F(ServerTest, ARejectedRequestGetsABodyUnlessItIsAHeadRequest) {
  // The request after the rejected one, sent with it, has no say in the matter.
  struct Case {
    const char* name;
    std::string bytes;
    bool body;
  };
  // Appended to a rejected request so both arrive together. Its method is the opposite of what the
  // row expects, so a server that looked at the wrong request when deciding on the body would
  // fail.
  const std::string head = "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case kCases[] = {
      {"unknown method, bad target, then HEAD", "FOO /echo/%zz HTTP/1.1\r\nHost: x\r\n\r\n" + head,
       true},
      {"GET with a bad target, then HEAD", "GET /echo/%zz HTTP/1.1\r\nHost: x\r\n\r\n" + head,
       true},
      {"unknown method, bad chunk, then HEAD",
       "FOO /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + head, true},
      {"HEAD with a bad target, then GET", "HEAD /echo/%zz HTTP/1.1\r\nHost: x\r\n\r\n" + get,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    conn.send(c.bytes);
    std::string res = conn.readResponse(3s);
    EXPECT_TRUE(res.starts_with("HTTP/1.1 400 Bad Request\r\n")) << res;
    // "400 Bad Request" is 15 characters, and the length is the same whether or not the body is
    // sent.
    EXPECT_NE(res.find("\r\nContent-Length: 15\r\n"), std::string::npos) << res;
    // Compared with c.body and not just tested for true, so the HEAD row fails if a body does
    // appear.
    EXPECT_EQ(res.ends_with("\r\n\r\n400 Bad Request"), c.body) << res;
    EXPECT_TRUE(conn.closedWithin(3s)) << "the pipelined request is not served";
  }
}

TEST(ServerLimits, AtTheConnectionCapBusyConnectionsHoldAndIdleOnesGiveWay) {
  // The runtime, gate, counter and router are declared before the server and so outlive it; the
  // handler below holds the gate and the counter by reference.
  testrt::TestRuntime rt;
  Gate gate;
  std::atomic<int> blocked{0};
  Router router;
  router.handle("GET", "/", [](const Request&, Response& w) { w.body = "ok\n"; });
  router.handle("GET", "/block", [&](const Request&, Response& w) {
    blocked.fetch_add(1);
    gate.wait.wait_for(10s);
    w.body = "released\n";
  });
  Server server(router.handler(), rt, ServerOptions{.max_connections = 2});
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string block = "GET /block HTTP/1.1\r\nHost: x\r\n\r\n";

  // Two connections busy in their handlers fill the cap: a third waits, unanswered.
  RawConn a(server.port());
  RawConn b(server.port());
  a.send(block);
  b.send(block);
  // Both connections must be inside their handlers before the third arrives. One that was still
  // idle could be closed to make room, and the third would then be answered.
  ASSERT_TRUE(fakes::waitUntil([&] { return blocked.load() == 2; }));
  RawConn third(server.port());
  // Connecting works even at the cap; what is held back is the answer.
  ASSERT_TRUE(third.connected());
  third.send(req);
  // An empty string means that nothing arrived within the 300ms.
  EXPECT_EQ(third.readResponse(300ms), "");

  // Once they answer they turn idle and give way; the third is served.
  gate.open();
  EXPECT_TRUE(a.readResponse().ends_with("released\n"));
  EXPECT_TRUE(b.readResponse().ends_with("released\n"));
  // The request was sent while the cap was full and is not repeated: it has waited for a slot
  // since then.
  std::string res = third.readResponse(5s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200 OK\r\n")) << res;

  // An idle kept-alive connection is closed when a new one arrives at the cap.
  RawConn fourth(server.port());
  fourth.send(req);
  res = fourth.readResponse(5s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200 OK\r\n")) << res;
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  RawConn conn(server_->port());
  conn.send(
      "POST /echo/x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The exact match matters: the body has not been sent yet, so nothing of the final answer may
  // follow the interim one.
  EXPECT_EQ(conn.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send("data");
  std::string res = conn.readResponse();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200 OK\r\n")) << res;
  EXPECT_NE(res.find("\"body_size\": 4"), std::string::npos) << res;
}

TEST_F(ServerTest, Every401CarriesAChallenge) {
  auto res = get("/deny");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->header("WWW-Authenticate"), "Bearer realm=\"harness\"");
}

TEST_F(ServerTest, AThrowingHandlerIsAnswered500) {
  auto res = get("/throw");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  // The exception ends its own request alone; the server goes on answering others.
  EXPECT_EQ(get("/healthz")->status, 200);
}

TEST_F(ServerTest, ABlockedHandlerDoesNotDelayOthers) {
  // A future from std::async joins in its destructor, so if an assertion below returns early the
  // test still waits for this call. The 10-second bound in the handler limits that wait.
  auto blocked = std::async(std::launch::async, [this] { return get("/block"); });
  ASSERT_TRUE(fakes::waitUntil([&] { return blocked_.load() != 0; }));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    auto res = get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Still pending after the five answers, which proves that they were served while the handler was
  // blocked and not after it had finished.
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  gate_.open();
  gate_opened_ = true;
  auto res = blocked.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "released");
}

TEST_F(ServerTest, AResetConnectionCancelsTheRequestContext) {
  RawConn conn(server_->port());
  conn.send("GET /wait-ctx HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits until the handler runs, so that the reset hits a request in progress and not one the
  // server has yet to read.
  ASSERT_EQ(started_.get_future().wait_for(5s), std::future_status::ready);
  conn.reset();  // the client gives up and drops its connection
  auto ended = ctx_ended_.get_future();
  // The handler would wait 10 seconds by itself, so a result within 3 can come from cancellation
  // alone.
  ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "context canceled");
  EXPECT_EQ(get("/healthz")->status, 200);
}

TEST_F(ServerTest, AClientThatHalfClosesGetsTheWholeAnswer) {
  // The end of the client's input is not a disconnect: the request goes on (its context
  // stays alive) and the answer is written, then the connection closes.
  for (const char* path : {"/linger", "/healthz"}) {
    SCOPED_TRACE(path);
    RawConn conn(server_->port());
    conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    conn.shutdownWrite();
    const std::string answer = conn.readResponse();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // "alive" is the handler's word that its context was not cancelled. One side is made a
    // std::string because comparing two char pointers would compare addresses and not text.
    EXPECT_TRUE(answer.ends_with(path == std::string("/linger") ? "\r\n\r\nalive" : "\r\n\r\nok\n"))
        << answer;
    EXPECT_TRUE(conn.closedWithin(3s));
  }

  // A half-close once the answer is out changes nothing.
  RawConn late(server_->port());
  late.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(late.readResponse().ends_with("\r\n\r\nok\n"));
  late.shutdownWrite();
  EXPECT_TRUE(late.closedWithin(3s));
}

TEST_F(ServerTest, StopCancelsRunningHandlersAndCloses) {
  auto call = std::async(std::launch::async, [&] { return get("/wait-ctx"); });
  ASSERT_EQ(started_.get_future().wait_for(5s), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  // Far below the handler's own 10-second wait, so stop() has to cancel the context and not sit
  // the handler out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto ended = ctx_ended_.get_future();
  // A zero wait: by the time stop() returns, the handler must already have seen the cancellation
  // and reported it.
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "context canceled");
  auto res = call.get();
  EXPECT_FALSE(res) << "the answer of a stopped server is dropped";
  EXPECT_FALSE(RawConn(server_->port()).connected()) << "the listener is closed";
}

TEST(ServerListen, ReportsBindFailuresAndBadAddresses) {
  testrt::TestRuntime rt;
  Server first([](const Request&, Response&) {}, rt);
  // Listening is enough to hold the port; this server is not started.
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  const std::string busy = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    const char* name;
    std::string addr;
    std::string error;
  };
  const Case kCases[] = {
      {"address in use", busy, "listen tcp " + busy + ": bind: address already in use"},
      {"no port", "127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"bad port", "127.0.0.1:http99", "listen tcp 127.0.0.1:http99: unknown port"},
      {"port out of range", "127.0.0.1:70000", "listen tcp 127.0.0.1:70000: unknown port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so one failed listen cannot affect the next.
    Server second([](const Request&, Response&) {}, rt);
    auto st = second.listen(c.addr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(ServerListen, IPv6PeerText) {
  testrt::TestRuntime rt;
  Router router;
  router.handle("GET", "/peer", [](const Request& req, Response& w) { w.body = req.remote_addr; });
  Server server(router.handler(), rt);
  // A machine without IPv6 is no failure of the server, so the test is skipped there.
  if (!server.listen("[::1]:0")) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  server.start();
  auto res = testrt::httpClient().send(
      testrt::background(), {.url = "http://[::1]:" + std::to_string(server.port()) + "/peer"});
  ASSERT_TRUE(res) << res.error().message();
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_TRUE(res->body.starts_with("[::1]:")) << res->body;
}

// Handlers run on the pool of the runtime the server was given, and the request's context
// descends from that runtime's root: a deadline set on it runs on the runtime's clock.
TEST(ServerRuntime, HandlersRunOnTheServersRuntime) {
  // Declared before the runtime that uses it, and so destroyed after it.
  core::FakeClock clock;
  testrt::TestRuntime rt(clock);
  std::promise<std::thread::id> handler_thread;
  std::promise<core::Duration> left;
  Server server(
      [&](const Request& req, Response& w) {
        // Both promises take one value, so the handler may run just once in this test.
        handler_thread.set_value(std::this_thread::get_id());
        // Exact on the fake clock, which only the test moves.
        left.set_value(req.ctx.withTimeout(1h).remaining());
        w.body = "x";
      },
      rt);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  // Starting the server takes no pool thread; the pool grows when the first handler has to run.
  EXPECT_EQ(rt.pool().threads(), 0u);
  auto res = testrt::httpClient().send(
      testrt::background(), {.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "x");
  EXPECT_EQ(left.get_future().get(), core::Duration(1h));
  // Nothing else runs tasks on this runtime: the thread its pool started ran the handler.
  EXPECT_NE(handler_thread.get_future().get(), std::this_thread::get_id());
  EXPECT_GE(rt.pool().threads(), 1u);
}

TEST(ServerServe, ServeReturnsAfterStop) {
  testrt::TestRuntime rt;
  Server server([](const Request&, Response& w) { w.body = std::string("x"); }, rt);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  // serve() blocks until the server is stopped, so it gets a thread of its own. listen() has
  // already run, so port() can be read here without waiting for serve() to begin.
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  auto res = testrt::httpClient().send(
      testrt::background(), {.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "x");
  server.stop();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  // A requested stop counts as success, not as an error.
  EXPECT_TRUE(serving.get());
}

}  // namespace
}  // namespace http

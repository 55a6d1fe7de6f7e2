// Streamed answers: pieces reach the client in order, a slow client holds the producer
// back, a client that leaves ends the producer with an error, HEAD sends headers only.
#include "fakes/wait.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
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

class ServerStream : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("GET", "/healthz", [](const Request&, Response& w) { w.body = "ok\n"; });
    // /count/{n}: the lines "0\n" .. "n-1\n", one piece each; n = "fail" writes two lines
    // and then fails.
    router_.handle("GET", "/count/{n}", [this](const Request& req, Response& w) {
      w.setHeader("Content-Type", "text/plain");
      w.body = "ignored";
      std::string n = req.param("n");
      w.stream = [this, n](const BodyWriter& write) -> core::Status {
        calls_.fetch_add(1);
        int count = n == "fail" ? 2 : std::stoi(n);
        for (int i = 0; i < count; ++i) {
          RETURN_IF_ERROR(write(std::to_string(i) + "\n"));
          RETURN_IF_ERROR(write(""));  // an empty piece is skipped, never the end
        }
        if (n == "fail") {
          return core::fail("producer broke");
        }
        return {};
      };
    });
    // /pause: a line, a pause long enough for the server to see a half-close, two lines.
    router_.handle("GET", "/pause", [](const Request& req, Response& w) {
      w.stream = [ctx = req.ctx](const BodyWriter& write) -> core::Status {
        RETURN_IF_ERROR(write("first\n"));
        ctx.waitFor(300ms);
        RETURN_IF_ERROR(write("second\n"));
        return write("third\n");
      };
    });
    // /big: up to kBigPieces pieces of 64 KiB, counting what the writer took.
    router_.handle("GET", "/big", [this](const Request&, Response& w) {
      w.stream = [this](const BodyWriter& write) -> core::Status {
        const std::string piece(64 << 10, 'x');
        core::Status st;
        for (int i = 0; i < kBigPieces && st; ++i) {
          st = write(piece);
          if (st) {
            written_.fetch_add(piece.size());
          }
        }
        producer_done_.set_value(st ? std::string("ok") : st.error().message());
        return st;
      };
    });
    server_ = std::make_unique<Server>(router_.handler(), rt_);
    auto st = server_->listen("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().message();
    server_->start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  static constexpr int kBigPieces = 512;  // 32 MiB, far beyond the socket buffers

  testrt::TestRuntime rt_;  // first: outlives the server
  Router router_;
  std::unique_ptr<Server> server_;
  std::string base_;
  std::atomic<int> calls_{0};
  std::atomic<size_t> written_{0};
  std::promise<std::string> producer_done_;
};

TEST_F(ServerStream, PiecesArriveInOrderAsChunks) {
  auto res = testrt::httpClient().send(testrt::background(), {.url = base_ + "/count/2000"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->header("Content-Length"), "");
  EXPECT_EQ(res->header("Content-Type"), "text/plain");
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    want += std::to_string(i) + "\n";
  }
  EXPECT_EQ(res->body, want);

  // A failing producer cuts the connection before the last chunk: the client sees an
  // incomplete body, never a whole one.
  auto cut = testrt::httpClient().send(testrt::background(), {.url = base_ + "/count/fail"});
  EXPECT_FALSE(cut) << cut->body;
}

TEST_F(ServerStream, RawExchanges) {
  struct Case {
    const char* name;
    const char* request;
    const char* want_head;  // a line the header must hold
    const char* want_body;  // bytes after the header
    bool producer_called;
    bool kept_alive;
  };
  constexpr Case kCases[] = {
      {.name = "chunks, then the next request on the same connection",
       .request = "GET /count/3 HTTP/1.1\r\nHost: x\r\n\r\n",
       .want_head = "Transfer-Encoding: chunked\r\n",
       .want_body = "2\r\n0\n\r\n2\r\n1\n\r\n2\r\n2\n\r\n0\r\n\r\n",
       .producer_called = true,
       .kept_alive = true},
      {.name = "HEAD gets the header only",
       .request = "HEAD /count/3 HTTP/1.1\r\nHost: x\r\n\r\n",
       .want_head = "Transfer-Encoding: chunked\r\n",
       .want_body = "",
       .producer_called = false,
       .kept_alive = true},
      {.name = "HTTP/1.0 gets the bytes and the end of the connection",
       .request = "GET /count/3 HTTP/1.0\r\nHost: x\r\n\r\n",
       .want_head = "Connection: close\r\n",
       .want_body = "0\n1\n2\n",
       .producer_called = true,
       .kept_alive = false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    calls_ = 0;
    RawConn conn(server_->port());
    conn.send(c.request);
    std::string got;
    // Reads until the expected bytes are in (or the peer closes): no Content-Length here.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (got.find(std::string("\r\n\r\n") + c.want_body) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::string more = conn.readSome(1s);
      if (more.empty()) {
        break;
      }
      got += more;
    }
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.substr(0, end + 2).find(c.want_head), std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), c.want_body);
    EXPECT_EQ(calls_.load(), c.producer_called ? 1 : 0);
    if (c.kept_alive) {
      conn.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string next = conn.readResponse();
      EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
      EXPECT_TRUE(next.ends_with("\r\n\r\nok\n")) << next;
    } else {
      EXPECT_TRUE(conn.closedWithin(2s));
    }
  }
}

TEST_F(ServerStream, AClientThatHalfClosesGetsTheWholeBody) {
  RawConn conn(server_->port());
  conn.send("GET /pause HTTP/1.1\r\nHost: x\r\n\r\n");
  conn.shutdownWrite();
  std::string got;
  for (std::string more = conn.readSome(); !more.empty(); more = conn.readSome()) {
    got += more;
  }
  const size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.substr(end + 4), "6\r\nfirst\n\r\n7\r\nsecond\n\r\n6\r\nthird\n\r\n0\r\n\r\n");
}

TEST_F(ServerStream, ASlowReaderHoldsTheProducerBack) {
  RawConn conn(server_->port());
  conn.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto done = producer_done_.get_future();
  // The client reads nothing: the producer gets as far as the socket buffers take it, and
  // no further.
  ASSERT_TRUE(fakes::waitUntil([&] { return written_.load() >= (1u << 20); }));
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  EXPECT_LT(written_.load(), size_t{kBigPieces} * (64 << 10) / 2);

  // Once the client reads, the rest follows and the producer finishes.
  const std::string tail = "0\r\n\r\n";
  size_t received = 0;
  std::string last;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!last.ends_with(tail) && std::chrono::steady_clock::now() < until) {
    std::string more = conn.readSome(2s);
    if (more.empty()) {
      break;
    }
    received += more.size();
    last += more;
    if (last.size() > tail.size()) {
      last.erase(0, last.size() - tail.size());
    }
  }
  EXPECT_TRUE(last.ends_with(tail));
  EXPECT_GT(received, size_t{kBigPieces} * (64 << 10));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), "ok");
}

TEST_F(ServerStream, AClientThatLeavesEndsTheProducerWithAnError) {
  auto done = producer_done_.get_future();
  {
    RawConn conn(server_->port());
    conn.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(conn.readSome().empty());
  }  // closed with unread bytes
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  std::string err = done.get();
  EXPECT_TRUE(err.starts_with("write response: ")) << err;
  EXPECT_LT(written_.load(), size_t{kBigPieces} * (64 << 10));
  auto res = testrt::httpClient().send(testrt::background(), {.url = base_ + "/healthz"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace http

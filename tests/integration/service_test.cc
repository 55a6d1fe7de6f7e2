// Start-up and the shell routes of the real service process against the test database.
#include "core/context.h"
#include "core/json.h"
#include "fakes/fake_diagnosis_service.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "service_process.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"
#include "test_socket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test its own database and scratch directory, and helpers that send requests to a
// service on a given port. The service itself is started in the test body, so its ServiceProcess
// is destroyed, and a child still running is killed, before TearDown deletes the directory.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The process id and the test's name keep test programs running side by side out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("hr-scen-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // SetUp can return before dir_ is set, for instance when no database could be created, and
    // TearDown runs even so.
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  std::map<std::string, std::string> env(int port, const std::string& scenario_dir) {
    return itest::serviceEnv(db_->dsn(), scenario_dir, port);
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }

  // A request that gets no answer marks the test as failed but does not stop it: the caller
  // receives an empty response and its own checks go on.
  http::ClientResponse get(int port, const std::string& path, const std::string& method = "GET") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.timeout = 10s;
    auto res = testrt::httpClient().send(testrt::background(), req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::ClientResponse{};
  }

  // GET path once the listener answers; the start-up line comes just before serving.
  http::ClientResponse getWhenServing(int port, const std::string& path) {
    http::ClientResponse answer;
    // Unlike get, a failed request here is no test failure but a reason to try again. Any HTTP
    // answer ends the wait, whatever its status, so callers check the status themselves.
    const bool answered = fakes::waitUntil([&] {
      http::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + path;
      req.timeout = 10s;
      auto res = testrt::httpClient().send(testrt::background(), req);
      if (res) {
        answer = *res;
      }
      return res.has_value();
    });
    EXPECT_TRUE(answered) << "nothing answers on port " << port;
    return answer;
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  fs::path dir_;
};

TEST_F(ServiceTest, StartsUpsertsScenariosAndServesShellRoutes) {
  // The port is chosen before the process exists and handed over in HARNESS_ADDR, which is how the
  // test knows where to send its requests.
  int port = itest::freePort();
  itest::ServiceProcess svc(HARNESS_RUNNER_BIN, env(port, LAB_SCENARIO_DIR));
  ASSERT_TRUE(svc.waitForLog("harness runner up: ", 60s)) << svc.stderrText();
  http::ClientResponse health = getWhenServing(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.header("Content-Type"), "text/plain; charset=utf-8");

  auto scenarios = get(port, "/scenarios");
  EXPECT_EQ(scenarios.status, 200);
  EXPECT_EQ(scenarios.header("Content-Type"), "application/json");
  auto list = core::parseJSON(scenarios.body);
  ASSERT_TRUE(list);
  // An empty list would let the order check below pass without comparing anything.
  ASSERT_FALSE(list->empty());
  // Strictly less between neighbours proves two things at once: the list is sorted by id, and no
  // id occurs twice.
  for (size_t i = 1; i < list->size(); ++i) {
    EXPECT_LT((*list)[i - 1]["scenario_id"].get<std::string>(),
              (*list)[i]["scenario_id"].get<std::string>());
  }

  // Every scenario was upserted before serving.
  auto conn = db_->connect();
  ASSERT_TRUE(conn) << conn.error().message();
  auto rows = conn->exec(testrt::background(), "SELECT count(*) FROM scenarios");
  ASSERT_TRUE(rows) << rows.error().message();
  // The database was made for this test, so its rows come from this one start and must match the
  // served list in number.
  EXPECT_EQ(rows->row(0).get<int64_t>(0).value(), static_cast<int64_t>(list->size()));

  EXPECT_EQ(get(port, "/healthz", "POST").header("Allow"), "GET, HEAD");
  auto missing = get(port, "/runs/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  get(port, "/metrics/?x=1");

  // Read after the requests above, because the checks below look for the lines those requests
  // left.
  std::string log = svc.stderrText();
  // The child sees only the variables of serviceEnv and PATH, not the test's own environment, so
  // this line shows an empty alb and the default cluster address.
  EXPECT_NE(log.find(" harness runner up: " + std::to_string(list->size()) +
                     " scenarios, alb=, k8s=https://k8s-api:6443\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" GET /scenarios from 127.0.0.1:"), std::string::npos) << log;
  // The request was for /metrics/?x=1; the logged path ends before the query.
  EXPECT_NE(log.find(" GET /metrics/ from 127.0.0.1:"), std::string::npos) << log;
  // Health checks were sent with both GET and POST by now, and neither may leave a request line.
  EXPECT_EQ(log.find("/healthz from"), std::string::npos) << log;
}

TEST_F(ServiceTest, MetricsOfTheProcessPassPromtool) {
  int port = itest::freePort();
  itest::ServiceProcess svc(HARNESS_RUNNER_BIN, env(port, LAB_SCENARIO_DIR));
  ASSERT_TRUE(svc.waitForLog("harness runner up: ", 60s)) << svc.stderrText();
  http::ClientResponse metrics = getWhenServing(port, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // No run was started in this process, so the gauge must be present with the value 0.
  EXPECT_NE(metrics.body.find("harness_runs_active 0\n"), std::string::npos) << metrics.body;

  fs::path file = dir_ / "metrics.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // shell opens the file.
  std::ofstream(file) << metrics.body;
  // Error output is merged into the pipe so that promtool's complaints appear in the failure
  // message.
  std::string cmd = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, p)) {
    out.append(buf, n);
  }
  // pclose gives the shell's wait status, which is 0 only after a normal exit with 0. A missing
  // promtool therefore fails the test too, as the shell then exits with 127.
  EXPECT_EQ(pclose(p), 0) << out;
}

// Start-up failures end the process with one log line and exit status 1.
TEST_F(ServiceTest, StartUpFailuresExitWithOneLine) {
  fs::path only_yml = dir_ / "only-yml";
  fs::create_directories(only_yml);
  // The content has an id, so the extension is what keeps this file from counting as a scenario.
  std::ofstream(only_yml / "a.yml") << "id: a\n";
  fs::path no_id = dir_ / "no-id";
  fs::create_directories(no_id);
  std::ofstream(no_id / "a.yaml") << "path: x\n";
  // A line break in a file name reaches the error text.
  fs::path broken_name = dir_ / "broken-name";
  fs::create_directories(broken_name);
  std::ofstream(broken_name / "a\nb.yaml") << "path: x\n";
  fs::path good = dir_ / "good";
  fs::create_directories(good);
  std::ofstream(good / "a.yaml") << "id: a\n";

  // A socket that holds the port makes the listener fail.
  int busy_port = 0;
  // The socket stays open until after the loop; closing it sooner would free the port and let the
  // busy address case start normally.
  int busy = itest::listenOnFreePort(&busy_port);
  ASSERT_GE(busy, 0);

  struct Case {
    std::string name;
    std::string scenario_dir;
    int port;
    std::string line;       // the whole message after the time prefix
    std::string k8s_api{};  // empty: the default
  };
  const Case cases[] = {
      {"only .yml files", only_yml.string(), itest::freePort(),
       "scenarios: no scenario files in " + only_yml.string()},
      {"missing id", no_id.string(), itest::freePort(),
       "scenarios: " + (no_id / "a.yaml").string() + ": missing id"},
      {"busy address", good.string(), busy_port, "address already in use"},
      {"line break in a file name", broken_name.string(), itest::freePort(),
       "scenarios: " + broken_name.string() + "/a\\nb.yaml: missing id"},
      {"cluster API over plain http", good.string(), itest::freePort(),
       "K8S_API must be an https URL, got \"http://k8s-api:6443\"", "http://k8s-api:6443"},
  };
  // Each case gets a new process but the same database, and none is expected to reach the point of
  // serving.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = env(c.port, c.scenario_dir);
    // With an empty k8s_api the variable is left out altogether rather than passed as an empty
    // value.
    if (!c.k8s_api.empty()) {
      vars["K8S_API"] = c.k8s_api;
    }
    itest::ServiceProcess svc(HARNESS_RUNNER_BIN, vars);
    auto status = svc.waitExit(60s);
    // The status is dereferenced below, so a process still running has to end the test here.
    ASSERT_TRUE(status.has_value()) << "the process did not end";
    EXPECT_EQ(*status, 1);
    std::string log = svc.stderrText();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // For the file name a, line break, b.yaml, the message must show a backslash and an n instead.
    // A raw break would make the count 2.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // With exactly one line break in the text, finding it at the end means the log is one complete
    // line.
    EXPECT_EQ(log.back(), '\n');
  }
  close(busy);
}

// Request shapes that once ended the process or held memory without bound, each shrunk to
// one request, against the real process. Each is answered (and its connection closed), and
// the process serves on afterwards. Still to come here once the request decoder bounds
// them: a body object with 130,000 distinct keys (quadratic decoding) and a body of a
// million '[' (nesting without a depth limit).
TEST_F(ServiceTest, HostileRequestShapesAreAnsweredAndTheProcessLives) {
  int port = itest::freePort();
  itest::ServiceProcess svc(HARNESS_RUNNER_BIN, env(port, LAB_SCENARIO_DIR));
  ASSERT_TRUE(svc.waitForLog("harness runner up: ", 60s)) << svc.stderrText();
  ASSERT_EQ(getWhenServing(port, "/healthz").status, 200);

  // Headers of a valid chunked request; the cases add a body that is oversized or never finished.
  const std::string chunked_post =
      "POST /runs HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk of size 0 ends the body, so what follows is read as trailer fields. 40,000 fields of
  // 8 bytes make 320,000 bytes, and the blank line that would end them is never sent.
  std::string endless_trailers = chunked_post + "0\r\n";
  for (int i = 0; i < 40000; ++i) {
    endless_trailers += "X-T: y\r\n";
  }
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
    bool head = false;  // the answer must carry no body
  };
  const Case kCases[] = {
      {.name = "header field value of 70,000 bytes",
       .bytes = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
       .status_line = "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {.name = "header field name of 70,000 bytes",
       .bytes = "GET /healthz HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'a') + ": 1\r\n\r\n",
       .status_line = "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {.name = "trailer field value of 65,534 bytes",
       .bytes = "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nOrigin: " +
                std::string(65534, 'a') + "\r\n\r\n",
       .status_line = "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {.name = "unfinished chunk extension",
       .bytes = chunked_post + "1;x=" + std::string(1 << 20, 'a'),
       .status_line = "HTTP/1.1 400 Bad Request\r\n"},
      {.name = "unfinished chunk-size line",
       .bytes = chunked_post + std::string(1 << 20, '1'),
       .status_line = "HTTP/1.1 400 Bad Request\r\n"},
      {.name = "endless trailer fields",
       .bytes = endless_trailers,
       .status_line = "HTTP/1.1 400 Bad Request\r\n"},
      {.name = "rejected HEAD request",
       .bytes = "HEAD /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
       .status_line = "HTTP/1.1 431 Request Header Fields Too Large\r\n",
       .head = true},
  };
  // Each case opens a raw connection of its own, since an HTTP client would not send such
  // malformed or unfinished requests.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_http::RawConn conn(port);
    ASSERT_TRUE(conn.connected());
    conn.send(c.bytes);
    std::string res = conn.readResponse(10s);
    EXPECT_TRUE(res.starts_with(c.status_line)) << res.substr(0, 200);
    // An answer to HEAD stops after its headers, so the blank line that closes them must be the
    // last thing received.
    if (c.head) {
      EXPECT_TRUE(res.ends_with("\r\n\r\n")) << res;
    }
    EXPECT_TRUE(conn.closedWithin(5s));
    // A new connection through the normal client shows that the process still serves after this
    // case, not just after the last one.
    EXPECT_EQ(get(port, "/healthz").status, 200) << svc.stderrText();
  }

  // Outside text reaches the log escaped: no forged line, no raw terminal escape.
  get(port, "/runs/x%0A2026/12/17%2000:00:00.000000%20forged");
  get(port, "/runs/%1b%5B2J");
  get(port, "/scenarios");  // logged after both, so both lines are in once it is
  // Nothing earlier in this test asked for /scenarios, so the text cannot match an older line.
  ASSERT_TRUE(svc.waitForLog("GET /scenarios from", 10s));
  std::string log = svc.stderrText();
  // %0A decodes to a line break and %20 to a space. In the raw string literal \n is a backslash
  // and a letter, which is the form the log must hold.
  EXPECT_NE(log.find(R"(GET "/runs/x\n2026/12/17 00:00:00.000000 forged" from 127.0.0.1:)"),
            std::string::npos)
      << log;
  // Here \n is a real line break: the forged text must not begin a line of its own.
  EXPECT_EQ(log.find("\n2026/12/17 00:00:00.000000 forged"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(GET "/runs/\x1b[2J" from)"), std::string::npos) << log;
  // This literal is the single escape byte itself, while the raw string above spells it as four
  // visible characters.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(svc.waitExit(0ms), std::nullopt) << "the process ended: " << log;
}

TEST_F(ServiceTest, AHangingDiagnosisServiceLeavesRequestsAnswered) {
  // Few request threads and an AI service that never answers: 500 alerts of distinct names
  // start 500 diagnosis calls, which must not take the threads that answer requests.
  fakes::FakeDiagnosisService ai;
  // The fake is declared before the process and so destroyed after it: the child is gone before
  // the server it calls.
  ai.hang();
  const int port = itest::freePort();
  auto e = env(port, LAB_SCENARIO_DIR);
  e["HARNESS_MAX_THREADS"] = "4";
  e["AI_DIAGNOSE_URL"] = ai.url();
  itest::ServiceProcess svc(HARNESS_RUNNER_BIN, e);
  ASSERT_EQ(getWhenServing(port, "/healthz").status, 200) << svc.stderrText();

  // Posts one firing alert per name in a single request, each with its own fingerprint. Returns
  // the HTTP status, or 0 when no answer came, which no caller accepts.
  auto post = [&](const std::vector<std::string>& names) {
    core::Json alerts = core::Json::array();
    for (const std::string& n : names) {
      alerts.push_back({{"status", "firing"},
                        {"labels", {{"alertname", n}}},
                        {"startsAt", "2026-12-17T10:00:00Z"},
                        {"fingerprint", "fp-" + n}});
    }
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/hooks/alert";
    req.body = core::toJSON(core::Json{{"alerts", alerts}});
    req.timeout = 20s;
    auto res = testrt::httpClient().send(testrt::background(), req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->status : 0;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) {
    names.push_back(fmt::format("N{}", i));
  }
  ASSERT_EQ(post(names), 200);
  // Four calls held open equal the four request threads allowed above. If diagnosis ran on those
  // threads, none would be left for the requests that follow.
  ASSERT_TRUE(fakes::waitUntil([&] { return ai.waiting() >= 4; }));

  EXPECT_EQ(get(port, "/healthz").status, 200) << svc.stderrText();
  // A further alert with a new name must be accepted while the earlier calls still hang.
  EXPECT_EQ(post({"Late"}), 200);
  ai.release();
}

}  // namespace
